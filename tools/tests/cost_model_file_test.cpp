// The cost model's parameter file: members override the defaults; everything else is refused with
// the file and the member named.

#include "zarn_files/cost_model_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_zarnc.h"
#include "zarn_files/json_write.h"

namespace zarn_files {
namespace {

using zarn_compiler::ComputeCostModel;

// Parses the text under the name m.json and reads a cost model from it. It returns "ok" or the
// first error message. The model is written only on success, and only when a pointer is given.
std::string read_text(std::string_view text, ComputeCostModel* model = nullptr) {
  auto document = parse_json(text, "m.json");
  if (!document) return document.error().message;
  auto read = read_cost_model(root_node(*document, "m.json"));
  if (!read) return read.error().message;
  if (model != nullptr) *model = *read;
  return "ok";
}

// Only the three members named in the file change; comparing against a default model with the same
// three set shows that every other member keeps its default.
TEST(CostModelFile, MembersOverrideTheDefaultsAndTheRestStays) {
  ComputeCostModel model;
  ASSERT_EQ(read_text(R"({"matmul_multiply_adds_per_cycle": 4, "command_cycles": 0, "gelu_cycles_per_element": 2.5})",
                      &model),
            "ok");
  ComputeCostModel expected;
  expected.matmul_multiply_adds_per_cycle = 4;
  expected.command_cycles = 0;
  expected.gelu_cycles_per_element = 2.5;
  EXPECT_EQ(model, expected);
  // An empty object yields exactly the defaults and replaces the model from the previous read
  // completely.
  ASSERT_EQ(read_text("{}", &model), "ok");
  EXPECT_EQ(model, ComputeCostModel{});
  // What the summary writes reads back as the same model.
  ASSERT_EQ(read_text(write_json(cost_model_json(expected)), &model), "ok");
  EXPECT_EQ(model, expected);
}

TEST(CostModelFile, BadFilesAreRefusedNamingTheMember) {
  // Messages are matched as substrings, so a case may give only the start of a message, as the
  // unknown-member case does with its cut-off list of expected names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "m.json: $: expected an object of cost model parameters, found an array"},
      {R"({"matmul": 1})", "m.json: $: unknown member \"matmul\" (expected \"command_cycles\", "},
      {R"({"command_cycles": "60"})", "m.json: $.command_cycles: expected a number, found a string"},
      {R"({"command_cycles": -1})",
       "m.json: $.command_cycles: cost model: command_cycles must be a finite number from 0 to 1000000, not -1"},
      {R"({"softmax_cycles_per_row": 1e300})", "must be a finite number from 0 to 1000000, not 1e+300"},
      {R"({"matmul_multiply_adds_per_cycle": 0})",
       "m.json: $.matmul_multiply_adds_per_cycle: cost model: matmul_multiply_adds_per_cycle must be a finite number "
       "above 0 and at most 1000000, not 0"},
      {R"({"command_cycles": 1, "command_cycles": 2})", "m.json: $: duplicate member \"command_cycles\""},
  };
  for (const auto& [text, message] : cases) {
    // On failure the case's text and the full message are printed; read_text runs a second time to
    // get that message.
    EXPECT_NE(read_text(text).find(message), std::string::npos) << text << "\n  gave: " << read_text(text);
  }
}

// Runs the zarnc executable on the encoder. The same summary with and without a model that raises
// command_cycles must differ, and the JSON summary must echo the new value.
TEST(CostModelFile, ZarncTakesTheFileAndRefusesABadOne) {
  using zarn_tools_test::run_zarnc;
  const zarn_tools_test::TemporaryDirectory directory;
  const std::string model = directory.write("model.json", R"({"command_cycles": 1000})");
  const auto base = run_zarnc({"encoder", "--layout", "partitioned", "--emit", "summary", "--format", "json"});
  const auto slower = run_zarnc({"encoder", "--layout", "partitioned", "--emit", "summary", "--format", "json",
                                 "--cost-model", model});
  ASSERT_EQ(base.exit_code, 0) << base.err;
  ASSERT_EQ(slower.exit_code, 0) << slower.err;
  // The trailing comma in the searched text pins the number as exactly 1000 rather than a longer
  // number that starts with those digits.
  EXPECT_NE(slower.out.find("\"command_cycles\": 1000,"), std::string::npos);
  EXPECT_NE(base.out, slower.out);
  // The text report names where the rates came from.
  const auto report = run_zarnc({"encoder", "--layout", "partitioned", "--cost-model", model});
  EXPECT_NE(report.out.find("rates: the cost model given with --cost-model"), std::string::npos);
  for (const auto& [file, message] :
       std::vector<std::pair<std::string, std::string>>{
           {directory.write("bad.json", R"({"gelu": 1})"), "unknown member \"gelu\""},
           {(directory.path() / "missing.json").string(), "missing.json"}}) {
    // Both commands must refuse the model file, whether it has an unknown member or does not
    // exist.
    for (const char* command : {"encoder", "lower"}) {
      std::vector<std::string> arguments = {command};
      // lower needs a schedule path; the test never writes this file, yet the expected error still
      // names the cost-model file.
      if (std::string(command) == "lower") arguments.push_back((directory.path() / "schedule.json").string());
      arguments.insert(arguments.end(), {"--cost-model", file});
      const auto refused = run_zarnc(arguments);
      // The refusal is exit code 2 with an empty standard output, and the error text must contain
      // the case's message.
      EXPECT_EQ(refused.exit_code, 2) << command << " " << file;
      EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
      EXPECT_TRUE(refused.out.empty());
    }
  }
}

}  // namespace
}  // namespace zarn_files
