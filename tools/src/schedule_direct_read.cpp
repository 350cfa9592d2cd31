// The first reader of the fast path: one pass over the text that builds the records as it goes, for
// schedule files whose members stand in the order zarnc writes them. It accepts a strict subset of
// what the careful reader accepts (JSON whitespace anywhere, integers written plainly, strings of
// printable ASCII without escapes, each record's members in the written order); at anything else it
// gives up, and the next reader decides.
//
// It keeps no document: on the 24-layer board stack (132 MB) the tree of a general parser is several
// times the text, and building it cost more than reading the records.

#include <emmintrin.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <string_view>

#include "large_pages.h"
#include "zarn_files/schedule_fast_read.h"
#include "zarn_files/schedule_file.h"

namespace zarn_files {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;
using zarn_compiler::KernelCommand;
using zarn_compiler::Layout;
using zarn_compiler::Phase;
using zarn_compiler::Schedule;
using zarn_compiler::Transfer;

constexpr std::array<bool, 256> kWhitespace = [] {
  std::array<bool, 256> table{};
  table[' '] = table['\n'] = table['\r'] = table['\t'] = true;
  return table;
}();

/// A cursor over a text that is followed by a '\0' (which no rule accepts, so every scan stops there).
/// Every reading function returns false when the text is not what it expects; the reader then gives
/// up as a whole.
class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t offset = 0)
      : begin_(text.data()), at_(text.data() + offset), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }

  /// The largest tile any record names: checked against the tile count, which the file gives last.
  std::uint64_t max_tile = 0;
  bool any_tile = false;

  [[gnu::always_inline]] void skip_space() {
    if (static_cast<unsigned char>(*at_) > ' ') return;
    // Blanks come in runs (a line break and its indentation): 16 bytes at a time.
    while (end_ - at_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      const __m128i blank = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
      const auto blanks = static_cast<unsigned>(_mm_movemask_epi8(blank));
      if (blanks != 0xFFFFu) {
        at_ += __builtin_ctz(~blanks);
        return;
      }
      at_ += 16;
    }
    while (kWhitespace[static_cast<unsigned char>(*at_)]) ++at_;
  }

  /// The next non-blank byte is `c`: step over it.
  [[gnu::always_inline]] bool take(char c) {
    skip_space();
    if (*at_ != c) return false;
    ++at_;
    return true;
  }

  /// The next non-blank byte, without taking it.
  [[gnu::always_inline]] char peek() {
    skip_space();
    return *at_;
  }

  /// `"name"` and the colon after it.
  [[gnu::always_inline]] bool key(std::string_view name) { return key_if(name) && take(':'); }

  /// `"name"`, when the next member is that one (for optional members); the colon is left.
  [[gnu::always_inline]] bool key_if(std::string_view name) {
    skip_space();
    if (*at_ != '"' || static_cast<std::size_t>(end_ - at_) < name.size() + 2 ||
        std::memcmp(at_ + 1, name.data(), name.size()) != 0 || at_[name.size() + 1] != '"') {
      return false;
    }
    at_ += name.size() + 2;
    return true;
  }

  /// An integer written as digits (no sign, fraction, exponent or leading zero), at most `max`.
  [[gnu::always_inline]] bool number(std::uint64_t& value, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    skip_space();
    const char* digit = at_;
    std::uint64_t result = 0;
    if (*digit == '0') {
      ++digit;
    } else {
      if (*digit < '1' || *digit > '9') return false;
      while (*digit >= '0' && *digit <= '9') {
        const auto next = static_cast<std::uint64_t>(*digit - '0');
        if (__builtin_mul_overflow(result, 10u, &result) || __builtin_add_overflow(result, next, &result)) return false;
        ++digit;
      }
    }
    if ((*digit >= '0' && *digit <= '9') || *digit == '.' || *digit == 'e' || *digit == 'E') return false;
    if (result > max) return false;
    at_ = digit;
    value = result;
    return true;
  }

  template <std::unsigned_integral T>
  [[gnu::always_inline]] bool unsigned_value(T& value) {
    std::uint64_t wide = 0;
    if (!number(wide, std::numeric_limits<T>::max())) return false;
    value = static_cast<T>(wide);
    return true;
  }

  [[gnu::always_inline]] bool tile(std::uint16_t& value) {
    if (!unsigned_value(value)) return false;
    note_tile(value);
    return true;
  }

  /// A tile some record names, to be checked against the tile count at the end.
  void note_tile(std::uint64_t tile) {
    max_tile = std::max(max_tile, tile);
    any_tile = true;
  }

  /// A string of printable ASCII without escapes.
  bool string(std::string_view& value) {
    if (!take('"')) return false;
    const char* begin = at_;
    while (*at_ != '"') {
      if (*at_ < 0x20 || *at_ > 0x7e || *at_ == '\\') return false;
      ++at_;
    }
    value = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
    ++at_;
    return true;
  }

  [[gnu::always_inline]] bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) return false;
    at_ += word.size();
    return true;
  }

  bool boolean(bool& value) {
    skip_space();
    if (literal("true")) {
      value = true;
    } else if (literal("false")) {
      value = false;
    } else {
      return false;
    }
    return !(*at_ >= 'a' && *at_ <= 'z');
  }

  /// `[item, item, ...]`, each read by `item()`, at most `max_items`.
  template <typename Item>
  bool list(Item item, std::size_t max_items = std::numeric_limits<std::size_t>::max()) {
    if (!take('[')) return false;
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (std::size_t count = 1;; ++count) {
      if (count > max_items || !item()) return false;
      skip_space();
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  template <std::unsigned_integral T>
  bool numbers(std::vector<T>& values) {
    return list([&] {
      T value{};
      if (!unsigned_value(value)) return false;
      values.push_back(value);
      return true;
    });
  }

  /// `[a, b, ...]` of exactly N integers.
  template <std::size_t N>
  bool fixed_numbers(std::array<std::uint64_t, N>& values) {
    std::size_t count = 0;
    const bool read = list([&] {
      if (count == N) return false;
      const bool read_one = number(values[count]);
      ++count;
      return read_one;
    });
    return read && count == N;
  }

  /// The end of the text: only whitespace remains.
  bool at_end() {
    skip_space();
    return at_ == end_;
  }

 private:
  const char* begin_;
  const char* at_;
  const char* end_;
};

bool block_value(Reader& in, zarn_compiler::Block& block) {
  std::array<std::uint64_t, 5> fields{};
  if (!in.fixed_numbers(fields)) return false;
  if (fields[0] > std::numeric_limits<std::uint16_t>::max() || fields[1] >= fields[2] || fields[3] >= fields[4]) return false;
  for (std::size_t index = 1; index < 5; ++index) {
    if (fields[index] > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  in.note_tile(fields[0]);
  block = zarn_compiler::Block{static_cast<std::uint16_t>(fields[0]),
                               {static_cast<std::uint32_t>(fields[1]), static_cast<std::uint32_t>(fields[2]),
                                static_cast<std::uint32_t>(fields[3]), static_cast<std::uint32_t>(fields[4])}};
  return true;
}

/// The index of `name` among `names`, or false.
template <std::size_t N>
bool name_index(std::string_view name, const std::array<std::string_view, N>& names, std::size_t& index) {
  for (index = 0; index < N; ++index) {
    if (names[index] == name) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 5> kShardings{"Replicated", "Rows", "Columns", "Heads", "Blocks"};
constexpr std::array<std::string_view, 3> kSteps{"Compute", "Copy", "Add"};

bool layout_value(Reader& in, Layout& layout) {
  std::string_view sharding;
  std::size_t sharding_index = 0;
  if (!in.take('{') || !in.key("tensor") || !in.unsigned_value(layout.tensor) || !in.take(',') || !in.key("tiles") ||
      !in.list([&] { return in.tile(layout.tiles.emplace_back()); }) || !in.take(',') || !in.key("sharding") ||
      !in.string(sharding) || !name_index(sharding, kShardings, sharding_index) || !in.take(',') ||
      !in.key("alignment") || !in.unsigned_value(layout.alignment)) {
    return false;
  }
  layout.sharding = static_cast<zarn_compiler::Sharding>(sharding_index);
  if (in.peek() == ',') {
    if (!in.take(',') || !in.key("blocks") ||
        !in.list([&] { return block_value(in, layout.blocks.emplace_back()); })) {
      return false;
    }
    if (layout.blocks.size() != layout.tiles.size()) return false;
    for (std::size_t index = 0; index < layout.blocks.size(); ++index) {
      if (layout.blocks[index].tile != layout.tiles[index]) return false;
    }
  }
  return in.take('}');
}

bool transfer_value(Reader& in, Transfer& transfer) {
  if (!in.take('{') || !in.key("source_tile") || !in.tile(transfer.source_tile) || !in.take(',') ||
      !in.key("destination_tile") || !in.tile(transfer.destination_tile) || !in.take(',') || !in.key("tensor") ||
      !in.unsigned_value(transfer.tensor) || !in.take(',') || !in.key("bytes") || !in.unsigned_value(transfer.bytes)) {
    return false;
  }
  if (in.peek() == ',') {
    if (!in.take(',')) return false;
    if (in.key_if("source_offset")) {
      if (!in.take(':') || !in.unsigned_value(transfer.source_offset)) return false;
      if (in.peek() == ',' && (!in.take(',') || !in.key("destination_offset") ||
                               !in.unsigned_value(transfer.destination_offset))) {
        return false;
      }
    } else if (!in.key("destination_offset") || !in.unsigned_value(transfer.destination_offset)) {
      return false;
    }
  }
  return in.take('}');
}

bool kernel_block_value(Reader& in, zarn_compiler::KernelBlock& block) {
  std::array<std::uint64_t, 8> fields{};
  if (!in.fixed_numbers(fields) || fields[1] > 1) return false;
  for (std::size_t index = 2; index < 8; ++index) {
    if (fields[index] > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  const auto narrow = [&](std::size_t index) { return static_cast<std::uint32_t>(fields[index]); };
  if (narrow(4) > narrow(5) || narrow(6) > narrow(7)) return false;
  block = zarn_compiler::KernelBlock{fields[0], fields[1] == 0 ? zarn_compiler::BlockCopy::Home : zarn_compiler::BlockCopy::Staging,
                                     narrow(2), narrow(3), {narrow(4), narrow(5), narrow(6), narrow(7)}};
  return true;
}

bool kernel_blocks_value(Reader& in, zarn_compiler::KernelBlocks& blocks) {
  std::string_view step;
  std::size_t step_index = 0;
  if (!in.take('{') || !in.key("step") || !in.string(step) || !name_index(step, kSteps, step_index) || !in.take(',') ||
      !in.key("accumulate") || !in.boolean(blocks.accumulate) || !in.take(',') || !in.key("output") ||
      !kernel_block_value(in, blocks.output) || !in.take(',') || !in.key("inputs") ||
      !in.list([&] { return kernel_block_value(in, blocks.inputs.emplace_back()); })) {
    return false;
  }
  blocks.step = static_cast<zarn_compiler::KernelStep>(step_index);
  return in.take('}');
}

bool command_value(Reader& in, KernelCommand& command) {
  auto& key = command.specialization;
  std::string_view operation;
  std::string_view role;
  if (!in.take('{') || !in.key("tile") || !in.tile(command.tile) || !in.take(',') || !in.key("output") ||
      !in.unsigned_value(command.output) || !in.take(',') || !in.key("inputs") || !in.numbers(command.inputs) ||
      !in.take(',') || !in.key("specialization") || !in.take('{') || !in.key("operation") || !in.string(operation) ||
      !in.take(',') || !in.key("shape") || !in.numbers(key.shape) || !in.take(',') || !in.key("worker_count") ||
      !in.unsigned_value(key.worker_count) || !in.take(',') || !in.key("role") || !in.string(role) || !in.take(',') ||
      !in.key("alignment") || !in.unsigned_value(key.alignment) || !in.take('}')) {
    return false;
  }
  key.operation = operation;
  key.role = role;
  if (in.peek() == ',') {
    if (!in.take(',') || !in.key("blocks") || !kernel_blocks_value(in, command.blocks.emplace())) return false;
  }
  return in.take('}');
}

bool phase_value(Reader& in, Phase& phase) {
  if (!in.take('{')) return false;
  if (in.key_if("Exchange")) {
    Phase::Exchange exchange;
    if (!in.take(':') || !in.take('{') || !in.key("transfers") ||
        !in.list([&] { return transfer_value(in, exchange.transfers.emplace_back()); }) || !in.take('}')) {
      return false;
    }
    phase.value = std::move(exchange);
  } else {
    Phase::Compute compute;
    if (!in.key("Compute") || !in.take('{') || !in.key("op") || !in.unsigned_value(compute.op) || !in.take(',') ||
        !in.key("commands") || !in.list([&] { return command_value(in, compute.commands.emplace_back()); }) ||
        !in.take('}')) {
      return false;
    }
    phase.value = std::move(compute);
  }
  return in.take('}');
}

bool allocation_value(Reader& in, Allocation& allocation) {
  if (!in.take('{') || !in.key("tensor") || !in.unsigned_value(allocation.tensor) || !in.take(',') || !in.key("tile") ||
      !in.tile(allocation.tile) || !in.take(',') || !in.key("address") || !in.unsigned_value(allocation.address) ||
      !in.take(',') || !in.key("size") || !in.unsigned_value(allocation.size) || !in.take(',') || !in.key("live_from") ||
      !in.unsigned_value(allocation.live_from) || !in.take(',') || !in.key("live_until") ||
      !in.unsigned_value(allocation.live_until) || !in.take(',') || !in.key("kind")) {
    return false;
  }
  if (in.peek() == '"') {
    if (!in.literal("\"Home\"")) return false;
    allocation.kind = AllocationKind{AllocationKind::Home{}};
  } else {
    AllocationKind::ExchangeStaging staging;
    if (!in.take('{') || !in.key("ExchangeStaging") || !in.take('{') || !in.key("phase") ||
        !in.unsigned_value(staging.phase) || !in.take('}') || !in.take('}')) {
      return false;
    }
    allocation.kind = AllocationKind{staging};
  }
  return in.take('}');
}

/// `{"layouts": [...], "phases": [...],`: the schedule's head, up to its allocations.
bool head_value(Reader& in, Schedule& schedule) {
  return in.take('{') && in.key("layouts") &&
         in.list([&] { return layout_value(in, schedule.layouts.emplace_back()); }) && in.take(',') &&
         in.key("phases") &&
         in.list([&] { return phase_value(in, schedule.phases.emplace_back()); }, kMaxSchedulePhases) && in.take(',');
}

/// `"allocations": [...], "tile_count": n, "peak_sram": [...]` and the optional layout mode, to the
/// end of the text: the schedule's tail.
bool tail_value(Reader& in, Schedule& schedule) {
  if (!in.key("allocations") ||
      !in.list([&] { return allocation_value(in, schedule.allocations.emplace_back()); }, kMaxScheduleAllocations) ||
      !in.take(',') || !in.key("tile_count") || !in.unsigned_value(schedule.tile_count) || !in.take(',') ||
      !in.key("peak_sram")) {
    return false;
  }
  const bool peaks = in.list([&] {
    std::array<std::uint64_t, 2> pair{};
    if (!in.fixed_numbers(pair) || pair[0] > std::numeric_limits<std::uint16_t>::max() ||
        pair[1] > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    const auto tile = static_cast<std::uint16_t>(pair[0]);
    if (!schedule.peak_sram.empty() && tile <= schedule.peak_sram.rbegin()->first) return false;
    in.note_tile(tile);
    schedule.peak_sram.emplace_hint(schedule.peak_sram.end(), tile, static_cast<std::uint32_t>(pair[1]));
    return true;
  });
  if (!peaks) return false;
  if (in.peek() == ',') {
    std::string_view mode;
    if (!in.take(',') || !in.key("layout") || !in.string(mode)) return false;
    if (mode == "partitioned") {
      schedule.layout = zarn_compiler::LayoutMode::Partitioned;
    } else if (mode != "size") {
      return false;
    }
  }
  return in.take('}') && in.at_end();
}

/// Every tile a record names lies below the tile count.
bool tiles_below(const Reader& in, std::uint16_t tile_count) { return !in.any_tile || in.max_tile < tile_count; }

/// Texts from this size on have their tail read on a second thread.
constexpr std::size_t kSplitBytes = std::size_t{4} << 20;

}  // namespace

std::optional<Schedule> read_schedule_direct(const std::string& text) {
  Reader in(text);
  Schedule schedule;
  if (text.size() >= kSplitBytes) {
    // A second thread finds the first place the tail's key could start and reads the tail from
    // there, beside the head. The split stands only when the head ends exactly there; otherwise (a
    // string that holds the key's text, say) the tail is read after the head as usual.
    constexpr std::string_view kTailKey = "\"allocations\"";
    std::size_t tail_start = text.size();
    Reader tail_in(text, text.size());
    Schedule tail;
    auto tail_read = std::async(std::launch::async | std::launch::deferred, [&] {
      const void* found = memmem(text.data(), text.size(), kTailKey.data(), kTailKey.size());
      if (found == nullptr) return false;
      tail_start = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      tail_in = Reader(text, tail_start);
      // An allocation takes at least 80 bytes of text.
      tail.allocations.reserve(std::min((text.size() - tail_start) / 80, kMaxScheduleAllocations));
      detail::advise_large_pages(tail.allocations.data(), tail.allocations.capacity() * sizeof(Allocation));
      return tail_value(tail_in, tail);
    });
    const bool head_read = head_value(in, schedule);
    in.skip_space();
    const bool tail_ok = tail_read.get();
    if (!head_read) return std::nullopt;
    if (in.offset() == tail_start) {
      if (!tail_ok) return std::nullopt;
      schedule.allocations = std::move(tail.allocations);
      schedule.tile_count = tail.tile_count;
      schedule.peak_sram = std::move(tail.peak_sram);
      schedule.layout = tail.layout;
      if (!tiles_below(in, schedule.tile_count) || !tiles_below(tail_in, schedule.tile_count)) return std::nullopt;
      return schedule;
    }
    if (!tail_value(in, schedule) || !tiles_below(in, schedule.tile_count)) return std::nullopt;
    return schedule;
  }
  if (!head_value(in, schedule) || !tail_value(in, schedule) || !tiles_below(in, schedule.tile_count)) return std::nullopt;
  return schedule;
}

}  // namespace zarn_files
