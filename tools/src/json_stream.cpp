#include "zarn_files/json_stream.h"

#include <charconv>
#include <cmath>

#include "zarn_files/json_write.h"

namespace zarn_files {
namespace {

constexpr std::size_t kWidth = 100;

void append_newline(std::string& out, std::size_t indent) {
  out += '\n';
  out.append(indent, ' ');
}

}  // namespace

void JsonStream::write_top(std::string_view text) { sink_.write(text); }

void JsonStream::append_lines(Frame& frame, std::string_view text) {
  if (frame.streaming) {
    sink_.write(text);
  } else {
    frame.lines += text;
  }
}

std::size_t JsonStream::open_member() {
  Frame& frame = frames_[open_ - 1];
  if (frame.inline_possible) {
    if (frame.count != 0) frame.inline_text += ", ";
    if (!frame.array) {
      frame.inline_text += frame.pending_key;
      frame.inline_text += ": ";
    }
  }
  std::string& prefix = scratch_;
  prefix.clear();
  if (frame.count != 0) prefix += ',';
  append_newline(prefix, frame.indent + 2);
  std::size_t column = frame.indent + 2;
  if (!frame.array) {
    prefix += frame.pending_key;
    prefix += ": ";
    column += frame.pending_key.size() + 2;
  }
  append_lines(frame, prefix);
  ++frame.count;
  return column;
}

void JsonStream::commit_multiline() {
  for (std::size_t i = open_; i > 0 && !frames_[i - 1].multiline; --i) {
    Frame& frame = frames_[i - 1];
    frame.multiline = true;
    frame.inline_possible = false;
    frame.wrap_possible = false;
  }
  // From the outside in, every multi-line frame whose surroundings stream starts streaming.
  for (std::size_t i = 0; i < open_; ++i) {
    Frame& frame = frames_[i];
    if (frame.streaming) continue;
    if (!frame.multiline || (i != 0 && !frames_[i - 1].streaming)) break;
    sink_.write(frame.lines);
    frame.lines.clear();
    frame.streaming = true;
  }
}

namespace {

/// True when the frame's one-line form can no longer be its own layout, and it is not a list of
/// scalars (which would wrap instead): it takes several lines.
template <typename Frame>
bool must_take_lines(const Frame& frame) {
  if (frame.multiline) return false;
  if (frame.depth >= 3) return true;
  const bool fits = frame.inline_possible && frame.column + frame.inline_text.size() + 1 <= kWidth;
  return !fits && (frame.depth >= 2 || !frame.array);
}

template <typename Frame>
void add_wrapped(Frame& frame, std::string_view text) {
  if (!frame.array || !frame.wrap_possible) return;
  if (frame.count > 1) frame.wrapped += ',';
  if (frame.wrap_line + text.size() + 2 > kWidth) {
    append_newline(frame.wrapped, frame.indent + 2);
    frame.wrap_line = frame.indent + 2;
  } else {
    frame.wrapped += ' ';
    ++frame.wrap_line;
  }
  frame.wrapped += text;
  frame.wrap_line += text.size() + 1;
}

}  // namespace

void JsonStream::scalar(std::string_view text) {
  if (open_ == 0) {
    write_top(text);
    return;
  }
  open_member();
  Frame& frame = frames_[open_ - 1];
  if (frame.inline_possible) {
    frame.inline_text += text;
    if (frame.inline_text.size() + 1 > kWidth) frame.inline_possible = false;
  }
  append_lines(frame, text);
  add_wrapped(frame, text);
  if (must_take_lines(frame)) commit_multiline();
}

void JsonStream::begin(bool array) {
  std::size_t column = 0;
  std::size_t indent = 0;
  if (open_ != 0) {
    column = open_member();
    indent = frames_[open_ - 1].indent + 2;
  }
  // Frames are reused, so their buffers keep what they have grown to.
  if (open_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[open_++];
  frame.array = array;
  frame.indent = indent;
  frame.column = column;
  frame.depth = 1;
  frame.count = 0;
  frame.multiline = false;
  frame.streaming = false;
  frame.inline_possible = true;
  frame.inline_text.assign(array ? "[" : "{");
  frame.lines.assign(frame.inline_text);
  frame.wrap_possible = true;
  frame.wrapped.assign("[");
  frame.wrap_line = kWidth;
}

void JsonStream::end() {
  Frame& frame = frames_[--open_];
  const std::string_view close = frame.array ? "]" : "}";
  // An empty container counts one level, as a scalar counts none.
  if (frame.count == 0) {
    const std::string_view empty = frame.array ? "[]" : "{}";
    if (open_ == 0) {
      write_top(empty);
    } else {
      child_closed(empty, empty, true, 1);
    }
    return;
  }
  std::string ending(1, '\n');
  ending.append(frame.indent, ' ');
  ending += close;
  if (frame.streaming) {
    sink_.write(ending);
    if (open_ != 0) child_closed({}, {}, false, frame.depth);
    return;
  }
  const bool one_line_usable = frame.inline_possible && frame.depth <= 2;
  if (one_line_usable) frame.inline_text += close;
  const bool one_line = !frame.multiline && one_line_usable && frame.column + frame.inline_text.size() <= kWidth;
  std::string& text = one_line ? frame.inline_text
                      : (frame.array && frame.depth == 1 && frame.wrap_possible) ? frame.wrapped
                                                                                   : frame.lines;
  if (!one_line) text += ending;
  if (open_ == 0) {
    write_top(text);
    return;
  }
  child_closed(text, frame.inline_text, one_line_usable, frame.depth);
}

void JsonStream::child_closed(std::string_view text, std::string_view inline_text, bool inline_usable,
                              std::size_t depth) {
  Frame& frame = frames_[open_ - 1];
  frame.depth = std::max(frame.depth, depth + 1);
  if (frame.inline_possible) {
    if (inline_usable && frame.depth <= 2) {
      frame.inline_text += inline_text;
      if (frame.inline_text.size() + 1 > kWidth) frame.inline_possible = false;
    } else {
      frame.inline_possible = false;
    }
  }
  append_lines(frame, text);
  frame.wrap_possible = false;  // only lists of scalars wrap
  if (must_take_lines(frame)) commit_multiline();
}

void JsonStream::begin_object() { begin(false); }
void JsonStream::begin_array() { begin(true); }
void JsonStream::end_object() { end(); }
void JsonStream::end_array() { end(); }

void JsonStream::key(std::string_view name) {
  // The key as it is written: quoted, escaped when it needs to be.
  std::string& text = frames_[open_ - 1].pending_key;
  text.clear();
  bool plain = true;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    plain = plain && byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  }
  if (plain) {
    text += '"';
    text += name;
    text += '"';
  } else {
    append_json_string(text, name);
  }
}

void JsonStream::value(std::uint64_t number) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  scalar(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void JsonStream::value(std::int64_t number) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  scalar(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void JsonStream::value(bool flag) { scalar(flag ? "true" : "false"); }

void JsonStream::value_float(float number) { scalar(std::isfinite(number) ? float_text(number) : "null"); }

void JsonStream::value(std::string_view text) {
  std::string quoted;
  append_json_string(quoted, text);
  scalar(quoted);
}

void JsonStream::null() { scalar("null"); }

void JsonStream::value(const Json& tree) {
  switch (tree.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : tree.items()) {
        key(name);
        value(member);
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& element : tree) value(element);
      end_array();
      return;
    case Json::value_t::boolean: value(tree.get<bool>()); return;
    case Json::value_t::string: value(std::string_view(tree.get_ref<const std::string&>())); return;
    case Json::value_t::number_unsigned: value(tree.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: value(tree.get<std::int64_t>()); return;
    case Json::value_t::number_float: {
      const double number = tree.get<double>();
      scalar(std::isfinite(number) ? float_text(static_cast<float>(number)) : "null");
      return;
    }
    default: null(); return;
  }
}

void JsonStream::finish() { sink_.write("\n"); }

std::string stream_json(const Json& document) {
  StringSink sink;
  JsonStream stream(sink);
  stream.value(document);
  stream.finish();
  return std::move(sink.text());
}

}  // namespace zarn_files
