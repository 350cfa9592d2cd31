/*
 * Checks a partitioned compilation by running its tile images on the functional simulator and
 * comparing each output with a host evaluation. That host evaluation sums cross-tile products in
 * the images' own orders. run_simulate reads the graph and images from a folder and takes values
 * from a file or makes deterministic ones. It hands these to simulate_images, which builds the
 * verdict text and the clean flag. The exit status is success only when the verdict is clean, and
 * every input or evaluation problem maps to kExitBadInput.
 */
#include "simulate_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "cli.h"
#include "zarn_exchange/topology.h"
#include "zarn_files/graph_file.h"
#include "zarn_files/images_file.h"
#include "zarn_files/json_document.h"
#include "zarn_files/values_file.h"
#include "zarn_platform/format.h"
#include "zarn_report/safe_text.h"
#include "zarn_simulate/simulator.h"

namespace zarnc {

namespace {

using zarn_platform::format;

void write_out(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

int fail(int status, const std::string& message) {
  write_out(stderr, format("zarnc: error: {}\n", zarn_report::terminal_text(message)));
  return status;
}

// Narrows to float before formatting, so differences print with single-precision digits.
std::string number_text(double value) { return format("{}", static_cast<float>(value)); }

}  // namespace

std::expected<SimulationVerdict, std::string> simulate_images(const zarn_compiler::Graph& graph,
                                                              const zarn_compiler::TileImages& images,
                                                              const zarn_compiler::TensorValues& values) {
  // Products the images sum across tiles are evaluated in their order, and each is measured
  // against increasing k.
  const auto& orders = images.orders;
  // The expected outputs use the images' summation orders; since float addition is not
  // associative, any other order could change the last bits and break bit-identical comparisons.
  auto expected = zarn_compiler::evaluate(graph, values, orders);
  if (!expected) return std::unexpected(format("evaluation failed: {}", zarn_compiler::to_string(expected.error())));
  // Its results line up with orders by index, which the report below relies on.
  auto differences = zarn_compiler::summation_differences(graph, values, orders);
  if (!differences) return std::unexpected(format("evaluation failed: {}", zarn_compiler::to_string(differences.error())));
  auto simulation = zarn_simulate::simulate(graph, images, values, zarn_exchange::Topology::k1472());
  // Each comparison becomes one line of the report, and a single non-identical output clears
  // all_identical.
  const auto comparisons = zarn_simulate::compare_outputs(graph, zarn_simulate::load_map(images), simulation, *expected);
  SimulationVerdict verdict;
  bool all_identical = true;
  verdict.text = format("simulated {} launches and {} kernel commands, {} words moved:\n", simulation.exchange_phases,
                        simulation.kernel_commands, simulation.words_moved);
  for (const auto& comparison : comparisons) {
    const std::string key = zarn_report::terminal_text(zarn_files::value_key(graph, comparison.tensor));
    all_identical = all_identical && comparison.identical;
    if (comparison.identical) {
      verdict.text += format("  {}: bit-identical to the host evaluation\n", key);
    } else {
      verdict.text += format("  {}: {} elements differ from the host evaluation; largest absolute difference {}, "
                             "largest relative difference {}\n",
                             key, comparison.differing, number_text(comparison.largest_absolute),
                             number_text(comparison.largest_relative));
    }
  }
  bool within_bounds = true;
  if (!orders.empty()) {
    verdict.text += "the host evaluation sums these products as the schedule does (K-ranges summed across tiles):\n";
    for (std::size_t index = 0; index < orders.size(); ++index) {
      const auto& difference = (*differences)[index];
      // A share of exactly 1.0 still counts as within the bound; 0.25 prints as 25%, and 1.5
      // prints as 150% with "(beyond it)".
      const bool within = difference.largest_share_of_bound <= 1.0;
      within_bounds = within_bounds && within;
      // k_bounds holds the range edges, so five bounds mean four K-ranges.
      verdict.text += format("  {}: {} K-ranges added {}; largest difference from summing in increasing k {}, {}% of its bound{}\n",
                             zarn_report::terminal_text(graph.ops[orders[index].op].name), orders[index].k_bounds.size() - 1,
                             orders[index].pairwise ? "pairwise" : "in order",
                             number_text(difference.largest), number_text(100.0 * difference.largest_share_of_bound),
                             within ? "" : " (beyond it)");
    }
  }
  if (!simulation.findings.empty()) {
    verdict.text += format("{} {}:\n", simulation.findings.size(), simulation.findings.size() == 1 ? "finding" : "findings");
    for (const auto& finding : simulation.findings) {
      verdict.text += "  " + zarn_report::terminal_text(zarn_simulate::to_string(finding)) + "\n";
    }
  }
  // Clean needs all three: bit-identical outputs, every summation difference within its bound, and
  // no simulator finding.
  verdict.clean = all_identical && within_bounds && simulation.findings.empty();
  verdict.outputs = std::move(simulation.outputs);
  return verdict;
}

int run_simulate(const std::string& directory, const std::string& values_path, const std::string& output_path) {
  const std::string graph_path = directory + "/graph.json";
  auto graph_document = zarn_files::read_json_file(graph_path);
  if (!graph_document) return fail(kExitBadInput, graph_document.error().message);
  auto read = zarn_files::read_graph_file(zarn_files::root_node(*graph_document, graph_path));
  if (!read) return fail(kExitBadInput, read.error().message);
  if (!*read) return fail(kExitBadInput, format("{}: {}", graph_path, zarn_compiler::to_string(read->error())));
  const zarn_compiler::Graph graph = std::move(**read);

  const std::string images_path = directory + "/images.bin";
  auto images = zarn_files::read_images_file(images_path);
  if (!images) {
    std::error_code ignored;
    // The error_code form of exists does not throw; the hint about -o folders is added only when
    // images.bin is missing, not when it exists but cannot be read.
    const bool absent = !std::filesystem::exists(images_path, ignored);
    return fail(kExitBadInput, images.error() + (absent ? " (a folder written by -o has tile images when its "
                                                          "schedule is partitioned)" : ""));
  }
  auto cost = zarn_compiler::evaluation_cost(graph);
  if (!cost) return fail(kExitBadInput, format("{}: {}", graph_path, zarn_compiler::to_string(cost.error())));
  zarn_compiler::TensorValues values;
  if (values_path.empty()) {
    // Unlike `zarnc run`, a graph past the host bounds is refused here as bad input, because the
    // simulation cannot be judged without expected values.
    if (cost->work > zarn_compiler::kMaxEvaluationWork || cost->peak_bytes > zarn_compiler::kMaxEvaluationBytes) {
      return fail(kExitBadInput, "the graph is too large to evaluate on the host (docs/evaluation.md)");
    }
    values = zarn_compiler::deterministic_values(graph);
  } else {
    auto arrays = zarn_files::read_values_file(values_path);
    if (!arrays) return fail(kExitBadInput, arrays.error().message);
    if (auto note = zarn_files::float64_note(*arrays, values_path)) {
      write_out(stderr, format("zarnc: {}\n", zarn_report::terminal_text(*note)));
    }
    auto keyed = zarn_files::values_for_graph(graph, std::move(*arrays), values_path);
    if (!keyed) return fail(kExitBadInput, keyed.error().message);
    values = std::move(*keyed);
  }
  // An evaluation failure inside simulate_images is reported against images.bin, since the orders
  // that evaluation used come from it.
  auto verdict = simulate_images(graph, *images, values);
  if (!verdict) return fail(kExitBadInput, format("{}: {}", images_path, verdict.error()));
  write_out(stdout, verdict->text);
  if (!output_path.empty()) {
    std::vector<zarn_files::KeyedValue> arrays;
    std::set<zarn_compiler::TensorId> seen;
    for (const auto output : graph.outputs) {
      // A tensor listed twice among the outputs is written once, and an output the simulation did
      // not produce is left out of the .npz rather than causing a failure.
      if (!seen.insert(output).second) continue;
      const auto value = verdict->outputs.find(output);
      if (value != verdict->outputs.end()) arrays.push_back({zarn_files::value_key(graph, output), value->second});
    }
    // The verdict is already on stdout when this write runs, so a write failure returns bad input
    // after the report.
    if (auto written = zarn_files::write_npz_file(output_path, arrays); !written) {
      return fail(kExitBadInput, written.error().message);
    }
  }
  // Findings or any difference give kExitFailure even though every step succeeded.
  return verdict->clean ? kExitSuccess : kExitFailure;
}

}  // namespace zarnc
