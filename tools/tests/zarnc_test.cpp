// The zarnc binary as a user runs it: the report, the round trip through a schedule file, every error
// class with its exit status, and -o folders that appear whole or not at all.

#include <gtest/gtest.h>

#include "same_text.h"
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_zarnc.h"
#include "zarn_files/json_document.h"

namespace zarn_tools_test {
namespace {

namespace fs = std::filesystem;
using zarn_files::Json;

// Turns zarnc's standard output into a document for the tests. The result holds either the
// document or an error with a message. A parse error is recorded as a test failure rather than
// thrown, and an empty Json is returned, so the calling test goes on and its later comparisons
// fail instead of stopping the run.
Json parse(const std::string& text) {
  auto document = zarn_files::parse_json(text, "stdout");
  EXPECT_TRUE(document) << document.error().message;
  return document ? *document : Json();
}

/// A hand-built schedule: tensor 0 sent from tile 0 to tile 1, with a home copy at 0x62000 and a
/// staging copy at 0x50000, followed by a gelu on tile 1.
Json small_schedule(std::uint32_t bytes) {
  // The same bytes value sets both the transfer size and both allocation sizes. The error cases
  // below pass 64 and then break one member at a time. They also pass 16596, whose expected
  // exchange failure reads Count(4149), a quarter of 16596.
  return Json{
      {"layouts", Json::array()},
      {"phases", Json::array({Json{{"Exchange", Json{{"transfers", Json::array({Json{{"source_tile", 0},
                                                                                     {"destination_tile", 1},
                                                                                     {"tensor", 0},
                                                                                     {"bytes", bytes}}})}}}},
                              Json{{"Compute", Json{{"op", 0}, {"commands", Json::array()}}}}})},
      {"allocations", Json::array({Json{{"tensor", 0}, {"tile", 0}, {"address", 0x62000}, {"size", bytes},
                                        {"live_from", 0}, {"live_until", 1}, {"kind", "Home"}},
                                   Json{{"tensor", 0}, {"tile", 1}, {"address", 0x50000}, {"size", bytes},
                                        {"live_from", 0}, {"live_until", 1},
                                        {"kind", Json{{"ExchangeStaging", Json{{"phase", 0}}}}}}})},
      {"tile_count", 16},
      {"peak_sram", Json::array()}};
}

// After a deliberate change of the compiler's results, regenerate the golden file with
//   build/<preset>/tools/zarnc encoder > tools/tests/golden/encoder-report.txt
// and review the difference like any other change.
TEST(Zarnc, DefaultEncoderReportMatchesTheGoldenFile) {
  const auto result = run_zarnc({"encoder"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // The golden file lives in the source tree under ZARN_TOOLS_TEST_DIR, so the report is compared
  // with a reviewed copy rather than with another run of the same binary.
  EXPECT_TRUE(same_text(read_file(fs::path(ZARN_TOOLS_TEST_DIR) / "golden" / "encoder-report.txt"), result.out));
}

TEST(Zarnc, AnswersHelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    std::string_view shown;
  };
  // Each case pairs a command line with a piece of text that must appear somewhere in standard
  // output. For --version, the expected text is built by string-literal joining with the
  // ZARNC_VERSION macro, so it follows whatever version the build defines.
  const Case cases[] = {
      {{"--help"}, "Subcommands:"},
      {{"encoder", "--help"}, "--feed-forward"},
      {{"compile", "--help"}, "GRAPH.json"},
      {{"lower", "--help"}, "SCHEDULE.json"},
      {{"reference", "--help"}, "--input"},
      {{"--version"}, "zarnc " ZARNC_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const auto result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
  }
}

TEST(Zarnc, LoweringTheWrittenScheduleGivesWhatOneRunGives) {
  TemporaryDirectory folder;
  const std::string compiled = (folder.path() / "compiled").string();
  const std::string lowered = (folder.path() / "lowered").string();
  // The first run compiles and lowers in one go. The second run lowers only the schedule.json the
  // first one wrote. Every later comparison depends on both runs having succeeded, so the test
  // stops here on failure.
  ASSERT_EQ(run_zarnc({"encoder", "--emit", "all", "-o", compiled}).exit_code, 0);
  ASSERT_EQ(run_zarnc({"lower", compiled + "/schedule.json", "--emit", "all", "-o", lowered}).exit_code, 0);
  // -o without --emit writes every stage lower can make, as --emit all does.
  const std::string plain = (folder.path() / "plain").string();
  const auto without_emit = run_zarnc({"lower", compiled + "/schedule.json", "-o", plain});
  ASSERT_EQ(without_emit.exit_code, 0) << without_emit.err;
  // Only a few names are compared here. Matching tile-0000.bin stands in for the command files,
  // which the loop further down checks in full against the compiled folder.
  for (const std::string name : {"schedule.json", "exchanges.json", "programs.json", "commands/tile-0000.bin"}) {
    EXPECT_EQ(read_file(fs::path(plain) / name), read_file(fs::path(lowered) / name)) << name;
  }

  for (const std::string name : {"schedule.json", "exchanges.json", "programs.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(fs::path(compiled) / name), read_file(fs::path(lowered) / name));
  }
  // lower starts from a schedule, so it has no graph to write. The graph stage exists only in the
  // folder that compile produced.
  EXPECT_TRUE(fs::exists(fs::path(compiled) / "graph.json"));
  EXPECT_FALSE(fs::exists(fs::path(lowered) / "graph.json"));
  std::vector<std::string> command_files;
  for (const auto& name : tree(compiled)) {
    if (!name.starts_with("commands/")) continue;
    command_files.push_back(name);
    EXPECT_EQ(read_file(fs::path(compiled) / name), read_file(fs::path(lowered) / name)) << name;
  }
  // 64 matches the "commands: 64 tiles" heading that ListsStagesAsText expects from the default
  // encoder. The check on front() relies on tree listing tile-0000 first.
  ASSERT_EQ(command_files.size(), 64u);
  EXPECT_EQ(command_files.front(), "commands/tile-0000.bin");
  const std::string tile_zero = read_file(fs::path(compiled) / command_files.front());
  // A command file is expected to be a whole number of 32-byte records. Its last record must be
  // exactly one 0xff byte followed by 31 zero bytes.
  ASSERT_EQ(tile_zero.size() % 32, 0u);
  EXPECT_EQ(tile_zero.substr(tile_zero.size() - 32), std::string("\xff", 1) + std::string(31, '\0'));

  // The one-document form holds the same stages as the files.
  const auto one_go = run_zarnc({"encoder", "--emit", "all", "--format", "json"});
  const auto from_file = run_zarnc({"lower", compiled + "/schedule.json", "--emit", "all", "--format", "json"});
  ASSERT_EQ(one_go.exit_code, 0);
  ASSERT_EQ(from_file.exit_code, 0);
  const Json first = parse(one_go.out);
  const Json second = parse(from_file.out);
  // The four stages both runs produce must be equal as parsed documents. Graph is left out because
  // only the encoder run builds it.
  for (const std::string key : {"schedule", "commands", "exchanges", "programs"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(first[key], second[key]);
  }
  // The exchanges.json file and the exchanges member of the one-document form must hold the same
  // value, so the two output forms cannot drift apart.
  EXPECT_EQ(parse(read_file(fs::path(compiled) / "exchanges.json")), first["exchanges"]);
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(second["graph"], nullptr);
  EXPECT_EQ(first["commands"].size(), 64u);
}

TEST(Zarnc, EveryErrorClassHasItsExitStatus) {
  TemporaryDirectory folder;
  const auto file = [&](const std::string& name, const std::string& text) { return folder.write(name, text); };
  const std::string no_outputs = file("no-outputs.json", R"({"steps": [{"input": {"name": "x", "shape": [4]}}]})");
  const std::string not_json = file("not-json.json", "{\"steps\": [\n  {\"input\": }\n]}");
  const std::string wrong_type = file("wrong-type.json", R"({"steps": [{"input": {"name": "x", "shape": "4"}}]})");
  const std::string negative = file("negative.json", R"({"steps": [{"input": {"name": "x", "shape": [-4]}}]})");
  const std::string shape_rule = file("shape.json", R"({"steps": [{"input": {"name": "x", "shape": [4, 3]}},
      {"matmul": {"name": "m", "left": "x", "right": "x"}}]})");
  // Each small_schedule variant below breaks one rule. 70000 is beyond the 16-bit range, so
  // reading the file fails (exit 2). 1473 fits in 16 bits, so that schedule is read, and lowering
  // then fails at the exchanges stage (exit 1).
  Json big_tile = small_schedule(64);
  big_tile["tile_count"] = 70000;
  const std::string too_large = file("too-large.json", big_tile.dump());
  Json unknown_kind = small_schedule(64);
  unknown_kind["allocations"][0]["kind"] = "Resident";
  const std::string unknown_variant = file("unknown-variant.json", unknown_kind.dump());
  Json no_peaks = small_schedule(64);
  no_peaks.erase("peak_sram");
  const std::string missing_field = file("missing-field.json", no_peaks.dump());
  Json wide = small_schedule(64);
  wide["tile_count"] = 1473;
  const std::string too_many_tiles = file("too-many-tiles.json", wide.dump());
  const std::string too_many_words = file("count.json", small_schedule(16596).dump());
  Json unstaged = small_schedule(64);
  // Removing element 1 drops the ExchangeStaging copy on tile 1 and keeps the Home copy. The
  // transfer to tile 1 then has nowhere to land, which is the "missing staging allocation for
  // tensor 0 on tile 1" case.
  unstaged["allocations"].erase(1);
  const std::string no_staging = file("no-staging.json", unstaged.dump());
  // Three numbers where --sequence 1 --hidden 2 take two. The reference test below shows the same
  // sizing: sequence 4 by hidden 8 gives 32 outputs.
  const std::string short_input = file("short-input.json", "[1, 2, 3]");
  const std::string fifo = (folder.path() / "fifo.json").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  const std::string text_input = file("text-input.json", R"([1, "2"])");

  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;  // a line of standard error
  };
  // The cases split by exit status. Usage errors and files that cannot be read or do not match
  // their format give 2. Failures inside the graph, schedule, exchanges or reference evaluation
  // give 1. Each message is matched as a substring of standard error, so a case can pin just the
  // distinctive part.
  const Case cases[] = {
      // Usage errors.
      {{}, 2, "zarnc: error: A subcommand is required"},
      {{"encoder", "--bogus"}, 2, "The following argument was not expected: --bogus"},
      {{"compile"}, 2, "GRAPH is required"},
      {{"encoder", "--tile-count", "12x"}, 2,
       "zarnc: error: --tile-count: expected a decimal or 0x-prefixed hexadecimal number, found \"12x\""},
      {{"encoder", "--tile-count", "65536"}, 2,
       "zarnc: error: --tile-count: 65536 is larger than the largest accepted value 65535"},
      {{"encoder", "--data-limit", "-1"}, 2, "--data-limit: expected a decimal or 0x-prefixed hexadecimal number"},
      {{"encoder", "--mask"}, 2,
       "zarnc: error: --batch and --mask belong to --model bert (the plain layer has one sequence and no mask)"},
      {{"run", "--encoder", "--batch", "2"}, 2,
       "zarnc: error: --batch and --mask belong to --model bert (the plain layer has one sequence and no mask)"},
      {{"encoder", "--model", "gpt"}, 2, "--model: gpt not in {plain,bert}"},
      {{"encoder", "--model", "bert", "--batch", "0"}, 1, "invalid encoder dimensions"},
      {{"run", no_outputs, "--model", "bert"}, 2, "--layers, --model, --batch and --mask size the encoder graph; add --encoder"},
      {{"encoder", "--emit", "schedule,graphs"}, 2,
       "zarnc: error: --emit: unknown stage \"graphs\" (expected graph, schedule, commands, exchanges, programs, all or summary)"},
      {{"encoder", "--emit", "summary,schedule", "--format", "json"},
       2,
       "zarnc: error: --emit summary: with --format json the summary is its own document; emit it alone (or write "
       "the stages with -o)"},
      {{"encoder", "--format", "xml"}, 2, "--format: xml not in {text,json}"},
      {{"encoder", "--strategy", "q:split:2"}, 2, "zarnc: error: --strategy: \"q:split:2\" is not OPERATION=STRATEGY"},
      {{"encoder", "--strategy", "q=split"}, 2,
       "zarnc: error: --strategy: strategy \"split\" is neither gather:COUNT (columns per output column range, from "
       "1) nor split:COUNT (K-ranges summed across tiles, from 2)"},
      {{"encoder", "-o", ""}, 2, "zarnc: error: -o: name a folder"},
      {{"reference", "--hidden", "8192"}, 2,
       "zarnc: error: the wq matrix would be 8192 x 8192; the reference evaluation takes at most 16777216 elements "
       "per matrix"},
      {{"reference", "--sequence", "4096", "--hidden", "4096"}, 2,
       "zarnc: error: the evaluation would take 420906795008 multiply-adds; the reference evaluation takes at most "
       "17179869184 (about six seconds here)"},
      // Malformed or unreadable files.
      {{"compile", not_json}, 2, "zarnc: error: " + not_json + ":2:13: syntax error while parsing value"},
      {{"compile", wrong_type}, 2,
       "zarnc: error: " + wrong_type + ": $.steps[0].input.shape: expected an array, found a string"},
      {{"compile", negative}, 2,
       "zarnc: error: " + negative +
           ": $.steps[0].input.shape[0]: expected an unsigned 64-bit integer, found the negative number -4"},
      {{"lower", too_large}, 2,
       "zarnc: error: " + too_large +
           ": $.tile_count: expected an unsigned 16-bit integer, found the number 70000 (larger than 65535)"},
      {{"lower", unknown_variant}, 2,
       "zarnc: error: " + unknown_variant +
           ": $.allocations[0].kind: unknown allocation kind \"Resident\" (expected one of \"Home\", "
           "\"ExchangeStaging\")"},
      {{"lower", missing_field}, 2, "zarnc: error: " + missing_field + ": $: missing member \"peak_sram\""},
      {{"compile", (folder.path() / "absent.json").string()}, 2, "absent.json: cannot open: No such file or directory"},
      {{"compile", folder.path().string()}, 2, ": not a regular file"},
      {{"lower", fifo}, 2, "fifo.json: not a regular file"},
      {{"reference", "--input", text_input}, 2,
       "zarnc: error: " + text_input + ": $[1]: expected a number, found a string"},
      // Compilation, lowering and evaluation failures.
      {{"compile", no_outputs}, 1, "zarnc: error: schedule stage failed: Graph: graph has no outputs"},
      {{"compile", shape_rule}, 1, "zarnc: error: graph stage failed: Graph: m: incompatible matmul [4, 3] x [4, 3]"},
      {{"encoder", "--heads", "0"}, 1, "zarnc: error: graph stage failed: Graph: invalid encoder dimensions"},
      {{"encoder", "--tile-count", "0"}, 1, "zarnc: error: schedule stage failed: Graph: invalid compiler options"},
      {{"encoder", "--layout", "partitioned", "--strategy", "norm1=split:2"}, 1,
       "zarnc: error: schedule stage failed: Graph: norm1: strategy split:2 cannot be kept: a layer_norm takes no "
       "strategy, only matrix products (matmul) do"},
      {{"encoder", "--data-limit", "0x58100"}, 1,
       "zarnc: error: schedule stage failed: Memory: tile 0 exceeds data limit allocating input"},
      {{"lower", too_many_tiles}, 1, "zarnc: error: exchanges stage failed: Graph: exchange topology has too few tiles"},
      {{"lower", too_many_words}, 1, "zarnc: error: exchanges stage failed: Exchange: Count(4149)"},
      {{"lower", no_staging}, 1,
       "zarnc: error: exchanges stage failed: Memory: missing staging allocation for tensor 0 on tile 1"},
      {{"reference", "--sequence", "1", "--hidden", "2", "--heads", "1", "--input", short_input}, 1,
       "zarnc: error: reference evaluation failed: Graph: encoder input size mismatch"},
  };
  for (const auto& c : cases) {
    // The trace label is the first and last argument, which tells apart cases that share a
    // subcommand. An empty argument list shows as "(none)" because front() on it would be invalid.
    SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.front() + " " + c.arguments.back());
    const auto result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // An unaccepted ZARN_LOG value counts as a usage error too, with the same exit status 2 as the
  // first group of cases.
  EXPECT_EQ(run_zarnc({"encoder"}, {"ZARN_LOG=loud"}).exit_code, 2);
}

TEST(Zarnc, TheJsonDocumentNullsEveryStageFromTheFailureOn) {
  TemporaryDirectory folder;
  Json wide = small_schedule(64);
  wide["tile_count"] = 1473;
  // 1473 tiles pass reading and scheduling, so the document shows which stages are kept and which
  // are nulled when the exchanges stage fails.
  const auto result = run_zarnc({"lower", folder.write("wide.json", wide.dump()), "--emit", "all", "--format", "json"});
  EXPECT_EQ(result.exit_code, 1);
  const Json document = parse(result.out);
  EXPECT_EQ(document["graph"], nullptr);
  EXPECT_EQ(document["schedule"]["tile_count"], 1473);
  EXPECT_EQ(document["commands"].size(), 1473u);  // commands need no lowering
  EXPECT_EQ(document["exchanges"], nullptr);
  EXPECT_EQ(document["programs"], nullptr);
  // The error member names the failing stage, the error kind and the bare message. This is the
  // same information that standard error gives in the "exchanges stage failed: Graph: ..." form.
  EXPECT_EQ(document["error"], (Json{{"stage", "exchanges"}, {"kind", "Graph"},
                                     {"message", "exchange topology has too few tiles"}}));

  // When the graph stage fails, the document holds only the requested stages and the error. Both
  // requested stages come out null, including programs, which lies after the failure.
  const auto failed_compile = run_zarnc({"encoder", "--heads", "3", "--format", "json", "--emit", "graph,programs"});
  EXPECT_EQ(failed_compile.exit_code, 1);
  EXPECT_EQ(parse(failed_compile.out),
            (Json{{"graph", nullptr},
                  {"programs", nullptr},
                  {"error", Json{{"stage", "graph"}, {"kind", "Graph"}, {"message", "invalid encoder dimensions"}}}}));
}

TEST(Zarnc, AnOutputFolderAppearsWholeOrNotAtAll) {
  TemporaryDirectory folder;
  const std::string out = (folder.path() / "out").string();
  const std::string bad = folder.write("bad.json", R"({"steps": [{"input": {"name": "x", "shape": [4]}}]})");
  const std::string example = std::string(ZARN_EXAMPLES_DIR) + "/tiny-mlp.json";
  // After a failed compile, the temporary folder holds only the input file that was written.
  // Neither the output folder nor any temporary folder beside it may be left behind.
  const std::vector<std::string> inputs_only{"bad.json"};

  // A failing compilation leaves nothing: no folder, no temporary folder beside it.
  EXPECT_EQ(run_zarnc({"compile", bad, "-o", out}).exit_code, 1);
  EXPECT_EQ(tree(folder.path()), inputs_only);

  const auto written = run_zarnc({"compile", example, "-o", out});
  ASSERT_EQ(written.exit_code, 0);
  EXPECT_TRUE(written.out.starts_with("zarnc report: "));  // -o without --emit: every stage, and the report
  const auto complete = tree(out);
  for (const std::string name : {"graph.json", "schedule.json", "exchanges.json", "programs.json", "manifest.json",
                                 "commands/tile-0063.bin"}) {
    EXPECT_NE(std::find(complete.begin(), complete.end(), name), complete.end()) << name;
  }
  // This snapshot lets the next step prove that a failed run left an existing output folder byte
  // for byte unchanged.
  const std::string schedule_before = read_file(fs::path(out) / "schedule.json");

  // A failure keeps the earlier output exactly as it was.
  EXPECT_EQ(run_zarnc({"compile", bad, "-o", out}).exit_code, 1);
  EXPECT_EQ(tree(out), complete);
  EXPECT_EQ(read_file(fs::path(out) / "schedule.json"), schedule_before);

  // A later success replaces it whole: nothing of the earlier stages stays.
  const auto replaced = run_zarnc({"compile", example, "--emit", "schedule", "-o", out});
  EXPECT_EQ(replaced.exit_code, 0);
  // With an explicit --emit and -o, nothing is printed to standard output. This differs from the
  // earlier run without --emit, which also printed the report.
  EXPECT_EQ(replaced.out, "");
  // The folder is replaced rather than merged: only the manifest and the one requested stage
  // remain from the new run.
  EXPECT_EQ(tree(out), (std::vector<std::string>{"manifest.json", "schedule.json"}));
  EXPECT_EQ(tree(folder.path()).size(), 4u);  // bad.json, out, out/manifest.json, out/schedule.json

  // Anything else at DIR is refused before any work, and left alone.
  const fs::path foreign = folder.path() / "notes";
  fs::create_directory(foreign);
  folder.write("notes/keep.txt", "mine");
  // A folder that zarnc did not write is refused with exit 2, and its contents stay untouched. The
  // next two calls show that a path naming a regular file, or one whose parent folder is missing,
  // is refused the same way.
  const auto refused = run_zarnc({"compile", example, "-o", foreign.string()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("exists and is not a zarnc output folder"), std::string::npos) << refused.err;
  EXPECT_EQ(tree(foreign), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(run_zarnc({"compile", example, "-o", bad}).exit_code, 2);
  EXPECT_EQ(run_zarnc({"compile", example, "-o", (folder.path() / "missing" / "out").string()}).exit_code, 2);
}

TEST(Zarnc, ReferenceReproducesTheSelfCheckConfiguration) {
  const std::vector<std::string> small{"reference", "--sequence", "4", "--hidden", "8", "--heads", "2",
                                       "--feed-forward", "16"};
  auto json_arguments = small;
  json_arguments.insert(json_arguments.end(), {"--format", "json"});
  const auto result = run_zarnc(json_arguments);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json document = parse(result.out);
  // The checksum is compared within 1e-4 because text and JSON print it with a limited number of
  // digits.
  EXPECT_NEAR(document["checksum"].get<double>(), 107.46423, 1e-4);
  // 32 outputs equal --sequence 4 times --hidden 8.
  ASSERT_EQ(document["outputs"].size(), 32u);
  EXPECT_FLOAT_EQ(document["outputs"][0].get<float>(), 17.354069f);
  EXPECT_FLOAT_EQ(document["outputs"][3].get<float>(), -26.392069f);

  // The ramp given as a file gives the same outputs bit for bit.
  TemporaryDirectory folder;
  Json ramp = Json::array();
  // The ramp runs from (0 - 9) / 16 = -0.5625 up to (31 - 9) / 16 = 1.375. The outputs are
  // compared for exact equality, so the evaluation without --input must be using these same 32
  // values.
  for (int index = 0; index < 32; ++index) ramp.push_back((static_cast<float>(index) - 9.0f) / 16.0f);
  auto with_file = json_arguments;
  with_file.insert(with_file.end(), {"--input", folder.write("ramp.json", ramp.dump())});
  const auto from_file = run_zarnc(with_file);
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_EQ(parse(from_file.out)["outputs"], document["outputs"]);

  const auto text = run_zarnc(small);
  EXPECT_EQ(text.exit_code, 0);
  // The text form prints row 0 with six decimals. Its first and fourth values are the outputs[0]
  // and outputs[3] checked in the JSON form above.
  EXPECT_NE(text.out.find("  row 0: 17.354069 8.073391 5.544778 -26.392069"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("checksum: 107.46423"), std::string::npos) << text.out;
}

TEST(Zarnc, ReportsTheSlotsOfAHandBuiltRing) {
  // Tile i sends tensor i to tile i + 1 (mod 4): each group conflicts with its neighbours, so the
  // four groups need two slots within the one launch.
  Json transfers = Json::array();
  Json allocations = Json::array();
  for (int tile = 0; tile < 4; ++tile) {
    // The modulo closes the ring: tile 3 sends to tile 0.
    const int next = (tile + 1) % 4;
    transfers.push_back(Json{{"source_tile", tile}, {"destination_tile", next}, {"tensor", tile}, {"bytes", 4}});
    // Every tensor gets a Home copy on its sending tile and an ExchangeStaging copy for phase 0 on
    // the receiving tile. That gives 4 + 4 = 8 allocations, which the report line checked below
    // counts.
    allocations.push_back(Json{{"tensor", tile}, {"tile", tile}, {"address", 0x62000}, {"size", 4}, {"live_from", 0},
                               {"live_until", 1}, {"kind", "Home"}});
    allocations.push_back(Json{{"tensor", tile}, {"tile", next}, {"address", 0x52000}, {"size", 4}, {"live_from", 0},
                               {"live_until", 1}, {"kind", Json{{"ExchangeStaging", Json{{"phase", 0}}}}}});
  }
  const Json ring{{"layouts", Json::array()},
                  {"phases", Json::array({Json{{"Exchange", Json{{"transfers", transfers}}}}})},
                  {"allocations", allocations},
                  {"tile_count", 16},
                  {"peak_sram", Json::array()}};
  TemporaryDirectory folder;
  const auto result = run_zarnc({"lower", folder.write("ring.json", ring.dump())});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The table row for phase 0 must show 4 groups in 2 slots. The match starts at the header so
  // that it cannot hit some other line that happens to contain those numbers.
  EXPECT_NE(result.out.find("          phase  groups  slots  launch cycles  payload words  tiles\n"
                            "              0       4      2"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("8 allocations: 4 home, 4 staging"), std::string::npos) << result.out;
}

/// The stage names of a time report on standard error, in order, after checking its form: a heading,
/// one "  name   N.NNN ms   N.N%" line per stage (the name in a 12-character column), and a total
/// whose share is 100%.
std::vector<std::string> time_report_stages(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  EXPECT_TRUE(std::getline(lines, line) && line == "zarnc: time report (wall time)") << err;
  std::vector<std::string> stages;
  while (std::getline(lines, line)) {
    // Columns 2 to 13 hold the stage name, padded with spaces. Trimming the trailing spaces turns
    // "read input  " into "read input", while the space inside the name is kept.
    std::string name = line.substr(2, 12);
    name.erase(name.find_last_not_of(' ') + 1);
    std::istringstream numbers(line.substr(14));
    double milliseconds = -1;
    std::string unit, share;
    // After the name, the line reads as a number, a unit and a share, for example "1.234 ms
    // 10.0%". milliseconds starts at -1, so a line whose number fails to parse fails the check
    // below.
    numbers >> milliseconds >> unit >> share;
    EXPECT_GE(milliseconds, 0.0) << line;
    EXPECT_EQ(unit, "ms") << line;
    EXPECT_TRUE(share.ends_with("%")) << line;
    // The total must be the last line. Any line after it is reported, and the names collected
    // before it are returned in the order they were printed.
    if (name == "total") {
      EXPECT_EQ(share, "100.0%");
      EXPECT_FALSE(std::getline(lines, line)) << "after the total: " << line;
      return stages;
    }
    stages.push_back(name);
  }
  ADD_FAILURE() << "no total line: " << err;
  return stages;
}

TEST(Zarnc, TimeReportGoesLastToStandardErrorAndChangesNothingElse) {
  TemporaryDirectory folder;
  const std::string failing = folder.write("count.json", small_schedule(16596).dump());
  const std::string graph = (fs::path(ZARN_EXAMPLES_DIR) / "tiny-mlp.json").string();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {{"encoder"}, {"graph", "schedule", "commands", "exchanges", "programs", "output"}},
      {{"encoder", "--emit", "schedule", "--format", "json"}, {"graph", "schedule", "output"}},
      {{"compile", graph, "--emit", "commands"}, {"read input", "graph", "schedule", "commands", "output"}},
      // A failing lowering: the error line comes first, unchanged, then the report.
      {{"lower", failing, "--emit", "exchanges,programs"}, {"read input", "exchanges", "output"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    // Each command runs once without --time and once with it. Exit status and standard output must
    // be the same in both runs, and the timed standard error must begin with the untimed one. Only
    // what comes after that prefix is read as the report.
    const auto plain = run_zarnc(c.arguments);
    auto timed_arguments = c.arguments;
    timed_arguments.push_back("--time");
    const auto timed = run_zarnc(timed_arguments);
    EXPECT_EQ(timed.exit_code, plain.exit_code);
    EXPECT_TRUE(same_text(plain.out, timed.out));
    ASSERT_TRUE(timed.err.starts_with(plain.err)) << timed.err;
    EXPECT_EQ(time_report_stages(timed.err.substr(plain.err.size())), c.stages);
  }
}

TEST(Zarnc, ColoursOnlyWhenAsked) {
  // Without --color always, the output must contain no escape sequence. With it, the ANSI bold
  // sequence must appear.
  EXPECT_EQ(run_zarnc({"encoder"}).out.find("\x1b["), std::string::npos);
  EXPECT_NE(run_zarnc({"encoder", "--color", "always"}).out.find("\x1b[1m"), std::string::npos);
}

TEST(Zarnc, ListsStagesAsText) {
  const auto result = run_zarnc({"encoder", "--emit", "schedule,commands,exchanges,programs"});
  EXPECT_EQ(result.exit_code, 0);
  // The last string is matched verbatim, as one line of the text listing.
  for (const std::string_view heading :
       {"schedule: 64 tiles, 17 phases", "commands: 64 tiles", "exchanges: 2 exchange phases", "programs: 64 tiles",
        "    00000002 00000000 00000000 00000007 00000001 00000000 00000000 00000000"}) {
    EXPECT_NE(result.out.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
}  // namespace zarn_tools_test

namespace zarn_tools_test {
namespace {

TEST(Zarnc, AFailedLoweringStillWritesTheReportsOfWhatCompiled) {
  TemporaryDirectory folder;
  const auto out = folder.path() / "out";
  const auto html = folder.path() / "r.html";
  // 2000 tiles get through scheduling and command generation, but the exchanges stage fails. The
  // output folder is still written with the stages that did finish.
  const RunResult result = run_zarnc({"encoder", "--tile-count", "2000", "-o", out.string(), "--html", html.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("exchanges stage failed"), std::string::npos) << result.err;
  EXPECT_EQ(tree(out).size(), 2006u);  // graph, schedule, report.txt, report.html, manifest, commands/ and its 2000 files
  const Json manifest = parse(read_file(out / "manifest.json"));
  // The manifest lists only the stages that completed, in order. Exchanges and programs are
  // missing because they failed or came after the failure.
  EXPECT_EQ(manifest["stages"], Json::array({"graph", "schedule", "commands"}));
  EXPECT_NE(read_file(out / "report.txt").find("Failed    exchanges stage: Graph: exchange topology has too few tiles"),
            std::string::npos);
  // The page written inside the folder and the page written at the --html path must both carry the
  // failure text.
  for (const auto& page : {read_file(out / "report.html"), read_file(html)}) {
    EXPECT_NE(page.find("\"failure\":\"exchanges stage failed: Graph: exchange topology has too few tiles\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zarn_tools_test

namespace zarn_tools_test {
namespace {

TEST(Zarnc, TheReportSummarisesRepeatedLayersUnlessAskedForAll) {
  const RunResult summarised = run_zarnc({"encoder", "--layers", "3"});
  ASSERT_EQ(summarised.exit_code, 0) << summarised.err;
  // Three layers of 17 phases make 51 phases. Layer 0 covers phases 0 to 16 and is listed. Layers
  // 1 and 2 repeat it in phases 17 to 50 and are summarised in one line.
  EXPECT_NE(summarised.out.find("          phases 17 to 50: layers 1 to 2, each the same 17 phases as layer 0 (with its own "
                                "names and addresses; --full-report lists them)\n"),
            std::string::npos)
      << summarised.out;
  // Each layer has 2 exchange phases, so the two later layers add 4 more. These are summarised,
  // not listed.
  EXPECT_NE(summarised.out.find("phases 24 to 46: 4 more exchange phases, the 2 phases above repeated every 17 phases"),
            std::string::npos)
      << summarised.out;
  EXPECT_EQ(summarised.out.find("layer1.q"), std::string::npos);
  const RunResult full = run_zarnc({"encoder", "--layers", "3", "--full-report"});
  ASSERT_EQ(full.exit_code, 0);
  EXPECT_NE(full.out.find("layer2.ffn_residual"), std::string::npos);
  EXPECT_EQ(full.out.find("--full-report lists them"), std::string::npos);
  // Two layers are listed whole.
  EXPECT_EQ(run_zarnc({"encoder", "--layers", "2"}).out.find("--full-report lists them"), std::string::npos);
  // Partitioned layers plan their exchanges anew, so their phases differ: one row per layer.
  const RunResult partitioned = run_zarnc({"encoder", "--layers", "3", "--layout", "partitioned"});
  ASSERT_EQ(partitioned.exit_code, 0) << partitioned.err;
  // The per-layer counts add up to the ranges: 18 + 15 = 33 phases for 0..32 and 33..65, and 18 +
  // 16 = 34 phases for 66..99, 100 phases in all.
  EXPECT_NE(partitioned.out.find("          phases 33 to 99: layers 1 to 2, whose phases differ from layer 0's; per layer "
                                 "(--full-report lists every phase):\n"
                                 "          layer  phases  compute  exchange  cycles\n"
                                 "              0  0..32        18        15   31954\n"
                                 "              1  33..65       18        15   32447\n"
                                 "              2  66..99       18        16   32440\n"),
            std::string::npos)
      << partitioned.out;
  // 15 + 16 = 31 exchange phases from layers 1 and 2, which are the rows left out of the full
  // listing.
  EXPECT_NE(partitioned.out.find("          phases 34 to 98: the 31 exchange phases of the later layers (--full-report "
                                 "lists them)\n"),
            std::string::npos);
  EXPECT_EQ(partitioned.out.find("layer1.q"), std::string::npos);
}

}  // namespace
}  // namespace zarn_tools_test

namespace zarn_tools_test {
namespace {

TEST(Zarnc, AGraphFilesStrategiesArePinnedUnlessTheCommandLinePinsThem) {
  TemporaryDirectory folder;
  const std::string graph = folder.write("pinned.json", R"({"steps": [
      {"input": {"name": "x", "shape": [8, 1024]}}, {"weight": {"name": "w", "shape": [1024, 8]}},
      {"matmul": {"name": "y", "left": "x", "right": "w"}}, {"mark_output": {"tensor": "y"}}],
    "strategies": {"y": "split:4"}})");
  // Compiles the pinned graph with the partitioned layout and asks for the summary as JSON. It
  // then returns the strategy recorded for the first entry of per_operation. Any extra arguments
  // are appended after the fixed ones.
  const auto strategy = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments{"compile", graph, "--layout", "partitioned", "--emit", "summary", "--format", "json"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const RunResult result = run_zarnc(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Json::parse(result.out)["per_operation"][0]["strategy"].get<std::string>();
  };
  EXPECT_EQ(strategy({}), "split:4");
  // A --strategy for y on the command line overrides the split:4 that the graph file pins.
  EXPECT_EQ(strategy({"--strategy", "y=gather:2"}), "gather:2");
}

}  // namespace
}  // namespace zarn_tools_test
