/*
 * Runs a graph on the host as a reference. Starting from the graph's outputs, it finds the
 * operations and tensors they need and checks them. It then estimates the work and peak memory of
 * a run, refuses runs over fixed limits and checks the given values. Next it computes each needed
 * operation in list order, freeing each intermediate result after its last reader. A matrix
 * product can be summed in K-ranges given by a summation order; summation_orders derives these
 * orders from a schedule, and summation_differences measures how far the ranged sums land from the
 * plain ones against a rounding bound. deterministic_values supplies reproducible inputs and
 * weights for such runs.
 */
#include "zarn_compiler/evaluate.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "zarn_compiler/arithmetic.h"
#include "zarn_compiler/reference.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_compiler {
namespace {

using zarn_platform::format;
using zarn_platform::ListOf;

// Sums and products of sizes stick at this value instead of wrapping, so an overflowing cost still
// exceeds any limit.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // The a != 0 test avoids dividing by zero; for a = 2^33 and b = 2^32 the true product passes
  // 2^64, so the result is kSaturated.
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

// A plain product with no saturation; an empty shape gives 1, as for a scalar.
std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t count = 1;
  for (const std::size_t extent : shape) count *= extent;
  return count;
}

/// Which tensors the outputs depend on, and which operation (if any) computes each tensor.
struct Dependencies {
  // Indexed by tensor id: the operation whose output the tensor is, or nothing when no operation
  // writes it.
  std::vector<std::optional<OpId>> computed_by;
  // Tensors and operations reached by walking back from the outputs; operations that are not
  // needed are never checked, costed or run.
  std::vector<bool> needed_tensor;
  std::vector<bool> needed_op;
};

/// Precondition: the graph validates, so every id below indexes its list.
Dependencies dependencies(const Graph& graph) {
  Dependencies found{std::vector<std::optional<OpId>>(graph.tensors.size()), std::vector<bool>(graph.tensors.size()),
                     std::vector<bool>(graph.ops.size())};
  for (const Op& op : graph.ops) found.computed_by[op.output] = op.id;
  std::vector<TensorId> pending;
  for (const TensorId output : graph.outputs) {
    // Marking a tensor before pushing it keeps it on the stack at most once, even when outputs
    // repeat or operands are shared.
    if (!found.needed_tensor[output]) {
      found.needed_tensor[output] = true;
      pending.push_back(output);
    }
  }
  // A depth-first walk; a tensor that has no producer ends its branch.
  while (!pending.empty()) {
    const TensorId tensor = pending.back();
    pending.pop_back();
    const auto producer = found.computed_by[tensor];
    if (!producer) continue;
    found.needed_op[*producer] = true;
    for (const TensorId operand : graph.ops[*producer].inputs) {
      if (found.needed_tensor[operand]) continue;
      found.needed_tensor[operand] = true;
      pending.push_back(operand);
    }
  }
  return found;
}

/// The checks of the graph itself, shared by the cost estimate and the evaluation: validation, then
/// every operation the outputs depend on against its shape rule and the order of its operands.
CompileResult<Dependencies> checked_dependencies(const Graph& graph) {
  // Validation runs first so that dependencies can index by id without bounds checks.
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  Dependencies found = dependencies(graph);
  for (const Op& op : graph.ops) {
    if (!found.needed_op[op.id]) continue;
    if (auto problem = shape_rule_problem(graph, op)) return graph_error(format("{}: {}", op.name, *problem));
    for (const TensorId operand : op.inputs) {
      const auto producer = found.computed_by[operand];
      // Evaluation walks operations in list order, so an operand produced at or after its reader
      // would not exist yet when read; this check rejects that case instead of reading an empty
      // result.
      if (producer && *producer >= op.id) {
        return graph_error(format("{}: its operand {} is computed by operation {}, which comes after it",
                                  op.name, graph.tensors[operand].name, graph.ops[*producer].name));
      }
    }
  }
  return found;
}

// Units of work: a product counts its output elements times K, so [4, 8] by [8, 3] counts 12 × 8 =
// 96; a reduction counts its input elements; every other kind counts its output elements.
std::uint64_t operation_work(const Graph& graph, const Op& op) {
  const Tensor& output = graph.tensors[op.output];
  if (std::holds_alternative<OpKind::MatMul>(op.kind.value) || std::holds_alternative<OpKind::BatchMatMul>(op.kind.value)) {
    return saturating_product(output.elements(), graph.tensors[op.inputs[0]].shape.back());
  }
  // A reduction reads every input element once; everything else works per output element.
  if (std::holds_alternative<OpKind::Reduce>(op.kind.value)) return graph.tensors[op.inputs[0]].elements();
  return output.elements();
}

/// Bytes of a tensor's value, saturating (validation keeps every tensor's byte size in 64 bits).
std::uint64_t value_bytes(const Tensor& tensor) { return tensor.byte_size().value_or(kSaturated); }

/// For each tensor computed by a needed operation, the index of the last needed operation that
/// reads it (its own operation when none does).
std::vector<OpId> last_readers(const Graph& graph, const Dependencies& found) {
  // Operations are visited in id order, and checked_dependencies ensures readers come after
  // producers, so the running maximum ends on the last reader.
  std::vector<OpId> last(graph.tensors.size(), 0);
  for (const Op& op : graph.ops) {
    if (!found.needed_op[op.id]) continue;
    last[op.output] = op.id;
    for (const TensorId operand : op.inputs) last[operand] = std::max(last[operand], op.id);
  }
  return last;
}

/// The cost as `evaluate` will incur it: the values given (those it needs), then, walking the needed
/// operations in order, each result held from its operation until its last reader or, for an
/// output, to the end.
EvaluationCost cost_of(const Graph& graph, const Dependencies& found) {
  EvaluationCost cost;
  std::vector<bool> is_output(graph.tensors.size(), false);
  for (const TensorId output : graph.outputs) is_output[output] = true;
  std::uint64_t held = 0;
  // Given values count from the start, since evaluate reads them in place for the whole run.
  for (const Tensor& tensor : graph.tensors) {
    if (found.needed_tensor[tensor.id] && !found.computed_by[tensor.id]) {
      held = saturating_sum(held, value_bytes(tensor));
      // An output given as a value is returned as a copy.
      if (is_output[tensor.id]) held = saturating_sum(held, value_bytes(tensor));
    }
  }
  const auto last = last_readers(graph, found);
  std::vector<std::uint64_t> released(graph.ops.size(), 0);
  cost.peak_bytes = held;
  for (const Op& op : graph.ops) {
    if (!found.needed_op[op.id]) continue;
    cost.work = saturating_sum(cost.work, operation_work(graph, op));
    // The result is added before the peak is taken, so an operation's operands and its result
    // count together, as they coexist while it runs.
    held = saturating_sum(held, value_bytes(graph.tensors[op.output]));
    cost.peak_bytes = std::max(cost.peak_bytes, held);
    // Outputs are never released. Example: op 0 makes t1, and op 1 reads t1 and makes the output
    // t2; t1's bytes are queued at op 1, so the peak is the givens plus t1 plus t2, and t1 leaves
    // after op 1.
    if (!is_output[op.output]) released[last[op.output]] = saturating_sum(released[last[op.output]], value_bytes(graph.tensors[op.output]));
    // min keeps the subtraction from wrapping once held has saturated.
    held -= std::min(held, released[op.id]);
  }
  return cost;
}

// The kernels. Each writes a fresh result; sums run in the documented order.

std::vector<float> elementwise(const OpKind& kind, std::span<const float> left, std::span<const float> right) {
  // right is read at the same indexes as left, so it must hold at least as many elements.
  std::vector<float> result(left.size());
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = binary_value(kind, left[i], right[i]);
  return result;
}

/// Output element at multi-index o is input element at the index whose axis permutation[i] is o[i].
std::vector<float> transposed(std::span<const float> input, const std::vector<std::size_t>& input_shape,
                              const std::vector<std::size_t>& permutation) {
  const std::size_t rank = input_shape.size();
  std::vector<std::size_t> input_strides(rank, 1);
  // Row-major strides: the last axis has stride 1, and each earlier axis has the product of the
  // later extents.
  for (std::size_t axis = rank; axis-- > 1;) input_strides[axis - 1] = input_strides[axis] * input_shape[axis];
  std::vector<std::size_t> output_shape(rank);
  std::vector<std::size_t> strides(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    output_shape[axis] = input_shape[permutation[axis]];
    // strides[axis] is how far the source moves when output axis `axis` steps by one.
    strides[axis] = input_strides[permutation[axis]];
  }
  std::vector<float> output(input.size());
  // Example: input [2, 3] with permutation {1, 0} gives input strides [3, 1], output [3, 2] and
  // strides [1, 3]; each inner pass copies in[s] and in[s + 3], and then source advances by 1.
  const std::size_t inner_extent = output_shape[rank - 1];
  const std::size_t inner_stride = strides[rank - 1];
  // An odometer over every output axis but the last; the last runs in the inner loop.
  std::vector<std::size_t> index(rank, 0);
  std::size_t source = 0;
  for (std::size_t written = 0; written < output.size(); written += inner_extent) {
    for (std::size_t i = 0; i < inner_extent; ++i) output[written + i] = input[source + i * inner_stride];
    // Carry: step the next outer axis, and when it wraps, take back the distance it covered and
    // carry further out. For rank 1 this loop never runs, and one inner pass copies everything.
    for (std::size_t axis = rank - 1; axis-- > 0;) {
      source += strides[axis];
      if (++index[axis] < output_shape[axis]) break;
      source -= strides[axis] * output_shape[axis];
      index[axis] = 0;
    }
  }
  return output;
}

/// Softmax along `axis`: for every line along it, `softmax_rows`'s arithmetic (maximum folded with
/// fmax from -infinity in index order, exp(x - maximum), total from +0.0 in index order, division).
/// The last axis is `softmax_rows` itself; along another axis the lines of adjacent inner indexes
/// run side by side, each with its own maximum and total, so every element's value is the same.
std::vector<float> softmax(std::span<const float> input, const std::vector<std::size_t>& shape, std::size_t axis) {
  std::vector<float> output(input.begin(), input.end());
  const std::size_t extent = shape[axis];
  std::size_t inner = 1;
  for (std::size_t later = axis + 1; later < shape.size(); ++later) inner *= shape[later];
  // inner is 1 only when every axis after `axis` has extent 1 or there are none; the lines are
  // then contiguous rows.
  if (inner == 1) {
    softmax_rows(output, output.size() / extent, extent);
    return output;
  }
  // Example: shape [2, 3, 4] with axis 1 gives extent 3, inner 4 and outer 2; each block of 12
  // elements holds four lines with stride 4, one per lane.
  const std::size_t outer = output.size() / (extent * inner);
  std::vector<float> maximum(inner);
  std::vector<float> total(inner);
  for (std::size_t block = 0; block < outer; ++block) {
    float* const base = output.data() + block * extent * inner;
    // Maxima are reset for each block, because each block's lanes are different lines.
    std::fill(maximum.begin(), maximum.end(), -std::numeric_limits<float>::infinity());
    for (std::size_t along = 0; along < extent; ++along) {
      const float* const line = base + along * inner;
      for (std::size_t lane = 0; lane < inner; ++lane) maximum[lane] = std::fmax(maximum[lane], line[lane]);
    }
    std::fill(total.begin(), total.end(), 0.0f);
    for (std::size_t along = 0; along < extent; ++along) {
      float* const line = base + along * inner;
      for (std::size_t lane = 0; lane < inner; ++lane) {
        line[lane] = std::exp(line[lane] - maximum[lane]);
        // Each lane's total adds its exponentials in increasing `along` order, the same order a
        // row uses.
        total[lane] = line[lane] + total[lane];
      }
    }
    for (std::size_t along = 0; along < extent; ++along) {
      float* const line = base + along * inner;
      for (std::size_t lane = 0; lane < inner; ++lane) line[lane] = line[lane] / total[lane];
    }
  }
  return output;
}

/// A product summed in K-ranges: each range's sum in increasing k from +0.0, then the ranges' sums
/// added in order.
std::vector<float> range_sums(std::span<const float> left, std::span<const float> right, std::size_t rows,
                              std::size_t inner, std::size_t columns, const std::vector<std::size_t>& bounds,
                              std::size_t range) {
  // Example: inner 8, bounds {0, 3, 8} and range 1 give begin 3 and width 5.
  const std::size_t begin = bounds[range];
  const std::size_t width = bounds[range + 1] - begin;
  // Left's K-range is strided across rows, so it is copied into a dense [rows, width] matrix;
  // right's rows begin to begin + width are already contiguous.
  std::vector<float> part_left(rows * width);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(r * inner + begin), width,
                part_left.begin() + static_cast<std::ptrdiff_t>(r * width));
  }
  return matmul(part_left, right.subspan(begin * columns, width * columns), rows, width, columns);
}

/// The sums of ranges [first, last) added pairwise: the first ceil(half) ranges' sum plus the rest's.
std::vector<float> pairwise_sums(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                 std::size_t inner, std::size_t columns, const std::vector<std::size_t>& bounds,
                                 std::size_t first, std::size_t last) {
  // Precondition: last > first; a single range is its own sum.
  if (last - first == 1) return range_sums(left, right, rows, inner, columns, bounds, first);
  // The first half takes the extra range: five ranges split as three and two, and three split as
  // two and one.
  const std::size_t middle = first + (last - first + 1) / 2;
  std::vector<float> total = pairwise_sums(left, right, rows, inner, columns, bounds, first, middle);
  const std::vector<float> rest = pairwise_sums(left, right, rows, inner, columns, bounds, middle, last);
  for (std::size_t index = 0; index < total.size(); ++index) total[index] = total[index] + rest[index];
  return total;
}

std::vector<float> ranged_matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                 std::size_t inner, std::size_t columns, const std::vector<std::size_t>& bounds,
                                 bool pairwise) {
  // Validated bounds have at least two entries, so there is at least one range.
  if (pairwise) return pairwise_sums(left, right, rows, inner, columns, bounds, 0, bounds.size() - 1);
  std::vector<float> total;
  for (std::size_t range = 0; range + 1 < bounds.size(); ++range) {
    const auto part = range_sums(left, right, rows, inner, columns, bounds, range);
    if (range == 0) {
      // The first range's sum is copied rather than added onto zeros, so the total is exactly the
      // range sums added in order.
      total = part;
      continue;
    }
    for (std::size_t index = 0; index < total.size(); ++index) total[index] = total[index] + part[index];
  }
  return total;
}

std::vector<float> compute(const Graph& graph, const Op& op, const std::vector<std::span<const float>>& operands,
                           const SummationOrder* order) {
  // Every kind reads its first operand's shape: last_extent is K for products and the row length
  // for norms, and input_rows flattens all leading axes.
  const auto& input_shape = graph.tensors[op.inputs[0]].shape;
  const std::size_t last_extent = input_shape.back();
  const std::size_t input_rows = operands[0].size() / last_extent;
  const auto each = [&](auto&& function) {
    std::vector<float> result(operands[0].size());
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = function(operands[0][i]);
    return result;
  };
  return std::visit(
      zarn_platform::overloaded{
          [&](const OpKind::MatMul&) {
            const std::size_t columns = graph.tensors[op.inputs[1]].shape.back();
            if (order != nullptr) {
              // evaluate_observed rejects orders for anything but MatMul, so batch products always
              // sum plainly.
              return ranged_matmul(operands[0], operands[1], input_rows, last_extent, columns, order->k_bounds,
                                   order->pairwise);
            }
            return matmul(operands[0], operands[1], input_rows, last_extent, columns);
          },
          [&](const OpKind::BatchMatMul&) {
            const auto& right_shape = graph.tensors[op.inputs[1]].shape;
            // A rank-2 right operand is shared by every batch, so the batches flatten into one
            // product over all left rows.
            if (right_shape.size() == 2) return matmul(operands[0], operands[1], input_rows, last_extent, right_shape[1]);
            const std::size_t rows = input_shape[input_shape.size() - 2];
            const std::size_t columns = right_shape.back();
            // Otherwise each batch pairs its [rows, K] slice of the left with its own [K, columns]
            // slice of the right, and results are appended in batch order.
            const std::size_t batches = input_rows / rows;
            std::vector<float> result;
            result.reserve(batches * rows * columns);
            for (std::size_t batch = 0; batch < batches; ++batch) {
              const auto part = matmul(operands[0].subspan(batch * rows * last_extent, rows * last_extent),
                                       operands[1].subspan(batch * last_extent * columns, last_extent * columns), rows,
                                       last_extent, columns);
              result.insert(result.end(), part.begin(), part.end());
            }
            return result;
          },
          [&](const OpKind::Reshape&) { return std::vector<float>(operands[0].begin(), operands[0].end()); },
          [&](const OpKind::Transpose& transpose) {
            return transposed(operands[0], input_shape, transpose.permutation);
          },
          [&](const OpKind::Broadcast&) {
            std::vector<float> result(graph.tensors[op.output].elements());
            for (std::size_t i = 0; i < result.size(); ++i) result[i] = operands[0][rearranged_source(graph, op, i)];
            return result;
          },
          [&](const OpKind::LayerNorm& norm) {
            auto result = layer_norm(operands[0], input_rows, last_extent, norm.epsilon);
            // The operands after the input are gamma and then beta, each present only when the op
            // has it, so beta is operands[1] when there is no gamma.
            std::size_t next = 1;
            const std::span<const float> gamma = norm.gamma ? operands[next++] : std::span<const float>();
            const std::span<const float> beta = norm.beta ? operands[next] : std::span<const float>();
            apply_affine(result, last_extent, gamma, beta);
            return result;
          },
          [&](const OpKind::Softmax& along) { return softmax(operands[0], input_shape, along.axis); },
          [&](const OpKind::Gelu&) { return each([](float value) { return gelu(value); }); },
          [&](const OpKind::Unary& unary) {
            return each([&](float value) { return unary_value(unary.function, value); });
          },
          [&](const OpKind::Scale& scale) { return each([&](float value) { return value * scale.factor; }); },
          [&](const OpKind::Reduce& reduce) { return reduced(operands[0], input_shape, reduce); },
          [&](const auto&) { return elementwise(op.kind, operands[0], operands[1]); },
      },
      op.kind.value);
}

std::string tensor_label(const Tensor& tensor) { return format("tensor {} (id {})", tensor.name, tensor.id); }

}  // namespace

namespace detail {

/// Called with each operation the evaluation computes, its operands and its result.
using Observer = std::function<void(const Op&, const std::vector<std::span<const float>>&, std::span<const float>)>;

/// `evaluate` with `orders`, calling `observe` (when set) after each operation.
CompileResult<TensorValues> evaluate_observed(const Graph& graph, const TensorValues& values, const SummationOrders& orders,
                                              const Observer& observe);

}  // namespace detail

// The tensors a caller must supply: needed, not computed and not constants; an invalid graph gives
// an empty list.
std::vector<TensorId> value_tensors(const Graph& graph) {
  std::vector<TensorId> tensors;
  if (!graph.validate()) return tensors;
  const Dependencies found = dependencies(graph);
  for (const Tensor& tensor : graph.tensors) {
    if (found.needed_tensor[tensor.id] && !found.computed_by[tensor.id] && !graph.constants.contains(tensor.id)) {
      tensors.push_back(tensor.id);
    }
  }
  return tensors;
}

// Like value_tensors but including constants: every needed tensor that no operation computes.
std::vector<TensorId> loaded_tensors(const Graph& graph) {
  std::vector<TensorId> tensors;
  if (!graph.validate()) return tensors;
  const Dependencies found = dependencies(graph);
  for (const Tensor& tensor : graph.tensors) {
    if (found.needed_tensor[tensor.id] && !found.computed_by[tensor.id]) tensors.push_back(tensor.id);
  }
  return tensors;
}

// The cost without running: the same checks as evaluate, but no values are needed.
CompileResult<EvaluationCost> evaluation_cost(const Graph& graph) {
  auto found = checked_dependencies(graph);
  if (!found) return std::unexpected(found.error());
  return cost_of(graph, *found);
}

CompileResult<TensorValues> evaluate(const Graph& graph, const TensorValues& values) {
  // With no orders, every product sums plainly.
  return evaluate(graph, values, SummationOrders{});
}

CompileResult<TensorValues> evaluate(const Graph& graph, const TensorValues& values, const SummationOrders& orders) {
  return detail::evaluate_observed(graph, values, orders, nullptr);
}

CompileResult<std::vector<SummationDifference>> summation_differences(const Graph& graph, const TensorValues& values,
                                                                      const SummationOrders& orders) {
  std::vector<SummationDifference> differences;
  // One entry per order, in the same order, starting at zero; an order whose op is not needed
  // keeps zeros.
  for (const SummationOrder& order : orders) differences.push_back(SummationDifference{order.op, 0.0, 0.0});
  // 2^-24 is the unit roundoff of single precision.
  const double unit = std::ldexp(1.0, -24);
  const auto observe = [&](const Op& op, const std::vector<std::span<const float>>& operands, std::span<const float> result) {
    for (std::size_t index = 0; index < orders.size(); ++index) {
      if (orders[index].op != op.id) continue;
      // The op here is a MatMul, since evaluate_observed rejects orders for other kinds before any
      // op runs.
      const std::size_t inner = graph.tensors[op.inputs[0]].shape.back();
      const std::size_t rows = operands[0].size() / inner;
      const std::size_t columns = graph.tensors[op.inputs[1]].shape.back();
      // The plain sum, in increasing k, is the reference that the ranged result is compared
      // against.
      const auto plain = matmul(operands[0], operands[1], rows, inner, columns);
      // gamma = K u / (1 - K u) bounds the relative error of a K-term float sum; both sums lie
      // within gamma times the sum of |a b| of the exact value, so they differ by at most twice
      // that.
      const double gamma = static_cast<double>(inner) * unit / (1.0 - static_cast<double>(inner) * unit);
      SummationDifference& difference = differences[index];
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
          const double apart = std::fabs(double{result[r * columns + c]} - double{plain[r * columns + c]});
          difference.largest = std::max(difference.largest, apart);
          // Equal elements add nothing to the share, so the magnitude sum is skipped for them.
          if (apart == 0.0) continue;
          double magnitude = 0.0;
          for (std::size_t k = 0; k < inner; ++k) {
            magnitude += std::fabs(double{operands[0][r * inner + k]} * double{operands[1][k * columns + c]});
          }
          const double bound = 2.0 * gamma * magnitude;
          // A nonzero difference with a zero bound counts as infinitely far; a share above 1 means
          // the difference exceeds the bound.
          difference.largest_share_of_bound =
              std::max(difference.largest_share_of_bound, bound > 0.0 ? apart / bound : std::numeric_limits<double>::infinity());
        }
      }
    }
  };
  // An evaluation error is returned in place of the differences, which are only returned after a
  // complete run.
  auto evaluated = detail::evaluate_observed(graph, values, orders, observe);
  if (!evaluated) return std::unexpected(evaluated.error());
  return differences;
}

namespace detail {

CompileResult<TensorValues> evaluate_observed(const Graph& graph, const TensorValues& values, const SummationOrders& orders,
                                              const Observer& observe) {
  auto checked = checked_dependencies(graph);
  if (!checked) return std::unexpected(checked.error());
  const Dependencies& found = *checked;
  // The limits are checked before any value is read or any result is allocated.
  const EvaluationCost cost = cost_of(graph, found);
  if (cost.work > kMaxEvaluationWork) {
    return graph_error(format("evaluation would take {} units of work; evaluate takes at most {}", cost.work,
                              kMaxEvaluationWork));
  }
  if (cost.peak_bytes > kMaxEvaluationBytes) {
    return graph_error(format("evaluation would hold {} bytes of values at once; evaluate holds at most {}",
                              cost.peak_bytes, kMaxEvaluationBytes));
  }

  // Each given value must name a tensor that takes one: in range, not computed and not a constant.
  for (const auto& [id, value] : values) {
    if (id >= graph.tensors.size()) return graph_error(format("a value for tensor id {}, which the graph does not have", id));
    const Tensor& tensor = graph.tensors[id];
    if (const auto producer = found.computed_by[id]) {
      return graph_error(format("{} is computed by operation {}; it takes no value", tensor_label(tensor),
                                graph.ops[*producer].name));
    }
    if (graph.constants.contains(id)) {
      return graph_error(format("{} is a constant: the graph carries its values, it takes no other", tensor_label(tensor)));
    }
  }
  // Every needed tensor that no op or constant supplies must have a value; values for tensors that
  // are not needed still have their shapes checked but are never read.
  for (const Tensor& tensor : graph.tensors) {
    if (!found.needed_tensor[tensor.id] || found.computed_by[tensor.id] || graph.constants.contains(tensor.id)) continue;
    if (!values.contains(tensor.id)) return graph_error(format("no value for {}", tensor_label(tensor)));
  }
  for (const auto& [id, value] : values) {
    const Tensor& tensor = graph.tensors[id];
    if (value.shape != tensor.shape) {
      return graph_error(format("{} has shape {}; its value has shape {}", tensor_label(tensor), ListOf{tensor.shape},
                                ListOf{value.shape}));
    }
    // The element list is checked against the count separately, since a matching shape does not
    // ensure it.
    if (value.elements.size() != tensor.elements()) {
      return graph_error(format("the value of {} holds {} elements; its shape {} has {}", tensor_label(tensor),
                                value.elements.size(), ListOf{value.shape}, tensor.elements()));
    }
  }

  // Every operand is either given or the result of an earlier operation: results are held until their
  // last reader (outputs to the end), given values are read where they are.
  std::vector<bool> is_output(graph.tensors.size(), false);
  for (const TensorId output : graph.outputs) is_output[output] = true;
  const auto last = last_readers(graph, found);
  std::vector<std::vector<float>> results(graph.tensors.size());
  // Results, constants and given values are read in place through spans, so no operand is copied.
  const auto elements_of = [&](TensorId tensor) -> std::span<const float> {
    if (found.computed_by[tensor]) return results[tensor];
    if (const auto constant = graph.constants.find(tensor); constant != graph.constants.end()) return constant->second;
    return values.at(tensor).elements;
  };
  std::vector<const SummationOrder*> ranges(graph.ops.size(), nullptr);
  for (const SummationOrder& order : orders) {
    if (order.op >= graph.ops.size()) return graph_error(format("a summation order for operation {}, which the graph does not have", order.op));
    const Op& op = graph.ops[order.op];
    if (!std::holds_alternative<OpKind::MatMul>(op.kind.value)) {
      return graph_error(format("{}: a summation order for an operation that is not a matrix product", op.name));
    }
    const std::size_t k = graph.tensors[op.inputs[0]].shape.back();
    const auto& bounds = order.k_bounds;
    // Bounds must rise strictly from 0 to K: for K = 8, {0, 3, 8} passes, {0, 3, 3, 8} fails at
    // the repeated 3 and {3, 8} fails for not starting at 0.
    if (bounds.size() < 2 || bounds.front() != 0 || bounds.back() != k ||
        std::adjacent_find(bounds.begin(), bounds.end(), std::greater_equal<>()) != bounds.end()) {
      return graph_error(format("{}: summation order bounds {} do not rise from 0 to K = {}", op.name, ListOf{bounds}, k));
    }
    // A later order for the same op replaces an earlier one.
    ranges[order.op] = &order;
  }
  std::vector<std::span<const float>> operands;
  for (const Op& op : graph.ops) {
    if (!found.needed_op[op.id]) continue;
    // The operand list is reused across ops instead of being rebuilt.
    operands.clear();
    for (const TensorId operand : op.inputs) operands.push_back(elements_of(operand));
    results[op.output] = compute(graph, op, operands, ranges[op.id]);
    // The observer sees the operands before any of them is freed below.
    if (observe) observe(op, operands, results[op.output]);
    for (const TensorId operand : op.inputs) {
      // A result is freed only after the op that reads it last; outputs and given values are never
      // freed.
      if (found.computed_by[operand] && !is_output[operand] && last[operand] == op.id) {
        // Swapping with an empty vector releases the storage, which clear alone would keep, so
        // memory follows the release schedule that cost_of estimated.
        std::vector<float>().swap(results[operand]);
      }
    }
  }

  TensorValues outputs;
  for (const TensorId output : graph.outputs) {
    // An output listed twice is copied once.
    if (outputs.contains(output)) continue;
    const auto elements = elements_of(output);
    // Outputs are always copies, even when an output is a given value or a constant.
    outputs.emplace(output, TensorValue{graph.tensors[output].shape, std::vector<float>(elements.begin(), elements.end())});
  }
  return outputs;
}

}  // namespace detail

namespace {

float deterministic_element(TensorId tensor, std::uint64_t index) {
  // splitmix64 of the tensor's seed plus the element's position; the top 24 bits, centred, are
  // k / 2^23 - 1, exact in single precision.
  std::uint64_t z = (std::uint64_t{tensor} + 1) * 0x9E3779B97F4A7C15ull + index * 0xD1B54A32D192ED03ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // z >> 40 keeps 24 bits, from 0 to 2^24 - 1; after centring and scaling, every element lies in
  // [-1, 1).
  return (static_cast<float>(z >> 40) - 8388608.0f) * (1.0f / 8388608.0f);
}

}  // namespace

// Finds the K-ranges in which a schedule sums each matrix product, so that evaluate can replay
// that order.
SummationOrders summation_orders(const Schedule& schedule, const Graph& graph) {
  // Per product: whether it adds partial sums, and whether it adds any onto partial sums.
  std::map<OpId, bool> pairwise;
  // Per tile, the bytes of its block of a product's output (filled per product once it adds).
  std::map<std::uint16_t, std::uint64_t> block_bytes;
  // An id that no op has, so the first product always rebuilds block_bytes.
  OpId blocks_of = graph.ops.size();
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr || compute->op >= graph.ops.size()) continue;
    const Op& op = graph.ops[compute->op];
    // Only MatMul products whose right operand and output both have layouts are considered.
    if (!std::holds_alternative<OpKind::MatMul>(op.kind.value) || op.inputs[1] >= schedule.layouts.size() ||
        op.output >= schedule.layouts.size()) {
      continue;
    }
    for (const KernelCommand& command : compute->commands) {
      if (!command.blocks || command.blocks->step != KernelStep::Add) continue;
      // Any product with an Add command gets an entry, false at first; the entry becomes true when
      // an Add writes at or past the largest output block its tile holds, past the tile's own
      // block of sums.
      bool& onto_partial = pairwise[op.id];
      if (onto_partial) break;
      // block_bytes is rebuilt only when the product changes, so consecutive phases of one product
      // share it.
      if (blocks_of != op.id) {
        block_bytes.clear();
        for (const Block& block : schedule.layouts[op.output].blocks) {
          // A tile with several blocks keeps the bytes of its largest block, at four bytes per
          // element.
          block_bytes[block.tile] = std::max<std::uint64_t>(block_bytes[block.tile], std::uint64_t{block.rect.elements()} * 4);
        }
        blocks_of = op.id;
      }
      const auto own = block_bytes.find(command.tile);
      onto_partial = own != block_bytes.end() && command.blocks->output.offset >= own->second;
    }
  }
  SummationOrders orders;
  for (const auto& [id, onto_partial] : pairwise) {
    const Op& op = graph.ops[id];
    // K is always a bound, and each right-operand block's first row adds one; the set sorts and
    // drops duplicates, so K = 8 with blocks starting at rows 0, 4 and 4 gives {0, 4, 8}.
    std::set<std::size_t> bounds{graph.tensors[op.inputs[0]].shape.back()};
    for (const Block& block : schedule.layouts[op.inputs[1]].blocks) bounds.insert(block.rect.row_begin);
    // onto_partial selects pairwise adding of the range sums instead of adding them in order.
    orders.push_back(SummationOrder{op.id, std::vector<std::size_t>(bounds.begin(), bounds.end()), onto_partial});
  }
  return orders;
}

TensorValues deterministic_values(const Graph& graph) {
  TensorValues values;
  for (const TensorId id : value_tensors(graph)) {
    const Tensor& tensor = graph.tensors[id];
    const std::size_t count = element_count(tensor.shape);
    std::size_t rows = 1;
    for (std::size_t axis = 0; axis + 1 < tensor.shape.size(); ++axis) rows *= tensor.shape[axis];
    // Weights are divided by 2 sqrt(rows), where rows is the product of all axes but the last: a
    // [768, 3072] weight divides by about 55.4 and an [h] bias by 2, while other values stay in
    // [-1, 1).
    const float scale = tensor.kind == TensorKind::Weight ? 2.0f * std::sqrt(static_cast<float>(rows)) : 1.0f;
    TensorValue value{tensor.shape, std::vector<float>(count)};
    // Values depend only on the tensor id and the element index, so the same graph always gets the
    // same values.
    for (std::size_t i = 0; i < count; ++i) value.elements[i] = deterministic_element(id, i) / scale;
    values.emplace(id, std::move(value));
  }
  return values;
}

}  // namespace zarn_compiler
