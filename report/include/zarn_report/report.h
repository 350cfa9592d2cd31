#pragma once
/// Pictures of a compilation for performance engineers: a self-contained HTML report and a trace in
/// the Chrome trace-event format that Perfetto and chrome://tracing open.
///
/// Both read what the compiler produced (the schedule, and the lowered exchange phases when the
/// lowering ran) and never fail: what is absent is left out of the pictures. Exchange activity comes
/// from the decoded tile programs (`zarn_exchange::read_program`), not from the lowered groups, so
/// the pictures show what the tiles will do.

#include <optional>
#include <string>
#include <vector>

#include "zarn_compiler/cost_model.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_image.h"

namespace zarn_report {

/// What a report shows. The pointers are borrowed and may be null.
/// Most bytes the pictures give to their largest parts. Past a budget, the later parts keep a summary
/// and say that they are left out (docs/report.md); the defaults keep a partitioned stack's page to a
/// few tens of megabytes and its trace loadable.
struct PictureBudgets {
  /// The HTML report's exchange programs (their events and disassembly), launch by launch.
  std::size_t html_programs = std::size_t{8} << 20;
  /// The HTML report's staging copies, exchange phase by exchange phase (a partitioned layout stages
  /// copies on most tiles for every exchange phase; home copies are always there).
  std::size_t html_staging_copies = std::size_t{4} << 20;
  /// The trace's send and receive events, launch by launch.
  std::size_t trace_events = std::size_t{64} << 20;

  friend bool operator==(const PictureBudgets&, const PictureBudgets&) = default;
};

struct ReportSource {
  /// The report's title: "encoder layer (...)", a graph or schedule file's path. Any bytes.
  std::string title;
  /// The graph, for names and sizes; absent when a schedule file was lowered without its graph.
  const zarn_compiler::Graph* graph = nullptr;
  /// Required for everything but the graph summary.
  const zarn_compiler::Schedule* schedule = nullptr;
  /// The windows; absent when a schedule file was lowered (its windows are not known then).
  std::optional<zarn_compiler::CompilerOptions> options;
  /// Absent when the lowering did not run or failed.
  const std::vector<zarn_compiler::LoweredExchangePhase>* exchanges = nullptr;
  /// The failure of a stage, shown at the top of the report; empty when every stage succeeded.
  std::string failure;
  /// The rates compute phases of partitioned layouts are estimated with; must pass
  /// `validate_cost_model` (otherwise no estimate is shown).
  zarn_compiler::ComputeCostModel cost_model{};
  PictureBudgets budgets{};
};

/// The HTML report: one file with its style, script and data inline, which requests nothing from
/// the network or from other files (its content security policy forbids it). The views (summary,
/// board, SRAM map, exchange timeline) are described in docs/report.md.
std::string html_report(const ReportSource& source);

/// The trace-event JSON document: one process per lowered exchange phase, one thread per tile that
/// takes part, a complete ("X") event per send and per receive with launch cycles as the time unit
/// (the trace's microseconds are cycles); compute phases on a track of process 0. Deterministic.
std::string chrome_trace(const ReportSource& source);

}  // namespace zarn_report
