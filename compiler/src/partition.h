#pragma once
// The partitioned layout mode: block layouts, the per-tile steps of every operation, their rounds
// of exchange and compute, and the SRAM plan of the result (docs/partitioned.md).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zarn_compiler/allocation.h"
#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/schedule.h"

namespace zarn_compiler::detail {

/// Layouts, phases and allocations of a partitioned compilation of a validated graph with valid
/// options; the caller records the peaks.
struct PartitionedPlan {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  /// Per (tensor, tile): the bytes its home copy holds after its block (a product's partial sums).
  std::map<std::pair<TensorId, std::uint16_t>, std::uint64_t> home_extra;
};

/// Fails as `compile` says once the plan passes `max_records` (`kMaxPartitionedRecords` there).
CompileResult<PartitionedPlan> plan_partitioned(const Graph& graph, const CompilerOptions& options,
                                                std::uint64_t max_records);

/// The layouts of `plan_partitioned`, without planning SRAM.
CompileResult<std::vector<Layout>> plan_partitioned_layouts(const Graph& graph, const CompilerOptions& options,
                                                            std::uint64_t max_records);

/// The regions of a partitioned schedule: every home block (with the bytes `home_extra` gives it
/// after its block) placed by first fit in the data window (by tensor, then by block), then one staging copy per (tensor, tile) of each round (the exchange
/// phases before a compute phase and that phase), laid out from the exchange window's base.
CompileResult<std::vector<Allocation>> plan_partitioned_memory(const Graph& graph, std::span<const Layout> layouts,
                                                               std::span<const Phase> phases,
                                                               const CompilerOptions& options,
                                                               const std::map<std::pair<TensorId, std::uint16_t>, std::uint64_t>& home_extra);

/// The cycles the lowering gives the launch of `transfers` on the board, as the planner counts
/// them before lowering (docs/partitioned.md); nothing when they do not fit one launch.
std::optional<std::uint64_t> launch_cycles(const std::vector<Transfer>& transfers, std::uint16_t tile_count);

}  // namespace zarn_compiler::detail
