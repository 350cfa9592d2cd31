/*
 * Checks that same_text passes equal texts, and that for unequal texts it reports the first
 * differing line, numbered from 1 and marked with "> ", with two lines of both texts on each side
 * and both sizes. The message must stay small even for megabyte texts.
 */
#include "same_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn_tools_test {
namespace {

TEST(SameText, NamesTheFirstDifferingLineWithItsNeighbours) {
  std::string expected;
  for (int line = 1; line <= 10; ++line) expected += "line " + std::to_string(line) + "\n";
  EXPECT_TRUE(same_text(expected, expected));

  std::string found = expected;
  found.replace(found.find("line 5"), 6, "LINE 5");
  const auto result = same_text(expected, found);
  ASSERT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(message.find("the texts differ from line 5 (byte 28;"), std::string::npos) << message;
  EXPECT_NE(message.find("expected:\n  3: line 3\n  4: line 4\n> 5: line 5\n  6: line 6\n  7: line 7\nfound:\n"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("> 5: LINE 5"), std::string::npos) << message;
  // One text a prefix of the other.
  const std::string prefix = expected.substr(0, 20);
  const std::string cut_message = same_text(expected, prefix).message();
  EXPECT_NE(cut_message.find("expected 71 bytes, found 20)"), std::string::npos) << cut_message;
}

TEST(SameText, StaysSmallForMegabyteTexts) {
  // 16 MB with one byte changed near the end, and lines far longer than a screen.
  std::string expected(16 << 20, 'x');
  // A newline every 1000 bytes makes lines of 999 characters, so each line in the excerpt is cut
  // at 160 and ends with "...".
  for (std::size_t at = 1000; at < expected.size(); at += 1000) expected[at] = '\n';
  std::string found = expected;
  found[expected.size() - 10] = 'y';
  const auto result = same_text(expected, found);
  ASSERT_FALSE(result);
  EXPECT_LT(std::string(result.message()).size(), 2000u);
  EXPECT_NE(std::string(result.message()).find("...\n"), std::string::npos);
}

}  // namespace
}  // namespace zarn_tools_test
