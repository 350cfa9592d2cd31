// zarnc writes its documents as streams; the text is what write_json gives for the same document.

#include <gtest/gtest.h>

#include "same_text.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "run_zarnc.h"
#include "zarn_files/json_document.h"
#include "zarn_files/json_write.h"

namespace zarn_tools_test {
namespace {

TEST(ZarncStreams, DocumentsAreWriteJsonsTextOfThemselves) {
  // Parsing keeps the members' order and the numbers' types, so writing the parsed document again
  // must give the same bytes.
  const RunResult all = run_zarnc({"encoder", "--emit", "all", "--format", "json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(same_text(zarn_files::write_json(zarn_files::Json::parse(all.out)), all.out));

  const RunResult failed = run_zarnc({"encoder", "--data-limit", "0x59000", "--emit", "all", "--format", "json"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(same_text(zarn_files::write_json(zarn_files::Json::parse(failed.out)), failed.out));

  TemporaryDirectory directory;
  const std::string folder = (directory.path() / "out").string();
  ASSERT_EQ(run_zarnc({"encoder", "-o", folder}).exit_code, 0);
  for (const char* name : {"graph.json", "schedule.json", "exchanges.json", "programs.json"}) {
    SCOPED_TRACE(name);
    const std::string text = read_file(std::filesystem::path(folder) / name);
    EXPECT_TRUE(same_text(zarn_files::write_json(zarn_files::Json::parse(text)), text));
  }
}

TEST(ZarncStreams, AFullDiskIsAnErrorNotASuccess) {
  // The document goes out as it is made; a write that fails part way must still fail the run.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (const char* arguments : {"encoder --emit all --format json", "encoder --emit schedule"}) {
    SCOPED_TRACE(arguments);
    const std::string command = std::string(ZARNC_PATH) + " " + arguments + " > /dev/full 2> /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace
}  // namespace zarn_tools_test
