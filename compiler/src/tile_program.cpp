// Per-tile programs: every tile's exchange rows from the lowered exchange phases and its compute
// commands, whose addresses come from the allocation plan through an index by (tensor, tile).

#include "zarn_compiler/tile_program.h"

#include <limits>
#include <optional>
#include <span>
#include <map>
#include <utility>
#include <vector>

#include "copy_index.h"
#include "zarn_compiler/schedule.h"
#include "zarn_exchange/topology.h"
#include "zarn_platform/format.h"
#include "zarn_platform/log.h"

namespace zarn_compiler {

namespace {

bool is_home(const Allocation& allocation) { return std::holds_alternative<AllocationKind::Home>(allocation.kind.value); }

CompileResult<std::uint32_t> missing_home(TensorId tensor, std::uint16_t tile) {
  return memory_error(zarn_platform::format("missing home allocation for tensor {} on tile {}", tensor, tile));
}

/// `Schedule::home_address` through the index.
CompileResult<std::uint32_t> indexed_home_address(const detail::CopyIndex& copies, TensorId tensor,
                                                  std::uint16_t tile) {
  if (const Allocation* home = copies.first(tensor, tile, is_home)) return home->address;
  return missing_home(tensor, tile);
}

/// `Schedule::compute_input_address` through the index.
CompileResult<std::uint32_t> indexed_input_address(const detail::CopyIndex& copies, TensorId tensor,
                                                   std::uint16_t tile, std::size_t compute_phase) {
  const Allocation* delivered = copies.first(tensor, tile, [&](const Allocation& allocation) {
    return std::holds_alternative<AllocationKind::ExchangeStaging>(allocation.kind.value) &&
           allocation.live_until == compute_phase;
  });
  if (delivered != nullptr) return delivered->address;
  return indexed_home_address(copies, tensor, tile);
}

/// A partitioned kernel block's address: its offset into the tile's home copy, or into the staging
/// copy of the round that ends at `compute_phase` (filled by the exchange phases just before it).
CompileResult<LoweredBlock> lower_block(const detail::CopyIndex& copies, const KernelBlock& block, std::uint16_t tile,
                                        std::size_t compute_phase) {
  std::uint32_t base = 0;
  if (block.copy == BlockCopy::Home) {
    const auto home = indexed_home_address(copies, block.tensor, tile);
    if (!home) return std::unexpected(home.error());
    base = *home;
  } else {
    const Allocation* staging = copies.first(block.tensor, tile, [&](const Allocation& allocation) {
      const auto* kind = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value);
      return kind != nullptr && allocation.live_until == compute_phase;
    });
    if (staging == nullptr) {
      return memory_error(
          zarn_platform::format("missing staging allocation for tensor {} on tile {}", block.tensor, tile));
    }
    base = staging->address;
  }
  if (block.offset > std::numeric_limits<std::uint32_t>::max() - base) return memory_error("address overflow");
  return LoweredBlock{.tensor = block.tensor, .address = base + block.offset, .row_stride = block.row_stride, .rect = block.rect};
}

CompileResult<LoweredComputeCommand> lower_blocks_command(const detail::CopyIndex& copies, OpId op,
                                                          const KernelCommand& command, const KernelBlocks& blocks,
                                                          std::size_t compute_phase) {
  auto output = lower_block(copies, blocks.output, command.tile, compute_phase);
  if (!output) return std::unexpected(output.error());
  LoweredKernelBlocks lowered{.phase = compute_phase,
                              .step = blocks.step,
                              .accumulate = blocks.accumulate,
                              .output = *output,
                              .inputs = {}};
  std::vector<std::uint32_t> input_addresses;
  for (const KernelBlock& block : blocks.inputs) {
    auto input = lower_block(copies, block, command.tile, compute_phase);
    if (!input) return std::unexpected(input.error());
    input_addresses.push_back(input->address);
    lowered.inputs.push_back(*input);
  }
  return LoweredComputeCommand{.op = op,
                               .output_address = output->address,
                               .input_addresses = std::move(input_addresses),
                               .specialization = command.specialization,
                               .blocks = std::move(lowered)};
}

CompileResult<LoweredComputeCommand> lower_command(const detail::CopyIndex& copies, OpId op,
                                                   const KernelCommand& command, std::size_t compute_phase) {
  if (command.blocks.has_value()) return lower_blocks_command(copies, op, command, command.blocks.value(), compute_phase);
  const auto output_address = indexed_home_address(copies, command.output, command.tile);
  if (!output_address) return std::unexpected(output_address.error());
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (const TensorId input : command.inputs) {
    const auto address = indexed_input_address(copies, input, command.tile, compute_phase);
    if (!address) return std::unexpected(address.error());
    input_addresses.push_back(*address);
  }
  return LoweredComputeCommand{.op = op,
                               .output_address = *output_address,
                               .input_addresses = std::move(input_addresses),
                               .specialization = command.specialization};
}

/// An exchange phase of the schedule with its lowered form (null when `lowered_phases` has none).
struct ExchangeStepSource {
  std::size_t phase = 0;
  const LoweredExchangePhase* lowered = nullptr;
};

/// A kernel command of a compute phase, filed under the tile that runs it.
struct ComputeStepSource {
  std::size_t phase = 0;
  OpId op = 0;
  const KernelCommand* command = nullptr;
};

/// Every tile's program at once, phase by phase: each kernel command is read where it lies, in list
/// order (read tile by tile, a stack of layers' commands lie too far apart to stay in the cache). The
/// same steps as tile by tile; nothing when a step fails.
std::optional<std::vector<LoweredTileProgram>> assemble_phase_by_phase(const Schedule& schedule,
                                                                      std::span<const ExchangeStepSource> exchanges,
                                                                      std::span<const std::size_t> command_starts,
                                                                      const detail::CopyIndex& copies,
                                                                      std::size_t exchange_steps) {
  const std::size_t tile_count = schedule.tile_count;
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = static_cast<std::uint16_t>(tile);
    programs[tile].steps.reserve(exchange_steps + command_starts[tile + 1] - command_starts[tile]);
  }
  auto exchange = exchanges.begin();
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[index].value)) {
      for (const auto& command : compute->commands) {
        if (command.tile >= tile_count) continue;
        auto lowered = lower_command(copies, compute->op, command, index);
        if (!lowered) return std::nullopt;
        programs[command.tile].steps.push_back(LoweredTileStep{LoweredTileStep::Compute{std::move(*lowered)}});
      }
      continue;
    }
    if (exchange == exchanges.end() || exchange->lowered == nullptr) return std::nullopt;
    const auto& epochs = exchange->lowered->epochs;
    for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
      // The rows are in tile order: one walk gives every tile its own or the idle row.
      auto row = epochs[epoch].tile_rows.begin();
      for (std::size_t tile = 0; tile < tile_count; ++tile) {
        while (row != epochs[epoch].tile_rows.end() && row->first < tile) ++row;
        const bool own = row != epochs[epoch].tile_rows.end() && row->first == tile;
        programs[tile].steps.push_back(LoweredTileStep{LoweredTileStep::Exchange{
            .phase = index,
            .epoch = epoch,
            .row = own ? row->second : std::vector<std::uint32_t>(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end())}});
      }
    }
    ++exchange;
  }
  return programs;
}

}  // namespace

CompileResult<std::vector<LoweredTileProgram>> assemble_tile_programs(
    const Schedule& schedule, std::span<const LoweredExchangePhase> lowered_phases) {
  // Looked up only, never iterated.
  std::map<std::size_t, const LoweredExchangePhase*> lowered_by_phase;
  for (const auto& lowered : lowered_phases) lowered_by_phase.emplace(lowered.phase, &lowered);
  const detail::CopyIndex copies(schedule.allocations);
  const std::size_t tile_count = schedule.tile_count;

  // One walk over the phases files every kernel command under its tile (a counting sort, so each
  // tile's commands stay in phase order and list order); every tile then merges its own commands
  // with the exchange phases, which every tile takes part in, instead of walking all phases again.
  std::vector<ExchangeStepSource> exchanges;
  std::size_t exchange_steps = 0;
  std::vector<std::size_t> command_starts(tile_count + 1, 0);
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const auto& phase = schedule.phases[index].value;
    if (std::holds_alternative<Phase::Exchange>(phase)) {
      const auto lowered = lowered_by_phase.find(index);
      exchanges.push_back({index, lowered == lowered_by_phase.end() ? nullptr : lowered->second});
      if (exchanges.back().lowered != nullptr) exchange_steps += exchanges.back().lowered->epochs.size();
      continue;
    }
    for (const auto& command : std::get<Phase::Compute>(phase).commands) {
      if (command.tile < tile_count) ++command_starts[std::size_t{command.tile} + 1];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) command_starts[tile + 1] += command_starts[tile];
  if (auto programs = assemble_phase_by_phase(schedule, exchanges, command_starts, copies, exchange_steps)) {
    return std::move(*programs);
  }
  // A step failed: the tile-by-tile walk names the failure that tile by tile comes first.
  std::vector<ComputeStepSource> commands(command_starts[tile_count]);
  std::vector<std::size_t> next(command_starts.begin(), command_starts.end() - 1);
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[index].value);
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (command.tile < tile_count) commands[next[command.tile]++] = {index, compute->op, &command};
    }
  }

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::size_t tile_index = 0; tile_index < tile_count; ++tile_index) {
    const auto tile = static_cast<std::uint16_t>(tile_index);
    LoweredTileProgram program{.tile = tile, .steps = {}};
    const std::span<const ComputeStepSource> own(commands.data() + command_starts[tile_index],
                                                 command_starts[tile_index + 1] - command_starts[tile_index]);
    program.steps.reserve(exchange_steps + own.size());
    auto exchange = exchanges.begin();
    auto command = own.begin();
    // Phase order: a phase is either an exchange or a compute phase, so the two lists never share
    // a phase index.
    while (exchange != exchanges.end() || command != own.end()) {
      if (command == own.end() || (exchange != exchanges.end() && exchange->phase < command->phase)) {
        if (exchange->lowered == nullptr) {
          return graph_error(zarn_platform::format("missing lowered exchange phase {}", exchange->phase));
        }
        const auto& epochs = exchange->lowered->epochs;
        for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
          program.steps.push_back(LoweredTileStep{
              LoweredTileStep::Exchange{.phase = exchange->phase, .epoch = epoch, .row = epochs[epoch].row_for(tile)}});
        }
        ++exchange;
        continue;
      }
      auto lowered = lower_command(copies, command->op, *command->command, command->phase);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      program.steps.push_back(LoweredTileStep{LoweredTileStep::Compute{std::move(*lowered)}});
      ++command;
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

CompileResult<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const zarn_exchange::Topology& topology) const {
  const auto lowered_phases = lower_exchanges(topology);
  if (!lowered_phases) return std::unexpected(lowered_phases.error());
  auto programs = assemble_tile_programs(*this, *lowered_phases);
  if (!programs) return programs;
  zarn_platform::emit(zarn_platform::LogLevel::Info, "zarn_compiler", "lowered per-tile programs",
                      {{"tiles", std::uint64_t{programs->size()}}});
  return programs;
}

CompileResult<std::uint32_t> Schedule::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const auto& allocation : allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile &&
        std::holds_alternative<AllocationKind::Home>(allocation.kind.value)) {
      return allocation.address;
    }
  }
  return memory_error(zarn_platform::format("missing home allocation for tensor {} on tile {}", tensor, tile));
}

CompileResult<std::uint32_t> Schedule::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  for (const auto& allocation : allocations) {
    if (allocation.tensor == tensor && allocation.tile == tile &&
        std::holds_alternative<AllocationKind::ExchangeStaging>(allocation.kind.value) &&
        allocation.live_until == compute_phase) {
      return allocation.address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace zarn_compiler
