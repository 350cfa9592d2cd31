// The default encoder layer end to end: the graph, its compilation (twice, equal), the SRAM plan, the
// exchange lowering, the per-tile programs and the encoded commands of tile 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "scenario_checks.h"
#include "scenario_table.h"
#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_exchange/topology.h"
#include "zarn_verify_testing/verified.h"

namespace zarn_selfcheck {

using namespace zarn_compiler;

void encoder_graph_compiles_deterministically() {
  // Uses the default configuration, so any change to EncoderConfig defaults shows up here first.
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
  // The default layer is expected to build exactly fifteen ops.
  ASSERT_EQ(graph->ops.size(), 15u);

  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << to_string(schedule.error());
  // A second compile of the same graph with the same options must produce an equal schedule. The
  // allocations are also compared on their own, so a mismatch there is reported separately.
  const auto again = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(*schedule, *again);
  EXPECT_EQ(schedule->allocations, again->allocations);

  // Compilation gives at least one phase per op.
  EXPECT_GE(schedule->phases.size(), graph->ops.size());
  for (const auto& [tile, peak] : schedule->peak_sram) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    // Every tile's peak SRAM use must stay under this byte bound.
    EXPECT_LT(peak, 0x8E000u);
  }
  // At least one allocation must be exchange staging, so the exchange lowering below has real
  // transfers to place.
  EXPECT_TRUE(std::any_of(schedule->allocations.begin(), schedule->allocations.end(), [](const Allocation& a) {
    return std::holds_alternative<AllocationKind::ExchangeStaging>(a.kind.value);
  }));

  const auto topology = zarn_exchange::Topology::k1472();
  const auto lowered = schedule->lower_exchanges(topology);
  ASSERT_TRUE(lowered.has_value()) << to_string(lowered.error());
  // The independent verifier checks the lowered exchanges against the schedule.
  EXPECT_TRUE(zarn_verify_testing::verified(*schedule, *lowered));
  ASSERT_FALSE(lowered->empty());
  for (const auto& phase : *lowered) {
    SCOPED_TRACE(testing::Message() << "exchange phase " << phase.phase);
    // Every lowered exchange phase costs at least one launch.
    EXPECT_GT(phase.cost.launches, 0u);
    for (const auto& epoch : phase.epochs) expect_programs_end_together(epoch);
  }

  const auto programs = schedule->lower_tile_programs(topology);
  ASSERT_TRUE(programs.has_value()) << to_string(programs.error());
  ASSERT_EQ(programs->size(), schedule->tile_count);
  // One program per tile, and the default layer spans sixty-four tiles.
  ASSERT_EQ(programs->size(), 64u);
  for (std::size_t index = 0; index < programs->size(); ++index) {
    // Programs are indexed by tile: entry i must belong to tile i, and none may be empty.
    EXPECT_EQ((*programs)[index].tile, index);
    EXPECT_FALSE((*programs)[index].steps.empty());
  }

  const auto commands = schedule->tile_commands(0);
  ASSERT_TRUE(commands.has_value()) << to_string(commands.error());
  ASSERT_FALSE(commands->empty());
  EXPECT_EQ(commands->back().words[0], 255u);
  // Every encoded command is eight 32-bit words, 32 bytes in little-endian form.
  EXPECT_EQ(commands->back().to_le_bytes().size(), 32u);
}

}  // namespace zarn_selfcheck
