#pragma once
/// Writing documents as a stream of values, with exactly the text `write_json` gives for the same
/// document, but without building the document first.
///
/// The layout is `write_json`'s: a container nested at most two levels deep that fits in 100 columns
/// stays on one line; a longer list of scalars wraps at 100 columns; anything else has one member per
/// line, indented by two spaces per level. Each container is written once, in the form it can still
/// take: on one line while it fits, then wrapped or one member per line from the moment it no longer
/// fits or holds a container that holds a container. Switching form rewrites only the text of the
/// containers still on one line (at most a line's worth per open container) or of the wrapped list
/// that switches; everything before it goes to the sink in blocks. So the stream holds one block of
/// text and the open containers, never the document. A writer that knows a value's shape can lay it
/// out whole instead (`laid_out`, json_layout.h), which costs a fraction of one call per member.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_files/json_document.h"
#include "zarn_files/json_layout.h"

namespace zarn_files {

/// Where a stream's text goes.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void write(std::string_view text) = 0;
};

/// Appends to a string.
class StringSink final : public JsonSink {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

/// Writes to an open file descriptor (a file, a pipe, standard output) as the text comes; after a
/// failed write it writes nothing more and keeps the failure.
class FdSink final : public JsonSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view text) override;
  /// 0 while every write succeeded, else the `errno` of the first that failed.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

/// The writer. Calls must form one well-nested document: in an object every value follows a `key`.
/// `finish` closes the document with its newline.
class JsonStream {
 public:
  /// Text goes to the sink in blocks of about `flush_bytes` (and all of it at `finish`).
  explicit JsonStream(JsonSink& sink, std::size_t flush_bytes = std::size_t{1} << 18)
      : sink_(sink), flush_bytes_(flush_bytes) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void value(std::uint64_t number);
  void value(std::int64_t number);
  void value(std::uint32_t number) { value(std::uint64_t{number}); }
  void value(std::uint16_t number) { value(std::uint64_t{number}); }
  void value(std::uint8_t number) { value(std::uint64_t{number}); }
  void value(bool flag);
  /// A single-precision number, written with `float_text` (non-finite values as null).
  void value_float(float number);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void null();
  /// A whole value given as a tree (for small parts of a document).
  void value(const Json& tree);
  /// A container its writer lays out: `write(LayoutText&, Place)` appends the text `write_json` gives
  /// it at that place (see json_layout.h). `depth` is its nesting depth as `write_json` counts it (1
  /// for a container of scalars or an empty one).
  template <typename Write>
  void laid_out(std::size_t depth, Write&& write) {
    const Place place = open_laid_out();
    write(text_, place);
    close_laid_out(depth);
  }
  /// Writes the closing newline and gives the sink the rest of the text; the document must be
  /// complete. Nothing of a document reaches the sink for certain before this.
  void finish();

 private:
  /// The form a container's text has in `text_`.
  enum class Form : std::uint8_t {
    /// On one line, as long as it fits and is nested at most two levels deep.
    Line,
    /// A list of scalars too long for one line, wrapped at 100 columns.
    Wrapped,
    /// One member per line (final; so is every container around it).
    Lines,
  };
  struct Frame {
    bool array = false;
    Form form = Form::Line;
    std::size_t indent = 0;
    /// Where the container starts on its line when it is a member of a container with one member per
    /// line (where `write_json` decides whether its one-line form fits).
    std::size_t column = 0;
    /// 1 + the deepest child's depth; 1 while every child is a scalar or empty.
    std::size_t depth = 1;
    std::size_t count = 0;
    /// Offset of its opening bracket in `text_` (Line and Wrapped).
    std::size_t start = 0;
    /// Wrapped: the length of the current line.
    std::size_t wrap_line = 0;
    /// Index of its first member in `members_` (Line and Wrapped).
    std::size_t first_member = 0;
  };
  /// Where a member of a Line or Wrapped container lies in `text_`: its separator (the end of the
  /// member before), its key (objects; for arrays the same as `value`) and its value.
  struct Member {
    std::size_t separator = 0;
    std::size_t key = 0;
    std::size_t value = 0;
  };

  /// Writes the separator, line break and key of the next member of `frame` (not Wrapped), with room
  /// for a value of `value_size` bytes after them; returns the column of the member's value when the
  /// frame has one member per line.
  std::size_t open_member(Frame& frame, std::size_t value_size);
  /// A scalar's text as the next member.
  void scalar(std::string_view text);
  /// Opens a member for a value laid out by its writer; returns its place.
  Place open_laid_out();
  void close_laid_out(std::size_t depth);
  void wrap_member(Frame& frame, std::string_view text, LayoutText& out, std::vector<Member>& members, std::size_t base);
  void begin(bool array);
  void end();
  /// Checks the innermost frame, on one line, after a member was added.
  void check_line();
  /// Rewrites the innermost frames that are not yet one member per line: the innermost one in `form`,
  /// the others around it one member per line.
  void relayout(Form form);
  /// Gives the sink the text before the first container whose form may still change.
  void flush_decided();

  JsonSink& sink_;
  std::size_t flush_bytes_;
  LayoutText text_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  /// The key of the next member, quoted and escaped, with the ": " after it.
  std::string key_;
  /// A string value, quoted.
  std::string quoted_;
  /// The rewritten text and members of a relayout.
  LayoutText scratch_;
  std::vector<Member> scratch_members_;
};

/// `write_json`'s text of the tree, made by streaming it (for tests and small documents).
std::string stream_json(const Json& document, std::size_t flush_bytes = std::size_t{1} << 18);

}  // namespace zarn_files
