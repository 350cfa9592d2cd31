#include "zarn_compiler/encoder.h"

#include <string>

namespace zarn_compiler {

namespace {

/// Appends one layer reading `input` (its weights first, then its fifteen operations, every name
/// after `prefix`) and returns its output, ffn_residual.
CompileResult<TensorId> append_layer(Graph& graph, TensorId input, const std::string& prefix, const EncoderConfig& config) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  const auto named = [&](const char* name) { return prefix + name; };
  const TensorId wq = graph.weight(named("wq"), {h, h});
  const TensorId wk = graph.weight(named("wk"), {h, h});
  const TensorId wv = graph.weight(named("wv"), {h, h});
  const TensorId wo = graph.weight(named("wo"), {h, h});
  const TensorId w1 = graph.weight(named("w1"), {h, f});
  const TensorId w2 = graph.weight(named("w2"), {f, h});

  // The layer is one attention over the full width: heads only constrain the configuration.
  const auto norm1 = graph.layer_norm(named("norm1"), input, 1e-5f);
  if (!norm1) return std::unexpected(norm1.error());
  const auto q = graph.matmul(named("q"), *norm1, wq);
  if (!q) return std::unexpected(q.error());
  const auto k = graph.matmul(named("k"), *norm1, wk);
  if (!k) return std::unexpected(k.error());
  const auto v = graph.matmul(named("v"), *norm1, wv);
  if (!v) return std::unexpected(v.error());
  const auto k_transpose = graph.transpose(named("k_transpose"), *k, {1, 0});
  if (!k_transpose) return std::unexpected(k_transpose.error());
  const auto scores = graph.matmul(named("attention_scores"), *q, *k_transpose);
  if (!scores) return std::unexpected(scores.error());
  const auto softmax = graph.softmax(named("attention_softmax"), *scores, 1);
  if (!softmax) return std::unexpected(softmax.error());
  const auto context = graph.matmul(named("attention_context"), *softmax, *v);
  if (!context) return std::unexpected(context.error());
  const auto projection = graph.matmul(named("attention_projection"), *context, wo);
  if (!projection) return std::unexpected(projection.error());
  const auto residual = graph.add(named("attention_residual"), input, *projection);
  if (!residual) return std::unexpected(residual.error());
  const auto norm2 = graph.layer_norm(named("norm2"), *residual, 1e-5f);
  if (!norm2) return std::unexpected(norm2.error());
  const auto up = graph.matmul(named("ffn_up"), *norm2, w1);
  if (!up) return std::unexpected(up.error());
  const auto activated = graph.gelu(named("ffn_gelu"), *up);
  if (!activated) return std::unexpected(activated.error());
  const auto down = graph.matmul(named("ffn_down"), *activated, w2);
  if (!down) return std::unexpected(down.error());
  return graph.add(named("ffn_residual"), *residual, *down);
}

bool valid_dimensions(const EncoderConfig& config) {
  return config.sequence != 0 && config.hidden != 0 && config.heads != 0 && config.hidden % config.heads == 0;
}

}  // namespace

CompileResult<Graph> encoder_graph(EncoderConfig config) { return encoder_layers_graph(config, 1); }

CompileResult<Graph> encoder_layers_graph(EncoderConfig config, std::size_t layers) {
  if (!valid_dimensions(config)) return graph_error("invalid encoder dimensions");
  if (layers == 0) return graph_error("invalid encoder layer count");
  Graph graph;
  TensorId output = graph.input("input", {config.sequence, config.hidden});
  for (std::size_t layer = 0; layer < layers; ++layer) {
    auto next = append_layer(graph, output, layers == 1 ? std::string() : "layer" + std::to_string(layer) + ".", config);
    if (!next) return std::unexpected(next.error());
    output = *next;
  }
  graph.mark_output(output);
  return graph;
}

}  // namespace zarn_compiler
