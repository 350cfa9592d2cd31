/*
 * Reads a graph file in one of two forms and writes graphs back out. Form 1 is a list of steps:
 * StepReplay replays them one by one against the Graph builder, resolves each operand by id or by
 * a name created earlier, and records why a refused step failed. Form 2 is a complete record of
 * tensors, operations, outputs and constants, which read_graph_record fills in directly.
 * read_graph_file checks the top-level members and picks the form; its outer FileResult carries
 * file errors and its inner CompileResult carries a builder refusal. graph_json writes form 2
 * using the same name tables and member names the form 2 readers use, and read_graph_strategies
 * reads the optional strategies member separately.
 */
#include "zarn_files/graph_file.h"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "json_path.h"
#include "zarn_files/json_write.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_files {
namespace {

using zarn_compiler::CompileResult;
using zarn_compiler::Graph;
using zarn_compiler::Op;
using zarn_compiler::OpKind;
using zarn_compiler::Tensor;
using zarn_compiler::TensorId;
using zarn_compiler::TensorKind;
using zarn_platform::format;

// Tensor kind names by position. read_tensor casts the matched index to TensorKind, and
// tensor_kind_name indexes back by the enumerator's value, so this order must follow TensorKind's.
constexpr std::array<VariantCase, 5> kTensorKinds{{{"Input"}, {"Weight"}, {"Intermediate"}, {"Output"}, {"Constant"}}};
// Operation kind names in the order of OpKind's variant alternatives. op_kind_name indexes this by
// kind.value.index(), and read_op_kind switches on the matched position. The true flag is set on
// exactly the kinds for which read_op_kind reads a payload object and op_kind_json writes one;
// op_kind_json writes the others as their bare name.
constexpr std::array<VariantCase, 16> kOpKinds{{{"MatMul"},
                                                {"Add"},
                                                {"Mul"},
                                                {"Reshape", true},
                                                {"Transpose", true},
                                                {"LayerNorm", true},
                                                {"Softmax", true},
                                                {"Gelu"},
                                                {"BatchMatMul"},
                                                {"Sub"},
                                                {"Div"},
                                                {"Maximum"},
                                                {"Unary", true},
                                                {"Scale", true},
                                                {"Broadcast", true},
                                                {"Reduce", true}}};
// Indexed by a step's offset from Step::Neg, so the order must match Step from Neg to GeluErf. For
// example, Step::Tanh (19) minus Step::Neg (15) gives 4, Tanh. read_function also searches it by
// name when reading form 2.
constexpr std::array<zarn_compiler::UnaryFunction, 9> kUnaryFunctions{
    zarn_compiler::UnaryFunction::Neg,  zarn_compiler::UnaryFunction::Exp,  zarn_compiler::UnaryFunction::Sqrt,
    zarn_compiler::UnaryFunction::Rsqrt, zarn_compiler::UnaryFunction::Tanh, zarn_compiler::UnaryFunction::Erf,
    zarn_compiler::UnaryFunction::Relu, zarn_compiler::UnaryFunction::Sigmoid, zarn_compiler::UnaryFunction::GeluErf};
// Indexed by a step's offset from Step::ReduceSum: Step::ReduceMean (27) minus Step::ReduceSum
// (26) gives 1, Mean. read_function searches it by name in form 2.
constexpr std::array<zarn_compiler::ReduceFunction, 3> kReduceFunctions{
    zarn_compiler::ReduceFunction::Sum, zarn_compiler::ReduceFunction::Mean, zarn_compiler::ReduceFunction::Max};

/// The unary function or reduction a name ("exp", "reduce_mean") stands for.
template <typename Function, std::size_t N, typename Name>
FileResult<Function> read_function(const Node& node, const std::array<Function, N>& functions, Name&& name_of,
                                   std::string_view what) {
  std::string text;
  ZARN_FILES_ASSIGN(text, read_string(node));
  std::string known;
  // Linear search by name. The list of known names is complete, and used, only when no entry
  // matched, because a match returns at once.
  for (const Function function : functions) {
    if (name_of(function) == text) return function;
    // A separator goes before every name but the first, so the error lists all names
    // comma-separated.
    known += known.empty() ? "" : ", ";
    known += name_of(function);
  }
  return std::unexpected(error_at(node, format("unknown {} \"{}\" (one of {})", what, escaped_for_message(text), known)));
}
// The only element type. read_tensor checks dtype against it and stores nothing, and graph_json
// always writes F32.
constexpr std::array<VariantCase, 1> kDTypes{{{"F32"}}};

// The form 1 step kinds in the order of kSteps, because apply casts the matched kSteps index to
// Step. The Neg to GeluErf run and the ReduceSum to ReduceMax run are also offsets into
// kUnaryFunctions and kReduceFunctions, so a reorder has to be made in all three tables.
enum class Step : std::uint8_t {
  Input,
  Weight,
  MatMul,
  Add,
  Mul,
  Reshape,
  Transpose,
  LayerNorm,
  Softmax,
  Gelu,
  MarkOutput,
  BatchMatMul,
  Sub,
  Div,
  Maximum,
  Neg,
  Exp,
  Sqrt,
  Rsqrt,
  Tanh,
  Erf,
  Relu,
  Sigmoid,
  GeluErf,
  Scale,
  Broadcast,
  ReduceSum,
  ReduceMean,
  ReduceMax,
  Constant,
};
// Every step carries a payload object, mark_output included with its tensor member. The names and
// count match Step one for one: 30 entries.
constexpr std::array<VariantCase, 30> kSteps{{{"input", true},      {"weight", true},      {"matmul", true},
                                             {"add", true},        {"mul", true},         {"reshape", true},
                                             {"transpose", true},  {"layer_norm", true},  {"softmax", true},
                                             {"gelu", true},       {"mark_output", true}, {"batch_matmul", true},
                                             {"sub", true},        {"div", true},         {"maximum", true},
                                             {"neg", true},        {"exp", true},         {"sqrt", true},
                                             {"rsqrt", true},      {"tanh", true},        {"erf", true},
                                             {"relu", true},       {"sigmoid", true},     {"gelu_erf", true},
                                             {"scale", true},      {"broadcast", true},   {"reduce_sum", true},
                                             {"reduce_mean", true}, {"reduce_max", true}, {"constant", true}}};

/// The operation kind of a two-operand elementwise step.
OpKind binary_kind(Step step) {
  // Reached only for Add, Mul, Sub, Div and Maximum, because apply returns earlier for MatMul and
  // BatchMatMul. Add is handled by the default branch.
  switch (step) {
    case Step::Mul: return OpKind{OpKind::Mul{}};
    case Step::Sub: return OpKind{OpKind::Sub{}};
    case Step::Div: return OpKind{OpKind::Div{}};
    case Step::Maximum: return OpKind{OpKind::Maximum{}};
    default: return OpKind{OpKind::Add{}};
  }
}

// Shapes, axes, permutations and broadcast dimensions are all read as lists of unsigned numbers.
FileResult<std::vector<std::size_t>> read_dimensions(const Node& node) {
  return read_unsigned_list<std::size_t>(node);
}

FileResult<std::vector<float>> read_constant_values(const Node& node) {
  // The array is measured before any value is read, so an oversized constant is refused with
  // advice to use inputs or weights instead.
  const auto count = read_array(node);
  if (!count) return std::unexpected(count.error());
  if (count->size() > kMaxConstantValues) {
    return std::unexpected(error_at(node, format("a constant holds at most {} values, this one {}; give larger tensors as "
                                                 "inputs or weights (a values file)",
                                                 kMaxConstantValues, count->size())));
  }
  // The same bound applies again while each entry is read as a float.
  return read_list(node, read_float, kMaxConstantValues);
}

// ---- form 1 -------------------------------------------------------------------------------------

/// Replays form 1; knows the tensors created so far by name.
class StepReplay {
 public:
  // Without a failure string, builder refusals are still returned, but their explanation is
  // written nowhere.
  StepReplay() = default;
  /// `failed` receives where and why a builder rule fails: the step's path and the specifics.
  explicit StepReplay(std::string* failed) : failed_(failed) {}

  /// The outer result is the file's; the inner one a builder failure.
  FileResult<CompileResult<Graph>> run(const Node& steps_node) {
    // The number of steps is capped at kMaxGraphSteps when the array is read.
    std::vector<Node> steps;
    ZARN_FILES_ASSIGN(steps, read_array(steps_node, kMaxGraphSteps));
    for (const Node& step : steps) {
      auto applied = apply(step);
      if (!applied) return std::unexpected(applied.error());
      // A builder refusal is not a file error. It is returned inside the CompileResult, and the
      // text written to failed_ gives the file, the step's payload path and what the operands
      // broke.
      if (!*applied) {
        if (failed_ != nullptr) *failed_ = format("{}: {}: {}", step.file, failing_path_, failure_specifics());
        return CompileResult<Graph>(std::unexpected(applied->error()));
      }
      // Names are indexed only after a step succeeds, so a step can never refer to its own result
      // by name. Every tensor the step added, however many, is indexed from named_up_to_ on, and a
      // repeated name collects several ids.
      for (TensorId id = named_up_to_; id < graph_.tensors.size(); ++id) by_name_[graph_.tensors[id].name].push_back(id);
      named_up_to_ = graph_.tensors.size();
    }
    return CompileResult<Graph>(std::move(graph_));
  }

 private:
  /// A tensor id, or the name of exactly one tensor created so far.
  FileResult<TensorId> operand(const Object& object, std::string_view member) const {
    Node node;
    ZARN_FILES_ASSIGN(node, object.member(member));
    // A string is looked up among the names indexed so far. An unknown name is an error, and so is
    // a name carried by more than one tensor; that error lists the ids so the file can use one of
    // them instead.
    if (node.value->is_string()) {
      const auto& name = node.value->get_ref<const std::string&>();
      const auto found = by_name_.find(name);
      if (found == by_name_.end()) {
        return std::unexpected(error_at(node, format("no tensor named \"{}\" exists before this step", escaped_for_message(name))));
      }
      if (found->second.size() > 1) {
        return std::unexpected(error_at(node, format("the name \"{}\" is ambiguous: tensors {} carry it; use an id",
                                                     escaped_for_message(name), zarn_platform::ListOf{found->second})));
      }
      return found->second.front();
    }
    // Any other non-number, such as a bool or an object, is refused before read_unsigned sees it.
    if (!node.value->is_number()) {
      return std::unexpected(error_at(node, format("expected a tensor id or name, found {}", describe(*node.value))));
    }
    TensorId id = 0;
    ZARN_FILES_ASSIGN(id, read_unsigned<TensorId>(node));
    // Ids are checked against the tensors created so far: with 4 tensors, id 4 fails and the
    // message says 4 so far.
    if (id >= graph_.tensors.size()) {
      return std::unexpected(error_at(node, format("no tensor {} exists before this step ({} so far)", id, graph_.tensors.size())));
    }
    return id;
  }

  FileResult<CompileResult<TensorId>> apply(const Node& step) {
    VariantValue variant;
    // The step's single member names its kind, and its position in kSteps becomes the Step.
    ZARN_FILES_ASSIGN(variant, read_variant(step, "step", kSteps));
    const Node& body = variant.payload;
    const auto kind = static_cast<Step>(variant.index);
    // The path, kind, operands and payload are recorded before the builder runs so
    // failure_specifics can explain a refusal. They are reset here so nothing from the previous
    // step reaches that message.
    failing_path_ = body.path;
    step_kind_ = kind;
    operands_.clear();
    payload_.clear();
    // MarkOutput adds no tensor, so it is exempt from the tensor cap. Every other step is refused
    // once kMaxGraphTensors tensors exist.
    if (kind != Step::MarkOutput && graph_.tensors.size() >= kMaxGraphTensors) {
      return std::unexpected(error_at(step, format("a graph file may describe at most {} tensors", kMaxGraphTensors)));
    }
    Object object;
    std::string name;
    switch (kind) {
      case Step::Input:
      case Step::Weight: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "shape"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        std::vector<std::size_t> shape;
        ZARN_FILES_ASSIGN(shape, read_dimensions(*object.member("shape")));
        return CompileResult<TensorId>(kind == Step::Input ? graph_.input(name, std::move(shape))
                                                           : graph_.weight(name, std::move(shape)));
      }
      case Step::MatMul:
      case Step::BatchMatMul:
      case Step::Add:
      case Step::Mul:
      case Step::Sub:
      case Step::Div:
      case Step::Maximum: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "left", "right"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId left = 0;
        TensorId right = 0;
        ZARN_FILES_ASSIGN(left, operand(object, "left"));
        ZARN_FILES_ASSIGN(right, operand(object, "right"));
        // Operands are recorded only after both resolve, so failure_specifics can report their
        // ranks and extents.
        operands_ = {left, right};
        if (kind == Step::MatMul) return graph_.matmul(name, left, right);
        if (kind == Step::BatchMatMul) return graph_.batch_matmul(name, left, right);
        // Operands of different shapes are broadcast by NumPy's rule.
        return zarn_compiler::broadcasting_binary(graph_, name, binary_kind(kind), left, right);
      }
      case Step::Neg:
      case Step::Exp:
      case Step::Sqrt:
      case Step::Rsqrt:
      case Step::Tanh:
      case Step::Erf:
      case Step::Relu:
      case Step::Sigmoid:
      case Step::GeluErf: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        operands_ = {input};
        // Picks the function by offset: Step::Exp (16) minus Step::Neg (15) selects
        // kUnaryFunctions[1], Exp.
        return graph_.unary(name, kUnaryFunctions[static_cast<std::size_t>(kind) - static_cast<std::size_t>(Step::Neg)],
                            input);
      }
      case Step::Scale: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "factor"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        float factor = 0.0f;
        ZARN_FILES_ASSIGN(factor, object.float_member("factor"));
        operands_ = {input};
        return graph_.scale(name, input, factor);
      }
      case Step::Broadcast: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "shape", "dimensions"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        std::vector<std::size_t> shape;
        ZARN_FILES_ASSIGN(shape, read_dimensions(*object.member("shape")));
        std::vector<std::size_t> dimensions;
        ZARN_FILES_ASSIGN(dimensions, read_dimensions(*object.member("dimensions")));
        operands_ = {input};
        // The target shape and dimensions are kept for the Broadcast failure message.
        // second_payload_ is set and read for this step only.
        payload_ = shape;
        second_payload_ = dimensions;
        return graph_.broadcast(name, input, std::move(shape), std::move(dimensions));
      }
      case Step::ReduceSum:
      case Step::ReduceMean:
      case Step::ReduceMax: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "axes", "keep_dims"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        std::vector<std::size_t> axes;
        ZARN_FILES_ASSIGN(axes, read_dimensions(*object.member("axes")));
        bool keep_dims = false;
        ZARN_FILES_ASSIGN(keep_dims, read_bool(*object.member("keep_dims")));
        operands_ = {input};
        payload_ = axes;
        // Step::ReduceMax (28) minus Step::ReduceSum (26) selects kReduceFunctions[2], Max.
        return graph_.reduce(
            name, kReduceFunctions[static_cast<std::size_t>(kind) - static_cast<std::size_t>(Step::ReduceSum)], input,
            std::move(axes), keep_dims);
      }
      case Step::Constant: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "shape", "values"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        std::vector<std::size_t> shape;
        ZARN_FILES_ASSIGN(shape, read_dimensions(*object.member("shape")));
        std::vector<float> values;
        ZARN_FILES_ASSIGN(values, read_constant_values(*object.member("values")));
        // Constants record no operands, so a refusal here gets the generic message.
        return graph_.constant(name, std::move(shape), std::move(values));
      }
      case Step::Reshape: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "shape"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        std::vector<std::size_t> shape;
        ZARN_FILES_ASSIGN(shape, read_dimensions(*object.member("shape")));
        operands_ = {input};
        payload_ = shape;
        return graph_.reshape(name, input, std::move(shape));
      }
      case Step::Transpose: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "permutation"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        std::vector<std::size_t> permutation;
        ZARN_FILES_ASSIGN(permutation, read_dimensions(*object.member("permutation")));
        operands_ = {input};
        payload_ = permutation;
        return graph_.transpose(name, input, std::move(permutation));
      }
      case Step::LayerNorm: {
        // gamma and beta are optional, so the reader that allows absent members is used and each
        // is resolved only when present.
        ZARN_FILES_ASSIGN(object, read_object_allowing(body, {"name", "input", "epsilon", "gamma", "beta"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        float epsilon = 0.0f;
        ZARN_FILES_ASSIGN(epsilon, object.float_member("epsilon"));
        std::optional<TensorId> gamma;
        std::optional<TensorId> beta;
        if (object.has("gamma")) ZARN_FILES_ASSIGN(gamma, operand(object, "gamma"));
        if (object.has("beta")) ZARN_FILES_ASSIGN(beta, operand(object, "beta"));
        // The order is input, then gamma, then beta when given; failure_specifics reads positions
        // 1 and 2 from this list.
        operands_ = {input};
        if (gamma) operands_.push_back(*gamma);
        if (beta) operands_.push_back(*beta);
        return graph_.layer_norm(name, input, epsilon, gamma, beta);
      }
      case Step::Softmax: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "axis"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        std::size_t axis = 0;
        ZARN_FILES_ASSIGN(axis, object.unsigned_member<std::size_t>("axis"));
        operands_ = {input};
        // The axis is kept as a one-entry payload for the Softmax failure message.
        payload_ = {axis};
        return graph_.softmax(name, input, axis);
      }
      case Step::Gelu: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        // No operands are recorded, so a Gelu refusal skips the extent check and gets the generic
        // message.
        return graph_.gelu(name, input);
      }
      case Step::MarkOutput: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"tensor"}));
        TensorId tensor = 0;
        ZARN_FILES_ASSIGN(tensor, operand(object, "tensor"));
        // The output cap is checked after the operand resolves, so an unknown tensor is reported
        // before a full output list.
        if (graph_.outputs.size() >= kMaxGraphOutputs) {
          return std::unexpected(error_at(step, format("a graph file may mark at most {} outputs", kMaxGraphOutputs)));
        }
        graph_.mark_output(tensor);
        // The step returns the marked tensor's own id. No tensor is created, so run indexes
        // nothing new.
        return CompileResult<TensorId>(tensor);
      }
    }
    return std::unexpected(error_at(step, "unknown step"));
  }

  /// What the builder rule of the failed step refused, in the operands' own terms. A zero extent
  /// or an empty shape of an operand comes first: it is what is wrong, whatever rule then fails.
  std::string failure_specifics() const {
    using zarn_platform::ListOf;
    // Every id in operands_ was bounds-checked by operand, so indexing tensors here is within
    // range.
    const auto shape_of = [&](TensorId id) -> const std::vector<std::size_t>& { return graph_.tensors[id].shape; };
    // Runs for every step kind before the rule-specific messages. Any operand that passes has rank
    // 1 or more, so the rank - 1 in the messages below cannot wrap around.
    for (const TensorId id : operands_) {
      const auto& shape = shape_of(id);
      if (shape.empty() || std::find(shape.begin(), shape.end(), std::size_t{0}) != shape.end()) {
        return format("the operand {} has shape {}: every tensor needs at least one dimension and no extent 0",
                      escaped_for_message(graph_.tensors[id].name), ListOf{shape});
      }
    }
    switch (step_kind_) {
      case Step::MatMul: {
        const auto& left = shape_of(operands_[0]);
        const auto& right = shape_of(operands_[1]);
        // Example: left [2, 3] and right [4, 5] pass the rank test, and the message reports
        // columns 3 against rows 4.
        if (left.size() != 2 || right.size() != 2) {
          return format("the operands have ranks {} and {}; a matmul takes two matrices (rank 2)", left.size(), right.size());
        }
        return format("the left operand's columns ({}) must equal the right operand's rows ({})", left[1], right[0]);
      }
      case Step::BatchMatMul: {
        const auto& left = shape_of(operands_[0]);
        const auto& right = shape_of(operands_[1]);
        // Rank and equal rank are tested first. Any other refusal is an inner-extent or
        // leading-extent mismatch, so both shapes are printed.
        if (left.size() < 3 || right.size() != left.size()) {
          return format("the operands have ranks {} and {}; a batch_matmul takes two operands of one rank, 3 or more",
                        left.size(), right.size());
        }
        return format("[..., m, k] x [..., k, n] with equal leading extents, but the operands are {} and {}",
                      ListOf{left}, ListOf{right});
      }
      case Step::Add:
      case Step::Mul:
      case Step::Sub:
      case Step::Div:
      case Step::Maximum:
        // Example: [2, 3] and [4, 3] compare 3 with 3, then 2 with 4, where neither is 1, so they
        // do not broadcast.
        return format("the left operand is {} and the right {}; they do not broadcast (from the last axis, each pair of "
                      "extents equal or one of them 1)",
                      ListOf{shape_of(operands_[0])}, ListOf{shape_of(operands_[1])});
      case Step::Broadcast:
        return format("the input is {}; each of its axes names an axis of {} of equal extent (or its own extent is 1), "
                      "once, but the dimensions are {}",
                      ListOf{shape_of(operands_[0])}, ListOf{payload_}, ListOf{second_payload_});
      case Step::ReduceSum:
      case Step::ReduceMean:
      case Step::ReduceMax: {
        // Example: input [2, 3] with axes [2] reports rank 2 and axes 0 to 1.
        const std::size_t rank = shape_of(operands_[0]).size();
        return format("axes {}, but the input {} has rank {} (axes 0 to {}, each at most once)", ListOf{payload_},
                      ListOf{shape_of(operands_[0])}, rank, rank - 1);
      }
      case Step::LayerNorm:
        // With one optional operand given, operands_ has two entries and only that operand's shape
        // is printed; with both, positions 1 and 2 are printed.
        return format("the input is {}; gamma and beta are each [{}], but they are {}", ListOf{shape_of(operands_[0])},
                      shape_of(operands_[0]).back(),
                      operands_.size() == 2 ? format("{}", ListOf{shape_of(operands_[1])})
                                            : format("{} and {}", ListOf{shape_of(operands_[1])}, ListOf{shape_of(operands_[2])}));
      case Step::Softmax: {
        const auto& shape = shape_of(operands_[0]);
        return format("axis {}, but the input {} has rank {} (axes 0 to {})", payload_[0], ListOf{shape}, shape.size(),
                      shape.size() - 1);
      }
      case Step::Transpose: {
        const std::size_t rank = shape_of(operands_[0]).size();
        // The permutation is tested in turn: entry count, then each entry's range, then repeats.
        // Example: [0, 0] on a rank 2 input reports axis 0 twice.
        if (payload_.size() != rank) {
          return format("the permutation has {} {}; the input has rank {}", payload_.size(),
                        payload_.size() == 1 ? "entry" : "entries", rank);
        }
        std::vector<bool> seen(rank, false);
        for (const std::size_t axis : payload_) {
          if (axis >= rank) return format("entry {} is not an axis of the rank {} input (0 to {})", axis, rank, rank - 1);
          if (seen[axis]) return format("axis {} appears twice; a permutation lists each of 0 to {} once", axis, rank - 1);
          seen[axis] = true;
        }
        // The permutation passes all three tests, so the builder refused the step for some other
        // rule.
        return "the permutation is valid";
      }
      case Step::Reshape:
        return format("the input {} and the shape {} hold different element counts", ListOf{shape_of(operands_[0])},
                      ListOf{payload_});
      // Steps without a dedicated message, such as Input, Weight, Constant and Gelu, end here.
      default:
        return "the builder refuses this step";
    }
  }

  // The graph being built, moved into run's result at the end.
  Graph graph_;
  // Every name indexed so far, mapped to the ids carrying it in creation order. The transparent
  // comparator allows heterogeneous lookup.
  std::map<std::string, std::vector<TensorId>, std::less<>> by_name_;
  // Tensors below this id are already in by_name_; run advances it after each successful step.
  TensorId named_up_to_ = 0;
  // Not owned and may be null; written only when a builder refusal ends the run.
  std::string* failed_ = nullptr;
  // The current step's payload path, used as the location in the failure text.
  std::string failing_path_;
  // The current step's kind, which selects the message in failure_specifics.
  Step step_kind_ = Step::Input;
  // The resolved operands of the current step, empty for steps that take none.
  std::vector<TensorId> operands_;
  // The current step's numeric payload: a shape, axes, a permutation or a one-entry axis.
  std::vector<std::size_t> payload_;
  std::vector<std::size_t> second_payload_;
};

// ---- form 2 -------------------------------------------------------------------------------------

FileResult<Tensor> read_tensor(const Node& node) {
  Object object;
  // Every listed member is read below. A null producer leaves the tensor's producer empty.
  ZARN_FILES_ASSIGN(object, read_object(node, {"id", "name", "dtype", "shape", "kind", "producer"}));
  Tensor tensor;
  ZARN_FILES_ASSIGN(tensor.id, object.unsigned_member<TensorId>("id"));
  ZARN_FILES_ASSIGN(tensor.name, object.string_member("name"));
  // The element type is validated but not stored, because F32 is the only one.
  ZARN_FILES_CHECK(read_variant(*object.member("dtype"), "element type", kDTypes));
  ZARN_FILES_ASSIGN(tensor.shape, read_dimensions(*object.member("shape")));
  VariantValue kind;
  ZARN_FILES_ASSIGN(kind, read_variant(*object.member("kind"), "tensor kind", kTensorKinds));
  // The matched index is cast straight to TensorKind, which relies on the order of kTensorKinds.
  tensor.kind = static_cast<TensorKind>(kind.index);
  const Node producer = *object.member("producer");
  if (!producer.value->is_null()) {
    ZARN_FILES_ASSIGN(tensor.producer, read_unsigned<zarn_compiler::OpId>(producer));
  }
  return tensor;
}

FileResult<OpKind> read_op_kind(const Node& node) {
  VariantValue variant;
  ZARN_FILES_ASSIGN(variant, read_variant(node, "operation kind", kOpKinds));
  Object payload;
  // Case numbers are positions in kOpKinds; the default handles the remaining position, 15,
  // Reduce.
  switch (variant.index) {
    case 0: return OpKind{OpKind::MatMul{}};
    case 1: return OpKind{OpKind::Add{}};
    case 2: return OpKind{OpKind::Mul{}};
    case 3: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"shape"}));
      OpKind::Reshape reshape;
      ZARN_FILES_ASSIGN(reshape.shape, read_dimensions(*payload.member("shape")));
      return OpKind{std::move(reshape)};
    }
    case 4: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"permutation"}));
      OpKind::Transpose transpose;
      ZARN_FILES_ASSIGN(transpose.permutation, read_dimensions(*payload.member("permutation")));
      return OpKind{std::move(transpose)};
    }
    case 5: {
      // In form 2, gamma and beta are optional boolean flags, not tensor references as in form 1.
      ZARN_FILES_ASSIGN(payload, read_object_allowing(variant.payload, {"epsilon", "gamma", "beta"}));
      OpKind::LayerNorm layer_norm{0.0f};
      ZARN_FILES_ASSIGN(layer_norm.epsilon, payload.float_member("epsilon"));
      if (payload.has("gamma")) ZARN_FILES_ASSIGN(layer_norm.gamma, read_bool(*payload.member("gamma")));
      if (payload.has("beta")) ZARN_FILES_ASSIGN(layer_norm.beta, read_bool(*payload.member("beta")));
      return OpKind{layer_norm};
    }
    case 6: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"axis"}));
      OpKind::Softmax softmax{0};
      ZARN_FILES_ASSIGN(softmax.axis, payload.unsigned_member<std::size_t>("axis"));
      return OpKind{softmax};
    }
    case 7: return OpKind{OpKind::Gelu{}};
    case 8: return OpKind{OpKind::BatchMatMul{}};
    case 9: return OpKind{OpKind::Sub{}};
    case 10: return OpKind{OpKind::Div{}};
    case 11: return OpKind{OpKind::Maximum{}};
    case 12: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"function"}));
      OpKind::Unary unary;
      ZARN_FILES_ASSIGN(unary.function, read_function(*payload.member("function"), kUnaryFunctions,
                                                      zarn_compiler::unary_function_name, "unary function"));
      return OpKind{unary};
    }
    case 13: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"factor"}));
      OpKind::Scale scale;
      ZARN_FILES_ASSIGN(scale.factor, payload.float_member("factor"));
      return OpKind{scale};
    }
    case 14: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"shape", "dimensions"}));
      OpKind::Broadcast broadcast;
      ZARN_FILES_ASSIGN(broadcast.shape, read_dimensions(*payload.member("shape")));
      ZARN_FILES_ASSIGN(broadcast.dimensions, read_dimensions(*payload.member("dimensions")));
      return OpKind{std::move(broadcast)};
    }
    default: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"function", "axes", "keep_dims"}));
      OpKind::Reduce reduce;
      ZARN_FILES_ASSIGN(reduce.function, read_function(*payload.member("function"), kReduceFunctions,
                                                       zarn_compiler::reduce_function_name, "reduction"));
      ZARN_FILES_ASSIGN(reduce.axes, read_dimensions(*payload.member("axes")));
      ZARN_FILES_ASSIGN(reduce.keep_dims, read_bool(*payload.member("keep_dims")));
      return OpKind{std::move(reduce)};
    }
  }
}

FileResult<Op> read_op(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object(node, {"id", "name", "kind", "inputs", "output"}));
  Op op;
  ZARN_FILES_ASSIGN(op.id, object.unsigned_member<zarn_compiler::OpId>("id"));
  ZARN_FILES_ASSIGN(op.name, object.string_member("name"));
  ZARN_FILES_ASSIGN(op.kind, read_op_kind(*object.member("kind")));
  // Input ids and the output id are read as plain numbers; they are not checked against the tensor
  // list while reading.
  ZARN_FILES_ASSIGN(op.inputs, read_unsigned_list<TensorId>(*object.member("inputs")));
  ZARN_FILES_ASSIGN(op.output, object.unsigned_member<TensorId>("output"));
  return op;
}

FileResult<Graph> read_graph_record(const Node& node) {
  Object object;
  // constants is optional, so the allowing reader is used and the three required members are
  // checked one by one after it.
  ZARN_FILES_ASSIGN(object, read_object_allowing(node, {"tensors", "ops", "outputs", "constants"}));
  for (const std::string_view member : {"tensors", "ops", "outputs"}) ZARN_FILES_CHECK(object.member(member));
  Graph graph;
  // Each list is bounded by its own cap while it is read.
  ZARN_FILES_ASSIGN(graph.tensors, read_list(*object.member("tensors"), read_tensor, kMaxGraphTensors));
  ZARN_FILES_ASSIGN(graph.ops, read_list(*object.member("ops"), read_op, kMaxGraphOperations));
  ZARN_FILES_ASSIGN(graph.outputs, read_unsigned_list<TensorId>(*object.member("outputs"), kMaxGraphOutputs));
  if (object.has("constants")) {
    // Each constant's values are read with the same per-constant cap as form 1's constant step.
    ZARN_FILES_ASSIGN(graph.constants, read_ordered_map<TensorId>(*object.member("constants"), read_constant_values));
  }
  return graph;
}

Json dimensions_json(const std::vector<std::size_t>& values) {
  Json list = Json::array();
  for (const auto value : values) list.push_back(value);
  return list;
}

Json op_kind_json(const OpKind& kind) {
  // Kinds with a payload become a one-member object keyed by their kOpKinds name, as read_op_kind
  // reads them. The generic lambda catches the payload-free kinds and writes just their name.
  return std::visit(zarn_platform::overloaded{
                        [](const OpKind::Reshape& reshape) {
                          return Json{{"Reshape", Json{{"shape", dimensions_json(reshape.shape)}}}};
                        },
                        [](const OpKind::Transpose& transpose) {
                          return Json{{"Transpose", Json{{"permutation", dimensions_json(transpose.permutation)}}}};
                        },
                        [](const OpKind::LayerNorm& layer_norm) {
                          Json payload{{"epsilon", float_json(layer_norm.epsilon)}};
                          // Written only when present, so that plain layer norms read as before.
                          if (layer_norm.gamma) payload["gamma"] = true;
                          if (layer_norm.beta) payload["beta"] = true;
                          return Json{{"LayerNorm", std::move(payload)}};
                        },
                        [](const OpKind::Softmax& softmax) { return Json{{"Softmax", Json{{"axis", softmax.axis}}}}; },
                        [](const OpKind::Unary& unary) {
                          // The name comes from unary_function_name, the function read_function
                          // compares against, so the name written here matches one read_function
                          // accepts.
                          return Json{{"Unary", Json{{"function", std::string(zarn_compiler::unary_function_name(unary.function))}}}};
                        },
                        [](const OpKind::Scale& scale) { return Json{{"Scale", Json{{"factor", float_json(scale.factor)}}}}; },
                        [](const OpKind::Broadcast& broadcast) {
                          return Json{{"Broadcast", Json{{"shape", dimensions_json(broadcast.shape)},
                                                         {"dimensions", dimensions_json(broadcast.dimensions)}}}};
                        },
                        [](const OpKind::Reduce& reduce) {
                          return Json{{"Reduce", Json{{"function", std::string(zarn_compiler::reduce_function_name(reduce.function))},
                                                      {"axes", dimensions_json(reduce.axes)},
                                                      {"keep_dims", reduce.keep_dims}}}};
                        },
                        [&](const auto&) { return Json(std::string(op_kind_name(kind))); },
                    },
                    kind.value);
}

}  // namespace

// Relies on kTensorKinds following TensorKind's enumerator order.
std::string_view tensor_kind_name(TensorKind kind) { return kTensorKinds[static_cast<std::size_t>(kind)].name; }

// The variant's alternative index selects the name, so kOpKinds must follow the order of the
// alternatives.
std::string_view op_kind_name(const OpKind& kind) { return kOpKinds[kind.value.index()].name; }

// No failure string: builder refusals still come back in the CompileResult, but without an
// explanation.
FileResult<CompileResult<Graph>> read_graph_file(const Node& root) { return read_graph_file(root, nullptr); }

FileResult<CompileResult<Graph>> read_graph_file(const Node& root, std::string* failed_step) {
  Object object;
  // "error" beside "graph": the stage document `zarnc ... --emit graph --format json` prints, which
  // compiles as it is when its run succeeded.
  ZARN_FILES_ASSIGN(object, read_object_allowing(root, {"steps", "graph", "error", "strategies"}));
  // A null error is accepted and ignored, but only beside graph and without steps.
  if (object.has("error")) {
    const Node error_node = *object.member("error");
    if (!object.has("graph") || object.has("steps")) {
      return std::unexpected(error_at(error_node, "\"error\" belongs beside \"graph\" only (a stage document as zarnc --emit graph --format json writes it)"));
    }
    // A non-null error means the recorded run failed, so the document is refused.
    if (!error_node.value->is_null()) {
      return std::unexpected(error_at(error_node,
                                      "the document records a failed run, so it holds no graph: compile what its run was given instead"));
    }
  }
  // Both present and both absent are refused alike. Example: a graph member with a null error
  // passes and is read as form 2.
  if (object.has("steps") == object.has("graph")) {
    return std::unexpected(error_at(root, "a graph file holds exactly one of \"steps\" (form 1) and \"graph\" (form 2)"));
  }
  // Each call replays with a fresh StepReplay, which writes its failure text to failed_step when
  // one is given.
  if (object.has("steps")) return StepReplay{failed_step}.run(*object.member("steps"));
  Graph graph;
  // A form 2 record never yields a builder refusal, so its inner result is always a success.
  ZARN_FILES_ASSIGN(graph, read_graph_record(*object.member("graph")));
  return CompileResult<Graph>(std::move(graph));
}

FileResult<std::vector<zarn_compiler::StrategyPin>> read_graph_strategies(const Node& root) {
  std::vector<zarn_compiler::StrategyPin> pins;
  // A root that is not an object, or that has no strategies member, yields no pins rather than an
  // error.
  if (!root.value->is_object() || !root.value->contains("strategies")) return pins;
  const Node node = root.member("strategies");
  if (!node.value->is_object()) {
    return std::unexpected(
        error_at(node, format("expected an object of operation name to strategy, found {}", describe(*node.value))));
  }
  // The count is bounded before any entry is parsed.
  if (node.value->size() > kMaxGraphOperations) {
    return std::unexpected(error_at(node, format("more than {} strategies", kMaxGraphOperations)));
  }
  for (const auto& [name, value] : node.value->items()) {
    const Node member = node.member(name);
    std::string text;
    ZARN_FILES_ASSIGN(text, read_string(member));
    // Each value must be a string that parse_product_strategy accepts; its error text is reported
    // at that member. The key is kept as the operation name without being checked against the
    // graph.
    auto strategy = zarn_compiler::parse_product_strategy(text);
    if (!strategy) return std::unexpected(error_at(member, strategy.error()));
    pins.push_back(zarn_compiler::StrategyPin{name, *strategy});
  }
  return pins;
}

Json graph_json(const Graph& graph) {
  Json tensors = Json::array();
  for (const Tensor& tensor : graph.tensors) {
    // dtype is written as F32 for every tensor, matching kDTypes. An absent producer is written as
    // null, which read_tensor reads back as empty.
    tensors.push_back(Json{{"id", tensor.id},
                           {"name", tensor.name},
                           {"dtype", "F32"},
                           {"shape", dimensions_json(tensor.shape)},
                           {"kind", std::string(tensor_kind_name(tensor.kind))},
                           {"producer", tensor.producer ? Json(*tensor.producer) : Json(nullptr)}});
  }
  Json ops = Json::array();
  for (const Op& op : graph.ops) {
    // dimensions_json also writes the input ids and outputs, since these are lists of unsigned
    // numbers too.
    ops.push_back(Json{{"id", op.id},
                       {"name", op.name},
                       {"kind", op_kind_json(op.kind)},
                       {"inputs", dimensions_json(op.inputs)},
                       {"output", op.output}});
  }
  Json record{{"tensors", std::move(tensors)}, {"ops", std::move(ops)}, {"outputs", dimensions_json(graph.outputs)}};
  // constants is written only when non-empty, matching the optional member read_graph_record
  // accepts.
  if (!graph.constants.empty()) {
    Json constants = Json::array();
    for (const auto& [id, values] : graph.constants) {
      Json list = Json::array();
      for (const float value : values) list.push_back(float_json(value));
      // Each constant is written as a two-entry array: its tensor id, then its list of values.
      constants.push_back(Json::array({id, std::move(list)}));
    }
    record["constants"] = std::move(constants);
  }
  return record;
}

Json graph_file_json(const Graph& graph) { return Json{{"graph", graph_json(graph)}}; }

std::vector<std::string> graph_record_warnings(const Graph& graph) {
  using zarn_compiler::OpKind;
  std::vector<std::string> warnings;
  // Shape rules are checked only on a graph that passes validate; otherwise the list of warnings
  // is empty.
  if (!graph.validate()) return warnings;
  for (const auto& op : graph.ops) {
    if (auto problem = zarn_compiler::shape_rule_problem(graph, op)) {
      // The path uses the operation's id as the index into ops.
      warnings.push_back(format("$.graph.ops[{}]: {}", op.id, *problem));
    }
  }
  return warnings;
}

}  // namespace zarn_files
