#pragma once
/// Writing documents as a stream of values, with exactly the text `write_json` gives for the same
/// document, but without building the document first: containers are laid out as they close, and text
/// goes to the sink as soon as the layout of everything before it is decided.
///
/// The layout is `write_json`'s: a container nested at most two levels deep that fits in 100 columns
/// stays on one line; a longer list of scalars wraps at 100 columns; anything else has one member per
/// line, indented by two spaces per level. A container is known to take several lines once it holds a
/// container that itself holds one (its depth passes 2), or once it is two levels deep and too long
/// for its line; from then on it and every container around it are written out as they go. So only
/// the containers still open whose layout is undecided (a short record, a list of numbers) are held in
/// memory, never the document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_files/json_document.h"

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

/// The writer. Calls must form one well-nested document: in an object every value follows a `key`.
/// `finish` closes the document with its newline.
class JsonStream {
 public:
  explicit JsonStream(JsonSink& sink) : sink_(sink) {}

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
  /// Writes the closing newline; the document must be complete.
  void finish();

 private:
  struct Frame {
    bool array = false;
    std::size_t indent = 0;
    /// Where the container starts on its line.
    std::size_t column = 0;
    /// 1 + the deepest child's depth; 1 while every child is a scalar or empty.
    std::size_t depth = 1;
    std::size_t count = 0;
    /// Decided to take several lines (and so is every frame around it).
    bool multiline = false;
    /// Its text goes straight to the sink (it and every frame around it are multi-line).
    bool streaming = false;
    /// The one-line form so far, kept while it can still be used.
    bool inline_possible = true;
    std::string inline_text;
    /// The multi-line form so far (from the opening bracket), when not streaming.
    std::string lines;
    /// The wrapped form of a list of scalars so far, and the length of its last line.
    bool wrap_possible = true;
    std::string wrapped;
    std::size_t wrap_line = 0;
    /// The key of the member being written (objects), quoted and escaped.
    std::string pending_key;
  };

  /// Writes the separator, line break and key of the next member of the innermost frame; returns the
  /// column at which the member's value starts in the multi-line form.
  std::size_t open_member();
  /// A scalar's text as the next member.
  void scalar(std::string_view text);
  void begin(bool array);
  void end();
  /// The multi-line text of `frame` so far goes to the sink, if it streams.
  void append_lines(Frame& frame, std::string_view text);
  /// Marks the innermost frame and every frame around it multi-line, and starts streaming from the
  /// outside in.
  void commit_multiline();
  /// The closed child's final text and one-line text are added to the frame around it.
  void child_closed(std::string_view text, std::string_view inline_text, bool inline_usable, std::size_t depth);
  void write_top(std::string_view text);

  JsonSink& sink_;
  /// frames_[0 .. open_) are the open containers, outermost first; the rest are kept for reuse.
  std::vector<Frame> frames_;
  std::size_t open_ = 0;
  std::string scratch_;
};

/// `write_json`'s text of the tree, made by streaming it (for tests and small documents).
std::string stream_json(const Json& document);

}  // namespace zarn_files
