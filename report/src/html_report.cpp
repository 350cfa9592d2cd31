#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "activity.h"
#include "compute_tiles.h"
#include "zarn_compiler/cost_model.h"
#include "zarn_compiler/layout.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_exchange/topology.h"
#include "zarn_report/report.h"

#include "zarn_compiler/tile_image.h"
#include "zarn_report/safe_text.h"

namespace zarn_report {
namespace detail {
extern const std::string_view kReportCss;
extern const std::string_view kReportScript;
extern const std::string_view kReportScriptSha256;
extern const std::string_view kReportBody;
}  // namespace detail

namespace {

using zarn_compiler::AllocationKind;
using zarn_compiler::Phase;

/// A small writer of the report's data: integers, strings made safe for a script element, lists
/// and objects. Keys are the writer's own and need no escaping.
class DataWriter {
 public:
  explicit DataWriter(std::string& out) : out_(out) {}

  /// Bytes written so far.
  std::size_t size() const { return out_.size(); }

  void key(std::string_view name) {
    comma();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    after_key_ = true;
  }
  void number(std::uint64_t value) {
    comma();
    out_ += std::to_string(value);
  }
  void signed_number(std::int64_t value) {
    comma();
    out_ += std::to_string(value);
  }
  void text(std::string_view value) {
    comma();
    append_script_json_string(out_, value);
  }
  void null() {
    comma();
    out_ += "null";
  }
  void open(char bracket) {
    comma();
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }

 private:
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

std::string_view tensor_kind_name(zarn_compiler::TensorKind kind) {
  switch (kind) {
    case zarn_compiler::TensorKind::Input: return "input";
    case zarn_compiler::TensorKind::Weight: return "weight";
    case zarn_compiler::TensorKind::Intermediate: return "intermediate";
    case zarn_compiler::TensorKind::Output: return "output";
    case zarn_compiler::TensorKind::Constant: return "constant";
  }
  return "tensor";
}

std::string_view op_kind_name(const zarn_compiler::OpKind& kind) { return zarn_compiler::operation_name(kind); }

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t index = 0; index < bytes.size(); index += 3) {
    std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[index])) << 16u;
    if (index + 1 < bytes.size()) chunk |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[index + 1])) << 8u;
    if (index + 2 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[index + 2]);
    out += kAlphabet[(chunk >> 18u) & 63u];
    out += kAlphabet[(chunk >> 12u) & 63u];
    out += index + 1 < bytes.size() ? kAlphabet[(chunk >> 6u) & 63u] : '=';
    out += index + 2 < bytes.size() ? kAlphabet[chunk & 63u] : '=';
  }
  return out;
}

/// The script's SHA-256 digest (known in hex at build time) in the base64 form a content security
/// policy names it by.
std::string script_hash() {
  std::string digest;
  const std::string_view hex = detail::kReportScriptSha256;
  const auto nibble = [](char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
    digest += static_cast<char>((nibble(hex[index]) << 4u) | nibble(hex[index + 1]));
  }
  return "sha256-" + base64(digest);
}

void write_graph(DataWriter& data, const zarn_compiler::Graph* graph) {
  data.key("tensors");
  if (graph == nullptr) {
    data.null();
  } else {
    data.open('[');
    for (const auto& tensor : graph->tensors) {
      data.open('[');
      data.text(tensor.name);
      data.text(tensor_kind_name(tensor.kind));
      data.open('[');
      for (const std::size_t extent : tensor.shape) data.number(extent);
      data.close(']');
      data.number(tensor.byte_size().value_or(0));
      data.close(']');
    }
    data.close(']');
  }
  data.key("ops");
  if (graph == nullptr) {
    data.null();
  } else {
    data.open('[');
    for (const auto& op : graph->ops) {
      data.open('[');
      data.text(op.name);
      data.text(op_kind_name(op.kind));
      data.open('[');
      for (const auto input : op.inputs) data.number(input);
      data.close(']');
      data.number(op.output);
      data.close(']');
    }
    data.close(']');
  }
}

void write_schedule(DataWriter& data, const zarn_compiler::Schedule& schedule) {
  data.key("tile_count");
  data.number(schedule.tile_count);
  data.key("phases");
  data.open('[');
  for (const auto& phase : schedule.phases) {
    data.open('[');
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
      data.text("compute");
      data.number(compute->op);
      data.number(detail::compute_tiles(*compute));
    } else {
      const auto& exchange = std::get<Phase::Exchange>(phase.value);
      std::set<std::uint16_t> tiles;
      for (const auto& transfer : exchange.transfers) {
        tiles.insert(transfer.source_tile);
        tiles.insert(transfer.destination_tile);
      }
      data.text("exchange");
      data.number(exchange.transfers.size());
      data.number(tiles.size());
    }
    data.close(']');
  }
  data.close(']');
  data.key("peaks");
  data.open('[');
  for (const auto& [tile, peak] : schedule.peak_sram) {
    data.number(tile);
    data.number(peak);
  }
  data.close(']');
}

/// Decimal digits of `value`.
std::size_t digits(std::uint64_t value) {
  std::size_t count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count;
}

/// The allocations, as runs: most allocations repeat the one before on a tile a fixed step further (a
/// tensor's home regions over its tiles, a phase's staging regions on every tile that receives), so
/// each run is one entry of nine numbers: tile, tensor, address, size, from, until, staging phase
/// (-1 for home), how many tiles it covers and the step between them. The page expands them back
/// into the list, in order. Staging copies take at most the budget: those of the first exchange
/// phases are kept, and "staging_from" names the first phase whose are left out (-1 when none is).
/// The counts and each window's most use are of all allocations.
void write_allocations(DataWriter& data, const ReportSource& source) {
  const zarn_compiler::Schedule& schedule = *source.schedule;
  const auto staging_of = [](const zarn_compiler::Allocation& a) {
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value);
    return staging == nullptr ? std::int64_t{-1} : static_cast<std::int64_t>(staging->phase);
  };
  struct Run {
    std::size_t start = 0;
    std::size_t count = 0;
    std::uint64_t step = 1;
  };
  const auto& allocations = schedule.allocations;
  std::vector<Run> runs;
  std::map<std::int64_t, std::size_t> staging_bytes;
  std::size_t staging = 0;
  for (std::size_t start = 0; start < allocations.size();) {
    const zarn_compiler::Allocation& first = allocations[start];
    std::size_t end = start + 1;
    std::uint64_t step = 1;
    while (end < allocations.size()) {
      const zarn_compiler::Allocation& next = allocations[end];
      if (end == start + 1 && next.tile > first.tile) step = next.tile - first.tile;
      if (std::uint64_t{next.tile} != first.tile + step * (end - start) || next.tensor != first.tensor ||
          next.address != first.address || next.size != first.size || next.live_from != first.live_from ||
          next.live_until != first.live_until || staging_of(next) != staging_of(first)) {
        break;
      }
      ++end;
    }
    if (end == start + 1) step = 1;
    runs.push_back(Run{start, end - start, step});
    if (const std::int64_t phase = staging_of(first); phase >= 0) {
      staging += end - start;
      staging_bytes[phase] += 9 + digits(first.tile) + digits(first.tensor) + digits(first.address) + digits(first.size) +
                              digits(first.live_from) + digits(first.live_until) + digits(static_cast<std::uint64_t>(phase)) +
                              digits(end - start) + digits(step);
    }
    start = end;
  }
  std::int64_t staging_from = -1;
  std::size_t kept_bytes = 0;
  for (const auto& [phase, bytes] : staging_bytes) {
    kept_bytes += bytes;
    if (kept_bytes > source.budgets.html_staging_copies) {
      staging_from = phase;
      break;
    }
  }
  data.key("allocation_runs");
  data.open('[');
  for (const Run& run : runs) {
    const zarn_compiler::Allocation& first = allocations[run.start];
    const std::int64_t phase = staging_of(first);
    if (staging_from >= 0 && phase >= staging_from) continue;
    data.number(first.tile);
    data.number(first.tensor);
    data.number(first.address);
    data.number(first.size);
    data.number(first.live_from);
    data.number(first.live_until);
    data.signed_number(phase);
    data.number(run.count);
    data.number(run.step);
  }
  data.close(']');
  data.key("staging_from");
  data.signed_number(staging_from);
  data.key("allocation_counts");
  data.open('[');
  data.number(allocations.size() - staging);
  data.number(staging);
  data.close(']');
  // Each window's most use: the highest region end above its base on any tile (the lowest such tile),
  // home copies in the data window, staging copies in the exchange window.
  data.key("window_use");
  if (!source.options) {
    data.null();
    return;
  }
  data.open('[');
  for (const bool home : {true, false}) {
    const std::uint64_t base = home ? source.options->data_base : source.options->exchange_base;
    std::int64_t used = 0;
    std::int64_t tile = -1;
    for (const auto& allocation : allocations) {
      if ((staging_of(allocation) < 0) != home) continue;
      const auto end = static_cast<std::int64_t>(std::uint64_t{allocation.address} + allocation.size) -
                       static_cast<std::int64_t>(base);
      if (end > used || (end == used && tile >= 0 && allocation.tile < tile)) {
        used = end;
        tile = allocation.tile;
      }
    }
    data.signed_number(used);
    data.signed_number(tile);
  }
  data.close(']');
}

void write_optional(DataWriter& data, const std::optional<std::uint64_t>& value) {
  if (value.has_value()) {
    data.number(value.value());
  } else {
    data.signed_number(-1);
  }
}

void write_exchanges(DataWriter& data, const ReportSource& source) {
  data.key("exchanges");
  if (source.exchanges == nullptr) {
    data.null();
    return;
  }
  std::map<std::size_t, std::uint64_t> words_of;
  for (const auto& lowered : *source.exchanges) words_of[lowered.phase] = lowered.cost.payload_words;
  const auto names = zarn_exchange::PhysicalTileNames::of(zarn_exchange::Topology::k1472());
  // Disassembly lines repeat across tiles and phases (a few thousand distinct lines among hundreds of
  // thousands): each program is a list of indexes into one table of lines, written after the phases.
  std::vector<std::string> line_table;
  std::size_t line_bytes = 0;
  std::unordered_map<std::string, std::size_t> line_ids;
  // Whole programs repeat too (the same words on the same tile in several phases): each is
  // disassembled once.
  std::unordered_map<std::string, std::vector<std::size_t>> program_lines;
  std::string program_key;
  const std::size_t start = data.size();
  data.open('[');
  for (const auto& phase : detail::exchange_activity(source)) {
    data.open('{');
    data.key("phase");
    data.number(phase.phase);
    data.key("cycles");
    data.number(phase.cycles);
    data.key("words");
    data.number(words_of[phase.phase]);
    data.key("slots");
    data.open('[');
    for (const auto& [first, last] : phase.slots) {
      data.open('[');
      data.number(first);
      data.number(last);
      data.close(']');
    }
    data.close(']');
    // The programs take at most their budget: a partitioned layer has hundreds of launches over all
    // tiles, whose programs alone would make a page of a few hundred megabytes that no browser opens
    // comfortably. Launches past it keep their phase, cycles, slots and words, and say that their
    // programs are not embedded.
    const bool omitted = data.size() - start + line_bytes > source.budgets.html_programs;
    data.key("omitted");
    data.number(omitted ? 1 : 0);
    data.key("tiles");
    data.open('[');
    for (const auto& tile : omitted ? std::span<const detail::TileActivity>() : std::span(phase.tiles)) {
      data.open('{');
      data.key("tile");
      data.number(tile.tile);
      data.key("sends");
      data.open('[');
      for (const auto& send : tile.sends) {
        data.open('[');
        data.number(send.cycle);
        data.number(send.words);
        data.number(send.byte_address);
        write_optional(data, send.tensor);
        data.open('[');
        for (const auto destination : send.destinations) data.number(destination);
        data.close(']');
        data.close(']');
      }
      data.close(']');
      data.key("receives");
      data.open('[');
      for (const auto& receive : tile.receives) {
        data.open('[');
        data.number(receive.cycle);
        data.number(receive.words);
        data.number(receive.byte_address);
        write_optional(data, receive.source);
        write_optional(data, receive.tensor);
        data.close(']');
      }
      data.close(']');
      data.key("disassembly");
      data.open('[');
      program_key.assign(reinterpret_cast<const char*>(&tile.physical), sizeof tile.physical);
      program_key.append(reinterpret_cast<const char*>(tile.program.data()), tile.program.size_bytes());
      auto [program, first_time] = program_lines.try_emplace(program_key);
      if (first_time) {
        for (const auto& line : zarn_exchange::disassemble_program(tile.program, tile.physical, names)) {
          std::string text = zarn_exchange::format_disassembly(std::span(&line, 1), false);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          auto [entry, added] = line_ids.try_emplace(std::move(text), line_table.size());
          if (added) {
            line_table.push_back(entry->first);
            line_bytes += entry->first.size() + 3;
          }
          program->second.push_back(entry->second);
        }
      }
      for (const std::size_t id : program->second) data.number(id);
      data.close(']');
      data.close('}');
    }
    data.close(']');
    data.close('}');
  }
  data.close(']');
  data.key("exchange_data_budget");
  data.number(source.budgets.html_programs);
  data.key("disassembly_header");
  std::string header = zarn_exchange::format_disassembly({}, true);
  if (!header.empty() && header.back() == '\n') header.pop_back();
  data.text(header);
  data.key("disassembly_lines");
  data.open('[');
  for (const auto& line : line_table) data.text(line);
  data.close(']');
}

/// The step's estimate: per phase its cycles and slowest tile (-1 where not known), the totals, the
/// bounds and the ratio in hundredths (-1 where not known).
void write_estimate(DataWriter& data, const ReportSource& source) {
  data.key("estimate");
  if (source.schedule == nullptr) {
    data.null();
    return;
  }
  const auto estimate = zarn_compiler::estimate_step(*source.schedule, source.graph, source.exchanges, source.cost_model);
  if (!estimate) {
    data.null();
    return;
  }
  data.open('{');
  data.key("partitioned");
  data.number(source.schedule->layout == zarn_compiler::LayoutMode::Partitioned ? 1 : 0);
  data.key("default_model");
  data.number(source.cost_model == zarn_compiler::ComputeCostModel{} ? 1 : 0);
  data.key("cycles");
  data.open('[');
  for (const auto& phase : estimate->phases) write_optional(data, phase.cycles);
  data.close(']');
  data.key("slowest");
  data.open('[');
  for (const auto& phase : estimate->phases) {
    write_optional(data, phase.slowest_tile ? std::optional<std::uint64_t>(*phase.slowest_tile) : std::nullopt);
  }
  data.close(']');
  const std::pair<std::string_view, std::optional<std::uint64_t>> totals[] = {
      {"total", estimate->total_cycles},
      {"compute", estimate->compute_cycles},
      {"exchange", estimate->exchange_cycles},
      {"compute_bound", estimate->compute_bound},
      {"exchange_bound", estimate->exchange_bound},
      {"multiply_adds", estimate->multiply_adds},
      {"element_operations", estimate->element_operations},
      {"received_words", estimate->received_words},
      {"ratio_hundredths", estimate->ratio_hundredths},
      {"weight_words_received", estimate->weight_words_received},
      {"communication_bound", estimate->communication_bound},
      {"step_bound", estimate->step_bound},
      {"step_ratio_hundredths", estimate->step_ratio_hundredths},
      {"compute_ratio_hundredths", estimate->compute_ratio_hundredths},
  };
  for (const auto& [name, value] : totals) {
    data.key(name);
    write_optional(data, value);
  }
  data.close('}');
}

std::string report_data(const ReportSource& source) {
  std::string out;
  out.reserve(1u << 20u);
  DataWriter data(out);
  data.open('{');
  data.key("title");
  data.text(source.title);
  data.key("failure");
  if (source.failure.empty()) {
    data.null();
  } else {
    data.text(source.failure);
  }
  data.key("board_tiles");
  data.number(zarn_exchange::K1472_TILE_COUNT);
  data.key("physical");
  data.open('[');
  for (std::uint16_t tile = 0; tile < zarn_exchange::K1472_TILE_COUNT; ++tile) data.number(detail::physical_of(tile));
  data.close(']');
  data.key("windows");
  if (source.options.has_value()) {
    const auto& options = source.options.value();
    data.open('{');
    data.key("exchange");
    data.open('[');
    data.number(options.exchange_base);
    data.number(options.exchange_limit);
    data.close(']');
    data.key("data");
    data.open('[');
    data.number(options.data_base);
    data.number(options.data_limit);
    data.close(']');
    data.close('}');
  } else {
    data.null();
  }
  write_graph(data, source.graph);
  if (source.schedule != nullptr) {
    write_schedule(data, *source.schedule);
    write_allocations(data, source);
  }
  write_exchanges(data, source);
  write_estimate(data, source);
  // A partitioned compilation's code per tile ([tile, bytes, ...]), at the top of its data window.
  data.key("code");
  if (source.schedule != nullptr && source.exchanges != nullptr &&
      source.schedule->layout == zarn_compiler::LayoutMode::Partitioned) {
    const auto code = zarn_compiler::image_code_bytes(*source.schedule, *source.exchanges);
    data.open('[');
    for (std::size_t tile = 0; tile < code.size(); ++tile) {
      data.number(tile);
      data.number(code[tile]);
    }
    data.close(']');
  } else {
    data.null();
  }
  data.close('}');
  return out;
}

}  // namespace

std::string html_report(const ReportSource& source) {
  std::string out;
  const std::string data = report_data(source);
  out.reserve(data.size() + detail::kReportScript.size() + detail::kReportCss.size() + 4096);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing but the page's own script and style may run or load; no request leaves the file.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src '";
  out += script_hash();
  out += "'; style-src 'unsafe-inline'; img-src data:\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>zarn report: ";
  // The title bar shows the same escaped form as the page and the terminal.
  out += html_text(terminal_text(source.title));
  out += "</title>\n<style>\n";
  out += detail::kReportCss;
  out += "</style>\n</head>\n<body>\n";
  out += detail::kReportBody;
  out += "<script type=\"application/json\" id=\"zarn-data\">";
  out += data;
  out += "</script>\n<script>";
  out += detail::kReportScript;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace zarn_report
