/*
 * Streams JSON text while choosing, container by container, between one line, one member per line,
 * and a wrapped list of scalars, without holding the whole document. Each open container is a
 * Frame. A frame not yet one member per line keeps its text in text_ and its members' offsets in
 * members_, so check_line can call relayout to rewrite that tail once it grows too long or too
 * deep. flush_decided hands the sink the text before the first undecided frame once text_ reaches
 * flush_bytes_. Calls must nest: key before each object member, begin and end in pairs, finish
 * last.
 */
#include "zarn_files/json_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "zarn_files/json_write.h"

namespace zarn_files {
namespace {

constexpr std::size_t kWidth = kJsonWidth;

}  // namespace

// Writes all of text, retrying after EINTR and after partial writes. Any other failure, or a write
// of zero bytes (stored as EIO), is kept in error_. That stops this loop, and later calls write
// nothing while error_ stays set.
void FdSink::write(std::string_view text) {
  while (error_ == 0 && !text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    if (written == 0) error_ = EIO;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Starts a member of frame and returns the column its value would start at with one member per
// line: indent 4 and the 6-byte key `"id": ` give 4 + 2 + 6 = 12. In the one-per-line form the
// comma, break and key are final. Otherwise ", " and the key are appended, and a Member records
// where separator, key and value begin, for relayout to rewrite.
std::size_t JsonStream::open_member(Frame& frame, std::size_t value_size) {
  text_.reserve(frame.indent + key_.size() + value_size + 8);
  std::size_t column = frame.indent + 2;
  if (frame.form == Form::Lines) {
    text_.put_break(frame.count != 0, frame.indent + 2);
    if (!frame.array) text_.put(key_);
  } else {
    const std::size_t separator = text_.size();
    if (frame.count != 0) text_.put(std::string_view(", ", 2));
    const std::size_t key = text_.size();
    if (!frame.array) text_.put(key_);
    members_.push_back(Member{separator, key, text_.size()});
  }
  if (!frame.array) column += key_.size();
  ++frame.count;
  return column;
}

// Appends one scalar of a wrapped list to out. wrap_line is the column after the last member and
// its comma. With wrap_line 10 and a 3-byte value, 10 + 3 + 2 = 15 is tested against kWidth: the
// value's space, text and trailing comma must fit, or the line breaks first. Offsets are base plus
// the position in out, so relayout can write into scratch_ and still record positions that hold
// once scratch_ replaces text_ from base on.
void JsonStream::wrap_member(Frame& frame, std::string_view text, LayoutText& out, std::vector<Member>& members,
                             std::size_t base) {
  out.reserve(frame.indent + text.size() + 8);
  const std::size_t separator = base + out.size();
  if (frame.count != 0) out.put(',');
  if (frame.wrap_line + text.size() + 2 > kWidth) {
    out.put_break(false, frame.indent + 2);
    frame.wrap_line = frame.indent + 2;
  } else {
    out.put(' ');
    ++frame.wrap_line;
  }
  const std::size_t value = base + out.size();
  // Wrapped members are array elements with no key, so key and value share an offset.
  members.push_back(Member{separator, value, value});
  out.put(text);
  frame.wrap_line += text.size() + 1;
  ++frame.count;
}

// Takes the innermost frame, still on one line, off that line once it is three levels deep or its
// text plus the closing bracket would pass kWidth from its column. An array at depth 1 becomes a
// wrapped list, which is the choice write_value makes for a long scalar list; anything else
// becomes one member per line.
void JsonStream::check_line() {
  const Frame& frame = frames_.back();
  // The one-line form needs its closing bracket too.
  const bool fits = frame.column + (text_.size() - frame.start) + 1 <= kWidth;
  if (frame.depth >= 3 || !fits) relayout(frame.array && frame.depth == 1 ? Form::Wrapped : Form::Lines);
}

// Rebuilds in scratch_ the text of the innermost frames not yet one member per line, then swaps it
// in for that tail of text_. Only the top frame takes form. Each frame below it holds the next
// frame as its open last member, so it becomes one member per line. A member's text runs from its
// value to the next member's separator, so a closed child keeps the one-line text it was checked
// to fit in. The old ", " separators are replaced by put_break.
void JsonStream::relayout(Form form) {
  // The innermost frames not yet one member per line: a run of one-line frames, or one wrapped list.
  const std::size_t top = frames_.size() - 1;
  std::size_t first = top;
  while (first > 0 && frames_[first - 1].form != Form::Lines) --first;
  const std::size_t base = frames_[first].start;
  const std::size_t first_member = frames_[first].first_member;
  scratch_.truncate(0);
  scratch_members_.clear();
  for (std::size_t i = first; i <= top; ++i) {
    Frame& frame = frames_[i];
    const std::size_t begin = frame.first_member;
    // A frame's members end where the open child's begin; its last member is that child.
    const std::size_t end = i < top ? frames_[i + 1].first_member : members_.size();
    const Form new_form = i == top ? form : Form::Lines;
    frame.start = base + scratch_.size();
    // Frames below the top record no members after this, so every frame gets the same first
    // offset; only a wrapped top adds members back, through scratch_members_.
    frame.first_member = first_member;
    scratch_.reserve(1);
    scratch_.put(frame.array ? '[' : '{');
    // wrap_member counts the members it writes, so count starts at zero. It is restored after the
    // loop, which also covers the one-per-line path, which does not count.
    const std::size_t count = frame.count;
    frame.count = 0;
    // Makes the first wrapped member start a new line.
    frame.wrap_line = kWidth;
    for (std::size_t m = begin; m < end; ++m) {
      const Member& member = members_[m];
      const std::size_t value_end = m + 1 < end ? members_[m + 1].separator : text_.size();
      const std::string_view value = text_.view(member.value, value_end);
      if (new_form == Form::Wrapped) {
        wrap_member(frame, value, scratch_, scratch_members_, base);
        continue;
      }
      scratch_.reserve(frame.indent + value_end - member.key + 8);
      scratch_.put_break(m != begin, frame.indent + 2);
      scratch_.put(text_.view(member.key, member.value));
      // The open child's text follows as the next frame's.
      if (i < top && m + 1 == end) break;
      scratch_.put(value);
    }
    frame.count = count;
    frame.form = new_form;
  }
  text_.truncate(base);
  text_.reserve(scratch_.size());
  text_.put(scratch_.view(0, scratch_.size()));
  members_.resize(first_member);
  members_.insert(members_.end(), scratch_members_.begin(), scratch_members_.end());
}

// Once text_ holds flush_bytes_ or more, sends the sink everything before the bracket of the
// outermost frame not yet one member per line, or all the text when there is no such frame. No
// later relayout reaches back past that point. Only the offsets that can still be read are
// shifted: starts of undecided frames, and members_.
void JsonStream::flush_decided() {
  if (text_.size() < flush_bytes_) return;
  std::size_t decided = text_.size();
  for (const Frame& frame : frames_) {
    if (frame.form != Form::Lines) {
      decided = frame.start;
      break;
    }
  }
  // The outermost frame is itself undecided, so nothing is final yet.
  if (decided == 0) return;
  sink_.write(text_.view(0, decided));
  text_.erase_front(decided);
  for (Frame& frame : frames_) {
    if (frame.form != Form::Lines) frame.start -= decided;
  }
  for (Member& member : members_) {
    member.separator -= decided;
    member.key -= decided;
    member.value -= decided;
  }
}

// With no open frame, the scalar is the whole document. In a wrapped list it goes through
// wrap_member. Otherwise it becomes a member and, in a one-line frame, may cause a relayout.
void JsonStream::scalar(std::string_view text) {
  if (frames_.empty()) {
    text_.reserve(text.size());
    text_.put(text);
    return;
  }
  Frame& frame = frames_.back();
  if (frame.form == Form::Wrapped) {
    wrap_member(frame, text, text_, members_, 0);
  } else {
    open_member(frame, text.size());
    text_.put(text);
    if (frame.form == Form::Line) check_line();
  }
  flush_decided();
}

// Opens a container as a member of the current frame, or as the document. The new Frame takes its
// column from open_member, an indent two past its parent's, and its start and first member offset,
// which relayout and flush_decided use. parent is not touched after emplace_back, which can move
// frames_.
void JsonStream::begin(bool array) {
  std::size_t column = 0;
  std::size_t indent = 0;
  if (!frames_.empty()) {
    // A list with a container in it no longer wraps.
    if (frames_.back().form == Form::Wrapped) relayout(Form::Lines);
    Frame& parent = frames_.back();
    column = open_member(parent, 1);
    indent = parent.indent + 2;
  } else {
    text_.reserve(1);
  }
  Frame& frame = frames_.emplace_back();
  frame.array = array;
  frame.indent = indent;
  frame.column = column;
  frame.start = text_.size();
  frame.first_member = members_.size();
  text_.put(array ? '[' : '{');
}

void JsonStream::end() {
  // A copy, because pop_back destroys the element.
  const Frame frame = frames_.back();
  frames_.pop_back();
  // An empty container counts one level, as a scalar counts none. A one-line container that got
  // here fits: every member it took was checked.
  std::size_t depth = frame.depth;
  text_.reserve(frame.indent + 2);
  if (frame.count == 0) {
    depth = 1;
  } else {
    // Its member records go, since its text is now one finished value of its parent.
    members_.resize(frame.first_member);
    if (frame.form != Form::Line) text_.put_break(false, frame.indent);
  }
  text_.put(frame.array ? ']' : '}');
  if (!frames_.empty()) {
    Frame& parent = frames_.back();
    // A closed child of depth 2 makes its parent at least 3, which check_line then takes off one
    // line.
    parent.depth = std::max(parent.depth, depth + 1);
    if (parent.form == Form::Line) check_line();
  }
  flush_decided();
}

// Starts a member whose text the caller writes itself and returns where it starts. The caller then
// reports the value's depth to close_laid_out.
Place JsonStream::open_laid_out() {
  if (frames_.empty()) return Place{};
  // A list with a container in it no longer wraps.
  if (frames_.back().form == Form::Wrapped) relayout(Form::Lines);
  Frame& parent = frames_.back();
  const std::size_t column = open_member(parent, 1);
  // The value is laid out where it starts when its container has one member per line. In a container
  // still on one line this is the same text: if the value is not on one line there, the container
  // does not fit on one line either, and if the value is deep, neither is the container (which
  // `close_laid_out` finds).
  return Place{parent.indent + 2, column, false};
}

// Depth counts as in end, 0 for a scalar, and can push a one-line parent past depth 2 into a
// relayout.
void JsonStream::close_laid_out(std::size_t depth) {
  if (!frames_.empty()) {
    Frame& parent = frames_.back();
    parent.depth = std::max(parent.depth, depth + 1);
    if (parent.form == Form::Line) check_line();
  }
  flush_decided();
}

void JsonStream::begin_object() { begin(false); }
void JsonStream::begin_array() { begin(true); }
void JsonStream::end_object() { end(); }
void JsonStream::end_array() { end(); }

// Stores the key, quoted and followed by ": ", in key_, which the next open_member writes. A plain
// name is built in place: "id" becomes `"id": `, its size plus 4 bytes.
void JsonStream::key(std::string_view name) {
  // The key as it is written: quoted, escaped when it needs to be.
  if (!plain_json_string(name)) {
    key_.clear();
    append_json_string(key_, name);
    key_ += ": ";
    return;
  }
  key_.resize(name.size() + 4);
  key_[0] = '"';
  LayoutText::copy(key_.data() + 1, name.data(), name.size());
  key_[name.size() + 1] = '"';
  key_[name.size() + 2] = ':';
  key_[name.size() + 3] = ' ';
}

void JsonStream::value(std::uint64_t number) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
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

// Non-finite floats become null, since float_text would give "nan" or "inf", which are not JSON.
void JsonStream::value_float(float number) { scalar(std::isfinite(number) ? float_text(number) : "null"); }

void JsonStream::value(std::string_view text) {
  // quoted_ is reused between calls, so no new string is made per value.
  quoted_.clear();
  append_json_string(quoted_, text);
  scalar(quoted_);
}

void JsonStream::null() { scalar("null"); }

// Object members go in the tree's iteration order. Floats are narrowed to float. Any other type
// prints as null.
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

// Writes all buffered text and a newline, whatever frames are still open, and empties text_.
void JsonStream::finish() {
  text_.reserve(1);
  text_.put('\n');
  sink_.write(text_.view(0, text_.size()));
  text_.truncate(0);
}

// flush_bytes sets how much text builds up before its decided part moves into the sink.
std::string stream_json(const Json& document, std::size_t flush_bytes) {
  StringSink sink;
  JsonStream stream(sink, flush_bytes);
  stream.value(document);
  stream.finish();
  return std::move(sink.text());
}

}  // namespace zarn_files
