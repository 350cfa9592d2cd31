#pragma once
// The partitioned layout mode: block layouts, the per-tile steps of every operation, their rounds
// of exchange and compute, and the SRAM plan of the result (docs/partitioned.md).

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
};

CompileResult<PartitionedPlan> plan_partitioned(const Graph& graph, const CompilerOptions& options);

/// The closed lifetimes and sizes of a partitioned schedule's regions, placed by first fit: every
/// home block (by tensor, then by block), then every staging copy (by exchange phase, then by first
/// appearance of its (tensor, tile) among the phase's transfers).
CompileResult<std::vector<Allocation>> plan_partitioned_memory(const Graph& graph, std::span<const Layout> layouts,
                                                               std::span<const Phase> phases,
                                                               const CompilerOptions& options);

}  // namespace zarn_compiler::detail
