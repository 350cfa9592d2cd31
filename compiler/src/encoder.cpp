/*
 * Builds transformer encoder graphs one layer at a time. encoder_layers_graph chains a plain
 * pre-norm layer over one sequence [S, H], with unbiased projections and no attention scaling.
 * bert_layers_graph flattens a batch [B, S, H] to rows [B S, H], runs BertLayer once per layer and
 * reshapes the result back. BertLayer uses biased projections, splits and merges heads, scales the
 * scores and applies layer norms with gamma and beta after each residual. When a 0/1 mask is
 * given, it becomes an additive offset that is built once and shared by every layer. Each failed
 * graph call is returned at once, and the partly built graph is dropped with it.
 */
#include "zarn_compiler/encoder.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// Declares `name` as the value of `expression` (a CompileResult<TensorId>), or returns its error.
#define TRY(name, expression)                                      \
  const auto name##_result = (expression);                         \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  const TensorId name = *name##_result

namespace zarn_compiler {

namespace {

/// Appends one layer reading `input` (its weights first, then its fifteen operations, every name
/// after `prefix`) and returns its output, ffn_residual.
CompileResult<TensorId> append_layer(Graph& graph, TensorId input, const std::string& prefix, const EncoderConfig& config) {
  // h and f fix every weight's shape; the input must be [S, h] for its products with wq, wk and wv
  // to line up.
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
  // Each step returns its error before the next step reads its value through *, which would be
  // invalid on an error.
  if (!norm1) return std::unexpected(norm1.error());
  const auto q = graph.matmul(named("q"), *norm1, wq);
  if (!q) return std::unexpected(q.error());
  const auto k = graph.matmul(named("k"), *norm1, wk);
  if (!k) return std::unexpected(k.error());
  const auto v = graph.matmul(named("v"), *norm1, wv);
  if (!v) return std::unexpected(v.error());
  // k is [S, h]; transposed to [h, S], it makes the scores q k^T [S, S], one row per query.
  const auto k_transpose = graph.transpose(named("k_transpose"), *k, {1, 0});
  if (!k_transpose) return std::unexpected(k_transpose.error());
  const auto scores = graph.matmul(named("attention_scores"), *q, *k_transpose);
  if (!scores) return std::unexpected(scores.error());
  // Axis 1 of the [S, S] scores is the key axis, so each query's weights over the keys sum to one.
  const auto softmax = graph.softmax(named("attention_softmax"), *scores, 1);
  if (!softmax) return std::unexpected(softmax.error());
  const auto context = graph.matmul(named("attention_context"), *softmax, *v);
  if (!context) return std::unexpected(context.error());
  const auto projection = graph.matmul(named("attention_projection"), *context, wo);
  if (!projection) return std::unexpected(projection.error());
  // The residual adds the layer's raw input, not the normalized one.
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
  // The result is returned as is, so its error or its id passes straight to the caller.
  return graph.add(named("ffn_residual"), *residual, *down);
}

/// The operations of one BERT layer, each failure passed on.
class BertLayer {
 public:
  // Holds a reference to the graph, which must outlive the object, and copies of config and
  // options; each append adds a new full set of weights under the prefix.
  BertLayer(Graph& graph, std::string prefix, const EncoderConfig& config, const BertOptions& options)
      : graph_(graph), prefix_(std::move(prefix)), config_(config), options_(options) {}

  /// The layer's output rows [B S, H] from its input rows, with the mask's offset [B, 1, 1, S] when
  /// there is one.
  CompileResult<TensorId> append(TensorId x, std::optional<TensorId> mask_offset) {
    const std::size_t h = config_.hidden;
    const std::size_t f = config_.feed_forward;
    const std::size_t b = options_.batch;
    const std::size_t s = config_.sequence;
    const std::size_t heads = config_.heads;
    // d is exact because valid_dimensions requires hidden to be a multiple of heads; for example,
    // hidden 768 with 12 heads gives d = 64.
    const std::size_t d = h / heads;
    const TensorId wq = weight("wq", {h, h});
    const TensorId bq = weight("bq", {h});
    const TensorId wk = weight("wk", {h, h});
    const TensorId bk = weight("bk", {h});
    const TensorId wv = weight("wv", {h, h});
    const TensorId bv = weight("bv", {h});
    const TensorId wo = weight("wo", {h, h});
    const TensorId bo = weight("bo", {h});
    const TensorId gamma1 = weight("ln1.gamma", {h});
    const TensorId beta1 = weight("ln1.beta", {h});
    const TensorId w1 = weight("w1", {h, f});
    const TensorId b1 = weight("b1", {f});
    const TensorId w2 = weight("w2", {f, h});
    const TensorId b2 = weight("b2", {h});
    const TensorId gamma2 = weight("ln2.gamma", {h});
    const TensorId beta2 = weight("ln2.beta", {h});

    // x is [B S, h]; each affine gives [B S, h] with its bias added to every row.
    TRY(q, affine("q", x, wq, bq));
    TRY(k, affine("k", x, wk, bk));
    TRY(v, affine("v", x, wv, bv));
    // Heads: [B S, H] -> [B, S, heads, D] -> [B, heads, S, D].
    TRY(q_split, graph_.reshape(named("q_heads_split"), q, {b, s, heads, d}));
    // Swapping axes 1 and 2 makes each head's [S, D] block contiguous within its batch.
    TRY(q_heads, graph_.transpose(named("q_heads"), q_split, {0, 2, 1, 3}));
    // Keys transposed as one matrix, which stays on its tiles, then split: [B S, H] -> [H, B S] ->
    // (with several sequences: [H, B, S] -> [B, H, S], each row moved whole) -> [B, heads, D, S].
    TRY(k_transposed, graph_.transpose(named("k_transpose"), k, {1, 0}));
    TensorId keys = k_transposed;
    // With one sequence, [H, S] already has the element order of [1, heads, D, S], so only the
    // reshape below is needed.
    if (b > 1) {
      TRY(k_batches, graph_.reshape(named("k_batches"), k_transposed, {h, b, s}));
      TRY(k_sequences, graph_.transpose(named("k_sequences"), k_batches, {1, 0, 2}));
      keys = k_sequences;
    }
    TRY(k_heads, graph_.reshape(named("k_heads"), keys, {b, heads, d, s}));
    TRY(v_split, graph_.reshape(named("v_heads_split"), v, {b, s, heads, d}));
    TRY(v_heads, graph_.transpose(named("v_heads"), v_split, {0, 2, 1, 3}));
    // [B, heads, S, D] by [B, heads, D, S] gives scores of [B, heads, S, S].
    TRY(scores, graph_.batch_matmul(named("attention_scores"), q_heads, k_heads));
    // With d = 64, every score is multiplied by 0.125.
    TRY(scaled, graph_.scale(named("attention_scaled"), scores, 1.0f / std::sqrt(static_cast<float>(d))));
    TensorId logits = scaled;
    // The offset [B, 1, 1, S] broadcasts over heads and query rows, so a key position gets the
    // same offset for every query.
    if (mask_offset) {
      TRY(masked, broadcasting_binary(graph_, named("attention_masked"), OpKind{OpKind::Add{}}, scaled, *mask_offset));
      logits = masked;
    }
    // Axis 3 is the key position, the last axis of [B, heads, S, S].
    TRY(probabilities, graph_.softmax(named("attention_softmax"), logits, 3));
    TRY(context, graph_.batch_matmul(named("attention_context"), probabilities, v_heads));
    // Undoes the head split: [B, heads, S, D] goes back to [B, S, heads, D], then flattens to rows
    // [B S, h].
    TRY(merged, graph_.transpose(named("attention_merge"), context, {0, 2, 1, 3}));
    TRY(rows, graph_.reshape(named("attention_rows"), merged, {b * s, h}));
    TRY(projection, affine("attention_output", rows, wo, bo));
    TRY(residual, graph_.add(named("attention_residual"), x, projection));
    // The normalized sum, not x, is both the feed-forward's input and its residual.
    TRY(norm1, graph_.layer_norm(named("ln1"), residual, 1e-12f, gamma1, beta1));
    TRY(up, affine("ffn_up", norm1, w1, b1));
    TRY(activated, graph_.unary(named("ffn_gelu"), UnaryFunction::GeluErf, up));
    TRY(down, affine("ffn_down", activated, w2, b2));
    TRY(residual2, graph_.add(named("ffn_residual"), norm1, down));
    // The output stays [B S, h], the shape that the next layer's append expects.
    return graph_.layer_norm(named("ln2"), residual2, 1e-12f, gamma2, beta2);
  }

 private:
  std::string named(const char* name) const { return prefix_ + name; }
  // Every weight is named after the layer prefix, so layers with distinct prefixes get distinct
  // weights.
  TensorId weight(const char* name, std::vector<std::size_t> shape) { return graph_.weight(named(name), std::move(shape)); }

  /// x w + bias: the product "{name}_product", then the bias broadcast over the rows and added.
  CompileResult<TensorId> affine(const char* name, TensorId x, TensorId w, TensorId bias) {
    // The product takes a _product suffix so that the biased sum can take the bare name.
    auto product = graph_.matmul(named(name) + "_product", x, w);
    if (!product) return product;
    // The bias [n] broadcasts over every row of the [rows, n] product.
    return broadcasting_binary(graph_, named(name), OpKind{OpKind::Add{}}, *product, bias);
  }

  Graph& graph_;
  std::string prefix_;
  EncoderConfig config_;
  BertOptions options_;
};

// heads must be nonzero and divide hidden, because BertLayer splits hidden into heads of hidden /
// heads; feed_forward is not checked here.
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
    // Each layer reads the previous layer's output; only the last output is marked as the graph's
    // output.
    auto next = append_layer(graph, output, layers == 1 ? std::string() : "layer" + std::to_string(layer) + ".", config);
    if (!next) return std::unexpected(next.error());
    output = *next;
  }
  graph.mark_output(output);
  return graph;
}

CompileResult<Graph> bert_layers_graph(EncoderConfig config, std::size_t layers, BertOptions options) {
  // A batch of zero is rejected with the same message as invalid dimensions.
  if (!valid_dimensions(config) || options.batch == 0) return graph_error("invalid encoder dimensions");
  if (layers == 0) return graph_error("invalid encoder layer count");
  Graph graph;
  const std::size_t b = options.batch;
  const std::size_t s = config.sequence;
  const TensorId input = graph.input("input", {b, s, config.hidden});
  std::optional<TensorId> offset;
  if (options.mask) {
    // (1 - mask) x -10000, once for every layer, as [B, 1, 1, S] over heads and queries.
    const TensorId mask = graph.input("mask", {b, s});
    // The one-element constant [1] broadcasts against the [B, S] mask in the subtraction.
    TRY(one, graph.constant("mask_one", {1}, {1.0f}));
    TRY(inverted, broadcasting_binary(graph, "mask_inverted", OpKind{OpKind::Sub{}}, one, mask));
    TRY(scaled, graph.scale("mask_scaled", inverted, -10000.0f));
    TRY(shaped, graph.reshape("mask_offset", scaled, {b, 1, 1, s}));
    offset = shaped;
  }
  // Layers work on flattened rows, so their products are plain [B S, H] by [H, N] matrix products.
  TRY(rows, graph.reshape("input_rows", input, {b * s, config.hidden}));
  TensorId x = rows;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    BertLayer appended(graph, layers == 1 ? std::string() : "layer" + std::to_string(layer) + ".", config, options);
    TRY(next, appended.append(x, offset));
    x = next;
  }
  TRY(output, graph.reshape("output", x, {b, s, config.hidden}));
  graph.mark_output(output);
  return graph;
}

}  // namespace zarn_compiler
