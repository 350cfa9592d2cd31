#pragma once
// `zarnc run`: the host evaluation of a graph file or of the built-in encoder graph.

#include <cstddef>
#include <optional>
#include <string>

#include "zarn_compiler/encoder.h"

namespace zarnc {

/// The built-in encoder graph: today's plain layer, or BERT layers with `bert`.
zarn_compiler::CompileResult<zarn_compiler::Graph> built_in_encoder(const zarn_compiler::EncoderConfig& config,
                                                                   std::size_t layers,
                                                                   const std::optional<zarn_compiler::BertOptions>& bert);
/// Its title: "encoder layer (sequence S, hidden H, heads N, feed_forward F)", "encoder, L layers
/// (...)", "BERT layer (batch B, sequence S, ..., mask)" or "BERT, L layers (...)".
std::string built_in_encoder_title(const zarn_compiler::EncoderConfig& config, std::size_t layers,
                                   const std::optional<zarn_compiler::BertOptions>& bert);

struct RunInput {
  /// The graph file, or empty for the encoder graph of `encoder`.
  std::string graph_path;
  std::optional<zarn_compiler::EncoderConfig> encoder;
  /// Encoder layers stacked (with `encoder`).
  std::size_t layers = 1;
  /// BERT layers rather than the plain one (with `encoder`).
  std::optional<zarn_compiler::BertOptions> bert;
  /// An .npz or .npy values file, or empty for the deterministic values.
  std::string values_path;
  /// Where to write the outputs (.npy when the path ends so and there is one output, else .npz), or empty.
  std::string output_path;
  bool json = false;
};

/// Evaluates the graph and prints every output's name, shape, minimum, maximum, mean and checksum
/// (the sum in index order from -0.0, in single precision). Returns 0, 1 when the evaluation fails
/// (a shape rule of a graph record, the work or memory bound), 2 for a bad graph or values file or an
/// unwritable output.
int run_evaluation(const RunInput& input);

}  // namespace zarnc
