/*
 * Grows and trims the raw character buffer of a LayoutText, and measures or writes JSON string
 * literals, taking a shortcut for strings that need no escaping.
 */
#include "zarn_files/json_layout.h"

#include <algorithm>

#include "zarn_files/json_write.h"

namespace zarn_files {

void LayoutText::grow(std::size_t extra) {
  // At least doubles, so repeated small puts stay amortised, and never goes below 4096 bytes: an
  // empty buffer given 10 extra bytes gets 4096.
  const std::size_t capacity = std::max({capacity_ * 2, size_ + extra, std::size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void LayoutText::erase_front(std::size_t count) {
  // `count` must not exceed `size_`; the remaining bytes move to the front.
  std::memmove(data_.get(), data_.get() + count, size_ - count);
  size_ -= count;
}

std::size_t json_string_length(std::string_view text) {
  // A plain string is written unchanged between two quotes, so its length is its size plus 2; any
  // other string is escaped once just to measure it.
  if (plain_json_string(text)) return text.size() + 2;
  std::string escaped;
  append_json_string(escaped, text);
  return escaped.size();
}

void put_json_string(LayoutText& out, std::string_view text) {
  if (plain_json_string(text)) {
    out.reserve(text.size() + 2);
    out.put('"');
    out.put(text);
    out.put('"');
    return;
  }
  std::string escaped;
  append_json_string(escaped, text);
  out.reserve(escaped.size());
  out.put(escaped);
}

}  // namespace zarn_files
