/*
 * Checks SramImage and SramContent, where each byte is tracked as a (copy, offset) pair of its
 * source rather than a value. The randomized test replays fills and range copies on both an
 * SramImage and a plain per-byte vector, then asserts that reads from the two agree. The second
 * test checks slicing and first_difference on small hand-built contents.
 */
#include "sram_image.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace zarn_verify {
namespace {

/// The straightforward model: every byte's (copy, offset).
using ByteModel = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// Emits one single-byte piece per byte, so matching read() output needs append or equality to
// treat adjacent runs as one longer piece.
SramContent content_of(const ByteModel& model, std::uint64_t address, std::uint64_t length) {
  SramContent content;
  for (std::uint64_t i = 0; i < length; ++i) {
    const auto [copy, offset] = model[address + i];
    content.append(SramPiece{1, copy, offset});
  }
  return content;
}

TEST(SramImage, AgreesWithAByteModelUnderRandomFillsAndWrites) {
  constexpr std::uint64_t kSize = 512;
  // The fixed seed makes failures reproducible, and SCOPED_TRACE reports the failing round.
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    SramImage image;
    ByteModel model(kSize, {kUnwritten, 0});
    for (int step = 0; step < 30; ++step) {
      const std::uint64_t address = random() % kSize;
      // The length is from 1 to kSize - address, so the range always fits; for address 500 that is
      // 1 to 12.
      const std::uint64_t length = random() % (kSize - address) + 1;
      if (random() % 2 == 0) {
        const std::uint32_t copy = static_cast<std::uint32_t>(random() % 5);
        image.fill_copy(address, length, copy);
        for (std::uint64_t i = 0; i < length; ++i) model[address + i] = {copy, i};
      } else {
        // Copy what another range holds, unwritten bytes included (they erase what was there).
        const std::uint64_t from = random() % (kSize - length + 1);
        const SramContent moved = image.read(from, length);
        ASSERT_EQ(moved, content_of(model, from, length));
        // Snapshots the model so overlapping source bytes are read before the loop below
        // overwrites them.
        const ByteModel before = model;
        image.write(address, moved);
        for (std::uint64_t i = 0; i < length; ++i) {
          // An unwritten source byte becomes (kUnwritten, 0), whatever offset it had.
          model[address + i] = before[from + i].first == kUnwritten ? std::pair{kUnwritten, std::uint64_t{0}} : before[from + i];
        }
      }
      const std::uint64_t at = random() % kSize;
      const std::uint64_t span = random() % (kSize - at) + 1;
      ASSERT_EQ(image.read(at, span), content_of(model, at, span));
    }
  }
}

TEST(SramContent, SlicesAndNamesTheFirstDifference) {
  const SramContent copy = SramContent::of_copy(7, 16, 24);  // 16 bytes of copy 7, then 8 unwritten
  EXPECT_EQ(copy.slice(4, 8).pieces, (std::vector<SramPiece>{{8, 7, 4}}));
  // Bytes 12 to 15 are the last four of copy 7, and the remaining twelve of the slice lie in the
  // unwritten tail.
  EXPECT_EQ(copy.slice(12, 16).pieces, (std::vector<SramPiece>{{4, 7, 12}, {12, kUnwritten, 0}}));
  SramContent shifted;
  shifted.append({8, 7, 0});
  shifted.append({16, 7, 9});
  const auto difference = first_difference(copy, shifted);
  ASSERT_TRUE(difference.has_value());
  // The first eight bytes match, so the tuple gives position 8, the rest of the first piece from
  // that position, and the second content's piece that starts there.
  EXPECT_EQ(std::get<0>(*difference), 8u);
  EXPECT_EQ(std::get<1>(*difference), (SramPiece{8, 7, 8}));
  EXPECT_EQ(std::get<2>(*difference), (SramPiece{16, 7, 9}));
  EXPECT_FALSE(first_difference(copy, copy).has_value());
}

}  // namespace
}  // namespace zarn_verify
