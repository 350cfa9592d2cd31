/*
 * Builds a Summary of a compiled schedule and renders it as text or JSON. summarize walks the
 * schedule's phases, taking exchange costs from lowered exchange phases matched by phase index and
 * compute cycles from estimate_step, then groups compute phases into per-operation totals. With
 * options, it also measures code size and how full the data and exchange windows are. summary_text
 * and summary_json read only the Summary; text escapes names with terminal_text, and every JSON
 * string goes through the script-safe escaper.
 */
#include "zarn_report/summary.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>
#include <variant>

#include "compute_tiles.h"
#include "zarn_compiler/allocation.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/layout.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_platform/format.h"
#include "zarn_report/safe_text.h"
#include "zarn_report/text.h"

namespace zarn_report {
namespace {

using zarn_platform::format;

/// The highest end of the allocations of one kind, over all tiles, from `base`.
/// `code`: per tile, bytes the window holds besides its allocations (a tile's code), or empty.
std::optional<WindowFill> window_fill(const zarn_compiler::Schedule& schedule, std::uint32_t base, std::uint32_t limit,
                                      bool staging, const std::vector<std::uint64_t>& code = {}) {
  // Base and limit are recorded even when no allocation is found, so the renderers can still print
  // the window size.
  WindowFill fill;
  fill.base = base;
  fill.limit = limit;
  bool any = false;
  // Keeps the largest use, with ties going to the lower tile number; a use above the 32-bit range
  // saturates at its maximum.
  const auto consider = [&](std::uint64_t used_bytes, std::uint16_t tile) {
    const auto used = static_cast<std::uint32_t>(std::min<std::uint64_t>(used_bytes, std::numeric_limits<std::uint32_t>::max()));
    if (!any || used > fill.used || (used == fill.used && tile < fill.tile)) {
      fill.used = used;
      fill.tile = tile;
    }
    any = true;
  };
  // Tiles below `code.size()` gather their furthest allocation end here to be added to their code;
  // tiles beyond it are weighed one allocation at a time.
  std::vector<std::uint64_t> reach(code.size(), 0);
  for (const auto& allocation : schedule.allocations) {
    const bool is_staging = std::holds_alternative<zarn_compiler::AllocationKind::ExchangeStaging>(allocation.kind.value);
    if (is_staging != staging) continue;
    // 64-bit sum, so address plus size cannot wrap.
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    // Allocations ending below the base are skipped; one that starts below and ends above counts
    // as end - base.
    if (end < base) continue;
    if (allocation.tile < reach.size()) {
      reach[allocation.tile] = std::max(reach[allocation.tile], end - base);
    } else {
      consider(end - base, allocation.tile);
    }
  }
  for (std::size_t tile = 0; tile < code.size(); ++tile) {
    // A tile with neither allocations of this kind nor code is not considered. If no tile is
    // considered at all, the result still comes back with used 0.
    if (reach[tile] + code[tile] > 0) consider(reach[tile] + code[tile], static_cast<std::uint16_t>(tile));
  }
  const std::uint64_t size = limit > base ? limit - base : 0;
  // Per mille of the window, e.g. used 3000 of base 0x1000 and limit 0x3000 (8192 bytes): 3000 *
  // 1000 / 8192 = 366. It can pass 1000 when use exceeds the window.
  fill.permille = size == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{fill.used} * 1000 / size);
  return fill;
}

// Per mille as a percentage with one decimal, e.g. 366 gives "36.6".
std::string percent(std::uint32_t permille) { return format("{}.{}", permille / 10, permille % 10); }

// Every JSON string in the summary goes through the script-safe escaper.
void append_json_string(std::string& out, std::string_view text) { append_script_json_string(out, text); }

std::string cycles_text(const std::optional<std::uint64_t>& cycles, std::string_view absent) {
  return cycles ? format("{} cycles", *cycles) : std::string(absent);
}

/// "estimate: ..." and "bounds: ..." lines.
std::string estimate_lines(const zarn_compiler::StepEstimate& estimate) {
  std::string out;
  // With a total, missing parts print as 0; without one, each missing part is named by its reason.
  if (const auto total = estimate.total_cycles) {
    out += format("estimate: {} cycles (compute {}, exchange {})\n", *total, estimate.compute_cycles.value_or(0),
                  estimate.exchange_cycles.value_or(0));
  } else {
    out += format("estimate: not complete (compute {}, exchange {})\n", cycles_text(estimate.compute_cycles, "not modelled"),
                  cycles_text(estimate.exchange_cycles, "not lowered"));
  }
  // The compute bound comes with its multiply-add and element-operation counts, and missing counts
  // print as 0.
  out += format("bounds: compute {}, ", estimate.compute_bound
                                          ? format("{} cycles ({} multiply-adds, {} element operations)",
                                                   estimate.compute_bound.value_or(0), estimate.multiply_adds.value_or(0),
                                                   estimate.element_operations.value_or(0))
                                          : std::string("not known (no graph)"));
  // The communication and step bounds are printed only as a pair; otherwise the reason depends on
  // whether a compute bound, and so a graph, exists.
  if (estimate.communication_bound && estimate.step_bound) {
    out += format("communication {} cycles (the least a tile must receive for the matrix products, whatever the plan), "
                  "step {} cycles; ",
                  *estimate.communication_bound, *estimate.step_bound);
  } else {
    out += estimate.compute_bound ? "communication and step bounds for partitioned layouts only; "
                                  : "communication and step not known (no graph); ";
  }
  if (estimate.step_ratio_hundredths && estimate.compute_ratio_hundredths) {
    out += format("the estimate is {} times the step bound and {} times the compute bound\n",
                  zarn_compiler::hundredths_text(*estimate.step_ratio_hundredths),
                  zarn_compiler::hundredths_text(*estimate.compute_ratio_hundredths));
  } else {
    out += "no ratio to them without a complete estimate\n";
  }
  // The exchange bound and received words are always present; weight words appear only when known.
  out += format("traffic: this compilation's {} cycles ({} words received over the tiles{}); ", estimate.exchange_bound,
                estimate.received_words,
                estimate.weight_words_received ? format(", {} of them weights", *estimate.weight_words_received)
                                               : std::string());
  if (estimate.ratio_hundredths) {
    out += format("the estimate is {} times the larger of it and the compute bound\n",
                  zarn_compiler::hundredths_text(*estimate.ratio_hundredths));
  } else {
    out += "no ratio without a complete estimate and both bounds\n";
  }
  return out;
}

/// Per operation: each compute phase takes the exchange phases just before it (its round's
/// launches, or the size layout's transfers for it).
std::vector<OperationSummary> operation_summaries(const zarn_compiler::Schedule& schedule, const zarn_compiler::Graph* graph,
                                                  const std::vector<PhaseSummary>& phases) {
  // Entries follow the order in which each op's first compute phase appears.
  std::vector<OperationSummary> operations;
  std::vector<std::size_t> slot;  // by op id: index + 1 into `operations`, 0 when not yet seen
  // Summation orders, and so the split strategy, are found only for partitioned layouts with a
  // graph.
  const bool partitioned = schedule.layout == zarn_compiler::LayoutMode::Partitioned && graph != nullptr;
  const zarn_compiler::SummationOrders orders =
      partitioned ? zarn_compiler::summation_orders(schedule, *graph) : zarn_compiler::SummationOrders{};
  // First phase not yet given to a compute phase; every phase between it and the current compute
  // phase is an exchange phase.
  std::size_t first_pending = 0;
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const auto* compute = std::get_if<zarn_compiler::Phase::Compute>(&schedule.phases[index].value);
    if (compute == nullptr) continue;
    // Grows the op-id table so any op id can index it.
    if (compute->op >= slot.size()) slot.resize(compute->op + 1, 0);
    if (slot[compute->op] == 0) {
      OperationSummary operation;
      operation.op = compute->op;
      operation.exchange_cycles = 0;
      operation.compute_cycles = 0;
      // Weight words start at 0 only with a graph; without one they stay unknown through all
      // rounds.
      if (graph != nullptr) operation.weight_words_received = 0;
      const zarn_compiler::Op* op =
          graph != nullptr && compute->op < graph->ops.size() ? &graph->ops[compute->op] : nullptr;
      if (op != nullptr) {
        operation.name = op->name;
        operation.kind = std::string(zarn_compiler::operation_name(op->kind));
      }
      // Distinct row ranges and column ranges of the output blocks give the grid shape.
      if (op != nullptr && op->output < schedule.layouts.size()) {
        const auto& blocks = schedule.layouts[op->output].blocks;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> columns;
        for (const auto& block : blocks) {
          rows.emplace_back(block.rect.row_begin, block.rect.row_end);
          columns.emplace_back(block.rect.column_begin, block.rect.column_end);
        }
        // Sorting then removing duplicates counts distinct ranges, e.g. rows [0,4), [0,4), [4,8)
        // give 2.
        for (auto* ranges : {&rows, &columns}) {
          std::sort(ranges->begin(), ranges->end());
          ranges->erase(std::unique(ranges->begin(), ranges->end()), ranges->end());
        }
        operation.blocks = blocks.size();
        operation.tiles = schedule.layouts[op->output].tiles.size();
        operation.row_ranges = rows.size();
        operation.column_ranges = columns.size();
        // Split with the number of k segments when the op has a summation order (k_bounds
        // {0,64,128} gives 2); otherwise Gather with the width of the first column range.
        if (partitioned && std::holds_alternative<zarn_compiler::OpKind::MatMul>(op->kind.value) && !columns.empty()) {
          const auto order = std::find_if(orders.begin(), orders.end(),
                                          [&](const zarn_compiler::SummationOrder& entry) { return entry.op == op->id; });
          operation.strategy = zarn_compiler::product_strategy_text(
              order != orders.end()
                  ? zarn_compiler::ProductStrategy{zarn_compiler::ProductStrategy::Kind::Split, order->k_bounds.size() - 1}
                  : zarn_compiler::ProductStrategy{zarn_compiler::ProductStrategy::Kind::Gather,
                                                   columns.front().second - columns.front().first});
        }
      }
      operations.push_back(std::move(operation));
      slot[compute->op] = operations.size();
    }
    // Later compute phases of the same op add to its existing entry.
    OperationSummary& operation = operations[slot[compute->op] - 1];
    ++operation.rounds;
    // Once any part is unknown the total stays unknown, since a reset total fails the check in
    // every later round.
    const auto add = [](std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& part) {
      if (total && part) {
        *total += *part;
      } else {
        total.reset();
      }
    };
    add(operation.compute_cycles, phases[index].cycles);
    // Exchange phases since the previous compute phase are charged to this op, one launch each.
    for (std::size_t before = first_pending; before < index; ++before) {
      const auto& exchange = std::get<zarn_compiler::Phase::Exchange>(schedule.phases[before].value);
      ++operation.launches;
      add(operation.exchange_cycles, phases[before].cycles);
      for (const auto& transfer : exchange.transfers) {
        // Bytes to 4-byte words, rounded down.
        operation.received_words += transfer.bytes / 4;
        // A known weight count means a graph was given, so `graph` is not null here.
        if (operation.weight_words_received && transfer.tensor < graph->tensors.size() &&
            graph->tensors[transfer.tensor].kind == zarn_compiler::TensorKind::Weight) {
          *operation.weight_words_received += transfer.bytes / 4;
        }
      }
    }
    // Exchange phases after the last compute phase are charged to no operation.
    first_pending = index + 1;
  }
  return operations;
}

}  // namespace

Summary summarize(const ReportSource& source) {
  Summary summary;
  summary.title = source.title;
  // With no schedule, only the title is filled in.
  if (source.schedule == nullptr) return summary;
  const auto& schedule = *source.schedule;
  summary.tile_count = schedule.tile_count;
  // Lowered exchange phases indexed by their phase number; out-of-range numbers are ignored, and
  // for a repeated number the later entry wins.
  std::vector<const zarn_compiler::LoweredExchangePhase*> lowered(schedule.phases.size(), nullptr);
  std::uint64_t exchange_cycles = 0;
  if (source.exchanges != nullptr) {
    for (const auto& phase : *source.exchanges) {
      if (phase.phase < lowered.size()) lowered[phase.phase] = &phase;
    }
  }
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    PhaseSummary phase;
    phase.phase = index;
    if (const auto* compute = std::get_if<zarn_compiler::Phase::Compute>(&schedule.phases[index].value)) {
      ++summary.compute_phases;
      phase.op = compute->op;
      phase.tiles = detail::compute_tiles(*compute);
      summary.kernel_commands += compute->commands.size();
    } else {
      ++summary.exchange_phases;
      phase.exchange = true;
      // An exchange phase with no lowered entry keeps unknown cycles and zero launches, words and
      // tiles.
      if (const auto* done = lowered[index]) {
        phase.cycles = done->cost.estimated_cycles;
        phase.launches = done->cost.launches;
        phase.payload_words = done->cost.payload_words;
        for (const auto& epoch : done->epochs) phase.tiles += epoch.tile_rows.size();
        exchange_cycles += done->cost.estimated_cycles;
        summary.launches += done->cost.launches;
        summary.payload_words += done->cost.payload_words;
      }
    }
    summary.phases.push_back(phase);
  }
  // Unset when no exchanges were given; an empty list gives 0.
  if (source.exchanges != nullptr) summary.exchange_cycles = exchange_cycles;
  summary.partitioned = schedule.layout == zarn_compiler::LayoutMode::Partitioned;
  // Only a strictly larger peak replaces the current one, so the first entry in `peak_sram` order
  // wins ties.
  for (const auto& [tile, peak] : schedule.peak_sram) {
    if (peak > summary.peak_bytes) {
      summary.peak_bytes = peak;
      summary.peak_tile = tile;
    }
  }
  summary.cost_model = source.cost_model;
  // Compute phases take the estimate's cycles; exchange phases keep their lowered cost but still
  // take the slowest tile.
  if (auto estimate = zarn_compiler::estimate_step(schedule, source.graph, source.exchanges, source.cost_model)) {
    for (std::size_t index = 0; index < summary.phases.size() && index < estimate->phases.size(); ++index) {
      auto& phase = summary.phases[index];
      phase.slowest_tile = estimate->phases[index].slowest_tile;
      if (!phase.exchange) phase.cycles = estimate->phases[index].cycles;
    }
    summary.estimate = std::move(*estimate);
  }
  // Runs after the estimate so compute phases already carry their cycles.
  summary.operations = operation_summaries(schedule, source.graph, summary.phases);
  std::vector<std::uint64_t> code;
  // Code size is measured only for partitioned layouts with lowered exchanges and options.
  if (summary.partitioned && source.exchanges != nullptr && source.options) {
    // The tile images' code, at the top of each data window.
    code = zarn_compiler::image_code_bytes(schedule, *source.exchanges);
    CodeFill fill;
    for (std::size_t index = 0; index < code.size(); ++index) {
      const auto tile = static_cast<std::uint16_t>(index);
      fill.total += code[index];
      // Largest code wins only when strictly larger, so ties keep the lower tile.
      if (code[index] > fill.largest) {
        fill.largest = code[index];
        fill.tile = tile;
      }
      const auto peak = schedule.peak_sram.find(tile);
      // Peak SRAM is taken again with each tile's code added, and here ties go to the lower tile.
      const std::uint64_t with_code = (peak == schedule.peak_sram.end() ? 0 : peak->second) + code[index];
      if (with_code > summary.peak_bytes || (with_code == summary.peak_bytes && tile < summary.peak_tile)) {
        summary.peak_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(with_code, std::numeric_limits<std::uint32_t>::max()));
        summary.peak_tile = tile;
      }
    }
    const std::uint64_t window = source.options->data_limit > source.options->data_base
                                     ? source.options->data_limit - source.options->data_base
                                     : 0;
    // Capped at 1,000,000 to fit 32 bits; e.g. 2048 bytes of code in a 16384-byte window gives
    // 125, shown as "12.5".
    fill.permille = window == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(fill.largest * 1000 / window, 1000000));
    summary.code = fill;
  }
  if (source.options) {
    // The data window counts each tile's code with its allocations; the exchange window counts
    // only staging allocations.
    summary.data_window = window_fill(schedule, source.options->data_base, source.options->data_limit, false, code);
    summary.exchange_window = window_fill(schedule, source.options->exchange_base, source.options->exchange_limit, true);
  }
  return summary;
}

std::string summary_text(const Summary& summary) {
  // The title is escaped before it reaches the terminal.
  std::string out = format("summary: {}\n", terminal_text(summary.title));
  out += format("tiles {}, phases {} ({} compute, {} exchange), layout {}\n", summary.tile_count,
                summary.compute_phases + summary.exchange_phases, summary.compute_phases, summary.exchange_phases,
                summary.partitioned ? "partitioned" : "size");
  const auto* estimate = summary.estimate ? &*summary.estimate : nullptr;
  if (estimate != nullptr) out += estimate_lines(*estimate);
  out += format("exchange: {}, {} launches, {} payload words\n",
                summary.exchange_cycles ? format("{} cycles", *summary.exchange_cycles) : std::string("not lowered"),
                summary.launches, summary.payload_words);
  if (summary.partitioned) {
    out += format("compute: {} kernel commands, {}\n", summary.kernel_commands,
                  estimate != nullptr && estimate->compute_cycles ? format("{} cycles estimated", *estimate->compute_cycles)
                                                                  : std::string("not modelled"));
  } else {
    out += "compute: not modelled (layouts placed by size define no work per tile)\n";
  }
  out += format("peak SRAM: {} bytes on tile {}\n", summary.peak_bytes, summary.peak_tile);
  // A window is printed only when it was measured, which needs options.
  for (const auto& [name, fill] : {std::pair{"data", &summary.data_window}, std::pair{"exchange", &summary.exchange_window}}) {
    if (!*fill) continue;
    const WindowFill& f = **fill;
    out += format("{} window: {} of {} bytes used ({}%), fullest tile {}\n", name, f.used, f.limit - f.base,
                  percent(f.permille), f.tile);
  }
  if (summary.code) {
    out += format("code: {} bytes on tile {} ({}% of the data window, at its top), {} bytes over the tiles\n",
                  summary.code->largest, summary.code->tile, percent(summary.code->permille), summary.code->total);
  }
  // Zero when there is no complete estimate, and then no op gets a share.
  const std::uint64_t total = summary.estimate && summary.estimate->total_cycles ? *summary.estimate->total_cycles : 0;
  for (const auto& operation : summary.operations) {
    const bool named = !operation.name.empty();
    const auto cycles = [](const std::optional<std::uint64_t>& value, const char* absent) {
      return value ? format("{} cycles", *value) : std::string(absent);
    };
    std::string share;
    if (total != 0 && operation.exchange_cycles && operation.compute_cycles) {
      // Tenths of a percent, e.g. exchange 200 plus compute 300 over a total of 2000 gives 250,
      // printed as "25.0%".
      const std::uint64_t tenths = (*operation.exchange_cycles + *operation.compute_cycles) * 1000 / total;
      share = format(", {}.{}% of the step", tenths / 10, tenths % 10);
    }
    // Block grid and strategy when the output has blocks; otherwise a tile count when it has
    // tiles; otherwise nothing.
    const std::string output =
        operation.blocks != 0 ? format("; output in {} ({} x {}){}", count_text(operation.blocks, "block", "blocks"),
                                       operation.row_ranges, operation.column_ranges,
                                       operation.strategy.empty() ? std::string() : format(", strategy {}", operation.strategy))
        : operation.tiles != 0 ? format("; output on {}", count_text(operation.tiles, "tile", "tiles"))
                               : std::string();
    out += format("  op {}{}: {}, {}, exchange {}, compute {}{}; {} words received{}{}\n", operation.op,
                  named ? format(" {} ({})", terminal_text(operation.name), operation.kind) : std::string(),
                  count_text(operation.rounds, "compute phase", "compute phases"),
                  count_text(operation.launches, "launch", "launches"), cycles(operation.exchange_cycles, "not lowered"),
                  cycles(operation.compute_cycles, "not modelled"), share, operation.received_words,
                  operation.weight_words_received ? format(" ({} of weights)", *operation.weight_words_received)
                                                  : std::string(),
                  output);
  }
  for (const auto& phase : summary.phases) {
    const std::string slowest = phase.slowest_tile ? format(", slowest tile {}", *phase.slowest_tile) : std::string();
    // Compute phases are listed only for partitioned layouts, where they are modelled.
    if (!phase.exchange) {
      if (!summary.partitioned) continue;
      out += format("  phase {}: compute, {}, {} tiles compute{}\n", phase.phase,
                    phase.cycles ? format("{} cycles", *phase.cycles) : std::string("not modelled"), phase.tiles,
                    slowest);
      continue;
    }
    // For exchange phases the estimate's slowest tile is shown as the busiest tile.
    out += format("  phase {}: {}, {} payload words, {} tiles{}\n", phase.phase,
                  phase.cycles ? format("{} cycles", *phase.cycles) : std::string("not lowered"), phase.payload_words,
                  phase.tiles, phase.slowest_tile ? format(", busiest tile {}", *phase.slowest_tile) : std::string());
  }
  return out;
}

std::string summary_json(const Summary& summary) {
  // Known values become numbers, unknown ones JSON null.
  const auto optional = [](const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
  };
  const auto* estimate = summary.estimate ? &*summary.estimate : nullptr;
  // Reads an optional field of the estimate through a member pointer; null when there is no
  // estimate or the field is empty.
  const auto known = [&](auto field) { return estimate != nullptr ? optional(estimate->*field) : std::string("null"); };
  std::string out = "{\"title\": ";
  append_json_string(out, summary.title);
  out += format(", \"tile_count\": {}, \"layout\": \"{}\", \"phases\": {\"compute\": {}, \"exchange\": {}}, "
                "\"estimated_cycles\": {}, \"exchange_cycles\": {}, \"compute_cycles\": {}, \"launches\": {}, "
                "\"payload_words\": {}",
                summary.tile_count, summary.partitioned ? "partitioned" : "size", summary.compute_phases,
                summary.exchange_phases, known(&zarn_compiler::StepEstimate::total_cycles), optional(summary.exchange_cycles),
                known(&zarn_compiler::StepEstimate::compute_cycles), summary.launches, summary.payload_words);
  // Ratios as hundredths text, or null.
  const auto hundredths = [&](auto field) {
    return estimate != nullptr && estimate->*field ? zarn_compiler::hundredths_text(*(estimate->*field)) : std::string("null");
  };
  out += format(", \"bounds\": {\"compute\": {}, \"exchange\": {}, \"multiply_adds\": {}, \"element_operations\": {}, "
                "\"received_words\": {}, \"communication\": {}, \"step\": {}, \"weight_words_received\": {}}, "
                "\"ratio\": {}, \"ratio_to_step\": {}, \"ratio_to_compute\": {}",
                known(&zarn_compiler::StepEstimate::compute_bound),
                estimate != nullptr ? std::to_string(estimate->exchange_bound) : std::string("null"),
                known(&zarn_compiler::StepEstimate::multiply_adds), known(&zarn_compiler::StepEstimate::element_operations),
                estimate != nullptr ? std::to_string(estimate->received_words) : std::string("null"),
                known(&zarn_compiler::StepEstimate::communication_bound), known(&zarn_compiler::StepEstimate::step_bound),
                known(&zarn_compiler::StepEstimate::weight_words_received),
                hundredths(&zarn_compiler::StepEstimate::ratio_hundredths),
                hundredths(&zarn_compiler::StepEstimate::step_ratio_hundredths),
                hundredths(&zarn_compiler::StepEstimate::compute_ratio_hundredths));
  out += format(", \"peak\": {\"bytes\": {}, \"tile\": {}}", summary.peak_bytes, summary.peak_tile);
  out += ", \"windows\": {";
  bool first = true;
  // Both window keys are always present, null when not measured.
  for (const auto& [name, fill] : {std::pair{"data", &summary.data_window}, std::pair{"exchange", &summary.exchange_window}}) {
    out += format("{}\"{}\": ", first ? "" : ", ", name);
    first = false;
    if (!*fill) {
      out += "null";
      continue;
    }
    const WindowFill& f = **fill;
    out += format("{\"base\": {}, \"limit\": {}, \"used\": {}, \"tile\": {}, \"percent\": {}}", f.base, f.limit, f.used,
                  f.tile, percent(f.permille));
  }
  out += "}, \"code\": ";
  out += summary.code ? format("{\"bytes\": {}, \"tile\": {}, \"percent\": {}, \"total\": {}}", summary.code->largest,
                               summary.code->tile, percent(summary.code->permille), summary.code->total)
                      : std::string("null");
  out += ", \"cost_model\": {";
  first = true;
  // One entry per cost parameter, each read through its member pointer.
  for (const auto& parameter : zarn_compiler::cost_parameters()) {
    out += format("{}\"{}\": {}", first ? "" : ", ", parameter.name, zarn_compiler::parameter_text(summary.cost_model.*parameter.field));
    first = false;
  }
  out += "}, \"per_operation\": [";
  for (std::size_t index = 0; index < summary.operations.size(); ++index) {
    const auto& operation = summary.operations[index];
    // Each element starts on its own line, with a comma before all but the first.
    out += format("{}\n  {\"op\": {}, \"name\": ", index == 0 ? "" : ",", operation.op);
    append_json_string(out, operation.name);
    out += ", \"kind\": ";
    append_json_string(out, operation.kind);
    out += format(", \"rounds\": {}, \"launches\": {}, \"exchange_cycles\": {}, \"compute_cycles\": {}, "
                  "\"received_words\": {}, \"weight_words_received\": {}, \"tiles\": {}, \"blocks\": {}, \"grid\": [{}, {}], \"strategy\": ",
                  operation.rounds, operation.launches, optional(operation.exchange_cycles),
                  optional(operation.compute_cycles), operation.received_words,
                  optional(operation.weight_words_received), operation.tiles, operation.blocks, operation.row_ranges,
                  operation.column_ranges);
    if (operation.strategy.empty()) {
      out += "null";
    } else {
      append_json_string(out, operation.strategy);
    }
    out += "}";
  }
  // An empty array closes on the same line.
  out += summary.operations.empty() ? "]" : "\n]";
  out += ", \"per_phase\": [";
  for (std::size_t index = 0; index < summary.phases.size(); ++index) {
    const auto& phase = summary.phases[index];
    out += format("{}\n  {\"phase\": {}, \"kind\": \"{}\", \"op\": {}, \"cycles\": {}, \"slowest_tile\": {}, "
                  "\"launches\": {}, \"payload_words\": {}, \"tiles\": {}}",
                  index == 0 ? "" : ",", phase.phase, phase.exchange ? "exchange" : "compute",
                  phase.op ? std::to_string(*phase.op) : std::string("null"), optional(phase.cycles),
                  phase.slowest_tile ? std::to_string(*phase.slowest_tile) : std::string("null"), phase.launches,
                  phase.payload_words, phase.tiles);
  }
  out += summary.phases.empty() ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace zarn_report
