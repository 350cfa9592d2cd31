#pragma once
/// How long a compiled step takes: a compute cost model for the kernel commands of partitioned
/// layouts, the estimate of every phase and of the whole step, and the two bounds the board sets
/// (docs/cost-model.md).
///
/// Exchange phases take the cycles their lowering computes. A compute phase takes as long as its
/// slowest tile, and a tile as long as its kernel commands one after the other, each costed by the
/// model from the blocks it really reads and writes. Layouts by size define no work per tile, so
/// their compute phases are not modelled: their cycles are absent, never invented.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/layout.h"

namespace zarn_compiler {

struct Schedule;              // zarn_compiler/schedule.h
struct LoweredExchangePhase;  // zarn_compiler/lowered_exchange.h

/// The rates of the compute cost model. The defaults are assumptions about the tile, not
/// measurements; docs/cost-model.md gives the reasoning behind each.
struct ComputeCostModel {
  /// Fixed cost of every kernel command: starting its workers and waiting for the last one.
  double command_cycles = 60;
  /// Multiply-adds one worker retires per cycle in a matrix product.
  double matmul_multiply_adds_per_cycle = 2;
  /// Cycles one worker spends per output element of an add or a multiply.
  double elementwise_cycles_per_element = 1;
  /// Cycles one worker spends per output element of a GELU.
  double gelu_cycles_per_element = 12;
  /// Cycles per element of a layer normalisation, and per row of it (its mean and variance).
  double layer_norm_cycles_per_element = 4;
  double layer_norm_cycles_per_row = 40;
  /// Cycles per element of a softmax, and per row of it (its maximum and sum).
  double softmax_cycles_per_element = 8;
  double softmax_cycles_per_row = 40;
  /// Cycles per element a transpose, a reshape, a broadcast or a copy step moves.
  double copy_cycles_per_element = 1;
  /// Cycles one worker spends per output element of a division, a square root (or its reciprocal),
  /// an exponential, tanh, erf or a sigmoid.
  double function_cycles_per_element = 8;

  friend bool operator==(const ComputeCostModel&, const ComputeCostModel&) = default;
};

/// Most workers one kernel uses on its tile (`worker_count` gives 1 or 6).
inline constexpr unsigned kMaxWorkers = 6;

/// Largest value a parameter may take: beyond it, cycle counts of a board-sized step could leave
/// the range in which the estimate is exact.
inline constexpr double kMaxCostParameter = 1e6;

/// One parameter of the model: its name (also its member in a parameter file), its field, and
/// whether it is a rate (which must be above zero) rather than a cost (which may be zero).
struct CostParameter {
  std::string_view name;
  double ComputeCostModel::*field = nullptr;
  bool rate = false;
};

/// Every parameter, in the order of the record's fields.
std::span<const CostParameter> cost_parameters();

/// The shortest text that reads back as a parameter's value: "0.5", "12", "1e+300".
std::string parameter_text(double value);

/// Fails (Graph) with the first parameter that is out of range, in field order: "cost model:
/// {name} must be a finite number from 0 to 1000000, not {value}" ("above 0 and at most 1000000"
/// for a rate).
CompileResult<void> validate_cost_model(const ComputeCostModel& model);

/// Estimated cycles of one kernel command of a partitioned layout, from its output block (r rows, c
/// columns, e = r c elements) and its `worker_count` w. Work that splits by element gives each
/// worker ceil(e / w) elements; row-wise kernels give each worker ceil(r / w) rows:
///   matmul:             command + ceil(ceil(e / w) k / multiply-adds per cycle), k = the left
///                       block's columns (the K-chunk);
///   add, mul:           command + ceil(ceil(e / w) elementwise);
///   gelu:               command + ceil(ceil(e / w) gelu);
///   layer_norm:         command + ceil(ceil(r / w) (c per-element + per-row));
///   softmax:            command + ceil(ceil(r / w) (c per-element + per-row));
///   transpose, reshape, and every copy step: command + ceil(ceil(e / w) copy);
///   every add step (a partial sum added on): command + ceil(ceil(e / w) elementwise).
/// Absent for a command without blocks (a layout by size) or of an unknown operation.
std::optional<std::uint64_t> kernel_cycles(const KernelCommand& command, const ComputeCostModel& model);

/// One phase of the estimate.
struct PhaseEstimate {
  std::size_t phase = 0;
  bool exchange = false;
  /// The phase's length: the launch's cycles of an exchange phase, the slowest tile's of a compute
  /// phase. Absent when an exchange phase was not lowered or a compute phase is not modelled.
  std::optional<std::uint64_t> cycles;
  /// Compute: the tile with the most cycles. Exchange: the tile that moves the most words (sent
  /// and received; every program of a launch ends at its last cycle). The lowest on a tie; absent
  /// when no tile takes part, or when a compute phase is not modelled.
  std::optional<std::uint16_t> slowest_tile;
  /// Tiles that compute, or that send or receive.
  std::size_t busy_tiles = 0;

  friend bool operator==(const PhaseEstimate&, const PhaseEstimate&) = default;
};

/// The step's estimate and what the board could do at best.
struct StepEstimate {
  std::vector<PhaseEstimate> phases;
  /// Sum over compute phases; absent when any compute phase is not modelled.
  std::optional<std::uint64_t> compute_cycles;
  /// Sum over exchange phases; absent when the exchanges were not lowered.
  std::optional<std::uint64_t> exchange_cycles;
  /// Their sum, when both are known.
  std::optional<std::uint64_t> total_cycles;

  /// Multiply-adds of the compiled matrix products, and output elements of the other compiled
  /// arithmetic (add, mul, gelu, layer_norm, softmax); known with the graph only.
  std::optional<std::uint64_t> multiply_adds;
  std::optional<std::uint64_t> element_operations;
  /// The compute bound: the compiled arithmetic's cycles at the model's rates without the fixed
  /// command cost, spread evenly over `kMaxWorkers` workers on every tile of the tile count.
  std::optional<std::uint64_t> compute_bound;
  /// Words the exchanges deliver, counted at every receiving tile.
  std::uint64_t received_words = 0;
  /// The exchange bound: `received_words` spread evenly over the tile count, a tile receiving at
  /// most one word per cycle (a receive of k words lasts k cycles).
  std::uint64_t exchange_bound = 0;
  /// `total_cycles` over the larger bound, in hundredths (3025 is 30.25), rounded to nearest; absent
  /// when either is unknown or the larger bound is 0.
  std::optional<std::uint64_t> ratio_hundredths;

  /// Of `received_words`, the words of `Weight` tensors; known with the graph only.
  std::optional<std::uint64_t> weight_words_received;
  /// The communication bound, which does not depend on the plan: over the compiled matrix products,
  /// the sum of `product_receive_bound` on the tile count, a tile receiving at most one word per
  /// cycle, the products taken one after another. Known with the graph, for partitioned layouts
  /// (whose blocks spread every tensor over the tiles, the bound's premise); the other kinds add
  /// nothing to it.
  std::optional<std::uint64_t> communication_bound;
  /// The step's lower bound: `compute_bound` plus `communication_bound`.
  std::optional<std::uint64_t> step_bound;
  /// `total_cycles` over `step_bound` and over `compute_bound`, in hundredths, rounded to nearest;
  /// absent when either side is unknown or the bound is 0.
  std::optional<std::uint64_t> step_ratio_hundredths;
  std::optional<std::uint64_t> compute_ratio_hundredths;

  friend bool operator==(const StepEstimate&, const StepEstimate&) = default;
};

/// The least number of words some tile must receive to compute an [m, k] x [k, n] product on
/// `tiles` tiles, whatever the plan (the memory-independent bound of distributed matrix
/// multiplication): the busiest tile does at least F = m k n / tiles multiply-adds, and by the
/// Loomis-Whitney inequality it then reads projections a, b, c of the three matrices (at most their
/// sizes) with a b c >= F^2; the least a + b + c, less the tile's even share of one copy of the three
/// matrices ((m k + k n + m n) / tiles), rounded down, and never below 0. docs/cost-model.md gives
/// the three cases. Assumes one copy of every operand spread evenly when the step starts.
std::uint64_t product_receive_bound(std::uint64_t m, std::uint64_t k, std::uint64_t n, std::uint64_t tiles);

/// The estimate of `schedule`. `graph` (for the compute bound) and `exchanges` (the lowering of the
/// same schedule) may be null. Fails only with `validate_cost_model`'s message.
CompileResult<StepEstimate> estimate_step(const Schedule& schedule, const Graph* graph,
                                          const std::vector<LoweredExchangePhase>* exchanges,
                                          const ComputeCostModel& model);

/// "30.25" for 3025 hundredths.
std::string hundredths_text(std::uint64_t hundredths);

}  // namespace zarn_compiler
