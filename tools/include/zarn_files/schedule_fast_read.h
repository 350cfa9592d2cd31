#pragma once
/// Reading schedule files quickly, with the careful reader's verdicts.
///
/// `read_schedule_text` first tries a fast path, and only when that path is not sure of the document
/// does the careful reader (`parse_json`, then `read_schedule`) run, so every malformed file still
/// gets exactly its message (file, JSON path, line and column, the limits), and every file that
/// reads gives the same `Schedule` either way. The fast path has two readers, each at least as strict
/// as `read_schedule`:
/// - the direct reader builds the records in one pass over the text, for files whose members stand
///   in the order zarnc writes them (every file zarnc writes): about 1 GB/s, and no document;
/// - then simdjson's parser and a walk of its document, for members in any order.

#include <optional>
#include <string_view>

#include "zarn_compiler/schedule.h"
#include "zarn_files/json_document.h"

namespace zarn_files {

/// The schedule, when the direct reader accepts the text: JSON whitespace anywhere, integers written
/// as plain digits, strings of printable ASCII without escapes, every record's members in the order
/// zarnc writes them (the optional ones in their place). Nothing otherwise. Never accepts a text that
/// `read_schedule` over `parse_json` refuses.
std::optional<zarn_compiler::Schedule> read_schedule_direct(const std::string& text);

/// The schedule, when the fast path accepts the text; nothing otherwise (the careful reader then
/// decides). Never accepts a text that `read_schedule` over `parse_json` refuses.
std::optional<zarn_compiler::Schedule> read_schedule_fast(std::string_view text);

/// The same, for a string that may have room past its end: when its capacity leaves 64 bytes spare (as
/// `read_text_file` gives), it is parsed in place.
std::optional<zarn_compiler::Schedule> read_schedule_fast(const std::string& text);

/// The schedule file's records, or the careful reader's error naming `file`.
FileResult<zarn_compiler::Schedule> read_schedule_text(const std::string& text, std::string_view file);

}  // namespace zarn_files
