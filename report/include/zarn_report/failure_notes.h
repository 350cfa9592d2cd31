#pragma once
/// What to tell a user after a compile or lowering failure, beside the library's own message: the
/// specifics the message leaves out (the record at fault, the window's bounds, the copy that cannot
/// be addressed, the step of a graph file) and a concrete way out (settings with which the graph
/// compiles, found by compiling again). zarnc prints these notes after its error line; the Python
/// module puts them on the exception.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarn_compiler/encoder.h"
#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/schedule.h"

namespace zarn_report {

/// How a note names a setting: as zarnc's flag ("--tile-count 53") or as the Python keyword
/// ("tile_count=53").
enum class SettingSpelling : std::uint8_t { CommandLine, Python };

/// A failure and what the run had made before it; every part but the error may be absent.
struct FailureContext {
  const zarn_compiler::CompileError* error = nullptr;
  const zarn_compiler::Graph* graph = nullptr;
  const zarn_compiler::Schedule* schedule = nullptr;
  std::optional<zarn_compiler::CompilerOptions> options;
  /// Set when the graph is the built-in encoder's.
  std::optional<zarn_compiler::EncoderConfig> encoder;
  /// The graph came from a graph record (form 2): notes about its records give their JSON paths.
  bool graph_record = false;
  /// For a graph file's step that broke a shape rule: where and why (see zarn_files::read_graph_file).
  std::string failed_step;
  SettingSpelling spelling = SettingSpelling::CommandLine;
  /// Whether `graph` compiles with other options; used to find settings that fit. Absent: not tried.
  std::function<bool(const zarn_compiler::CompilerOptions&)> compiles;
};

/// The notes for the failure, each starting "note: " (what is wrong) or "help: " (what to do), in
/// the order to print them; empty when there is nothing to add. Names from the graph are escaped for
/// a terminal.
std::vector<std::string> failure_notes(const FailureContext& context);

}  // namespace zarn_report
