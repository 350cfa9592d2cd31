#pragma once
/// Host evaluation of any graph: the value of every marked output, computed from values for the
/// tensors that no operation computes (inputs and weights).
///
/// Each kind's arithmetic is written down in docs/evaluation.md. Where the host reference has the
/// operation, the evaluation uses the reference's functions (`matmul`, `layer_norm`, `softmax_rows`,
/// `gelu`), so its results are bit-identical to theirs; every other sum runs in a fixed order too,
/// so an evaluation is bit-for-bit repeatable. It runs on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/schedule.h"

namespace zarn_compiler {

/// The value of one tensor: its shape and its elements in row-major order (the last axis fastest).
struct TensorValue {
  std::vector<std::size_t> shape;
  std::vector<float> elements;

  friend bool operator==(const TensorValue&, const TensorValue&) = default;
};

/// Values by tensor id.
using TensorValues = std::map<TensorId, TensorValue>;

/// Most work an evaluation is run for: 2^34 units (about 17 billion multiply-adds, some six seconds
/// on one core of these machines). A matrix product counts its multiply-adds, every other
/// operation one unit per output element.
inline constexpr std::uint64_t kMaxEvaluationWork = std::uint64_t{1} << 34;

/// Most bytes of values an evaluation holds at once: 8 GiB (of a 24 GiB machine), counting the
/// values it is given, every computed tensor from its operation until its last reader, and the
/// outputs it returns.
inline constexpr std::uint64_t kMaxEvaluationBytes = std::uint64_t{8} << 30;

/// What an evaluation of a graph costs, known before anything is computed.
struct EvaluationCost {
  /// Multiply-adds of the matrix products plus the output elements of every other operation, over
  /// the operations the outputs depend on (saturating at 2^64 - 1).
  std::uint64_t work = 0;
  /// Most bytes of values held at once (see `kMaxEvaluationBytes`), saturating.
  std::uint64_t peak_bytes = 0;

  friend bool operator==(const EvaluationCost&, const EvaluationCost&) = default;
};

/// The tensors an evaluation of `graph` needs values for, in id order: those no operation computes
/// (inputs and weights) that the outputs depend on. An output that no operation computes is among
/// them; its value is its own. Constants carry their values and are not among them.
std::vector<TensorId> value_tensors(const Graph& graph);

/// The tensors whose values the host loads before a run, in id order: `value_tensors` and the
/// constants the outputs depend on.
std::vector<TensorId> loaded_tensors(const Graph& graph);

/// The work and memory of evaluating `graph`, after the checks `evaluate` makes of the graph itself
/// (validation, then every operation the outputs depend on against its kind's shape rule, in
/// operation order).
CompileResult<EvaluationCost> evaluation_cost(const Graph& graph);

/// The value of every tensor in `graph.outputs` (a tensor listed twice appears once). Fails with the
/// `Graph` case and the first problem, in this order:
/// - the graph's validation failure, unchanged;
/// - an operation the outputs depend on that breaks its kind's shape rule or reads a tensor that an
///   operation after it computes: "{operation}: ..." (docs/evaluation.md lists the texts);
/// - the cost over a bound: "evaluation would take {work} units of work; evaluate takes at most {}"
///   or "evaluation would hold {bytes} bytes of values at once; evaluate holds at most {}";
/// - a value whose key names no tensor, or a tensor that an operation computes;
/// - a tensor of `value_tensors` without a value;
/// - a value whose shape differs from its tensor's, or whose elements do not fill its shape.
/// Values for tensors the outputs do not depend on are checked the same way and otherwise unused.
CompileResult<TensorValues> evaluate(const Graph& graph, const TensorValues& values);

/// The order in which a compilation sums a matrix product whose K it splits across tiles: K in
/// ranges [k_bounds[i], k_bounds[i + 1]) from 0 to K, each range's sum in increasing k from +0.0,
/// then the ranges' sums added in order (the first taken as it is), or, `pairwise`, as the sum of
/// the first half of the ranges (ceil(ranges / 2), summed pairwise) plus the sum of the rest (a
/// single range its own sum). docs/evaluation.md.
struct SummationOrder {
  OpId op = 0;
  std::vector<std::size_t> k_bounds;
  bool pairwise = false;
  friend bool operator==(const SummationOrder&, const SummationOrder&) = default;
};
using SummationOrders = std::vector<SummationOrder>;

/// `evaluate`, with the products `orders` names summed in their order (as compiled); every other
/// product in increasing k. Fails as `evaluate` does, and (Graph) with "{operation}: a summation
/// order for an operation that is not a matrix product" or "{operation}: summation order bounds
/// {bounds} do not rise from 0 to K = {k}".
CompileResult<TensorValues> evaluate(const Graph& graph, const TensorValues& values, const SummationOrders& orders);

/// How far a product summed in its order lies from the same product summed in increasing k, on the
/// operands the as-compiled evaluation gives it: the largest absolute difference of an element, and
/// the largest ratio of a difference to its bound 2 gamma_K sum_k |x_k w_k| (gamma_K = K u / (1 -
/// K u), u = 2^-24: each order's error from the exact sum is at most gamma_K sum |x_k w_k|).
struct SummationDifference {
  OpId op = 0;
  double largest = 0.0;
  double largest_share_of_bound = 0.0;
  friend bool operator==(const SummationDifference&, const SummationDifference&) = default;
};

/// The summation orders of a partitioned schedule's products summed across tiles: every product
/// whose compute phases add partial sums (`KernelStep::Add`), its K-ranges where its right
/// operand's blocks start (the blocks its tiles hold), pairwise when partial sums are added onto
/// partial sums (an add whose output lies beyond the tile's block of the product), by operation.
/// Empty for other schedules.
SummationOrders summation_orders(const Schedule& schedule, const Graph& graph);

/// One entry per order, in the orders' order. Fails as `evaluate` with `orders` does.
CompileResult<std::vector<SummationDifference>> summation_differences(const Graph& graph, const TensorValues& values,
                                                                      const SummationOrders& orders);

/// Deterministic values for every tensor of `value_tensors`, so that any graph can be evaluated
/// without data. Element i of tensor t is a hash of (t, i): k / 2^23 - 1 with k the top 24 bits of
/// splitmix64((t + 1) * 0x9E3779B97F4A7C15 + i * 0xD1B54A32D192ED03), so every row and every column
/// differs; a `Weight` of shape [d0, ..., dn] has it divided by 2 * sqrt(float(d0 * ... * d(n-1))),
/// so that products stay near their operands' scale and the encoder's softmax spreads (it has no
/// 1/sqrt(d) scaling). docs/evaluation.md gives the figures. Precondition: the graph validates.
TensorValues deterministic_values(const Graph& graph);

}  // namespace zarn_compiler
