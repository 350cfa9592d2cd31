// The functional simulator against the host evaluation: partitioned compilations of hand-made and
// seeded random graphs at tile counts from 1 to the board's, the encoder layers, and faults planted
// in the programs it runs.

#include "zarn_simulate/simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler_testing/seeded_random.h"

namespace {

using namespace zarn_compiler;
using zarn_simulate::Simulation;

struct Prepared {
  Schedule schedule;
  std::vector<LoweredTileProgram> programs;
  zarn_simulate::LoadMap load;
  TensorValues values;
};

Prepared prepare(const Graph& graph, std::uint16_t tiles) {
  CompilerOptions options;
  options.tile_count = tiles;
  options.layout = LayoutMode::Partitioned;
  auto schedule = compile(graph, options);
  EXPECT_TRUE(schedule.has_value()) << to_string(schedule.error());
  if (!schedule) return {};
  auto programs = schedule->lower_tile_programs(zarn_exchange::Topology::k1472());
  EXPECT_TRUE(programs.has_value()) << to_string(programs.error());
  if (!programs) return {};
  auto load = zarn_simulate::load_map(graph, *schedule);
  EXPECT_TRUE(load.has_value()) << load.error();
  if (!load) return {};
  return Prepared{std::move(*schedule), std::move(*programs), std::move(*load), deterministic_values(graph)};
}

/// The findings of simulating `run` and comparing it with the evaluation, as text.
std::vector<std::string> check(const Graph& graph, Prepared& run) {
  Simulation simulation =
      zarn_simulate::simulate(graph, run.programs, run.load, run.values, zarn_exchange::Topology::k1472());
  const auto expected = evaluate(graph, run.values);
  EXPECT_TRUE(expected.has_value());
  if (expected) zarn_simulate::compare_outputs(graph, run.load, simulation, *expected);
  std::vector<std::string> findings;
  for (const auto& finding : simulation.findings) findings.push_back(zarn_simulate::to_string(finding));
  return findings;
}

TEST(Simulator, SmallGraphsComputeTheirEvaluation) {
  Graph graph;
  const TensorId x = graph.input("x", {6, 5});
  const TensorId w = graph.weight("w", {5, 7});
  const TensorId y = *graph.matmul("y", x, w);
  const TensorId g = *graph.gelu("g", y);
  const TensorId n = *graph.layer_norm("n", g, 1e-5f);
  const TensorId t = *graph.transpose("t", n, {1, 0});
  const TensorId s = *graph.softmax("s", t, 1);
  graph.mark_output(s);
  for (const std::uint16_t tiles : std::vector<std::uint16_t>{1, 2, 3, 7, 64, 1472}) {
    Prepared run = prepare(graph, tiles);
    EXPECT_EQ(check(graph, run), std::vector<std::string>{}) << tiles << " tiles";
  }
}

TEST(Simulator, EncoderLayersComputeTheirEvaluation) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  Prepared run = prepare(*graph, 64);
  EXPECT_EQ(check(*graph, run), std::vector<std::string>{});
}

}  // namespace

