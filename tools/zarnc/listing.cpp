/*
 * Turns each stage's result into a plain-text listing for the terminal. render_listing picks the
 * listing for the requested stage and returns an empty string when that stage produced nothing.
 * Each listing begins with a bold summary heading. Its records follow as Table rows or as hex word
 * dumps, and nested tables sit under a one-line phase summary. Tensor and operation ids are shown
 * through Names, which adds the graph's names only when a graph was kept, so a schedule lowered
 * from a file is listed by bare ids. Names read from the graph pass through terminal_text before
 * they reach the output.
 */
#include "listing.h"

#include "zarn_files/graph_file.h"
#include "zarn_files/json_write.h"
#include "zarn_files/schedule_file.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"
#include "zarn_report/safe_text.h"

namespace zarnc {
namespace {

using zarn_compiler::AllocationKind;
using zarn_compiler::Graph;
using zarn_compiler::LoweredTileStep;
using zarn_compiler::OpKind;
using zarn_compiler::Phase;
using zarn_compiler::Schedule;
using zarn_platform::format;
using zarn_platform::ListOf;

// Words shown per hex dump line for commands, epoch tile rows and program exchange rows; exchange
// sender and receiver rows pass 9 instead.
constexpr std::size_t kWordsPerLine = 8;

// Every listing's first line is this text, made bold by the style and followed by a newline.
std::string heading(const Style& style, std::string_view text) { return style.bold(text) + "\n"; }

// Kinds that carry parameters are spelled out with them; for example, a Reduce that keeps
// dimensions ends in " keep_dims". Any kind without its own case below falls to the last, generic
// lambda and shows only its name from the file format.
std::string op_kind_text(const OpKind& kind) {
  return std::visit(zarn_platform::overloaded{
                        [](const OpKind::Reshape& reshape) { return format("Reshape {}", ListOf{reshape.shape}); },
                        [](const OpKind::Transpose& transpose) {
                          return format("Transpose {}", ListOf{transpose.permutation});
                        },
                        [](const OpKind::LayerNorm& norm) {
                          // gamma and beta are optional and named only when present, so a norm
                          // with only gamma set ends in " gamma" and one with neither stops after
                          // the epsilon.
                          return format("LayerNorm epsilon {}{}{}", zarn_files::float_text(norm.epsilon),
                                        norm.gamma ? " gamma" : "", norm.beta ? " beta" : "");
                        },
                        [](const OpKind::Softmax& softmax) { return format("Softmax axis {}", softmax.axis); },
                        [](const OpKind::Unary& unary) {
                          return format("Unary {}", zarn_compiler::unary_function_name(unary.function));
                        },
                        [](const OpKind::Scale& scale) { return format("Scale factor {}", zarn_files::float_text(scale.factor)); },
                        [](const OpKind::Broadcast& broadcast) {
                          return format("Broadcast {} dimensions {}", ListOf{broadcast.shape}, ListOf{broadcast.dimensions});
                        },
                        [](const OpKind::Reduce& reduce) {
                          return format("Reduce {} axes {}{}", zarn_compiler::reduce_function_name(reduce.function),
                                        ListOf{reduce.axes}, reduce.keep_dims ? " keep_dims" : "");
                        },
                        [&](const auto&) { return std::string(zarn_files::op_kind_name(kind)); },
                    },
                    kind.value);
}

std::string graph_listing(const Graph& graph, const Style& style) {
  // The heading counts tensors and operations with singular or plural words and lists the graph's
  // output tensor ids.
  std::string out = heading(style, format("graph: {}, {}, outputs {}", count_text(graph.tensors.size(), "tensor", "tensors"),
                                          count_text(graph.ops.size(), "operation", "operations"), ListOf{graph.outputs}));
  // The numeric id and producer columns are right-aligned, and the text columns are left-aligned.
  Table tensors({Table::Align::Right, Table::Align::Left, Table::Align::Left, Table::Align::Left, Table::Align::Right});
  tensors.add({"tensor", "name", "kind", "shape", "producer"});
  for (const auto& tensor : graph.tensors) {
    tensors.add({std::to_string(tensor.id), zarn_report::terminal_text(tensor.name), std::string(zarn_files::tensor_kind_name(tensor.kind)),
                 format("{}", ListOf{tensor.shape}), tensor.producer ? std::to_string(*tensor.producer) : "-"});
  }
  out += tensors.render(2, style);
  Table ops({Table::Align::Right, Table::Align::Left, Table::Align::Left, Table::Align::Left, Table::Align::Right});
  ops.add({"op", "name", "kind", "inputs", "output"});
  // One row per operation in stored order, giving its kind text from op_kind_text, its input ids
  // as a raw list and its output tensor id.
  for (const auto& op : graph.ops) {
    ops.add({std::to_string(op.id), zarn_report::terminal_text(op.name), op_kind_text(op.kind), format("{}", ListOf{op.inputs}),
             std::to_string(op.output)});
  }
  out += ops.render(2, style);
  return out;
}

/// Tensor and operation ids with their names beside them when the graph is known ("13 attention_softmax"),
/// the id alone otherwise.
struct Names {
  // Null when no graph is available; every lookup then falls back to the bare id.
  const zarn_compiler::Graph* graph = nullptr;

  std::string tensor(zarn_compiler::TensorId id) const {
    // Ids are used as indexes into graph->tensors, so an id past the end prints as the bare number
    // instead of being read out of range.
    if (graph == nullptr || id >= graph->tensors.size()) return std::to_string(id);
    return format("{} {}", id, zarn_report::terminal_text(graph->tensors[id].name));
  }
  // Without a graph the ids go through ListOf. With one, each id is labelled by tensor() and
  // joined by hand, so ids {3, 7} give "[3 a, 7 b]", where a and b are their names.
  std::string tensors(const std::vector<zarn_compiler::TensorId>& ids) const {
    if (graph == nullptr) return format("{}", ListOf{ids});
    std::string out = "[";
    for (std::size_t index = 0; index < ids.size(); ++index) out += (index == 0 ? "" : ", ") + tensor(ids[index]);
    return out + "]";
  }
  std::string op(zarn_compiler::OpId id) const {
    // The same range check as tensor(), against graph->ops.
    if (graph == nullptr || id >= graph->ops.size()) return std::to_string(id);
    return format("{} {}", id, zarn_report::terminal_text(graph->ops[id].name));
  }
};

std::string schedule_listing(const Schedule& schedule, const Names& names, const Style& style) {
  // The tile count comes from schedule.tile_count, not from any table below; phases and
  // allocations are counted from their vectors.
  std::string out = heading(style, format("schedule: {}, {}, {}", count_text(schedule.tile_count, "tile", "tiles"),
                                          count_text(schedule.phases.size(), "phase", "phases"),
                                          count_text(schedule.allocations.size(), "allocation", "allocations")));
  out += "layouts\n";
  Table layouts({Table::Align::Left, Table::Align::Left, Table::Align::Left, Table::Align::Right});
  layouts.add({"tensor", "tiles", "sharding", "alignment"});
  // One row per layout, giving the tensor, its tiles condensed by tile_ranges, the sharding name
  // and the alignment.
  for (const auto& layout : schedule.layouts) {
    layouts.add({names.tensor(layout.tensor), tile_ranges(layout.tiles),
                 std::string(zarn_files::sharding_name(layout.sharding)), std::to_string(layout.alignment)});
  }
  out += layouts.render(2, style);
  out += "phases\n";
  // Phases are numbered by their position in schedule.phases, and that number is printed before
  // "exchange" or "compute".
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    std::visit(zarn_platform::overloaded{
                   [&](const Phase::Exchange& phase) {
                     // Each exchange phase gets a summary line under "phases" and then its
                     // transfer table, rendered with 4 where the top-level tables pass 2.
                     out += format("  {} exchange: {}\n", index,
                                   count_text(phase.transfers.size(), "transfer", "transfers"));
                     Table transfers({Table::Align::Right, Table::Align::Right, Table::Align::Left, Table::Align::Right});
                     transfers.add({"source", "destination", "tensor", "bytes"});
                     for (const auto& transfer : phase.transfers) {
                       transfers.add({std::to_string(transfer.source_tile), std::to_string(transfer.destination_tile),
                                      names.tensor(transfer.tensor), std::to_string(transfer.bytes)});
                     }
                     out += transfers.render(4, style);
                   },
                   [&](const Phase::Compute& phase) {
                     // A compute phase names its operation once on the summary line. Each command
                     // row then gives the tile, the output and input tensors, and the fields of
                     // its specialization key.
                     out += format("  {} compute: op {}, {}\n", index, names.op(phase.op),
                                   count_text(phase.commands.size(), "command", "commands"));
                     Table commands({Table::Align::Right, Table::Align::Left, Table::Align::Left, Table::Align::Left,
                                     Table::Align::Left, Table::Align::Right, Table::Align::Left, Table::Align::Right});
                     commands.add({"tile", "output", "inputs", "operation", "shape", "workers", "role", "alignment"});
                     for (const auto& command : phase.commands) {
                       // The specialization key supplies the operation, shape, workers, role and
                       // alignment columns.
                       const auto& key = command.specialization;
                       commands.add({std::to_string(command.tile), names.tensor(command.output),
                                     names.tensors(command.inputs), key.operation, format("{}", ListOf{key.shape}),
                                     std::to_string(key.worker_count), key.role, std::to_string(key.alignment)});
                     }
                     out += commands.render(4, style);
                   },
               },
               schedule.phases[index].value);
  }
  out += "allocations\n";
  Table allocations({Table::Align::Left, Table::Align::Right, Table::Align::Right, Table::Align::Right,
                     Table::Align::Right, Table::Align::Right, Table::Align::Left});
  allocations.add({"tensor", "tile", "address", "size", "live_from", "live_until", "kind"});
  for (const auto& allocation : schedule.allocations) {
    // Home allocations show just "Home". Staging allocations also name the exchange phase they
    // serve, as in "ExchangeStaging phase 2".
    const std::string kind = std::visit(zarn_platform::overloaded{
                                            [](const AllocationKind::Home&) { return std::string("Home"); },
                                            [](const AllocationKind::ExchangeStaging& staging) {
                                              return format("ExchangeStaging phase {}", staging.phase);
                                            },
                                        },
                                        allocation.kind.value);
    // Addresses are printed through hex_text, while size, live_from and live_until stay decimal.
    allocations.add({names.tensor(allocation.tensor), std::to_string(allocation.tile), hex_text(allocation.address),
                     std::to_string(allocation.size), std::to_string(allocation.live_from),
                     std::to_string(allocation.live_until), kind});
  }
  out += allocations.render(2, style);
  out += "peak_sram\n";
  Table peaks({Table::Align::Right, Table::Align::Right});
  peaks.add({"tile", "bytes"});
  // One row per peak_sram entry, in the container's iteration order, as a tile and its byte count.
  for (const auto& [tile, bytes] : schedule.peak_sram) peaks.add({std::to_string(tile), std::to_string(bytes)});
  out += peaks.render(2, style);
  return out;
}

std::string commands_listing(const std::vector<std::vector<zarn_compiler::EncodedTileCommand>>& tiles,
                             const Style& style) {
  // Tiles are numbered by their position in the outer vector, so entry t is listed as tile t.
  std::string out = heading(style, format("commands: {}", count_text(tiles.size(), "tile", "tiles")));
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    out += format("  tile {}: {}\n", tile, count_text(tiles[tile].size(), "command", "commands"));
    // Each encoded command's words go to hex_words, each dump line led by a four-space indent.
    for (const auto& command : tiles[tile]) out += "    " + hex_words(command.words, kWordsPerLine, 4) + "\n";
  }
  return out;
}

std::string exchanges_listing(const std::vector<zarn_compiler::LoweredExchangePhase>& phases, const Names& names,
                              const Style& style) {
  std::string out = heading(style, format("exchanges: {}", count_text(phases.size(), "exchange phase", "exchange phases")));
  for (const auto& phase : phases) {
    // The phase line carries the lowering's cost estimate: launches, estimated cycles and payload
    // words.
    out += format("  phase {}: {}, {}, {} cycles, {} payload words\n", phase.phase,
                  count_text(phase.epochs.size(), "epoch", "epochs"),
                  count_text(phase.cost.launches, "launch", "launches"), phase.cost.estimated_cycles,
                  phase.cost.payload_words);
    for (std::size_t epoch_index = 0; epoch_index < phase.epochs.size(); ++epoch_index) {
      const auto& epoch = phase.epochs[epoch_index];
      out += format("    epoch {}: {}\n", epoch_index, count_text(epoch.groups.size(), "group", "groups"));
      for (std::size_t group_index = 0; group_index < epoch.groups.size(); ++group_index) {
        const auto& group = epoch.groups[group_index];
        // Addressing is printed as "Absolute" when it equals ExchangeAddressing::Absolute, and as
        // "Relative" for any other value.
        out += format("      group {}: tile {} -> {}, tensor {}, {} bytes, {}\n", group_index, group.source_tile,
                      ListOf{group.destination_tiles}, names.tensor(group.tensor), group.bytes,
                      group.addressing == zarn_compiler::ExchangeAddressing::Absolute ? "Absolute" : "Relative");
        // This literal label is exactly 21 characters wide (eight spaces, "sender" and seven
        // spaces). That matches the 21 passed to hex_words and the width the receiver labels are
        // padded to.
        out += "        sender       " + hex_words(group.sender, 9, 21) + "\n";
        for (std::size_t receiver = 0; receiver < group.receivers.size(); ++receiver) {
          // Receiver i is labelled with destination tile i, so receivers and destination_tiles are
          // read in step.
          std::string label = format("        receiver {}", group.destination_tiles[receiver]);
          // The label is padded to 21 characters, or to one space past a longer label. "
          // receiver 5" has 18 characters and gets three spaces, so its words start in the same
          // column as the sender's.
          label.resize(std::max<std::size_t>(label.size() + 1, 21), ' ');
          out += label + hex_words(group.receivers[receiver], 9, 21) + "\n";
        }
      }
      out += "      tile programs\n";
      // Each tile's row of words for this epoch, labelled and padded the same way as the
      // receivers.
      for (const auto& [tile, words] : epoch.tile_rows) {
        std::string label = format("        tile {}", tile);
        label.resize(std::max<std::size_t>(label.size() + 1, 21), ' ');
        out += label + hex_words(words, kWordsPerLine, 21) + "\n";
      }
    }
  }
  return out;
}

std::string programs_listing(const std::vector<zarn_compiler::LoweredTileProgram>& programs, const Names& names,
                             const Style& style) {
  std::string out = heading(style, format("programs: {}", count_text(programs.size(), "tile", "tiles")));
  for (const auto& program : programs) {
    out += format("  tile {}: {}\n", program.tile, count_text(program.steps.size(), "step", "steps"));
    for (const auto& step : program.steps) {
      std::visit(zarn_platform::overloaded{
                     [&](const LoweredTileStep::Exchange& exchange) {
                       std::string label = format("    exchange phase {} epoch {}", exchange.phase, exchange.epoch);
                       // The same padding rule with a wider column of 32: "    exchange phase 3
                       // epoch 0" has 28 characters and gets four spaces.
                       label.resize(std::max<std::size_t>(label.size() + 1, 32), ' ');
                       out += label + hex_words(exchange.row, kWordsPerLine, 32) + "\n";
                     },
                     [&](const LoweredTileStep::Compute& compute) {
                       const auto& command = compute.command;
                       // Input addresses are joined in hex with ", " and bracketed by the format
                       // below, so a command with no inputs shows "inputs []".
                       std::string inputs;
                       for (const auto address : command.input_addresses) {
                         inputs += (inputs.empty() ? "" : ", ") + hex_text(address);
                       }
                       // One line per compute step, giving the operation (with its name when the
                       // graph is known), the specialization's operation and role in parentheses,
                       // and the output address in hex.
                       out += format("    compute op {} {} ({}): output {}, inputs [{}]\n", names.op(command.op),
                                     command.specialization.operation, command.specialization.role,
                                     hex_text(command.output_address), inputs);
                     },
                 },
                 step.value);
    }
  }
  return out;
}

}  // namespace

std::string render_listing(const Results& results, Stage stage, const Style& style) {
  // Built once and shared by the schedule, exchange and program listings. It points into
  // results.graph, so it is valid only while results lives.
  const Names names{results.graph ? &*results.graph : nullptr};
  switch (stage) {
    // Each case returns an empty string when its stage has no result, for example when the stage
    // did not run or an earlier one failed.
    case Stage::Graph: return results.graph ? graph_listing(*results.graph, style) : "";
    case Stage::Schedule: return results.schedule ? schedule_listing(*results.schedule, names, style) : "";
    case Stage::Commands: return results.commands ? commands_listing(*results.commands, style) : "";
    case Stage::Exchanges: return results.exchanges ? exchanges_listing(*results.exchanges, names, style) : "";
    case Stage::Programs: return results.programs ? programs_listing(*results.programs, names, style) : "";
  }
  // Reached only for a Stage value outside the listed enumerators.
  return "";
}

}  // namespace zarnc
