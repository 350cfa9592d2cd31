// The documents zarnc writes, streamed: the same text as writing `schedule_json`, `exchanges_json`,
// `programs_json` and `tile_commands_json` with `write_json`, without building them first.

#include "zarn_files/document_stream.h"

#include <array>

#include "zarn_files/schedule_file.h"
#include "zarn_platform/overloaded.h"

namespace zarn_files {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;
using zarn_compiler::Phase;
using zarn_compiler::SpecializationKey;

// Each record is laid out by a writer that knows its shape and depth; the containers around the
// records go through the stream. The members are written by generic lambdas, which measure the
// one-line form and write the chosen one (json_layout.h).

/// Streams one record: a container of `depth` levels whose members `body` gives, laid out whole.
template <typename Body>
void record(JsonStream& out, bool array, std::size_t depth, Body&& body) {
  // `depth` must be the depth `write_json` counts for this container: the stream closes the record
  // with it and uses it to decide the forms of the containers still open around it.
  out.laid_out(depth, [&](LayoutText& text, Place place) { lay_out_container(text, place, array, depth, body); });
}

template <typename Body>
void object_record(JsonStream& out, std::size_t depth, Body&& body) {
  record(out, false, depth, body);
}

template <typename Numbers>
void numbers_record(JsonStream& out, const Numbers& numbers) {
  // A pair or a command's words are a list of scalars, depth 1; `lay_out_numbers` keeps it on one
  // line or wraps it as its length requires.
  out.laid_out(1, [&](LayoutText& text, Place place) { lay_out_numbers(text, place, numbers); });
}

/// The last specialization laid out for an operation (kept by operation id modulo the slot count):
/// the kernel commands of a phase, and the steps of every program that run one operation, mostly have
/// the same one.
using SpecializationCache = LaidOutCache<SpecializationKey>;
// Operations share a slot when their ids agree modulo 64: ops 3 and 67 both use slot 3, so writing
// them in turn replaces each other's entry.
struct SpecializationCaches {
  std::array<SpecializationCache, 64> slots;
  // The slot index is always below 64, so any op id is in range.
  SpecializationCache& operator[](zarn_compiler::OpId op) { return slots[op % slots.size()]; }
};

/// The specialization member of a record.
template <typename Members>
void specialization(Members& record, const SpecializationKey& key, SpecializationCache& cache) {
  // Depth 2, because the `shape` list is a container inside the specialization object.
  record.cached_container("specialization"_key, false, 2, key, cache, [&](auto& members) {
    members.string("operation"_key, key.operation);
    members.numbers("shape"_key, key.shape);
    members.number("worker_count"_key, key.worker_count);
    members.string("role"_key, key.role);
    members.number("alignment"_key, key.alignment);
  });
}

// All members are scalars, so depth 1. The two offsets are written only when nonzero: a transfer
// with both offsets 0 has four members.
void transfer(JsonStream& out, const zarn_compiler::Transfer& value) {
  object_record(out, 1, [&](auto& members) {
    members.number("source_tile"_key, value.source_tile);
    members.number("destination_tile"_key, value.destination_tile);
    members.number("tensor"_key, value.tensor);
    members.number("bytes"_key, value.bytes);
    if (value.source_offset != 0) members.number("source_offset"_key, value.source_offset);
    if (value.destination_offset != 0) members.number("destination_offset"_key, value.destination_offset);
  });
}

// The eight fields follow `kernel_block_json`'s order. The copy is 0 for a home block and 1 for
// anything else.
std::array<std::uint64_t, 8> block_fields(const zarn_compiler::KernelBlock& block) {
  return {block.tensor,          block.copy == zarn_compiler::BlockCopy::Home ? 0u : 1u,
          block.offset,          block.row_stride,
          block.rect.row_begin,  block.rect.row_end,
          block.rect.column_begin, block.rect.column_end};
}

/// The kernel blocks member (`kernel_blocks_json`), and its depth.
template <typename Members>
void kernel_blocks(Members& members, const zarn_compiler::KernelBlocks& blocks) {
  // The `output` list makes this object depth 2. Non-empty inputs are a list of lists (depth 2),
  // which lifts it to 3. Empty inputs are an empty container, depth 1, so the object stays at 2.
  members.container("blocks"_key, false, blocks.inputs.empty() ? 2 : 3, [&](auto& fields) {
    fields.string("step"_key, zarn_compiler::kernel_step_name(blocks.step));
    fields.boolean("accumulate"_key, blocks.accumulate);
    fields.numbers("output"_key, block_fields(blocks.output));
    fields.container("inputs"_key, true, blocks.inputs.empty() ? 1 : 2, [&](auto& list) {
      for (const auto& block : blocks.inputs) list.numbers({}, block_fields(block));
    });
  });
}

void kernel_command(JsonStream& out, const zarn_compiler::KernelCommand& command, SpecializationCache& cache) {
  // The specialization is depth 2, so a command without blocks is 3. Blocks add 2 or 3 under the
  // command, giving 3 or 4.
  const std::size_t depth = command.blocks ? (command.blocks->inputs.empty() ? 3 : 4) : 3;
  object_record(out, depth, [&](auto& members) {
    members.number("tile"_key, command.tile);
    members.number("output"_key, command.output);
    members.numbers("inputs"_key, command.inputs);
    specialization(members, command.specialization, cache);
    if (command.blocks) kernel_blocks(members, *command.blocks);
  });
}

// The phase and its transfers or commands array go through the stream, because a phase can hold
// very many records. Each transfer or command is laid out whole: {"Exchange": {"transfers":
// [...]}} or {"Compute": {"op", "commands": [...]}}.
void phase(JsonStream& out, const Phase& value, SpecializationCaches& caches) {
  out.begin_object();
  std::visit(zarn_platform::overloaded{
                 [&](const Phase::Exchange& exchange) {
                   out.key("Exchange");
                   out.begin_object();
                   out.key("transfers");
                   out.begin_array();
                   for (const auto& item : exchange.transfers) transfer(out, item);
                   out.end_array();
                   out.end_object();
                 },
                 [&](const Phase::Compute& compute) {
                   out.key("Compute");
                   out.begin_object();
                   out.key("op");
                   out.value(std::uint64_t{compute.op});
                   out.key("commands");
                   out.begin_array();
                   // Every command of a compute phase runs the same operation, so the whole phase
                   // uses one cache slot.
                   for (const auto& command : compute.commands) kernel_command(out, command, caches[compute.op]);
                   out.end_array();
                   out.end_object();
                 },
             },
             value.value);
  out.end_object();
}

/// The members of the last allocation after its tensor and tile (kept as an allocation with tensor
/// and tile 0): a tensor's allocations on its tiles mostly differ in the tile alone.
using AllocationCache = MembersCache<Allocation>;

void allocation(JsonStream& out, const Allocation& value, AllocationCache& cache) {
  // A null `staging` means the allocation kind is a home, written as the string "Home".
  const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&value.kind.value);
  // With tensor and tile set to 0, allocations that differ only in those two compare equal to the
  // cached one. The members after the tile can then be reused, even though tensor and tile are
  // still written from `value`.
  Allocation rest = value;
  rest.tensor = 0;
  rest.tile = 0;
  // A home is one level deep, exchange staging three ({"ExchangeStaging": {"phase": p}}).
  object_record(out, staging == nullptr ? 1 : 3, [&](auto& members) {
    members.number("tensor"_key, value.tensor);
    members.number("tile"_key, value.tile);
    members.cached_members(rest, cache, [&](auto& more) {
      more.number("address"_key, value.address);
      more.number("size"_key, value.size);
      more.number("live_from"_key, value.live_from);
      more.number("live_until"_key, value.live_until);
      if (staging == nullptr) {
        more.string("kind"_key, "Home");
        return;
      }
      // The kind is {"ExchangeStaging": {"phase": p}}: the inner object is depth 1, this one 2,
      // and the allocation 3.
      more.container("kind"_key, false, 2, [&](auto& kind) {
        kind.container("ExchangeStaging"_key, false, 1,
                       [&](auto& fields) { fields.number("phase"_key, staging->phase); });
      });
    });
  });
}

void cost(JsonStream& out, const zarn_compiler::ExchangeCost& value) {
  object_record(out, 1, [&](auto& members) {
    members.number("launches"_key, value.launches);
    members.number("estimated_cycles"_key, value.estimated_cycles);
    members.number("payload_words"_key, value.payload_words);
  });
}

// `destination_tiles` and `sender` are lists, so a group is at least depth 2. Non-empty receivers,
// a list of lists, raise it to 3.
void group(JsonStream& out, const zarn_compiler::LoweredExchangeGroup& value) {
  // Receiver rows are lists in a list.
  object_record(out, value.receivers.empty() ? 2 : 3, [&](auto& members) {
    members.number("source_tile"_key, value.source_tile);
    members.numbers("destination_tiles"_key, value.destination_tiles);
    members.number("tensor"_key, value.tensor);
    members.number("bytes"_key, value.bytes);
    members.string("addressing"_key,
                   value.addressing == zarn_compiler::ExchangeAddressing::Absolute ? "Absolute" : "Relative");
    members.numbers("sender"_key, value.sender);
    members.container("receivers"_key, true, value.receivers.empty() ? 1 : 2, [&](auto& rows) {
      for (const auto& row : value.receivers) rows.numbers({}, row);
    });
  });
}

// A row is [tile, [words...]]. The inner list counts as depth 1 even when it is empty, so the row
// is always depth 2.
void tile_row(JsonStream& out, std::uint16_t tile, const std::vector<std::uint32_t>& words) {
  record(out, true, 2, [&](auto& members) {
    members.number({}, tile);
    members.numbers({}, words);
  });
}

// The `row` list (1) sits in the "Exchange" object (2), inside the step object (3).
void exchange_step(JsonStream& out, const zarn_compiler::LoweredTileStep::Exchange& exchange) {
  object_record(out, 3, [&](auto& step) {
    step.container("Exchange"_key, false, 2, [&](auto& members) {
      members.number("phase"_key, exchange.phase);
      members.number("epoch"_key, exchange.epoch);
      members.numbers("row"_key, exchange.row);
    });
  });
}

void compute_step(JsonStream& out, const zarn_compiler::LoweredTileStep::Compute& compute,
                  SpecializationCaches& caches) {
  const auto& command = compute.command;
  // The command's own depth follows the same rule as `kernel_command`. The step adds one level for
  // the {"Compute": ...} wrapper.
  const std::size_t depth = command.blocks ? (command.blocks->inputs.empty() ? 3 : 4) : 3;
  object_record(out, depth + 1, [&](auto& step) {
    step.container("Compute"_key, false, depth, [&](auto& members) {
      members.number("op"_key, command.op);
      members.number("output_address"_key, command.output_address);
      members.numbers("input_addresses"_key, command.input_addresses);
      specialization(members, command.specialization, caches[command.op]);
      if (!command.blocks) return;
      const auto& blocks = *command.blocks;
      // Lowered blocks have seven fields: an address takes the place of the schedule block's copy
      // and offset.
      const auto fields = [](const zarn_compiler::LoweredBlock& block) {
        return std::array<std::uint64_t, 7>{block.tensor,         block.address,          block.row_stride,
                                            block.rect.row_begin, block.rect.row_end,     block.rect.column_begin,
                                            block.rect.column_end};
      };
      // The lowered blocks object starts with a `phase` member the schedule's blocks lack. Its
      // depth still follows the same rule: 2, or 3 with inputs.
      members.container("blocks"_key, false, blocks.inputs.empty() ? 2 : 3, [&](auto& list) {
        list.number("phase"_key, blocks.phase);
        list.string("step"_key, zarn_compiler::kernel_step_name(blocks.step));
        list.boolean("accumulate"_key, blocks.accumulate);
        list.numbers("output"_key, fields(blocks.output));
        list.container("inputs"_key, true, blocks.inputs.empty() ? 1 : 2, [&](auto& inputs) {
          for (const auto& block : blocks.inputs) inputs.numbers({}, fields(block));
        });
      });
    });
  });
}

}  // namespace

// Members go in the order `schedule_json` gives them. `layout` comes last, and only when it is
// partitioned.
void write_schedule(JsonStream& out, const zarn_compiler::Schedule& schedule) {
  out.begin_object();
  out.key("layouts");
  out.begin_array();
  for (const auto& layout : schedule.layouts) {
    // The tiles list makes a layout depth 2. Non-empty blocks, a list of five-number lists, make
    // it 3. An empty block list is left out entirely rather than written as [].
    object_record(out, layout.blocks.empty() ? 2 : 3, [&](auto& members) {
      members.number("tensor"_key, layout.tensor);
      members.numbers("tiles"_key, layout.tiles);
      members.string("sharding"_key, sharding_name(layout.sharding));
      members.number("alignment"_key, layout.alignment);
      if (layout.blocks.empty()) return;
      members.container("blocks"_key, true, 2, [&](auto& list) {
        for (const auto& block : layout.blocks) {
          const std::array<std::uint64_t, 5> fields{block.tile, block.rect.row_begin, block.rect.row_end,
                                                    block.rect.column_begin, block.rect.column_end};
          list.numbers({}, fields);
        }
      });
    });
  }
  out.end_array();
  out.key("phases");
  out.begin_array();
  // One set of caches serves every phase of the schedule. Commands of different phases that run
  // the same operation can reuse the laid-out specialization.
  SpecializationCaches specializations;
  for (const auto& value : schedule.phases) phase(out, value, specializations);
  out.end_array();
  out.key("allocations");
  out.begin_array();
  // The cache holds only the previous allocation, so reuse depends on consecutive allocations
  // sharing everything but tensor and tile.
  AllocationCache allocations;
  for (const auto& value : schedule.allocations) allocation(out, value, allocations);
  out.end_array();
  out.key("tile_count");
  out.value(std::uint64_t{schedule.tile_count});
  out.key("peak_sram");
  out.begin_array();
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    // Each entry of `peak_sram` is written as a two-number list [tile, bytes].
    const std::uint64_t pair[] = {tile, bytes};
    numbers_record(out, pair);
  }
  out.end_array();
  // Files in any other layout mode have no `layout` member.
  if (schedule.layout == zarn_compiler::LayoutMode::Partitioned) {
    out.key("layout");
    out.value("partitioned");
  }
  out.end_object();
}

void write_tile_commands(JsonStream& out, const std::vector<zarn_compiler::EncodedTileCommand>& commands) {
  out.begin_array();
  // Each command is the flat list of its eight words, one numbers record per command.
  for (const auto& command : commands) numbers_record(out, command.words);
  out.end_array();
}

// Phases and epochs are streamed container by container, because their groups and tile rows can be
// long. Each group, row and cost is laid out whole. An epoch's cost follows its groups and rows,
// and a phase's cost follows its epochs.
void write_exchanges(JsonStream& out, const std::vector<zarn_compiler::LoweredExchangePhase>& phases) {
  out.begin_array();
  for (const auto& lowered : phases) {
    out.begin_object();
    out.key("phase");
    out.value(std::uint64_t{lowered.phase});
    out.key("epochs");
    out.begin_array();
    for (const auto& epoch : lowered.epochs) {
      out.begin_object();
      out.key("groups");
      out.begin_array();
      for (const auto& value : epoch.groups) group(out, value);
      out.end_array();
      out.key("tile_rows");
      out.begin_array();
      for (const auto& [tile, words] : epoch.tile_rows) tile_row(out, tile, words);
      out.end_array();
      out.key("cost");
      cost(out, epoch.cost);
      out.end_object();
    }
    out.end_array();
    out.key("cost");
    cost(out, lowered.cost);
    out.end_object();
  }
  out.end_array();
}

void write_programs(JsonStream& out, const std::vector<zarn_compiler::LoweredTileProgram>& programs) {
  // The caches are shared across all programs. Steps on different tiles that run the same
  // operation can reuse the last specialization laid out for it, unless another op in the same
  // slot came in between.
  SpecializationCaches specializations;
  out.begin_array();
  for (const auto& program : programs) {
    out.begin_object();
    out.key("tile");
    out.value(std::uint64_t{program.tile});
    out.key("steps");
    out.begin_array();
    for (const auto& step : program.steps) {
      // Each step is one record, laid out whole by the writer for its kind.
      std::visit(zarn_platform::overloaded{
                     [&](const zarn_compiler::LoweredTileStep::Exchange& exchange) { exchange_step(out, exchange); },
                     [&](const zarn_compiler::LoweredTileStep::Compute& compute) {
                       compute_step(out, compute, specializations);
                     },
                 },
                 step.value);
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

}  // namespace zarn_files
