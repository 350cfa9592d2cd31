// The partitioned planner stops a plan too large to hold as soon as it passes its bound, and packs a
// round's transfers into few launches.

#include "partition.h"

#include <gtest/gtest.h>

#include <string>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"

namespace zarn_compiler {
namespace {

TEST(PartitionedPlan, StopsAtTheOperationThatPassesTheRecordBound) {
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  CompilerOptions options;
  options.layout = LayoutMode::Partitioned;
  const auto schedule = compile(graph, options).value();
  // Records as the bound counts them: transfers, kernel commands, and a program step per tile per
  // exchange phase.
  std::uint64_t records = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      records += exchange->transfers.size() + options.tile_count;
    } else {
      records += std::get<Phase::Compute>(phase.value).commands.size();
    }
  }
  ASSERT_LT(records, kMaxPartitionedRecords);
  EXPECT_TRUE(detail::plan_partitioned(graph, options, records).has_value());
  const auto refused = detail::plan_partitioned(graph, options, records - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "Graph: ffn_residual: too large for a partitioned layout: the plan would make " + std::to_string(records) +
                " records (transfers, kernel commands and one program step per tile per exchange phase) by the end "
                "of this operation; at most " + std::to_string(records - 1));
  // A bound the first operations already pass stops the plan there.
  const auto early = detail::plan_partitioned(graph, options, 10);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(to_string(early.error()).starts_with("Graph: norm1: too large for a partitioned layout"));
}

TEST(PartitionedPlan, ARoundThatGathersManyRunsPerTileTakesFewLaunches) {
  // A residual add: r = x + x w, x in rows on 32 tiles, x w in blocks of 64 columns, so each of r's
  // 32 rows gathers 12 runs of 64 words, one slot each, from 12 tiles. Taken source by source a launch
  // held the runs of about one row (32 launches); spread over sources and destinations, the runs fit
  // in 2. (One of the 384 pieces lies on its row's own tile: a copy step, not a run.)
  Graph graph;
  const TensorId x = *graph.layer_norm("x", graph.input("input", {32, 768}), 1e-5f);
  const TensorId product = *graph.matmul("p", x, graph.weight("w", {768, 768}));
  const TensorId sum = *graph.add("r", x, product);
  graph.mark_output(sum);
  CompilerOptions options;
  options.layout = LayoutMode::Partitioned;
  options.tile_count = 1472;
  const auto schedule = compile(graph, options).value();
  std::size_t launches = 0;
  std::size_t runs = 0;
  for (std::size_t index = schedule.phases.size(); index-- > 0;) {
    const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[index].value);
    if (exchange == nullptr) {
      if (launches != 0) break;  // the compute phase of the product's last round
      continue;
    }
    ++launches;
    runs += exchange->transfers.size();
  }
  EXPECT_EQ(runs, 383u);
  EXPECT_LE(launches, 2u);
}

}  // namespace
}  // namespace zarn_compiler
