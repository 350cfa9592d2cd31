#include "zarn_files/schedule_fast_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler_testing/board_workloads.h"
#include "zarn_files/document_stream.h"
#include "zarn_files/json_stream.h"
#include "zarn_files/json_write.h"
#include "zarn_files/schedule_file.h"

namespace zarn_files {
namespace {

/// The careful reader alone.
FileResult<zarn_compiler::Schedule> careful(std::string_view text) {
  auto document = parse_json(text, "schedule.json");
  if (!document) return std::unexpected(document.error());
  return read_schedule(root_node(*document, "schedule.json"));
}

/// The fast path never accepts what the careful reader refuses, and gives its records when it accepts;
/// together they give exactly the careful reader's result.
void expect_agreement(const std::string& text) {
  const auto expected = careful(text);
  const auto fast = read_schedule_fast(text);
  if (fast) {
    ASSERT_TRUE(expected.has_value()) << "the fast path accepted a file the careful reader refuses: "
                                      << expected.error().message;
    EXPECT_EQ(*fast, *expected);
  }
  if (const auto direct = read_schedule_direct(text)) {
    ASSERT_TRUE(expected.has_value()) << "the direct reader accepted a file the careful reader refuses: "
                                      << expected.error().message;
    EXPECT_EQ(*direct, *expected);
  }
  EXPECT_EQ(read_schedule_text(text, "schedule.json"), expected);
}

/// The text zarnc writes for a schedule (the streamed form).
std::string streamed(const zarn_compiler::Schedule& schedule) {
  StringSink sink;
  JsonStream out(sink);
  write_schedule(out, schedule);
  out.finish();
  return sink.text();
}

zarn_compiler::Schedule compiled(const zarn_compiler::EncoderConfig& config, std::uint16_t tiles,
                                 zarn_compiler::LayoutMode layout = zarn_compiler::LayoutMode::Size) {
  zarn_compiler::CompilerOptions options;
  options.tile_count = tiles;
  options.layout = layout;
  return zarn_compiler::compile(zarn_compiler::encoder_graph(config).value(), options).value();
}

std::string schedule_text(const zarn_compiler::EncoderConfig& config, std::uint16_t tiles) {
  return write_json(schedule_json(compiled(config, tiles)));
}

/// `text` with `to` in place of the first `from`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ScheduleFastRead, AcceptsWrittenSchedulesWithTheSameRecords) {
  for (const std::string& text :
       {schedule_text({}, 64), schedule_text(zarn_compiler_testing::board_encoder_config(), zarn_compiler_testing::kBoardTiles),
        write_json(schedule_json(zarn_compiler_testing::random_exchange_schedule(3, 100, 200)))}) {
    const auto fast = read_schedule_fast(text);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, careful(text).value());
  }
}

TEST(ScheduleDirectRead, ReadsWhatZarncWritesWithTheCarefulRecords) {
  // Layouts by size, partitioned (blocks, kernel blocks, staging copies, byte offsets, the layout
  // mode), and exchanges of every shape; streamed as zarnc writes them and as a tree; the fast reader
  // reads them too.
  const std::vector<zarn_compiler::Schedule> schedules{
      compiled({}, 64), compiled({}, 64, zarn_compiler::LayoutMode::Partitioned),
      compiled(zarn_compiler_testing::board_encoder_config(), zarn_compiler_testing::kBoardTiles),
      zarn_compiler_testing::random_exchange_schedule(3, 100, 200)};
  const auto& partitioned = schedules[1];
  ASSERT_TRUE(std::ranges::any_of(partitioned.allocations, [](const auto& allocation) {
    return std::holds_alternative<zarn_compiler::AllocationKind::ExchangeStaging>(allocation.kind.value);
  }));
  ASSERT_TRUE(std::ranges::any_of(partitioned.phases, [](const zarn_compiler::Phase& phase) {
    const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&phase.value);
    return exchange != nullptr && std::ranges::any_of(exchange->transfers, [](const auto& transfer) {
             return transfer.source_offset != 0 && transfer.destination_offset != 0;
           });
  }));
  // Partial sums added across tiles: kernel steps of every kind.
  ASSERT_TRUE(std::ranges::any_of(partitioned.phases, [](const zarn_compiler::Phase& phase) {
    const auto* compute = std::get_if<zarn_compiler::Phase::Compute>(&phase.value);
    return compute != nullptr && std::ranges::any_of(compute->commands, [](const auto& command) {
             return command.blocks && command.blocks->step == zarn_compiler::KernelStep::Add;
           });
  }));
  for (const auto& schedule : schedules) {
    for (const std::string& text : {streamed(schedule), write_json(schedule_json(schedule))}) {
      const auto fast = read_schedule_fast(text);
      ASSERT_TRUE(fast.has_value());
      EXPECT_EQ(*fast, schedule);
      const auto direct = read_schedule_direct(text);
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(*direct, schedule);
      EXPECT_EQ(*direct, careful(text).value());
    }
  }
}

TEST(ScheduleDirectRead, LeavesMembersInAnotherOrderToTheNextReader) {
  const std::string good = streamed(compiled({}, 64));
  const std::string without_count = replaced(good, "\"tile_count\": 64,", "");
  for (const std::string& text : {
           replaced(good, "\"tensor\": 0,\n      \"tile\": 0,", "\"tile\": 0,\n      \"tensor\": 0,"),
           replaced(without_count, "\"layouts\": [", "\"tile_count\": 64, \"layouts\": ["),
           replaced(without_count, "]\n}", "], \"tile_count\": 64\n}"),
           replaced(good, "\"sharding\": \"Rows\"", "\"sharding\": \"R\\u006fws\""),
       }) {
    EXPECT_FALSE(read_schedule_direct(text).has_value());
    const auto fast = read_schedule_fast(text);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, careful(good).value());
  }
}

TEST(ScheduleDirectRead, ALargeTextReadOnTwoThreadsGivesTheRecordsOfOne) {
  // From 4 MiB on, the allocations are read on a second thread from the first place their key could
  // start. Blanks make the default partitioned layer's text large enough.
  const zarn_compiler::Schedule schedule = compiled({}, 64, zarn_compiler::LayoutMode::Partitioned);
  const std::string good = replaced(streamed(schedule), "\"phases\": [", "\"phases\": [" + std::string(std::size_t{5} << 20, ' '));
  const auto read = read_schedule_direct(good);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, schedule);

  // A role that holds the key's text comes first: the split is wrong, and the text is read in order.
  const std::string role = replaced(good, "\"role\": \"body\"", "\"role\": \"\\\"allocations\\\"\"");
  const std::string quoted_role = replaced(good, "\"role\": \"body\"", "\"role\": \"allocations\"");
  EXPECT_FALSE(read_schedule_direct(role).has_value());  // an escape
  expect_agreement(role);
  const auto in_order = read_schedule_direct(quoted_role);
  ASSERT_TRUE(in_order.has_value());
  EXPECT_EQ(*in_order, careful(quoted_role).value());
  EXPECT_EQ(in_order->allocations, schedule.allocations);

  // Faults on either side of the split, and a tile of the head past the tile count the tail gives.
  const zarn_compiler::Block& block = schedule.layouts[0].blocks[0];
  const auto block_text = [&](std::uint32_t row_end) {
    return "[" + std::to_string(block.tile) + ", " + std::to_string(block.rect.row_begin) + ", " + std::to_string(row_end) +
           ", " + std::to_string(block.rect.column_begin) + ", " + std::to_string(block.rect.column_end) + "]";
  };
  const std::string first_block = block_text(block.rect.row_end);
  const std::string empty_block = block_text(block.rect.row_begin);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"tile_count\": 64", "\"tile_count\": 64.5"},
           {"\"kind\": \"Home\"", "\"kind\": \"home\""},
           {"\"op\": 0", "\"op\": x"},
           {"\"source_tile\": 1,", "\"source_tile\": 64,"},
           {"\"tile\": 0", "\"tile\": 64"},
           {"\"tile_count\": 64", "\"tile_count\": 8"},
           // After the split: an allocation's tile past the tile count.
           {"\"tile\": 0,\n      \"address\"", "\"tile\": 64,\n      \"address\""},
           // Before it: an empty block.
           {first_block, empty_block},
       }) {
    SCOPED_TRACE(to);
    const std::string text = replaced(good, from, to);
    EXPECT_FALSE(read_schedule_direct(text).has_value());
    EXPECT_FALSE(careful(text).has_value());
    expect_agreement(text);
  }
}

TEST(ScheduleFastRead, AgreesWithTheCarefulReaderOnEveryDeviation) {
  const std::string good = schedule_text({}, 64);
  // Single edits of a valid file: each either still reads (same records) or gets the careful message.
  const std::vector<std::pair<std::string, std::string>> edits{
      {"\"tile_count\": 64", "\"tile_count\": 64.0"},
      {"\"tile_count\": 64", "\"tile_count\": -0"},
      {"\"tile_count\": 64", "\"tile_count\": 1e2"},
      {"\"tile_count\": 64", "\"tile_count\": 65536"},
      {"\"tile_count\": 64", "\"tile_count\": 2"},
      {"\"tile_count\": 64", "\"tile_count\": 64, \"tile_count\": 64"},
      {"\"tile_count\": 64", "\"tile_count\": 64, \"extra\": 1"},
      {"\"sharding\": \"Rows\"", "\"sharding\": \"rows\""},
      {"\"sharding\": \"Rows\"", "\"sharding\": {\"Rows\": {}}"},
      {"\"kind\": \"Home\"", "\"kind\": {\"Home\": 1}"},
      {"\"kind\": \"Home\"", "\"kind\": {\"ExchangeStaging\": {\"phase\": 3}}"},
      {"\"kind\": \"Home\"", "\"kind\": {\"ExchangeStaging\": {\"phase\": 3}, \"Home\": 1}"},
      {"\"role\": \"body\"", "\"role\": \"b\\u00f6dy\""},
      {"\"role\": \"body\"", "\"role\": 7"},
      {"\"peak_sram\": [", "\"peak_sram\": [[70, 1], "},
      {"\"layouts\": [", "\"layouts\": [{}, "},
      {"{", "\xEF\xBB\xBF{"},
      {"\"op\": 0", "\"op\": 18446744073709551616"},
      {"\"op\": 0", "\"op\": 18446744073709551615"},
      {"\"Compute\"", "\"compute\""},
      // A negative number in every unsigned field.
      {"{\"tensor\": 0, \"tiles\"", "{\"tensor\": -1, \"tiles\""},
      {"\"tiles\": [0, 1", "\"tiles\": [-1, 1"},
      {"\"alignment\": 16}", "\"alignment\": -16}"},
      {"\"op\": 0", "\"op\": -1"},
      {"\"tile\": 0,\n            \"output\": 7", "\"tile\": -1,\n            \"output\": 7"},
      {"\"output\": 7", "\"output\": -7"},
      {"\"inputs\": [0]", "\"inputs\": [-1]"},
      {"\"shape\": [32, 64]", "\"shape\": [-32, 64]"},
      {"\"worker_count\": 6", "\"worker_count\": -6"},
      {"\"role\": \"body\",\n              \"alignment\": 16", "\"role\": \"body\",\n              \"alignment\": -16"},
      {"\"source_tile\": 0", "\"source_tile\": -1"},
      {"\"destination_tile\": 4", "\"destination_tile\": -4"},
      {"\"tensor\": 13, \"bytes\"", "\"tensor\": -13, \"bytes\""},
      {"\"bytes\": 1024", "\"bytes\": -1024"},
      {"\"tensor\": 0,\n      \"tile\": 0", "\"tensor\": -1,\n      \"tile\": 0"},
      {"\"tile\": 0,\n      \"address\"", "\"tile\": -1,\n      \"address\""},
      {"\"address\": 360448", "\"address\": -360448"},
      {"\"size\": 1024", "\"size\": -1024"},
      {"\"live_from\": 0", "\"live_from\": -1"},
      {"\"live_until\": 10", "\"live_until\": -10"},
      {"{\"phase\": 7}", "{\"phase\": -7}"},
      {"\"tile_count\": 64", "\"tile_count\": -64"},
      {"[0, 41984]", "[-1, 41984]"},
      {"[0, 41984]", "[0, -41984]"},
      // Map keys: repeated, out of order, past the tile count, within the tile range.
      {"[0, 41984],\n    [1, 41984]", "[0, 41984],\n    [0, 41984]"},
      {"[0, 41984],\n    [1, 41984]", "[1, 41984],\n    [0, 41984]"},
      {"[0, 41984],\n    [1, 41984]", "[0, 41984],\n    [64, 41984]"},
      {"[0, 41984]", "[0, 41984, 1]"},
      {"[0, 41984]", "[0]"},
      {"[0, 41984]", "{\"0\": 41984}"},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    const auto at = good.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    std::string text = good;
    text.replace(at, from.size(), to);
    expect_agreement(text);
  }
  // Cut short anywhere, and trailing content.
  for (std::size_t cut = 0; cut < good.size(); cut += good.size() / 37 + 1) expect_agreement(good.substr(0, cut));
  expect_agreement(good + "{}");
  expect_agreement(good + "\n\n  ");
}

TEST(ScheduleFastRead, ASchedulePastTheDocumentLimitIsReadFastOrRefusedWithoutATree) {
  // Past 64 MiB only the fast reader runs (the careful one would build a tree several times larger).
  std::string valid = schedule_text({}, 64);
  valid.insert(valid.size() - 1, kMaxDocumentBytes, ' ');  // blanks before the final newline
  const auto read = read_schedule_text(valid, "big.json");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, careful(schedule_text({}, 64)).value());
  std::string broken = valid;
  broken.replace(broken.find("\"tile_count\""), 12, "\"tile_cuont\"");
  EXPECT_EQ(read_schedule_text(broken, "big.json").error().message,
            "big.json: not a schedule file zarnc reads (its " + std::to_string(broken.size()) +
                " bytes do not read as one; the first problem is named for files of at most 67108864 bytes)");
}

TEST(ScheduleFastRead, AgreesWithTheCarefulReaderOnTheFuzzCorpus) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZARN_FUZZ_CORPUS_DIR "/schedule_file")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    expect_agreement(bytes.str());
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace zarn_files
