// What zarnc adds to a failure so that a user can act on it: notes and help lines after the error,
// warnings before the work, and typos answered with the nearest command or flag.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_zarnc.h"

namespace zarn_tools_test {
namespace {

TEST(ZarncDiagnostics, FailuresSayWhatToDo) {
  struct Case {
    std::vector<std::string> arguments;
    // In this table 1 goes with a failing stage, 2 with the misspelled command and flags, and 0
    // with the one case that stops at `--emit schedule`, where only a warning is expected.
    int exit_code;
    std::vector<std::string> lines;  // each must appear on standard error
  };
  // Each expected string is searched for on its own, so the order of the lines and any extra
  // output are not checked. A string ending in "\n" also pins where that line ends. The first
  // case's sizes follow from its windows: 0x59000 - 0x58000 = 0x1000 = 4096 bytes of data, and
  // 0x58000 - 0x50000 = 0x8000 = 32768 bytes of exchange. wo's 16384 bytes over 16 tiles come to
  // 1024 bytes per tile.
  const std::vector<Case> cases{
      {{"encoder", "--data-limit", "0x59000"}, 1,
       {"zarnc: error: schedule stage failed: Memory: tile 0 exceeds data limit allocating",
        "zarnc: note: each tile's data window is 0x58000..0x59000 (4096 bytes) and its exchange window "
        "0x50000..0x58000 (32768 bytes)",
        "zarnc: note: wo (tensor 4) needs 1024 bytes on each of its 16 tiles (its 16384 bytes spread over them)",
        "zarnc: help: this graph compiles with --data-limit 0x5b000 (each alone, the other settings as given)",
        "zarnc: help: raise --data-limit, or spread the tensors over more tiles with a larger --tile-count"}},
      // Partitioned: the blocks the partitioned planner places (by size, wv would need 1024 bytes on each
      // of 16 tiles, which would fit). The plans the cost model chooses do not fit this window, so the
      // products gather on 64-column grids, and that plan's failure is the one reported.
      {{"encoder", "--layout", "partitioned", "--data-limit", "0x5a000"}, 1,
       {"zarnc: error: schedule stage failed: Memory: tile 6 exceeds data limit allocating wv",
        "zarnc: note: wv (tensor 3) needs 8192 bytes on each of its 2 tiles (its 16384 bytes in partitioned blocks)\n",
        "zarnc: help: this graph compiles with --data-limit 0x5b000"}},
      {{"encoder", "--sequence", "128", "--hidden", "768", "--heads", "12", "--feed-forward", "3072", "--tile-count", "16"},
       1,
       {"zarnc: note: wo (tensor 4) needs 147456 bytes on each of its 16 tiles",
        "zarnc: help: this graph compiles with --tile-count 53 (each alone, the other settings as given)"}},
      {{"encoder", "--exchange-limit", "0x50200"}, 1,
       {"zarnc: error: schedule stage failed: Memory: tile 4 exceeds data limit allocating tensor 13 exchange staging",
        "zarnc: note: the region is a staging copy, which an exchange phase receives into: it goes in the exchange "
        "window 0x50000..0x50200, so \"data limit\" here means that window's limit, 0x50200",
        "zarnc: note: the staging copy of attention_softmax (tensor 13) needs 1024 bytes on each of its 4 tiles",
        "zarnc: help: this graph compiles with --exchange-limit 0x50600 (each alone, the other settings as given)",
        "zarnc: help: raise --exchange-limit (up to 0x58000) or lower --exchange-base (down to 0x50000)"}},
      {{"encoder", "--tile-count", "0"}, 1,
       {"zarnc: error: schedule stage failed: Graph: invalid compiler options",
        "zarnc: note: the tile count is 0; use --tile-count 1 or more"}},
      {{"encoder", "--exchange-base", "0x40000"}, 1,
       {"zarnc: note: the exchange window 0x40000..0x58000 is not inside 0x50000..0x58000, the range receives can "
        "write"}},
      {{"encoder", "--exchange-limit", "0x50000"}, 1, {"zarnc: note: the exchange window 0x50000..0x50000 is empty"}},
      {{"encoder", "--data-base", "0x57000"}, 1,
       {"zarnc: note: the exchange window 0x50000..0x58000 overlaps the data window 0x57000..0xe0000"}},
      {{"encoder", "--data-base", "0xE0000"}, 1, {"zarnc: note: the data window 0xe0000..0xe0000 is empty"}},
      {{"encoder", "--tile-count", "2000", "--emit", "schedule"}, 0,
       {"zarnc: warning: --tile-count 2000 is more than the K1472 board's 1472 tiles: the schedule compiles, but "
        "lowering its exchanges and programs will fail"}},
      {{"encoder", "--tile-count", "2000"}, 1,
       {"zarnc: error: exchanges stage failed: Graph: exchange topology has too few tiles",
        "zarnc: note: the K1472 board has 1472 tiles and the schedule uses 2000; compile with --tile-count 1472 or "
        "fewer to lower it"}},
      {{"encoder", "--data-base", "0x100000", "--data-limit", "0x180000"}, 1,
       {"zarnc: error: exchanges stage failed: Exchange: Address(1051648)",
        "zarnc: note: attention_softmax (tensor 13) on tile 0: its home copy at 0x100c00..0x101000, which exchange "
        "phase 7 sends from, lies beyond 0xffffc, the highest byte address a send word can read",
        "zarnc: note: a send reads SRAM byte addresses up to 0xffffc"}},
      {{"encoder", "--hidden", "30"}, 1,
       {"zarnc: error: graph stage failed: Graph: invalid encoder dimensions",
        "zarnc: note: --hidden 30 is not a multiple of --heads 4: the encoder graph keeps this rule of a layer with "
        "equal heads, though its one attention spans the full width and no output depends on the head count (only "
        "`zarnc reference` splits the width into heads, and accepts other head counts)"}},
      {{"encoder", "--sequence", "0", "--heads", "0"}, 1,
       {"zarnc: note: --sequence is 0; the layer needs at least one row",
        "zarnc: note: --heads is 0; the layer needs at least one head"}},
      {{"reference", "--heads", "0"}, 1, {"zarnc: note: --heads is 0; the reference needs at least one head"}},
      // On every tile of the board already: what the model needs against what the board holds, not a larger
      // tile count.
      {{"encoder", "--sequence", "1", "--hidden", "2048", "--heads", "1", "--feed-forward", "8192", "--tile-count",
        "1472", "--layers", "7", "--emit", "schedule"},
       1,
       {"zarnc: note: the graph's inputs and weights alone take 1344.0 MiB, held from the program's start; the K1472's "
        "1472 tiles hold 782.0 MiB in their data windows (544 KiB each): the model does not fit one board (nor with "
        "--data-limit 0x100000, 966.0 MiB)\n"}},
      {{"complie", "x.json"}, 2, {"zarnc: help: did you mean 'compile'?"}},
      {{"encoder", "--tiles", "3"}, 2, {"zarnc: help: did you mean '--tile-count'?"}},
      {{"encoder", "--sequnce", "3"}, 2, {"zarnc: help: did you mean '--sequence'?"}},
  };
  for (const Case& c : cases) {
    // The space-joined command exists only for SCOPED_TRACE, so a failing expectation names the
    // invocation that produced it. The trailing space is harmless.
    std::string command;
    for (const auto& argument : c.arguments) command += argument + " ";
    SCOPED_TRACE(command);
    // run_zarnc starts zarnc with these arguments and returns its exit code with standard output
    // and standard error captured separately.
    const RunResult result = run_zarnc(c.arguments);
    // Streaming result.err into the message puts zarnc's whole standard error in the failure
    // report when the exit code differs.
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // A line passes if it occurs anywhere in standard error (find is not npos). The failure
    // message prints the missing line and then the full error text.
    for (const std::string& line : c.lines) EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
  }
}

// Every case compiles the same four-step file: x [2, 3], w [4, 3], z [2, 0] and then the case's
// step, so the step under test is always $.steps[3]. Its operand numbers 0, 1 and 2 pick x, w and
// z. For example, add of x and w compares 3 with 3 on the last axis, then 2 with 4, which are
// neither equal nor 1, so they do not broadcast. The last case reads z, whose extent 0 is reported
// before the matmul rule it also breaks.
TEST(ZarncDiagnostics, AStepThatBreaksAShapeRuleIsNamedWithItsSpecifics) {
  TemporaryDirectory directory;
  struct Case {
    std::string step;
    std::string note;
  };
  const Case cases[] = {
      {R"({"matmul": {"name": "m", "left": 0, "right": 0}})",
       "$.steps[3].matmul: the left operand's columns (3) must equal the right operand's rows (2)"},
      {R"({"add": {"name": "m", "left": 0, "right": 1}})",
       "$.steps[3].add: the left operand is [2, 3] and the right [4, 3]; they do not broadcast (from the last axis, each "
       "pair of extents equal or one of them 1)"},
      {R"({"softmax": {"name": "s", "input": 0, "axis": 5}})",
       "$.steps[3].softmax: axis 5, but the input [2, 3] has rank 2 (axes 0 to 1)"},
      {R"({"transpose": {"name": "t", "input": 0, "permutation": [0, 0]}})",
       "$.steps[3].transpose: axis 0 appears twice; a permutation lists each of 0 to 1 once"},
      {R"({"transpose": {"name": "t", "input": 0, "permutation": [1]}})",
       "$.steps[3].transpose: the permutation has 1 entry; the input has rank 2"},
      {R"({"transpose": {"name": "t", "input": 0, "permutation": [0, 2]}})",
       "$.steps[3].transpose: entry 2 is not an axis of the rank 2 input (0 to 1)"},
      // The zero extent is what is wrong, before the matmul rule that it also breaks.
      {R"({"matmul": {"name": "m", "left": 2, "right": 1}})",
       "$.steps[3].matmul: the operand z has shape [2, 0]: every tensor needs at least one dimension and no extent 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The step text is spliced in after z's entry and before the closing "]}", which keeps it in
    // fourth place. Every iteration passes the same file name to write.
    const std::string path = directory.write(
        "s.json", R"({"steps": [{"input": {"name": "x", "shape": [2, 3]}}, {"weight": {"name": "w", "shape": [4, 3]}},)"
                  R"( {"input": {"name": "z", "shape": [2, 0]}}, )" + c.step + "]}");
    // `zarnc compile` reads the step file as a graph. Each of these shape errors must end with
    // exit 1.
    const RunResult result = run_zarnc({"compile", path});
    EXPECT_EQ(result.exit_code, 1);
    // The note must carry the "zarnc: note: " prefix and the file's path, and end with a newline,
    // so the whole note text is matched and not just a fragment.
    EXPECT_NE(result.err.find("zarnc: note: " + path + ": " + c.note + "\n"), std::string::npos) << result.err;
  }
}

// The cases give zarnc a path of the wrong kind for the command. The error must say what is wrong,
// and a following note must say which command takes that path. Exit code 2 is expected throughout.
TEST(ZarncDiagnostics, AFileGivenToTheWrongCommandIsNamedWithTheCommandThatTakesIt) {
  TemporaryDirectory directory;
  const std::string out = (directory.path() / "out").string();
  // A small encoder written with -o supplies the folder and its graph.json, schedule.json,
  // manifest.json and exchanges.json. ASSERT stops the test here if it fails, so the cases never
  // run against a folder that was not written.
  ASSERT_EQ(run_zarnc({"encoder", "--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16", "-o", out})
                .exit_code,
            0);
  // An empty folder that zarnc did not write. It separates the note for "a folder" from the longer
  // note for a folder zarnc wrote with -o.
  const std::string plain = (directory.path() / "plain").string();
  std::filesystem::create_directory(plain);
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
    std::string note;
  };
  // Folders fail as "not a regular file". JSON files of another kind fail in the reader on their
  // first unexpected member or type, and only the note names what the file actually is.
  const Case cases[] = {
      {{"compile", out}, out + ": not a regular file",
       "note: " + out + " is a folder zarnc wrote with -o, which `zarnc simulate`, `zarnc verify` and `zarnc disasm` "
       "read; `zarnc compile` takes a graph file, such as " + out + "/graph.json"},
      {{"lower", out}, out + ": not a regular file", "`zarnc lower` takes a schedule file, such as " + out + "/schedule.json"},
      {{"compile", plain}, plain + ": not a regular file", "note: " + plain + " is a folder; `zarnc compile` takes a graph file"},
      {{"compile", out + "/schedule.json"}, "unknown member \"layouts\"",
       "note: " + out + "/schedule.json is a schedule file (what zarnc writes as schedule.json), which `zarnc lower` "
       "takes; `zarnc compile` takes a graph file"},
      {{"run", out + "/schedule.json"}, "unknown member \"layouts\"", "`zarnc run` takes a graph file"},
      {{"lower", out + "/graph.json"}, "unknown member \"graph\"",
       "is a graph file, which `zarnc compile` and `zarnc run` take; `zarnc lower` takes a schedule file"},
      {{"compile", out + "/manifest.json"}, "unknown member \"zarnc\"", "is the manifest of a folder zarnc wrote"},
      {{"compile", out + "/exchanges.json"}, "expected an object, found an array",
       "holds a list, as a folder's exchanges.json and programs.json do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const RunResult result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // The note must begin a line of its own after the error, hence the leading newline in the
    // search.
    EXPECT_NE(result.err.find("\nzarnc: note: "), std::string::npos) << result.err;
    // Each case's note is checked as a fragment, so short notes such as "`zarnc run` takes a graph
    // file" check only the part that varies.
    EXPECT_NE(result.err.find(c.note), std::string::npos) << result.err;
  }
  // A file of the kind the command takes gets no such note.
  const RunResult broken_graph = run_zarnc({"lower", out + "/schedule.json", "--emit", "graph"});
  // `lower` with its own kind of file fails for another reason, --emit graph. The identifying note
  // must be absent, so it appears only when the file kind does not match the command.
  EXPECT_EQ(broken_graph.err.find("note:"), std::string::npos) << broken_graph.err;
}

// A suggestion appears only when one command or flag is the nearest. Several equally near
// candidates, or a prefix of several names, give none. Every case exits 2 with nothing on standard
// output.
TEST(ZarncDiagnostics, SuggestsOnlyWhatIsUnambiguous) {
  struct Case {
    std::vector<std::string> arguments;
    std::string first_line;
    // The comments at the end of the case lines name the reason for each expectation, such as
    // "--he" being a prefix of both --heads and --help.
    std::string suggestion;  // empty: none
  };
  const Case cases[] = {
      {{"ecnoedr"}, "zarnc: error: unknown command 'ecnoedr'", "encoder"},            // two pairs of letters swapped
      {{"bogus", "--help"}, "zarnc: error: unknown command 'bogus'", ""},           // named, not the main help
      {{"r"}, "zarnc: error: unknown command 'r'", ""},                              // reference or run
      {{"enc"}, "zarnc: error: unknown command 'enc'", "encoder"},                   // a prefix of one command
      {{"encoder", "--sqeeunce", "3"}, "zarnc: error: The following arguments were not expected", "--sequence"},
      {{"encoder", "--he", "3"}, "zarnc: error: The following arguments were not expected", ""},  // --heads, --help
      {{"encoder", "--hid", "3"}, "zarnc: error: The following arguments were not expected", "--hidden"},
      // A prefix of two flags, of two words each: --data-base and --data-limit, --exchange-base and
      // --exchange-limit.
      {{"encoder", "--data", "3"}, "zarnc: error: The following arguments were not expected", ""},
      {{"encoder", "--exchange", "3"}, "zarnc: error: The following arguments were not expected", ""},
  };
  for (const Case& c : cases) {
    // The trace shows the first argument and the second when there is one, because the single-word
    // command cases have only one.
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    const RunResult result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // starts_with is the C++20 member. It requires the error line to come first, before any help
    // line.
    EXPECT_TRUE(result.err.starts_with(c.first_line)) << result.err;
    // The position matters only in the empty-suggestion case, where no "did you mean" may appear
    // at all.
    const std::size_t help = result.err.find("zarnc: help: did you mean");
    if (c.suggestion.empty()) {
      EXPECT_EQ(help, std::string::npos) << result.err;
    } else {
      // The exact quoted form is checked, so a suggestion naming another command or flag fails
      // even if some help line is present.
      EXPECT_NE(result.err.find("zarnc: help: did you mean '" + c.suggestion + "'?"), std::string::npos) << result.err;
    }
  }
}

TEST(ZarncDiagnostics, ToolBehaviours) {
  TemporaryDirectory directory;
  const std::string out = (directory.path() / "out").string();
  // The default encoder is written to a folder. Its standard output is the plain report that later
  // checks compare against.
  const RunResult written = run_zarnc({"encoder", "-o", out});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  // -o keeps the text report beside the files; without colour there, when standard output has it.
  EXPECT_EQ(read_file(std::filesystem::path(out) / "report.txt"), written.out);
  const std::string colored_out = (directory.path() / "colored").string();
  const RunResult colored = run_zarnc({"encoder", "-o", colored_out, "--color", "always"});
  ASSERT_EQ(colored.exit_code, 0) << colored.err;
  // "\x1b[1m" is the ANSI bold sequence. Its presence shows --color always reached standard
  // output.
  EXPECT_NE(colored.out.find("\x1b[1m"), std::string::npos);
  // Even with colour forced, report.txt equals the uncoloured output of the first run, so the file
  // never takes the escape codes.
  EXPECT_EQ(read_file(std::filesystem::path(colored_out) / "report.txt"), written.out);

  const RunResult graph = run_zarnc({"lower", (std::filesystem::path(out) / "schedule.json").string(), "--emit", "graph"});
  EXPECT_EQ(graph.exit_code, 2);
  // Exact match: a usage error with exit 2, a single line, and no note, because the file is of the
  // kind `lower` takes.
  EXPECT_EQ(graph.err, "zarnc: error: --emit graph: lower reads a schedule file, which holds no graph\n");

  const RunResult help = run_zarnc({"reference", "--help"});
  // The help text must describe rounding down and must not say that heads "must divide" hidden.
  // With hidden 6 and heads 4, each head takes 6 / 4 = 1 column, and the run below must succeed.
  EXPECT_NE(help.out.find("each head takes hidden / heads columns (rounded down)"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("must divide"), std::string::npos);
  EXPECT_EQ(run_zarnc({"reference", "--sequence", "4", "--hidden", "6", "--heads", "4", "--feed-forward", "8"}).exit_code, 0);

  // A reference input of the wrong length: expected and actual element counts.
  const std::string input = directory.write("input.json", "[1, 2, 3]");
  // The input file holds three numbers, while sequence 2 by hidden 4 needs 2 x 4 = 8, so the note
  // states both counts.
  const RunResult mismatch = run_zarnc({"reference", "--sequence", "2", "--hidden", "4", "--heads", "1", "--input", input});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_NE(mismatch.err.find("zarnc: note: the input holds 3 numbers; sequence 2 x hidden 4 needs 8"), std::string::npos)
      << mismatch.err;

  // A graph without outputs suggests marking one.
  const std::string no_outputs = directory.write(
      "no-outputs.json", R"({"steps": [{"input": {"name": "x", "shape": [4, 4]}}, {"gelu": {"name": "y", "input": "x"}}]})");
  // The graph has an input and a gelu step but marks nothing as output. Compiling it exits 1 with
  // a help line naming mark_output.
  const RunResult unmarked = run_zarnc({"compile", no_outputs});
  EXPECT_EQ(unmarked.exit_code, 1);
  EXPECT_NE(unmarked.err.find("zarnc: help: mark a result with mark_output"), std::string::npos) << unmarked.err;
}

TEST(ZarncDiagnostics, InputFailuresWriteTheJsonDocumentToo) {
  // With --format json a failure on the input still writes the document: the stages asked for null,
  // the error of stage "input" with the message standard error shows.
  TemporaryDirectory directory;
  // The malformed file ends an array with a comma before its closing bracket, so parsing fails
  // before any command-specific reading.
  const std::string malformed = directory.write("bad.json", "{\"graph\": [1,}");
  struct Case {
    std::vector<std::string> arguments;
    std::string kind;
    std::vector<std::string> stages;
  };
  // stages lists the keys the JSON document must hold besides "error", in order: all five stages
  // by default, or only those named by --emit. The two encoder cases fail while reading their
  // options, before any file is read.
  const std::vector<Case> cases{
      {{"compile", (directory.path() / "missing.json").string(), "--format", "json"}, "File",
       {"graph", "schedule", "commands", "exchanges", "programs"}},
      {{"compile", malformed, "--format", "json", "--emit", "schedule"}, "File", {"schedule"}},
      {{"lower", malformed, "--format", "json", "--emit", "programs"}, "File", {"programs"}},
      {{"encoder", "--hidden", "0x", "--format", "json"}, "Usage", {"graph", "schedule", "commands", "exchanges", "programs"}},
      {{"encoder", "--emit", "schedul", "--format", "json"}, "Usage", {"graph", "schedule", "commands", "exchanges", "programs"}},
      {{"lower", malformed, "--emit", "graph", "--format", "json"}, "Usage", {"graph"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    const RunResult result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, 2);
    // ordered_json keeps the members in the order written, which makes the key order below
    // comparable. If standard output is not JSON, parse throws and the test fails.
    const auto document = nlohmann::ordered_json::parse(result.out);
    std::vector<std::string> keys;
    // Every member except "error" is collected in order and must be null, since no stage ran.
    for (const auto& [key, value] : document.items()) {
      if (key != "error") {
        keys.push_back(key);
        EXPECT_TRUE(value.is_null());
      }
    }
    EXPECT_EQ(keys, c.stages);
    EXPECT_EQ(document["error"]["stage"], "input");
    EXPECT_EQ(document["error"]["kind"], c.kind);
    // The document's message, with the "zarnc: error: " prefix and a newline, must be exactly all
    // of standard error.
    EXPECT_EQ("zarnc: error: " + document["error"]["message"].get<std::string>() + "\n", result.err);
  }
}

TEST(ZarncDiagnostics, AMissingSourceCopyIsNamed) {
  // A hand-edited schedule whose first transfer's source tile lost its copies: the library reports a
  // dependency cycle; the note names the transfer whose source has nothing to send.
  TemporaryDirectory directory;
  const std::string out = (directory.path() / "out").string();
  // Only the schedule is emitted, because the test edits it and lowers it again itself.
  ASSERT_EQ(run_zarnc({"encoder", "-o", out, "--emit", "schedule"}).exit_code, 0);
  auto schedule = nlohmann::ordered_json::parse(read_file(std::filesystem::path(out) / "schedule.json"));
  // `const auto` copies the transfer, so the allocations erased below cannot change the tensor and
  // tile it holds. Phase 7 and its first transfer belong to the default encoder schedule, which
  // the expected note below depends on.
  const auto transfer = schedule["phases"][7]["Exchange"]["transfers"][0];
  // A reference, so the erasures below edit the parsed schedule that is written out again.
  auto& allocations = schedule["allocations"];
  // erase returns the iterator after the removed element, so the iterator advances only when
  // nothing was erased. This removes every allocation of the transfer's tensor on its source tile,
  // not just the first.
  for (auto at = allocations.begin(); at != allocations.end();) {
    if ((*at)["tensor"] == transfer["tensor"] && (*at)["tile"] == transfer["source_tile"]) {
      at = allocations.erase(at);
    } else {
      ++at;
    }
  }
  // The edited schedule is written next to the folder and lowered. The failure appears in the
  // exchanges stage with exit 1.
  const RunResult result = run_zarnc({"lower", directory.write("edited.json", schedule.dump())});
  EXPECT_EQ(result.exit_code, 1);
  // The note must follow the cycle error directly, on the next line, and name phase 7, tile 0 and
  // tensor 13 as the source without a copy.
  EXPECT_NE(result.err.find("zarnc: error: exchanges stage failed: Graph: exchange staging dependencies contain a cycle\n"
                            "zarnc: note: in exchange phase 7, tile 0 sends tensor 13 but holds no copy of it when the "
                            "phase starts"),
            std::string::npos)
      << result.err;
}

TEST(ZarncDiagnostics, GraphRecordsThatBreakShapeRulesAreWarned) {
  // A graph record is compiled as it stands (exit 0), with one warning per operation the builder
  // would refuse, naming its JSON path and the rule; a graph within the rules gets none.
  TemporaryDirectory directory;
  // Builds one tensor record. Inputs pass nullptr as producer, which becomes JSON null, and other
  // tensors pass the id of the operation that writes them.
  const auto tensor = [](int id, const char* name, std::vector<int> shape, const char* kind, nlohmann::json producer) {
    return nlohmann::json{{"id", id}, {"name", name}, {"dtype", "F32"}, {"shape", shape}, {"kind", kind},
                          {"producer", producer}};
  };
  // Each operation breaks one rule. p multiplies [32, 64] by [7, 3]. r reshapes x's 32 x 64 = 2048
  // elements into 5 x 5 = 25. m multiplies inner extents 64 and 7. g applies gelu to p's [32, 64]
  // but records [4, 4].
  const nlohmann::json graph = {
      {"graph",
       {{"tensors",
         {tensor(0, "x", {32, 64}, "Input", nullptr), tensor(1, "y", {7, 3}, "Input", nullptr),
          tensor(2, "p", {32, 64}, "Intermediate", 0), tensor(3, "r", {5, 5}, "Intermediate", 1),
          tensor(4, "m", {32, 64}, "Intermediate", 2), tensor(5, "g", {4, 4}, "Output", 3)}},
        {"ops",
         {{{"id", 0}, {"name", "p"}, {"kind", "Mul"}, {"inputs", {0, 1}}, {"output", 2}},
          {{"id", 1}, {"name", "r"}, {"kind", {{"Reshape", {{"shape", {5, 5}}}}}}, {"inputs", {0}}, {"output", 3}},
          {{"id", 2}, {"name", "m"}, {"kind", "MatMul"}, {"inputs", {0, 1}}, {"output", 4}},
          {{"id", 3}, {"name", "g"}, {"kind", "Gelu"}, {"inputs", {2}}, {"output", 5}}}},
        {"outputs", {5}}}}};
  const std::string path = directory.write("records.json", graph.dump());
  const RunResult result = run_zarnc({"compile", path, "--emit", "schedule"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Every warning ends with this tail, which says the record was compiled anyway.
  const std::string tail = " (the builder refuses this operation; compiled as it stands)\n";
  // An exact match: one warning per operation in op order, each naming the file, the JSON path and
  // the rule, and nothing else on standard error.
  EXPECT_EQ(result.err, "zarnc: warning: " + path + ": $.graph.ops[0]: p: binary shapes differ" + tail +
                            "zarnc: warning: " + path + ": $.graph.ops[1]: r: reshape changes the element count from "
                            "2048 to 25" + tail +
                            "zarnc: warning: " + path + ": $.graph.ops[2]: m: incompatible matmul [32, 64] x [7, 3]" +
                            tail + "zarnc: warning: " + path +
                            ": $.graph.ops[3]: the output shape [4, 4] is not the builder's [32, 64]" + tail);
  // The graph zarnc writes for the encoder keeps every rule.
  const std::string out = (directory.path() / "out").string();
  ASSERT_EQ(run_zarnc({"encoder", "-o", out, "--emit", "graph"}).exit_code, 0);
  const RunResult clean = run_zarnc({"compile", (std::filesystem::path(out) / "graph.json").string(), "--emit", "schedule"});
  EXPECT_EQ(clean.exit_code, 0);
  // A graph zarnc wrote itself must compile to a schedule with empty standard error, so the rules
  // above do not warn on valid graphs.
  EXPECT_EQ(clean.err, "");
}

TEST(ZarncDiagnostics, NamesStandBesideIds) {
  // Wherever the graph is known, listings name tensors and operations beside their ids; `lower` knows
  // it with --graph, and refuses a graph that does not fit the schedule.
  TemporaryDirectory directory;
  const std::filesystem::path out = directory.path() / "out";
  // --emit takes a comma-separated list. Here it writes both files that `lower --graph` is given
  // below.
  ASSERT_EQ(run_zarnc({"encoder", "-o", out.string(), "--emit", "graph,schedule"}).exit_code, 0);
  const std::string schedule = (out / "schedule.json").string();
  const std::string graph = (out / "graph.json").string();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  // lines must appear in standard output and absent must not. The first two cases come from
  // `encoder`, which always knows its graph. `lower` without --graph shows "op 7" with no name,
  // and attention_context appears nowhere in its output.
  const std::vector<Case> cases{
      {{"encoder", "--emit", "schedule"},
       {"  13 attention_softmax", "  8 compute: op 7 attention_context, 8 commands",
        "  14 attention_context  [13 attention_softmax, 10 v]  matmul"},
       {}},
      {{"encoder", "--emit", "exchanges,programs"},
       {"group 0: tile 0 -> [4], tensor 13 attention_softmax, 1024 bytes", "compute op 0 norm1 layer_norm (body)"},
       {}},
      {{"lower", schedule, "--emit", "schedule"}, {"  8 compute: op 7, 8 commands"}, {"attention_context"}},
      {{"lower", schedule, "--graph", graph, "--emit", "schedule"}, {"  8 compute: op 7 attention_context, 8 commands"}, {}},
      {{"lower", schedule, "--graph", graph}, {"  8  compute   attention_context"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const RunResult result = run_zarnc(c.arguments);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const auto& line : c.lines) EXPECT_NE(result.out.find(line), std::string::npos) << line;
    for (const auto& text : c.absent) EXPECT_EQ(result.out.find(text), std::string::npos) << text;
  }
  // ZARN_EXAMPLES_DIR is a string macro joined to the literal path. The tiny MLP's 9 tensors and 6
  // operations are compared with the schedule's 22 tensors and operation ids up to 14.
  const RunResult misfit = run_zarnc({"lower", schedule, "--graph", ZARN_EXAMPLES_DIR "/tiny-mlp.json"});
  EXPECT_EQ(misfit.exit_code, 2);
  EXPECT_NE(misfit.err.find("the graph does not fit the schedule: it has 9 tensors and 6 operations, the schedule lays "
                            "out 22 tensors and runs operations up to id 14"),
            std::string::npos)
      << misfit.err;
  // The same structure with other shapes: the encoder graph of another sequence length.
  ASSERT_EQ(run_zarnc({"encoder", "--sequence", "16", "-o", (directory.path() / "o16").string(), "--emit", "graph"}).exit_code, 0);
  // The sequence-16 encoder has the same tensors and operations but other shapes, so the mismatch
  // is found by size. From the message, 512 bytes x 8 tiles = 4096 bytes for 16 x 64 = 1024
  // elements, 4 bytes each, while the schedule's home copy on tile 0 has 1024 bytes.
  const RunResult reshaped =
      run_zarnc({"lower", schedule, "--graph", (directory.path() / "o16" / "graph.json").string()});
  EXPECT_EQ(reshaped.exit_code, 2);
  EXPECT_NE(reshaped.err.find("the graph does not fit the schedule: tensor input (0) of shape [16, 64] takes 512 bytes "
                              "on each of its 8 tiles, the schedule's home copy on tile 0 has 1024"),
            std::string::npos)
      << reshaped.err;
  // A partitioned schedule fits its graph by its blocks, and with the graph the report has the
  // compute bound and the ratio.
  const auto partitioned = directory.path() / "partitioned";
  // A partitioned encoder schedule lays tensors out as blocks, which are checked against the graph
  // by rows and columns rather than by bytes per tile.
  ASSERT_EQ(run_zarnc({"encoder", "--layout", "partitioned", "-o", partitioned.string(), "--emit", "graph,schedule"}).exit_code, 0);
  const std::string blocks = (partitioned / "schedule.json").string();
  const RunResult named = run_zarnc({"lower", blocks, "--graph", (partitioned / "graph.json").string()});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  // With the graph, the report can state the compute bound and compare the estimate with the
  // larger of the two bounds.
  EXPECT_NE(named.out.find("compute bound 2560 cycles"), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("the estimate is 4.00 times the larger bound (exchange)"), std::string::npos) << named.out;
  const RunResult unnamed = run_zarnc({"lower", blocks});
  ASSERT_EQ(unnamed.exit_code, 0) << unnamed.err;
  // Without --graph, the lowering still succeeds, but the report says why it gives no ratio.
  EXPECT_NE(unnamed.out.find("no ratio to the bounds without the compute bound, which needs the graph (lower --graph)"),
            std::string::npos)
      << unnamed.out;
  // Against the sequence-16 graph, the blocks for a longer input reach past its 16 rows, so
  // `lower` refuses with exit 2.
  const RunResult misplaced = run_zarnc({"lower", blocks, "--graph", (directory.path() / "o16" / "graph.json").string()});
  EXPECT_EQ(misplaced.exit_code, 2);
  EXPECT_NE(misplaced.err.find("the graph does not fit the schedule: tensor input (0) of shape [16, 64] is 16 rows of "
                               "64 columns, the schedule's blocks of it reach outside them"),
            std::string::npos)
      << misplaced.err;
  ASSERT_EQ(run_zarnc({"encoder", "--sequence", "64", "-o", (directory.path() / "o64").string(), "--emit", "graph"}).exit_code, 0);
  // Against the sequence-64 graph, the blocks stay inside but cover too little: 64 x 64 = 4096
  // elements, of which the blocks hold 2048.
  const RunResult uncovered = run_zarnc({"lower", blocks, "--graph", (directory.path() / "o64" / "graph.json").string()});
  EXPECT_EQ(uncovered.exit_code, 2);
  EXPECT_NE(uncovered.err.find("tensor input (0) of shape [64, 64] is 64 rows of 64 columns, the schedule's blocks of "
                               "it hold 2048 elements"),
            std::string::npos)
      << uncovered.err;
}

TEST(ZarncDiagnostics, InvalidRecordsPointAtTheField) {
  // "invalid tensor NAME" / "invalid op NAME" from a graph record: the note gives the JSON path of the
  // field at fault and what is wrong with it.
  TemporaryDirectory directory;
  const auto tensor = [](int id, const char* name, std::vector<int> shape, const char* kind, nlohmann::json producer) {
    return nlohmann::json{{"id", id}, {"name", name}, {"dtype", "F32"}, {"shape", shape}, {"kind", kind},
                          {"producer", producer}};
  };
  // Wraps tensors and ops in a graph record whose outputs are always tensor 1, and returns it as
  // JSON text ready to be written.
  const auto graph = [&](nlohmann::json tensors, nlohmann::json ops) {
    return nlohmann::json{{"graph", {{"tensors", tensors}, {"ops", ops}, {"outputs", {1}}}}}.dump();
  };
  // The base operation adds tensor 0 to itself into tensor 1. Each case breaks one field of it or
  // of its tensors.
  const nlohmann::json add = {{"id", 0}, {"name", "sum"}, {"kind", "Add"}, {"inputs", {0, 0}}, {"output", 1}};
  nlohmann::json out_of_range = add;
  // A modified copy of add whose second input, 7, is past the two tensors with ids 0 and 1.
  out_of_range["inputs"] = {0, 7};
  const struct {
    std::string text;
    std::string error;
    std::string note;
  } cases[] = {
      {graph({tensor(0, "x", {4, 0}, "Input", nullptr), tensor(1, "y", {4, 4}, "Output", 0)}, {add}),
       "invalid tensor x", "zarnc: note: $.graph.tensors[0].shape[1]: tensor x has the extent 0 (shape [4, 0]); every "
                           "extent must be at least 1"},
      {graph({tensor(0, "x", {4, 4}, "Input", nullptr), tensor(1, "y", {4, 4}, "Output", 0)}, {out_of_range}),
       "invalid op sum", "zarnc: note: $.graph.ops[0].inputs[1]: operation sum reads tensor 7, but the graph has 2 "
                         "tensors (ids 0 to 1)"},
      {graph({tensor(0, "x", {4, 4}, "Input", nullptr), tensor(1, "y", {4, 4}, "Output", nullptr)}, {add}),
       "invalid op sum", "zarnc: note: $.graph.tensors[1].producer: operation sum writes tensor y, whose producer is "
                         "null; it must be this operation, 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Every case writes the same file name and compiles it. Invalid records fail in the schedule
    // stage with exit 1.
    const RunResult result = run_zarnc({"compile", directory.write("g.json", c.text)});
    EXPECT_EQ(result.exit_code, 1);
    // The error line and the note must be adjacent and end with newlines, so the note directly
    // follows the error that it explains.
    EXPECT_NE(result.err.find("schedule stage failed: Graph: " + c.error + "\n" + c.note + "\n"), std::string::npos)
        << result.err;
  }
}

}  // namespace
}  // namespace zarn_tools_test
