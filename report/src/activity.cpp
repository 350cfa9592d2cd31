#include "activity.h"

#include <algorithm>
#include <limits>
#include <map>

#include "zarn_exchange/topology.h"

namespace zarn_report::detail {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;

/// The allocations of each tile, for address lookups: each tile's in address order, with the highest
/// end among those up to each one, so that a lookup reads only the copies that can hold its address.
class AllocationIndex {
 public:
  explicit AllocationIndex(const zarn_compiler::Schedule& schedule) : allocations_(schedule.allocations) {
    for (std::size_t index = 0; index < allocations_.size(); ++index) {
      const Allocation& allocation = allocations_[index];
      if (allocation.tile >= tiles_.size()) tiles_.resize(std::size_t{allocation.tile} + 1);
      tiles_[allocation.tile].push_back(Entry{allocation.address, std::uint64_t{allocation.address} + allocation.size, index, 0});
    }
    for (auto& entries : tiles_) {
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return a.address != b.address ? a.address < b.address : a.index < b.index; });
      std::uint64_t reach = 0;
      for (Entry& entry : entries) entry.reach = reach = std::max(reach, entry.end);
    }
  }

  /// The tensor of the first copy on `tile` (in the allocation list's order) that holds
  /// `byte_address` and is in use at `phase`; with `staging_of_phase`, the first staging copy of that
  /// phase that does comes before it.
  std::optional<zarn_compiler::TensorId> tensor_at(std::uint16_t tile, std::uint32_t byte_address, std::size_t phase,
                                                   bool staging_of_phase) const {
    if (tile >= tiles_.size()) return std::nullopt;
    const auto& entries = tiles_[tile];
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t first = kNone;
    std::size_t first_staging = kNone;
    auto at = std::upper_bound(entries.begin(), entries.end(), byte_address,
                               [](std::uint32_t address, const Entry& entry) { return address < entry.address; });
    while (at != entries.begin()) {
      --at;
      if (at->reach <= byte_address) break;  // no copy at or below this one reaches the address
      if (at->end <= byte_address) continue;
      const Allocation& allocation = allocations_[at->index];
      if (phase < allocation.live_from || phase > allocation.live_until) continue;
      first = std::min(first, at->index);
      const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value);
      if (staging != nullptr && staging->phase == phase) first_staging = std::min(first_staging, at->index);
    }
    const std::size_t chosen = staging_of_phase && first_staging != kNone ? first_staging : first;
    if (chosen == kNone) return std::nullopt;
    return allocations_[chosen].tensor;
  }

 private:
  struct Entry {
    std::uint32_t address = 0;
    std::uint64_t end = 0;
    /// Position in the allocation list.
    std::size_t index = 0;
    /// The highest end among the tile's entries up to this one.
    std::uint64_t reach = 0;
  };

  const std::vector<Allocation>& allocations_;
  std::vector<std::vector<Entry>> tiles_;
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
