/*
 * Checks each lowered exchange phase of a schedule without relying on the lowering.
 * verify_launches walks the lowered phases, reports any that are not exchange phases, are lowered
 * twice or carry launches without transfers, and gives every other phase a fresh LaunchChecker.
 * The checker runs its steps in a fixed order: decode every tile program into sends and receives,
 * match transfers to receives, match receives to sends by timing, look for overlapping spans, then
 * simulate SRAM and compare the staging regions. Each step fills indexes the later ones read
 * (sends_by_start_, receives_by_address_, states_, the receive-to-send links). All findings go
 * into one shared Verification and are capped per launch, and verify_images puts image findings
 * ahead of them.
 */
#include "zarn_verify/launch_verifier.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include "sram_image.h"
#include "zarn_exchange/decode.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_platform/format.h"

namespace zarn_verify {
namespace {

using zarn_compiler::Allocation;
using zarn_compiler::LoweredExchangePhase;
using zarn_compiler::Phase;
using zarn_compiler::Schedule;
using zarn_compiler::Transfer;
using zarn_exchange::ProgramEvents;
using zarn_exchange::ProgramReceive;
using zarn_exchange::ProgramSend;
using zarn_exchange::Topology;
using zarn_platform::format;
using zarn_platform::Hex;

// The latest cycle at which a multicast may start a send or a receive.
constexpr std::uint64_t kLastEventCycle = 4095;

std::string hex(std::uint64_t value) { return format("0x{}", Hex{value}); }

// True only for a staging allocation made for exactly this phase; home copies and staging copies
// of other phases give false.
bool is_staging_of(const Allocation& allocation, std::size_t phase) {
  const auto* staging = std::get_if<zarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind.value);
  return staging != nullptr && staging->phase == phase;
}

bool is_home(const Allocation& allocation) {
  return std::holds_alternative<zarn_compiler::AllocationKind::Home>(allocation.kind.value);
}

// A staging copy of an earlier phase that still holds its tensor when `phase` starts.
bool is_live_earlier_staging(const Allocation& allocation, std::size_t phase) {
  const auto* staging = std::get_if<zarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind.value);
  // Liveness is half-open here: an earlier staging copy is held from live_from up to, but not
  // including, live_until.
  return staging != nullptr && staging->phase < phase && allocation.live_from <= phase && phase < allocation.live_until;
}

// A copy the tile holds when `phase` starts: a home copy live then, or a live earlier staging copy.
bool is_held_at(const Allocation& allocation, std::size_t phase) {
  // Home copies count as held through live_until inclusive, unlike earlier staging copies. With
  // live_from 2 and live_until 5, a home copy is held at phase 5 and a staging copy with the same
  // range is not.
  if (is_home(allocation)) return allocation.live_from <= phase && phase <= allocation.live_until;
  return is_live_earlier_staging(allocation, phase);
}

// Allocation indexes of every tile, in allocation order, in one flat list (counted, then placed).
struct AllocationsByTile {
  std::vector<std::uint32_t> starts;  // tile t's entries are items[starts[t] .. starts[t + 1])
  std::vector<std::uint32_t> items;

  // starts has one entry more than there are tiles, so an empty schedule gives size 0 and every
  // tile below size() has an end bound.
  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  // No bounds check here: callers compare the tile against size() first.
  std::span<const std::uint32_t> operator[](std::size_t tile) const {
    return std::span(items).subspan(starts[tile], starts[tile + 1] - starts[tile]);
  }
};

// Builds the index as a counting sort. It finds the highest tile, counts each tile's allocations
// into starts[t + 1], turns the counts into prefix sums, then places each allocation index at its
// tile's next free slot. Allocations are scanned in order, so every tile's list stays in
// allocation order; match_transfers and right_source rely on that when they take the first match.
// Example: tiles 0, 1, 0 give counts [0, 2, 1], starts [0, 2, 3] and items [0, 2, 1].
AllocationsByTile allocations_by_tile(const Schedule& schedule) {
  AllocationsByTile index;
  std::size_t tiles = 0;
  for (const Allocation& allocation : schedule.allocations) tiles = std::max(tiles, std::size_t{allocation.tile} + 1);
  index.starts.assign(tiles + 1, 0);
  for (const Allocation& allocation : schedule.allocations) ++index.starts[std::size_t{allocation.tile} + 1];
  for (std::size_t t = 0; t < tiles; ++t) index.starts[t + 1] += index.starts[t];
  index.items.resize(schedule.allocations.size());
  // Each tile's write cursor, starting at that tile's first slot.
  std::vector<std::uint32_t> next(index.starts.begin(), index.starts.end() - 1);
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    index.items[next[schedule.allocations[i].tile]++] = static_cast<std::uint32_t>(i);
  }
  return index;
}

// A receive of one program, with the tile that runs it.
struct TileReceive {
  std::uint16_t tile = 0;
  std::uint32_t physical = 0;
  // The decoded receive: its word, start cycle, word count, destination byte address and the
  // physical tile it names as source.
  ProgramReceive receive;
  // The send that feeds it, once matched: index into `LaunchChecker::sends_`.
  std::optional<std::size_t> send;
  // The transfer it delivers, once matched.
  std::optional<std::size_t> transfer;
};

struct TileSend {
  std::uint16_t tile = 0;
  std::uint32_t physical = 0;
  // The decoded send: its word, start cycle, word count and the byte address it reads from.
  ProgramSend send;
  // How many receives it feeds (they name it in `TileReceive::send`).
  std::size_t receive_count = 0;
};

// What is known of one transfer of the launch.
struct TransferState {
  // Points into the phase's transfer list (transfers_).
  const Transfer* transfer = nullptr;
  // Index of the destination's staging allocation of this phase, if it has one.
  std::optional<std::uint32_t> staging;
  // Index into receives_ of the receive matched to this transfer, if any.
  std::optional<std::size_t> receive;
};

// Checks one launch. A checker is built per phase and check is called once: the lists it fills
// (sends_, receives_, states_, choices_, arrivals_) are never cleared.
class LaunchChecker {
 public:
  LaunchChecker(const Schedule& schedule, const Topology& topology,
                const AllocationsByTile& by_tile,
                const zarn_exchange::PhysicalTileNames& names, std::size_t phase,
                std::span<const Transfer> transfers, Verification& out)
      : schedule_(schedule), topology_(topology), by_tile_(by_tile), names_(names), phase_(phase),
        transfers_(transfers), out_(out) {}

  // One epoch per phase is expected. With several, a finding is added and only the first epoch is
  // checked. With none, the whole phase counts as undelivered and nothing else runs.
  void check(const LoweredExchangePhase& lowered) {
    if (lowered.epochs.size() != 1) {
      add({}, {}, {}, "lowering",
          format("expected 1 epoch for a phase with {} transfers, found {}", transfers_.size(), lowered.epochs.size()));
      if (lowered.epochs.empty()) {
        add({}, {}, {}, "transfers", format("none of the phase's {} transfers is delivered", transfers_.size()));
        finish();
        return;
      }
    }
    const zarn_compiler::LoweredExchangeEpoch& epoch = lowered.epochs.front();
    // The phase's cost must equal its single epoch's cost, and it must count exactly one launch.
    if (!(epoch.cost == lowered.cost)) add({}, {}, {}, "lowering", "the epoch's cost differs from the phase's cost");
    if (lowered.cost.launches != 1) {
      add({}, {}, {}, "lowering", format("expected cost.launches 1, found {}", lowered.cost.launches));
    }
    // Every tile's program must last exactly this many cycles; read_programs compares against it.
    estimated_cycles_ = lowered.cost.estimated_cycles;
    // The launch is counted once an epoch exists, even if other lowering findings were added.
    ++out_.launches;
    // Keep this order. match_transfers needs the address index built by read_programs.
    // match_timeline links receives to sends, which check_overlaps does not need but simulate_data
    // and the relay choice in right_source do.
    read_programs(epoch);
    match_transfers();
    match_timeline();
    check_overlaps();
    simulate_data();
    finish();
  }

 private:
  // Every finding is counted, but only the first kMaxFindingsPerLaunch are stored. With 40
  // findings, 32 are listed and finish adds one more saying 8 were left out. The physical tile is
  // filled in only when the logical tile is on the board.
  void add(std::optional<std::uint16_t> tile, std::optional<std::size_t> word, std::optional<std::uint64_t> cycle,
           std::string check, std::string message) {
    ++finding_count_;
    if (finding_count_ > kMaxFindingsPerLaunch) return;
    std::optional<std::uint32_t> physical;
    if (tile && *tile < topology_.tile_count()) physical = topology_.logical_to_physical[*tile];
    out_.findings.push_back(Finding{phase_, tile, physical, word, cycle, std::move(check), std::move(message)});
  }

  // Adds the summary finding only when the cap was passed. It is filed under "lowering" whatever
  // the hidden findings were.
  void finish() {
    if (finding_count_ > kMaxFindingsPerLaunch) {
      out_.findings.push_back(Finding{phase_, {}, {}, {}, {}, "lowering",
                                      format("{} more findings in this launch are not listed",
                                             finding_count_ - kMaxFindingsPerLaunch)});
    }
  }

  // Tiles off the board are named without a physical number, because logical_to_physical cannot be
  // indexed for them.
  std::string tile_name(std::uint16_t tile) const {
    if (tile < topology_.tile_count()) return format("tile {} (p{})", tile, topology_.logical_to_physical[tile]);
    return format("tile {}", tile);
  }

  // Check 1, and the sends and receives of every program.
  void read_programs(const zarn_compiler::LoweredExchangeEpoch& epoch) {
    // Tiles with a transfer, as a sorted list and as flags.
    std::vector<std::uint16_t> expected_tiles;
    // Each transfer names two tiles. Sorting and unique reduce the list to the distinct tiles,
    // which the reverse check at the end uses.
    expected_tiles.reserve(transfers_.size() * 2);
    for (const Transfer& transfer : transfers_) {
      expected_tiles.push_back(transfer.source_tile);
      expected_tiles.push_back(transfer.destination_tile);
    }
    std::sort(expected_tiles.begin(), expected_tiles.end());
    expected_tiles.erase(std::unique(expected_tiles.begin(), expected_tiles.end()), expected_tiles.end());
    // The flags are sized to the highest expected tile, so a tile above it is checked against the
    // size before its flag is read.
    std::vector<bool> expected_flags(expected_tiles.empty() ? 0 : std::size_t{expected_tiles.back()} + 1);
    for (const std::uint16_t tile : expected_tiles) expected_flags[tile] = true;
    for (const auto& [tile, words] : epoch.tile_rows) {
      // A tile outside the schedule or the board is skipped entirely, so none of its events reach
      // later steps; indexing logical_to_physical for it would go out of range.
      if (tile >= schedule_.tile_count || tile >= topology_.tile_count()) {
        add(tile, {}, {}, "program",
            format("{} is not a tile of the schedule ({} tiles) and the board ({} tiles)", tile_name(tile),
                   schedule_.tile_count, topology_.tile_count()));
        continue;
      }
      // A tile may take part only if some transfer names it as source or destination. Otherwise it
      // is reported, but its events are still read.
      if (tile >= expected_flags.size() || !expected_flags[tile]) {
        add(tile, {}, {}, "transfers", format("{} takes part but sends and receives no transfer", tile_name(tile)));
      }
      const std::uint32_t physical = topology_.logical_to_physical[tile];
      // Decodes into the reused events_ buffer. Each defect the decoder finds becomes a program
      // finding at the word and cycle it gives.
      zarn_exchange::read_program_into(words, physical, events_);
      const ProgramEvents& events = events_;
      for (const auto& defect : events.defects) add(tile, defect.word, defect.cycle, "program", std::string(defect.what));
      if (events.cycles != estimated_cycles_) {
        add(tile, {}, {}, "program",
            format("program lasts {} cycles, the launch's estimated_cycles is {}", events.cycles, estimated_cycles_));
      }
      for (const ProgramSend& send : events.sends) {
        // A late send or receive is reported but kept, so the timeline and data checks still run
        // on it.
        if (send.cycle > kLastEventCycle) {
          add(tile, send.word, send.cycle, "timeline", format("send starts at cycle {}, after cycle 4095", send.cycle));
        }
        sends_.push_back(TileSend{tile, physical, send, 0});
        // Keyed by (sending tile, start cycle) for the lookup in match_timeline.
        sends_by_start_.emplace_back(tile, send.cycle, sends_.size() - 1);
      }
      for (const ProgramReceive& receive : events.receives) {
        if (receive.cycle > kLastEventCycle) {
          add(tile, receive.word, receive.cycle, "timeline",
              format("receive at cycle {}, after cycle 4095", receive.cycle));
        }
        receives_.push_back(TileReceive{tile, physical, receive, {}, {}});
        // Keyed by (receiving tile, destination byte address) for the lookup in match_transfers.
        receives_by_address_.emplace_back(tile, receive.byte_address, receives_.size() - 1);
      }
      // Tiles are appended in the order tile_rows yields them. simulate_data sizes its images from
      // the last entry, so that order must be ascending.
      taking_part_.push_back(tile);
    }
    // Sorting lets both lookups use lower_bound on the leading fields. The index in the third
    // field orders equal keys by decoding order.
    std::sort(sends_by_start_.begin(), sends_by_start_.end());
    std::sort(receives_by_address_.begin(), receives_by_address_.end());
    // The reverse check: a tile named by a transfer but given no program row is reported.
    for (const std::uint16_t tile : expected_tiles) {
      if (!epoch.tile_rows.contains(tile)) add(tile, {}, {}, "transfers", format("{} has a transfer but no program", tile_name(tile)));
    }
  }

  // Check 4: every transfer is delivered by exactly one receive into its staging region.
  void match_transfers() {
    // states_ stays index-aligned with transfers_. Exactly one state is pushed per transfer, even
    // when matching fails, because receive.transfer, arrivals_ and choices_ all store these
    // indexes.
    states_.reserve(transfers_.size());
    out_.transfers += transfers_.size();
    for (const Transfer& transfer : transfers_) {
      TransferState state{&transfer, {}, {}};
      const std::size_t index = states_.size();
      // Takes the first allocation, in allocation order, that holds the transfer's tensor and that
      // this launch receives into. A tile beyond the allocation index has none.
      if (transfer.destination_tile < by_tile_.size()) {
        for (const std::uint32_t a : by_tile_[transfer.destination_tile]) {
          const Allocation& allocation = schedule_.allocations[a];
          if (allocation.tensor == transfer.tensor && receives_into(allocation)) {
            state.staging = a;
            break;
          }
        }
      }
      if (!state.staging) {
        add(transfer.destination_tile, {}, {}, "transfers",
            format("tensor {} has no staging region of this phase on {}", transfer.tensor, tile_name(transfer.destination_tile)));
        states_.push_back(state);
        continue;
      }
      // Receives are matched by exact byte address, so the receive must start at the staging
      // address plus destination_offset. A staging region at 0x1000 with offset 64 needs a receive
      // into 0x1040.
      const std::uint32_t address = schedule_.allocations[*state.staging].address + transfer.destination_offset;
      // Among the receives into the staging region not matched yet, the one from the transfer's
      // source with its word count; failing that, the first (whose differences are then reported).
      const auto first = std::lower_bound(receives_by_address_.begin(), receives_by_address_.end(),
                                          std::tuple{transfer.destination_tile, address, std::size_t{0}});
      auto last = first;
      while (last != receives_by_address_.end() && std::get<0>(*last) == transfer.destination_tile &&
             std::get<1>(*last) == address) {
        ++last;
      }
      std::optional<std::size_t> chosen;
      const std::optional<std::uint32_t> source_physical =
          transfer.source_tile < topology_.tile_count() ? std::optional(std::uint32_t{topology_.logical_to_physical[transfer.source_tile]})
                                                         : std::nullopt;
      // A receive already taken by an earlier transfer is skipped, so two transfers into the same
      // address need two receives. An exact match ends the search. Otherwise the first free
      // candidate is kept, and check_receive_against_transfer reports how it differs.
      for (auto it = first; it != last; ++it) {
        const TileReceive& candidate = receives_[std::get<2>(*it)];
        if (candidate.transfer) continue;
        // Receive counts are in 4-byte words and transfer sizes in bytes, so a 16-word receive
        // matches a 64-byte transfer.
        const bool exact = source_physical && candidate.receive.source_physical == *source_physical &&
                           std::uint64_t{candidate.receive.count} * 4 == transfer.bytes;
        if (exact) {
          chosen = std::get<2>(*it);
          break;
        }
        if (!chosen) chosen = std::get<2>(*it);
      }
      if (!chosen) {
        add(transfer.destination_tile, {}, {}, "transfers",
            format("transfer of tensor {} ({} bytes) from {} is not delivered: no receive into {}", transfer.tensor,
                   transfer.bytes, tile_name(transfer.source_tile), hex(address)));
      } else {
        TileReceive& receive = receives_[*chosen];
        state.receive = chosen;
        receive.transfer = index;
        check_receive_against_transfer(receive, transfer);
      }
      states_.push_back(state);
    }
    // Every receive left without a transfer after all transfers are matched is reported.
    for (const TileReceive& receive : receives_) {
      if (receive.transfer) continue;
      add(receive.tile, receive.receive.word, receive.receive.cycle, "transfers",
          format("receive of {} words into {} matches no transfer of the phase", receive.receive.count,
                 hex(receive.receive.byte_address)));
    }
  }

  void check_receive_against_transfer(const TileReceive& receive, const Transfer& transfer) {
    // A source off the board has no physical tile to compare against, so nothing is reported here
    // for it.
    if (transfer.source_tile >= topology_.tile_count()) return;
    const std::uint32_t expected_source = topology_.logical_to_physical[transfer.source_tile];
    if (receive.receive.source_physical != expected_source) {
      add(receive.tile, receive.receive.word, receive.receive.cycle, "transfers",
          format("receive of tensor {} names source {}, the transfer's source is {}", transfer.tensor,
                 names_.name(receive.receive.source_physical), tile_name(transfer.source_tile)));
    }
    if (std::uint64_t{receive.receive.count} * 4 != transfer.bytes) {
      add(receive.tile, receive.receive.word, receive.receive.cycle, "transfers",
          format("receive of tensor {} takes {} words, the transfer has {} bytes", transfer.tensor,
                 receive.receive.count, transfer.bytes));
    }
  }

  // Check 2: every receive is fed by one send at the cycle the timing model gives.
  void match_timeline() {
    // Each receive is looked up on its own, so one send may feed several receives (a multicast);
    // receive_count records how many.
    for (TileReceive& receive : receives_) {
      const auto source = names_.logical(receive.receive.source_physical);
      if (!source) {
        add(receive.tile, receive.receive.word, receive.receive.cycle, "timeline",
            format("receive names physical tile {}, which the board does not have", receive.receive.source_physical));
        continue;
      }
      // time_to_mux gives how many cycles before the receive the send must be issued, for this
      // source and destination pair. A receive at cycle 150 with a mux time of 6 needs a send from
      // the source tile at cycle 144.
      const std::int64_t mux = zarn_exchange::time_to_mux(receive.receive.source_physical, receive.physical);
      const std::int64_t send_cycle = static_cast<std::int64_t>(receive.receive.cycle) - mux;
      auto found = sends_by_start_.end();
      // A negative send cycle cannot have been issued, so it counts as no send found.
      if (send_cycle >= 0) {
        const std::tuple key{*source, static_cast<std::uint64_t>(send_cycle), std::size_t{0}};
        found = std::lower_bound(sends_by_start_.begin(), sends_by_start_.end(), key);
        // lower_bound lands on the first entry not below the key. It is a match only if both the
        // tile and the cycle are equal; otherwise no send starts at that cycle.
        if (found != sends_by_start_.end() && (std::get<0>(*found) != std::get<0>(key) || std::get<1>(*found) != std::get<1>(key))) {
          found = sends_by_start_.end();
        }
      }
      if (found == sends_by_start_.end()) {
        add(receive.tile, receive.receive.word, receive.receive.cycle, "timeline",
            format("receive from {} at cycle {} expects a send issued at cycle {} (time to mux {}), found none",
                   names_.name(receive.receive.source_physical), receive.receive.cycle, send_cycle, mux));
        continue;
      }
      TileSend& send = sends_[std::get<2>(*found)];
      // A count mismatch is reported, but the receive is still linked to the send, so later steps
      // treat it as fed.
      if (send.send.count != receive.receive.count) {
        add(receive.tile, receive.receive.word, receive.receive.cycle, "timeline",
            format("receive takes {} words, the send of {} at cycle {} sends {}", receive.receive.count,
                   tile_name(send.tile), send.send.cycle, send.send.count));
      }
      receive.send = std::get<2>(*found);
      ++send.receive_count;
    }
    // Sends that no receive was linked to are reported.
    for (const TileSend& send : sends_) {
      if (send.receive_count != 0) continue;
      add(send.tile, send.send.word, send.send.cycle, "timeline",
          format("send of {} words from {} at cycle {} reaches no receive", send.send.count, hex(send.send.byte_address),
                 send.send.cycle));
    }
  }

  // Makes one span per event covering cycle to cycle + count, one cycle per word, and sorts the
  // spans by tile, then start. Each span is compared only with the one just before it. A pair is
  // reported when, on one tile, the later span starts before the earlier one ends and at least one
  // of them is a receive; two sends may overlap. Example: a receive at 100 of 8 words ends at 108,
  // so a send at 104 on that tile is reported.
  void check_overlaps() {
    // (tile, start, end, is_receive, word)
    std::vector<std::tuple<std::uint16_t, std::uint64_t, std::uint64_t, bool, std::size_t>> spans;
    spans.reserve(sends_.size() + receives_.size());
    for (const TileSend& s : sends_) spans.emplace_back(s.tile, s.send.cycle, s.send.cycle + s.send.count, false, s.send.word);
    for (const TileReceive& r : receives_) {
      spans.emplace_back(r.tile, r.receive.cycle, r.receive.cycle + r.receive.count, true, r.receive.word);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
      const auto& [tile, start, end, is_receive, word] = spans[i];
      const auto& [previous_tile, previous_start, previous_end, previous_is_receive, previous_word] = spans[i - 1];
      if (tile != previous_tile || start >= previous_end) continue;
      if (!is_receive && !previous_is_receive) continue;
      add(tile, word, start, "timeline",
          format("{} at cycles {}..{} overlaps the {} at word {} (cycles {}..{})", is_receive ? "receive" : "send", start,
                 end, previous_is_receive ? "receive" : "send", previous_word, previous_start, previous_end));
    }
  }

  // The copy a transfer must send: see the header.
  struct SourceChoice {
    std::optional<std::uint32_t> copy;
    // The transfer into the source tile whose delivery is relayed.
    std::optional<std::size_t> relayed;
  };

  // Returns the cached choice once choices_ holds it, and computes it otherwise. Among the source
  // tile's copies of the tensor, it keeps the first live earlier staging copy and the first home
  // copy, and prefers the staging copy. Partitioned schedules stop there with the home copy.
  // Otherwise, if the source tile receives this tensor in the same launch (arrivals_), that
  // delivery is relayed instead.
  SourceChoice right_source(std::size_t index) const {
    if (index < choices_.size()) return choices_[index];
    const Transfer& transfer = *states_[index].transfer;
    SourceChoice choice;
    std::optional<std::uint32_t> live_staging;
    std::optional<std::uint32_t> home;
    if (transfer.source_tile < by_tile_.size()) {
      for (const std::uint32_t a : by_tile_[transfer.source_tile]) {
        const Allocation& allocation = schedule_.allocations[a];
        if (allocation.tensor != transfer.tensor) continue;
        if (!live_staging && is_live_earlier_staging(allocation, phase_)) live_staging = a;
        if (!home && is_home(allocation)) home = a;
      }
    }
    choice.copy = live_staging ? live_staging : home;
    // Partitioned schedules send every run from its home copy and never relay.
    if (partitioned_) {
      choice.copy = home;
      return choice;
    }
    // A relay: the source tile received the tensor in this launch before the send that carries it.
    const auto upstream = arrivals_.find(std::pair{transfer.source_tile, transfer.tensor});
    if (upstream != arrivals_.end()) {
      const std::size_t j = upstream->second;
      // arrivals_ holds only delivered transfers.
      const ProgramReceive& arrival = receives_[states_[j].receive.value_or(0)].receive;
      const std::optional<std::size_t> own_receive = states_[index].receive;
      const std::optional<std::size_t> send = own_receive.has_value() ? receives_[own_receive.value()].send : std::nullopt;
      // With a linked send, the arrival must end (cycle plus word count) no later than that send
      // starts: an arrival at 100 of 8 words allows a send at 108 but not at 107. Without a linked
      // send, relaying is chosen only when the tile holds no copy.
      const bool arrives_first = send ? arrival.cycle + arrival.count <= sends_[*send].send.cycle : !choice.copy;
      if (arrives_first || !choice.copy) {
        choice.copy = states_[j].staging;
        choice.relayed = j;
      }
    }
    return choice;
  }

  // What the transfer's staging region must hold afterwards, or nothing when no copy can be sent.
  // A copy that shares SRAM with another copy live on its tile is a finding of its own
  // (`report_overlapping_copies`); its transfers are still compared, so that whatever the overlap
  // corrupts shows up as a difference too.
  std::optional<SramContent> expected_content(std::size_t index, std::size_t depth) const {
    // depth bounds the walk along relayed transfers. A chain longer than the number of transfers,
    // as a loop of relays would make, gives no expected content instead of recursing without end.
    if (depth > states_.size()) return std::nullopt;
    const SourceChoice choice = right_source(index);
    const std::uint32_t bytes = states_[index].transfer->bytes;
    if (choice.relayed) {
      // A relay expects whatever its upstream transfer should have delivered, cut to this
      // transfer's bytes from the start.
      std::optional<SramContent> upstream = expected_content(*choice.relayed, depth + 1);
      if (upstream) upstream = upstream->slice(0, bytes);
      return upstream;
    }
    if (!choice.copy) return std::nullopt;
    const std::uint64_t offset = states_[index].transfer->source_offset;
    // The expected content is the window from source_offset of length bytes of the chosen copy,
    // each byte naming that copy and its offset. Offset 16 with 32 bytes names offsets 16 through
    // 47.
    return SramContent::of_copy(*choice.copy, std::min<std::uint64_t>(offset + bytes, schedule_.allocations[*choice.copy].size),
                                offset + bytes)
        .slice(offset, bytes);
  }

  // Used in overlap findings. The end address is widened to 64 bits so that address plus size
  // cannot wrap.
  std::string describe_copy(std::uint32_t a) const {
    const Allocation& allocation = schedule_.allocations[a];
    const auto* staging = std::get_if<zarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind.value);
    return format("{} of tensor {} at {}..{} (phases {}..{})",
                  staging ? format("the staging copy of phase {}", staging->phase) : std::string("the home copy"),
                  allocation.tensor, hex(allocation.address), hex(std::uint64_t{allocation.address} + allocation.size),
                  allocation.live_from, allocation.live_until);
  }

  // The schedule's side: copies that share SRAM with another copy their tile holds during the phase
  // (live, or the staging region the phase writes). One finding per tile names the first such pair
  // and the bytes they share, and counts the other copies that overlap.
  void report_overlapping_copies() {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> copies;  // (address, allocation)
    for (const std::uint16_t tile : taking_part_) {
      if (tile >= by_tile_.size()) continue;
      copies.clear();
      for (const std::uint32_t a : by_tile_[tile]) {
        const Allocation& allocation = schedule_.allocations[a];
        // Zero-sized copies occupy no SRAM and cannot overlap.
        if (allocation.size == 0) continue;
        // Both copies held from before the phase and the staging regions this launch writes are
        // compared.
        if (is_held_at(allocation, phase_) || receives_into(allocation)) copies.emplace_back(allocation.address, a);
      }
      // Once sorted by address, a copy overlaps an earlier one exactly when it starts below the
      // highest end seen so far, so tracking that one end is enough. Copies at 0x0..0x100,
      // 0x80..0x90 and 0xA0..0xC0 give the first pair (first and second) plus 1 more.
      std::sort(copies.begin(), copies.end());
      // Invariant: `reaching` is the copy seen so far that ends highest, at `reach`.
      std::uint64_t reach = 0;
      std::optional<std::uint32_t> reaching;
      std::string first_pair;
      std::size_t more = 0;
      for (const auto& [address, a] : copies) {
        const std::uint64_t end = address + schedule_.allocations[a].size;
        if (reaching && address < reach) {
          if (first_pair.empty()) {
            first_pair = format("{} and {} share SRAM {}..{} in this phase", describe_copy(*reaching), describe_copy(a),
                                hex(address), hex(std::min(reach, end)));
          } else {
            ++more;
          }
        }
        // The comma expression updates both values in one statement, which keeps the invariant
        // above.
        if (!reaching || end > reach) reach = end, reaching = a;
      }
      if (first_pair.empty()) continue;
      if (more != 0) first_pair += format(" (and {} more copies of the tile overlap another)", more);
      // At most one finding per tile, however many copies overlap.
      add(tile, {}, {}, "transfers", std::move(first_pair));
    }
  }

  std::string describe(const SramPiece& piece) const {
    // A kUnwritten piece names no copy, so only its length is described.
    if (piece.copy == kUnwritten) return format("{} bytes never written", piece.length);
    const Allocation& a = schedule_.allocations[piece.copy];
    const auto* staging = std::get_if<zarn_compiler::AllocationKind::ExchangeStaging>(&a.kind.value);
    return format("tensor {} of tile {} ({} at {}) from offset {}", a.tensor, a.tile,
                  staging ? format("staging copy of phase {}", staging->phase) : std::string("home copy"), hex(a.address),
                  piece.offset);
  }

  // Check 3.
  void simulate_data() {
    // Only senders' SRAM is ever read before the final comparison, so only they are filled; a
    // receive that lands outside the staging regions is reported where it is written.
    std::vector<SramImage> images(taking_part_.empty() ? 0 : std::size_t{taking_part_.back()} + 1);
    // Images are indexed by logical tile and sized from the largest tile taking part. Tiles that
    // do not take part keep empty images.
    std::vector<bool> sends_here(images.size());
    // Every send comes from a tile pushed to taking_part_, so its index lies inside images.
    for (const TileSend& send : sends_) sends_here[send.tile] = true;
    for (const std::uint16_t tile : taking_part_) {
      SramImage& image = images[tile];
      if (tile >= by_tile_.size() || !sends_here[tile]) continue;
      for (const std::uint32_t a : by_tile_[tile]) {
        const Allocation& allocation = schedule_.allocations[a];
        // Each held copy is filled with its own allocation index as its name, over its address and
        // size.
        if (is_held_at(allocation, phase_)) image.fill_copy(allocation.address, allocation.size, a);
      }
    }
    // Reported before the data steps, so its finding is listed ahead of the differences it can
    // cause.
    report_overlapping_copies();
    for (std::size_t i = 0; i < states_.size(); ++i) {
      // emplace keeps only the first delivered transfer per (destination tile, tensor), because
      // transfers are visited in order and later ones are ignored.
      if (states_[i].receive) arrivals_.emplace(std::pair{states_[i].transfer->destination_tile, states_[i].transfer->tensor}, i);
    }
    choices_.reserve(states_.size());
    // Choices are fixed here, after arrivals_ and the receive-to-send links exist, since
    // right_source reads both. Later right_source calls in this method return these cached values.
    for (std::size_t i = 0; i < states_.size(); ++i) choices_.push_back(right_source(i));
    // A source copy the tile does not hold live (a home copy outside its lifetime) still sends its name.
    std::vector<std::optional<SramContent>> expected(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) {
      const SourceChoice choice = right_source(i);
      if (!choice.relayed && choice.copy) {
        const Allocation& copy = schedule_.allocations[*choice.copy];
        // A home copy used outside its lifetime was not filled above. It is filled now so that the
        // send still reads its name, but only on a tile inside images.
        if (copy.tile < images.size() && !is_held_at(copy, phase_)) images[copy.tile].fill_copy(copy.address, copy.size, *choice.copy);
        // Example: a 64-byte copy cannot supply 32 bytes from byte 48, because 48 + 32 = 80 is
        // more than 64.
        if (copy.size < std::uint64_t{states_[i].transfer->source_offset} + states_[i].transfer->bytes) {
          add(copy.tile, {}, {}, "data",
              format("source copy of tensor {} holds {} bytes, the transfer sends {} from byte {}", copy.tensor, copy.size,
                     states_[i].transfer->bytes, states_[i].transfer->source_offset));
        }
      }
      expected[i] = expected_content(i, 0);
      // A transfer with a staging region but nothing to expect is reported as having no copy to
      // send. One without a staging region was already reported in match_transfers.
      if (!expected[i] && states_[i].staging) {
        add(states_[i].transfer->source_tile, {}, {}, "transfers",
            format("{} holds no copy of tensor {} to send", tile_name(states_[i].transfer->source_tile),
                   states_[i].transfer->tensor));
      }
    }
    // Sends run in cycle order, ties broken by tile, so a relaying send reads what earlier sends
    // wrote into its tile.
    std::vector<std::size_t> order(sends_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
      return std::tie(sends_[l].send.cycle, sends_[l].tile) < std::tie(sends_[r].send.cycle, sends_[r].tile);
    });
    // The receives of every send, grouped by send (counted, then placed), in receive order.
    std::vector<std::size_t> first_receive(sends_.size() + 1, 0);
    // This uses the same counting-sort layout as AllocationsByTile: the receives of send s are
    // fed[first_receive[s] .. first_receive[s + 1]), in receive order.
    for (const TileReceive& receive : receives_) {
      if (receive.send) ++first_receive[*receive.send + 1];
    }
    for (std::size_t i = 0; i < sends_.size(); ++i) first_receive[i + 1] += first_receive[i];
    std::vector<std::size_t> fed(first_receive.back());
    std::vector<std::size_t> next(first_receive.begin(), first_receive.end() - 1);
    for (std::size_t r = 0; r < receives_.size(); ++r) {
      const std::optional<std::size_t> feeding = receives_[r].send;
      if (feeding.has_value()) fed[next[feeding.value()]++] = r;
    }
    // Each send reads its tile's image once, as it is issued. Every receive it feeds writes the
    // first count * 4 bytes of that read, so a 4-word send feeding a 2-word receive delivers bytes
    // 0 to 7.
    for (const std::size_t s : order) {
      const TileSend& send = sends_[s];
      if (send.receive_count == 0) continue;
      const SramContent content = images[send.tile].read(send.send.byte_address, std::uint64_t{send.send.count} * 4);
      for (std::size_t f = first_receive[s]; f < first_receive[s + 1]; ++f) {
        const std::size_t r = fed[f];
        const TileReceive& receive = receives_[r];
        const std::uint64_t bytes = std::uint64_t{receive.receive.count} * 4;
        // The write still happens after an outside write is reported, so anything it overwrites
        // also shows up in the final comparison.
        if (!inside_staging(receive.tile, receive.receive.byte_address, bytes)) {
          add(receive.tile, receive.receive.word, receive.receive.cycle, "data",
              format("receive writes {}..{}, outside every staging region of this phase on the tile",
                     hex(receive.receive.byte_address), hex(receive.receive.byte_address + bytes)));
        }
        images[receive.tile].write(receive.receive.byte_address, content.slice(0, bytes));
      }
    }
    for (std::size_t i = 0; i < states_.size(); ++i) {
      const TransferState& state = states_[i];
      // Only transfers with a staging region, a matched receive and an expected content are
      // compared; the others already have findings.
      if (!state.staging || !state.receive || !expected[i]) continue;
      const Allocation& staging = schedule_.allocations[*state.staging];
      if (staging.tile >= images.size()) continue;
      const std::uint64_t at = std::uint64_t{staging.address} + state.transfer->destination_offset;
      const SramContent found = images[staging.tile].read(static_cast<std::uint32_t>(at), state.transfer->bytes);
      const std::optional<SramContent>& expected_here = expected[i];
      if (!expected_here.has_value()) continue;
      // Gives the first byte offset where the expected and the found content differ, with the
      // piece wanted and the piece found there.
      const auto difference = first_difference(expected_here.value(), found);
      if (!difference) {
        // Only transfers whose whole region matches add to words_moved, counted in 4-byte words.
        out_.words_moved += state.transfer->bytes / 4;
        continue;
      }
      const auto& [offset, want, got] = *difference;
      add(staging.tile, {}, {}, "data",
          format("staging region of tensor {} at {} differs from byte {}: expected {}, found {}", state.transfer->tensor,
                 hex(at), offset, describe(want), describe(got)));
    }
  }

  // True only when the whole range lies inside a single staging region this launch receives into.
  // A range that spans two adjacent regions counts as outside. The end is computed in 64 bits.
  bool inside_staging(std::uint16_t tile, std::uint32_t address, std::uint64_t bytes) const {
    if (tile >= by_tile_.size()) return false;
    for (const std::uint32_t a : by_tile_[tile]) {
      const Allocation& allocation = schedule_.allocations[a];
      if (!receives_into(allocation)) continue;
      if (address >= allocation.address && address + bytes <= std::uint64_t{allocation.address} + allocation.size) {
        return true;
      }
    }
    return false;
  }

  // The staging copy a receive of this launch writes: the phase's own, or in a partitioned schedule
  // the round's copy live over the phase (a round's launches share it).
  bool receives_into(const Allocation& allocation) const {
    // Outside partitioned layouts, only staging copies of this exact phase are received into. In
    // partitioned layouts, any staging copy whose lifetime covers the phase counts, with both ends
    // inclusive.
    if (!partitioned_) return is_staging_of(allocation, phase_);
    return std::holds_alternative<zarn_compiler::AllocationKind::ExchangeStaging>(allocation.kind.value) &&
           allocation.live_from <= phase_ && phase_ <= allocation.live_until;
  }

  const Schedule& schedule_;
  // Initialised from schedule_, which is declared just before it. Members are initialised in
  // declaration order, so moving this line above schedule_ would read an unbound reference.
  bool partitioned_ = schedule_.layout == zarn_compiler::LayoutMode::Partitioned;
  const Topology& topology_;
  const AllocationsByTile& by_tile_;
  const zarn_exchange::PhysicalTileNames& names_;
  std::size_t phase_;
  std::span<const Transfer> transfers_;
  Verification& out_;
  // Counts every finding of this launch, listed or not, for the cap in add and the summary in
  // finish.
  std::size_t finding_count_ = 0;
  std::uint64_t estimated_cycles_ = 0;
  // Ascending, as the programs are.
  std::vector<std::uint16_t> taking_part_;
  std::vector<TileSend> sends_;
  std::vector<TileReceive> receives_;
  // (tile, send cycle, index into sends_) and (tile, receive address, index into receives_), sorted.
  std::vector<std::tuple<std::uint16_t, std::uint64_t, std::size_t>> sends_by_start_;
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>> receives_by_address_;
  std::vector<TransferState> states_;
  // One program's events at a time; its lists keep their storage from program to program.
  ProgramEvents events_;
  // right_source of every transfer, made once the timeline is matched.
  std::vector<SourceChoice> choices_;
  // The first delivered transfer of every (destination tile, tensor).
  std::map<std::pair<std::uint16_t, zarn_compiler::TensorId>, std::size_t> arrivals_;
};

}  // namespace

// Each schedule phase is checked at most once. seen catches phases lowered twice and, at the end,
// exchange phases missing from lowered. A phase without transfers must have no epochs and a
// default cost; it gets no LaunchChecker and is not counted as a launch.
Verification verify_launches(const Schedule& schedule, std::span<const LoweredExchangePhase> lowered,
                             const Topology& topology) {
  Verification out;
  // Built once and shared by every phase's checker.
  const auto by_tile = allocations_by_tile(schedule);
  const auto names = zarn_exchange::PhysicalTileNames::of(topology);
  std::set<std::size_t> seen;
  for (const LoweredExchangePhase& phase : lowered) {
    const Phase::Exchange* exchange =
        phase.phase < schedule.phases.size() ? std::get_if<Phase::Exchange>(&schedule.phases[phase.phase].value) : nullptr;
    if (exchange == nullptr) {
      out.findings.push_back(Finding{phase.phase, {}, {}, {}, {}, "lowering",
                                     format("lowered phase {} is not an exchange phase of the schedule", phase.phase)});
      continue;
    }
    if (!seen.insert(phase.phase).second) {
      out.findings.push_back(Finding{phase.phase, {}, {}, {}, {}, "lowering", "phase is lowered more than once"});
      continue;
    }
    if (exchange->transfers.empty()) {
      if (!phase.epochs.empty() || !(phase.cost == zarn_compiler::ExchangeCost{})) {
        out.findings.push_back(
            Finding{phase.phase, {}, {}, {}, {}, "lowering", "a phase without transfers has a launch or a cost"});
      }
      continue;
    }
    // A fresh checker per phase, writing straight into out.
    LaunchChecker(schedule, topology, by_tile, names, phase.phase, exchange->transfers, out).check(phase);
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (std::holds_alternative<Phase::Exchange>(schedule.phases[p].value) && !seen.contains(p)) {
      out.findings.push_back(Finding{p, {}, {}, {}, {}, "lowering", "exchange phase has no lowering"});
    }
  }
  return out;
}

std::string to_string(const Finding& finding) {
  std::string out = format("phase {}", finding.phase);
  if (finding.tile) {
    out += format(", tile {}", *finding.tile);
    // The physical tile is printed only next to a logical tile.
    if (finding.physical_tile) out += format(" (p{})", *finding.physical_tile);
  }
  if (finding.word) out += format(", word {}", *finding.word);
  if (finding.cycle) out += format(", cycle {}", *finding.cycle);
  out += format(": {}: {}", finding.check, finding.message);
  return out;
}

Verification verify_images(const Schedule& schedule, const zarn_compiler::TileImages& images, const Topology& topology) {
  // image_launches turns the images into lowered phases plus problems. The problems become "image"
  // findings placed ahead of all launch findings, and a problem without a phase is filed under
  // phase 0.
  auto launches = zarn_compiler::image_launches(images);
  Verification out = verify_launches(schedule, launches.phases, topology);
  std::vector<Finding> problems;
  problems.reserve(launches.problems.size());
  for (const auto& problem : launches.problems) {
    problems.push_back(Finding{problem.phase.value_or(0), problem.tile, {}, {}, {}, "image", problem.message});
  }
  out.findings.insert(out.findings.begin(), problems.begin(), problems.end());
  return out;
}

}  // namespace zarn_verify
