#pragma once
/// The text report: what a performance engineer reads first after a compilation (graph size, the
/// target, phases with their cycles, SRAM use, exchange phases, the step's estimate against its
/// bounds, totals, then the failure, if any), as zarnc prints it.

#include <optional>
#include <string>
#include <vector>

#include "zarn_compiler/cost_model.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_compiler/tile_image.h"
#include "zarn_report/text.h"

namespace zarn_report {

/// What the text report shows of a run; each part may be absent (null, empty).
struct TextReportSource {
  /// "encoder layer (...)", a graph or schedule file's path. Any bytes.
  std::string title;
  const zarn_compiler::Graph* graph = nullptr;
  /// Required for everything but the graph summary.
  const zarn_compiler::Schedule* schedule = nullptr;
  /// Absent when a schedule file was lowered (its windows are not known then).
  std::optional<zarn_compiler::CompilerOptions> options;
  /// Entry t: tile t's encoded commands.
  const std::vector<std::vector<zarn_compiler::EncodedTileCommand>>* commands = nullptr;
  const std::vector<zarn_compiler::LoweredExchangePhase>* exchanges = nullptr;
  const std::vector<zarn_compiler::LoweredTileProgram>* programs = nullptr;
  /// "exchanges stage: Graph: exchange topology has too few tiles"; empty when nothing failed.
  std::string failure;
  /// List every phase. Otherwise the phases of a stack of three or more layers that repeat the first
  /// layer's (the same kinds, shapes and tiles, names that differ only in their "layerN." prefix) are
  /// one line after the first layer's.
  bool full_tables = false;
  /// The rates partitioned compute phases are estimated with; must pass `validate_cost_model`
  /// (otherwise the report shows no estimate).
  zarn_compiler::ComputeCostModel cost_model{};
};

/// The report of every part present, then the failure. Bold, dim and red only when `style` has colour.
std::string text_report(const TextReportSource& source, const Style& style);

}  // namespace zarn_report
