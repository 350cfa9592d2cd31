/*
 * Estimates the work a compile or a lowering will do and turns it into a byte estimate. The work
 * is counted as schedule entries, commands, exchange records and program steps. compile_work
 * predicts these counts from a graph before any schedule exists, by choosing each tensor's layout;
 * lowering_work counts them from a finished schedule. Both pass their totals through program_steps
 * in the same way. estimated_bytes weights each count by a per-record size and adds the results
 * with saturation, so a huge estimate stops at the 64-bit maximum instead of wrapping to a small
 * number.
 */
#include "zarn_files/work_limits.h"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "zarn_compiler/layout.h"

namespace zarn_files {
namespace {

/// Steps of the per-tile programs; a tile count beyond the board makes none, since the exchange
/// lowering refuses it before any work.
std::uint64_t program_steps(std::uint64_t tile_count, std::uint64_t exchange_phases, std::uint64_t kernel_commands) {
  if (tile_count > kBoardTiles) return 0;
  return tile_count * exchange_phases + kernel_commands;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by a tests for overflow without forming the product; for example, a =
  // 2^33 and b = 2^31 give b > max / a, so the result is pinned at the maximum. When a is 0 the
  // product is always 0.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // If b exceeds the headroom max - a, then a + b would wrap, so the sum is pinned at the maximum
  // instead.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t estimated_bytes(const Work& work, const RecordBytes& bytes) {
  // Each product and each partial sum saturates on its own, so once any term reaches the maximum
  // the total stays there.
  std::uint64_t total = saturating_product(work.schedule, bytes.schedule);
  total = saturating_sum(total, saturating_product(work.commands, bytes.commands));
  total = saturating_sum(total, saturating_product(work.exchanges, bytes.exchanges));
  return saturating_sum(total, saturating_product(work.programs, bytes.programs));
}

Work compile_work(const zarn_compiler::Graph& graph, const zarn_compiler::CompilerOptions& options) {
  // With no tiles, no layout can be chosen, so all four counts are zero.
  if (options.tile_count == 0) return {};
  // Tiles of every tensor's layout; only the count is kept.
  std::vector<std::uint64_t> tiles;
  tiles.reserve(graph.tensors.size());
  for (const auto& tensor : graph.tensors) {
    tiles.push_back(zarn_compiler::choose_layout(tensor, options.tile_count).tiles.size());
  }
  std::uint64_t home_regions = 0;
  // This adds one home region for every tile a tensor occupies. Unlike the byte estimate, this sum
  // is plain addition without saturation.
  for (const std::uint64_t count : tiles) home_regions += count;
  // Layouts are prefixes of the tile range, so an operand on m tiles feeding an output on n tiles
  // moves exactly when m < n, with n - m transfers.
  std::uint64_t kernel_commands = 0;
  std::uint64_t transfers = 0;
  std::uint64_t exchange_phases = 0;
  for (const auto& op : graph.ops) {
    // An op whose output id lies outside the tensor list is skipped and adds nothing to any count.
    if (op.output >= tiles.size()) continue;
    const std::uint64_t output_tiles = tiles[op.output];
    // Each tile of the output takes one kernel command.
    kernel_commands += output_tiles;
    std::uint64_t op_transfers = 0;
    for (const auto input : op.inputs) {
      // For example, an output on 4 tiles with inputs on 1 and 4 tiles gives 3 transfers from the
      // first input and none from the second. An input id that is out of range adds nothing.
      if (input < tiles.size() && tiles[input] < output_tiles) op_transfers += output_tiles - tiles[input];
    }
    transfers += op_transfers;
    // An op with at least one transfer counts as one exchange phase, however many transfers it
    // has.
    exchange_phases += op_transfers > 0 ? 1u : 0u;
  }
  // Each transfer counts twice in the schedule, commands and exchanges, and the commands also get
  // one entry per tile.
  return Work{.schedule = home_regions + 2 * transfers + kernel_commands,
              .commands = kernel_commands + 2 * transfers + options.tile_count,
              .exchanges = 2 * transfers,
              .programs = program_steps(options.tile_count, exchange_phases, kernel_commands)};
}

// Counts the same quantities from a finished schedule. Its allocations take the place of home
// regions, and each transfer counts once in the schedule total rather than twice as in
// compile_work.
Work lowering_work(const zarn_compiler::Schedule& schedule) {
  std::uint64_t transfers = 0;
  std::uint64_t kernel_commands = 0;
  std::uint64_t exchange_phases = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&phase.value)) {
      transfers += exchange->transfers.size();
      // An exchange phase with no transfers is not counted as a phase, so it adds no program
      // steps.
      exchange_phases += exchange->transfers.empty() ? 0u : 1u;
    } else {
      // Every phase that is not an Exchange is read as a Compute, and each of its commands is
      // counted.
      kernel_commands += std::get<zarn_compiler::Phase::Compute>(phase.value).commands.size();
    }
  }
  return Work{.schedule = schedule.allocations.size() + transfers + kernel_commands,
              .commands = kernel_commands + 2 * transfers + schedule.tile_count,
              .exchanges = 2 * transfers,
              .programs = program_steps(schedule.tile_count, exchange_phases, kernel_commands)};
}

}  // namespace zarn_files
