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

namespace zarnc {

/// What a simulation found, as text, and whether every output agrees with no finding.
struct SimulationVerdict {
  std::string text;
  bool clean = false;
  /// The simulated outputs, for -o.
  zarn_compiler::TensorValues outputs;
};

/// Runs the programs of `schedule` (its exchange code `exchanges`) with `values` and compares them
/// with the host evaluation. A message when the schedule cannot be simulated (not partitioned,
/// blocks that do not fit its tensors, programs that cannot be assembled, values missing).
std::expected<SimulationVerdict, std::string> simulate_schedule(const zarn_compiler::Graph& graph,
                                                                const zarn_compiler::Schedule& schedule,
                                                                std::span<const zarn_compiler::LoweredExchangePhase> exchanges,
                                                                const zarn_compiler::TensorValues& values,
                                                                const zarn_compiler::CompilerOptions& windows);

/// `zarnc simulate DIR [--values FILE] [-o FILE]`: 0 when every output is bit-identical to the host
/// evaluation and nothing else was found, 1 with findings, 2 for bad input.
int run_simulate(const std::string& directory, const std::string& values_path, const std::string& output_path);

}  // namespace zarnc
