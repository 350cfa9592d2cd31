#pragma once
/// The compile pipeline: graph and options in, `Schedule` out.

#include <cstdint>
#include <vector>

#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/schedule.h"

namespace zarn_compiler {

/// Validates the graph, then the options ("invalid compiler options"), chooses every tensor's layout,
/// and walks the operations in order: an exchange phase with the operation's transfers when any
/// operand must move (the list is validated first), then always its compute phase. Then plans SRAM
/// and records each tile's peak.
///
/// Logs "compiling graph" (INFO; operations, tensors, tiles) on every call, and on success "planned
/// tile SRAM" (DEBUG; peak_bytes) and "graph compilation completed" (INFO; phases, allocations,
/// peak_bytes), all to the target "zarn_compiler". The first failure is returned unchanged.
///
/// A partitioned compilation fails (Graph) with "{operation}: too large for a partitioned layout: the
/// plan would make {records} records (transfers, kernel commands and one program step per tile per
/// exchange phase) by the end of this operation; at most {kMaxPartitionedRecords}" as soon as its
/// plan passes that many records, before it holds much more memory than they take.
CompileResult<Schedule> compile(const Graph& graph, const CompilerOptions& options);

/// The layouts a partitioned compilation of `graph` with `options` gives its tensors (whatever
/// `options.layout` says), without planning SRAM: what a failure to place them can be told with.
/// Fails as `compile` does before it plans SRAM.
CompileResult<std::vector<Layout>> partitioned_layouts(const Graph& graph, const CompilerOptions& options);

/// Most records a partitioned plan may make: 40 million, a few GiB once lowered, for these 24 GiB
/// machines. One board-filling encoder layer (sequence 128, hidden 768, 1472 tiles) makes about 2.0
/// million; one BERT-large layer at sequence 512 about 11.7 million.
inline constexpr std::uint64_t kMaxPartitionedRecords = 40'000'000;

}  // namespace zarn_compiler
