// zarnc run as a user runs it: the encoder graph out of the box, its outputs read back as the values
// of another graph, and every way the command line or the graph can be wrong, with its exit status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_zarnc.h"
#include "zarn_files/json_document.h"
#include "zarn_files/values_file.h"

namespace zarn_tools_test {
namespace {

TEST(ZarncRun, EvaluatesTheEncoderGraphAndWritesItsOutputs) {
  TemporaryDirectory folder;
  const std::string archive = (folder.path() / "out.npz").string();
  // A small encoder: 4 positions, hidden width 8, 2 heads, feed-forward width 16. The JSON summary
  // goes to stdout and the output arrays go to the archive.
  const auto result = run_zarnc({"run", "--encoder", "--sequence", "4", "--hidden", "8", "--heads", "2",
                                 "--feed-forward", "16", "-o", archive, "--format", "json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto document = zarn_files::parse_json(result.out, "stdout");
  ASSERT_TRUE(document) << document.error().message;
  const auto& output = (*document)["outputs"][0];
  EXPECT_EQ(output["key"], "ffn_residual");
  EXPECT_EQ(output["shape"], zarn_files::Json::array({4, 8}));
  // On success the summary's "error" member is null.
  EXPECT_EQ((*document)["error"], nullptr);

  // The archive's array is what was summarised, and reads back as the value of a graph's input.
  auto arrays = zarn_files::read_values_file(archive);
  ASSERT_TRUE(arrays) << arrays.error().message;
  ASSERT_EQ(arrays->size(), 1u);
  // The values are added in stored order with float arithmetic, so EXPECT_EQ can require an exact
  // match. Starting at -0.0f keeps a sum of negative zeros negative, since +0 + -0 would give +0.
  float checksum = -0.0f;
  for (const float value : arrays->front().value.elements) checksum = checksum + value;
  // The JSON number is read as a double and narrowed back to float before the comparison.
  EXPECT_EQ(static_cast<float>(output["checksum"].get<double>()), checksum);
  // The input is named ffn_residual, the archive's key, so --values supplies it. Its shape [4, 8]
  // matches the array.
  const std::string next = folder.write("next.json", R"({"steps": [
      {"input": {"name": "ffn_residual", "shape": [4, 8]}},
      {"softmax": {"name": "rows", "input": "ffn_residual", "axis": 0}},
      {"mark_output": {"tensor": "rows"}}]})");
  const auto again = run_zarnc({"run", next, "--values", archive});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("rows    [4, 8]"), std::string::npos) << again.out;
}

TEST(ZarncRun, EveryProblemHasItsExitStatus) {
  TemporaryDirectory folder;
  // A 4096 × 4096 × 4096 matmul is 68719476736 = 2^36 units of work, four times the 2^34 bound, so
  // evaluation refuses it with status 1.
  const std::string huge = folder.write("huge.json", R"({"steps": [
      {"input": {"name": "a", "shape": [4096, 4096]}},
      {"matmul": {"name": "square", "left": "a", "right": "a"}},
      {"mark_output": {"tensor": "square"}}]})");
  // Gelu keeps its input's shape [2, 3], but y is declared [2, 2]. The record reads without error
  // and the mismatch fails at evaluation.
  const std::string record = folder.write("record.json", R"({"graph": {"tensors": [
      {"id": 0, "name": "x", "dtype": "F32", "shape": [2, 3], "kind": "Input", "producer": null},
      {"id": 1, "name": "y", "dtype": "F32", "shape": [2, 2], "kind": "Output", "producer": 0}],
      "ops": [{"id": 0, "name": "y", "kind": "Gelu", "inputs": [0], "output": 1}], "outputs": [1]}})");
  const std::string broken = folder.write("broken.json", "{");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string error;
  };
  // Status 2 covers command-line and file problems. Status 1 covers failures once evaluation has
  // begun.
  const Case cases[] = {
      {"neither a graph nor --encoder", {"run"}, 2, "run: name a graph file, or --encoder"},
      {"both", {"run", huge, "--encoder"}, 2, "run: give a graph file or --encoder, not both"},
      {"sizes without --encoder", {"run", huge, "--hidden", "8"}, 2, "add --encoder"},
      {"a malformed graph file", {"run", broken}, 2, "broken.json:1:2"},
      {"a missing values file", {"run", "--encoder", "--values", (folder.path() / "none.npz").string()}, 2,
       "none.npz: cannot open"},
      {"an invalid encoder", {"run", "--encoder", "--heads", "3"}, 2, "invalid encoder dimensions"},
      {"the work bound", {"run", huge}, 1,
       "evaluation failed: Graph: evaluation would take 68719476736 units of work; evaluate takes at most 17179869184"},
      {"a record that breaks a shape rule", {"run", record}, 1,
       "evaluation failed: Graph: y: the output shape [2, 2] is not the builder's [2, 3]"},
      {"an unwritable output", {"run", "--encoder", "-o", (folder.path() / "no" / "out.npz").string()}, 2,
       "out.npz: cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // The error is found as a substring of standard error only, and stdout is not checked.
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace zarn_tools_test
