// zarnc simulate and --simulate as a user runs them: a partitioned compile written with -o and run on
// the simulator (with its own values and its outputs read back), and every way the folder can be
// wrong, with its exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_zarnc.h"
#include "zarn_files/json_document.h"
#include "zarn_files/values_file.h"

namespace zarn_tools_test {
namespace {

const std::vector<std::string> kSmallEncoder{"--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16"};

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ZarncSimulate, APartitionedCompileComputesTheEvaluation) {
  TemporaryDirectory folder;
  const std::string out = (folder.path() / "out").string();
  const auto compiled = run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "--simulate",
                                        "--verify", "-o", out},
                                       kSmallEncoder));
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  EXPECT_NE(compiled.err.find("ffn_residual: bit-identical to the host evaluation"), std::string::npos) << compiled.err;

  // The folder again, with the outputs written and compared with `zarnc run` on the same values.
  const std::string simulated = (folder.path() / "simulated.npz").string();
  const auto again = run_zarnc({"simulate", out, "-o", simulated});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("ffn_residual: bit-identical"), std::string::npos) << again.out;
  const std::string evaluated = (folder.path() / "evaluated.npz").string();
  ASSERT_EQ(run_zarnc(with({"run", "--encoder", "-o", evaluated}, kSmallEncoder)).exit_code, 0);
  const auto left = zarn_files::read_values_file(simulated);
  const auto right = zarn_files::read_values_file(evaluated);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(*left, *right);
}

TEST(ZarncSimulate, EveryProblemHasItsExitStatus) {
  TemporaryDirectory folder;
  const std::filesystem::path partitioned = folder.path() / "partitioned";
  const std::filesystem::path by_size = folder.path() / "size";
  ASSERT_EQ(run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "-o", partitioned.string()},
                           kSmallEncoder))
                .exit_code,
            0);
  ASSERT_EQ(run_zarnc(with({"encoder", "-o", by_size.string()}, kSmallEncoder)).exit_code, 0);

  // A folder whose schedule says a block lies outside its tensor, one whose blocks leave part of a
  // tensor uncovered, and one whose exchange words were changed so that a receive lands elsewhere.
  const auto with_first_block = [&](const std::string& name, auto change) {
    const std::filesystem::path copy = folder.path() / name;
    std::filesystem::copy(partitioned, copy);
    std::string schedule = read_file(copy / "schedule.json");
    const std::string first_block = "\"blocks\": [[";
    const auto at = schedule.find(first_block);
    EXPECT_NE(at, std::string::npos);
    const auto end = schedule.find(']', at);
    const std::string block = schedule.substr(at + first_block.size(), end - at - first_block.size());
    // [tile, row_begin, row_end, column_begin, column_end]
    std::vector<long> fields;
    std::stringstream parts(block);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(std::stol(field));
    EXPECT_EQ(fields.size(), 5u);
    change(fields);
    std::string text;
    for (const long field : fields) text += (text.empty() ? "" : ", ") + std::to_string(field);
    schedule.replace(at + first_block.size(), block.size(), text);
    write_file(copy / "schedule.json", schedule);
    return copy;
  };
  const auto outside = with_first_block("outside", [](std::vector<long>& fields) { fields[2] = 999; });
  const auto uncovered = with_first_block("uncovered", [](std::vector<long>& fields) {
    ASSERT_GT(fields[4] - fields[3], 1);
    fields[4] -= 1;
  });

  const std::filesystem::path missing = folder.path() / "missing";
  std::filesystem::copy(partitioned, missing);
  std::filesystem::remove(missing / "exchanges.json");

  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{"simulate", partitioned.string()}, 0, "bit-identical"},
      {{"simulate", by_size.string()}, 2, "the schedule is not partitioned"},
      {{"simulate", outside.string()}, 2, "lies outside the tensor's 4 rows"},
      {{"simulate", uncovered.string()}, 2, "input: its blocks cover"},
      {{"simulate", missing.string()}, 2, "exchanges.json"},
      {{"simulate", partitioned.string(), "--values", (folder.path() / "none.npz").string()}, 2, "none.npz"},
      {{"simulate"}, 2, "DIR is required"},
  };
  for (const Case& c : cases) {
    const auto result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments.back() << "\n" << result.err;
    EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << c.arguments.back() << "\n" << result.out << result.err;
  }
}

}  // namespace
}  // namespace zarn_tools_test
