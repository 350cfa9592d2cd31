/*
 * Converts lowered exchange phases and tile programs to Json, and reads exchange phases back from
 * a parsed file. The writers build nested objects whose member names are the ones the read_
 * functions pass to read_object. Words become plain arrays, addressing a string, and steps
 * single-member objects. Each reader reads members in a fixed order and returns the first failure
 * as std::unexpected, so the caller never gets a partly read value.
 */
#include "zarn_files/lowered_file.h"

#include "zarn_files/schedule_file.h"
#include "zarn_platform/overloaded.h"

namespace zarn_files {
namespace {

using zarn_compiler::ExchangeAddressing;
using zarn_compiler::LoweredExchangeEpoch;
using zarn_compiler::LoweredExchangeGroup;
using zarn_compiler::LoweredTileStep;

// Copies any iterable of words into a Json array, in order.
template <typename Words>
Json word_list(const Words& words) {
  Json list = Json::array();
  for (const auto word : words) list.push_back(word);
  return list;
}

Json group_json(const LoweredExchangeGroup& group) {
  Json receivers = Json::array();
  for (const auto& row : group.receivers) receivers.push_back(word_list(row));
  // receivers is a list of rows, each a word list. addressing is written as one of the two names
  // read_group accepts.
  return Json{{"source_tile", group.source_tile},
              {"destination_tiles", word_list(group.destination_tiles)},
              {"tensor", group.tensor},
              {"bytes", group.bytes},
              {"addressing", group.addressing == ExchangeAddressing::Absolute ? "Absolute" : "Relative"},
              {"sender", word_list(group.sender)},
              {"receivers", std::move(receivers)}};
}

Json epoch_json(const LoweredExchangeEpoch& epoch) {
  Json groups = Json::array();
  for (const auto& group : epoch.groups) groups.push_back(group_json(group));
  Json tile_rows = Json::array();
  // tile_rows is written as a list of [tile, words] pairs in iteration order, not as a Json
  // object.
  for (const auto& [tile, words] : epoch.tile_rows) tile_rows.push_back(Json::array({tile, word_list(words)}));
  return Json{{"groups", std::move(groups)}, {"tile_rows", std::move(tile_rows)}, {"cost", exchange_cost_json(epoch.cost)}};
}

/// [tensor, address, row_stride, row_begin, row_end, column_begin, column_end].
Json lowered_block_json(const zarn_compiler::LoweredBlock& block) {
  return Json::array({block.tensor, block.address, block.row_stride, block.rect.row_begin, block.rect.row_end,
                      block.rect.column_begin, block.rect.column_end});
}

// The step is written as its name from kernel_step_name. The output and each input block are
// seven-number arrays.
Json lowered_blocks_json(const zarn_compiler::LoweredKernelBlocks& blocks) {
  Json inputs = Json::array();
  for (const auto& block : blocks.inputs) inputs.push_back(lowered_block_json(block));
  return Json{{"phase", blocks.phase},
              {"step", zarn_compiler::kernel_step_name(blocks.step)},
              {"accumulate", blocks.accumulate},
              {"output", lowered_block_json(blocks.output)},
              {"inputs", std::move(inputs)}};
}

Json step_json(const LoweredTileStep& step) {
  // A step becomes an object with one member, named after its variant alternative. A compute step
  // gets "blocks" only when its command has them.
  return std::visit(zarn_platform::overloaded{
                        [](const LoweredTileStep::Exchange& exchange) {
                          return Json{{"Exchange", Json{{"phase", exchange.phase},
                                                        {"epoch", exchange.epoch},
                                                        {"row", word_list(exchange.row)}}}};
                        },
                        [](const LoweredTileStep::Compute& compute) {
                          const auto& command = compute.command;
                          Json body{{"op", command.op},
                                    {"output_address", command.output_address},
                                    {"input_addresses", word_list(command.input_addresses)},
                                    {"specialization", specialization_json(command.specialization)}};
                          if (command.blocks) body["blocks"] = lowered_blocks_json(*command.blocks);
                          return Json{{"Compute", std::move(body)}};
                        },
                    },
                    step.value);
}

FileResult<zarn_compiler::ExchangeCost> read_cost(const Node& node) {
  // The same three member names exchange_cost_json writes, each read at its field's width.
  auto object = read_object(node, {"launches", "estimated_cycles", "payload_words"});
  if (!object) return std::unexpected(object.error());
  auto launches = object->unsigned_member<std::uint32_t>("launches");
  if (!launches) return std::unexpected(launches.error());
  auto cycles = object->unsigned_member<std::uint64_t>("estimated_cycles");
  if (!cycles) return std::unexpected(cycles.error());
  auto words = object->unsigned_member<std::uint64_t>("payload_words");
  if (!words) return std::unexpected(words.error());
  return zarn_compiler::ExchangeCost{*launches, *cycles, *words};
}

FileResult<zarn_exchange::ExchangeRow> read_row(const Node& node) {
  // At most EXCHANGE_ROW_WORDS words are read and a shorter list is rejected too, so the row is
  // always filled. row{} starts zeroed.
  auto words = read_unsigned_list<std::uint32_t>(node, zarn_exchange::EXCHANGE_ROW_WORDS);
  if (!words) return std::unexpected(words.error());
  if (words->size() != zarn_exchange::EXCHANGE_ROW_WORDS) {
    return std::unexpected(error_at(node, "expected an exchange row of 9 words"));
  }
  zarn_exchange::ExchangeRow row{};
  std::copy(words->begin(), words->end(), row.begin());
  return row;
}

// Members are read in group_json's order, so the first bad one is the error reported. An absent
// member is passed to its reader as a default Node.
FileResult<LoweredExchangeGroup> read_group(const Node& node) {
  auto object = read_object(node, {"source_tile", "destination_tiles", "tensor", "bytes", "addressing", "sender", "receivers"});
  if (!object) return std::unexpected(object.error());
  LoweredExchangeGroup group;
  auto source = object->unsigned_member<std::uint16_t>("source_tile");
  if (!source) return std::unexpected(source.error());
  group.source_tile = *source;
  auto destinations = read_unsigned_list<std::uint16_t>(object->member("destination_tiles").value_or(Node{}));
  if (!destinations) return std::unexpected(destinations.error());
  group.destination_tiles = std::move(*destinations);
  auto tensor = object->unsigned_member<std::uint64_t>("tensor");
  if (!tensor) return std::unexpected(tensor.error());
  // The tensor is read at 64 bits and then cast to TensorId.
  group.tensor = static_cast<zarn_compiler::TensorId>(*tensor);
  auto bytes = object->unsigned_member<std::uint32_t>("bytes");
  if (!bytes) return std::unexpected(bytes.error());
  group.bytes = *bytes;
  auto addressing = object->string_member("addressing");
  if (!addressing) return std::unexpected(addressing.error());
  // Only the two exact names group_json writes are accepted; the error points at the addressing
  // member.
  if (*addressing != "Absolute" && *addressing != "Relative") {
    return std::unexpected(error_at(object->member("addressing").value_or(Node{}), "expected \"Absolute\" or \"Relative\""));
  }
  group.addressing = *addressing == "Absolute" ? ExchangeAddressing::Absolute : ExchangeAddressing::Relative;
  auto sender = read_row(object->member("sender").value_or(Node{}));
  if (!sender) return std::unexpected(sender.error());
  group.sender = *sender;
  auto receivers = read_list(object->member("receivers").value_or(Node{}), read_row);
  if (!receivers) return std::unexpected(receivers.error());
  group.receivers = std::move(*receivers);
  return group;
}

FileResult<LoweredExchangeEpoch> read_epoch(const Node& node) {
  auto object = read_object(node, {"groups", "tile_rows", "cost"});
  if (!object) return std::unexpected(object.error());
  LoweredExchangeEpoch epoch;
  auto groups = read_list(object->member("groups").value_or(Node{}), read_group);
  if (!groups) return std::unexpected(groups.error());
  epoch.groups = std::move(*groups);
  // tile_rows is read as an ordered map keyed by 16-bit tiles, each value a word list.
  auto rows = read_ordered_map<std::uint16_t>(object->member("tile_rows").value_or(Node{}), [](const Node& words) {
    return read_unsigned_list<std::uint32_t>(words);
  });
  if (!rows) return std::unexpected(rows.error());
  epoch.tile_rows = std::move(*rows);
  auto cost = read_cost(object->member("cost").value_or(Node{}));
  if (!cost) return std::unexpected(cost.error());
  epoch.cost = *cost;
  return epoch;
}

FileResult<zarn_compiler::LoweredExchangePhase> read_phase(const Node& node) {
  auto object = read_object(node, {"phase", "epochs", "cost"});
  if (!object) return std::unexpected(object.error());
  zarn_compiler::LoweredExchangePhase phase;
  auto index = object->unsigned_member<std::uint64_t>("phase");
  if (!index) return std::unexpected(index.error());
  // The phase index is read at 64 bits and then cast to size_t.
  phase.phase = static_cast<std::size_t>(*index);
  auto epochs = read_list(object->member("epochs").value_or(Node{}), read_epoch);
  if (!epochs) return std::unexpected(epochs.error());
  phase.epochs = std::move(*epochs);
  auto cost = read_cost(object->member("cost").value_or(Node{}));
  if (!cost) return std::unexpected(cost.error());
  phase.cost = *cost;
  return phase;
}

}  // namespace

FileResult<std::vector<zarn_compiler::LoweredExchangePhase>> read_exchanges(const Node& node) {
  // The list may hold at most kMaxSchedulePhases phases.
  return read_list(node, read_phase, kMaxSchedulePhases);
}

Json exchange_cost_json(const zarn_compiler::ExchangeCost& cost) {
  return Json{{"launches", cost.launches},
              {"estimated_cycles", cost.estimated_cycles},
              {"payload_words", cost.payload_words}};
}

// Each phase is written with the members read_phase asks for: its index, its epochs and its cost.
Json exchanges_json(const std::vector<zarn_compiler::LoweredExchangePhase>& phases) {
  Json list = Json::array();
  for (const auto& phase : phases) {
    Json epochs = Json::array();
    for (const auto& epoch : phase.epochs) epochs.push_back(epoch_json(epoch));
    list.push_back(Json{{"phase", phase.phase}, {"epochs", std::move(epochs)}, {"cost", exchange_cost_json(phase.cost)}});
  }
  return list;
}

// Each program is written as its tile and its steps, in order.
Json programs_json(const std::vector<zarn_compiler::LoweredTileProgram>& programs) {
  Json list = Json::array();
  for (const auto& program : programs) {
    Json steps = Json::array();
    for (const auto& step : program.steps) steps.push_back(step_json(step));
    list.push_back(Json{{"tile", program.tile}, {"steps", std::move(steps)}});
  }
  return list;
}

}  // namespace zarn_files
