/*
 * Models a tile's SRAM by provenance: each byte records which copy it holds and at what offset in
 * that copy. SramContent is a flat list of pieces that append merges wherever one piece continues
 * the last. SramImage keeps address-sorted runs and converts between runs and content. read walks
 * those runs, while write and fill_copy first cut their range out with erase and then insert new
 * runs at the index it returns. first_difference walks two contents together to find the earliest
 * byte where they disagree.
 */
#include "sram_image.h"

#include <algorithm>
#include <optional>

namespace zarn_verify {

// With available 40 and total 64, this gives 40 bytes of `copy` from offset 0, then 24 unwritten
// bytes. When available is at least total, it gives a single piece of `total` bytes.
SramContent SramContent::of_copy(std::uint32_t copy, std::uint64_t available, std::uint64_t total) {
  SramContent content;
  content.append(SramPiece{std::min(available, total), copy, 0});
  if (available < total) content.append(SramPiece{total - available, kUnwritten, 0});
  return content;
}

void SramContent::append(SramPiece piece) {
  if (piece.length == 0) return;
  // Unwritten pieces carry offset 0 so that they merge and compare equal whatever offset the
  // caller passed.
  if (piece.copy == kUnwritten) piece.offset = 0;
  if (!pieces.empty()) {
    SramPiece& last = pieces.back();
    // For example, {16, c, 0} followed by {8, c, 16} becomes {24, c, 0}, but {8, c, 20} stays a
    // separate piece.
    const bool continues = last.copy == piece.copy && (piece.copy == kUnwritten || last.offset + last.length == piece.offset);
    if (continues) {
      last.length += piece.length;
      return;
    }
  }
  pieces.push_back(piece);
}

SramContent SramContent::slice(std::uint64_t from, std::uint64_t length) const {
  SramContent out;
  std::uint64_t position = 0;
  const std::uint64_t to = from + length;
  for (const SramPiece& piece : pieces) {
    const std::uint64_t begin = std::max(position, from);
    const std::uint64_t end = std::min(position + piece.length, to);
    // Clips the piece to [from, to) and advances its offset by the bytes skipped at its front.
    if (begin < end) out.append(SramPiece{end - begin, piece.copy, piece.offset + (begin - position)});
    position += piece.length;
    if (position >= to) break;
  }
  // Pads with unwritten bytes past the last piece. With 40 bytes of pieces, slice(32, 16) adds 8
  // unwritten bytes; the max covers a `from` beyond every piece.
  if (position < to) out.append(SramPiece{to - std::max(position, from), kUnwritten, 0});
  return out;
}

std::optional<std::tuple<std::uint64_t, SramPiece, SramPiece>> first_difference(const SramContent& expected,
                                                                                 const SramContent& found) {
  // Because append normalises pieces, equal piece lists mean equal bytes, so nothing differs.
  if (expected == found) return std::nullopt;
  // Walk both piece lists together; the first piece pair that does not agree marks the byte.
  std::size_t e = 0;
  std::size_t f = 0;
  std::uint64_t e_used = 0;
  std::uint64_t f_used = 0;
  std::uint64_t position = 0;
  while (e < expected.pieces.size() && f < found.pieces.size()) {
    const SramPiece& ep = expected.pieces[e];
    const SramPiece& fp = found.pieces[f];
    const SramPiece e_rest{ep.length - e_used, ep.copy, ep.offset + e_used};
    const SramPiece f_rest{fp.length - f_used, fp.copy, fp.offset + f_used};
    // Unwritten bytes agree whatever their offset; written bytes must match both copy and offset.
    if (e_rest.copy != f_rest.copy || (e_rest.copy != kUnwritten && e_rest.offset != f_rest.offset)) {
      return std::tuple{position, e_rest, f_rest};
    }
    const std::uint64_t step = std::min(e_rest.length, f_rest.length);
    position += step;
    e_used += step;
    f_used += step;
    if (e_used == ep.length) ++e, e_used = 0;
    if (f_used == fp.length) ++f, f_used = 0;
  }
  // If one list ends first, its side is reported as a zero-length unwritten piece at the shorter
  // length.
  const SramPiece none{0, kUnwritten, 0};
  return std::tuple{position, e < expected.pieces.size() ? expected.pieces[e] : none,
                    f < found.pieces.size() ? found.pieces[f] : none};
}

std::size_t SramImage::erase(std::uint64_t begin, std::uint64_t end) {
  // First run that ends after `begin`.
  auto first = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& run) { return run.end <= begin; });
  auto last = first;
  while (last != runs_.end() && last->begin < end) ++last;
  if (first == last) return static_cast<std::size_t>(first - runs_.begin());
  // The parts of the first and last runs outside [begin, end) survive.
  std::optional<Run> head;
  std::optional<Run> tail;
  if (first->begin < begin) head = Run{first->begin, begin, first->copy, first->offset};
  const Run& last_run = *(last - 1);
  if (last_run.end > end) {
    // For example, erasing [10, 20) from run [0, 100) with offset 0 leaves head [0, 10) at offset
    // 0 and tail [20, 100) at offset 20.
    tail = Run{end, last_run.end, last_run.copy, last_run.offset + (end - last_run.begin)};
  }
  std::size_t index = static_cast<std::size_t>(runs_.erase(first, last) - runs_.begin());
  // The tail goes in first; the head inserted at the same index then pushes it after the hole.
  if (tail) runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(index), *tail);
  if (head) {
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(index), *head);
    ++index;  // the head sits before the hole, the tail after it
  }
  return index;
}

void SramImage::fill_copy(std::uint64_t address, std::uint64_t size, std::uint32_t copy) {
  if (size == 0) return;
  const std::size_t at = erase(address, address + size);
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at), Run{address, address + size, copy, 0});
}

SramContent SramImage::read(std::uint64_t address, std::uint64_t length) const {
  SramContent out;
  const std::uint64_t end = address + length;
  std::uint64_t position = address;
  auto it = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& run) { return run.end <= address; });
  for (; it != runs_.end() && it->begin < end; ++it) {
    const std::uint64_t begin = std::max(it->begin, address);
    const std::uint64_t stop = std::min(it->end, end);
    if (begin >= stop) continue;
    // A gap between runs reads as unwritten bytes.
    if (position < begin) out.append(SramPiece{begin - position, kUnwritten, 0});
    out.append(SramPiece{stop - begin, it->copy, it->offset + (begin - it->begin)});
    position = stop;
  }
  if (position < end) out.append(SramPiece{end - position, kUnwritten, 0});
  return out;
}

void SramImage::write(std::uint64_t address, const SramContent& content) {
  std::uint64_t length = 0;
  for (const SramPiece& piece : content.pieces) length += piece.length;
  if (length == 0) return;
  // The whole range is erased first, so unwritten pieces in the content leave holes where older
  // data was.
  std::size_t at = erase(address, address + length);
  std::uint64_t position = address;
  for (const SramPiece& piece : content.pieces) {
    // Unwritten bytes stay absent: a write of unknown data leaves nothing named behind.
    if (piece.copy != kUnwritten) {
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at), Run{position, position + piece.length, piece.copy, piece.offset});
      // Moves past the inserted run so the following runs stay in ascending order.
      ++at;
    }
    position += piece.length;
  }
}

}  // namespace zarn_verify
