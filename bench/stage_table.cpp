/*
 * Builds the table of stage cases: each entry names a stage and a workload and holds the library's
 * version of that stage beside the straightforward version from zarn_compiler_testing, each a
 * callable that returns a size. Every callable reaches its result through `checked`, so an
 * unexpected error goes to `fail` with the workload's name, and only the lowering stages of
 * `all_to_all_64` may end in an error, counted as 0. The cases come in order: compile per encoder
 * workload, then lower_exchanges, lower_tile_programs and tile_commands per schedule workload,
 * then reference and evaluate per encoder workload. Reference inputs and evaluation values are
 * made lazily once, indexed like `encoder_workloads()`, and `stage_cases` builds the whole table
 * once on its first call.
 */
#include "stage_table.h"

#include "workloads.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/reference.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_compiler_testing/straightforward.h"

namespace zarn_bench {
namespace {

namespace straightforward = zarn_compiler_testing::straightforward;
using zarn_compiler::CompileResult;

/// The size of a successful result, or 0 for a failure that `may_fail` allows.
template <typename T, typename Size>
std::size_t checked(const std::string& what, const CompileResult<T>& result, bool may_fail, Size size) {
  // The result tests true on success; only a failure reads `error()`, and `what` labels it.
  if (!result) {
    if (may_fail) return 0;
    fail(what, result.error());
  }
  // `size` is a callable applied to the value, so each stage chooses what it counts.
  return size(*result);
}

template <typename T>
std::size_t list_size(const std::vector<T>& list) {
  // Passed as `list_size<T>` wherever the stage's value is a plain vector, such as lowered phases,
  // lowered programs or reference floats.
  return list.size();
}

std::size_t command_count(const std::vector<std::vector<zarn_compiler::EncodedTileCommand>>& streams) {
  // Sums the commands over every per-tile stream; streams of 3, 0 and 5 commands give 8.
  std::size_t count = 0;
  for (const auto& stream : streams) count += stream.size();
  return count;
}

/// Lowering fails only for the all-to-all among 64 tiles: its 64 slots need more than the 4095
/// cycles a launch can start a multicast in ("multicast start cycle"). The benchmark then measures
/// the time to that answer, the same work in both versions.
/// The input and weights of an encoder workload's reference evaluation, made once.
struct ReferenceInput {
  zarn_compiler::EncoderConfig config;
  std::vector<float> input;
  zarn_compiler::EncoderWeights weights;
};

const ReferenceInput& reference_input(std::size_t index) {
  // Built on the first call with one entry per encoder workload, in the same order, so an index
  // into `encoder_workloads()` picks the matching entry.
  static std::vector<ReferenceInput> inputs = [] {
    std::vector<ReferenceInput> made;
    for (const auto& workload : encoder_workloads()) {
      // One float per sequence position and hidden unit.
      std::vector<float> input(workload.config.sequence * workload.config.hidden);
      // The values repeat every 97 elements: i = 0 gives (0 - 48) / 64 = -0.75, i = 48 gives 0, i
      // = 96 gives 0.75, and i = 97 starts again at -0.75.
      for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 97) - 48.0f) / 64.0f;
      made.push_back({workload.config, std::move(input), zarn_compiler::EncoderWeights::deterministic(workload.config)});
    }
    return made;
  }();
  // Unchecked indexing: `index` must be below the number of encoder workloads.
  return inputs[index];
}

/// The encoder graph's values for `evaluate`: the reference rows' input and weights.
const zarn_compiler::TensorValues& evaluation_values(std::size_t index) {
  static std::vector<zarn_compiler::TensorValues> values = [] {
    std::vector<zarn_compiler::TensorValues> made;
    for (std::size_t i = 0; i < encoder_workloads().size(); ++i) {
      // Only the first tensor's elements are replaced; every other tensor keeps what
      // `deterministic_values` made, and `at(0)` throws if there is none.
      zarn_compiler::TensorValues workload_values = zarn_compiler::deterministic_values(encoder_workloads()[i].graph);
      workload_values.at(0).elements = reference_input(i).input;
      made.push_back(std::move(workload_values));
    }
    return made;
  }();
  return values[index];
}

bool lowering_may_fail(const std::string& workload) { return workload == "all_to_all_64"; }

std::vector<StageCase> make_stage_cases() {
  std::vector<StageCase> cases;
  for (std::size_t index = 0; index < encoder_workloads().size(); ++index) {
    const std::string name = encoder_workloads()[index].name;
    // The lambdas capture the index and look the workload up on each call instead of holding a
    // copy of it.
    const auto workload = [index] { return &encoder_workloads()[index]; };
    cases.push_back({"compile", name,
                     [=] {
                       const auto* w = workload();
                       return checked(w->name, zarn_compiler::compile(w->graph, w->options), false,
                                      [](const auto& s) { return s.allocations.size(); });
                     },
                     [=] {
                       const auto* w = workload();
                       return checked(w->name, straightforward::compile(w->graph, w->options), false,
                                      [](const auto& s) { return s.allocations.size(); });
                     }});
  }

  for (std::size_t index = 0; index < schedule_workloads().size(); ++index) {
    const std::string name = schedule_workloads()[index].name;
    // Worked out once per workload, so both versions of both lowering stages accept the same
    // failure.
    const bool may_fail = lowering_may_fail(name);
    const auto schedule = [index] { return &schedule_workloads()[index].schedule; };
    cases.push_back({"lower_exchanges", name,
                     [=] {
                       return checked(name, schedule()->lower_exchanges(board_topology()), may_fail,
                                      list_size<zarn_compiler::LoweredExchangePhase>);
                     },
                     [=] {
                       return checked(name, straightforward::lower_exchanges(*schedule(), board_topology()),
                                      may_fail, list_size<zarn_compiler::LoweredExchangePhase>);
                     }});
    cases.push_back({"lower_tile_programs", name,
                     [=] {
                       return checked(name, schedule()->lower_tile_programs(board_topology()), may_fail,
                                      list_size<zarn_compiler::LoweredTileProgram>);
                     },
                     [=] {
                       return checked(name, straightforward::lower_tile_programs(*schedule(), board_topology()),
                                      may_fail, list_size<zarn_compiler::LoweredTileProgram>);
                     }});
    cases.push_back({"tile_commands", name,
                     [=] { return checked(name, schedule()->all_tile_commands(), false, command_count); },
                     [=] { return checked(name, straightforward::all_tile_commands(*schedule()), false, command_count); }});
  }

  for (std::size_t index = 0; index < encoder_workloads().size(); ++index) {
    const std::string name = encoder_workloads()[index].name;
    cases.push_back({"reference", name,
                     [index] {
                       // The same input and weights feed both versions, so their timings compare
                       // equal work.
                       const ReferenceInput& input = reference_input(index);
                       return checked(encoder_workloads()[index].name,
                                      zarn_compiler::encoder_reference(input.config, input.input, input.weights),
                                      false, list_size<float>);
                     },
                     [index] {
                       const ReferenceInput& input = reference_input(index);
                       return checked(encoder_workloads()[index].name,
                                      straightforward::encoder_reference(input.config, input.input, input.weights),
                                      false, list_size<float>);
                     }});
  }
  // The host evaluation of the encoder graph (one full-width attention) on the same input and
  // weights as the reference rows.
  for (std::size_t index = 0; index < encoder_workloads().size(); ++index) {
    // The empty last entry means this stage has no straightforward counterpart.
    cases.push_back({"evaluate", encoder_workloads()[index].name, [index] {
                       const auto& workload = encoder_workloads()[index];
                       return checked(workload.name, zarn_compiler::evaluate(workload.graph, evaluation_values(index)), false,
                                      [](const auto& outputs) { return outputs.size(); });
                     },
                     {}});
  }
  return cases;
}

}  // namespace

const std::vector<StageCase>& stage_cases() {
  // Made on the first call; every later call returns the same vector.
  static const std::vector<StageCase> cases = make_stage_cases();
  return cases;
}

}  // namespace zarn_bench
