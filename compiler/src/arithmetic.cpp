/*
 * Scalar and index arithmetic for evaluating a graph element by element: the binary and unary
 * float functions, a per-column scale and shift, the map from an output element of a transpose or
 * broadcast back to its input element, and reductions over chosen axes. Two index helpers convert
 * between a flat row-major index and its per-axis digits. A reduction finds an output's sources by
 * setting every reduced axis of its index to 0, then stepping an odometer over those axes. Sums
 * are folded in that source order, so the order fixes the rounding.
 */
#include "zarn_compiler/arithmetic.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "invariant.h"
#include "zarn_platform/overloaded.h"

namespace zarn_compiler {
namespace {

/// The row-major digits of `flat` in `shape`.
std::vector<std::uint64_t> digits_of(std::uint64_t flat, const std::vector<std::size_t>& shape) {
  // Digits are peeled from the last axis, which moves fastest: shape {2, 3} and flat 4 give 4 % 3
  // = 1, then 1 % 2 = 1, so {1, 1}; any part of `flat` past the shape's element count is dropped.
  std::vector<std::uint64_t> index(shape.size());
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    index[axis] = flat % shape[axis];
    flat /= shape[axis];
  }
  return index;
}

// The inverse of `digits_of`: {1, 1} in {2, 3} gives (0 * 2 + 1) * 3 + 1 = 4; an empty shape gives
// 0.
std::uint64_t flat_of(const std::vector<std::uint64_t>& index, const std::vector<std::size_t>& shape) {
  std::uint64_t flat = 0;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) flat = flat * shape[axis] + index[axis];
  return flat;
}

}  // namespace

// True for Add, Sub, Mul, Div and Maximum only, the kinds `binary_value` can evaluate.
bool is_binary_elementwise(const OpKind& kind) {
  return std::visit(
      []<typename Kind>(const Kind&) {
        return std::is_same_v<Kind, OpKind::Add> || std::is_same_v<Kind, OpKind::Sub> ||
               std::is_same_v<Kind, OpKind::Mul> || std::is_same_v<Kind, OpKind::Div> ||
               std::is_same_v<Kind, OpKind::Maximum>;
      },
      kind.value);
}

float binary_value(const OpKind& kind, float left, float right) {
  return std::visit(
      [&]<typename Kind>(const Kind&) -> float {
        if constexpr (std::is_same_v<Kind, OpKind::Add>) return left + right;
        if constexpr (std::is_same_v<Kind, OpKind::Sub>) return left - right;
        if constexpr (std::is_same_v<Kind, OpKind::Mul>) return left * right;
        if constexpr (std::is_same_v<Kind, OpKind::Div>) return left / right;
        // A NaN on either side gives NaN; on equal values the left one is kept, so the maximum of
        // -0 and +0 is -0.
        if constexpr (std::is_same_v<Kind, OpKind::Maximum>) {
          if (std::isnan(left) || std::isnan(right)) return std::numeric_limits<float>::quiet_NaN();
          return left < right ? right : left;
        }
        // Reached by any kind that `is_binary_elementwise` rejects.
        detail::invariant_broken("binary_value of a kind that is not elementwise");
      },
      kind.value);
}

// 0.5x(1 + erf(x / sqrt 2)), with 0.70710678 standing for 1 / sqrt 2.
float gelu_erf(float value) { return (value * 0.5f) * (1.0f + std::erf(value * 0.70710678f)); }

float unary_value(UnaryFunction function, float value) {
  switch (function) {
    case UnaryFunction::Neg: return -value;
    case UnaryFunction::Exp: return std::exp(value);
    case UnaryFunction::Sqrt: return std::sqrt(value);
    case UnaryFunction::Rsqrt: return 1.0f / std::sqrt(value);
    case UnaryFunction::Tanh: return std::tanh(value);
    case UnaryFunction::Erf: return std::erf(value);
    // A NaN or -0 fails the test and passes through unchanged.
    case UnaryFunction::Relu: return value < 0.0f ? 0.0f : value;
    case UnaryFunction::Sigmoid: return 1.0f / (1.0f + std::exp(-value));
    case UnaryFunction::GeluErf: return gelu_erf(value);
  }
  return value;
}

// Each element's column is its index modulo `columns` (columns 3, index 4: column 1); an empty
// `gamma` or `beta` skips that step, and `columns` must be nonzero when `values` is not empty.
void apply_affine(std::span<float> values, std::size_t columns, std::span<const float> gamma, std::span<const float> beta) {
  for (std::size_t index = 0; index < values.size(); ++index) {
    const std::size_t column = index % columns;
    if (!gamma.empty()) values[index] = values[index] * gamma[column];
    if (!beta.empty()) values[index] = values[index] + beta[column];
  }
}

// Maps output element `flat` to the input element it copies. Transpose: output axis a is input
// axis permutation[a]; input {2, 3}, permutation {1, 0}, output flat 1 is digits {0, 1}, input {1,
// 0}, flat 3. Broadcast: an input axis of extent 1 reads 0, others read output axis
// dimensions[axis]. Any other kind maps `flat` to itself.
std::uint64_t rearranged_source(const Graph& graph, const Op& op, std::uint64_t flat) {
  const auto& out_shape = graph.tensors[op.output].shape;
  const auto& in_shape = graph.tensors[op.inputs[0]].shape;
  return std::visit(
      zarn_platform::overloaded{
          [&](const OpKind::Transpose& transpose) {
            const auto index = digits_of(flat, out_shape);
            std::vector<std::uint64_t> input_index(in_shape.size());
            for (std::size_t axis = 0; axis < out_shape.size(); ++axis) input_index[transpose.permutation[axis]] = index[axis];
            return flat_of(input_index, in_shape);
          },
          [&](const OpKind::Broadcast& broadcast) {
            const auto index = digits_of(flat, out_shape);
            std::vector<std::uint64_t> input_index(in_shape.size());
            for (std::size_t axis = 0; axis < in_shape.size(); ++axis) {
              input_index[axis] = in_shape[axis] == 1 ? 0 : index[broadcast.dimensions[axis]];
            }
            return flat_of(input_index, in_shape);
          },
          [&](const auto&) { return flat; },
      },
      op.kind.value);
}

namespace {

/// The input index of output element `flat`'s first source (every reduced axis at 0), and which
/// axes are reduced.
std::vector<std::uint64_t> first_source_index(const std::vector<std::size_t>& input_shape, const OpKind::Reduce& reduce,
                                              std::uint64_t flat) {
  std::vector<bool> reduced_axis(input_shape.size(), false);
  for (const std::size_t axis : reduce.axes) reduced_axis[axis] = true;
  // The output's flat index counts the kept axes only (a kept reduced axis has extent 1).
  std::vector<std::size_t> kept;
  for (std::size_t axis = 0; axis < input_shape.size(); ++axis) {
    if (!reduced_axis[axis]) kept.push_back(input_shape[axis]);
  }
  // Input {2, 3, 4} reduced on axis 1 keeps {2, 4}; flat 5 gives kept digits {1, 1} and index {1,
  // 0, 1}.
  const auto kept_index = digits_of(flat, kept);
  std::vector<std::uint64_t> index(input_shape.size(), 0);
  std::size_t next = 0;
  for (std::size_t axis = 0; axis < input_shape.size(); ++axis) {
    if (!reduced_axis[axis]) index[axis] = kept_index[next++];
  }
  return index;
}

}  // namespace

std::vector<std::uint64_t> reduced_sources(const std::vector<std::size_t>& input_shape, const OpKind::Reduce& reduce,
                                           std::uint64_t flat) {
  // The odometer steps the axes in their order in `reduce.axes`, the last listed fastest. Input
  // {2, 3, 4}, axis 1, flat 5 gives sources 13, 17, 21; no reduced axes gives the one source; a
  // reduced extent of 0 gives none.
  auto index = first_source_index(input_shape, reduce, flat);
  std::uint64_t count = 1;
  for (const std::size_t axis : reduce.axes) count *= input_shape[axis];
  std::vector<std::uint64_t> sources;
  sources.reserve(count);
  // An odometer over the reduced axes, the last fastest: ascending flat indexes.
  for (std::uint64_t done = 0; done < count; ++done) {
    sources.push_back(flat_of(index, input_shape));
    for (std::size_t position = reduce.axes.size(); position-- > 0;) {
      const std::size_t axis = reduce.axes[position];
      if (++index[axis] < input_shape[axis]) break;
      index[axis] = 0;
    }
  }
  return sources;
}

std::pair<std::uint64_t, std::uint64_t> reduced_source_span(const std::vector<std::size_t>& input_shape,
                                                            const OpKind::Reduce& reduce, std::uint64_t flat) {
  // The first and last sources only; the elements between them are not all sources (for 13 and 21,
  // 14 to 16 are not).
  auto index = first_source_index(input_shape, reduce, flat);
  const std::uint64_t first = flat_of(index, input_shape);
  for (const std::size_t axis : reduce.axes) index[axis] = input_shape[axis] - 1;
  return {first, flat_of(index, input_shape)};
}

float reduce_values(ReduceFunction function, std::span<const float> values) {
  if (function == ReduceFunction::Max) {
    // Starts below every number, so an empty span gives -infinity; the first NaN met is returned
    // at once.
    float largest = -std::numeric_limits<float>::infinity();
    for (const float value : values) {
      if (std::isnan(value)) return value;
      if (value > largest) largest = value;
    }
    return largest;
  }
  // Starting at -0 keeps a sum of only -0 values at -0 and makes an empty sum -0; an empty Mean
  // divides by 0 and gives NaN.
  float sum = -0.0f;
  for (const float value : values) sum = value + sum;
  if (function == ReduceFunction::Mean) return sum / static_cast<float>(values.size());
  return sum;
}

std::vector<float> reduced(std::span<const float> input, const std::vector<std::size_t>& input_shape,
                           const OpKind::Reduce& reduce) {
  std::uint64_t count = 1;
  for (const std::size_t axis : reduce.axes) count *= input_shape[axis];
  // One output per group of `count` sources; a reduced extent of 0 gives no outputs.
  const std::uint64_t outputs = count == 0 ? 0 : input.size() / count;
  std::vector<float> result(outputs);
  // Reused across outputs, so each output's sources are gathered without a new buffer.
  std::vector<float> folded;
  for (std::uint64_t flat = 0; flat < outputs; ++flat) {
    folded.clear();
    for (const std::uint64_t source : reduced_sources(input_shape, reduce, flat)) folded.push_back(input[source]);
    result[flat] = reduce_values(reduce.function, folded);
  }
  return result;
}

}  // namespace zarn_compiler
