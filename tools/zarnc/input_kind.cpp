/*
 * Classifies a path given to zarnc by its filesystem type and, for a regular file, by the first
 * key of its JSON text, then turns a mismatch between that kind and the input a command wants into
 * a one-line note. input_kind reads at most 64 KiB to pick a kind from the first member, then
 * parses the whole file only to confirm it is well-formed. wrong_input_note maps each kind to a
 * message naming the command that takes it.
 */
#include "input_kind.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zarn_platform/format.h"

namespace zarnc {

using zarn_platform::format;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The kind of a JSON text from its first member (or its first character).
InputKind text_kind(std::string_view text) {
  // Skips a UTF-8 byte order mark, so a file saved with one is still classified by its first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  // Empty or all-whitespace text, including an empty file where gcount is 0, is Unknown.
  if (at == text.size()) return InputKind::Unknown;
  if (text[at] == '[') return InputKind::List;
  if (text[at] != '{') return InputKind::Unknown;
  ++at;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at == text.size() || text[at] != '"') return InputKind::Unknown;
  // Only the first key is read and its value is never looked at: for {"steps": ...} the key is
  // steps, which gives Graph.
  const std::size_t end = text.find('"', at + 1);
  if (end == std::string_view::npos) return InputKind::Unknown;
  const std::string_view key = text.substr(at + 1, end - at - 1);
  if (key == "layouts") return InputKind::Schedule;
  if (key == "steps" || key == "graph") return InputKind::Graph;
  if (key == "zarnc") return InputKind::Manifest;
  return InputKind::Unknown;
}

}  // namespace

InputKind input_kind(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A missing path, or one whose status can't be read, is Unknown rather than an error.
  if (error) return InputKind::Unknown;
  if (std::filesystem::is_directory(status)) {
    // If checking manifest.json sets the error, is_regular_file returns false, so the folder
    // counts as a plain Folder.
    return std::filesystem::is_regular_file(std::filesystem::path(path) / "manifest.json", error) ? InputKind::ZarncFolder
                                                                                                 : InputKind::Folder;
  }
  if (!std::filesystem::is_regular_file(status)) return InputKind::Unknown;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 65536> buffer{};
  // A file shorter than the buffer sets failbit on the stream, but gcount still gives the bytes
  // read, so short files are classified from what was read.
  in.read(buffer.data(), buffer.size());
  const InputKind kind = text_kind(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  if (kind == InputKind::Unknown) return kind;
  // Only a well-formed text is told by its first member: a broken one may be anything.
  std::ifstream whole(path, std::ios::binary);
  // The first 64 KiB only chose the kind; a fresh stream reads from the start, so the whole file
  // is checked, including any part past the buffer.
  return nlohmann::json::accept(whole) ? kind : InputKind::Unknown;
}

std::optional<std::string> wrong_input_note(const std::string& path, std::string_view command, WantedInput wanted) {
  const bool graph = wanted == WantedInput::Graph;
  const std::string takes = format("`zarnc {}` takes a {} file", command, graph ? "graph" : "schedule");
  // Graph and Schedule give no note when they match the wanted input; each other known kind always
  // gives one.
  switch (input_kind(path)) {
    case InputKind::ZarncFolder: {
      const auto inside = std::filesystem::path(path) / (graph ? "graph.json" : "schedule.json");
      std::error_code error;
      // The suggested file inside the folder is named only if it exists, e.g. "`zarnc compile`
      // takes a graph file, such as out/graph.json".
      return format("note: {} is a folder zarnc wrote with -o, which `zarnc simulate`, `zarnc verify` and `zarnc "
                    "disasm` read; {}{}",
                    path, takes,
                    std::filesystem::is_regular_file(inside, error) ? format(", such as {}", inside.string()) : std::string());
    }
    case InputKind::Folder:
      return format("note: {} is a folder; {}", path, takes);
    case InputKind::Graph:
      if (graph) return std::nullopt;
      return format("note: {} is a graph file, which `zarnc compile` and `zarnc run` take; {}", path, takes);
    case InputKind::Schedule:
      if (!graph) return std::nullopt;
      return format("note: {} is a schedule file (what zarnc writes as schedule.json), which `zarnc lower` takes; {}",
                    path, takes);
    case InputKind::Manifest:
      return format("note: {} is the manifest of a folder zarnc wrote, whose folder `zarnc simulate`, `zarnc verify` "
                    "and `zarnc disasm` read; {}",
                    path, takes);
    case InputKind::List:
      return format("note: {} holds a list, as a folder's exchanges.json and programs.json do; {}", path, takes);
    case InputKind::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace zarnc
