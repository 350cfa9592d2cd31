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

constexpr std::array<VariantCase, 4> kTensorKinds{{{"Input"}, {"Weight"}, {"Intermediate"}, {"Output"}}};
constexpr std::array<VariantCase, 8> kOpKinds{{{"MatMul"},
                                               {"Add"},
                                               {"Mul"},
                                               {"Reshape", true},
                                               {"Transpose", true},
                                               {"LayerNorm", true},
                                               {"Softmax", true},
                                               {"Gelu"}}};
constexpr std::array<VariantCase, 1> kDTypes{{{"F32"}}};

enum class Step : std::uint8_t { Input, Weight, MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu, MarkOutput };
constexpr std::array<VariantCase, 11> kSteps{{{"input", true},
                                             {"weight", true},
                                             {"matmul", true},
                                             {"add", true},
                                             {"mul", true},
                                             {"reshape", true},
                                             {"transpose", true},
                                             {"layer_norm", true},
                                             {"softmax", true},
                                             {"gelu", true},
                                             {"mark_output", true}}};

FileResult<std::vector<std::size_t>> read_dimensions(const Node& node) {
  return read_unsigned_list<std::size_t>(node);
}

// ---- form 1 -------------------------------------------------------------------------------------

/// Replays form 1; knows the tensors created so far by name.
class StepReplay {
 public:
  StepReplay() = default;
  /// `failed` receives where and why a builder rule fails: the step's path and the specifics.
  explicit StepReplay(std::string* failed) : failed_(failed) {}

  /// The outer result is the file's; the inner one a builder failure.
  FileResult<CompileResult<Graph>> run(const Node& steps_node) {
    std::vector<Node> steps;
    ZARN_FILES_ASSIGN(steps, read_array(steps_node, kMaxGraphSteps));
    for (const Node& step : steps) {
      auto applied = apply(step);
      if (!applied) return std::unexpected(applied.error());
      if (!*applied) {
        if (failed_ != nullptr) *failed_ = format("{}: {}: {}", step.file, failing_path_, failure_specifics());
        return CompileResult<Graph>(std::unexpected(applied->error()));
      }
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
    if (!node.value->is_number()) {
      return std::unexpected(error_at(node, format("expected a tensor id or name, found {}", describe(*node.value))));
    }
    TensorId id = 0;
    ZARN_FILES_ASSIGN(id, read_unsigned<TensorId>(node));
    if (id >= graph_.tensors.size()) {
      return std::unexpected(error_at(node, format("no tensor {} exists before this step ({} so far)", id, graph_.tensors.size())));
    }
    return id;
  }

  FileResult<CompileResult<TensorId>> apply(const Node& step) {
    VariantValue variant;
    ZARN_FILES_ASSIGN(variant, read_variant(step, "step", kSteps));
    const Node& body = variant.payload;
    const auto kind = static_cast<Step>(variant.index);
    failing_path_ = body.path;
    step_kind_ = kind;
    operands_.clear();
    payload_.clear();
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
      case Step::Add:
      case Step::Mul: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "left", "right"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId left = 0;
        TensorId right = 0;
        ZARN_FILES_ASSIGN(left, operand(object, "left"));
        ZARN_FILES_ASSIGN(right, operand(object, "right"));
        operands_ = {left, right};
        if (kind == Step::MatMul) return graph_.matmul(name, left, right);
        return kind == Step::Add ? graph_.add(name, left, right) : graph_.mul(name, left, right);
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
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "epsilon"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        float epsilon = 0.0f;
        ZARN_FILES_ASSIGN(epsilon, object.float_member("epsilon"));
        return graph_.layer_norm(name, input, epsilon);
      }
      case Step::Softmax: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input", "axis"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        std::size_t axis = 0;
        ZARN_FILES_ASSIGN(axis, object.unsigned_member<std::size_t>("axis"));
        operands_ = {input};
        payload_ = {axis};
        return graph_.softmax(name, input, axis);
      }
      case Step::Gelu: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"name", "input"}));
        ZARN_FILES_ASSIGN(name, object.string_member("name"));
        TensorId input = 0;
        ZARN_FILES_ASSIGN(input, operand(object, "input"));
        return graph_.gelu(name, input);
      }
      case Step::MarkOutput: {
        ZARN_FILES_ASSIGN(object, read_object(body, {"tensor"}));
        TensorId tensor = 0;
        ZARN_FILES_ASSIGN(tensor, operand(object, "tensor"));
        if (graph_.outputs.size() >= kMaxGraphOutputs) {
          return std::unexpected(error_at(step, format("a graph file may mark at most {} outputs", kMaxGraphOutputs)));
        }
        graph_.mark_output(tensor);
        return CompileResult<TensorId>(tensor);
      }
    }
    return std::unexpected(error_at(step, "unknown step"));
  }

  /// What the builder rule of the failed step refused, in the operands' own terms. A zero extent
  /// or an empty shape of an operand comes first: it is what is wrong, whatever rule then fails.
  std::string failure_specifics() const {
    using zarn_platform::ListOf;
    const auto shape_of = [&](TensorId id) -> const std::vector<std::size_t>& { return graph_.tensors[id].shape; };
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
        if (left.size() != 2 || right.size() != 2) {
          return format("the operands have ranks {} and {}; a matmul takes two matrices (rank 2)", left.size(), right.size());
        }
        return format("the left operand's columns ({}) must equal the right operand's rows ({})", left[1], right[0]);
      }
      case Step::Add:
      case Step::Mul:
        return format("the left operand is {} and the right {}; the shapes must be equal", ListOf{shape_of(operands_[0])},
                      ListOf{shape_of(operands_[1])});
      case Step::Softmax: {
        const auto& shape = shape_of(operands_[0]);
        return format("axis {}, but the input {} has rank {} (axes 0 to {})", payload_[0], ListOf{shape}, shape.size(),
                      shape.size() - 1);
      }
      case Step::Transpose: {
        const std::size_t rank = shape_of(operands_[0]).size();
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
        return "the permutation is valid";
      }
      case Step::Reshape:
        return format("the input {} and the shape {} hold different element counts", ListOf{shape_of(operands_[0])},
                      ListOf{payload_});
      default:
        return "the builder refuses this step";
    }
  }

  Graph graph_;
  std::map<std::string, std::vector<TensorId>, std::less<>> by_name_;
  TensorId named_up_to_ = 0;
  std::string* failed_ = nullptr;
  std::string failing_path_;
  Step step_kind_ = Step::Input;
  std::vector<TensorId> operands_;
  std::vector<std::size_t> payload_;
};

// ---- form 2 -------------------------------------------------------------------------------------

FileResult<Tensor> read_tensor(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object(node, {"id", "name", "dtype", "shape", "kind", "producer"}));
  Tensor tensor;
  ZARN_FILES_ASSIGN(tensor.id, object.unsigned_member<TensorId>("id"));
  ZARN_FILES_ASSIGN(tensor.name, object.string_member("name"));
  ZARN_FILES_CHECK(read_variant(*object.member("dtype"), "element type", kDTypes));
  ZARN_FILES_ASSIGN(tensor.shape, read_dimensions(*object.member("shape")));
  VariantValue kind;
  ZARN_FILES_ASSIGN(kind, read_variant(*object.member("kind"), "tensor kind", kTensorKinds));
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
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"epsilon"}));
      OpKind::LayerNorm layer_norm{0.0f};
      ZARN_FILES_ASSIGN(layer_norm.epsilon, payload.float_member("epsilon"));
      return OpKind{layer_norm};
    }
    case 6: {
      ZARN_FILES_ASSIGN(payload, read_object(variant.payload, {"axis"}));
      OpKind::Softmax softmax{0};
      ZARN_FILES_ASSIGN(softmax.axis, payload.unsigned_member<std::size_t>("axis"));
      return OpKind{softmax};
    }
    default: return OpKind{OpKind::Gelu{}};
  }
}

FileResult<Op> read_op(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object(node, {"id", "name", "kind", "inputs", "output"}));
  Op op;
  ZARN_FILES_ASSIGN(op.id, object.unsigned_member<zarn_compiler::OpId>("id"));
  ZARN_FILES_ASSIGN(op.name, object.string_member("name"));
  ZARN_FILES_ASSIGN(op.kind, read_op_kind(*object.member("kind")));
  ZARN_FILES_ASSIGN(op.inputs, read_unsigned_list<TensorId>(*object.member("inputs")));
  ZARN_FILES_ASSIGN(op.output, object.unsigned_member<TensorId>("output"));
  return op;
}

FileResult<Graph> read_graph_record(const Node& node) {
  Object object;
  ZARN_FILES_ASSIGN(object, read_object(node, {"tensors", "ops", "outputs"}));
  Graph graph;
  ZARN_FILES_ASSIGN(graph.tensors, read_list(*object.member("tensors"), read_tensor, kMaxGraphTensors));
  ZARN_FILES_ASSIGN(graph.ops, read_list(*object.member("ops"), read_op, kMaxGraphOperations));
  ZARN_FILES_ASSIGN(graph.outputs, read_unsigned_list<TensorId>(*object.member("outputs"), kMaxGraphOutputs));
  return graph;
}

Json dimensions_json(const std::vector<std::size_t>& values) {
  Json list = Json::array();
  for (const auto value : values) list.push_back(value);
  return list;
}

Json op_kind_json(const OpKind& kind) {
  return std::visit(zarn_platform::overloaded{
                        [](const OpKind::Reshape& reshape) {
                          return Json{{"Reshape", Json{{"shape", dimensions_json(reshape.shape)}}}};
                        },
                        [](const OpKind::Transpose& transpose) {
                          return Json{{"Transpose", Json{{"permutation", dimensions_json(transpose.permutation)}}}};
                        },
                        [](const OpKind::LayerNorm& layer_norm) {
                          return Json{{"LayerNorm", Json{{"epsilon", float_json(layer_norm.epsilon)}}}};
                        },
                        [](const OpKind::Softmax& softmax) { return Json{{"Softmax", Json{{"axis", softmax.axis}}}}; },
                        [&](const auto&) { return Json(std::string(op_kind_name(kind))); },
                    },
                    kind.value);
}

}  // namespace

std::string_view tensor_kind_name(TensorKind kind) { return kTensorKinds[static_cast<std::size_t>(kind)].name; }

std::string_view op_kind_name(const OpKind& kind) { return kOpKinds[kind.value.index()].name; }

FileResult<CompileResult<Graph>> read_graph_file(const Node& root) { return read_graph_file(root, nullptr); }

FileResult<CompileResult<Graph>> read_graph_file(const Node& root, std::string* failed_step) {
  Object object;
  // "error" beside "graph": the stage document `zarnc ... --emit graph --format json` prints, which
  // compiles as it is when its run succeeded.
  ZARN_FILES_ASSIGN(object, read_object_allowing(root, {"steps", "graph", "error", "strategies"}));
  if (object.has("error")) {
    const Node error_node = *object.member("error");
    if (!object.has("graph") || object.has("steps")) {
      return std::unexpected(error_at(error_node, "\"error\" belongs beside \"graph\" only (a stage document as zarnc --emit graph --format json writes it)"));
    }
    if (!error_node.value->is_null()) {
      return std::unexpected(error_at(error_node,
                                      "the document records a failed run, so it holds no graph: compile what its run was given instead"));
    }
  }
  if (object.has("steps") == object.has("graph")) {
    return std::unexpected(error_at(root, "a graph file holds exactly one of \"steps\" (form 1) and \"graph\" (form 2)"));
  }
  if (object.has("steps")) return StepReplay{failed_step}.run(*object.member("steps"));
  Graph graph;
  ZARN_FILES_ASSIGN(graph, read_graph_record(*object.member("graph")));
  return CompileResult<Graph>(std::move(graph));
}

FileResult<std::vector<zarn_compiler::StrategyPin>> read_graph_strategies(const Node& root) {
  std::vector<zarn_compiler::StrategyPin> pins;
  if (!root.value->is_object() || !root.value->contains("strategies")) return pins;
  const Node node = root.member("strategies");
  if (!node.value->is_object()) {
    return std::unexpected(
        error_at(node, format("expected an object of operation name to strategy, found {}", describe(*node.value))));
  }
  if (node.value->size() > kMaxGraphOperations) {
    return std::unexpected(error_at(node, format("more than {} strategies", kMaxGraphOperations)));
  }
  for (const auto& [name, value] : node.value->items()) {
    const Node member = node.member(name);
    std::string text;
    ZARN_FILES_ASSIGN(text, read_string(member));
    auto strategy = zarn_compiler::parse_product_strategy(text);
    if (!strategy) return std::unexpected(error_at(member, strategy.error()));
    pins.push_back(zarn_compiler::StrategyPin{name, *strategy});
  }
  return pins;
}

Json graph_json(const Graph& graph) {
  Json tensors = Json::array();
  for (const Tensor& tensor : graph.tensors) {
    tensors.push_back(Json{{"id", tensor.id},
                           {"name", tensor.name},
                           {"dtype", "F32"},
                           {"shape", dimensions_json(tensor.shape)},
                           {"kind", std::string(tensor_kind_name(tensor.kind))},
                           {"producer", tensor.producer ? Json(*tensor.producer) : Json(nullptr)}});
  }
  Json ops = Json::array();
  for (const Op& op : graph.ops) {
    ops.push_back(Json{{"id", op.id},
                       {"name", op.name},
                       {"kind", op_kind_json(op.kind)},
                       {"inputs", dimensions_json(op.inputs)},
                       {"output", op.output}});
  }
  return Json{{"tensors", std::move(tensors)}, {"ops", std::move(ops)}, {"outputs", dimensions_json(graph.outputs)}};
}

Json graph_file_json(const Graph& graph) { return Json{{"graph", graph_json(graph)}}; }

std::vector<std::string> graph_record_warnings(const Graph& graph) {
  using zarn_compiler::OpKind;
  std::vector<std::string> warnings;
  if (!graph.validate()) return warnings;
  for (const auto& op : graph.ops) {
    if (auto problem = zarn_compiler::shape_rule_problem(graph, op)) {
      warnings.push_back(format("$.graph.ops[{}]: {}", op.id, *problem));
    }
  }
  return warnings;
}

}  // namespace zarn_files
