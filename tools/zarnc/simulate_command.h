#pragma once
// zarnc simulate: running the programs of a partitioned compilation on the functional simulator and
// comparing what they compute with the host evaluation; also what --simulate does after a compile.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_image.h"

namespace zarnc {

/// What a simulation found, as text, and whether every output agrees with no finding.
struct SimulationVerdict {
  std::string text;
  bool clean = false;
  /// The simulated outputs, for -o.
  zarn_compiler::TensorValues outputs;
};

/// Runs the tile images `images` of a compilation of `graph` with `values` and compares the outputs
/// with the host evaluation (summing the products the images sum across tiles in their order). A
/// message when the graph cannot be evaluated with the images' orders.
std::expected<SimulationVerdict, std::string> simulate_images(const zarn_compiler::Graph& graph,
                                                              const zarn_compiler::TileImages& images,
                                                              const zarn_compiler::TensorValues& values);

/// `zarnc simulate DIR [--values FILE] [-o FILE]`: reads DIR/graph.json and DIR/images.bin, nothing
/// else. 0 when every output is bit-identical to the host evaluation and nothing else was found, 1
/// with findings, 2 for bad input.
int run_simulate(const std::string& directory, const std::string& values_path, const std::string& output_path);

}  // namespace zarnc
