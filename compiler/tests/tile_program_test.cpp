/*
 * Tests how a compiled Schedule becomes per-tile programs. lower_tile_programs lowers the
 * exchanges first and then assembles the result. Each tile gets one exchange step per epoch,
 * holding its row, followed by compute steps whose operand addresses come from the schedule's
 * allocation list. The cases cover a small three-tile schedule, schedules with no phases, failures
 * that must return an error and log nothing, the address lookup rules, and the default encoder
 * compiled and lowered over 64 tiles. The helpers below build allocations and a shared
 * specialization key, so expected values can be written inline.
 */
#include "zarn_compiler/tile_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/schedule.h"
#include "zarn_exchange/row_program.h"
#include "zarn_exchange/topology.h"
#include "zarn_platform/log_capture.h"

namespace zarn_compiler {
namespace {

using Words = std::vector<std::uint32_t>;

// Built once in a function-local static and shared by every test, so each lowering call sees the
// same topology.
const zarn_exchange::Topology& k1472() {
  static const zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  return topology;
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address) {
  // A 64-byte home copy whose lifetime runs from phase 0 to 2, so it covers both phases of
  // small_schedule.
  return {tensor, tile, address, 64, 0, 2, AllocationKind{AllocationKind::Home{}}};
}

Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase) {
  // A staging copy lives from its exchange phase to the next phase. For example, staging for phase
  // 0 ends at phase 1, which is the compute phase that reads it.
  return {tensor, tile, address, 64, phase, phase + 1, AllocationKind{AllocationKind::ExchangeStaging{phase}}};
}

// Every command shares op name, shape and sizes, so only the role tells apart the expected compute
// steps of different tiles.
SpecializationKey key(const char* role) { return {"add", {4, 4}, 1, role, 16}; }

/// Three tiles. Phase 0 sends t0 from tile 0 to tile 1; phase 1 computes t2 = t0 + t1 (t0 read twice)
/// on tiles 0 and 1. Tile 2 takes part in nothing.
Schedule small_schedule() {
  Schedule schedule;
  schedule.tile_count = 3;
  // Tile 0 sends 64 bytes of tensor 0 to tile 1.
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, 0, 64}}}});
  schedule.phases.push_back(Phase{
      Phase::Compute{7, {KernelCommand{0, 2, {0, 1, 0}, key("body")}, KernelCommand{1, 2, {0, 1, 0}, key("tail")}}}});
  // Tensor 0 has a home copy only on tile 0, so tile 1 can read it only through the staging copy.
  // Tile 2 has no allocations at all.
  schedule.allocations = {home(0, 0, 0x58000), home(1, 0, 0x58040), home(1, 1, 0x58040),
                          home(2, 0, 0x58080), home(2, 1, 0x58080), staging(0, 1, 0x50000, 0)};
  return schedule;
}

TEST(LowerTilePrograms, ExchangeStepsForEveryTileAndResolvedComputeAddresses) {
  const Schedule schedule = small_schedule();
  zarn_platform::LogCapture log;
  // This call lowers the exchanges internally, which is why the second, explicit lowering below
  // logs the exchange event a second time.
  const auto programs = schedule.lower_tile_programs(k1472());
  ASSERT_TRUE(programs.has_value());
  const auto lowered = schedule.lower_exchanges(k1472());
  ASSERT_TRUE(lowered.has_value());
  // The single exchange phase has one epoch, and row_for gives each tile's row in it.
  const auto& epoch = lowered->front().epochs.front();

  const auto exchange_step = [&](std::uint16_t tile) {
    return LoweredTileStep{LoweredTileStep::Exchange{.phase = 0, .epoch = 0, .row = epoch.row_for(tile)}};
  };
  const auto compute_step = [](Words inputs, const char* role) {
    return LoweredTileStep{LoweredTileStep::Compute{
        {.op = 7, .output_address = 0x58080, .input_addresses = std::move(inputs), .specialization = key(role)}}};
  };
  const std::vector<LoweredTileProgram> expected{
      {0, {exchange_step(0), compute_step({0x58000, 0x58040, 0x58000}, "body")}},
      // Tile 1 reads t0 from the staging region the exchange just filled, t1 from its home region.
      {1, {exchange_step(1), compute_step({0x50000, 0x58040, 0x50000}, "tail")}},
      {2, {exchange_step(2)}},
  };
  EXPECT_EQ(*programs, expected);
  // Tile 2 takes part in no transfer, yet it still gets an exchange step, holding the idle row.
  const auto& idle = std::get<LoweredTileStep::Exchange>((*programs)[2].steps[0].value).row;
  EXPECT_EQ(idle, (Words{IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()}));

  const auto events = log.events_with_message("lowered per-tile programs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zarn_platform::LogLevel::Info);
  EXPECT_EQ(events[0].target, "zarn_compiler");
  EXPECT_EQ(events[0].unsigned_field("tiles"), 3u);
  EXPECT_EQ(log.events_with_message("lowered exchange schedule").size(), 2u);  // once per lowering call

  // Lowering the same schedule again must give an equal result.
  EXPECT_EQ(schedule.lower_tile_programs(k1472()), programs);
}

TEST(LowerTilePrograms, NoPhasesGivesEmptyProgramsForEveryTile) {
  Schedule schedule;
  schedule.tile_count = 4;
  const auto programs = schedule.lower_tile_programs(k1472());
  ASSERT_TRUE(programs.has_value());
  ASSERT_EQ(programs->size(), 4u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    // Even with no phases, every tile gets a program, in tile order, with no steps.
    EXPECT_EQ((*programs)[tile], (LoweredTileProgram{tile, {}}));
  }
}

TEST(LowerTilePrograms, FailuresReturnNoProgramsAndNoEvent) {
  Schedule missing_output = small_schedule();
  // Drops the home copy of tensor 2, the output of tile 1's command.
  std::erase_if(missing_output.allocations, [](const Allocation& a) { return a.tensor == 2 && a.tile == 1; });

  Schedule missing_operand = small_schedule();
  // An operand with no copy reports the same home-allocation error as a missing output.
  std::erase_if(missing_operand.allocations, [](const Allocation& a) { return a.tensor == 1 && a.tile == 0; });

  Schedule too_many_tiles = small_schedule();
  // The topology has 1472 tiles, so 1473 fails as a graph error before any addresses are resolved.
  too_many_tiles.tile_count = 1473;

  // Tile 1 fails in phase 1, tile 0 only in phase 2: tile by tile, tile 0's failure is named.
  Schedule two_failures = missing_output;
  // Tensor 9 has no allocation anywhere, so tile 0 fails in this added phase 2.
  two_failures.phases.push_back(Phase{Phase::Compute{8, {KernelCommand{0, 9, {2}, key("body")}}}});

  struct Case {
    const char* name;
    Schedule schedule;
    CompileError error;
  };
  const Case cases[] = {
      {"output without home", missing_output,
       CompileError{CompileError::Memory{"missing home allocation for tensor 2 on tile 1"}}},
      {"operand without any copy", missing_operand,
       CompileError{CompileError::Memory{"missing home allocation for tensor 1 on tile 0"}}},
      {"topology too small", too_many_tiles, CompileError{CompileError::Graph{"exchange topology has too few tiles"}}},
      {"failures on two tiles", two_failures,
       CompileError{CompileError::Memory{"missing home allocation for tensor 9 on tile 0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_platform::LogCapture log;
    const auto programs = c.schedule.lower_tile_programs(k1472());
    ASSERT_FALSE(programs.has_value());
    EXPECT_EQ(programs.error(), c.error);
    // A failed lowering must not emit the success event.
    EXPECT_TRUE(log.events_with_message("lowered per-tile programs").empty());
  }
}

TEST(AssembleTilePrograms, ExchangePhaseWithoutLoweredEntryFails) {
  Schedule schedule = small_schedule();
  // A second exchange phase, at index 2, sends tensor 1 from tile 1 to tile 2.
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{1, 2, 1, 64}}}});
  schedule.allocations.push_back(staging(1, 2, 0x50000, 2));
  auto lowered = schedule.lower_exchanges(k1472());
  ASSERT_TRUE(lowered.has_value());
  ASSERT_EQ(lowered->size(), 2u);
  // Dropping the lowered entry for phase 2 leaves that exchange phase without rows, and the error
  // names its phase index.
  lowered->pop_back();
  const auto programs = assemble_tile_programs(schedule, *lowered);
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error(), CompileError{CompileError::Graph{"missing lowered exchange phase 2"}});
}

TEST(AssembleTilePrograms, LoweredPhaseWithoutEpochsAddsNoStep) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  // A lowered phase with no epochs adds no steps, so both tiles end with empty programs.
  const std::vector<LoweredExchangePhase> lowered{{.phase = 0, .epochs = {}, .cost = {}}};
  const auto programs = assemble_tile_programs(schedule, lowered);
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(*programs, (std::vector<LoweredTileProgram>{{0, {}}, {1, {}}}));
}

TEST(ScheduleAddresses, FirstMatchingAllocationInListOrder) {
  Schedule schedule;
  schedule.allocations = {
      staging(4, 1, 0x50100, 2),  // ends at phase 3
      home(4, 2, 0x58100),        // another tile
      home(4, 1, 0x58200),        // the first home copy on tile 1
      home(4, 1, 0x58300),
      staging(4, 1, 0x50200, 5),                                                      // ends at phase 6
      {4, 1, 0x50300, 16, 1, 3, AllocationKind{AllocationKind::ExchangeStaging{9}}},  // any phase value
  };
  EXPECT_EQ(schedule.home_address(4, 1), 0x58200u);
  // At phase 3 the staging copy ending there is chosen, even though home copies of the same tile
  // follow it.
  EXPECT_EQ(schedule.compute_input_address(4, 1, 3), 0x50100u);
  EXPECT_EQ(schedule.compute_input_address(4, 1, 6), 0x50200u);
  // At phase 4 no staging copy ends, so the first home copy on tile 1 in list order wins over the
  // later one at 0x58300.
  EXPECT_EQ(schedule.compute_input_address(4, 1, 4), 0x58200u);  // no staging region ends here
  // Only entries for the requested tile count, so the tile 1 copies are ignored here.
  EXPECT_EQ(schedule.compute_input_address(4, 2, 3), 0x58100u);
  EXPECT_EQ(schedule.home_address(4, 3).error(),
            CompileError{CompileError::Memory{"missing home allocation for tensor 4 on tile 3"}});
  // A tensor with no copy at all gives the same wording as a missing home copy.
  EXPECT_EQ(schedule.compute_input_address(5, 1, 3).error(),
            CompileError{CompileError::Memory{"missing home allocation for tensor 5 on tile 1"}});
}

TEST(LowerTilePrograms, OperandsComeFromTheStagingCopyThatEndsAtTheComputePhase) {
  // Schedule files may give a tile both copies of an operand. Tile 1 reads t0 in phase 1: a home copy
  // whose lifetime also ends at phase 1 comes first in the list, but only a staging copy ending there
  // is read in its place; with no such staging copy the first home copy is read.
  Schedule schedule = small_schedule();
  Allocation early_home = home(0, 1, 0x58400);
  early_home.live_until = 1;
  // Inserted at the front, ahead of every other copy of t0 on tile 1.
  schedule.allocations.insert(schedule.allocations.begin(), early_home);
  Allocation later_staging = staging(0, 1, 0x50400, 0);
  later_staging.live_until = 2;  // ends after the compute phase
  // Placed second, so it also comes before the staging copy that ends at phase 1.
  schedule.allocations.insert(schedule.allocations.begin() + 1, later_staging);
  const auto lowered = schedule.lower_exchanges(k1472());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  const auto inputs_of_tile_1 = [&](const Schedule& s) {
    const auto programs = assemble_tile_programs(s, *lowered);
    EXPECT_TRUE(programs.has_value());
    return std::get<LoweredTileStep::Compute>((*programs)[1].steps.back().value).command.input_addresses;
  };
  EXPECT_EQ(inputs_of_tile_1(schedule), (Words{0x50000, 0x58040, 0x50000}));
  EXPECT_EQ(schedule.compute_input_address(0, 1, 1), 0x50000u);

  // Removes the staging copy ending at phase 1. later_staging remains but ends at phase 2, so the
  // lookup falls back to early_home.
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.address == 0x50000; });
  EXPECT_EQ(inputs_of_tile_1(schedule), (Words{0x58400, 0x58040, 0x58400}));
  EXPECT_EQ(schedule.compute_input_address(0, 1, 1), 0x58400u);
}

TEST(LowerTilePrograms, DefaultEncoderScheduleGivesSixtyFourTimedPrograms) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  const auto lowered = schedule->lower_exchanges(k1472());
  ASSERT_TRUE(lowered.has_value());
  ASSERT_FALSE(lowered->empty());
  for (const auto& phase : *lowered) {
    EXPECT_GT(phase.cost.launches, 0u);
    // In the default encoder, each lowered phase fits in a single epoch.
    ASSERT_EQ(phase.epochs.size(), 1u);
    for (const auto& [tile, program] : phase.epochs[0].tile_rows) {
      SCOPED_TRACE(testing::Message() << "phase " << phase.phase << " tile " << tile);
      // Each tile's row holds exactly one entry word and one return word.
      EXPECT_EQ(std::count(program.begin(), program.end(), zarn_exchange::EXCHANGE_ROW_ENTRY), 1);
      EXPECT_EQ(std::count(program.begin(), program.end(), zarn_exchange::EXCHANGE_ROW_RETURN), 1);
      // Every tile's row, timed word by word, lasts exactly the phase's estimated cycle count.
      EXPECT_EQ(zarn_exchange::plan_event_cycles(program), phase.cost.estimated_cycles);
    }
  }

  const auto programs = schedule->lower_tile_programs(k1472());
  ASSERT_TRUE(programs.has_value());
  ASSERT_EQ(programs->size(), 64u);
  for (std::uint16_t tile = 0; tile < 64; ++tile) {
    const auto& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    // One step per exchange epoch for every tile; compute steps only where the tile computes.
    const auto exchange_steps = std::count_if(
        program.steps.begin(), program.steps.end(),
        [](const LoweredTileStep& step) { return std::holds_alternative<LoweredTileStep::Exchange>(step.value); });
    // Because each phase has one epoch, every tile gets one exchange step per lowered phase,
    // whether or not it computes.
    EXPECT_EQ(exchange_steps, static_cast<std::ptrdiff_t>(lowered->size()));
  }
}

}  // namespace
}  // namespace zarn_compiler
