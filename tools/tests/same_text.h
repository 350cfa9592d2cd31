#pragma once
// Comparing large texts (documents of megabytes) without GoogleTest's string diff, whose memory
// grows with the product of the two lengths: a difference is reported as its first line, with the
// lines around it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace zarn_tools_test {

/// Success when the texts are equal; otherwise the first differing line's number and up to two lines
/// of context on each side from both texts, each line cut at 160 characters.
inline testing::AssertionResult same_text(std::string_view expected, std::string_view found) {
  if (expected == found) return testing::AssertionSuccess();
  const std::size_t mismatch =
      static_cast<std::size_t>(std::mismatch(expected.begin(), expected.end(), found.begin(), found.end()).first - expected.begin());
  const std::size_t line = static_cast<std::size_t>(std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(mismatch), '\n'));
  const auto excerpt = [&](std::string_view text) {
    // The lines line - 2 .. line + 2 of `text`, numbered from 1.
    std::string out;
    std::size_t start = 0;
    for (std::size_t number = 0; start <= text.size() && number <= line + 2; ++number) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      if (number + 2 >= line) {
        std::string_view content = text.substr(start, end - start);
        const bool cut = content.size() > 160;
        out += (number == line ? "> " : "  ") + std::to_string(number + 1) + ": " +
               std::string(content.substr(0, 160)) + (cut ? "..." : "") + "\n";
      }
      if (end == text.size()) break;
      start = end + 1;
    }
    return out;
  };
  return testing::AssertionFailure() << "the texts differ from line " << line + 1 << " (byte " << mismatch
                                     << "; expected " << expected.size() << " bytes, found " << found.size()
                                     << ")\nexpected:\n"
                                     << excerpt(expected) << "found:\n"
                                     << excerpt(found);
}

}  // namespace zarn_tools_test
