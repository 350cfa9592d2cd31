#pragma once
/// The built-in workload: one pre-normalisation transformer-encoder layer as a graph.
///
/// layer norm -> q, k, v projections -> attention over the full width -> output projection ->
/// residual -> layer norm -> feed-forward with GELU -> residual. The host reference in
/// reference.h evaluates the same layer from the same configuration.

#include <cstddef>

#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"

namespace zarn_compiler {

/// Dimensions of the encoder layer.
struct EncoderConfig {
  /// Number of token rows (S).
  std::size_t sequence = 32;
  /// Model width (H).
  std::size_t hidden = 64;
  /// Number of attention heads; must divide `hidden`. The graph carries one attention over the
  /// full width, so heads only enter it through that rule.
  std::size_t heads = 4;
  /// Width of the feed-forward layer (F).
  std::size_t feed_forward = 256;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

/// Builds the encoder layer: tensors 0..6 are input [S, H], wq, wk, wv, wo [H, H], w1 [H, F] and
/// w2 [F, H]; operations 0..14 create tensors 7..21 (norm1 ... ffn_residual), and ffn_residual is
/// the single output.
///
/// Fails with "invalid encoder dimensions" when `sequence`, `hidden` or `heads` is 0 or `hidden` is
/// not a multiple of `heads`. `feed_forward` is not examined: 0 builds a graph with zero-sized
/// tensors, which `Graph::validate` rejects ("invalid tensor w1").
CompileResult<Graph> encoder_graph(EncoderConfig config);

/// A stack of `layers` encoder layers, each reading the one before: tensor 0 is input [S, H]; then
/// layer l appends its six weights and its fifteen operations, named as in `encoder_graph` after
/// the prefix "layer{l}." (l from 0); the last layer's ffn_residual is the single output. One layer
/// is exactly `encoder_graph` (no prefix). Fails with "invalid encoder dimensions" as
/// `encoder_graph` does, then with "invalid encoder layer count" for 0 layers.
CompileResult<Graph> encoder_layers_graph(EncoderConfig config, std::size_t layers);

/// What a BERT layer adds to the encoder's dimensions.
struct BertOptions {
  /// Sequences computed together (B).
  std::size_t batch = 1;
  /// Whether the graph has the input `mask` [B, S]: 1 attends, 0 is masked.
  bool mask = false;

  friend bool operator==(const BertOptions&, const BertOptions&) = default;
};

/// A stack of post-norm BERT layers as PyTorch users write them: input `input` [B, S, H] (and
/// `mask` [B, S] with `options.mask`), output [B, S, H]. Per layer, on the rows [B S, H]:
/// q, k, v = x wq + bq, x wk + bk, x wv + bv; per head (D = H / heads), softmax(q k^T / sqrt(D) +
/// (1 - mask) x -10000) v; the heads concatenated, then x wo + bo; h = layer_norm(x + attention;
/// ln1.gamma, ln1.beta); f = gelu_erf(h w1 + b1) w2 + b2; layer_norm(h + f; ln2.gamma, ln2.beta),
/// epsilon 1e-12. Weights (input x output) and biases are named wq bq wk bk wv bv wo bo ln1.gamma
/// ln1.beta w1 b1 w2 b2 ln2.gamma ln2.beta, after "layer{l}." when there are several layers.
/// Fails as `encoder_layers_graph` does, and with "invalid encoder dimensions" for a batch of 0.
CompileResult<Graph> bert_layers_graph(EncoderConfig config, std::size_t layers, BertOptions options);

}  // namespace zarn_compiler
