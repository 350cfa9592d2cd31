// The pictures zarnc writes (the HTML report and the trace) and names shown safely on the terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_zarnc.h"

namespace zarn_tools_test {
namespace {

namespace fs = std::filesystem;

/// True when `text` holds a byte a terminal would act on, other than the newlines ending its lines.
bool has_control_byte(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
  }
  return false;
}

TEST(ZarncReport, HtmlAndTraceFilesBesideTheRun) {
  TemporaryDirectory directory;
  const fs::path out = directory.path() / "out";
  const fs::path html = directory.path() / "report.html";
  const fs::path trace = directory.path() / "trace.json";
  const RunResult run = run_zarnc({"encoder", "-o", out.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const RunResult again = run_zarnc({"encoder", "--html", html.string(), "--trace", trace.string(), "--emit", "schedule"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The same report either way, whatever else the run printed.
  const std::string report = read_file(out / "report.html");
  EXPECT_EQ(read_file(html), report);
  EXPECT_TRUE(report.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(report.find("\"exchanges\":[{\"phase\":7"), std::string::npos);
  const auto document = nlohmann::json::parse(read_file(trace));
  std::size_t sends = 0;
  for (const auto& event : document["traceEvents"]) sends += event.value("cat", "") == "send" ? 1u : 0u;
  EXPECT_GT(sends, 0u);

  // A schedule file has neither graph nor windows: the report still forms, tensors by number.
  const fs::path lowered = directory.path() / "lowered.html";
  const RunResult lower = run_zarnc({"lower", (out / "schedule.json").string(), "--html", lowered.string()});
  ASSERT_EQ(lower.exit_code, 0) << lower.err;
  EXPECT_NE(read_file(lowered).find("\"tensors\":null"), std::string::npos);

  const RunResult unwritable = run_zarnc({"encoder", "--html", (directory.path() / "missing" / "r.html").string()});
  EXPECT_EQ(unwritable.exit_code, 2);
  EXPECT_NE(unwritable.err.find("r.html: No such file or directory"), std::string::npos) << unwritable.err;
}

TEST(ZarncReport, NamesCannotActOnTheTerminal) {
  TemporaryDirectory directory;
  // As JSON text: ESC, BEL, a newline and the C1 control CSI (U+009B). Invalid UTF-8 is refused by
  // the file reader, and its escaping is tested with the escaping itself.
  const std::string evil = "x\\u001b[2J\\u001b]0;owned\\u0007\\nforged: line\\u009b";
  nlohmann::json graph = {
      {"graph",
       {{"tensors",
         {{{"id", 0}, {"name", "in"}, {"dtype", "F32"}, {"shape", {4, 4}}, {"kind", "Input"}, {"producer", nullptr}},
          {{"id", 1}, {"name", "w"}, {"dtype", "F32"}, {"shape", {4, 4}}, {"kind", "Weight"}, {"producer", nullptr}},
          {{"id", 2}, {"name", "out"}, {"dtype", "F32"}, {"shape", {4, 4}}, {"kind", "Output"}, {"producer", 0}}}},
        {"ops", {{{"id", 0}, {"name", "op"}, {"kind", "Add"}, {"inputs", {0, 1}}, {"output", 2}}}},
        {"outputs", {2}}}}};
  // The name goes in as escaped JSON text, replacing a placeholder.
  const auto with_name = [&](const nlohmann::json& document) {
    std::string text = document.dump();
    const auto at = text.find("EVIL");
    return text.replace(at, 4, evil);
  };
  graph["graph"]["tensors"][0]["name"] = "EVIL";
  const std::string good = directory.write("good.json", with_name(graph));
  graph["graph"]["ops"][0]["inputs"] = {0, 7};
  graph["graph"]["tensors"][0]["name"] = "in";
  graph["graph"]["ops"][0]["name"] = "EVIL";
  const std::string bad = directory.write("bad.json", with_name(graph));

  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"compile", good}, {"compile", good, "--emit", "graph,schedule"}, {"compile", bad}}) {
    const RunResult result = run_zarnc(arguments);
    EXPECT_FALSE(has_control_byte(result.out)) << result.out;
    EXPECT_FALSE(has_control_byte(result.err)) << result.err;
    EXPECT_EQ(result.out.find("\xc2\x9b"), std::string::npos);
    const std::string shown = "x\\e[2J\\e]0;owned\\x07\\nforged: line\\u{009b}";
    EXPECT_NE((result.out + result.err).find(shown), std::string::npos) << result.out << result.err;
  }
  // JSON output keeps the name's characters (JSON escaping covers them).
  const RunResult json = run_zarnc({"compile", good, "--emit", "graph", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_FALSE(has_control_byte(json.out));
  EXPECT_NE(json.out.find("x\\u001b[2J\\u001b]0;owned\\u0007\\nforged: line"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace zarn_tools_test
