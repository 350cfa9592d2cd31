// The partitioned planner stops a plan too large to hold as soon as it passes its bound.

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

}  // namespace
}  // namespace zarn_compiler
