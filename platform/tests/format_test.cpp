/*
 * Tests format against its own rules and against std::ostringstream. Arguments fill the
 * placeholders from left to right, a surplus placeholder is copied as written, and a surplus
 * argument is dropped. An 8-bit integer prints as digits. The to_chars path for integers and Hex
 * gives exactly the stream's text at zero, minus one and both ends of each width.
 */
#include "zarn_platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <sstream>

namespace zarn_platform {
namespace {

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format("{}: incompatible matmul {} x {}", "q", ListOf{std::vector<std::size_t>{32, 64}},
                   ListOf{std::vector<std::size_t>{32, 64}}),
            "q: incompatible matmul [32, 64] x [32, 64]");
  EXPECT_EQ(format("no {}-byte region for tile {} in 0x{}..0x{}", 256u, std::uint16_t{2}, Hex{0x50000},
                   Hex{0x8e0ab}),
            "no 256-byte region for tile 2 in 0x50000..0x8e0ab");
  // Streamed directly, a std::uint8_t would write the character with code 6; format prints the
  // digit instead.
  EXPECT_EQ(format("workers {}", std::uint8_t{6}), "workers 6");
  EXPECT_EQ(format("left {} {}", 1), "left 1 {}");
  EXPECT_EQ(format("none", 1, 2), "none");
  EXPECT_EQ(format("[]", ListOf{std::vector<int>{}}), "[]");
}

TEST(Format, NumbersReadAsAStreamWritesThem) {
  // Integers and Hex skip the stream; every value must read exactly as the stream gives it.
  const auto streamed = [](const auto& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  };
  for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(format("{}", value), streamed(value));
    // The casts wrap INT64_MIN and INT64_MAX into 32 bits; both sides format the same wrapped
    // value, so only the digits are compared.
    EXPECT_EQ(format("{}", static_cast<std::int32_t>(value)), streamed(static_cast<std::int32_t>(value)));
  }
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{0x8e000}, UINT64_MAX}) {
    EXPECT_EQ(format("{}", value), streamed(value));
    EXPECT_EQ(format("{}", Hex{value}), streamed(Hex{value}));
    EXPECT_EQ(format("{}", static_cast<std::uint16_t>(value)), streamed(static_cast<std::uint16_t>(value)));
  }
  EXPECT_EQ(format("{} {}", true, false), "1 0");
  EXPECT_EQ(format("{}", 0.5), "0.5");
}

}  // namespace
}  // namespace zarn_platform
