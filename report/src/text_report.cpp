/*
 * Builds the plain-text compiler report from a TextReportSource: a bold title, then graph, target,
 * phases, SRAM, exchange, estimate, totals and failure sections, each present only when its inputs
 * are. Every section writes into one string through Section, which puts a bold label in the margin
 * of its first line and indents the rest by kLabelWidth. text_report estimates the step once and
 * hands the estimate to the phases and estimate sections. phases_section runs before
 * exchange_section because it returns where layer 1 starts when it summarised the layers one row
 * each, and the exchange table is then cut at that phase. Unless full tables are asked for,
 * repeated layers collapse into summary lines.
 */
#include "zarn_report/text_report.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "compute_tiles.h"
#include "zarn_compiler/layout.h"
#include "zarn_exchange/topology.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"
#include "zarn_report/safe_text.h"
#include "zarn_report/text.h"

namespace zarn_report {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;
using zarn_compiler::Graph;
using zarn_compiler::Phase;
using zarn_compiler::Schedule;
using zarn_platform::format;
using zarn_platform::ListOf;

// Width of the label margin; a label this long or longer gets just one space after it.
constexpr std::size_t kLabelWidth = 10;

/// A report section: the label in the margin of its first line, the lines after it indented.
class Section {
 public:
  Section(std::string& out, const Style& style, std::string_view label) : out_(out), style_(style), label_(label) {}

  void line(std::string_view text) {
    std::string margin(kLabelWidth, ' ');
    if (first_) {
      // Padding is computed from the label's own length, not the bolded string, so escape codes do
      // not shift columns: "Graph" gets five spaces.
      margin = style_.bold(label_) + std::string(label_.size() < kLabelWidth ? kLabelWidth - label_.size() : 1, ' ');
      first_ = false;
    }
    out_ += margin;
    out_ += text;
    out_ += '\n';
  }
  /// A table under the section's lines, indented like them.
  void table(const Table& table) {
    // A table with no line before it prints an empty first line, so the section's label still
    // appears.
    if (first_) line("");
    out_ += table.render(kLabelWidth, style_);
  }

 private:
  // Held by reference: the Section must not outlive the string or the Style it was given.
  std::string& out_;
  const Style& style_;
  std::string label_;
  bool first_ = true;
};

std::string tensor_label(const TextReportSource& results, zarn_compiler::TensorId tensor) {
  // A tensor outside the graph, or any tensor when there is no graph, is named by its index.
  if (results.graph != nullptr && tensor < results.graph->tensors.size()) {
    return terminal_text(results.graph->tensors[tensor].name);
  }
  return format("tensor {}", tensor);
}

void graph_section(std::string& out, const Style& style, const Graph& graph) {
  // Counts per tensor kind, indexed by the enum's value; the format below reads slots 0 to 4 as
  // input, weight, intermediate, output and constant.
  std::size_t kinds[5] = {};
  std::uint64_t total_bytes = 0;
  const zarn_compiler::Tensor* largest = nullptr;
  for (const auto& tensor : graph.tensors) {
    ++kinds[static_cast<std::size_t>(tensor.kind)];
    // A tensor with no known byte size counts as zero bytes here and when picking the largest.
    const auto bytes = tensor.byte_size().value_or(0);
    total_bytes += bytes;
    // Strictly greater, so among equally large tensors the first in the graph is shown.
    if (largest == nullptr || bytes > largest->byte_size().value_or(0)) largest = &tensor;
  }
  Section section(out, style, "Graph");
  // Constants are counted only in graphs that have them.
  const std::string constants = kinds[4] == 0 ? std::string() : format(", {} constant", kinds[4]);
  section.line(format("{} ({} input, {} weight, {} intermediate, {} output{}), {}, {} marked",
                      count_text(graph.tensors.size(), "tensor", "tensors"), kinds[0], kinds[1], kinds[2], kinds[3], constants,
                      count_text(graph.ops.size(), "operation", "operations"),
                      count_text(graph.outputs.size(), "output", "outputs")));
  if (largest != nullptr) {
    section.line(format("tensor data {}; largest {} {} ({})", byte_size_text(total_bytes), terminal_text(largest->name),
                        ListOf{largest->shape}, byte_size_text(largest->byte_size().value_or(0))));
  }
}

void target_section(std::string& out, const Style& style, const TextReportSource& results, const Schedule& schedule) {
  Section section(out, style, "Target");
  section.line(format("{} of the K1472 board's {} tiles", schedule.tile_count, zarn_exchange::K1472_TILE_COUNT));
  if (results.options) {
    const auto& options = *results.options;
    // Each window's size is its limit minus its base.
    section.line(format("exchange window {}..{} ({}), data window {}..{} ({})", hex_text(options.exchange_base),
                        hex_text(options.exchange_limit), byte_size_text(options.exchange_limit - options.exchange_base),
                        hex_text(options.data_base), hex_text(options.data_limit),
                        byte_size_text(options.data_limit - options.data_base)));
  }
}

/// The distinct tiles of an exchange phase's transfers.
std::size_t exchange_tiles(const Phase::Exchange& exchange) {
  // A set, so a tile that both sends and receives, or appears in several transfers, counts once.
  std::set<std::uint16_t> tiles;
  for (const auto& transfer : exchange.transfers) {
    tiles.insert(transfer.source_tile);
    tiles.insert(transfer.destination_tile);
  }
  return tiles.size();
}

/// The layer of a stacked model a text names ("layer12.q" is in layer 12), and the text with that
/// number replaced by "*", or nothing when it names no layer.
std::optional<std::pair<std::size_t, std::string>> layer_of(const std::string& text) {
  constexpr std::string_view kPrefix = "layer";
  // Only the first "layer" in the text is considered; "model.layer12.q" gives layer 12 and
  // "model.layer*.q".
  const std::size_t at = text.find(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + kPrefix.size();
  std::size_t layer = 0;
  // At most nine digits are read; a tenth digit is then not the '.' that must follow, so the text
  // names no layer.
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at - kPrefix.size() < 9) {
    layer = layer * 10 + static_cast<std::size_t>(text[end] - '0');
    ++end;
  }
  // No digits ("layers.x"), digits at the very end ("layer3"), or anything other than '.' after
  // them ("layer3x") all name no layer.
  if (end == at + kPrefix.size() || end >= text.size() || text[end] != '.') return std::nullopt;
  return std::pair{layer, text.substr(0, at + kPrefix.size()) + "*" + text.substr(end)};
}

/// A stack of layers, summarised: the first layer's rows and one line for the others, and, when the
/// layers' phases differ, a table with one row per layer.
struct SummarisedLayers {
  // Layer 0's rows, unchanged, which the phases table shows in full.
  std::vector<std::vector<std::string>> rows;
  // The line standing for every layer after the first.
  std::string line;
  // One row per layer, header first, and empty when every layer's phases match layer 0's.
  std::vector<std::vector<std::string>> layer_rows;
};

/// The table's rows with every layer after the first summarised, when the phases fall into blocks of
/// layers 0, 1, 2, ... (at least three); otherwise nothing. When each block's rows are layer 0's with
/// another layer number, one line says so; otherwise (a partitioned layout plans each layer's
/// exchanges anew) a table gives each layer's phases, their kinds and their cycles. Column 0 is the
/// phase, 1 the kind, 2 and 3 name the layer, 5 the cycles.
std::optional<SummarisedLayers> summarised_layers(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> layers;
  std::vector<std::vector<std::string>> signatures;
  for (const auto& row : rows) {
    // Columns 2 and 3 may each name a layer; a row naming none ends the summary, and so does a row
    // whose two columns name different layers.
    auto what = layer_of(row[2]);
    auto detail = layer_of(row[3]);
    if (!what && !detail) return std::nullopt;
    const std::size_t layer = what ? what->first : detail->first;
    if (what && detail && what->first != detail->first) return std::nullopt;
    layers.push_back(layer);
    // The signature keeps everything but the phase number and the slowest tile, with layer numbers
    // turned into "*", so two layers' rows compare equal when only their numbers differ.
    signatures.push_back({row[1], what ? what->second : row[2], detail ? detail->second : row[3], row[4], row[5]});
  }
  // Blocks of layers 0, 1, 2, ...: where each block starts.
  std::vector<std::size_t> starts;
  for (std::size_t index = 0; index < layers.size(); ++index) {
    if (index == 0 || layers[index] != layers[index - 1]) {
      // Each new block must carry the next layer number: 0,0,1,1,2,2 starts blocks at rows 0, 2
      // and 4, while 0,2 or 0,1,0 ends the summary.
      if (layers[index] != starts.size()) return std::nullopt;
      starts.push_back(index);
    }
  }
  // Two layers or fewer are listed in full.
  if (starts.size() < 3) return std::nullopt;
  starts.push_back(rows.size());
  // Rows per layer, taken from layer 0's block; the row count is also the first phase of layer 1,
  // since rows are built one per phase from phase 0.
  const std::size_t per_layer = starts[1];
  const std::size_t count = starts.size() - 1;
  SummarisedLayers shown{{rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(per_layer)}, {}, {}};
  bool same = true;
  // Blocks of different lengths can never count as the same.
  for (std::size_t layer = 0; layer < count && same; ++layer) same = starts[layer + 1] - starts[layer] == per_layer;
  // Each row is compared with layer 0's row at the same offset: with two rows per layer, row 5 is
  // compared with row 1.
  for (std::size_t index = 0; index < rows.size() && same; ++index) same = signatures[index] == signatures[index % per_layer];
  if (same) {
    // rows[per_layer][0] is layer 1's first phase number and the last row's number closes the
    // range.
    shown.line = format("phases {} to {}: layers 1 to {}, each the same {} phases as layer 0 (with its own names and "
                        "addresses; --full-report lists them)",
                        rows[per_layer][0], rows.back()[0], count - 1, per_layer);
    return shown;
  }
  shown.line = format("phases {} to {}: layers 1 to {}, whose phases differ from layer 0's; per layer (--full-report "
                      "lists every phase):",
                      rows[per_layer][0], rows.back()[0], count - 1);
  // The header goes in as the first row, so Table::render dims it like any header.
  shown.layer_rows.push_back({"layer", "phases", "compute", "exchange", "cycles"});
  for (std::size_t layer = 0; layer < count; ++layer) {
    std::size_t compute = 0;
    std::uint64_t cycles = 0;
    bool cycles_known = true;
    for (std::size_t index = starts[layer]; index < starts[layer + 1]; ++index) {
      compute += rows[index][1] == "compute" ? 1u : 0u;
      std::uint64_t phase_cycles = 0;
      const std::string& text = rows[index][5];
      // A cell that is not a whole number, such as "-", makes the layer's total "-"; the sum still
      // runs but is not shown.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), phase_cycles);
      cycles_known = cycles_known && error == std::errc{} && end == text.data() + text.size();
      cycles += phase_cycles;
    }
    const std::size_t phases = starts[layer + 1] - starts[layer];
    shown.layer_rows.push_back({std::to_string(layer),
                                format("{}..{}", rows[starts[layer]][0], rows[starts[layer + 1] - 1][0]),
                                std::to_string(compute), std::to_string(phases - compute),
                                cycles_known ? std::to_string(cycles) : std::string("-")});
  }
  return shown;
}

/// The phase's cycles as the table shows them: "-" where they are not known.
std::string phase_cycles(const zarn_compiler::StepEstimate* estimate, std::size_t phase) {
  // A missing estimate or a phase beyond it shows "-".
  if (estimate == nullptr || phase >= estimate->phases.size()) return "-";
  const auto cycles = estimate->phases[phase].cycles;
  return cycles ? std::to_string(*cycles) : std::string("-");
}

std::string slowest_tile(const zarn_compiler::StepEstimate* estimate, std::size_t phase) {
  if (estimate == nullptr || phase >= estimate->phases.size()) return "-";
  const auto tile = estimate->phases[phase].slowest_tile;
  return tile ? std::to_string(*tile) : std::string("-");
}

/// Lists the phases; gives the first phase of layer 1 when the layers after the first were summarised
/// one row per layer (their phases differ from layer 0's), else nothing.
std::optional<std::size_t> phases_section(std::string& out, const Style& style, const TextReportSource& results,
                                          const Schedule& schedule, const zarn_compiler::StepEstimate* estimate) {
  std::size_t compute = 0;
  // Every phase that is not compute is counted as exchange.
  for (const auto& phase : schedule.phases) compute += std::holds_alternative<Phase::Compute>(phase.value) ? 1u : 0u;
  Section section(out, style, "Phases");
  section.line(format("{}: {} compute, {} exchange", schedule.phases.size(), compute, schedule.phases.size() - compute));
  std::vector<std::vector<std::string>> rows;
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    std::visit(zarn_platform::overloaded{
                   [&](const Phase::Compute& phase) {
                     std::string what = results.graph != nullptr && phase.op < results.graph->ops.size()
                                            ? terminal_text(results.graph->ops[phase.op].name)
                                            : format("op {}", phase.op);
                     std::string detail = "no commands";
                     // A kernel command is named by its operation and shape; commands without a
                     // kernel command read as copies.
                     if (const auto* command = detail::kernel_command(phase)) {
                       const auto& key = command->specialization;
                       detail = format("{} {}", key.operation, ListOf{key.shape});
                     } else if (!phase.commands.empty()) {
                       detail = "copies";
                     }
                     rows.push_back({std::to_string(index), "compute", std::move(what), std::move(detail),
                                     std::to_string(detail::compute_tiles(phase)), phase_cycles(estimate, index),
                                     slowest_tile(estimate, index)});
                   },
                   [&](const Phase::Exchange& phase) {
                     std::vector<std::string> names;
                     for (const auto& transfer : phase.transfers) {
                       auto name = tensor_label(results, transfer.tensor);
                       // Tensor names are kept once each, in the order first seen.
                       if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
                     }
                     std::string detail;
                     // At most three names are listed: five names give "a, b, c and 2 more".
                     for (std::size_t position = 0; position < names.size() && position < 3; ++position) {
                       detail += (position == 0 ? "" : ", ") + names[position];
                     }
                     if (names.size() > 3) detail += format(" and {} more", names.size() - 3);
                     rows.push_back({std::to_string(index), "exchange",
                                     count_text(phase.transfers.size(), "transfer", "transfers"), std::move(detail),
                                     std::to_string(exchange_tiles(phase)), phase_cycles(estimate, index),
                                     slowest_tile(estimate, index)});
                   },
               },
               schedule.phases[index].value);
  }
  std::string after;
  std::vector<std::vector<std::string>> layer_rows;
  std::optional<std::size_t> later_layers_from;
  if (!results.full_tables) {
    if (auto summarised = summarised_layers(rows)) {
      rows = std::move(summarised->rows);
      after = std::move(summarised->line);
      layer_rows = std::move(summarised->layer_rows);
      // Only the per-layer table marks where layer 1 starts; when every layer matched layer 0, the
      // exchange table is not cut here.
      if (!layer_rows.empty()) later_layers_from = rows.size();
    }
  }
  // Seven columns, one per cell the compute and exchange rows push, numbers right-aligned.
  Table table({Table::Align::Right, Table::Align::Left, Table::Align::Left, Table::Align::Left, Table::Align::Right,
               Table::Align::Right, Table::Align::Right});
  table.add({"phase", "kind", "what", "detail", "tiles", "cycles", "slowest"});
  for (auto& row : rows) table.add(std::move(row));
  section.table(table);
  if (!after.empty()) section.line(after);
  if (!layer_rows.empty()) {
    Table layer_table({Table::Align::Right, Table::Align::Left, Table::Align::Right, Table::Align::Right,
                       Table::Align::Right});
    for (auto& row : layer_rows) layer_table.add(std::move(row));
    section.table(layer_table);
  }
  // The legend depends on layout: only partitioned layouts give compute cycles and a slowest
  // compute tile.
  if (estimate != nullptr && !schedule.phases.empty()) {
    section.line(schedule.layout == zarn_compiler::LayoutMode::Partitioned
                     ? "cycles: the launch's, or the compute estimated for its slowest tile; slowest: that tile, or the "
                       "exchange's busiest tile"
                     : "cycles: the launch's; compute is not modelled for layouts placed by size (\"-\"); slowest: the "
                       "exchange's busiest tile");
  }
  return later_layers_from;
}

/// What one tile holds: its peak, the phases in which the copy that sets it is live, and the most
/// bytes its copies occupy at once in each window.
struct TileUse {
  // Bytes reported for the tile by the schedule's peak_sram entry.
  std::uint32_t peak = 0;
  // peak_from and peak_until are the lifetime of the copy with the highest end address on the
  // tile.
  std::size_t peak_from = 0;
  std::size_t peak_until = 0;
  // Largest sum of home copy sizes live in one phase; exchange_in_use is the same for staging
  // copies.
  std::uint64_t data_in_use = 0;
  std::uint64_t exchange_in_use = 0;

  // Equality over all fields lets neighbouring tiles with identical use share one table row.
  friend bool operator==(const TileUse&, const TileUse&) = default;
};

/// "455.3 KiB (83.7%)" of a window of `window` bytes; the size alone when the window is not known.
std::string with_share(std::uint64_t bytes, std::uint64_t window) {
  // A zero window means the options are absent, so the share is left out.
  if (window == 0) return byte_size_text(bytes);
  return format("{} ({})", byte_size_text(bytes), percent_text(bytes, window));
}

/// Tiles with the same use, as rows of "tiles, peak, reached in phases, data in use, exchange in
/// use", in tile order; at most kMaxUseRows rows, then a count of the rest.
void tile_use_table(Section& section, const Schedule& schedule, const std::optional<zarn_compiler::CompilerOptions>& options) {
  constexpr std::size_t kMaxUseRows = 8;
  if (schedule.peak_sram.empty()) return;
  // Each tile's copies, in the allocation list's order, as compact records gathered in one pass (the
  // list is ordered by tensor: reading it tile by tile would miss the cache on every copy).
  struct Copy {
    // End address computed in 64 bits, so address plus size cannot wrap.
    std::uint64_t end = 0;
    std::size_t live_from = 0;
    std::size_t live_until = 0;
    std::uint32_t size = 0;
    // True for home allocations; every other kind is staging.
    bool home = true;
  };
  // Copies are bucketed by tile: one slot per tile up to the highest tile in peak_sram, plus one.
  // Counting into slot tile+1 and summing gives each tile's start; counts 3, 1, 2 for tiles 0 to 2
  // give {0, 3, 4, 6}.
  std::vector<std::size_t> first_of_tile(std::size_t{schedule.peak_sram.rbegin()->first} + 2, 0);
  for (const Allocation& allocation : schedule.allocations) {
    // Allocations on tiles above the highest peak tile are skipped, here and when filling.
    if (allocation.tile + std::size_t{1} < first_of_tile.size()) ++first_of_tile[allocation.tile + std::size_t{1}];
  }
  for (std::size_t tile = 1; tile < first_of_tile.size(); ++tile) first_of_tile[tile] += first_of_tile[tile - 1];
  std::vector<Copy> copies(first_of_tile.back());
  {
    // One fill cursor per tile, so each tile's copies keep the allocation list's order.
    std::vector<std::size_t> next(first_of_tile.begin(), first_of_tile.end() - 1);
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tile >= next.size()) continue;
      copies[next[allocation.tile]++] =
          Copy{std::uint64_t{allocation.address} + allocation.size, allocation.live_from, allocation.live_until,
               allocation.size, std::holds_alternative<AllocationKind::Home>(allocation.kind.value)};
    }
  }
  std::vector<std::pair<std::uint16_t, TileUse>> uses;
  // One slot per phase, one for lifetimes clamped to just past the last phase, and one for the
  // take-back after that.
  std::vector<std::uint64_t> data(schedule.phases.size() + 2);
  std::vector<std::uint64_t> exchange(schedule.phases.size() + 2);
  for (const auto& [tile, peak] : schedule.peak_sram) {
    TileUse use;
    use.peak = peak;
    std::uint64_t highest_end = 0;
    // The delta arrays are reused for every tile, so they are cleared first.
    std::fill(data.begin(), data.end(), 0);
    std::fill(exchange.begin(), exchange.end(), 0);
    for (std::size_t index = first_of_tile[tile]; index < first_of_tile[std::size_t{tile} + 1]; ++index) {
      const Copy& copy = copies[index];
      // Strictly greater, so the first copy reaching the highest end sets the peak's phases.
      if (copy.end > highest_end) {
        highest_end = copy.end;
        use.peak_from = copy.live_from;
        use.peak_until = copy.live_until;
      }
      // Closed lifetimes, as the SRAM plan reads them; lifetimes past the phases count at the end. Each
      // copy adds its size where it starts and takes it back after it ends; the running sums below
      // give the bytes in use in every phase.
      const std::size_t last = std::min(copy.live_until, data.size() - 2);
      auto& deltas = copy.home ? data : exchange;
      deltas[std::min(copy.live_from, last)] += copy.size;
      // A delta may wrap below zero, but each take-back follows its addition, so the running sums
      // stay exact.
      deltas[last + 1] -= copy.size;
    }
    std::uint64_t data_running = 0;
    std::uint64_t exchange_running = 0;
    for (std::size_t phase = 0; phase < data.size(); ++phase) {
      data_running += data[phase];
      exchange_running += exchange[phase];
      use.data_in_use = std::max(use.data_in_use, data_running);
      use.exchange_in_use = std::max(use.exchange_in_use, exchange_running);
    }
    // A tile is compared only with the last row's use, so identical tiles separated by a different
    // one get separate rows.
    if (!uses.empty() && uses.back().second == use) {
      continue;  // joins the row of the tile before it
    }
    uses.emplace_back(tile, use);
  }
  // Rows: runs of consecutive tiles with the same use.
  Table table({Table::Align::Left, Table::Align::Right, Table::Align::Left, Table::Align::Right, Table::Align::Right});
  table.add({"tiles", "peak", "peak in phases", "data in use", "exchange in use"});
  std::vector<std::uint16_t> tiles;
  std::size_t rows = 0;
  const auto row_of = [&](std::size_t index) {
    const std::uint16_t first = uses[index].first;
    // A row covers its first tile up to one below the next row's first tile, or up to the highest
    // tile for the last row; only tiles present in peak_sram are listed, so a range may read
    // "0..3, 5..7".
    const std::uint16_t last = index + 1 < uses.size() ? static_cast<std::uint16_t>(uses[index + 1].first - 1)
                                                       : schedule.peak_sram.rbegin()->first;
    std::vector<std::uint16_t> run;
    for (const auto& [tile, peak] : schedule.peak_sram) {
      if (tile >= first && tile <= last) run.push_back(tile);
    }
    const TileUse& use = uses[index].second;
    table.add({tile_ranges(run), byte_size_text(use.peak),
               use.peak_from == use.peak_until ? std::to_string(use.peak_from)
                                               : format("{}..{}", use.peak_from, use.peak_until),
               with_share(use.data_in_use, options ? options->data_limit - options->data_base : 0),
               with_share(use.exchange_in_use, options ? options->exchange_limit - options->exchange_base : 0)});
  };
  // At most kMaxUseRows rows are added; the rest are only counted below.
  for (std::size_t index = 0; index < uses.size() && rows < kMaxUseRows; ++index, ++rows) row_of(index);
  section.line("per tile: the peak, the phases in which the copy that sets it is live, and the most bytes");
  section.line("its copies occupy at once in each window (their sizes, without the gaps between them):");
  section.table(table);
  if (uses.size() > kMaxUseRows) {
    section.line(format("... and {} more rows", uses.size() - kMaxUseRows));
  }
}

void sram_section(std::string& out, const Style& style, const TextReportSource& results, const Schedule& schedule) {
  Section section(out, style, "SRAM");
  // Neither allocations nor peaks: nothing else in the section applies.
  if (schedule.allocations.empty() && schedule.peak_sram.empty()) {
    section.line("no allocations");
    return;
  }
  if (schedule.peak_sram.empty()) {
    section.line("no per-tile peaks recorded");
  } else {
    std::vector<std::uint32_t> peaks;
    std::uint16_t max_tile = 0;
    std::uint32_t max_peak = 0;
    for (const auto& [tile, peak] : schedule.peak_sram) {
      peaks.push_back(peak);
      // The first tile seeds the maximum; later tiles replace it only when strictly larger, so
      // ties keep the lower tile.
      if (peaks.size() == 1 || peak > max_peak) {
        max_peak = peak;
        max_tile = tile;
      }
    }
    std::sort(peaks.begin(), peaks.end());
    // Tiles of the schedule without a recorded peak, clamped at zero should peaks outnumber tiles.
    const std::size_t idle = schedule.tile_count > peaks.size() ? schedule.tile_count - peaks.size() : 0;
    // Peaks are measured from the lower of the two window bases when the options are known.
    const std::uint32_t peak_base =
        results.options ? std::min(results.options->exchange_base, results.options->data_base) : 0;
    section.line(format("peak per tile{} over {}: min {}, median {}, max {} on tile {}{}",
                        results.options ? format(" above {}", hex_text(peak_base)) : std::string(" above the lower window base"),
                        count_text(peaks.size(), "tile", "tiles"), byte_size_text(peaks.front()),
                        byte_size_text(peaks[(peaks.size() - 1) / 2]), byte_size_text(max_peak), max_tile,
                        idle == 0 ? std::string() : format(" ({} without data)", count_text(idle, "tile", "tiles"))));
  }

  std::uint64_t home_end = 0;
  std::uint64_t staging_end = 0;
  std::size_t home = 0;
  std::size_t staging = 0;
  for (const Allocation& allocation : schedule.allocations) {
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    // Anything not a home allocation counts as staging.
    if (std::holds_alternative<AllocationKind::Home>(allocation.kind.value)) {
      ++home;
      home_end = std::max(home_end, end);
    } else {
      ++staging;
      staging_end = std::max(staging_end, end);
    }
  }
  const auto window_line = [&](std::string_view name, std::uint64_t end, std::uint32_t base, std::uint32_t limit) {
    // An end of zero means no allocation of that kind was seen.
    if (end == 0) return format("{} window: unused", name);
    // An end below the base counts as zero bytes used: base 0x1000 and end 0x1800 give 2048 bytes,
    // "2.0 KiB".
    const std::uint64_t used = end > base ? end - base : 0;
    return format("{} window: highest end {}, {} of {} ({})", name, hex_text(end), byte_size_text(used),
                  byte_size_text(limit - base), percent_text(used, limit - base));
  };
  if (results.options) {
    section.line(window_line("data", home_end, results.options->data_base, results.options->data_limit));
    section.line(window_line("exchange", staging_end, results.options->exchange_base, results.options->exchange_limit));
    if (schedule.layout == zarn_compiler::LayoutMode::Partitioned && results.exchanges != nullptr) {
      // Code bytes per tile, indexed by tile; only partitioned layouts with lowered exchanges
      // report them.
      const auto code = zarn_compiler::image_code_bytes(schedule, *results.exchanges);
      std::uint64_t largest = 0;
      std::uint64_t total = 0;
      std::uint16_t tile = 0;
      for (std::size_t index = 0; index < code.size(); ++index) {
        total += code[index];
        // Strictly greater, so ties keep the lowest tile, and all-zero code reports tile 0 with 0
        // bytes.
        if (code[index] > largest) {
          largest = code[index];
          tile = static_cast<std::uint16_t>(index);
        }
      }
      const std::uint64_t window = results.options->data_limit - results.options->data_base;
      section.line(format("code: at the top of the data window, largest {} on tile {} ({}), {} over the tiles",
                          byte_size_text(largest), tile, percent_text(largest, window), byte_size_text(total)));
    }
  } else {
    section.line(format("home regions end at or below {}, staging regions at or below {}", hex_text(home_end),
                        hex_text(staging_end)));
  }
  section.line(format("{}: {} home, {} staging", count_text(schedule.allocations.size(), "allocation", "allocations"),
                      home, staging));
  tile_use_table(section, schedule, results.options);
}

/// `later_layers_from`: the first phase of layer 1 when the phases table summarised the layers one row
/// each; the exchange phases from there on are then one line too.
void exchange_section(std::string& out, const Style& style, const Schedule& schedule,
                      const std::vector<zarn_compiler::LoweredExchangePhase>& exchanges, bool full_tables,
                      std::optional<std::size_t> later_layers_from) {
  Section section(out, style, "Exchange");
  if (exchanges.empty()) {
    section.line("no exchange phases");
    return;
  }
  std::uint64_t launches = 0;
  for (const auto& lowered : exchanges) launches += lowered.cost.launches;
  section.line(format("{} lowered for the K1472 board, {}",
                      count_text(exchanges.size(), "exchange phase", "exchange phases"),
                      count_text(launches, "launch", "launches")));
  Table table({Table::Align::Right, Table::Align::Right, Table::Align::Right, Table::Align::Right, Table::Align::Right,
               Table::Align::Right});
  table.add({"phase", "groups", "slots", "launch cycles", "payload words", "tiles"});
  // The lowering kept no slot boundaries; planning the phases again gives them.
  const auto planned_phases = zarn_compiler::plan_schedule_epochs(schedule);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> phases;
  for (const auto& lowered : exchanges) {
    std::size_t groups = 0;
    std::size_t tiles = 0;
    for (const auto& epoch : lowered.epochs) {
      groups += epoch.groups.size();
      tiles += epoch.tile_rows.size();
    }
    std::string slots = "-";
    const auto* phase =
        lowered.phase < schedule.phases.size() ? std::get_if<Phase::Exchange>(&schedule.phases[lowered.phase].value) : nullptr;
    // The slot count stays "-" when the phase is out of range, not an exchange phase, or has no
    // plan.
    if (phase != nullptr && planned_phases[lowered.phase]) slots = std::to_string(planned_phases[lowered.phase]->size());
    rows.push_back({std::to_string(lowered.phase), std::to_string(groups), std::move(slots),
                    std::to_string(lowered.cost.estimated_cycles), std::to_string(lowered.cost.payload_words),
                    std::to_string(tiles)});
    phases.push_back(lowered.phase);
  }
  // A stack of layers repeats its first exchange phases at a fixed distance: the first period is
  // listed, the repetitions are one line.
  std::string after;
  if (!full_tables) {
    // The smallest period that fits at least three times, divides the row count and repeats wins:
    // each row must equal the one a period earlier apart from its phase number, with a fixed phase
    // gap. Exchange phases 3, 7, 11, 15, 19, 23 with equal rows give period 1 repeated every 4
    // phases.
    for (std::size_t period = 1; period * 3 <= rows.size(); ++period) {
      bool repeats = rows.size() % period == 0;
      for (std::size_t index = period; repeats && index < rows.size(); ++index) {
        repeats = std::equal(rows[index].begin() + 1, rows[index].end(), rows[index - period].begin() + 1) &&
                  phases[index] - phases[index - period] == phases[period] - phases[0];
      }
      if (!repeats) continue;
      after = format("phases {} to {}: {} more exchange phases, the {} above repeated every {} phases "
                     "(--full-report lists them)",
                     phases[period], phases.back(), rows.size() - period, count_text(period, "phase", "phases"),
                     phases[period] - phases[0]);
      // Only the first period stays in the table.
      rows.resize(period);
      break;
    }
    // Without a repeating period, the table is cut at the first exchange phase at or after layer
    // 1's first phase, when the phases table marked one.
    const auto later = std::find_if(phases.begin(), phases.end(), [&](std::size_t phase) {
      return later_layers_from.has_value() && phase >= *later_layers_from;
    });
    // The cut needs at least one row before it and one after, otherwise the full table stays.
    if (after.empty() && later != phases.begin() && later != phases.end()) {
      const auto shown = static_cast<std::size_t>(later - phases.begin());
      after = format("phases {} to {}: the {} exchange phases of the later layers (--full-report lists them)", *later,
                     phases.back(), rows.size() - shown);
      rows.resize(shown);
    }
  }
  for (auto& row : rows) table.add(std::move(row));
  section.table(table);
  if (!after.empty()) section.line(after);
}

/// The step's estimate, its split, the two bounds and the ratio.
void estimate_section(std::string& out, const Style& style, const zarn_compiler::StepEstimate& estimate,
                      bool default_model) {
  Section section(out, style, "Estimate");
  // Without a total the cycles are reported as incomplete; a missing part counts as zero in the
  // shares.
  if (const auto total = estimate.total_cycles) {
    const std::uint64_t compute = estimate.compute_cycles.value_or(0);
    const std::uint64_t exchange = estimate.exchange_cycles.value_or(0);
    section.line(format("{} cycles per step: compute {} ({}), exchange {} ({})", *total, compute,
                        percent_text(compute, *total), exchange, percent_text(exchange, *total)));
  } else {
    section.line(format("not complete: compute {}, exchange {}",
                        estimate.compute_cycles ? format("{} cycles", *estimate.compute_cycles)
                                                : std::string("not modelled (layouts placed by size define no work per tile)"),
                        estimate.exchange_cycles ? format("{} cycles", *estimate.exchange_cycles) : std::string("not lowered")));
  }
  if (const auto bound = estimate.compute_bound) {
    section.line(format("compute bound {} cycles: {} multiply-adds and {} element operations over every tile",
                        *bound, estimate.multiply_adds.value_or(0), estimate.element_operations.value_or(0)));
  } else {
    section.line("compute bound not known (no graph)");
  }
  if (const auto communication = estimate.communication_bound) {
    section.line(format("communication bound {} cycles: the least words a tile must receive for the matrix products, "
                        "whatever the plan (docs/cost-model.md)",
                        *communication));
  }
  if (estimate.step_bound && estimate.step_ratio_hundredths && estimate.compute_ratio_hundredths) {
    section.line(format("step bound {} cycles (compute plus communication): the estimate is {} times it and {} times "
                        "the compute bound",
                        *estimate.step_bound, zarn_compiler::hundredths_text(*estimate.step_ratio_hundredths),
                        zarn_compiler::hundredths_text(*estimate.compute_ratio_hundredths)));
  }
  section.line(format("exchange bound {} cycles: this compilation's traffic, {} words received{}, one word per cycle per "
                      "tile",
                      estimate.exchange_bound, estimate.received_words,
                      estimate.weight_words_received ? format(" ({} of them weights)", *estimate.weight_words_received)
                                                     : std::string()));
  if (estimate.ratio_hundredths) {
    // A missing compute bound counts as zero, and ties name compute.
    const bool compute_larger = estimate.compute_bound.value_or(0) >= estimate.exchange_bound;
    section.line(format("the estimate is {} times the larger bound ({})",
                        zarn_compiler::hundredths_text(*estimate.ratio_hundredths), compute_larger ? "compute" : "exchange"));
  } else {
    section.line(estimate.total_cycles ? "no ratio to the bounds without the compute bound, which needs the graph (lower --graph)"
                                       : "no ratio to the bounds without a complete estimate");
  }
  // Whether the default model was used is decided by comparing with a default-constructed cost
  // model.
  section.line(default_model ? "rates: the default cost model (assumptions, docs/cost-model.md)"
                             : "rates: the cost model given with --cost-model");
}

void totals_section(std::string& out, const Style& style, const TextReportSource& results) {
  Section section(out, style, "Totals");
  if (results.exchanges != nullptr) {
    std::uint64_t launches = 0;
    std::uint64_t cycles = 0;
    std::uint64_t words = 0;
    for (const auto& lowered : *results.exchanges) {
      launches += lowered.cost.launches;
      cycles += lowered.cost.estimated_cycles;
      words += lowered.cost.payload_words;
    }
    section.line(format("{}, {} exchange cycles, {} payload words ({})", count_text(launches, "launch", "launches"), cycles,
                        words, byte_size_text(words * 4)));
  }
  if (results.programs != nullptr) {
    std::size_t steps = 0;
    for (const auto& program : *results.programs) steps += program.steps.size();
    section.line(format("{} with {}", count_text(results.programs->size(), "tile program", "tile programs"),
                        count_text(steps, "step", "steps")));
  }
  if (results.commands != nullptr) {
    std::size_t commands = 0;
    for (const auto& tile : *results.commands) commands += tile.size();
    // Each encoded tile command is taken as 32 bytes.
    section.line(format("{} ({})", count_text(commands, "encoded tile command", "encoded tile commands"),
                        byte_size_text(std::uint64_t{commands} * 32)));
  }
}

}  // namespace

std::string text_report(const TextReportSource& results, const Style& style) {
  std::string out = style.bold(format("zarnc report: {}", terminal_text(results.title))) + "\n\n";
  if (results.graph != nullptr) graph_section(out, style, *results.graph);
  // Without a schedule only the title, the graph and any failure are shown.
  if (results.schedule != nullptr) {
    target_section(out, style, results, *results.schedule);
    out += '\n';
    const auto estimate =
        zarn_compiler::estimate_step(*results.schedule, results.graph, results.exchanges, results.cost_model);
    const zarn_compiler::StepEstimate* estimated = estimate ? &*estimate : nullptr;
    // The phases section must run before the exchange section, which cuts its table at the phase
    // returned here.
    const auto later_layers_from = phases_section(out, style, results, *results.schedule, estimated);
    out += '\n';
    sram_section(out, style, results, *results.schedule);
    if (results.exchanges != nullptr) {
      out += '\n';
      exchange_section(out, style, *results.schedule, *results.exchanges, results.full_tables, later_layers_from);
    }
    if (estimated != nullptr) {
      out += '\n';
      estimate_section(out, style, *estimated, results.cost_model == zarn_compiler::ComputeCostModel{});
    }
    if (results.exchanges != nullptr || results.programs != nullptr || results.commands != nullptr) {
      out += '\n';
      totals_section(out, style, results);
    }
  }
  if (!results.failure.empty()) {
    // Every section ends with a newline, so one more gives a blank line before the failure; a
    // report with only its title already ends with one.
    if (!out.ends_with("\n\n")) out += '\n';
    Section section(out, style, "Failed");
    section.line(style.red(terminal_text(results.failure)));
  }
  return out;
}

}  // namespace zarn_report
