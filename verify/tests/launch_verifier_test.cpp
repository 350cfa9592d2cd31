#include "zarn_verify/launch_verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler_testing/board_workloads.h"
#include "zarn_compiler_testing/exchange_schedule.h"
#include "zarn_exchange/decode.h"
#include "zarn_exchange/instruction_words.h"

namespace zarn_verify {

std::ostream& operator<<(std::ostream& out, const Finding& finding) { return out << to_string(finding); }

namespace {

using zarn_compiler::LoweredExchangePhase;
using zarn_compiler::Schedule;
using zarn_compiler::Transfer;
using Lowered = std::vector<LoweredExchangePhase>;

const zarn_exchange::Topology& k1472() {
  static const zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  return topology;
}

Lowered lower(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(k1472());
  EXPECT_TRUE(lowered.has_value());
  return lowered.value_or(Lowered{});
}

zarn_compiler::CompileResult<Schedule> compile_encoder(const zarn_compiler::EncoderConfig& config,
                                                     const zarn_compiler::CompilerOptions& options) {
  const auto graph = zarn_compiler::encoder_graph(config);
  if (!graph) return std::unexpected(graph.error());
  return zarn_compiler::compile(*graph, options);
}

const Schedule& board_encoder() {
  static const Schedule schedule = [] {
    auto compiled = compile_encoder(zarn_compiler_testing::board_encoder_config(), zarn_compiler_testing::board_options());
    EXPECT_TRUE(compiled.has_value());
    return compiled.value_or(Schedule{});
  }();
  return schedule;
}

const Lowered& board_encoder_lowered() {
  static const Lowered lowered = lower(board_encoder());
  return lowered;
}

std::string format_cycle(const std::string& prefix, std::uint64_t cycle) {
  return prefix + std::to_string(cycle) + ", after cycle 4095";
}

bool mentions(const Verification& verification, const std::string& check, const std::string& text) {
  for (const Finding& finding : verification.findings) {
    if (finding.check == check && finding.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(LaunchVerifier, PassesCorrectLoweringsAndCountsWhatTheyMove) {
  struct Case {
    std::string name;
    std::function<Schedule()> schedule;
    std::size_t launches;
    std::size_t transfers;
  };
  const std::vector<Transfer> fanout{{0, 1, 0, 64}, {0, 2, 0, 64}, {3, 4, 1, 128}};
  const std::vector<Case> cases{
      {"fan-out and a disjoint group", [&] { return zarn_compiler_testing::exchange_schedule(fanout); }, 1, 3},
      {"relay within one launch", zarn_compiler_testing::relay_schedule, 1, 2},
      {"live staging as a later source", [] { return zarn_compiler_testing::live_staging_schedule(); }, 2, 2},
      {"all-tile matching", zarn_compiler_testing::all_tile_matching_schedule, 1, 736},
      {"all-to-all among 16 tiles", [] { return zarn_compiler_testing::all_to_all_schedule(16); }, 1, 16 * 15},
      {"random board phase", [] { return zarn_compiler_testing::random_exchange_schedule(7); }, 1, 0},
      {"default encoder",
       [] {
         return compile_encoder(zarn_compiler::EncoderConfig{}, zarn_compiler::CompilerOptions{}).value_or(Schedule{});
       },
       2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Schedule schedule = c.schedule();
    const Lowered lowered = lower(schedule);
    const Verification verification = verify_launches(schedule, lowered, k1472());
    EXPECT_EQ(verification.findings, std::vector<Finding>{});
    EXPECT_EQ(verification.launches, c.launches);
    if (c.transfers != 0) {
      EXPECT_EQ(verification.transfers, c.transfers);
    }
    EXPECT_GT(verification.words_moved, 0u);
  }
}

TEST(LaunchVerifier, PassesTheBoardFillingEncoder) {
  const Verification verification = verify_launches(board_encoder(), board_encoder_lowered(), k1472());
  EXPECT_EQ(verification.findings, std::vector<Finding>{});
  EXPECT_GT(verification.launches, 0u);
}

/// Single planted faults in a small lowering, each with the finding that names it.
TEST(LaunchVerifier, NamesPlantedFaults) {
  // Tile 0 sends 16 words of tensor 0 from 0x62000 to tile 1 at cycle 28; tile 1 receives them into
  // 0x52000 at cycle 0.
  const Schedule schedule = zarn_compiler_testing::exchange_schedule(std::vector<Transfer>{{0, 1, 0, 64}});
  const Lowered good = lower(schedule);
  ASSERT_EQ(good.size(), 1u);
  ASSERT_EQ(good[0].epochs.at(0).tile_rows.at(0),
            (std::vector<std::uint32_t>{0x41800003, 0x40A0001B, 0x79EC4003, 0x40A0001D, 0x43A00000}));
  struct Case {
    std::string name;
    std::function<void(Lowered&)> plant;
    std::string check;
    std::string text;
  };
  auto program = [](Lowered& l, std::uint16_t tile) -> std::vector<std::uint32_t>& {
    return l[0].epochs[0].tile_rows[tile];
  };
  const std::vector<Case> cases{
      {"send from the wrong address", [&](Lowered& l) { program(l, 0)[2] = 0x79EC4803; }, "data",
       "expected tensor 0 of tile 0 (home copy at 0x62000) from offset 0, found 64 bytes never written"},
      {"receive into the wrong address", [&](Lowered& l) { program(l, 1)[3] = 0x61194804; }, "transfers",
       "is not delivered: no receive into 0x52000"},
      {"send one cycle late", [&](Lowered& l) { program(l, 0)[1] = 0x40A0001C; }, "timeline",
       "expects a send issued at cycle 28"},
      {"send one word short", [&](Lowered& l) { program(l, 0)[2] = 0x79CC4003; }, "timeline",
       "receive takes 16 words, the send of tile 0 (p0) at cycle 28 sends 15"},
      {"receive names another source", [&](Lowered& l) { program(l, 1)[1] = 0x64000040; }, "transfers",
       "names source p64=t2"},
      {"return word dropped", [&](Lowered& l) { program(l, 1).pop_back(); }, "program", "last word is not the return word"},
      {"a word of no known kind", [&](Lowered& l) { program(l, 0)[1] = 0x12345678; }, "program", "word of no known kind"},
      {"program one cycle longer", [&](Lowered& l) { program(l, 0)[3] = 0x40A0001E; }, "program",
       "program lasts 75 cycles, the launch's estimated_cycles is 74"},
      {"an idle tile takes part", [&](Lowered& l) { program(l, 5) = program(l, 0); }, "transfers",
       "tile 5 (p130) takes part but sends and receives no transfer"},
      {"a receiver's program is missing", [&](Lowered& l) { l[0].epochs[0].tile_rows.erase(1); }, "transfers",
       "tile 1 (p2) has a transfer but no program"},
      {"no launch", [&](Lowered& l) { l[0].epochs.clear(); }, "transfers", "none of the phase's 1 transfers"},
      {"lowering of another phase", [&](Lowered& l) { l[0].phase = 3; }, "lowering", "exchange phase has no lowering"},
      // The launch's cost against its phase: the programs stay right, the record of them does not.
      {"the epoch's cost is not the phase's", [&](Lowered& l) { l[0].epochs[0].cost.payload_words = 17; }, "lowering",
       "the epoch's cost differs from the phase's cost"},
      {"two launches counted", [&](Lowered& l) { l[0].cost.launches = l[0].epochs[0].cost.launches = 2; }, "lowering",
       "expected cost.launches 1, found 2"},
      {"estimated cycles one short", [&](Lowered& l) { l[0].cost.estimated_cycles = l[0].epochs[0].cost.estimated_cycles = 73; },
       "program", "program lasts 74 cycles, the launch's estimated_cycles is 73"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lowered bad = good;
    c.plant(bad);
    const Verification verification = verify_launches(schedule, bad, k1472());
    EXPECT_TRUE(mentions(verification, c.check, c.text)) << testing::PrintToString(verification.findings);
  }
}

/// `program` with `cycles` more cycles of delay words right after its entry word.
void delay_start(std::vector<std::uint32_t>& program, std::uint64_t cycles) {
  std::vector<std::uint32_t> delays;
  while (cycles != 0) {
    const std::uint64_t step = std::min<std::uint64_t>(cycles, 256);
    delays.push_back(0x40A00000u | static_cast<std::uint32_t>(step - 1));  // delay N waits N + 1 cycles
    cycles -= step;
  }
  program.insert(program.begin() + 1, delays.begin(), delays.end());
}

TEST(LaunchVerifier, EventCyclesAreBoundedAtExactly4095) {
  // The single transfer sends at cycle 28 and receives from cycle 0; both programs start later by the
  // same shift, which keeps them matched and moves only the events against the bound.
  const Schedule schedule = zarn_compiler_testing::exchange_schedule(std::vector<Transfer>{{0, 1, 0, 64}});
  struct Case {
    std::uint64_t shift;
    bool late_send;
    bool late_receive;
  };
  for (const Case c : {Case{0, false, false}, Case{4067, false, false}, Case{4068, true, false}, Case{4095, true, false},
                       Case{4096, true, true}}) {
    SCOPED_TRACE(c.shift);
    Lowered shifted = lower(schedule);
    auto& epoch = shifted[0].epochs[0];
    delay_start(epoch.tile_rows[0], c.shift);
    delay_start(epoch.tile_rows[1], c.shift);
    epoch.cost.estimated_cycles += c.shift;
    shifted[0].cost = epoch.cost;
    const Verification verification = verify_launches(schedule, shifted, k1472());
    EXPECT_EQ(mentions(verification, "timeline", format_cycle("send starts at cycle ", 28 + c.shift)), c.late_send)
        << testing::PrintToString(verification.findings);
    EXPECT_EQ(mentions(verification, "timeline", format_cycle("receive at cycle ", c.shift)), c.late_receive)
        << testing::PrintToString(verification.findings);
    if (!c.late_send) {
      EXPECT_TRUE(verification.findings.empty()) << testing::PrintToString(verification.findings);
    }
  }
}

TEST(LaunchVerifier, ReceiveFormsAreCheckedAtTheirWordCountEdges) {
  // Up to 51 words a receive is the count word, then the address word; from 52 on, the address word
  // first. At each edge the lowering passes, and a count one off in any of its receive words fails.
  for (const std::uint32_t words : {1u, 50u, 51u, 52u, 53u, 64u, 65u}) {
    SCOPED_TRACE(words);
    const Schedule schedule = zarn_compiler_testing::exchange_schedule(std::vector<Transfer>{{0, 1, 0, words * 4}});
    const Lowered good = lower(schedule);
    ASSERT_EQ(good.size(), 1u);
    EXPECT_TRUE(verify_launches(schedule, good, k1472()).findings.empty());
    const auto& receiver = good[0].epochs[0].tile_rows.at(1);
    const auto events = zarn_exchange::read_program(receiver, k1472().logical_to_physical[1]);
    ASSERT_EQ(events.receives.size(), 1u);
    for (std::size_t word = events.receives[0].word + 1; word <= events.receives[0].last_word; ++word) {
      SCOPED_TRACE(word);
      Lowered bad = good;
      bad[0].epochs[0].tile_rows[1][word] += 1;  // the lowest field: a count, an advance or an address
      EXPECT_FALSE(verify_launches(schedule, bad, k1472()).findings.empty());
    }
  }
}

TEST(LaunchVerifier, ASendAndAReceiveThatTouchDoNotOverlap) {
  // Tile 0 sends words 28..43 and receives from cycle 44 on: the spans touch without overlapping. The
  // planted receive has no transfer (that is found), but no overlap is reported.
  const Schedule schedule = zarn_compiler_testing::exchange_schedule(std::vector<Transfer>{{0, 1, 0, 64}});
  Lowered touching = lower(schedule);
  touching[0].epochs[0].tile_rows[0] = {0x41800003, 0x40A0001B, 0x79EC4003, 0x64000002,
                                        0x6403C640, 0x61194800, 0x40A00014, 0x43A00000};
  const Verification verification = verify_launches(schedule, touching, k1472());
  EXPECT_TRUE(mentions(verification, "transfers", "receive of 16 words into 0x52000 matches no transfer"))
      << testing::PrintToString(verification.findings);
  for (const Finding& finding : verification.findings) {
    EXPECT_EQ(finding.message.find("overlaps"), std::string::npos) << to_string(finding);
  }
}

TEST(LaunchVerifier, ASendDuringAReceiveOfItsTileOverlapsIt) {
  // A well-formed receive waits out its words before the program goes on, so only a malformed one lets
  // a send start inside it: tile 0 receives 53 words in the long form (address word first) with its
  // address and closing delays cut to one cycle, then sends its 16 words while the 53 still arrive.
  using zarn_exchange::Instruction;
  const Schedule schedule = zarn_compiler_testing::exchange_schedule(std::vector<Transfer>{{0, 1, 0, 64}});
  Lowered overlapping = lower(schedule);
  auto address_word = std::get<Instruction::PicDelay>(zarn_exchange::decode_word(0x61194800).value);
  address_word.a = 0;
  auto count_word = std::get<Instruction::XpicDelay>(zarn_exchange::decode_word(0x6403C640).value);
  count_word.a = 0;  // 53 words in the long form
  overlapping[0].epochs[0].tile_rows[0] = {0x41800003,
                                           0x64000002,
                                           zarn_exchange::encode_instruction(Instruction{address_word}),
                                           zarn_exchange::encode_instruction(Instruction{count_word}),
                                           zarn_exchange::encode_instruction(Instruction{Instruction::Delay{0}}),
                                           0x79EC4003,
                                           0x40A00040,
                                           0x43A00000};
  const Verification verification = verify_launches(schedule, overlapping, k1472());
  EXPECT_TRUE(mentions(verification, "timeline", "overlaps the receive at word 1"))
      << testing::PrintToString(verification.findings);
}

TEST(LaunchVerifier, CopiesThatShareSramAreNamedOncePerTileWithTheRestCounted) {
  // Four tensors from tile 0 to tile 1: the fixture puts every home copy at 0x62000 and every staging
  // copy at 0x52000, so on each tile four copies overlap: the first pair is named, two more counted.
  const Schedule schedule = zarn_compiler_testing::exchange_schedule(
      std::vector<Transfer>{{0, 1, 0, 64}, {0, 1, 1, 64}, {0, 1, 2, 64}, {0, 1, 3, 64}});
  const Verification verification = verify_launches(schedule, lower(schedule), k1472());
  std::size_t named = 0;
  for (const Finding& finding : verification.findings) {
    if (finding.check != "transfers" || finding.message.find("share SRAM") == std::string::npos) continue;
    ++named;
    EXPECT_NE(finding.message.find("(and 2 more copies of the tile overlap another)"), std::string::npos)
        << to_string(finding);
  }
  EXPECT_EQ(named, 2u) << testing::PrintToString(verification.findings);
}

TEST(LaunchVerifier, ARunSentTwiceToOneTileArrivesAtBothPlaces) {
  // Two operands of tile 1 need the same 16 words of tile 0's home copy, at offsets 0 and 64 of the
  // staging copy: two deliveries, 32 payload words, every byte of the copy written.
  Schedule schedule = zarn_compiler_testing::exchange_schedule(
      std::vector<Transfer>{Transfer{.source_tile = 0, .destination_tile = 1, .tensor = 0, .bytes = 64},
                            Transfer{.source_tile = 0, .destination_tile = 1, .tensor = 0, .bytes = 64,
                                     .source_offset = 0, .destination_offset = 64}});
  schedule.layout = zarn_compiler::LayoutMode::Partitioned;
  for (auto& allocation : schedule.allocations) {
    if (allocation.tile == 1) allocation.size = 128;
  }
  const Lowered lowered = lower(schedule);
  ASSERT_EQ(lowered.size(), 1u);
  EXPECT_EQ(lowered[0].cost.payload_words, 32u);
  const Verification verification = verify_launches(schedule, lowered, k1472());
  EXPECT_TRUE(verification.findings.empty()) << testing::PrintToString(verification.findings);
  std::size_t receives = 0;
  for (const auto& epoch : lowered[0].epochs) {
    const auto events = zarn_exchange::read_program(epoch.tile_rows.at(1), k1472().logical_to_physical[1]);
    for (const auto& receive : events.receives) {
      EXPECT_EQ(receive.count, 16u);
      ++receives;
    }
  }
  EXPECT_EQ(receives, 2u);
}

TEST(LaunchVerifier, FindsAWriteOutsideTheStagingRegions) {
  // Tile 1's staging region is 64 bytes at 0x52000; moving the receive to 0x52020 writes past it.
  const Schedule schedule = zarn_compiler_testing::exchange_schedule(std::vector<Transfer>{{0, 1, 0, 64}});
  Lowered bad = lower(schedule);
  bad[0].epochs[0].tile_rows[1][3] = 0x61194808;
  const Verification verification = verify_launches(schedule, bad, k1472());
  EXPECT_TRUE(mentions(verification, "data", "receive writes 0x52020..0x52060, outside every staging region"));
}

TEST(LaunchVerifier, RelayMustForwardWhatArrived) {
  // Tile 1 relays tensor 0 from its staging copy at 0x50400; sending from anywhere else is wrong even
  // though the send itself is well timed, and tile 2 ends up without tile 3's data.
  const Schedule schedule = zarn_compiler_testing::relay_schedule();
  Lowered bad = lower(schedule);
  for (std::uint32_t& word : bad[0].epochs[0].tile_rows[1]) {
    if ((word & 0xF8000000u) == 0x78000000u) word = (word & 0xFFE00007u) | ((0x50500u / 4) << 3);
  }
  const Verification verification = verify_launches(schedule, bad, k1472());
  EXPECT_TRUE(mentions(verification, "data", "staging region of tensor 0 at 0x52000 differs from byte 0: expected tensor 0 of tile 3 (home copy"))
      << testing::PrintToString(verification.findings);
}

TEST(LaunchVerifier, BadInputGivesABoundedNumberOfFindings) {
  const Schedule& schedule = board_encoder();
  Lowered garbage = board_encoder_lowered();
  std::mt19937 random(11);
  for (auto& phase : garbage) {
    for (auto& epoch : phase.epochs) {
      for (auto& [tile, words] : epoch.tile_rows) {
        for (auto& word : words) word = static_cast<std::uint32_t>(random());
      }
    }
  }
  const Verification verification = verify_launches(schedule, garbage, k1472());
  EXPECT_LE(verification.findings.size(), garbage.size() * (kMaxFindingsPerLaunch + 1));
  EXPECT_FALSE(verification.findings.empty());

  // Programs cut short and the lowering of another schedule.
  Lowered cut = board_encoder_lowered();
  for (auto& phase : cut) {
    for (auto& epoch : phase.epochs) {
      for (auto& [tile, words] : epoch.tile_rows) words.resize(words.size() / 2);
    }
  }
  EXPECT_FALSE(verify_launches(schedule, cut, k1472()).findings.empty());
  const Schedule other = zarn_compiler_testing::relay_schedule();
  EXPECT_FALSE(verify_launches(other, board_encoder_lowered(), k1472()).findings.empty());
  EXPECT_FALSE(verify_launches(schedule, lower(other), k1472()).findings.empty());
}

/// Seeded single-field corruptions of the board-filling encoder's lowering. Each corrupts one field of
/// one word (a timing field, a count, an address, a source tile), or drops or duplicates one word,
/// and must give at least one finding. A corruption that leaves the word unchanged is redrawn. No
/// class of corruption is excluded as harmless: every field the programs carry is either timed
/// (changing it moves an event or the program's length), checked against the row layout, or names
/// data whose simulated arrival is compared byte by byte.
TEST(LaunchVerifier, CatchesSeededSingleWordCorruptionsOfTheBoardEncoder) {
  const Schedule& schedule = board_encoder();
  const Lowered& good = board_encoder_lowered();
  std::vector<std::pair<std::size_t, std::uint16_t>> programs;  // (lowered phase, tile)
  for (std::size_t p = 0; p < good.size(); ++p) {
    for (const auto& [tile, words] : good[p].epochs.at(0).tile_rows) programs.emplace_back(p, tile);
  }
  ASSERT_FALSE(programs.empty());
  std::mt19937 random(2026);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  constexpr int kCorruptions = 300;
  int caught = 0;
  for (int trial = 0; trial < kCorruptions; ++trial) {
    Lowered bad = good;
    const auto [p, tile] = programs[pick(programs.size())];
    auto& words = bad[p].epochs[0].tile_rows[tile];
    const std::size_t index = pick(words.size());
    const std::uint32_t before = words[index];
    std::string what;
    switch (pick(4)) {
      case 0:
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(index));
        what = "drop";
        break;
      case 1:
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(index), before);
        what = "duplicate";
        break;
      default: {
        // One field of the word's kind, changed to another value.
        zarn_exchange::Instruction instruction = zarn_exchange::decode_word(before);
        std::visit(
            [&](auto& fields) {
              using Kind = std::decay_t<decltype(fields)>;
              auto change = [&](std::uint32_t& field, std::uint32_t width) {
                const std::uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
                std::uint32_t value = field;
                while (value == field) value = (random() % 2 == 0) ? (field + 1 + static_cast<std::uint32_t>(pick(3))) & mask
                                                                   : static_cast<std::uint32_t>(random()) & mask;
                field = value;
              };
              if constexpr (std::is_same_v<Kind, zarn_exchange::Instruction::Delay>) {
                change(fields.cycles, 19);
              } else if constexpr (std::is_same_v<Kind, zarn_exchange::Instruction::PicDelay>) {
                if (pick(2) == 0) change(fields.a, 7); else change(fields.c, 13);
              } else if constexpr (std::is_same_v<Kind, zarn_exchange::Instruction::XpicDelay>) {
                if (pick(2) == 0) change(fields.a, 12); else change(fields.c, 11);
              } else if constexpr (std::is_same_v<Kind, zarn_exchange::Instruction::Send> ||
                                   std::is_same_v<Kind, zarn_exchange::Instruction::SendOff>) {
                if (pick(2) == 0) change(fields.count_minus_one, 6); else change(fields.base_word, 11);
              } else {
                words[index] = before ^ (1u << pick(32));
                return;
              }
              words[index] = zarn_exchange::encode_instruction(instruction);
            },
            instruction.value);
        what = "field";
        break;
      }
    }
    if (bad == good) {
      --trial;
      continue;
    }
    const Verification verification = verify_launches(schedule, bad, k1472());
    if (!verification.findings.empty()) {
      ++caught;
    } else {
      ADD_FAILURE() << "uncaught " << what << " of word " << index << " (" << std::hex << before << " -> "
                    << (index < words.size() ? words[index] : 0) << std::dec << ") of tile " << tile
                    << " in phase " << good[p].phase;
    }
  }
  EXPECT_EQ(caught, kCorruptions);
}

}  // namespace
}  // namespace zarn_verify
