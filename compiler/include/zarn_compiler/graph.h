#pragma once
/// The dataflow graph: tensors, operations, the builder entries with their shape rules, and
/// validation.
///
/// The builder only appends, so ids are list indexes that stay valid for the graph's lifetime and
/// the operation list is always in an order where every operation follows the producers of its
/// operands.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn_compiler/error.h"

namespace zarn_compiler {

/// Index of a tensor in `Graph::tensors`.
using TensorId = std::size_t;
/// Index of an operation in `Graph::ops`.
using OpId = std::size_t;

/// Element type; single precision is the only one.
enum class DType : std::uint8_t { F32 };

/// Size of one element in bytes (4 for F32).
constexpr std::size_t dtype_size(DType) { return 4; }

/// `Constant`: a tensor without producer whose values the graph carries (`Graph::constants`).
enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output, Constant };

struct Tensor {
  TensorId id = 0;
  std::string name;
  DType dtype = DType::F32;
  /// Dimension sizes, outermost first.
  std::vector<std::size_t> shape;
  TensorKind kind = TensorKind::Input;
  /// The operation whose output this tensor is; absent for inputs and weights.
  std::optional<OpId> producer;

  /// Product of the shape's entries (1 for an empty shape), saturating at SIZE_MAX instead of
  /// wrapping. Validation rejects every tensor whose `byte_size` does not fit, so past validation
  /// the value is exact.
  std::size_t elements() const;

  /// `elements()` times the element size, or nothing when the exact value does not fit in 64 bits.
  std::optional<std::size_t> byte_size() const;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

/// The functions of the one-operand elementwise kind `Unary` (docs/evaluation.md gives each one's
/// arithmetic).
enum class UnaryFunction : std::uint8_t { Neg, Exp, Sqrt, Rsqrt, Tanh, Erf, Relu, Sigmoid, GeluErf };

/// What a `Reduce` computes over its axes.
enum class ReduceFunction : std::uint8_t { Sum, Mean, Max };

/// The operation kinds and their payloads.
struct OpKind {
  struct MatMul {
    friend bool operator==(const MatMul&, const MatMul&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Mul {
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Reshape {
    std::vector<std::size_t> shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
  };
  /// Operands: the input, then `gamma` (multiplies) and `beta` (adds) when present, each of the
  /// input's last extent.
  struct LayerNorm {
    float epsilon;
    bool gamma = false;
    bool beta = false;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Softmax {
    std::size_t axis;
    friend bool operator==(const Softmax&, const Softmax&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };

  /// [..., m, k] x [..., k, n] -> [..., m, n] with equal leading extents, one product per batch; a
  /// rank-2 right operand [k, n] is every batch's.
  struct BatchMatMul {
    friend bool operator==(const BatchMatMul&, const BatchMatMul&) = default;
  };
  struct Sub {
    friend bool operator==(const Sub&, const Sub&) = default;
  };
  struct Div {
    friend bool operator==(const Div&, const Div&) = default;
  };
  struct Maximum {
    friend bool operator==(const Maximum&, const Maximum&) = default;
  };
  struct Unary {
    UnaryFunction function = UnaryFunction::Neg;
    friend bool operator==(const Unary&, const Unary&) = default;
  };
  /// Every element times `factor`.
  struct Scale {
    float factor = 1.0f;
    friend bool operator==(const Scale&, const Scale&) = default;
  };
  /// The input under the output `shape`: input axis i is output axis dimensions[i], of equal extent
  /// or of extent 1 (repeated along it); the output's other axes repeat the whole input.
  struct Broadcast {
    std::vector<std::size_t> shape;
    std::vector<std::size_t> dimensions;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
  };
  /// `function` over the input's `axes` (distinct, ascending); with `keep_dims` the reduced axes stay
  /// as extent 1, else they are dropped (all of them: the output is [1]).
  struct Reduce {
    ReduceFunction function = ReduceFunction::Sum;
    std::vector<std::size_t> axes;
    bool keep_dims = false;
    friend bool operator==(const Reduce&, const Reduce&) = default;
  };

  std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu, BatchMatMul, Sub, Div, Maximum, Unary,
               Scale, Broadcast, Reduce>
      value;

  friend bool operator==(const OpKind&, const OpKind&) = default;
};

struct Op {
  OpId id = 0;
  std::string name;
  OpKind kind;
  /// Operands in order: left then right for the two-operand kinds, the input then gamma and beta
  /// (those present) for a layer norm, otherwise the one input.
  std::vector<TensorId> inputs;
  TensorId output = 0;

  friend bool operator==(const Op&, const Op&) = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  /// Marked outputs in marking order; a tensor marked twice is listed twice.
  std::vector<TensorId> outputs;
  /// The values of the constants, by tensor: every element, in row-major order.
  std::map<TensorId, std::vector<float>> constants;

  friend bool operator==(const Graph&, const Graph&) = default;

  // Builder entries. A failed entry appends nothing.

  /// Appends an `Input` tensor. The shape is checked only by `validate`.
  TensorId input(std::string_view name, std::vector<std::size_t> shape);
  /// Appends a `Weight` tensor.
  TensorId weight(std::string_view name, std::vector<std::size_t> shape);
  /// Appends a `Constant` tensor carrying `values`; "{name}: a constant of shape [..] holds {n}
  /// values, not {m}" when their count is not the shape's element count.
  CompileResult<TensorId> constant(std::string_view name, std::vector<std::size_t> shape, std::vector<float> values);

  /// [m, k] x [k, n] -> [m, n]; "{name}: incompatible matmul [..] x [..]" otherwise.
  CompileResult<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  /// Elementwise sum of two equal shapes; "{name}: binary shapes differ" otherwise.
  CompileResult<TensorId> add(std::string_view name, TensorId left, TensorId right);
  /// Elementwise product of two equal shapes, by the same rule and message as `add`.
  CompileResult<TensorId> mul(std::string_view name, TensorId left, TensorId right);
  /// The input's elements under another shape with the same element count; "{name}: reshape changes
  /// the element count from {input's} to {shape's}" otherwise (a count past 2^64 - 1 reads
  /// "more than 18446744073709551615").
  CompileResult<TensorId> reshape(std::string_view name, TensorId input, std::vector<std::size_t> shape);
  /// Output entry i is input shape[permutation[i]]; the permutation must be one of 0..r-1.
  CompileResult<TensorId> transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation);
  CompileResult<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
  /// With `gamma` and `beta` (either may be absent), each of shape [last extent of the input]:
  /// "{name}: layer_norm gamma [..] does not match the input's last extent {n}" (or beta) otherwise.
  CompileResult<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon, std::optional<TensorId> gamma,
                                     std::optional<TensorId> beta);
  /// `axis` must be smaller than the input's number of dimensions.
  CompileResult<TensorId> softmax(std::string_view name, TensorId input, std::size_t axis);
  CompileResult<TensorId> gelu(std::string_view name, TensorId input);

  /// [..., m, k] x [..., k, n] -> [..., m, n], both of rank 3 or more with equal leading extents,
  /// or [..., m, k] x [k, n] (one right matrix for every batch); "{name}: incompatible batch_matmul
  /// [..] x [..]" otherwise.
  CompileResult<TensorId> batch_matmul(std::string_view name, TensorId left, TensorId right);
  /// `sub`, `div`, `maximum`: the equal-shape rule and message of `add`.
  CompileResult<TensorId> sub(std::string_view name, TensorId left, TensorId right);
  CompileResult<TensorId> div(std::string_view name, TensorId left, TensorId right);
  CompileResult<TensorId> maximum(std::string_view name, TensorId left, TensorId right);
  /// Any shape; the output has the input's shape.
  CompileResult<TensorId> unary(std::string_view name, UnaryFunction function, TensorId input);
  CompileResult<TensorId> scale(std::string_view name, TensorId input, float factor);
  /// "{name}: cannot broadcast [..] to [..] along dimensions [..]" unless `dimensions` has one
  /// distinct entry per input axis, each an axis of `shape` whose extent equals the input's or
  /// the input's is 1.
  CompileResult<TensorId> broadcast(std::string_view name, TensorId input, std::vector<std::size_t> shape,
                                    std::vector<std::size_t> dimensions);
  /// "{name}: reduction axes [..] are not distinct axes of the rank r input" unless every axis is
  /// below the rank and none repeats; the axes are kept sorted. No axes reduce nothing (a copy).
  CompileResult<TensorId> reduce(std::string_view name, ReduceFunction function, TensorId input,
                                 std::vector<std::size_t> axes, bool keep_dims);

  /// Sets the tensor's kind to `Output` and lists it in `outputs`. An id that names no tensor
  /// changes nothing.
  void mark_output(TensorId tensor);

  // The general steps under the entries above, for kinds no entry creates (`Mul`, `Reshape`).

  /// Appends one tensor and returns its id.
  TensorId tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                  std::optional<OpId> producer);
  /// Checks the operand ids, then appends the operation and its output tensor (named like the
  /// operation) and returns the output's id.
  CompileResult<TensorId> op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                             std::vector<std::size_t> output_shape);

  /// Checks the records' consistency and reports the first violation: "invalid tensor {name}",
  /// "invalid op {name}", "graph has no outputs", "invalid output {id}". A constant's tensor has no
  /// producer and as many values as elements, and only constants carry values ("invalid tensor").
  CompileResult<void> validate() const;
};

/// Where an operation of a valid graph breaks the shape rule of its kind's builder entry (graph
/// records can hold what the builder refuses): "{kind} takes {n} operand(s), the record has {m}",
/// the builder entry's message, or "the output shape [..] is not the builder's [..]". Nothing when
/// the builder would have made the same operation. Precondition: `graph.validate()` succeeds and
/// `op` is one of its operations.
std::optional<std::string> shape_rule_problem(const Graph& graph, const Op& op);

/// The shape two operands broadcast to by NumPy's rule (aligned at their last axes, each pair of
/// extents equal or one of them 1), or nothing when they do not.
std::optional<std::vector<std::size_t>> broadcast_shape(const std::vector<std::size_t>& left,
                                                        const std::vector<std::size_t>& right);

/// A two-operand elementwise operation (`kind` one of Add, Sub, Mul, Div, Maximum) whose operands
/// may differ in shape by NumPy's rule: an operand of another shape is first broadcast to the
/// common shape by an operation named "{name}.left" or "{name}.right". Shapes that do not
/// broadcast fail with "{name}: binary shapes differ". Graph files' steps and Python build with it.
CompileResult<TensorId> broadcasting_binary(Graph& graph, std::string_view name, const OpKind& kind, TensorId left,
                                            TensorId right);

/// The name of a unary function ("neg", "exp", "sqrt", "rsqrt", "tanh", "erf", "relu", "sigmoid",
/// "gelu_erf") and of a reduction ("reduce_sum", "reduce_mean", "reduce_max").
std::string_view unary_function_name(UnaryFunction function);
std::string_view reduce_function_name(ReduceFunction function);

}  // namespace zarn_compiler
