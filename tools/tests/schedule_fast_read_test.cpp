#include "zarn_files/schedule_fast_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler_testing/board_workloads.h"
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
  EXPECT_EQ(read_schedule_text(text, "schedule.json"), expected);
}

std::string schedule_text(const zarn_compiler::EncoderConfig& config, std::uint16_t tiles) {
  zarn_compiler::CompilerOptions options;
  options.tile_count = tiles;
  const auto graph = zarn_compiler::encoder_graph(config);
  const auto schedule = zarn_compiler::compile(graph.value(), options);
  return write_json(schedule_json(schedule.value()));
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
