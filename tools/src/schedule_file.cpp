/*
 * Reads a schedule from a parsed JSON document tree into zarn_compiler records, and writes those
 * records back out as Json. Reading starts at read_schedule, which reads tile_count before
 * everything else and passes it down to every reader that names a tile, so each bad tile is
 * refused at its own node. Each reader returns its first error, placed at the node that caused it.
 * The writers give each record the shape its reader takes, and they leave out optional members
 * that hold their defaults: zero transfer offsets, empty layout blocks and the default layout
 * mode.
 */
#include "zarn_files/schedule_file.h"

#include <array>
#include <limits>

#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_files {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;
using zarn_compiler::KernelCommand;
using zarn_compiler::Layout;
using zarn_compiler::Phase;
using zarn_compiler::Schedule;
using zarn_compiler::Sharding;
using zarn_compiler::SpecializationKey;
using zarn_compiler::TensorId;
using zarn_compiler::Transfer;

// Each table lists the cases of one variant in its enum's order, because read_variant's index is
// cast straight to the enum and sharding_name indexes kShardings by the enum. The cases marked
// true (Exchange, Compute, ExchangeStaging) are read with a payload object.
constexpr std::array<VariantCase, 5> kShardings{{{"Replicated"}, {"Rows"}, {"Columns"}, {"Heads"}, {"Blocks"}}};
constexpr std::array<VariantCase, 2> kLayoutModes{{{"size"}, {"partitioned"}}};
constexpr std::array<VariantCase, 3> kKernelSteps{{{"Compute"}, {"Copy"}, {"Add"}}};
constexpr std::array<VariantCase, 2> kPhases{{{"Exchange", true}, {"Compute", true}}};
constexpr std::array<VariantCase, 2> kAllocationKinds{{{"Home"}, {"ExchangeStaging", true}}};

template <typename T>
Json number_list(const std::vector<T>& values) {
  // Each value is written as a JSON number, in order; an empty vector gives [].
  Json list = Json::array();
  for (const auto value : values) list.push_back(value);
  return list;
}

/// A tile that the schedule names: below its `tile_count`. A schedule that names a tile outside its
/// range would lower "successfully" without that tile's program or commands, so it is refused here.
FileResult<std::uint16_t> read_tile(const Node& node, std::uint16_t tile_count) {
  // An error from read_unsigned, such as a value beyond 16 bits, passes through unchanged. Only a
  // tile that was read gets the range check, so with tile_count 4 the value 4 is refused at its
  // own node.
  auto tile = read_unsigned<std::uint16_t>(node);
  if (tile && *tile >= tile_count) {
    return std::unexpected(
        error_at(node, zarn_platform::format("tile {} is not below the schedule's tile_count {}", *tile, tile_count)));
  }
  return tile;
}

FileResult<std::uint16_t> tile_member(const Object& object, std::string_view name, std::uint16_t tile_count) {
  // A missing member's error is returned as the lookup gives it, before any tile check.
  auto member = object.member(name);
  if (!member) return std::unexpected(member.error());
  return read_tile(*member, tile_count);
}

/// [tile, row_begin, row_end, column_begin, column_end], non-empty.
FileResult<zarn_compiler::Block> read_block(const Node& entry, std::uint16_t tile_count) {
  std::vector<std::uint32_t> fields;
  // The size check refuses any list that is not exactly five long. The tile is read as 32-bit and
  // narrowed only after the tile_count check, so the cast to 16 bits cannot lose bits.
  ZARN_FILES_ASSIGN(fields, read_unsigned_list<std::uint32_t>(entry, 5));
  if (fields.size() != 5) return std::unexpected(error_at(entry, "expected [tile, row_begin, row_end, column_begin, column_end]"));
  if (fields[0] >= tile_count) {
    return std::unexpected(
        error_at(entry, zarn_platform::format("tile {} is not below the schedule's tile_count {}", fields[0], tile_count)));
  }
  // Both ranges must be non-empty: [0, 3, 3, 0, 8] has no rows and is refused. Kernel blocks, in
  // contrast, allow begin equal to end.
  if (fields[1] >= fields[2] || fields[3] >= fields[4]) return std::unexpected(error_at(entry, "an empty block"));
  return zarn_compiler::Block{static_cast<std::uint16_t>(fields[0]), {fields[1], fields[2], fields[3], fields[4]}};
}

FileResult<Layout> read_layout(const Node& node, std::uint16_t tile_count) {
  Object object;
  // read_object_allowing accepts any subset of these names. The loop then makes the first four
  // required by returning member()'s error for the first one missing, which leaves only "blocks"
  // optional.
  ZARN_FILES_ASSIGN(object, read_object_allowing(node, {"tensor", "tiles", "sharding", "alignment", "blocks"}));
  for (const std::string_view name : {"tensor", "tiles", "sharding", "alignment"}) {
    if (auto member = object.member(name); !member) return std::unexpected(member.error());
  }
  Layout layout;
  ZARN_FILES_ASSIGN(layout.tensor, object.unsigned_member<TensorId>("tensor"));
  ZARN_FILES_ASSIGN(layout.tiles,
                    read_list(*object.member("tiles"), [&](const Node& tile) { return read_tile(tile, tile_count); }));
  VariantValue sharding;
  ZARN_FILES_ASSIGN(sharding, read_variant(*object.member("sharding"), "sharding", kShardings));
  layout.sharding = static_cast<Sharding>(sharding.index);
  ZARN_FILES_ASSIGN(layout.alignment, object.unsigned_member<std::uint32_t>("alignment"));
  // Blocks, when given, pair with tiles by position: tiles [2, 5] need two blocks whose tiles are
  // 2 and 5 in that order. A count mismatch is reported at "blocks", and a tile mismatch at the
  // offending block.
  if (object.has("blocks")) {
    ZARN_FILES_ASSIGN(layout.blocks, read_list(*object.member("blocks"), [&](const Node& entry) {
                        return read_block(entry, tile_count);
                      }));
    if (layout.blocks.size() != layout.tiles.size()) {
      return std::unexpected(error_at(*object.member("blocks"), "expected one block per tile"));
    }
    for (std::size_t index = 0; index < layout.blocks.size(); ++index) {
      if (layout.blocks[index].tile != layout.tiles[index]) {
        return std::unexpected(error_at(object.member("blocks")->element(index), "the block's tile is not the layout's tile at its position"));
      }
    }
  }
  return layout;
}

FileResult<Transfer> read_transfer(const Node& node, std::uint16_t tile_count) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object_allowing(node, {"source_tile", "destination_tile", "tensor", "bytes", "source_offset",
                                                        "destination_offset"}));
  Transfer transfer;
  ZARN_FILES_ASSIGN(transfer.source_tile, tile_member(object, "source_tile", tile_count));
  ZARN_FILES_ASSIGN(transfer.destination_tile, tile_member(object, "destination_tile", tile_count));
  ZARN_FILES_ASSIGN(transfer.tensor, object.unsigned_member<TensorId>("tensor"));
  ZARN_FILES_ASSIGN(transfer.bytes, object.unsigned_member<std::uint32_t>("bytes"));
  // An absent offset keeps the value Transfer is built with; transfer_json leaves zero offsets
  // out.
  if (object.has("source_offset")) ZARN_FILES_ASSIGN(transfer.source_offset, object.unsigned_member<std::uint32_t>("source_offset"));
  if (object.has("destination_offset")) {
    ZARN_FILES_ASSIGN(transfer.destination_offset, object.unsigned_member<std::uint32_t>("destination_offset"));
  }
  return transfer;
}

FileResult<SpecializationKey> read_specialization(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object(node, {"operation", "shape", "worker_count", "role", "alignment"}));
  SpecializationKey key;
  ZARN_FILES_ASSIGN(key.operation, object.string_member("operation"));
  ZARN_FILES_ASSIGN(key.shape, read_unsigned_list<std::size_t>(*object.member("shape")));
  // worker_count must fit 8 bits, so 256 is refused; each shape entry is read as std::size_t.
  ZARN_FILES_ASSIGN(key.worker_count, object.unsigned_member<std::uint8_t>("worker_count"));
  ZARN_FILES_ASSIGN(key.role, object.string_member("role"));
  ZARN_FILES_ASSIGN(key.alignment, object.unsigned_member<std::uint32_t>("alignment"));
  return key;
}

/// [tensor, copy (0 home, 1 staging), offset, row_stride, row_begin, row_end, column_begin, column_end].
FileResult<zarn_compiler::KernelBlock> read_kernel_block(const Node& node) {
  std::vector<std::uint64_t> fields;
  // The fields are read as 64-bit so that the tensor keeps its full width. Copy must be 0 or 1,
  // and an overflow in any of the six remaining fields is reported at its own element.
  ZARN_FILES_ASSIGN(fields, read_unsigned_list<std::uint64_t>(node, 8));
  if (fields.size() != 8 || fields[1] > 1) {
    return std::unexpected(error_at(
        node, "expected [tensor, copy (0 home, 1 staging), offset, row_stride, row_begin, row_end, column_begin, column_end]"));
  }
  for (std::size_t index = 2; index < 8; ++index) {
    if (fields[index] > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(error_at(node.element(index), "expected an unsigned 32-bit integer"));
    }
  }
  // Empty ranges pass: [7, 1, 0, 64, 2, 2, 0, 4] is accepted with no rows. Only an end below its
  // begin is refused.
  if (fields[4] > fields[5] || fields[6] > fields[7]) return std::unexpected(error_at(node, "a block whose end precedes its start"));
  const auto narrow = [&](std::size_t index) { return static_cast<std::uint32_t>(fields[index]); };
  return zarn_compiler::KernelBlock{.tensor = fields[0],
                                    .copy = fields[1] == 0 ? zarn_compiler::BlockCopy::Home : zarn_compiler::BlockCopy::Staging,
                                    .offset = narrow(2),
                                    .row_stride = narrow(3),
                                    .rect = {narrow(4), narrow(5), narrow(6), narrow(7)}};
}

FileResult<zarn_compiler::KernelBlocks> read_kernel_blocks(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object(node, {"step", "accumulate", "output", "inputs"}));
  zarn_compiler::KernelBlocks blocks;
  VariantValue step;
  ZARN_FILES_ASSIGN(step, read_variant(*object.member("step"), "kernel step", kKernelSteps));
  blocks.step = static_cast<zarn_compiler::KernelStep>(step.index);
  const Node accumulate = *object.member("accumulate");
  // accumulate must be a JSON boolean. Anything else, such as 1, is refused with a description of
  // what was found.
  if (!accumulate.value->is_boolean()) {
    return std::unexpected(error_at(accumulate, "expected true or false, found " + describe(*accumulate.value)));
  }
  blocks.accumulate = accumulate.value->get<bool>();
  ZARN_FILES_ASSIGN(blocks.output, read_kernel_block(*object.member("output")));
  ZARN_FILES_ASSIGN(blocks.inputs, read_list(*object.member("inputs"), read_kernel_block));
  return blocks;
}

FileResult<KernelCommand> read_kernel_command(const Node& node, std::uint16_t tile_count) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object_allowing(node, {"tile", "output", "inputs", "specialization", "blocks"}));
  // Only "blocks" is optional. The loop reports the first missing required member before any value
  // is read.
  for (const std::string_view name : {"tile", "output", "inputs", "specialization"}) {
    if (auto member = object.member(name); !member) return std::unexpected(member.error());
  }
  KernelCommand command;
  ZARN_FILES_ASSIGN(command.tile, tile_member(object, "tile", tile_count));
  ZARN_FILES_ASSIGN(command.output, object.unsigned_member<TensorId>("output"));
  ZARN_FILES_ASSIGN(command.inputs, read_unsigned_list<TensorId>(*object.member("inputs")));
  ZARN_FILES_ASSIGN(command.specialization, read_specialization(*object.member("specialization")));
  if (object.has("blocks")) ZARN_FILES_ASSIGN(command.blocks, read_kernel_blocks(*object.member("blocks")));
  return command;
}

FileResult<Phase> read_phase(const Node& node, std::uint16_t tile_count) {
  VariantValue variant;
  ZARN_FILES_ASSIGN(variant, read_variant(node, "phase", kPhases));
  Object object;
  // Index 0 is Exchange, whose payload holds "transfers"; index 1 is Compute, whose payload holds
  // "op" and "commands". Both cases pass tile_count down so that every tile in a transfer or
  // command is range-checked.
  if (variant.index == 0) {
    ZARN_FILES_ASSIGN(object, read_object(variant.payload, {"transfers"}));
    Phase::Exchange exchange;
    ZARN_FILES_ASSIGN(exchange.transfers, read_list(*object.member("transfers"), [&](const Node& transfer) {
                        return read_transfer(transfer, tile_count);
                      }));
    return Phase{std::move(exchange)};
  }
  ZARN_FILES_ASSIGN(object, read_object(variant.payload, {"op", "commands"}));
  Phase::Compute compute;
  ZARN_FILES_ASSIGN(compute.op, object.unsigned_member<zarn_compiler::OpId>("op"));
  ZARN_FILES_ASSIGN(compute.commands, read_list(*object.member("commands"), [&](const Node& command) {
                      return read_kernel_command(command, tile_count);
                    }));
  return Phase{std::move(compute)};
}

FileResult<Allocation> read_allocation(const Node& node, std::uint16_t tile_count) {
  Object object;
  ZARN_FILES_ASSIGN(object,
                    read_object(node, {"tensor", "tile", "address", "size", "live_from", "live_until", "kind"}));
  Allocation allocation;
  ZARN_FILES_ASSIGN(allocation.tensor, object.unsigned_member<TensorId>("tensor"));
  ZARN_FILES_ASSIGN(allocation.tile, tile_member(object, "tile", tile_count));
  ZARN_FILES_ASSIGN(allocation.address, object.unsigned_member<std::uint32_t>("address"));
  ZARN_FILES_ASSIGN(allocation.size, object.unsigned_member<std::uint32_t>("size"));
  ZARN_FILES_ASSIGN(allocation.live_from, object.unsigned_member<std::size_t>("live_from"));
  ZARN_FILES_ASSIGN(allocation.live_until, object.unsigned_member<std::size_t>("live_until"));
  VariantValue kind;
  ZARN_FILES_ASSIGN(kind, read_variant(*object.member("kind"), "allocation kind", kAllocationKinds));
  // Home is a bare string without a payload. ExchangeStaging carries {"phase": n}, and that n
  // becomes the staging kind's phase.
  if (kind.index == 0) {
    allocation.kind = AllocationKind{AllocationKind::Home{}};
  } else {
    Object payload;
    ZARN_FILES_ASSIGN(payload, read_object(kind.payload, {"phase"}));
    AllocationKind::ExchangeStaging staging;
    ZARN_FILES_ASSIGN(staging.phase, payload.unsigned_member<std::size_t>("phase"));
    allocation.kind = AllocationKind{staging};
  }
  return allocation;
}

Json transfer_json(const Transfer& transfer) {
  // The four required members are always written. Offsets are written only when non-zero; both
  // readers treat them as optional.
  Json json{{"source_tile", transfer.source_tile},
            {"destination_tile", transfer.destination_tile},
            {"tensor", transfer.tensor},
            {"bytes", transfer.bytes}};
  if (transfer.source_offset != 0) json["source_offset"] = transfer.source_offset;
  if (transfer.destination_offset != 0) json["destination_offset"] = transfer.destination_offset;
  return json;
}

Json phase_json(const Phase& phase) {
  // Each phase becomes a one-member object keyed by its case name, the payload form both readers
  // take: {"Exchange": {"transfers": [...]}} or {"Compute": {"op": n, "commands": [...]}}.
  return std::visit(zarn_platform::overloaded{
                        [](const Phase::Exchange& exchange) {
                          Json transfers = Json::array();
                          for (const auto& transfer : exchange.transfers) transfers.push_back(transfer_json(transfer));
                          return Json{{"Exchange", Json{{"transfers", std::move(transfers)}}}};
                        },
                        [](const Phase::Compute& compute) {
                          Json commands = Json::array();
                          for (const auto& command : compute.commands) {
                            Json json{{"tile", command.tile},
                                      {"output", command.output},
                                      {"inputs", number_list(command.inputs)},
                                      {"specialization", specialization_json(command.specialization)}};
                            // "blocks" is written only when the command has them, which matches
                            // how it is read as optional.
                            if (command.blocks) json["blocks"] = kernel_blocks_json(*command.blocks);
                            commands.push_back(std::move(json));
                          }
                          return Json{{"Compute", Json{{"op", compute.op}, {"commands", std::move(commands)}}}};
                        },
                    },
                    phase.value);
}

Json allocation_json(const Allocation& allocation) {
  // Home is written as the bare string "Home", and ExchangeStaging as {"ExchangeStaging":
  // {"phase": n}}: the two forms that the readers tell apart by JSON type.
  Json kind = std::visit(zarn_platform::overloaded{
                             [](const AllocationKind::Home&) { return Json("Home"); },
                             [](const AllocationKind::ExchangeStaging& staging) {
                               return Json{{"ExchangeStaging", Json{{"phase", staging.phase}}}};
                             },
                         },
                         allocation.kind.value);
  return Json{{"tensor", allocation.tensor},         {"tile", allocation.tile},
              {"address", allocation.address},       {"size", allocation.size},
              {"live_from", allocation.live_from},   {"live_until", allocation.live_until},
              {"kind", std::move(kind)}};
}

}  // namespace

// kShardings is indexed by the enum's value, so the table's order must follow the Sharding enum;
// schedule_json writes each layout's sharding through this function.
std::string_view sharding_name(Sharding sharding) { return kShardings[static_cast<std::size_t>(sharding)].name; }

FileResult<Schedule> read_schedule(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object_allowing(node, {"layouts", "phases", "allocations", "tile_count", "peak_sram", "layout"}));
  // The first five names are required; "layout" is the only optional member.
  for (const std::string_view name : {"layouts", "phases", "allocations", "tile_count", "peak_sram"}) {
    if (auto member = object.member(name); !member) return std::unexpected(member.error());
  }
  Schedule schedule;
  if (object.has("layout")) {
    VariantValue mode;
    // Mode index 0 is "size" and index 1 is "partitioned", cast to LayoutMode. Without the member,
    // the Schedule keeps its default mode.
    ZARN_FILES_ASSIGN(mode, read_variant(*object.member("layout"), "layout mode", kLayoutModes));
    schedule.layout = static_cast<zarn_compiler::LayoutMode>(mode.index);
  }
  // The tile count first: every tile the other members name must lie below it.
  ZARN_FILES_ASSIGN(schedule.tile_count, object.unsigned_member<std::uint16_t>("tile_count"));
  const std::uint16_t tile_count = schedule.tile_count;
  ZARN_FILES_ASSIGN(schedule.layouts, read_list(*object.member("layouts"), [&](const Node& layout) {
                      return read_layout(layout, tile_count);
                    }));
  // Phases and allocations are capped at kMaxSchedulePhases and kMaxScheduleAllocations entries.
  // The fast reader applies the same limits, so both readers refuse the same lists.
  ZARN_FILES_ASSIGN(schedule.phases, read_list(
                                         *object.member("phases"),
                                         [&](const Node& phase) { return read_phase(phase, tile_count); },
                                         kMaxSchedulePhases));
  ZARN_FILES_ASSIGN(schedule.allocations, read_list(
                                              *object.member("allocations"),
                                              [&](const Node& allocation) { return read_allocation(allocation, tile_count); },
                                              kMaxScheduleAllocations));
  Node peaks_node;
  ZARN_FILES_ASSIGN(peaks_node, object.member("peak_sram"));
  // peak_sram is read as an ordered map from 16-bit tiles to 32-bit byte counts. Its keys are
  // range-checked below rather than entry by entry.
  ZARN_FILES_ASSIGN(schedule.peak_sram, (read_ordered_map<std::uint16_t>(peaks_node, [](const Node& value) {
                      return read_unsigned<std::uint32_t>(value);
                    })));
  // Keys ascend, so only the last can lie beyond the range.
  if (!schedule.peak_sram.empty() && schedule.peak_sram.rbegin()->first >= tile_count) {
    return std::unexpected(error_at(peaks_node, zarn_platform::format("tile {} is not below the schedule's tile_count {}",
                                                                      schedule.peak_sram.rbegin()->first, tile_count)));
  }
  return schedule;
}

Json kernel_block_json(const zarn_compiler::KernelBlock& block) {
  // The copy kind is written as 0 for Home and 1 for Staging, the encoding read_kernel_block reads
  // back.
  return Json::array({block.tensor, block.copy == zarn_compiler::BlockCopy::Home ? 0 : 1, block.offset, block.row_stride,
                      block.rect.row_begin, block.rect.row_end, block.rect.column_begin, block.rect.column_end});
}

Json kernel_blocks_json(const zarn_compiler::KernelBlocks& blocks) {
  Json inputs = Json::array();
  for (const auto& block : blocks.inputs) inputs.push_back(kernel_block_json(block));
  // The step is written by name as a bare string, the form without a payload that read_variant
  // takes for kernel steps.
  return Json{{"step", zarn_compiler::kernel_step_name(blocks.step)},
              {"accumulate", blocks.accumulate},
              {"output", kernel_block_json(blocks.output)},
              {"inputs", std::move(inputs)}};
}

Json schedule_json(const Schedule& schedule) {
  Json layouts = Json::array();
  for (const Layout& layout : schedule.layouts) {
    // The sharding is written by name through sharding_name. Blocks are written only when the
    // layout has any, and such a layout reads back without the optional member.
    Json json{{"tensor", layout.tensor},
              {"tiles", number_list(layout.tiles)},
              {"sharding", std::string(sharding_name(layout.sharding))},
              {"alignment", layout.alignment}};
    if (!layout.blocks.empty()) {
      Json blocks = Json::array();
      for (const auto& block : layout.blocks) {
        blocks.push_back(Json::array({block.tile, block.rect.row_begin, block.rect.row_end, block.rect.column_begin,
                                      block.rect.column_end}));
      }
      json["blocks"] = std::move(blocks);
    }
    layouts.push_back(std::move(json));
  }
  Json phases = Json::array();
  for (const Phase& phase : schedule.phases) phases.push_back(phase_json(phase));
  Json allocations = Json::array();
  for (const Allocation& allocation : schedule.allocations) allocations.push_back(allocation_json(allocation));
  Json peaks = Json::array();
  // Pairs go out in the map's ascending key order, which the fast reader requires of peak_sram.
  for (const auto& [tile, bytes] : schedule.peak_sram) peaks.push_back(Json::array({tile, bytes}));
  Json json{{"layouts", std::move(layouts)},
            {"phases", std::move(phases)},
            {"allocations", std::move(allocations)},
            {"tile_count", schedule.tile_count},
            {"peak_sram", std::move(peaks)}};
  // "layout" is written only for Partitioned. Without it, both readers leave schedule.layout at
  // its default.
  if (schedule.layout == zarn_compiler::LayoutMode::Partitioned) json["layout"] = "partitioned";
  return json;
}

Json specialization_json(const SpecializationKey& key) {
  return Json{{"operation", key.operation},
              {"shape", number_list(key.shape)},
              {"worker_count", key.worker_count},
              {"role", key.role},
              {"alignment", key.alignment}};
}

// Each encoded command becomes an inner array of its words, in order, and the outer list keeps the
// order of the commands.
Json tile_commands_json(const std::vector<zarn_compiler::EncodedTileCommand>& commands) {
  Json list = Json::array();
  for (const auto& command : commands) {
    Json words = Json::array();
    for (const auto word : command.words) words.push_back(word);
    list.push_back(std::move(words));
  }
  return list;
}

Json words_json(const std::vector<std::uint32_t>& words) { return number_list(words); }

}  // namespace zarn_files
