// zarnc verify, zarnc disasm and --verify, run as a user runs them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_zarnc.h"
#include "zarn_compiler/tile_image.h"

namespace zarn_tools_test {
namespace {

namespace fs = std::filesystem;

/// The default encoder written by -o.
class ZarncVerify : public testing::Test {
 protected:
  // Every test of this fixture starts from a fresh folder written by the default encoder run;
  // ASSERT_EQ stops the test before verify or disasm reads a folder that was not written.
  void SetUp() override {
    const RunResult written = run_zarnc({"encoder", "-o", folder()});
    ASSERT_EQ(written.exit_code, 0) << written.err;
  }
  // The folder lies inside the fixture's temporary directory, so directory_.write("out/...") edits
  // the same files that folder() names.
  std::string folder() const { return (directory_.path() / "out").string(); }
  TemporaryDirectory directory_;
};

// A substring check, used where the output holds more text than a test pins down.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ZarncVerify, VerdictAndExitStatusFollowTheFindings) {
  const RunResult good = run_zarnc({"verify", folder()});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  // The exact verdict: plural nouns because every count differs from one, and a full stop because
  // there are no findings.
  EXPECT_EQ(good.out, "verified 2 launches: 28 transfers, 7168 words moved, no findings.\n");

  // Tile 3 of phase 7 sends from 0x58c00 (word 2 of its program, 0x7feb1803); move it one word on.
  const fs::path exchanges = fs::path(folder()) / "exchanges.json";
  std::string text = read_file(exchanges);
  const std::string send = std::to_string(0x7feb1803u);
  // The program in tile_rows, not the group's copy of the sender row, which the verifier does not read.
  const std::size_t in_program = text.find(send, text.find("\"tile_rows\""));
  ASSERT_NE(in_program, std::string::npos);
  // The decimal text of the word is replaced by that of the word plus 8; std::string::replace
  // copes with the two texts having different lengths.
  text.replace(in_program, send.size(), std::to_string(0x7feb1803u + 8));
  directory_.write("out/exchanges.json", text);
  const RunResult bad = run_zarnc({"verify", folder()});
  EXPECT_EQ(bad.exit_code, 1);
  // One finding gives the singular "1 finding" and a colon, as verdict_text writes it, and any
  // finding sets the exit status to 1.
  EXPECT_TRUE(contains(bad.out, "1 finding:\n")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "data: staging region of tensor")) << bad.out;

  // Valid JSON of the wrong shape is a read error, not a finding: exit status 2, with the JSON
  // path of the bad element in the message.
  directory_.write("out/exchanges.json", "[{\"phase\": \"seven\"}]");
  const RunResult malformed = run_zarnc({"verify", folder()});
  EXPECT_EQ(malformed.exit_code, 2);
  EXPECT_TRUE(contains(malformed.err, "exchanges.json: $[0]")) << malformed.err;
  // A folder that does not exist already fails at reading schedule.json, which also gives exit
  // status 2.
  EXPECT_EQ(run_zarnc({"verify", (directory_.path() / "missing").string()}).exit_code, 2);
}

/// Changes the first exchange command of the first tile that takes part in a launch, through `change`
/// (the command's words and the tile's code), and writes the images back.
template <typename Change>
void change_images(const fs::path& file, Change change) {
  // The whole images file is read as bytes and decoded; the test fails here when it does not
  // decode.
  const std::string bytes = read_file(file);
  auto images = zarn_compiler::decode_tile_images(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(images.has_value()) << images.error();
  bool changed = false;
  for (auto& tile : images->tiles) {
    // Commands are scanned from the start of each tile's code until the end command or until fewer
    // than eight words remain; once one command is changed, the condition stops the scan in every
    // later tile too.
    for (std::size_t at = 0; !changed && at + 8 <= tile.code.size() && tile.code[at] != zarn_compiler::ImageCommand::kEnd;) {
      // Only an exchange command whose fifth word is above 9 is changed; `change` gets the tile
      // and the index of the command's first word.
      if (tile.code[at] == zarn_compiler::ImageCommand::kExchange && tile.code[at + 4] > 9) {
        change(tile, at);
        changed = true;
      }
      // A compute command's length comes from its top byte through compute_command_words; any
      // other command is taken as eight words long.
      at += (tile.code[at] & 0xFF) == zarn_compiler::ImageCommand::kCompute
                ? zarn_compiler::compute_command_words(tile.code[at] >> 24)
                : 8;
    }
  }
  // When no command qualified nothing was written back, and the test fails instead of verifying
  // unchanged images.
  ASSERT_TRUE(changed);
  const auto encoded = zarn_compiler::encode_tile_images(*images);
  // The re-encoded images replace the file's contents, so the next zarnc run reads the change.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
}

TEST(ZarncVerifyImages, APartitionedFoldersImagesAreWhatIsChecked) {
  TemporaryDirectory directory;
  const fs::path out = directory.path() / "out";
  // A partitioned compilation on 16 tiles writes images.bin, which verify then reads instead of
  // exchanges.json.
  ASSERT_EQ(run_zarnc({"encoder", "--layout", "partitioned", "--tile-count", "16", "-o", out.string()}).exit_code, 0);
  const RunResult good = run_zarnc({"verify", out.string()});
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_TRUE(contains(good.out, "no findings")) << good.out;
  // The images alone give the code: exchanges.json is not read.
  fs::remove(out / "exchanges.json");
  fs::remove(out / "programs.json");
  // read_folder returns as soon as images.bin exists, so removing the JSON files must leave the
  // verdict text unchanged.
  EXPECT_EQ(run_zarnc({"verify", out.string()}).out, good.out);

  // Disassembly names each kernel command's blocks.
  const RunResult listed = run_zarnc({"disasm", out.string(), "--tile", "0"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // Kernel command lines come only from images, so their presence shows disasm read the
  // partitioned images.
  EXPECT_TRUE(contains(listed.out, "tile 0: compute operation ")) << listed.out;
  EXPECT_TRUE(contains(listed.out, " stride ")) << listed.out;

  // A launch one tile times differently, and a row word changed, are findings.
  const fs::path images = out / "images.bin";
  // The untouched bytes are kept so that each of the two changes below is checked on its own.
  const std::string original = read_file(images);
  // The word five after the first exchange command's start is raised by one; verify must then
  // report an image finding about how long the launch lasts.
  change_images(images, [](zarn_compiler::TileImage& tile, std::size_t at) { tile.code[at + 5] += 1; });
  const RunResult timed = run_zarnc({"verify", out.string()});
  EXPECT_EQ(timed.exit_code, 1);
  EXPECT_TRUE(contains(timed.out, "image: the launch lasts")) << timed.out;
  directory.write("out/images.bin", original);
  change_images(images, [](zarn_compiler::TileImage& tile, std::size_t at) {
    // The row's first send or receive word after its entry word points one word further.
    const std::size_t row = (tile.code[at + 3] - tile.code_address) / 4;
    // The command's fourth word is the row's byte address; subtracting the image's code address
    // and dividing by four gives its word index in tile.code, e.g. an address 0x40 past
    // code_address is word 16.
    tile.code[row + 1] += 1;
  });
  const RunResult moved = run_zarnc({"verify", out.string()});
  EXPECT_EQ(moved.exit_code, 1) << moved.out;
  EXPECT_TRUE(contains(moved.out, "finding")) << moved.out;
}

TEST(ZarncVerifyOverlap, CopiesThatShareSramAreFindingsWithTheDataTheyCorrupt) {
  // Tile 0 sends tensors 0 and 1, whose home copies share 0x62000; tile 1 receives both into
  // staging copies that share 0x52000. Two transfers, each delivered, but not with the right bytes.
  TemporaryDirectory directory;
  // Addresses are decimal in the file: 401408 is 0x62000 and 335872 is 0x52000, each region 64
  // bytes long and live from phase 0 until 1.
  const std::string schedule = directory.write("schedule.json", R"({
    "layouts": [],
    "phases": [{"Exchange": {"transfers": [
      {"source_tile": 0, "destination_tile": 1, "tensor": 0, "bytes": 64},
      {"source_tile": 0, "destination_tile": 1, "tensor": 1, "bytes": 64}]}}],
    "allocations": [
      {"tensor": 0, "tile": 0, "address": 401408, "size": 64, "live_from": 0, "live_until": 1, "kind": "Home"},
      {"tensor": 1, "tile": 0, "address": 401408, "size": 64, "live_from": 0, "live_until": 1, "kind": "Home"},
      {"tensor": 0, "tile": 1, "address": 335872, "size": 64, "live_from": 0, "live_until": 1,
       "kind": {"ExchangeStaging": {"phase": 0}}},
      {"tensor": 1, "tile": 1, "address": 335872, "size": 64, "live_from": 0, "live_until": 1,
       "kind": {"ExchangeStaging": {"phase": 0}}}],
    "tile_count": 2,
    "peak_sram": []})");
  // With --verify the verdict goes to standard error, and its findings make lower exit 1 even
  // though lowering itself succeeded.
  const RunResult result = run_zarnc({"lower", schedule, "--verify", "--emit", "exchanges"});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // A 64-byte region from 0x62000 is printed as 0x62000..0x62040, and its live range as phases
  // 0..1.
  EXPECT_TRUE(contains(result.err, "phase 0, tile 0 (p0): transfers: the home copy of tensor 0 at 0x62000..0x62040 "
                                   "(phases 0..1) and the home copy of tensor 1 at 0x62000..0x62040 (phases 0..1) "
                                   "share SRAM 0x62000..0x62040 in this phase"))
      << result.err;
  EXPECT_TRUE(contains(result.err, "tile 1 (p2): transfers: the staging copy of phase 0 of tensor 0")) << result.err;
  EXPECT_TRUE(contains(result.err, "data: staging region of tensor 0 at 0x52000 differs from byte 0")) << result.err;
  EXPECT_FALSE(contains(result.err, "no findings")) << result.err;
}

TEST_F(ZarncVerify, DisassemblesChosenProgramsAsTextAndJson) {
  // One program chosen by tile and phase, printed as text with cycle columns; the header names
  // logical tile 3's physical tile, p66.
  const RunResult one = run_zarnc({"disasm", folder(), "--tile", "3", "--phase", "7"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out,
            "phase 7, tile 3 (p66): 6 words, 320 cycles\n"
            " word   start     end  hex       instruction                    ; effect\n"
            "    0       0       0  41800003  entry                          ; enter the exchange program\n"
            "    1       0      32  40a0001f  delay 31                       ; wait 32 cycles\n"
            "    2      32      96  7feb1803  send 63, 3, 0x58c00            ; send 256 words from 0x58c00 at cycle 32 "
            "(tensor 13 to tile 7)\n"
            "    3      96     288  77e08003  sendoff 191, 3, 0x0            ; continue the send: words 65 to 256\n"
            "    4     288     320  40a0001f  delay 31                       ; wait 32 cycles\n"
            "    5     320     320  43a00000  return                         ; leave the exchange program\n");
  // In JSON the send's base_word is 90880, the word index of byte address 0x58c00 (0x58c00 / 4).
  const RunResult json = run_zarnc({"disasm", folder(), "--tile", "3", "--phase", "7", "--format", "json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_TRUE(contains(json.out, "\"base_word\": 90880")) << json.out.substr(0, 400);
  EXPECT_TRUE(contains(json.out, "\"mnemonic\": \"sendoff\""));
  // Without --tile and --phase every program of every launch is listed, with receive lines
  // labelled by tensor and source tile.
  const RunResult all = run_zarnc({"disasm", folder()});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_TRUE(contains(all.out, "receive 256 words from p66=t3 into 0x50000 at cycle 0 (tensor 13 from tile 3)"))
      << all.out.substr(0, 2000);
  // Tile 4's two delays before its return, as one line.
  EXPECT_TRUE(contains(all.out, "    4     261     320  40a00038  delay 56, 1                    ; wait 59 cycles (2 delay "
                                "words, 4 to 5)\n    6     320"))
      << all.out.substr(0, 2000);
  struct Missing {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Each selection that shows nothing exits 2 with a message naming what is missing and listing
  // the exchange phases with programs; only a distinctive part of each message is checked.
  const Missing missing[] = {
      {{"--tile", "900"}, "no program for tile 900 in " + folder() + "/exchanges.json; the exchange phases with "
                                                                     "programs are 7 and 12\n"},
      {{"--phase", "3"}, "no program of phase 3 in " + folder() + "/exchanges.json; phase 3 is a compute phase "
                                                                  "(operation 3); the exchange phases with programs are 7 and 12\n"},
      {{"--phase", "7", "--tile", "40"}, "; tile 40 takes no part in exchange phase 7; the exchange phases"},
      {{"--phase", "99"}, "; the schedule has phases 0 to 16; the exchange phases"},
  };
  for (const Missing& m : missing) {
    std::vector<std::string> arguments{"disasm", folder()};
    arguments.insert(arguments.end(), m.arguments.begin(), m.arguments.end());
    const RunResult none = run_zarnc(arguments);
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_TRUE(contains(none.err, m.message)) << none.err;
  }
}

TEST(ZarncVerifyFlag, ChecksInTheSameRunAndTimesIt) {
  // Only the schedule is emitted, yet --verify adds the exchanges and programs to the stages made,
  // so the verifier still runs; --time adds a "verify" row to the time report.
  const RunResult run = run_zarnc({"encoder", "--emit", "schedule", "--verify", "--time"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "zarnc: verified 2 launches: 28 transfers, 7168 words moved, no findings.\n")) << run.err;
  EXPECT_TRUE(contains(run.err, "  verify ")) << run.err;
  EXPECT_FALSE(run.out.empty()) << "the schedule listing is still printed";
}

}  // namespace
}  // namespace zarn_tools_test

namespace zarn_tools_test {
namespace {

TEST(ZarncVerifyFlag, ATwentyFourLayerBertBaseStackOnTheBoardVerifiesClean) {
  // A whole model: 24 BERT-base-sized layers (sequence 128, hidden 768, feed-forward 3072) on all
  // 1472 tiles, compiled, lowered and checked by the launch verifier in one run.
  const RunResult run = run_zarnc({"encoder", "--sequence", "128", "--hidden", "768", "--heads", "12", "--feed-forward",
                                   "3072", "--tile-count", "1472", "--layers", "24", "--emit", "schedule", "--format",
                                   "json", "--verify"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The whole of standard error is compared, so nothing else may be printed there; 48 launches are
  // 24 times the two of the one-layer run above.
  EXPECT_EQ(run.err, "zarnc: verified 48 launches: 33792 transfers, 8650752 words moved, no findings.\n");
}

}  // namespace
}  // namespace zarn_tools_test
