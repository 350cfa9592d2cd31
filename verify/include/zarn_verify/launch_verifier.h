#pragma once
/// The launch verifier: an independent check of the exchange code a lowering produced, for catching
/// the compiler's own bugs. Costly by design; a compilation does not need it to be correct.
///
/// It reaches its verdict from the words the tiles run (`LoweredExchangeEpoch::tile_rows`), decoded
/// word by word, and from the schedule's transfers and allocations. It does not read the lowered
/// groups and shares no intermediate result with the lowering. Per launch it checks:
/// 1. program shape: one entry word first, one return word last, nothing of an unknown kind, every
///    word part of a wait, a send or a receive, and the length equal to the launch's
///    `estimated_cycles`;
/// 2. the timeline: every receive is fed by exactly one send of the tile it names, issued at the
///    receive cycle less the timing model's `time_to_mux`, with the same word count; every send
///    reaches a receive; on one tile no send overlaps a receive and no two receives overlap; every
///    send and receive cycle lies in 0..4095;
/// 3. the data: the SRAM of every tile taking part is simulated (sparse, byte-exact, each byte
///    naming the copy and offset it came from). Every copy the tile holds at the phase is filled with
///    its own name, the sends run in cycle order reading the sender's SRAM when issued (so a relay
///    reads what an earlier slot delivered), and afterwards every transfer's staging region must hold
///    exactly its `bytes` of the right source copy; no receive may write outside the phase's staging
///    regions;
/// 4. the schedule's side: every transfer is delivered once; no tile without a transfer takes part;
///    no two copies a tile holds during the phase (live copies and the phase's staging regions) share
///    SRAM. Such copies are a finding, and the transfers that read or write them are still compared,
///    so that what the overlap corrupts is a data finding as well.
///
/// The right source copy of a transfer (tensor, source tile) is the staging copy of this phase when
/// the source tile received the tensor earlier in the same launch (a relay); otherwise the first
/// staging copy of an earlier phase still live, else the first home copy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_image.h"
#include "zarn_exchange/topology.h"

namespace zarn_verify {

/// One violated rule, with where it was seen and what was expected against what was found.
struct Finding {
  /// Index of the exchange phase in the schedule's `phases`.
  std::size_t phase = 0;
  /// Logical and physical tile, where the finding concerns one tile.
  std::optional<std::uint16_t> tile;
  std::optional<std::uint32_t> physical_tile;
  /// Index of the word in the tile's program, and the launch cycle at which it starts.
  std::optional<std::size_t> word;
  std::optional<std::uint64_t> cycle;
  /// "lowering", "program", "timeline", "data" or "transfers".
  std::string check;
  std::string message;

  friend bool operator==(const Finding&, const Finding&) = default;
};

/// At most this many findings per launch are listed; one more finding then says how many were left
/// out.
inline constexpr std::size_t kMaxFindingsPerLaunch = 32;

/// The verdict on all launches of a schedule.
struct Verification {
  /// Launches checked (exchange phases with at least one transfer).
  std::size_t launches = 0;
  /// Transfers of those phases.
  std::size_t transfers = 0;
  /// Words delivered by the receives matched to transfers and found right.
  std::uint64_t words_moved = 0;
  /// Always 0: every transfer's data is compared (copies that share SRAM are findings). Kept for
  /// callers that read it.
  std::size_t unchecked_transfers = 0;
  /// Empty when the code is right.
  std::vector<Finding> findings;

  friend bool operator==(const Verification&, const Verification&) = default;
};

/// Checks `lowered` (what `schedule.lower_exchanges(topology)` returned, or anything else of that
/// type) against `schedule`. Never fails and never trusts `lowered`: a lowering of another schedule,
/// programs cut short or words of unknown kinds give findings.
Verification verify_launches(const zarn_compiler::Schedule& schedule,
                             std::span<const zarn_compiler::LoweredExchangePhase> lowered,
                             const zarn_exchange::Topology& topology);

/// `verify_launches` on the exchange code of tile images: each tile's program is read from its image
/// (`decode_tile_program`), its exchange rows are the launches' programs (a tile whose row is the
/// idle row takes no part) and each launch lasts the cycles its exchange commands give. A tile whose
/// program cannot be read, or whose exchange commands give a launch another length than an earlier
/// tile's, is an "image" finding (the tile's rows are then left out).
Verification verify_images(const zarn_compiler::Schedule& schedule, const zarn_compiler::TileImages& images,
                           const zarn_exchange::Topology& topology);

/// "phase 6, tile 3 (p66), word 4, cycle 154: timeline: <message>"; the parts that are not set are
/// left out.
std::string to_string(const Finding& finding);

}  // namespace zarn_verify
