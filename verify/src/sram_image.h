#pragma once
/// The simulated SRAM of one tile: every byte names the copy it came from and its offset in that
/// copy, so a comparison tells which data arrived where. Stored as runs of consecutive bytes of one
/// copy; bytes never written are absent.

#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

namespace zarn_verify {

/// The copy name of bytes that nothing wrote.
inline constexpr std::uint32_t kUnwritten = std::numeric_limits<std::uint32_t>::max();

/// `length` bytes holding bytes `offset`.. of copy `copy` (an allocation index), or unwritten bytes.
struct SramPiece {
  std::uint64_t length = 0;
  std::uint32_t copy = kUnwritten;
  std::uint64_t offset = 0;

  friend bool operator==(const SramPiece&, const SramPiece&) = default;
};

/// A run of bytes as pieces, adjacent pieces that continue each other merged.
struct SramContent {
  std::vector<SramPiece> pieces;

  /// Bytes 0..`available` of copy `copy`, then unwritten bytes up to `total`.
  static SramContent of_copy(std::uint32_t copy, std::uint64_t available, std::uint64_t total);

  void append(SramPiece piece);
  /// Bytes `from`..`from + length`; unwritten past the end.
  SramContent slice(std::uint64_t from, std::uint64_t length) const;

  friend bool operator==(const SramContent&, const SramContent&) = default;
};

/// The first byte at which two contents differ, with the piece of each that starts there.
std::optional<std::tuple<std::uint64_t, SramPiece, SramPiece>> first_difference(const SramContent& expected,
                                                                                 const SramContent& found);

class SramImage {
 public:
  /// Fills `size` bytes at `address` with copy `copy` from offset 0.
  void fill_copy(std::uint64_t address, std::uint64_t size, std::uint32_t copy);
  SramContent read(std::uint64_t address, std::uint64_t length) const;
  void write(std::uint64_t address, const SramContent& content);

 private:
  struct Run {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint32_t copy = kUnwritten;
    std::uint64_t offset = 0;
  };
  // Removes bytes [begin, end), cutting the runs that reach into it; returns where runs starting at
  // `end` or later begin, the place to insert a run of [begin, end).
  std::size_t erase(std::uint64_t begin, std::uint64_t end);

  // Ascending and disjoint. A tile holds a few dozen runs, so a sorted list beats a tree.
  std::vector<Run> runs_;
};

}  // namespace zarn_verify
