#pragma once
/// The element arithmetic of the kinds beyond the encoder's, shared by the host evaluation and the
/// simulator's kernels so that both compute every element with the same operations in the same
/// order (docs/evaluation.md writes each one out).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zarn_compiler/graph.h"

namespace zarn_compiler {

/// Whether the kind is a two-operand elementwise one (Add, Sub, Mul, Div, Maximum).
bool is_binary_elementwise(const OpKind& kind);

/// One element of a two-operand elementwise kind: left + right, left - right, left * right,
/// left / right, or the larger (NaN when either is NaN; the left one when they compare equal).
/// Precondition: `is_binary_elementwise(kind)`.
float binary_value(const OpKind& kind, float left, float right);

/// One element of a unary function.
float unary_value(UnaryFunction function, float value);

/// The exact GELU: (x * 0.5) * (1 + erf(x * 0.70710678)).
float gelu_erf(float value);

/// Per row of `values` (rows x columns, normalised already): times gamma[c] when `gamma` is not
/// empty, then plus beta[c] when `beta` is not empty, each a separate rounding.
void apply_affine(std::span<float> values, std::size_t columns, std::span<const float> gamma, std::span<const float> beta);

/// The input element (row-major flat index) that output element `flat` of a reshape, transpose or
/// broadcast reads. Precondition: `op` is one of them, of a graph whose shape rules hold.
std::uint64_t rearranged_source(const Graph& graph, const Op& op, std::uint64_t flat);

/// The input elements (row-major flat indexes, ascending) that output element `flat` of a reduction
/// folds. Precondition: the operation's shape rule holds for `input_shape`.
std::vector<std::uint64_t> reduced_sources(const std::vector<std::size_t>& input_shape, const OpKind::Reduce& reduce,
                                           std::uint64_t flat);

/// The first and the last of `reduced_sources`, without listing them.
std::pair<std::uint64_t, std::uint64_t> reduced_source_span(const std::vector<std::size_t>& input_shape,
                                                            const OpKind::Reduce& reduce, std::uint64_t flat);

/// A reduction's fold of `values` in their order: a sum from -0.0 (x + sum), a mean (that sum
/// divided by the count), or a maximum from -infinity that a NaN ends as NaN.
float reduce_values(ReduceFunction function, std::span<const float> values);

/// A whole reduction of `input` (of `input_shape`), element by element.
std::vector<float> reduced(std::span<const float> input, const std::vector<std::size_t>& input_shape,
                           const OpKind::Reduce& reduce);

}  // namespace zarn_compiler
