/*
 * Builds a tensor graph in which tensor and op ids are their positions in `tensors` and `ops`.
 * Each `Graph` builder checks its operand ids and the shape rule of its kind, and only then
 * appends one `Op` and its Intermediate output tensor through `Graph::op`, so a failed call leaves
 * the graph unchanged. `validate` rechecks the structural invariants those builders keep.
 * `shape_rule_problem` replays a recorded op through its builder on a scratch graph to confirm the
 * stored output shape. `broadcasting_binary` inserts Broadcast ops so that operands of different
 * shapes meet `binary`'s equal-shape rule.
 */
#include "zarn_compiler/graph.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "zarn_compiler/layout.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_compiler {
namespace {

using zarn_platform::format;
using zarn_platform::ListOf;

// Serves both as the overflow bound in the products below and as the saturated count
// `Tensor::elements` reports when a shape's product does not fit.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Product of the entries, or nothing when it does not fit in 64 bits.
std::optional<std::size_t> checked_product(const std::vector<std::size_t>& shape) {
  // An empty shape yields 1. A zero extent skips the check and makes the product 0, and it stays 0
  // for every later extent.
  std::size_t product = 1;
  for (const auto extent : shape) {
    // Testing against max / extent before multiplying catches the wrap without performing it.
    // Example: for {2^32, 2^32} the running product is 2^32, which exceeds (2^64 - 1) / 2^32 =
    // 2^32 - 1, so the result is nullopt.
    if (extent != 0 && product > kSizeMax / extent) return std::nullopt;
    product *= extent;
  }
  return product;
}

// The permutation must name every axis in [0, rank) exactly once. Requiring size == rank and
// rejecting repeats is enough: {1, 0} passes for rank 2, while {0, 0} fails on `seen` and {0, 2}
// fails on range.
bool permutation_is_valid(const std::vector<std::size_t>& permutation, std::size_t rank) {
  if (permutation.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (const auto axis : permutation) {
    if (axis >= rank || seen[axis]) return false;
    seen[axis] = true;
  }
  return true;
}

// The equal-shape rule of every two-operand elementwise kind.
CompileResult<TensorId> binary(Graph& graph, std::string_view name, OpKind kind, TensorId left, TensorId right) {
  // Both ids are checked before either is used to index `tensors`.
  if (left >= graph.tensors.size() || right >= graph.tensors.size()) {
    return graph_error(format("{}: unknown input", name));
  }
  // Shapes must match exactly, with no implicit broadcasting; `broadcasting_binary` adds the
  // Broadcast ops that make them equal first.
  if (graph.tensors[left].shape != graph.tensors[right].shape) return graph_error(format("{}: binary shapes differ", name));
  // Copied because `op` takes the output shape by value and moves it into the new tensor.
  auto shape = graph.tensors[left].shape;
  return graph.op(name, std::move(kind), {left, right}, std::move(shape));
}

}  // namespace

// Saturates to kSizeMax rather than failing, so callers that must tell overflow apart use
// `byte_size`.
std::size_t Tensor::elements() const { return checked_product(shape).value_or(kSizeMax); }

std::optional<std::size_t> Tensor::byte_size() const {
  const auto count = checked_product(shape);
  const auto element = dtype_size(dtype);
  // Fails both when the element count overflows and when scaling it by the dtype's size would.
  if (!count || *count > kSizeMax / element) return std::nullopt;
  return *count * element;
}

TensorId Graph::tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // Taking the current size as the id keeps each id equal to its index, which `validate` checks.
  // Every tensor made here is F32.
  const TensorId id = tensors.size();
  tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string_view name, std::vector<std::size_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::size_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

CompileResult<TensorId> Graph::constant(std::string_view name, std::vector<std::size_t> shape, std::vector<float> values) {
  const auto count = checked_product(shape);
  // An overflowing shape can match no vector's size, so it is rejected with a fixed "more than
  // 2^64 - 1" text in place of the count. The tensor is appended only after this check.
  if (!count || *count != values.size()) {
    return graph_error(format("{}: a constant of shape {} holds {} values, not {}", name, ListOf{shape},
                              count ? std::to_string(*count) : std::string("more than 18446744073709551615"),
                              values.size()));
  }
  const TensorId id = tensor(name, std::move(shape), TensorKind::Constant, std::nullopt);
  // Values live in `constants` keyed by the new id; `validate` requires exactly one entry per
  // Constant tensor, sized to its shape.
  constants.emplace(id, std::move(values));
  return id;
}

// Only operand ids are checked here; the output shape is taken as given, so each builder must
// compute it. The output tensor shares the op's name and records the op id that is about to be
// used. Pushing the Op after creating it keeps `tensors[output].producer == id`.
CompileResult<TensorId> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs,
                                  std::vector<std::size_t> output_shape) {
  for (const auto operand : inputs) {
    if (operand >= tensors.size()) return graph_error(format("{}: unknown input", name));
  }
  const OpId id = ops.size();
  const TensorId output = tensor(name, std::move(output_shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::string(name), std::move(kind), std::move(inputs), output});
  return output;
}

CompileResult<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  if (left >= tensors.size() || right >= tensors.size()) return graph_error(format("{}: unknown input", name));
  const auto& left_shape = tensors[left].shape;
  const auto& right_shape = tensors[right].shape;
  // Both operands must be rank 2 with matching inner extents. Example: {4, 3} x {3, 5} gives {4,
  // 5}.
  if (left_shape.size() != 2 || right_shape.size() != 2 || left_shape[1] != right_shape[0]) {
    return graph_error(format("{}: incompatible matmul {} x {}", name, ListOf{left_shape}, ListOf{right_shape}));
  }
  return op(name, OpKind{OpKind::MatMul{}}, {left, right}, {left_shape[0], right_shape[1]});
}

CompileResult<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(*this, name, OpKind{OpKind::Add{}}, left, right);
}

CompileResult<TensorId> Graph::mul(std::string_view name, TensorId left, TensorId right) {
  return binary(*this, name, OpKind{OpKind::Mul{}}, left, right);
}

CompileResult<TensorId> Graph::sub(std::string_view name, TensorId left, TensorId right) {
  return binary(*this, name, OpKind{OpKind::Sub{}}, left, right);
}

CompileResult<TensorId> Graph::div(std::string_view name, TensorId left, TensorId right) {
  return binary(*this, name, OpKind{OpKind::Div{}}, left, right);
}

CompileResult<TensorId> Graph::maximum(std::string_view name, TensorId left, TensorId right) {
  return binary(*this, name, OpKind{OpKind::Maximum{}}, left, right);
}

CompileResult<TensorId> Graph::reshape(std::string_view name, TensorId input, std::vector<std::size_t> shape) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  // Counted without wrapping: a product past 2^64 - 1 equals no input's count.
  const auto count = [](const std::vector<std::size_t>& extents) -> std::optional<std::size_t> {
    std::size_t product = 1;
    for (const std::size_t extent : extents) {
      if (extent != 0 && product > SIZE_MAX / extent) return std::nullopt;
      product *= extent;
    }
    return product;
  };
  const auto from = count(tensors[input].shape);
  const auto to = count(shape);
  // Both counts are optionals, so they compare unequal when only one side overflowed.
  if (from != to) {
    const auto text = [](const std::optional<std::size_t>& value) {
      return value.has_value() ? std::to_string(value.value()) : std::string("more than 18446744073709551615");
    };
    return graph_error(format("{}: reshape changes the element count from {} to {}", name, text(from), text(to)));
  }
  // Copied because `shape` is moved into the Reshape kind and the output tensor needs its own.
  auto target = shape;
  return op(name, OpKind{OpKind::Reshape{std::move(shape)}}, {input}, std::move(target));
}

CompileResult<TensorId> Graph::transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  const auto& input_shape = tensors[input].shape;
  if (!permutation_is_valid(permutation, input_shape.size())) {
    return graph_error(format("{}: invalid transpose permutation", name));
  }
  std::vector<std::size_t> shape;
  shape.reserve(permutation.size());
  // Output axis i takes the input extent at permutation[i]. Example: input {2, 3, 4} with {2, 0,
  // 1} gives {4, 2, 3}.
  for (const auto axis : permutation) shape.push_back(input_shape[axis]);
  return op(name, OpKind{OpKind::Transpose{std::move(permutation)}}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  return layer_norm(name, input, epsilon, std::nullopt, std::nullopt);
}

// Operands are ordered input, then gamma, then beta if present. The kind records only presence
// flags, and `shape_rule_problem` uses them to recover which trailing operand is which.
CompileResult<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon,
                                          std::optional<TensorId> gamma, std::optional<TensorId> beta) {
  if (input >= tensors.size() || (gamma && *gamma >= tensors.size()) || (beta && *beta >= tensors.size())) {
    return graph_error(format("{}: unknown input", name));
  }
  auto shape = tensors[input].shape;
  std::vector<TensorId> operands{input};
  for (const auto& [operand, label] : {std::pair{gamma, "gamma"}, std::pair{beta, "beta"}}) {
    if (!operand) continue;
    const auto& extent = tensors[*operand].shape;
    // Each of gamma and beta must be rank 1 with the input's last extent; for input {8, 16} that
    // is {16}. A rank-0 input accepts neither, and its error reports the extent as 0.
    if (shape.empty() || extent != std::vector<std::size_t>{shape.back()}) {
      return graph_error(format("{}: layer_norm {} {} does not match the input's last extent {}", name, label,
                                ListOf{extent}, shape.empty() ? 0 : shape.back()));
    }
    operands.push_back(*operand);
  }
  return op(name, OpKind{OpKind::LayerNorm{epsilon, gamma.has_value(), beta.has_value()}}, std::move(operands),
            std::move(shape));
}

CompileResult<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  // The axis must be one of the input's own axes; the output keeps the input's shape.
  if (axis >= tensors[input].shape.size()) return graph_error(format("{}: softmax axis out of range", name));
  auto shape = tensors[input].shape;
  return op(name, OpKind{OpKind::Softmax{axis}}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::gelu(std::string_view name, TensorId input) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  auto shape = tensors[input].shape;
  return op(name, OpKind{OpKind::Gelu{}}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::batch_matmul(std::string_view name, TensorId left, TensorId right) {
  if (left >= tensors.size() || right >= tensors.size()) return graph_error(format("{}: unknown input", name));
  const auto& left_shape = tensors[left].shape;
  const auto& right_shape = tensors[right].shape;
  const std::size_t rank = left_shape.size();
  // A rank-2 right operand is shared by every batch.
  const bool shared = right_shape.size() == 2;
  // The order of these tests guards the indexing: rank < 3 and a right rank that is neither rank
  // nor 2 are rejected before right_shape.size() - 2 is used.
  if (rank < 3 || (right_shape.size() != rank && !shared) || left_shape[rank - 1] != right_shape[right_shape.size() - 2] ||
      (!shared && !std::equal(left_shape.begin(), left_shape.end() - 2, right_shape.begin()))) {
    return graph_error(format("{}: incompatible batch_matmul {} x {}", name, ListOf{left_shape}, ListOf{right_shape}));
  }
  // The output keeps every extent of the left operand except the last, which comes from the right.
  auto shape = left_shape;
  shape.back() = right_shape.back();
  return op(name, OpKind{OpKind::BatchMatMul{}}, {left, right}, std::move(shape));
}

CompileResult<TensorId> Graph::unary(std::string_view name, UnaryFunction function, TensorId input) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  auto shape = tensors[input].shape;
  return op(name, OpKind{OpKind::Unary{function}}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::scale(std::string_view name, TensorId input, float factor) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  auto shape = tensors[input].shape;
  return op(name, OpKind{OpKind::Scale{factor}}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::broadcast(std::string_view name, TensorId input, std::vector<std::size_t> shape,
                                         std::vector<std::size_t> dimensions) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  const auto& from = tensors[input].shape;
  // dimensions[axis] names the output axis that input axis `axis` lands on. Output axes that are
  // never named are new axes.
  bool valid = dimensions.size() == from.size();
  std::vector<bool> used(shape.size(), false);
  for (std::size_t axis = 0; valid && axis < dimensions.size(); ++axis) {
    const std::size_t to = dimensions[axis];
    // Each target axis may be named once, and the input extent must equal it or be 1. Example: {3}
    // into {2, 3} along {1} passes, while {3} along {0} fails because 3 != 2.
    valid = to < shape.size() && !used[to] && (from[axis] == shape[to] || from[axis] == 1);
    if (valid) used[to] = true;
  }
  if (!valid) {
    return graph_error(format("{}: cannot broadcast {} to {} along dimensions {}", name, ListOf{from}, ListOf{shape},
                              ListOf{dimensions}));
  }
  auto output_shape = shape;
  return op(name, OpKind{OpKind::Broadcast{std::move(shape), std::move(dimensions)}}, {input}, std::move(output_shape));
}

CompileResult<TensorId> Graph::reduce(std::string_view name, ReduceFunction function, TensorId input,
                                      std::vector<std::size_t> axes, bool keep_dims) {
  if (input >= tensors.size()) return graph_error(format("{}: unknown input", name));
  const auto& from = tensors[input].shape;
  std::vector<bool> reduced(from.size(), false);
  for (const std::size_t axis : axes) {
    // Axes must be distinct and in range; a repeated axis is caught by `reduced`.
    if (axis >= from.size() || reduced[axis]) {
      return graph_error(format("{}: reduction axes {} are not distinct axes of the rank {} input", name, ListOf{axes},
                                from.size()));
    }
    reduced[axis] = true;
  }
  // The Reduce kind stores its axes sorted, and `shape_rule_problem` rejects any record whose axes
  // are not.
  std::sort(axes.begin(), axes.end());
  std::vector<std::size_t> shape;
  // Unreduced axes are kept in order. Reduced ones become 1 under keep_dims and are dropped
  // otherwise. Example: {2, 3, 4} over {2, 0} gives {3}, or {1, 3, 1} with keep_dims.
  for (std::size_t axis = 0; axis < from.size(); ++axis) {
    if (!reduced[axis]) {
      shape.push_back(from[axis]);
    } else if (keep_dims) {
      shape.push_back(1);
    }
  }
  // Reducing every axis without keep_dims gives {1} rather than an empty shape, which `validate`
  // would reject.
  if (shape.empty()) shape.push_back(1);
  return op(name, OpKind{OpKind::Reduce{function, std::move(axes), keep_dims}}, {input}, std::move(shape));
}

void Graph::mark_output(TensorId id) {
  // An id that names no tensor has nothing to mark; listing it would only hand later stages an
  // index they cannot resolve.
  if (id >= tensors.size()) return;
  // Any kind is replaced, Input and Constant included. Marking the same id twice lists it twice in
  // `outputs`.
  tensors[id].kind = TensorKind::Output;
  outputs.push_back(id);
}

// Checks run over tensors, then ops, then constants, then outputs, and the first failure is
// returned. Shape rules are not checked here; that is `shape_rule_problem`'s job.
CompileResult<void> Graph::validate() const {
  for (std::size_t index = 0; index < tensors.size(); ++index) {
    const auto& t = tensors[index];
    bool has_zero_extent = false;
    for (const auto extent : t.shape) has_zero_extent = has_zero_extent || extent == 0;
    // A byte size beyond 64 bits is as unusable as an empty or zero-sized shape.
    if (t.id != index || t.shape.empty() || has_zero_extent || !t.byte_size()) {
      return graph_error(format("invalid tensor {}", t.name));
    }
  }
  for (std::size_t index = 0; index < ops.size(); ++index) {
    const auto& o = ops[index];
    bool invalid = o.id != index;
    for (const auto operand : o.inputs) invalid = invalid || operand >= tensors.size();
    // The range test comes first, so the `tensors[o.output]` lookup on the next line runs only for
    // an in-range output.
    invalid = invalid || o.output >= tensors.size();
    // Each op's output must point back to that op, which keeps ops and tensors one-to-one the way
    // `Graph::op` builds them.
    invalid = invalid || tensors[o.output].producer != std::optional<OpId>(index);
    if (invalid) return graph_error(format("invalid op {}", o.name));
  }
  for (const auto& [id, values] : constants) {
    // The id is printed because there is no tensor whose name could be shown.
    if (id >= tensors.size()) return graph_error(format("invalid tensor {}", id));
    const Tensor& t = tensors[id];
    // A constant must not be produced by an op, and its value count must equal the shape's
    // product.
    if (t.producer || values.size() != t.elements()) return graph_error(format("invalid tensor {}", t.name));
  }
  for (const Tensor& t : tensors) {
    if (t.kind == TensorKind::Constant && !constants.contains(t.id)) return graph_error(format("invalid tensor {}", t.name));
  }
  if (outputs.empty()) return graph_error("graph has no outputs");
  for (const auto output : outputs) {
    if (output >= tensors.size()) return graph_error(format("invalid output {}", output));
  }
  return {};
}

// Returns nullopt when the op satisfies its kind's rule, or else a message. The op's input and
// output ids must already index `graph.tensors` (as `validate` ensures), because they are used
// here unchecked.
std::optional<std::string> shape_rule_problem(const Graph& graph, const Op& op) {
  // The builder entry of the operation's kind, applied to tensors of the operands' shapes.
  Graph scratch;
  std::vector<TensorId> operands;
  operands.reserve(op.inputs.size());
  // Fresh Input tensors of the same shapes stand in for the operands, so only their shapes reach
  // the builder.
  for (const TensorId input : op.inputs) operands.push_back(scratch.input("operand", graph.tensors[input].shape));
  const std::size_t arity = std::visit(
      zarn_platform::overloaded{
          [](const OpKind::LayerNorm& norm) -> std::size_t { return std::size_t{1} + (norm.gamma ? 1U : 0U) + (norm.beta ? 1U : 0U); },
          []<typename Kind>(const Kind&) -> std::size_t {
            constexpr bool two = std::is_same_v<Kind, OpKind::MatMul> || std::is_same_v<Kind, OpKind::BatchMatMul> ||
                                 std::is_same_v<Kind, OpKind::Add> || std::is_same_v<Kind, OpKind::Mul> ||
                                 std::is_same_v<Kind, OpKind::Sub> || std::is_same_v<Kind, OpKind::Div> ||
                                 std::is_same_v<Kind, OpKind::Maximum>;
            return two ? 2 : 1;
          },
      },
      op.kind.value);
  // The count is checked before dispatch, so the builders below can index `operands[1]` and the
  // layer_norm operands without going out of range.
  if (operands.size() != arity) {
    return format("{} takes {} operand{}, the record has {}", operation_name(op.kind), arity, arity == 1 ? "" : "s",
                  operands.size());
  }
  const auto built = std::visit(
      zarn_platform::overloaded{
          [&](const OpKind::MatMul&) { return scratch.matmul(op.name, operands[0], operands[1]); },
          [&](const OpKind::BatchMatMul&) { return scratch.batch_matmul(op.name, operands[0], operands[1]); },
          [&](const OpKind::Add&) { return scratch.add(op.name, operands[0], operands[1]); },
          [&](const OpKind::Mul&) { return scratch.mul(op.name, operands[0], operands[1]); },
          [&](const OpKind::Sub&) { return scratch.sub(op.name, operands[0], operands[1]); },
          [&](const OpKind::Div&) { return scratch.div(op.name, operands[0], operands[1]); },
          [&](const OpKind::Maximum&) { return scratch.maximum(op.name, operands[0], operands[1]); },
          [&](const OpKind::Reshape& reshape) { return scratch.reshape(op.name, operands[0], reshape.shape); },
          [&](const OpKind::Transpose& transpose) { return scratch.transpose(op.name, operands[0], transpose.permutation); },
          [&](const OpKind::LayerNorm& norm) {
            std::size_t next = 1;
            // `next` walks past gamma only when it is present, so beta is read from operands[1] or
            // operands[2] to match the order `layer_norm` appends them.
            const std::optional<TensorId> gamma = norm.gamma ? std::optional<TensorId>(operands[next++]) : std::nullopt;
            const std::optional<TensorId> beta = norm.beta ? std::optional<TensorId>(operands[next]) : std::nullopt;
            return scratch.layer_norm(op.name, operands[0], norm.epsilon, gamma, beta);
          },
          [&](const OpKind::Softmax& softmax) { return scratch.softmax(op.name, operands[0], softmax.axis); },
          [&](const OpKind::Gelu&) { return scratch.gelu(op.name, operands[0]); },
          [&](const OpKind::Unary& unary) { return scratch.unary(op.name, unary.function, operands[0]); },
          [&](const OpKind::Scale& scale) { return scratch.scale(op.name, operands[0], scale.factor); },
          [&](const OpKind::Broadcast& broadcast) {
            return scratch.broadcast(op.name, operands[0], broadcast.shape, broadcast.dimensions);
          },
          [&](const OpKind::Reduce& reduce) -> CompileResult<TensorId> {
            // `reduce` sorts its axes itself and would accept an unsorted record silently, so the
            // stored order is checked here.
            if (!std::is_sorted(reduce.axes.begin(), reduce.axes.end())) {
              return graph_error(format("{}: reduction axes {} are not in ascending order", op.name, ListOf{reduce.axes}));
            }
            return scratch.reduce(op.name, reduce.function, operands[0], reduce.axes, reduce.keep_dims);
          },
      },
      op.kind.value);
  if (!built) return message(built.error());
  // The builder's output shape must equal the recorded one. Example: a MatMul recorded as {4, 3} x
  // {3, 5} with output {5, 4} fails here, since the builder gives {4, 5}.
  if (scratch.tensors[*built].shape != graph.tensors[op.output].shape) {
    return format("the output shape {} is not the builder's {}", ListOf{graph.tensors[op.output].shape},
                  ListOf{scratch.tensors[*built].shape});
  }
  return std::nullopt;
}

// Aligns the shapes from their last axes and treats missing leading axes as 1. At each axis the
// extents must match or one must be 1, and the result takes the other. Example: {3, 1, 5} and {4,
// 5} give {3, 4, 5}, while {2, 3} and {4, 3} give nullopt.
std::optional<std::vector<std::size_t>> broadcast_shape(const std::vector<std::size_t>& left,
                                                        const std::vector<std::size_t>& right) {
  const std::size_t rank = std::max(left.size(), right.size());
  std::vector<std::size_t> shape(rank);
  for (std::size_t from_end = 0; from_end < rank; ++from_end) {
    const std::size_t a = from_end < left.size() ? left[left.size() - 1 - from_end] : 1;
    const std::size_t b = from_end < right.size() ? right[right.size() - 1 - from_end] : 1;
    if (a != b && a != 1 && b != 1) return std::nullopt;
    shape[rank - 1 - from_end] = a == 1 ? b : a;
  }
  return shape;
}

CompileResult<TensorId> broadcasting_binary(Graph& graph, std::string_view name, const OpKind& kind, TensorId left,
                                            TensorId right) {
  if (left >= graph.tensors.size() || right >= graph.tensors.size()) return graph_error(format("{}: unknown input", name));
  const auto shape = broadcast_shape(graph.tensors[left].shape, graph.tensors[right].shape);
  if (!shape) return graph_error(format("{}: binary shapes differ", name));
  // Past the rule above nothing can fail: the broadcasts and the operation are all appended.
  TensorId operands[2] = {left, right};
  const char* sides[2] = {"left", "right"};
  for (std::size_t side = 0; side < 2; ++side) {
    const auto& from = graph.tensors[operands[side]].shape;
    // A side already of the common shape is used as is.
    if (from == *shape) continue;
    std::vector<std::size_t> dimensions(from.size());
    // Input axes map onto the trailing output axes. Example: {4, 5} into {3, 4, 5} gets dimensions
    // {1, 2}.
    for (std::size_t axis = 0; axis < from.size(); ++axis) dimensions[axis] = shape->size() - from.size() + axis;
    // Each Broadcast is named after the operation with a ".left" or ".right" suffix.
    auto broadcast = graph.broadcast(format("{}.{}", name, sides[side]), operands[side], *shape, std::move(dimensions));
    if (!broadcast) return broadcast;
    operands[side] = *broadcast;
  }
  // Both operands now have the common shape, so `binary`'s equal-shape rule holds.
  return binary(graph, name, kind, operands[0], operands[1]);
}

std::string_view unary_function_name(UnaryFunction function) {
  switch (function) {
    case UnaryFunction::Neg: return "neg";
    case UnaryFunction::Exp: return "exp";
    case UnaryFunction::Sqrt: return "sqrt";
    case UnaryFunction::Rsqrt: return "rsqrt";
    case UnaryFunction::Tanh: return "tanh";
    case UnaryFunction::Erf: return "erf";
    case UnaryFunction::Relu: return "relu";
    case UnaryFunction::Sigmoid: return "sigmoid";
    case UnaryFunction::GeluErf: return "gelu_erf";
  }
  // Reached only for a value that no case names; it falls back to the first function's name.
  return "neg";
}

std::string_view reduce_function_name(ReduceFunction function) {
  switch (function) {
    case ReduceFunction::Sum: return "reduce_sum";
    case ReduceFunction::Mean: return "reduce_mean";
    case ReduceFunction::Max: return "reduce_max";
  }
  // Reached only for a value that no case names; it falls back to the first function's name.
  return "reduce_sum";
}

}  // namespace zarn_compiler
