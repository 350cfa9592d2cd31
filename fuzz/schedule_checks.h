#pragma once
// Checks shared by the file fuzz targets: everything a caller relies on from a schedule's three
// lowerings and from the schedule file format. A violation aborts, which libFuzzer reports as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_verify/launch_verifier.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_exchange/instruction_words.h"
#include "zarn_exchange/row_program.h"
#include "zarn_exchange/topology.h"
#include "zarn_files/json_document.h"
#include "zarn_files/json_read.h"
#include "zarn_files/json_write.h"
#include "zarn_files/schedule_file.h"
#include "zarn_files/document_stream.h"
#include "zarn_files/json_stream.h"
#include "zarn_files/schedule_fast_read.h"
#include "zarn_platform/log.h"

namespace zarn_fuzz {

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// Installs a sink that renders every event, so that the logging paths run too.
inline void install_rendering_sink() {
  zarn_platform::install_log_sink([](const zarn_platform::LogEvent& event) {
    require(!zarn_platform::render_log_event(event).empty(), "log event renders");
  });
}

inline const zarn_exchange::Topology& board() {
  static const zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  return topology;
}

/// Writing the schedule as a file and reading it back gives an equal schedule.
/// The round trip zarnc makes: the schedule streamed into a file's text, read back as `zarnc lower`
/// reads it (the fast path, the careful reader only when that refuses). The stream's bytes equal the
/// tree writer's and the two readers agree (the tests and the schedule-file target check both), so
/// this costs a fraction of building and parsing a document tree and checks the same promise.
inline void check_schedule_round_trip(const zarn_compiler::Schedule& schedule) {
  zarn_files::StringSink sink;
  zarn_files::JsonStream stream(sink);
  zarn_files::write_schedule(stream, schedule);
  stream.finish();
  auto read = zarn_files::read_schedule_text(sink.text(), "schedule.json");
  require(read.has_value(), "a written schedule reads back");
  require(*read == schedule, "a schedule reads back equal");
}

/// Every tile's command stream, all at once and tile by tile (for a few tiles).
inline void check_tile_commands(const zarn_compiler::Schedule& schedule) {
  using zarn_compiler::EncodedTileCommand;
  const auto all = schedule.all_tile_commands();
  // Only an index of 2^32 or more, which a hand-built schedule can hold, fails.
  if (!all) return;
  require(all->size() == schedule.tile_count, "one command stream per tile");
  for (const auto& commands : *all) {
    require(!commands.empty() && commands.back().words[0] == EncodedTileCommand::kEnd, "streams end in the end command");
    std::size_t ends = 0;
    for (const auto& command : commands) ends += command.words[0] == EncodedTileCommand::kEnd ? 1u : 0u;
    require(ends == 1, "exactly one end command");
  }
  const std::uint32_t tiles = schedule.tile_count;
  for (const std::uint32_t tile : {0u, 1u, tiles / 2, tiles - 1}) {
    if (tile >= tiles) continue;
    const auto one = schedule.tile_commands(static_cast<std::uint16_t>(tile));
    require(one.has_value() && *one == (*all)[tile], "tile_commands equals the stream of all_tile_commands");
  }
  require(!schedule.tile_commands(schedule.tile_count).has_value(), "a tile beyond the range is refused");
}

inline std::size_t exchange_phase_count(const zarn_compiler::Schedule& schedule) {
  std::size_t count = 0;
  for (const auto& phase : schedule.phases) {
    count += std::holds_alternative<zarn_compiler::Phase::Exchange>(phase.value) ? 1u : 0u;
  }
  return count;
}

/// The postconditions of a successful exchange lowering.
inline void check_lowered_exchanges(const zarn_compiler::Schedule& schedule,
                                    const std::vector<zarn_compiler::LoweredExchangePhase>& lowered) {
  using namespace zarn_compiler;
  require(lowered.size() == exchange_phase_count(schedule), "one lowered phase per exchange phase");
  std::size_t previous_phase = 0;
  for (std::size_t index = 0; index < lowered.size(); ++index) {
    const auto& phase = lowered[index];
    require(phase.phase < schedule.phases.size(), "a lowered phase names a phase of the schedule");
    require(std::holds_alternative<Phase::Exchange>(schedule.phases[phase.phase].value), "it names an exchange phase");
    require(index == 0 || phase.phase > previous_phase, "lowered phases in phase order");
    previous_phase = phase.phase;
    require(phase.epochs.size() <= 1, "at most one epoch per phase");
    if (phase.epochs.empty()) {
      require(phase.cost == ExchangeCost{}, "a phase without groups costs nothing");
      continue;
    }
    const auto& epoch = phase.epochs.front();
    require(epoch.cost == phase.cost && phase.cost.launches == 1, "one launch, its cost repeated in the epoch");
    require(!epoch.groups.empty(), "an epoch has groups");
    std::set<std::uint16_t> taking_part;
    std::uint64_t payload_words = 0;
    for (const auto& group : epoch.groups) {
      require(!group.destination_tiles.empty(), "a group has destinations");
      require(group.receivers.size() == group.destination_tiles.size(), "one receiver row per destination");
      for (std::size_t d = 1; d < group.destination_tiles.size(); ++d) {
        require(group.destination_tiles[d - 1] < group.destination_tiles[d], "destinations strictly ascending");
      }
      require(group.bytes > 0 && group.bytes % 4 == 0, "groups send whole words");
      require(group.addressing == ExchangeAddressing::Absolute, "groups address absolutely");
      payload_words += group.bytes / 4;
      taking_part.insert(group.source_tile);
      taking_part.insert(group.destination_tiles.begin(), group.destination_tiles.end());
    }
    require(payload_words == phase.cost.payload_words, "payload words are the groups' words");
    require(epoch.tile_rows.size() == taking_part.size(), "a program for exactly the tiles taking part");
    for (const auto& [tile, words] : epoch.tile_rows) {
      require(taking_part.contains(tile), "programs only for tiles taking part");
      require(words.size() >= 2 && words.front() == zarn_exchange::EXCHANGE_ROW_ENTRY &&
                  words.back() == zarn_exchange::EXCHANGE_ROW_RETURN,
              "a program opens with the entry word and closes with the return word");
      const auto cycles = zarn_exchange::plan_event_cycles(words);
      require(cycles.has_value() && *cycles == phase.cost.estimated_cycles, "every program ends at the horizon");
      require(epoch.row_for(tile) == words, "row_for returns the tile's program");
    }
    const auto idle = epoch.row_for(schedule.tile_count);
    require(epoch.tile_rows.contains(schedule.tile_count) ||
                idle == std::vector<std::uint32_t>(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()),
            "row_for of a tile taking no part is the idle row");
  }
}

/// The postconditions of successful per-tile programs, against the exchange lowering they used.
inline void check_tile_programs(const zarn_compiler::Schedule& schedule,
                                const std::vector<zarn_compiler::LoweredExchangePhase>& lowered,
                                const std::vector<zarn_compiler::LoweredTileProgram>& programs) {
  using namespace zarn_compiler;
  require(programs.size() == schedule.tile_count, "one program per tile");
  std::size_t epochs = 0;
  for (const auto& phase : lowered) epochs += phase.epochs.size();
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    const auto& program = programs[tile];
    require(program.tile == tile, "program k runs on tile k");
    std::size_t exchange_steps = 0;
    std::size_t next_lowered = 0;
    for (const auto& step : program.steps) {
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
      if (exchange == nullptr) continue;
      ++exchange_steps;
      while (next_lowered < lowered.size() && lowered[next_lowered].phase < exchange->phase) ++next_lowered;
      require(next_lowered < lowered.size() && lowered[next_lowered].phase == exchange->phase,
              "an exchange step names a lowered phase");
      const auto& phase = lowered[next_lowered];
      require(exchange->epoch < phase.epochs.size(), "an exchange step names an epoch of its phase");
      require(exchange->row == phase.epochs[exchange->epoch].row_for(static_cast<std::uint16_t>(tile)),
              "an exchange step carries the tile's row of that epoch");
    }
    require(exchange_steps == epochs, "every tile takes one step per epoch");
  }
}

/// True when every copy an exchange reads or writes can hold the transfer: each destination's staging
/// region of the phase has at least the transfer's bytes, and so has the source copy (the source's
/// staging region of the phase when it receives the tensor in the same phase, else its first live
/// staging copy of an earlier phase, else its first home copy). A hand-built schedule file may break
/// this, and then the verifier rightly reports data that does not fit; the lowering does not check
/// sizes.
inline bool copies_hold_their_transfers(const zarn_compiler::Schedule& schedule) {
  using zarn_compiler::Allocation;
  using Staging = zarn_compiler::AllocationKind::ExchangeStaging;
  const auto first_copy = [&](zarn_compiler::TensorId tensor, std::uint16_t tile, auto&& wanted) -> const Allocation* {
    for (const Allocation& a : schedule.allocations) {
      if (a.tensor == tensor && a.tile == tile && wanted(a)) return &a;
    }
    return nullptr;
  };
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&schedule.phases[p].value);
    if (exchange == nullptr) continue;
    for (const auto& transfer : exchange->transfers) {
      const auto staging_of_phase = [&](const Allocation& a) {
        const auto* staging = std::get_if<Staging>(&a.kind.value);
        return staging != nullptr && staging->phase == p;
      };
      const Allocation* destination = first_copy(transfer.tensor, transfer.destination_tile, staging_of_phase);
      if (destination == nullptr || destination->size < transfer.bytes) return false;
      bool relayed = false;
      for (const auto& other : exchange->transfers) {
        relayed = relayed || (other.tensor == transfer.tensor && other.destination_tile == transfer.source_tile);
      }
      const Allocation* source = relayed ? first_copy(transfer.tensor, transfer.source_tile, staging_of_phase) : nullptr;
      if (source == nullptr) {
        source = first_copy(transfer.tensor, transfer.source_tile, [&](const Allocation& a) {
          const auto* staging = std::get_if<Staging>(&a.kind.value);
          return staging != nullptr && staging->phase < p && a.live_from <= p && p < a.live_until;
        });
      }
      if (source == nullptr) {
        source = first_copy(transfer.tensor, transfer.source_tile, [](const Allocation& a) {
          return std::holds_alternative<zarn_compiler::AllocationKind::Home>(a.kind.value);
        });
      }
      if (source == nullptr || source->size < transfer.bytes) return false;
    }
  }
  return true;
}

/// Runs the three lowerings of `schedule` and checks what each promises. `compiled` is true for a
/// schedule made by `compile` from a valid graph, where the programs cannot fail once the exchanges
/// have lowered.
inline void check_lowerings(const zarn_compiler::Schedule& schedule, bool compiled) {
  check_tile_commands(schedule);
  const auto exchanges = schedule.lower_exchanges(board());
  const auto again = schedule.lower_exchanges(board());
  require(exchanges == again, "lowering the exchanges twice gives equal results");
  const auto programs = schedule.lower_tile_programs(board());
  if (!exchanges) {
    require(!programs.has_value() && programs.error() == exchanges.error(),
            "the programs fail with the exchange lowering's error");
    return;
  }
  check_lowered_exchanges(schedule, *exchanges);
  // The launch verifier reads any schedule without failing and bounds its findings. When every copy
  // can hold its transfers (always so for a compiled schedule), a lowering that succeeded must give
  // no finding; a hand-built schedule file may place copies too small for their transfers, which the
  // verifier rightly reports.
  const auto verification = zarn_verify::verify_launches(schedule, *exchanges, board());
  require(verification.findings.size() <= exchanges->size() * (zarn_verify::kMaxFindingsPerLaunch + 1) + exchanges->size() +
                                              schedule.phases.size(),
          "the verifier's findings are bounded");
  if (compiled || copies_hold_their_transfers(schedule)) {
    if (!verification.findings.empty()) {
      for (const auto& finding : verification.findings) std::fprintf(stderr, "%s\n", zarn_verify::to_string(finding).c_str());
    }
    require(verification.findings.empty(), "the verifier finds nothing in a successful lowering");
  }
  const auto assembled = zarn_compiler::assemble_tile_programs(schedule, *exchanges);
  require(programs == assembled, "lower_tile_programs is lower_exchanges then assemble_tile_programs");
  if (compiled) require(programs.has_value(), "the programs of a compiled schedule do not fail");
  if (programs) check_tile_programs(schedule, *exchanges, *programs);
}

}  // namespace zarn_fuzz
