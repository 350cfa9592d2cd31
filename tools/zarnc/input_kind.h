#pragma once
// What a path given to zarnc holds, told from a glance at it, so that a file given to the wrong
// command can be answered with the command that takes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarnc {

enum class InputKind : std::uint8_t {
  Unknown,
  /// A folder zarnc wrote with -o (it holds manifest.json).
  ZarncFolder,
  Folder,
  /// A JSON object whose first member is "steps" or "graph".
  Graph,
  /// A JSON object whose first member is "layouts".
  Schedule,
  /// A folder's manifest.json (first member "zarnc").
  Manifest,
  /// A JSON array, as exchanges.json and programs.json are.
  List,
};

/// Looks at the path's type and the first 64 KiB of a file, then checks that the whole file is
/// well-formed JSON (a broken file is Unknown); never fails.
InputKind input_kind(const std::string& path);

/// The file a command reads: "graph" (compile, run) or "schedule" (lower).
enum class WantedInput : std::uint8_t { Graph, Schedule };

/// A note for a failure to read `path` as the input of `command` when it holds another kind of
/// input: what it is and which command takes it ("note: ..."). Nothing when it is the kind wanted or
/// when its kind is not known.
std::optional<std::string> wrong_input_note(const std::string& path, std::string_view command, WantedInput wanted);

}  // namespace zarnc
