#pragma once
/// Laying out a value directly as text, exactly as `write_json` lays it out, for writers that know
/// the shape of what they write (the records of the large documents).
///
/// `write_json`'s layout: a container nested at most two levels deep that fits in 100 columns from
/// where it starts stays on one line; a longer list of scalars wraps at 100 columns; anything else
/// has one member per line, indented by two spaces per level. A writer that knows a record's depth
/// up front picks the form at once: one line only when the depth allows it and the text fits,
/// otherwise one member per line, with every member laid out again at its own place.

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

namespace zarn_files {

/// The width `write_json` fits lines to.
inline constexpr std::size_t kJsonWidth = 100;

namespace layout_detail {

/// ",\n" and spaces: every member separator and indentation is a slice of it, copied in blocks of 32
/// bytes (a `LayoutText` has room after its end for the last block's extra bytes).
inline constexpr std::size_t kMaxIndentSlice = 256;
inline constexpr std::size_t kBlock = 32;
struct SeparatorText {
  char text[2 + kMaxIndentSlice + kBlock];
};
inline constexpr SeparatorText kSeparator = [] {
  SeparatorText made{};
  made.text[0] = ',';
  made.text[1] = '\n';
  for (std::size_t i = 2; i < sizeof made.text; ++i) made.text[i] = ' ';
  return made;
}();

/// The bytes a JSON string cannot hold as they are: controls, quote, backslash and every non-ASCII
/// byte (the escaping writer decides how each is written).
struct ByteTable {
  unsigned char byte[256];
};
inline constexpr ByteTable kNeedsEscape = [] {
  ByteTable made{};
  for (unsigned c = 0; c < 256; ++c) made.byte[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ? 1 : 0;
  return made;
}();

}  // namespace layout_detail

/// Whether `text` can be written between quotes as it is.
inline bool plain_json_string(std::string_view text) {
  unsigned escaped = 0;
  for (const char c : text) escaped |= layout_detail::kNeedsEscape.byte[static_cast<unsigned char>(c)];
  return escaped == 0;
}

/// Text with appends that do not check for room: `reserve` makes room first.
class LayoutText {
 public:
  /// Bytes that may be written past the reserved room (and are then overwritten or dropped).
  static constexpr std::size_t kSlack = 64;

  LayoutText() = default;
  /// A moved-from text is empty, with no room.
  LayoutText(LayoutText&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  LayoutText& operator=(LayoutText&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  LayoutText(const LayoutText&) = delete;
  LayoutText& operator=(const LayoutText&) = delete;
  ~LayoutText() = default;

  std::size_t size() const { return size_; }
  std::string_view view(std::size_t from, std::size_t to) const { return {data_.get() + from, to - from}; }
  /// Room for `extra` more bytes, and for writing up to `kSlack` bytes beyond them.
  void reserve(std::size_t extra) {
    if (capacity_ - size_ < extra + kSlack) grow(extra + kSlack);
  }
  void put(char c) { data_[size_++] = c; }
  void put(std::string_view text) {
    copy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
  }
  /// A number in decimal (room for 20 bytes must be reserved).
  void put_number(std::uint64_t number) {
    size_ = static_cast<std::size_t>(std::to_chars(end(), end() + 20, number).ptr - data_.get());
  }
  /// A line break and `indent` spaces, after a comma when `comma` (room for `indent + 2` bytes must
  /// be reserved).
  void put_break(bool comma, std::size_t indent) {
    using layout_detail::kBlock;
    if (indent > layout_detail::kMaxIndentSlice) {
      if (comma) put(',');
      put('\n');
      for (std::size_t i = 0; i < indent; ++i) put(' ');
      return;
    }
    // Whole blocks, which may write up to kBlock - 1 bytes past the end (within the slack).
    const char* from = layout_detail::kSeparator.text + (comma ? 0 : 1);
    const std::size_t count = indent + (comma ? 2 : 1);
    char* to = end();
    for (std::size_t done = 0; done < count; done += kBlock) std::memcpy(to + done, from + done, kBlock);
    size_ += count;
  }
  /// Copies `count` bytes, short ones without a call into the C library: most texts are a few bytes
  /// long.
  static void copy(char* to, const char* from, std::size_t count) {
    if (count >= 8 && count <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4 && count < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + count - 4, from + count - 4, 4);
    } else if (count < 4) {
      for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
    } else if (count <= 32) {
      std::memcpy(to, from, 16);
      std::memcpy(to + count - 16, from + count - 16, 16);
    } else {
      std::memcpy(to, from, count);
    }
  }
  /// Room for text written in place.
  char* end() { return data_.get() + size_; }
  void truncate(std::size_t size) { size_ = size; }
  void erase_front(std::size_t count);

 private:
  void grow(std::size_t extra);
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Where a value goes: the indentation of its lines, the column at which it starts, and whether it
/// sits in a container written on one line (and so is on one line too).
struct Place {
  std::size_t indent = 0;
  std::size_t column = 0;
  bool inline_only = false;
  bool operator==(const Place&) const = default;
};

/// An object key as it is written, quoted with ": " after it: `"tile"_key`.
template <std::size_t N>
struct QuotedKey {
  char text[N + 3]{};
  constexpr QuotedKey(const char (&name)[N]) {  // NOLINT(google-explicit-constructor): literal operator
    text[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) text[i + 1] = name[i];
    text[N] = '"';
    text[N + 1] = ':';
    text[N + 2] = ' ';
  }
};
template <QuotedKey Key>
constexpr std::string_view operator""_key() {
  return {Key.text, sizeof Key.text};
}

/// The number of decimal digits of `number`.
inline std::size_t decimal_length(std::uint64_t number) {
  static constexpr std::uint64_t kPowers[] = {1ull,
                                              10ull,
                                              100ull,
                                              1000ull,
                                              10000ull,
                                              100000ull,
                                              1000000ull,
                                              10000000ull,
                                              100000000ull,
                                              1000000000ull,
                                              10000000000ull,
                                              100000000000ull,
                                              1000000000000ull,
                                              10000000000000ull,
                                              100000000000000ull,
                                              1000000000000000ull,
                                              10000000000000000ull,
                                              100000000000000000ull,
                                              1000000000000000000ull,
                                              10000000000000000000ull};
  // log10 from the bit width (1233 / 4096 is just above log10(2)), then one correction.
  // (0 has the digits of 1, and setting the lowest bit changes no other number's digit count.)
  const std::uint64_t odd = number | 1;
  const auto guess = static_cast<std::size_t>((std::bit_width(odd) * 1233) >> 12);
  return guess + (odd >= kPowers[guess] ? 1 : 0);
}

/// The length of `text` quoted and escaped.
std::size_t json_string_length(std::string_view text);

/// Appends `text` quoted, escaped as `write_json` escapes it.
void put_json_string(LayoutText& out, std::string_view text);

template <typename Numbers>
void lay_out_numbers(LayoutText& out, Place place, const Numbers& numbers);

/// The text a container was last laid out as, with the value it was made from and its place. Where
/// consecutive records repeat a member (the specialization of one kernel command after another), the
/// writer copies the text instead of laying the member out again: a container's text depends on
/// nothing but its value and its place. `Value` needs `==`.
template <typename Value>
struct LaidOutCache {
  Value value{};
  Place place;
  std::string text;
  bool filled = false;
};

/// Where a run of members goes: their container's indentation and form, and whether a member comes
/// before them. Their text depends on nothing else but their values.
struct MemberRun {
  std::size_t indent = 0;
  bool lines = false;
  bool after_member = false;
  bool operator==(const MemberRun&) const = default;
};

/// The text a run of members was last written as, with the value they were made from, where they
/// went and how many they were: where consecutive records share all but their first members (the
/// allocations of one tensor on one tile after another), the rest is copied.
template <typename Value>
struct MembersCache {
  Value value{};
  MemberRun run;
  std::string text;
  std::size_t count = 0;
  bool filled = false;
};

/// The members of one container, in a form chosen when it is opened: on one line, or one member per
/// line. Keys are `_key`s, or empty in an array.
class MemberWriter {
 public:
  MemberWriter(LayoutText& out, char open, bool lines, std::size_t indent)
      : out_(out), lines_(lines), indent_(indent) {
    out.reserve(1);
    out.put(open);
  }
  /// Starts the next member with its key; returns where its value goes.
  Place next(std::string_view key) {
    out_.reserve(indent_ + key.size() + 4);
    if (lines_) {
      out_.put_break(count_ != 0, indent_ + 2);
    } else if (count_ != 0) {
      out_.put(',');
      out_.put(' ');
    }
    out_.put(key);
    ++count_;
    return Place{indent_ + 2, indent_ + 2 + key.size(), !lines_};
  }
  void number(std::string_view key, std::uint64_t value) {
    next(key);
    out_.reserve(20);
    out_.put_number(value);
  }
  void string(std::string_view key, std::string_view text) {
    next(key);
    put_json_string(out_, text);
  }
  void boolean(std::string_view key, bool value) {
    next(key);
    out_.reserve(5);
    out_.put(value ? std::string_view("true") : std::string_view("false"));
  }
  template <typename Numbers>
  void numbers(std::string_view key, const Numbers& values) {
    lay_out_numbers(out_, next(key), values);
  }
  /// A member that is a container of `depth` levels whose members `body` gives (see
  /// `lay_out_container`).
  template <typename Body>
  void container(std::string_view key, bool array, std::size_t depth, Body&& body);
  /// `container`, for a member made from `value` by `body`: copied from `cache` when the cache holds
  /// the same value at the same place, else laid out and kept there.
  template <typename Value, typename Body>
  void cached_container(std::string_view key, bool array, std::size_t depth, const Value& value,
                        LaidOutCache<Value>& cache, Body&& body);
  /// The members `body(*this)` writes, made from `value`: copied from `cache` when the cache holds the
  /// same value written where they go now, else written and kept there.
  template <typename Value, typename Body>
  void cached_members(const Value& value, MembersCache<Value>& cache, Body&& body);
  void close(char bracket) {
    out_.reserve(indent_ + 2);
    if (lines_ && count_ != 0) out_.put_break(false, indent_);
    out_.put(bracket);
  }
  std::size_t count() const { return count_; }

 private:
  LayoutText& out_;
  bool lines_;
  std::size_t indent_;
  std::size_t count_ = 0;
};

/// Measures the one-line text of a container's members, with the methods of `MemberWriter`.
class MemberMeasure {
 public:
  void next(std::string_view key) {
    size_ += key.size() + (count_ != 0 ? 2 : 0);
    ++count_;
  }
  void number(std::string_view key, std::uint64_t value) {
    next(key);
    size_ += decimal_length(value);
  }
  void string(std::string_view key, std::string_view text) {
    next(key);
    size_ += json_string_length(text);
  }
  void boolean(std::string_view key, bool value) {
    next(key);
    size_ += value ? 4 : 5;
  }
  template <typename Numbers>
  void numbers(std::string_view key, const Numbers& values) {
    next(key);
    size_ += 2;
    bool first = true;
    for (const auto value : values) {
      size_ += decimal_length(static_cast<std::uint64_t>(value)) + (first ? 0 : 2);
      first = false;
    }
  }
  template <typename Body>
  void container(std::string_view key, bool /*array*/, std::size_t /*depth*/, Body&& body) {
    next(key);
    MemberMeasure members;
    body(members);
    size_ += members.size();
  }
  template <typename Value, typename Body>
  void cached_container(std::string_view key, bool array, std::size_t depth, const Value& /*value*/,
                        LaidOutCache<Value>& /*cache*/, Body&& body) {
    container(key, array, depth, body);
  }
  template <typename Value, typename Body>
  void cached_members(const Value& /*value*/, MembersCache<Value>& /*cache*/, Body&& body) {
    body(*this);
  }
  /// The container's one-line length, brackets included.
  std::size_t size() const { return size_ + 2; }
  std::size_t count() const { return count_; }

 private:
  std::size_t size_ = 0;
  std::size_t count_ = 0;
};

/// An object (or an array of containers) whose members `body(members)` writes, laid out at `place`.
/// `depth` is its nesting depth as `write_json` counts it: 1 + its deepest member's, where a scalar
/// counts 0 and an empty container 1. `body` is a generic callable: it is given a `MemberMeasure`
/// first when the one-line form is possible and then a `MemberWriter`, and must give the same members
/// to both.
template <typename Body>
void lay_out_container(LayoutText& out, Place place, bool array, std::size_t depth, Body&& body) {
  bool lines = !place.inline_only;
  if (lines && depth <= 2) {
    MemberMeasure measure;
    body(measure);
    lines = measure.count() != 0 && place.column + measure.size() > kJsonWidth;
  }
  MemberWriter members(out, array ? '[' : '{', lines, place.indent);
  body(members);
  members.close(array ? ']' : '}');
}

template <typename Body>
void MemberWriter::container(std::string_view key, bool array, std::size_t depth, Body&& body) {
  lay_out_container(out_, next(key), array, depth, body);
}

template <typename Value, typename Body>
void MemberWriter::cached_container(std::string_view key, bool array, std::size_t depth, const Value& value,
                                    LaidOutCache<Value>& cache, Body&& body) {
  const Place place = next(key);
  if (cache.filled && cache.place == place && cache.value == value) {
    out_.reserve(cache.text.size());
    out_.put(cache.text);
    return;
  }
  const std::size_t start = out_.size();
  lay_out_container(out_, place, array, depth, body);
  cache.value = value;
  cache.place = place;
  cache.text.assign(out_.view(start, out_.size()));
  cache.filled = true;
}

template <typename Value, typename Body>
void MemberWriter::cached_members(const Value& value, MembersCache<Value>& cache, Body&& body) {
  const MemberRun run{indent_, lines_, count_ != 0};
  if (cache.filled && cache.run == run && cache.value == value) {
    out_.reserve(cache.text.size());
    out_.put(cache.text);
    count_ += cache.count;
    return;
  }
  const std::size_t start = out_.size();
  const std::size_t count = count_;
  body(*this);
  cache.value = value;
  cache.run = run;
  cache.text.assign(out_.view(start, out_.size()));
  cache.count = count_ - count;
  cache.filled = true;
}

template <typename Body>
void lay_out_object(LayoutText& out, Place place, std::size_t depth, Body&& body) {
  lay_out_container(out, place, false, depth, body);
}

/// A list of unsigned numbers laid out at `place`: on one line when it fits, else wrapped.
template <typename Numbers>
void lay_out_numbers(LayoutText& out, Place place, const Numbers& numbers) {
  // On one line a list takes at least 3 columns per number ("[1]", "[1, 2]"); a list that cannot fit
  // even so is wrapped without trying.
  const std::size_t count = std::ranges::size(numbers);
  if (place.inline_only || count == 0 || place.column + 3 * count <= kJsonWidth) {
    const std::size_t start = out.size();
    out.reserve(1);
    out.put('[');
    bool first = true;
    for (const auto number : numbers) {
      out.reserve(22);
      if (!first) {
        out.put(',');
        out.put(' ');
      }
      first = false;
      out.put_number(static_cast<std::uint64_t>(number));
    }
    out.reserve(1);
    out.put(']');
    if (place.inline_only || first || place.column + (out.size() - start) <= kJsonWidth) return;
    out.truncate(start);
  }
  // Wrapped: as many per line as fit.
  out.reserve(1);
  out.put('[');
  std::size_t line = kJsonWidth;
  bool first = true;
  for (const auto number : numbers) {
    const std::size_t length = decimal_length(static_cast<std::uint64_t>(number));
    out.reserve(place.indent + length + 4);
    if (!first) out.put(',');
    first = false;
    if (line + length + 2 > kJsonWidth) {
      out.put_break(false, place.indent + 2);
      line = place.indent + 2;
    } else {
      out.put(' ');
      ++line;
    }
    out.put_number(static_cast<std::uint64_t>(number));
    line += length + 1;
  }
  out.reserve(place.indent + 2);
  out.put_break(false, place.indent);
  out.put(']');
}

}  // namespace zarn_files
