/*
 * Turns numbers and table cells into report text, colored with ANSI escape sequences only when the
 * Style asks for color. Byte sizes and percentages both go through one_decimal, so they round the
 * same way without floating point. Table::render measures each column's widest cell over every row
 * first, then pads, and dims the first row as a header.
 */
#include "zarn_report/text.h"

#include <algorithm>
#include <cstdio>

#include "zarn_platform/format.h"

namespace zarn_report {
namespace {

// Wraps the text in a select-graphic-rendition sequence with the given parameters and resets every
// attribute after it, so styles never nest; with color off the text comes back unchanged.
std::string styled(bool color, std::string_view code, std::string_view text) {
  if (!color) return std::string(text);
  return zarn_platform::format("\x1b[{}m{}\x1b[0m", code, text);
}

/// `numerator / denominator` with one decimal, rounded half up, in integers (no float formatting).
std::string one_decimal(std::uint64_t numerator, std::uint64_t denominator) {
  // Long division, so that no product passes 64 bits for any numerator (denominators stay small).
  std::uint64_t whole = numerator / denominator;
  // The remainder times ten, plus half the divisor, gives the rounded tenth: for 1536/1024 that is
  // 5632/1024, 5, so "1.5"; for 2047/1024 it is 10, which carries into "2.0".
  std::uint64_t tenth = ((numerator % denominator) * 10 + denominator / 2) / denominator;
  if (tenth == 10) {
    ++whole;
    tenth = 0;
  }
  return zarn_platform::format("{}.{}", whole, tenth);
}

}  // namespace

std::string Style::bold(std::string_view text) const { return styled(color, "1", text); }
std::string Style::red(std::string_view text) const { return styled(color, "1;31", text); }
std::string Style::dim(std::string_view text) const { return styled(color, "2", text); }

std::string Table::render(std::size_t indent, const Style& style) const {
  // Columns beyond the alignment list are never measured or printed, whatever a row holds.
  std::vector<std::size_t> widths(align_.size(), 0);
  for (const auto& row : rows_) {
    for (std::size_t column = 0; column < row.size() && column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  std::string out;
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    std::string line(indent, ' ');
    const auto& row = rows_[index];
    for (std::size_t column = 0; column < row.size() && column < widths.size(); ++column) {
      if (column != 0) line += "  ";
      const std::string padding(widths[column] - row[column].size(), ' ');
      const bool last = column + 1 == row.size();
      if (align_[column] == Align::Right) {
        line += padding + row[column];
      } else {
        line += row[column];
        if (!last) line += padding;
      }
    }
    // The indent is dimmed together with the first row, which render treats as the header.
    out += index == 0 ? style.dim(line) : line;
    out += '\n';
  }
  return out;
}

std::string byte_size_text(std::uint64_t bytes) {
  // 1023 gives "1023 B" and 1536 gives "1.5 KiB"; larger sizes stay in KiB.
  if (bytes < 1024) return zarn_platform::format("{} B", bytes);
  return one_decimal(bytes, 1024) + " KiB";
}

std::string hex_text(std::uint64_t value) { return zarn_platform::format("0x{}", zarn_platform::Hex{value}); }

std::string hex_words(std::span<const std::uint32_t> words, std::size_t per_line, std::size_t indent) {
  std::string out;
  for (std::size_t index = 0; index < words.size(); ++index) {
    if (index != 0) {
      // A newline and the indent come before every per_line-th word; the first line gets no
      // indent.
      if (index % per_line == 0) {
        out += '\n';
        out.append(indent, ' ');
      } else {
        out += ' ';
      }
    }
    char word[16];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(words[index]));
    out += word;
  }
  return out;
}

std::string tile_ranges(std::span<const std::uint16_t> tiles) {
  if (tiles.empty()) return "none";
  std::string out;
  for (std::size_t start = 0; start < tiles.size();) {
    std::size_t end = start;
    while (end + 1 < tiles.size() && tiles[end + 1] == tiles[end] + 1) ++end;
    if (!out.empty()) out += ", ";
    out += end == start ? std::to_string(tiles[start])
                        : zarn_platform::format("{}..{}", tiles[start], tiles[end]);
    start = end + 1;
  }
  return out;
}

std::string count_text(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return zarn_platform::format("{} {}", count, count == 1 ? singular : plural);
}

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  // 1 of 3 becomes 100/3, "33.3%"; a zero whole gives "-" instead of dividing.
  return one_decimal(part * 100, whole) + "%";
}

}  // namespace zarn_report
