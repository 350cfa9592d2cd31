#pragma once
/// The summary of a compilation: one compact record with what a sweep over settings reads (tile
/// count, phases with their cycles, launches and payload, SRAM peaks, window fills), as text or as
/// a JSON document.
///
/// Exchange phases are timed by the lowering, cycle for cycle. Compute phases of partitioned layouts
/// are estimated by the compute cost model (zarn_compiler/cost_model.h); for layouts placed by size a
/// tile's work is not defined, so their cycles are absent (null in JSON, "not modelled" in text),
/// never invented.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn_compiler/graph.h"
#include "zarn_report/report.h"

namespace zarn_report {

struct PhaseSummary {
  std::size_t phase = 0;
  bool exchange = false;
  /// The operation of a compute phase.
  std::optional<zarn_compiler::OpId> op;
  /// Launch cycles of an exchange phase (absent when not lowered); the estimated cycles of a compute
  /// phase (absent when not modelled).
  std::optional<std::uint64_t> cycles;
  /// The estimate's slowest tile (`PhaseEstimate::slowest_tile`).
  std::optional<std::uint16_t> slowest_tile;
  std::uint32_t launches = 0;
  std::uint64_t payload_words = 0;
  /// Tiles that take part: the exchange's programs, or the compute phase's commands.
  std::size_t tiles = 0;

  friend bool operator==(const PhaseSummary&, const PhaseSummary&) = default;
};

/// How full one window gets: the highest region end on any tile, counted from the window's base.
struct WindowFill {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t used = 0;
  /// The tile where the highest end is (the lowest such tile).
  std::uint16_t tile = 0;
  /// `used` in tenths of a percent of the window's size (843 is 84.3%).
  std::uint32_t permille = 0;

  friend bool operator==(const WindowFill&, const WindowFill&) = default;
};

/// The code of a compilation's tile images, which lies at the top of each tile's data window.
struct CodeFill {
  /// The largest tile's code and that tile (the lowest such tile).
  std::uint64_t largest = 0;
  std::uint16_t tile = 0;
  /// `largest` in tenths of a percent of the data window.
  std::uint32_t permille = 0;
  /// Over every tile.
  std::uint64_t total = 0;

  friend bool operator==(const CodeFill&, const CodeFill&) = default;
};

/// One compiled operation: its compute phases and the exchange phases just before each (the launches
/// of its rounds), and the blocks of its output.
struct OperationSummary {
  zarn_compiler::OpId op = 0;
  /// The operation's name and kind ("matmul", ...); empty without the graph.
  std::string name;
  std::string kind;
  /// Compute phases (a partitioned layout's rounds), and the launches before them.
  std::size_t rounds = 0;
  std::size_t launches = 0;
  /// Over its exchange phases; absent when they were not lowered.
  std::optional<std::uint64_t> exchange_cycles;
  /// Over its compute phases; absent when they are not modelled.
  std::optional<std::uint64_t> compute_cycles;
  /// Words its transfers deliver (each destination counted), and of them the words of weights
  /// (absent without the graph).
  std::uint64_t received_words = 0;
  std::optional<std::uint64_t> weight_words_received;
  /// The output's tiles; its blocks (partitioned layouts), and their distinct row and column ranges.
  std::size_t tiles = 0;
  std::size_t blocks = 0;
  std::size_t row_ranges = 0;
  std::size_t column_ranges = 0;
  /// A matrix product's strategy in a partitioned layout, as `--strategy` pins it ("gather:32",
  /// "split:32"); empty otherwise.
  std::string strategy;

  friend bool operator==(const OperationSummary&, const OperationSummary&) = default;
};

struct Summary {
  std::string title;
  std::uint16_t tile_count = 0;
  std::size_t compute_phases = 0;
  std::size_t exchange_phases = 0;
  std::vector<PhaseSummary> phases;
  /// Over the lowered exchange phases; absent when the exchanges were not lowered.
  std::optional<std::uint64_t> exchange_cycles;
  std::uint32_t launches = 0;
  std::uint64_t payload_words = 0;
  /// The largest per-tile peak of the schedule (`peak_sram`, plus the tile's code when there are
  /// images) and its tile.
  std::uint32_t peak_bytes = 0;
  std::uint16_t peak_tile = 0;
  /// Absent when the windows are not known (a lowered schedule file).
  std::optional<WindowFill> data_window;
  std::optional<WindowFill> exchange_window;
  /// Absent without tile images. With them, the data window's fill counts each tile's code.
  std::optional<CodeFill> code;
  /// The schedule's layouts are partitioned: its kernel commands are per-tile work.
  bool partitioned = false;
  std::size_t kernel_commands = 0;
  /// The step's estimate and bounds (phases and totals as in `phases` and above); absent when the
  /// source's cost model is not valid.
  std::optional<zarn_compiler::StepEstimate> estimate;
  zarn_compiler::ComputeCostModel cost_model{};
  /// Per compiled operation, in the order of their first compute phase: where the step goes.
  std::vector<OperationSummary> operations;

  friend bool operator==(const Summary&, const Summary&) = default;
};

/// The summary of `source` (its schedule is required; the lowering and the options are optional).
Summary summarize(const ReportSource& source);

/// A few lines: totals, the estimate and its bounds first, then one line per phase (per exchange
/// phase when compute is not modelled).
std::string summary_text(const Summary& summary);

/// {"title", "tile_count", "layout", "phases": {"compute", "exchange"}, "estimated_cycles",
/// "exchange_cycles", "compute_cycles", "launches", "payload_words", "bounds": {"compute", "exchange",
/// "multiply_adds", "element_operations", "received_words", "communication", "step",
/// "weight_words_received"}, "ratio", "ratio_to_step", "ratio_to_compute", "peak": {"bytes", "tile"},
/// "windows": {"data", "exchange"} each {"base", "limit", "used", "tile", "percent"} or null,
/// "cost_model": {parameter: value}, "per_operation": [{"op", "name", "kind", "rounds", "launches",
/// "exchange_cycles", "compute_cycles", "received_words", "weight_words_received", "tiles", "blocks",
/// "grid": [rows, columns], "strategy" (null but for matrix products of partitioned layouts)}], "per_phase": [{"phase", "kind", "op", "cycles", "slowest_tile", "launches",
/// "payload_words", "tiles"}]}, ending in a newline; what is not known is null.
std::string summary_json(const Summary& summary);

}  // namespace zarn_report
