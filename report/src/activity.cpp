#include "activity.h"

#include <algorithm>
#include <map>

#include "zarn_exchange/topology.h"

namespace zarn_report::detail {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;

/// The allocations of each tile, for address lookups.
class AllocationIndex {
 public:
  explicit AllocationIndex(const zarn_compiler::Schedule& schedule) : allocations_(schedule.allocations) {
    for (std::size_t index = 0; index < allocations_.size(); ++index) {
      by_tile_[allocations_[index].tile].push_back(index);
    }
  }

  /// The tensor of the first copy on `tile` that holds `byte_address` and is in use at `phase`;
  /// with `staging_of_phase`, a staging copy of that phase comes first.
  std::optional<zarn_compiler::TensorId> tensor_at(std::uint16_t tile, std::uint32_t byte_address, std::size_t phase,
                                                   bool staging_of_phase) const {
    const auto found = by_tile_.find(tile);
    if (found == by_tile_.end()) return std::nullopt;
    std::optional<zarn_compiler::TensorId> any;
    for (const std::size_t index : found->second) {
      const Allocation& allocation = allocations_[index];
      const bool holds = byte_address >= allocation.address && byte_address - allocation.address < allocation.size;
      if (!holds || phase < allocation.live_from || phase > allocation.live_until) continue;
      const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value);
      if (!staging_of_phase || (staging != nullptr && staging->phase == phase)) return allocation.tensor;
      if (!any.has_value()) any = allocation.tensor;
    }
    return any;
  }

 private:
  const std::vector<Allocation>& allocations_;
  std::map<std::uint16_t, std::vector<std::size_t>> by_tile_;
};

/// Slot spans from the schedule's slot plan: in each slot, a group's source performs its next send
/// and each destination its next receive.
std::vector<std::pair<std::uint64_t, std::uint64_t>> slot_spans(
    const zarn_compiler::CompileResult<std::vector<std::vector<zarn_compiler::PendingGroup>>>& slots,
    const PhaseActivity& activity) {
  if (!slots.has_value()) return {};
  std::map<std::uint16_t, const TileActivity*> tiles;
  for (const auto& tile : activity.tiles) tiles[tile.tile] = &tile;
  std::map<std::uint16_t, std::size_t> next_send;
  std::map<std::uint16_t, std::size_t> next_receive;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& slot : slots.value()) {
    std::uint64_t first = UINT64_MAX;
    std::uint64_t last = 0;
    for (const auto& group : slot) {
      const auto sender = tiles.find(group.source);
      if (sender == tiles.end()) return {};
      const std::size_t send = next_send[group.source]++;
      if (send >= sender->second->sends.size()) return {};
      const auto& sent = sender->second->sends[send];
      first = std::min(first, sent.cycle);
      last = std::max(last, sent.cycle + sent.words);
      for (const std::uint16_t destination : group.destinations) {
        const auto receiver = tiles.find(destination);
        if (receiver == tiles.end()) return {};
        const std::size_t receive = next_receive[destination]++;
        if (receive >= receiver->second->receives.size()) return {};
        // A receiver near the sender's route entry may see the first word before the send cycle.
        const auto& event = receiver->second->receives[receive];
        first = std::min(first, event.cycle);
        last = std::max(last, event.cycle + event.words);
      }
    }
    spans.emplace_back(first, last);
  }
  return spans;
}

}  // namespace

std::uint32_t physical_of(std::uint16_t logical) { return zarn_exchange::k1472_logical_to_physical(logical); }

std::vector<PhaseActivity> exchange_activity(const ReportSource& source) {
  std::vector<PhaseActivity> phases;
  if (source.schedule == nullptr || source.exchanges == nullptr) return phases;
  const AllocationIndex allocations(*source.schedule);
  // The lowering kept no slot boundaries; planning the phases again (with one index) gives them.
  const auto planned = zarn_compiler::plan_schedule_epochs(*source.schedule);
  zarn_exchange::ProgramEvents events;
  for (const auto& lowered : *source.exchanges) {
    if (lowered.epochs.empty()) continue;
    std::map<std::uint32_t, std::uint16_t> logical_of_physical;
    const auto& epoch = lowered.epochs.front();
    PhaseActivity activity;
    activity.phase = lowered.phase;
    activity.cycles = lowered.cost.estimated_cycles;
    for (const auto& [tile, program] : epoch.tile_rows) {
      TileActivity tile_activity;
      tile_activity.tile = tile;
      tile_activity.physical = tile < zarn_exchange::K1472_TILE_COUNT ? physical_of(tile) : tile;
      tile_activity.program = program;
      logical_of_physical[tile_activity.physical] = tile;
      zarn_exchange::read_program_into(program, tile_activity.physical, events);
      for (const auto& send : events.sends) {
        tile_activity.sends.push_back(SendActivity{
            send.cycle, send.count, send.byte_address,
            allocations.tensor_at(tile, send.byte_address, lowered.phase, false), {}});
        tile_activity.words_sent += send.count;
      }
      for (const auto& receive : events.receives) {
        tile_activity.receives.push_back(ReceiveActivity{
            receive.cycle, receive.count, receive.byte_address, std::nullopt, receive.source_physical,
            allocations.tensor_at(tile, receive.byte_address, lowered.phase, true)});
        tile_activity.words_received += receive.count;
      }
      activity.tiles.push_back(std::move(tile_activity));
    }
    // Peers: a receive belongs to the send of its source that reaches it at its cycle.
    std::map<std::uint16_t, std::size_t> index_of_tile;
    for (std::size_t index = 0; index < activity.tiles.size(); ++index) index_of_tile[activity.tiles[index].tile] = index;
    for (auto& receiver : activity.tiles) {
      for (auto& receive : receiver.receives) {
        const auto logical = logical_of_physical.find(receive.source_physical);
        if (logical == logical_of_physical.end()) continue;
        receive.source = logical->second;
        auto& sender = activity.tiles[index_of_tile.at(logical->second)];
        const std::int64_t offset = zarn_exchange::time_to_mux(sender.physical, receiver.physical);
        for (auto& send : sender.sends) {
          if (static_cast<std::int64_t>(send.cycle) + offset == static_cast<std::int64_t>(receive.cycle) &&
              send.words == receive.words) {
            send.destinations.push_back(receiver.tile);
            break;
          }
        }
      }
    }
    if (lowered.phase < source.schedule->phases.size()) {
      if (std::holds_alternative<zarn_compiler::Phase::Exchange>(source.schedule->phases[lowered.phase].value)) {
        activity.slots = slot_spans(planned[lowered.phase], activity);
      }
    }
    phases.push_back(std::move(activity));
  }
  return phases;
}

}  // namespace zarn_report::detail
