/*
 * Builds the extra "note:" and "help:" lines shown under a compile or lowering failure.
 * failure_notes picks a helper by the error's message text, or by its exchange error variant, and
 * each helper reads the graph, schedule or options in the FailureContext and returns nothing when
 * what it needs is null. For a region that exceeds its window, data_limit_notes compiles again
 * through the context's callback with one setting changed, and smallest_fitting bisects for the
 * least value that compiles. Every setting a note names is spelled through name or setting, so it
 * reads as a command-line flag or a Python keyword, as the context says.
 */
#include "zarn_report/failure_notes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/layout.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_exchange/topology.h"
#include "zarn_platform/format.h"
#include "zarn_report/safe_text.h"

namespace zarn_report {
namespace {

using zarn_platform::format;

std::string hex_text(std::uint64_t value) { return format("0x{}", zarn_platform::Hex{value}); }

std::string count_text(std::uint64_t count, std::string_view singular, std::string_view plural) {
  // Only a count of exactly 1 takes the singular: count_text(1, "tile", "tiles") gives "1 tile",
  // and 0 gives "0 tiles".
  return format("{} {}", count, count == 1 ? singular : plural);
}

/// A setting's name as the caller spells it: --tile-count on the command line, tile_count in Python.
std::string name(const FailureContext& context, std::string_view field) {
  // Python keeps the field as given; otherwise each underscore becomes a hyphen after "--", so
  // "tile_count" becomes "--tile-count".
  if (context.spelling == SettingSpelling::Python) return std::string(field);
  std::string flag = "--";
  for (const char c : field) flag += c == '_' ? '-' : c;
  return flag;
}

/// A setting with its value: "--tile-count 53" or "tile_count=53".
std::string setting(const FailureContext& context, std::string_view field, const std::string& value) {
  // The separator follows the same spelling: "=" for Python, a space for a flag.
  return name(context, field) + (context.spelling == SettingSpelling::Python ? "=" : " ") + value;
}

/// What to add to a compile or lowering failure so that the user can act on it.
std::string tensor_label(const FailureContext& results, zarn_compiler::TensorId tensor) {
  // Falls back to the bare id when there is no graph or the id is past its tensors, so a note can
  // still name the tensor.
  if (results.graph != nullptr && tensor < results.graph->tensors.size()) {
    return format("{} (tensor {})", terminal_text(results.graph->tensors[tensor].name), tensor);
  }
  return format("tensor {}", tensor);
}

/// For an exchange Address failure: the first copy an exchange phase sends from or receives into
/// that lies outside what the instruction words can address, named with its tensor, tile and phase.
std::optional<std::string> unaddressable_copy_note(const FailureContext& results, std::uint32_t address) {
  // Without a schedule there are no copies to search, and the caller adds only its general note.
  if (results.schedule == nullptr) return std::nullopt;
  const zarn_compiler::Schedule& schedule = *results.schedule;
  // Phases, then their transfers, then the allocations are scanned in order, and the first copy
  // that breaks a limit is the one reported.
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&schedule.phases[phase].value);
    if (exchange == nullptr) continue;
    for (const auto& transfer : exchange->transfers) {
      for (const auto& copy : schedule.allocations) {
        if (copy.tensor != transfer.tensor) continue;
        // The end is taken in 64 bits so that address plus size cannot wrap: 0xfffff000 + 0x2000
        // gives 0x100001000, not 0x1000.
        const std::uint64_t end = std::uint64_t{copy.address} + copy.size;
        const auto* staging = std::get_if<zarn_compiler::AllocationKind::ExchangeStaging>(&copy.kind.value);
        // A copy is sent from when it sits on the source tile and is either a home copy or a
        // staging copy of an earlier phase; it is received into only when it is a staging copy of
        // this very phase on the destination tile.
        const bool sent = copy.tile == transfer.source_tile && (staging == nullptr || staging->phase < phase);
        const bool received = copy.tile == transfer.destination_tile && staging != nullptr && staging->phase == phase;
        // 0x100000 is an exclusive end, so a copy may end exactly there; a copy at the failing
        // address is reported even when its range looks in bounds.
        if (sent && (end > 0x100000 || copy.address == address)) {
          return format("note: {} on tile {}: its {} copy at {}..{}, which exchange phase {} sends from, lies beyond "
                        "0xffffc, the highest byte address a send word can read",
                        tensor_label(results, copy.tensor), copy.tile, staging == nullptr ? "home" : "staging",
                        hex_text(copy.address), hex_text(end), phase);
        }
        // The receive range is half-open: a staging copy must start at or above 0x50000 and end at
        // or below 0x58000.
        if (received && (copy.address < 0x50000 || end > 0x58000 || copy.address == address)) {
          return format("note: {} on tile {}: its staging copy at {}..{}, which exchange phase {} receives into, is "
                        "outside 0x50000..0x58000, the range a receive can write",
                        tensor_label(results, copy.tensor), copy.tile, hex_text(copy.address), hex_text(end), phase);
        }
      }
    }
  }
  // No transfer touched an out-of-range copy, so no tensor can be named.
  return std::nullopt;
}

/// For "exchange staging dependencies contain a cycle": the first transfer whose source tile holds no
/// copy of its tensor when the phase starts and receives none within the phase.
std::optional<std::string> missing_source_note(const FailureContext& results) {
  if (results.schedule == nullptr) return std::nullopt;
  const zarn_compiler::Schedule& schedule = *results.schedule;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&schedule.phases[phase].value);
    if (exchange == nullptr) continue;
    for (const auto& transfer : exchange->transfers) {
      // The tensor is present when a copy on the source tile is visible at this phase, as
      // is_visible_copy judges it.
      const bool present = std::any_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const auto& copy) {
        return copy.tensor == transfer.tensor && copy.tile == transfer.source_tile &&
               zarn_compiler::is_visible_copy(copy, phase);
      });
      // It is relayed when another transfer of the same tensor in the same phase delivers it to
      // this transfer's source tile.
      const bool relayed = std::any_of(exchange->transfers.begin(), exchange->transfers.end(), [&](const auto& other) {
        return other.tensor == transfer.tensor && other.destination_tile == transfer.source_tile;
      });
      // A source that holds the tensor or gets it within the phase is not the break; the first
      // transfer with neither is reported.
      if (present || relayed) continue;
      return format("note: in exchange phase {}, tile {} sends {} but holds no copy of it when the phase starts (no "
                    "home copy, no staging copy of an earlier phase live at {}) and receives none within the phase",
                    phase, transfer.source_tile, tensor_label(results, transfer.tensor), phase);
    }
  }
  return std::nullopt;
}

/// For "invalid tensor NAME" and "invalid op NAME": what is wrong with the first record that fails
/// the graph's rules, at its JSON path when the graph came from a graph record.
std::optional<std::string> invalid_record_note(const FailureContext& results) {
  if (results.graph == nullptr) return std::nullopt;
  const zarn_compiler::Graph& graph = *results.graph;
  // The prefix carries a JSON path only for a graph record: at("tensors", 3, "shape") gives "note:
  // $.graph.tensors[3].shape: ", and an empty field drops the dot.
  const auto at = [&](std::string_view list, std::size_t index, std::string_view field) {
    if (!results.graph_record) return std::string("note: ");
    return format("note: $.graph.{}[{}]{}{}: ", list, index, field.empty() ? "" : ".", field);
  };
  // Every tensor is checked before any operation, so a tensor fault is reported even when an
  // operation also fails.
  for (std::size_t index = 0; index < graph.tensors.size(); ++index) {
    const auto& tensor = graph.tensors[index];
    const std::string name = terminal_text(tensor.name);
    if (tensor.id != index) {
      return format("{}tensor {} has the id {}; a tensor's id is its position, {}", at("tensors", index, "id"), name,
                    tensor.id, index);
    }
    // An empty shape is caught before the extent loop, which would otherwise pass it.
    if (tensor.shape.empty()) return format("{}tensor {} has an empty shape", at("tensors", index, "shape"), name);
    for (std::size_t axis = 0; axis < tensor.shape.size(); ++axis) {
      if (tensor.shape[axis] == 0) {
        return format("{}tensor {} has the extent 0 (shape {}); every extent must be at least 1",
                      at("tensors", index, format("shape[{}]", axis)), name, zarn_platform::ListOf{tensor.shape});
      }
    }
    // byte_size yields no value when the product of extents and element size overflows 64 bits.
    if (!tensor.byte_size()) {
      return format("{}tensor {} of shape {} has more than 2^64 - 1 bytes", at("tensors", index, "shape"), name,
                    zarn_platform::ListOf{tensor.shape});
    }
  }
  for (std::size_t index = 0; index < graph.ops.size(); ++index) {
    const auto& op = graph.ops[index];
    const std::string name = terminal_text(op.name);
    if (op.id != index) {
      return format("{}operation {} has the id {}; an operation's id is its position, {}", at("ops", index, "id"), name,
                    op.id, index);
    }
    for (std::size_t operand = 0; operand < op.inputs.size(); ++operand) {
      // Input ids are checked before the output, so the first bad operand is named by its index in
      // the op's inputs.
      if (op.inputs[operand] >= graph.tensors.size()) {
        return format("{}operation {} reads tensor {}, but the graph has {}",
                      at("ops", index, format("inputs[{}]", operand)), name, op.inputs[operand],
                      graph.tensors.empty() ? std::string("no tensors")
                                            : format("{} tensors (ids 0 to {})", graph.tensors.size(),
                                                     graph.tensors.size() - 1));
      }
    }
    // The output is bounds-checked before it is used to index the tensors just below.
    if (op.output >= graph.tensors.size()) {
      return format("{}operation {} writes tensor {}, but the graph has {} tensors", at("ops", index, "output"), name,
                    op.output, graph.tensors.size());
    }
    const auto& producer = graph.tensors[op.output].producer;
    // The producer must name this very operation; a null producer, or one naming another op, is
    // reported with the path of the tensor's producer field.
    if (producer != std::optional<zarn_compiler::OpId>(index)) {
      return format("{}operation {} writes tensor {}, whose producer is {}; it must be this operation, {}",
                    at("tensors", op.output, "producer"), name, terminal_text(graph.tensors[op.output].name),
                    producer ? std::to_string(*producer) : std::string("null"), index);
    }
  }
  // Every record keeps the rules, so the failure lies elsewhere and no note is given.
  return std::nullopt;
}

/// The smallest value in [low, high] (in `step`s from `low`) for which `fits` holds, given that it
/// holds at `high`; `fits` is taken to be monotone, and the value returned is always one it accepted.
template <typename Fits>
std::uint64_t smallest_fitting(std::uint64_t low, std::uint64_t high, std::uint64_t step, Fits fits) {
  // bad never fits and good always fits; the loop narrows the gap until it is at most one step.
  std::uint64_t bad = low;  // known not to fit (the failing setting)
  std::uint64_t good = high;
  while (good - bad > step) {
    // The midpoint is rounded down to whole steps from bad: with bad 0x40000, good 0x100000 and
    // step 0x1000, the gap is 0xc0 steps, half is 0x60, so middle is 0xa0000.
    const std::uint64_t middle = bad + (good - bad) / step / 2 * step;
    // With a gap between one and two steps, half a step rounds to zero and middle equals bad: step
    // 0x400 and gap 0x600 give 0x600 / 0x400 / 2 = 0. Stopping here keeps the loop from spinning
    // forever.
    if (middle == bad) break;
    if (fits(middle)) {
      good = middle;
    } else {
      bad = middle;
    }
  }
  // good is either high, which the caller checked, or a value fits accepted.
  return good;
}

/// The tensor of a staging region's label, "tensor 13 exchange staging" (the label the SRAM plan gives
/// staging regions; a home region's label is its tensor's name), or nothing for any other label.
std::optional<zarn_compiler::TensorId> staging_tensor(std::string_view label) {
  constexpr std::string_view kPrefix = "tensor ";
  constexpr std::string_view kSuffix = " exchange staging";
  // The length test needs at least one character between prefix and suffix, so "tensor  exchange
  // staging" with no digits is rejected before parsing.
  if (label.size() <= kPrefix.size() + kSuffix.size() || !label.starts_with(kPrefix) || !label.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const auto digits = label.substr(kPrefix.size(), label.size() - kPrefix.size() - kSuffix.size());
  zarn_compiler::TensorId id = 0;
  // from_chars must consume every character: "tensor 1x exchange staging" stops at "x" and is
  // rejected, as is an id too large for TensorId.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Any other label, including a home region named after its tensor, yields no id.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

/// What a region that did not fit needs, and a way out found by compiling again.
struct DataLimitNotes {
  /// "note: X needs N bytes on each of its T tiles ...".
  std::optional<std::string> needs;
  /// "help: this graph compiles with ...".
  std::optional<std::string> fits;
};

/// For "tile T exceeds data limit allocating X" (`label` is X): the bytes the region needs, and
/// settings with which this graph compiles (found by compiling again), so that the way out is concrete.
DataLimitNotes data_limit_notes(const FailureContext& results, std::string_view label,
                                std::optional<zarn_compiler::TensorId> staged) {
  DataLimitNotes notes;
  // Without the graph or the options neither note can be built, and both stay empty.
  if (results.graph == nullptr || !results.options) return notes;
  const zarn_compiler::Graph& graph = *results.graph;
  const zarn_compiler::CompilerOptions& options = *results.options;
  const bool staging = staged.has_value();
  const zarn_compiler::Tensor* tensor = nullptr;
  // A staging region is found by the id parsed from its label, bounds-checked against the graph; a
  // home region is found by name, and the loop keeps the last tensor with that name.
  if (staging) {
    if (staged.value() < graph.tensors.size()) tensor = &graph.tensors[staged.value()];
  } else {
    for (const auto& candidate : graph.tensors) {
      if (candidate.name == label) tensor = &candidate;
    }
  }
  // The lambda runs at once, so a partitioned figure, when there is one, takes precedence over the
  // layout by size.
  auto partitioned = [&]() -> std::optional<std::string> {
    // The blocks the partitioned planner gives the tensor, not the layout by size.
    if (options.layout != zarn_compiler::LayoutMode::Partitioned || staging || tensor == nullptr) return std::nullopt;
    const auto layouts = zarn_compiler::partitioned_layouts(graph, options);
    // An absent plan, an id past it or a tensor given no blocks falls back to the layout by size
    // below.
    if (!layouts || tensor->id >= layouts->size() || (*layouts)[tensor->id].blocks.empty()) return std::nullopt;
    const auto& blocks = (*layouts)[tensor->id].blocks;
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t largest = 0;
    for (const auto& block : blocks) {
      // Each block's bytes are its element count times 4.
      const std::uint64_t bytes = block.rect.elements() * 4;
      smallest = std::min(smallest, bytes);
      largest = std::max(largest, bytes);
    }
    // Equal smallest and largest print one figure, "4096"; otherwise a range such as "2048 to
    // 4096".
    return format("note: {} needs {} bytes on each of its {} (its {} bytes in partitioned blocks)",
                  tensor_label(results, tensor->id),
                  smallest == largest ? std::to_string(largest) : format("{} to {}", smallest, largest),
                  count_text(blocks.size(), "tile", "tiles"), tensor->byte_size().value_or(0));
  }();
  if (partitioned) {
    notes.needs = std::move(partitioned);
  } else if (tensor != nullptr) {
    // The fallback lays the tensor out over the configured tile count and reports its bytes per
    // tile.
    const auto layout = zarn_compiler::choose_layout(*tensor, options.tile_count);
    notes.needs = format("note: {} needs {} bytes on each of its {} (its {} bytes spread over them)",
                           staging ? format("the staging copy of {}", tensor_label(results, tensor->id))
                                   : tensor_label(results, tensor->id),
                           zarn_compiler::local_bytes(*tensor, layout),
                           count_text(layout.tiles.size(), "tile", "tiles"), tensor->byte_size().value_or(0));
  }
  // Settings that fit, each found by compiling again (only while the compilation stays within zarnc's
  // work limit).
  const auto compiles = [&](const zarn_compiler::CompilerOptions& probe) { return results.compiles && results.compiles(probe); };
  std::vector<std::string> ways;
  if (staging) {
    zarn_compiler::CompilerOptions probe = options;
    probe.exchange_limit = zarn_compiler::CompilerOptions::kHighestExchangeLimit;
    // The exchange limit is raised to its highest only when that is above the current limit and
    // does not pass data_base, so the two windows still do not overlap, and only when the graph
    // compiles there.
    if (options.exchange_limit < probe.exchange_limit && probe.exchange_limit <= options.data_base && compiles(probe)) {
      // The search moves in 0x400-byte steps from the failing limit up to the highest one.
      const auto limit = smallest_fitting(options.exchange_limit, probe.exchange_limit, 0x400, [&](std::uint64_t value) {
        probe.exchange_limit = static_cast<std::uint32_t>(value);
        return compiles(probe);
      });
      ways.push_back(setting(results, "exchange_limit", hex_text(limit)));
    }
  } else {
    zarn_compiler::CompilerOptions probe = options;
    // 0x100000 is the end of the bytes a send can read, so a home region cannot be placed above
    // it.
    probe.data_limit = 0x100000;
    if (options.data_limit < probe.data_limit && compiles(probe)) {
      // The data limit is searched in 0x1000-byte steps.
      const auto limit = smallest_fitting(options.data_limit, probe.data_limit, 0x1000, [&](std::uint64_t value) {
        probe.data_limit = static_cast<std::uint32_t>(value);
        return compiles(probe);
      });
      ways.push_back(setting(results, "data_limit", hex_text(limit)));
    }
  }
  // The tile count is probed for staging and home regions alike, each from the options as given,
  // not from the values found above.
  zarn_compiler::CompilerOptions probe = options;
  probe.tile_count = static_cast<std::uint16_t>(zarn_exchange::K1472_TILE_COUNT);
  if (options.tile_count < probe.tile_count && compiles(probe)) {
    const auto tiles = smallest_fitting(options.tile_count, probe.tile_count, 1, [&](std::uint64_t value) {
      probe.tile_count = static_cast<std::uint16_t>(value);
      return compiles(probe);
    });
    ways.push_back(setting(results, "tile_count", std::to_string(tiles)));
  }
  if (!ways.empty()) {
    std::string joined;
    for (std::size_t index = 0; index < ways.size(); ++index) {
      // The ways found are joined by " or ": "--data-limit 0xa0000 or --tile-count 96".
      joined += (index == 0 ? "" : " or ") + ways[index];
    }
    notes.fits = format("help: this graph compiles with {} (each alone, the other settings as given)", joined);
  }
  return notes;
}

/// "12.5 MiB" with one decimal.
std::string mib_text(std::uint64_t bytes) {
  // Tenths of a MiB are truncated, not rounded: 13107200 bytes gives 131072000 / 1048576 = 125
  // tenths, "12.5 MiB".
  const std::uint64_t tenths = bytes * 10 / (std::uint64_t{1} << 20);
  return format("{}.{} MiB", tenths / 10, tenths % 10);
}

/// When the graph's inputs and weights alone (all live from the program's start) pass what the
/// board's data windows hold together: both figures, and that the model does not fit one board.
std::optional<std::string> board_capacity_note(const FailureContext& results) {
  if (results.graph == nullptr || !results.options) return std::nullopt;
  std::uint64_t resident = 0;
  for (const auto& tensor : results.graph->tensors) {
    // Only tensors without a producer count, and one whose size overflows adds 0.
    if (!tensor.producer) resident += tensor.byte_size().value_or(0);
  }
  // Each tile's data window times the board's tile count is what the board holds.
  const std::uint64_t window = results.options->data_limit - results.options->data_base;
  const std::uint64_t board = window * zarn_exchange::K1472_TILE_COUNT;
  // When the resident bytes fit the board's windows, the failure is not one of total capacity and
  // no note is given.
  if (resident <= board) return std::nullopt;
  // A send reads up to 0xffffc, so no data window ends above 0x100000.
  const std::uint64_t widest = results.options->data_base < 0x100000 ? 0x100000 - results.options->data_base : window;
  // Taking the larger of the two keeps the figure from shrinking below the window as set.
  const std::uint64_t widest_board = std::max(widest, window) * zarn_exchange::K1472_TILE_COUNT;
  // The verdict says whether even the widest windows fall short, or only the windows as set.
  const std::string verdict =
      resident > widest_board
          ? format("the model does not fit one board (nor with {}, {})", setting(results, "data_limit", "0x100000"),
                   mib_text(widest_board))
          : format("more than the windows as set hold (with {} they hold {})", setting(results, "data_limit", "0x100000"),
                   mib_text(widest_board));
  return format("note: the graph's inputs and weights alone take {}, held from the program's start; the K1472's {} "
                "tiles hold {} in their data windows ({} KiB each): {}",
                mib_text(resident), zarn_exchange::K1472_TILE_COUNT, mib_text(board), window / 1024, verdict);
}

}  // namespace

std::vector<std::string> failure_notes(const FailureContext& results) {
  std::vector<std::string> notes;
  // No error gives no notes.
  if (results.error == nullptr) return notes;
  const zarn_compiler::CompileError& error = *results.error;
  // Most branches match the message text exactly or by prefix; only the exchange Address case
  // matches the error's variant.
  const std::string text = zarn_compiler::message(error);
  const auto window = [](std::uint32_t base, std::uint32_t limit) {
    return format("{}..{}", hex_text(base), hex_text(limit));
  };
  // The failed step, when known, always comes first.
  if (!results.failed_step.empty()) notes.push_back("note: " + results.failed_step);
  // Each option check runs on its own, so one invalid set of options can yield several notes.
  if (text == "invalid compiler options" && results.options) {
    const zarn_compiler::CompilerOptions& o = *results.options;
    using zarn_compiler::CompilerOptions;
    if (o.tile_count == 0) notes.emplace_back(format("note: the tile count is 0; use {} or more", setting(results, "tile_count", "1")));
    if (o.exchange_base < CompilerOptions::kLowestExchangeBase || o.exchange_limit > CompilerOptions::kHighestExchangeLimit) {
      notes.emplace_back(format("note: the exchange window {} is not inside {}, the range receives can write",
                             window(o.exchange_base, o.exchange_limit),
                             window(CompilerOptions::kLowestExchangeBase, CompilerOptions::kHighestExchangeLimit)));
    }
    if (o.exchange_base >= o.exchange_limit) {
      notes.emplace_back(format("note: the exchange window {} is empty", window(o.exchange_base, o.exchange_limit)));
    }
    if (o.exchange_limit > o.data_base) {
      notes.emplace_back(format("note: the exchange window {} overlaps the data window {}: the data window must start "
                             "at or above the exchange window's end",
                             window(o.exchange_base, o.exchange_limit), window(o.data_base, o.data_limit)));
    }
    if (o.data_base >= o.data_limit) {
      notes.emplace_back(format("note: the data window {} is empty", window(o.data_base, o.data_limit)));
    }
  } else if (text == "invalid encoder dimensions" && results.encoder) {
    const zarn_compiler::EncoderConfig& c = *results.encoder;
    if (c.sequence == 0) notes.emplace_back(format("note: {} is 0; the layer needs at least one row", name(results, "sequence")));
    if (c.hidden == 0) notes.emplace_back(format("note: {} is 0; the layer needs at least one column", name(results, "hidden")));
    // A zero head count is tested first, since the modulo below would divide by zero.
    if (c.heads == 0) {
      notes.emplace_back(format("note: {} is 0; the layer needs at least one head", name(results, "heads")));
    } else if (c.hidden % c.heads != 0) {
      notes.emplace_back(format("note: {} is not a multiple of {}: the encoder graph keeps this rule of a layer "
                                "with equal heads, though its one attention spans the full width and no output "
                                "depends on the head count (only `zarnc reference` splits the width into heads, "
                                "and accepts other head counts)",
                                setting(results, "hidden", std::to_string(c.hidden)),
                                setting(results, "heads", std::to_string(c.heads))));
    }
  } else if (text.starts_with("invalid tensor ") || text.starts_with("invalid op ")) {
    if (auto note = invalid_record_note(results)) notes.push_back(std::move(*note));
  } else if (text == "graph has no outputs") {
    notes.emplace_back("help: mark a result with mark_output: a {\"mark_output\": {\"tensor\": NAME}} step, or an "
                    "entry of \"outputs\" in a graph record");
  } else if (text == "exchange topology has too few tiles" && results.schedule != nullptr) {
    notes.emplace_back(format("note: the K1472 board has {} tiles and the schedule uses {}; compile with {} or fewer "
                              "to lower it",
                              zarn_exchange::K1472_TILE_COUNT, results.schedule->tile_count,
                              setting(results, "tile_count", std::to_string(zarn_exchange::K1472_TILE_COUNT))));
  } else if (text.find(" exceeds data limit allocating ") != std::string::npos && results.options) {
    const zarn_compiler::CompilerOptions& o = *results.options;
    // 31 is the length of " exceeds data limit allocating ", so the label is all that follows it:
    // "tile 4 exceeds data limit allocating w1" gives "w1".
    const std::string_view label = std::string_view(text).substr(text.find(" exceeds data limit allocating ") + 31);
    const auto staged = staging_tensor(label);
    notes.emplace_back(format("note: each tile's data window is {} ({} bytes) and its exchange window {} ({} bytes)",
                           window(o.data_base, o.data_limit), o.data_limit - o.data_base,
                           window(o.exchange_base, o.exchange_limit), o.exchange_limit - o.exchange_base));
    // A parsed staging id means the region went in the exchange window, whose limit is then the
    // one exceeded.
    if (staged) {
      // "allocating tensor 13 exchange staging": a staging copy, placed in the exchange window.
      notes.emplace_back(format("note: the region is a staging copy, which an exchange phase receives into: it goes in "
                                "the exchange window {}, so \"data limit\" here means that window's limit, {}",
                                window(o.exchange_base, o.exchange_limit), hex_text(o.exchange_limit)));
    }
    // What the region needs, then the settings that fit, then the general way out.
    DataLimitNotes found = data_limit_notes(results, label, staged);
    // The region's needs come before the settings that fit, and the general way out follows both.
    if (found.needs) notes.push_back(std::move(*found.needs));
    if (found.fits) notes.push_back(std::move(*found.fits));
    // The general help is chosen in order: staging window bounds; more tiles while the board has
    // spare ones; the board's capacity note; else only a higher data limit.
    if (staged) {
      notes.emplace_back(format("help: raise {} (up to 0x58000) or lower {} (down to 0x50000)",
                                name(results, "exchange_limit"), name(results, "exchange_base")));
    } else if (o.tile_count < zarn_exchange::K1472_TILE_COUNT) {
      notes.emplace_back(format("help: raise {}, or spread the tensors over more tiles with a larger {}",
                                name(results, "data_limit"), name(results, "tile_count")));
    } else if (auto board = board_capacity_note(results)) {
      // Already on every tile of the board: say what the model needs against what the board holds.
      notes.push_back(std::move(*board));
    } else {
      notes.emplace_back(format("help: raise {} (a send reads up to 0xffffc); every tile of the board is in use",
                                name(results, "data_limit")));
    }
  } else if (text == "exchange staging dependencies contain a cycle") {
    if (auto note = missing_source_note(results)) notes.push_back(std::move(*note));
  } else if (const auto* exchange = std::get_if<zarn_compiler::CompileError::Exchange>(&error.value)) {
    if (const auto* address = std::get_if<zarn_exchange::ExchangeError::Address>(&exchange->error.value)) {
      // The specific copy, when one is found, is named before the general address ranges.
      if (auto note = unaddressable_copy_note(results, address->address)) notes.push_back(std::move(*note));
      notes.emplace_back("note: a send reads SRAM byte addresses up to 0xffffc (a multiple of 4) and a receive writes "
                      "0x50000..0x57ffc; every copy an exchange moves must lie there (check " + name(results, "data_base") +
                      " and " + name(results, "data_limit") + ", and the addresses of a hand-written schedule)");
    }
  }
  return notes;
}


}  // namespace zarn_report
