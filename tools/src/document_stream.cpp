// The documents zarnc writes, streamed: the same text as writing `schedule_json`, `exchanges_json`,
// `programs_json` and `tile_commands_json` with `write_json`, without building them first.

#include "zarn_files/document_stream.h"

#include "zarn_files/schedule_file.h"
#include "zarn_platform/overloaded.h"

namespace zarn_files {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;
using zarn_compiler::Phase;
using zarn_compiler::SpecializationKey;

template <typename Numbers>
void number_list(JsonStream& out, const Numbers& numbers) {
  out.begin_array();
  for (const auto number : numbers) out.value(static_cast<std::uint64_t>(number));
  out.end_array();
}

template <typename Value>
void member(JsonStream& out, std::string_view name, const Value& value) {
  out.key(name);
  out.value(static_cast<std::uint64_t>(value));
}

void specialization(JsonStream& out, const SpecializationKey& key) {
  out.begin_object();
  out.key("operation");
  out.value(std::string_view(key.operation));
  out.key("shape");
  number_list(out, key.shape);
  member(out, "worker_count", key.worker_count);
  out.key("role");
  out.value(std::string_view(key.role));
  member(out, "alignment", key.alignment);
  out.end_object();
}

void phase(JsonStream& out, const Phase& value) {
  out.begin_object();
  std::visit(zarn_platform::overloaded{
                 [&](const Phase::Exchange& exchange) {
                   out.key("Exchange");
                   out.begin_object();
                   out.key("transfers");
                   out.begin_array();
                   for (const auto& transfer : exchange.transfers) {
                     out.begin_object();
                     member(out, "source_tile", transfer.source_tile);
                     member(out, "destination_tile", transfer.destination_tile);
                     member(out, "tensor", transfer.tensor);
                     member(out, "bytes", transfer.bytes);
                     out.end_object();
                   }
                   out.end_array();
                   out.end_object();
                 },
                 [&](const Phase::Compute& compute) {
                   out.key("Compute");
                   out.begin_object();
                   member(out, "op", compute.op);
                   out.key("commands");
                   out.begin_array();
                   for (const auto& command : compute.commands) {
                     out.begin_object();
                     member(out, "tile", command.tile);
                     member(out, "output", command.output);
                     out.key("inputs");
                     number_list(out, command.inputs);
                     out.key("specialization");
                     specialization(out, command.specialization);
                     out.end_object();
                   }
                   out.end_array();
                   out.end_object();
                 },
             },
             value.value);
  out.end_object();
}

void allocation(JsonStream& out, const Allocation& value) {
  out.begin_object();
  member(out, "tensor", value.tensor);
  member(out, "tile", value.tile);
  member(out, "address", value.address);
  member(out, "size", value.size);
  member(out, "live_from", value.live_from);
  member(out, "live_until", value.live_until);
  out.key("kind");
  std::visit(zarn_platform::overloaded{
                 [&](const AllocationKind::Home&) { out.value("Home"); },
                 [&](const AllocationKind::ExchangeStaging& staging) {
                   out.begin_object();
                   out.key("ExchangeStaging");
                   out.begin_object();
                   member(out, "phase", staging.phase);
                   out.end_object();
                   out.end_object();
                 },
             },
             value.kind.value);
  out.end_object();
}

void cost(JsonStream& out, const zarn_compiler::ExchangeCost& value) {
  out.begin_object();
  member(out, "launches", value.launches);
  member(out, "estimated_cycles", value.estimated_cycles);
  member(out, "payload_words", value.payload_words);
  out.end_object();
}

void group(JsonStream& out, const zarn_compiler::LoweredExchangeGroup& value) {
  out.begin_object();
  member(out, "source_tile", value.source_tile);
  out.key("destination_tiles");
  number_list(out, value.destination_tiles);
  member(out, "tensor", value.tensor);
  member(out, "bytes", value.bytes);
  out.key("addressing");
  out.value(value.addressing == zarn_compiler::ExchangeAddressing::Absolute ? "Absolute" : "Relative");
  out.key("sender");
  number_list(out, value.sender);
  out.key("receivers");
  out.begin_array();
  for (const auto& row : value.receivers) number_list(out, row);
  out.end_array();
  out.end_object();
}

}  // namespace

void write_schedule(JsonStream& out, const zarn_compiler::Schedule& schedule) {
  out.begin_object();
  out.key("layouts");
  out.begin_array();
  for (const auto& layout : schedule.layouts) {
    out.begin_object();
    member(out, "tensor", layout.tensor);
    out.key("tiles");
    number_list(out, layout.tiles);
    out.key("sharding");
    out.value(sharding_name(layout.sharding));
    member(out, "alignment", layout.alignment);
    out.end_object();
  }
  out.end_array();
  out.key("phases");
  out.begin_array();
  for (const auto& value : schedule.phases) phase(out, value);
  out.end_array();
  out.key("allocations");
  out.begin_array();
  for (const auto& value : schedule.allocations) allocation(out, value);
  out.end_array();
  member(out, "tile_count", schedule.tile_count);
  out.key("peak_sram");
  out.begin_array();
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    out.begin_array();
    out.value(std::uint64_t{tile});
    out.value(std::uint64_t{bytes});
    out.end_array();
  }
  out.end_array();
  out.end_object();
}

void write_tile_commands(JsonStream& out, const std::vector<zarn_compiler::EncodedTileCommand>& commands) {
  out.begin_array();
  for (const auto& command : commands) number_list(out, command.words);
  out.end_array();
}

void write_exchanges(JsonStream& out, const std::vector<zarn_compiler::LoweredExchangePhase>& phases) {
  out.begin_array();
  for (const auto& lowered : phases) {
    out.begin_object();
    member(out, "phase", lowered.phase);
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
      for (const auto& [tile, words] : epoch.tile_rows) {
        out.begin_array();
        out.value(std::uint64_t{tile});
        number_list(out, words);
        out.end_array();
      }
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
  out.begin_array();
  for (const auto& program : programs) {
    out.begin_object();
    member(out, "tile", program.tile);
    out.key("steps");
    out.begin_array();
    for (const auto& step : program.steps) {
      out.begin_object();
      std::visit(zarn_platform::overloaded{
                     [&](const zarn_compiler::LoweredTileStep::Exchange& exchange) {
                       out.key("Exchange");
                       out.begin_object();
                       member(out, "phase", exchange.phase);
                       member(out, "epoch", exchange.epoch);
                       out.key("row");
                       number_list(out, exchange.row);
                       out.end_object();
                     },
                     [&](const zarn_compiler::LoweredTileStep::Compute& compute) {
                       const auto& command = compute.command;
                       out.key("Compute");
                       out.begin_object();
                       member(out, "op", command.op);
                       member(out, "output_address", command.output_address);
                       out.key("input_addresses");
                       number_list(out, command.input_addresses);
                       out.key("specialization");
                       specialization(out, command.specialization);
                       out.end_object();
                     },
                 },
                 step.value);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

}  // namespace zarn_files
