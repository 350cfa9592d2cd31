// The Python module `zarn` (its native part, `zarn._zarn`): names and types of the C++ API mapped
// one to one. Long calls release the GIL; failures raise `zarn.CompileError`.

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_compiler/cost_model.h"
#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/reference.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_image.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_exchange/topology.h"
#include "zarn_files/graph_file.h"
#include "zarn_files/json_write.h"
#include "zarn_files/schedule_fast_read.h"
#include "zarn_files/schedule_file.h"
#include "zarn_files/values_file.h"
#include "zarn_platform/log.h"
#include "zarn_report/failure_notes.h"
#include "zarn_report/report.h"
#include "zarn_report/summary.h"
#include "zarn_report/text_report.h"
#include "zarn_platform/overloaded.h"
#include "zarn_simulate/simulator.h"
#include "zarn_verify/launch_verifier.h"

namespace py = pybind11;
using namespace zarn_compiler;

namespace {

/// The kinds of the records whose C++ kind is a variant, as Python enums named like the C++ types.
enum class PhaseKind : std::uint8_t { Exchange, Compute };
// The Allocation kind property casts AllocationKind's variant index straight to this enum, so Home
// must stay at index 0 and ExchangeStaging at index 1, in the order of the variant's alternatives.
enum class AllocationKindName : std::uint8_t { Home, ExchangeStaging };
// Op.kind casts OpKind's variant index to this enum, so these names stand in the order of OpKind's
// alternatives. A new operation kind needs its name inserted at the same position here, and again
// by name in the py::enum_ registration in the module body.
enum class OpKindName : std::uint8_t {
  MatMul,
  Add,
  Mul,
  Reshape,
  Transpose,
  LayerNorm,
  Softmax,
  Gelu,
  BatchMatMul,
  Sub,
  Div,
  Maximum,
  Unary,
  Scale,
  Broadcast,
  Reduce
};

/// Raises zarn.CompileError(kind, message, exchange_case, exchange_payload, notes), the notes as
/// zarnc gives them with the settings in Python's spelling (`context` without its error: none).
[[noreturn]] void raise_compile_error(const CompileError& error, zarn_report::FailureContext context = {}) {
  // Both stay None unless the error came from the exchange lowering. Only then do the last two
  // constructor arguments carry anything.
  py::object exchange_case = py::none();
  py::object exchange_payload = py::none();
  if (const auto* exchange = std::get_if<CompileError::Exchange>(&error.value)) {
    exchange_case = py::str(std::string(zarn_exchange::case_name(exchange->error)));
    // The payload takes the single value the exchange error's alternative holds: a tile, a count,
    // an address or a schedule message. Any other alternative leaves it None.
    std::visit(zarn_platform::overloaded{
                   [&](const zarn_exchange::ExchangeError::Tile& e) { exchange_payload = py::int_(e.tile); },
                   [&](const zarn_exchange::ExchangeError::Count& e) { exchange_payload = py::int_(e.count); },
                   [&](const zarn_exchange::ExchangeError::Address& e) { exchange_payload = py::int_(e.address); },
                   [&](const zarn_exchange::ExchangeError::Schedule& e) {
                     exchange_payload = py::str(std::string(e.message));
                   },
                   [](const auto&) {},
               },
               exchange->error.value);
  }
  // Any context the caller built (graph, options, schedule, probe) is kept. The error and the
  // Python spelling are added so that failure_notes names settings the way the Python API spells
  // them.
  context.error = &error;
  context.spelling = zarn_report::SettingSpelling::Python;
  const std::vector<std::string> notes = zarn_report::failure_notes(context);
  // The exception class is looked up in the Python package zarn at each raise, not defined here,
  // so the package's Python part must be importable for any CompileError to be raised.
  const py::object type = py::module_::import("zarn").attr("CompileError");
  const py::object instance =
      type(std::string(kind_name(error)), message(error), exchange_case, exchange_payload, py::cast(notes));
  // Setting the Python error first and then throwing error_already_set makes pybind11 pass this
  // exact instance back to Python, with its five constructor arguments, instead of translating a
  // C++ exception of its own.
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// Unwraps a CompileResult or raises CompileError with the given failure context, which is used
// only on failure. For CompileResult<void> it only raises, which is how validate() returns None
// when the graph is valid.
template <typename T>
T value_or_raise(CompileResult<T> result, zarn_report::FailureContext context = {}) {
  if (!result) raise_compile_error(result.error(), std::move(context));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// The failure context of a schedule's lowering.
zarn_report::FailureContext schedule_context(const Schedule& schedule) {
  zarn_report::FailureContext context;
  context.schedule = &schedule;
  return context;
}

/// Runs `work` with the GIL released (the result is turned into Python objects, or an error raised,
/// only after the GIL is held again).
template <typename Work>
auto without_gil(Work work) {
  // The guard releases the GIL for the whole of work() and takes it back when it is destroyed on
  // return. The result therefore reaches the caller with the GIL held, but work itself must not
  // touch any Python object.
  py::gil_scoped_release release;
  return work();
}

// Surfaces in Python as ValueError. Because it is [[noreturn]], callers need no return statement
// after it.
[[noreturn]] void raise_value_error(const std::string& message) { throw py::value_error(message); }

/// The cost model a `cost_model=` argument gives: None for the defaults, or a dict whose keys name
/// parameters and whose values are numbers, each within its range.
zarn_compiler::ComputeCostModel cost_model_of(const py::object& given) {
  // A default-constructed model carries the default rates; every parameter the dict leaves out
  // keeps its default.
  zarn_compiler::ComputeCostModel model;
  if (given.is_none()) return model;
  // Only a dict is accepted. The TypeError names the type that was given, for example "list".
  if (!py::isinstance<py::dict>(given)) {
    throw py::type_error("cost_model must be a dict of rates by name (zarn.default_cost_model() gives them), not " +
                         std::string(py::str(given.get_type().attr("__name__"))));
  }
  const auto parameters = zarn_compiler::cost_parameters();
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(given)) {
    std::string expected;
    // The quoted, comma-separated list of every known name is built for the error messages below,
    // for example "'a', 'b'". It is rebuilt for each key.
    for (const auto& known : parameters) expected += (expected.empty() ? "'" : ", '") + std::string(known.name) + "'";
    if (!py::isinstance<py::str>(key)) raise_value_error("cost_model: keys are parameter names (" + expected + ")");
    const auto name = key.cast<std::string>();
    const auto parameter = std::find_if(parameters.begin(), parameters.end(),
                                        [&](const zarn_compiler::CostParameter& known) { return known.name == name; });
    if (parameter == parameters.end()) {
      raise_value_error("cost_model: unknown parameter '" + name + "' (expected " + expected + ")");
    }
    // In Python, bool is a subclass of int, so True and False are refused explicitly. Only int and
    // float values pass.
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))) {
      throw py::type_error("cost_model: " + name + " must be a number, not " +
                           std::string(py::str(value.get_type().attr("__name__"))));
    }
    // An integer beyond a double's range (10**400) does not convert: it is out of range like any other.
    const double number = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 with an error pending when it cannot convert, as for 10**400.
    // A genuine -1.0 has no error pending and goes on to the range check. Clearing the error keeps
    // the pending OverflowError from leaking into the ValueError raised next.
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      raise_value_error("cost model: " + name + " must be a finite number from 0 to 1000000, not a number that large");
    }
    // The parameter's field is a pointer to a member of ComputeCostModel, so each name writes its
    // own rate. Dict keys are unique, so no rate is written twice.
    model.*parameter->field = number;
  }
  // Ranges are checked once, on the whole model, after every key has been written. A bad rate
  // therefore reports validate_cost_model's own message.
  if (auto valid = zarn_compiler::validate_cost_model(model); !valid) {
    raise_value_error(zarn_compiler::message(valid.error()));
  }
  return model;
}

/// An operand given as a tensor id (int) or as the name that exactly one tensor of the graph carries.
TensorId operand_id(const Graph& graph, const py::handle& operand, const char* entry) {
  // A name must match exactly one tensor, since names may repeat in a graph. No match is a
  // ValueError, and two or more matches ask for the id, for example "add(): 2 tensors are named
  // 'x'; give the id".
  if (py::isinstance<py::str>(operand)) {
    const std::string name = operand.cast<std::string>();
    std::vector<TensorId> found;
    for (const Tensor& tensor : graph.tensors) {
      if (tensor.name == name) found.push_back(tensor.id);
    }
    if (found.empty()) raise_value_error(std::string(entry) + "(): no tensor is named '" + name + "'");
    if (found.size() > 1) {
      raise_value_error(std::string(entry) + "(): " + std::to_string(found.size()) + " tensors are named '" + name +
                        "'; give the id");
    }
    return found.front();
  }
  // bool is refused here because it is an int subclass. An int id is checked only for being
  // negative; an id past the last tensor is not refused at this point.
  if (py::isinstance<py::int_>(operand) && !py::isinstance<py::bool_>(operand)) {
    const auto id = operand.cast<long long>();
    if (id < 0) raise_value_error(std::string(entry) + "(): tensor id " + std::to_string(id) + " is negative");
    return static_cast<TensorId>(id);
  }
  throw py::type_error(std::string(entry) + "(): an operand is a tensor id (int) or name (str), not " +
                       std::string(py::str(operand.get_type().attr("__name__"))));
}

/// A list of non-negative ints (a shape, a permutation), or a clear error naming `what`.
std::vector<std::size_t> extents(const py::handle& values, const char* entry, const char* what) {
  // A str is a Python sequence, so it is refused before the sequence check; otherwise "ab" would
  // be walked element by element. A tuple and a list are both accepted.
  if (py::isinstance<py::str>(values) || !py::isinstance<py::sequence>(values)) {
    throw py::type_error(std::string(entry) + "(): " + what + " is a list of ints");
  }
  std::vector<std::size_t> out;
  for (const py::handle value : py::reinterpret_borrow<py::sequence>(values)) {
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
      throw py::type_error(std::string(entry) + "(): " + what + " is a list of ints");
    }
    const auto number = value.cast<long long>();
    // Negative extents are refused with the value in the message. For example, input("x", [2, -1])
    // raises "input(): shape holds -1, which is negative".
    if (number < 0) raise_value_error(std::string(entry) + "(): " + what + " holds " + std::to_string(number) + ", which is negative");
    out.push_back(static_cast<std::size_t>(number));
  }
  return out;
}

/// A two-operand elementwise builder entry that broadcasts by NumPy's rule.
template <typename Kind>
auto binary_entry(const char* entry) {
  // Kind is an OpKind alternative such as OpKind::Add. Capturing entry makes every operand error
  // name the Python method, for example "sub(): no tensor is named 'y'". The shape rules,
  // broadcasting included, are left to broadcasting_binary.
  return [entry](Graph& g, std::string_view name, const py::object& left, const py::object& right) {
    return value_or_raise(zarn_compiler::broadcasting_binary(g, name, OpKind{Kind{}}, operand_id(g, left, entry),
                                                             operand_id(g, right, entry)));
  };
}

auto unary_entry(zarn_compiler::UnaryFunction function, const char* entry) {
  // One entry per UnaryFunction. Operand errors name the method through entry, and a refused input
  // raises CompileError through value_or_raise.
  return [function, entry](Graph& g, std::string_view name, const py::object& input) {
    return value_or_raise(g.unary(name, function, operand_id(g, input, entry)));
  };
}

/// A reduction entry; negative axes count from the end as in NumPy.
auto reduce_entry(zarn_compiler::ReduceFunction function, const char* entry) {
  return [function, entry](Graph& g, std::string_view name, const py::object& input, const py::object& axes,
                           bool keep_dims) {
    // The rank is read from the input tensor before any axis is looked at, because it is needed to
    // wrap negative axes.
    const TensorId id = operand_id(g, input, entry);
    const auto rank = static_cast<long long>(g.tensors[id].shape.size());
    if (py::isinstance<py::str>(axes) || !py::isinstance<py::sequence>(axes)) {
      throw py::type_error(std::string(entry) + "(): axes is a list of ints");
    }
    std::vector<std::size_t> list;
    for (const py::handle axis : py::reinterpret_borrow<py::sequence>(axes)) {
      if (!py::isinstance<py::int_>(axis) || py::isinstance<py::bool_>(axis)) {
        throw py::type_error(std::string(entry) + "(): axes is a list of ints");
      }
      long long value = axis.cast<long long>();
      // Negative axes wrap by the rank once. For a rank-3 input, -1 becomes 2 and -3 becomes 0,
      // while -4 stays negative and is refused, with the axis quoted as given. Axes at or past the
      // rank go to g.reduce unchanged.
      if (value < 0) value += rank;
      if (value < 0) {
        raise_value_error(std::string(entry) + "(): axis " + std::to_string(axis.cast<long long>()) +
                          " is not an axis of the rank " + std::to_string(rank) + " input");
      }
      list.push_back(static_cast<std::size_t>(value));
    }
    // keep_dims and the wrapped axes are passed on as given; whether the axes are valid for the
    // reduction is left to g.reduce.
    return value_or_raise(g.reduce(name, function, id, std::move(list), keep_dims));
  };
}

/// __eq__ and a repr of the form Name(field=value, ...) for a record.
template <typename Class, typename T>
void add_record_methods(Class& cls, const char* name, std::initializer_list<const char*> fields) {
  // The names are copied into a vector that the __repr__ lambda owns. The initializer_list's
  // storage ends when this call returns.
  std::vector<const char*> names(fields);
  cls.def("__eq__", [](const T& left, const T& right) { return left == right; }, py::is_operator());
  // repr reads each field through the Python attribute of the same name, so computed properties
  // such as kind or staging_phase appear as Python sees them. Every listed name must be a bound
  // attribute of the class, or repr raises AttributeError.
  cls.def("__repr__", [name, names](const T& record) {
    const py::object object = py::cast(record);
    std::string text = std::string(name) + "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) text += ", ";
      text += names[i];
      text += "=";
      text += py::repr(object.attr(names[i])).template cast<std::string>();
    }
    return text + ")";
  });
  // __hash__ is set to None because the class defines __eq__. This makes instances unhashable, so
  // they cannot be set members or dict keys.
  cls.attr("__hash__") = py::none();
}

/// {operation name: "gather:COUNT" or "split:COUNT"} as the options' pins, in the dict's order.
std::vector<StrategyPin> strategy_pins(const py::object& strategies) {
  // Both the keys and the values must be str. Pins follow the dict's iteration order, which in
  // Python is insertion order.
  if (!py::isinstance<py::dict>(strategies)) {
    throw py::type_error("CompilerOptions(): strategies must be a dict of operation name to strategy text");
  }
  std::vector<StrategyPin> pins;
  for (const auto& [key, value] : strategies.cast<py::dict>()) {
    if (!py::isinstance<py::str>(key) || !py::isinstance<py::str>(value)) {
      throw py::type_error("CompilerOptions(): strategies must be a dict of operation name to strategy text");
    }
    // The parser's error text is appended to the message, so the ValueError explains what was
    // wrong with a text such as "split:x".
    auto strategy = zarn_compiler::parse_product_strategy(value.cast<std::string>());
    if (!strategy) raise_value_error("CompilerOptions(): strategies: " + strategy.error());
    pins.push_back(StrategyPin{key.cast<std::string>(), *strategy});
  }
  return pins;
}

// The reverse of strategy_pins: each pin becomes its operation name mapped to its strategy text.
// If two pins name the same operation, the later one overwrites the earlier in the dict.
py::dict strategy_dict(const std::vector<StrategyPin>& pins) {
  py::dict strategies;
  for (const StrategyPin& pin : pins) strategies[py::str(pin.operation)] = zarn_compiler::product_strategy_text(pin.strategy);
  return strategies;
}

}  // namespace

// The sections below bind graphs, compiling, the host reference, the reports and logging. The
// record classes get __eq__ and repr from add_record_methods, and each entry that can fail goes
// through value_or_raise or raise_value_error.
PYBIND11_MODULE(_zarn, m) {
  m.doc() = "zarn: the ahead-of-time compiler for the tile processor (native part; import zarn).";

  // ---- graphs -------------------------------------------------------------------------------------
  py::enum_<TensorKind>(m, "TensorKind")
      .value("Input", TensorKind::Input)
      .value("Weight", TensorKind::Weight)
      .value("Intermediate", TensorKind::Intermediate)
      .value("Output", TensorKind::Output)
      .value("Constant", TensorKind::Constant);

  // The Python OpKind is the local mirror enum, not OpKind itself. The variant cannot be bound as
  // an enum, so Op.kind converts through the index.
  py::enum_<OpKindName>(m, "OpKind", "The kind of an operation.")
      .value("MatMul", OpKindName::MatMul)
      .value("Add", OpKindName::Add)
      .value("Mul", OpKindName::Mul)
      .value("Reshape", OpKindName::Reshape)
      .value("Transpose", OpKindName::Transpose)
      .value("LayerNorm", OpKindName::LayerNorm)
      .value("Softmax", OpKindName::Softmax)
      .value("Gelu", OpKindName::Gelu)
      .value("BatchMatMul", OpKindName::BatchMatMul)
      .value("Sub", OpKindName::Sub)
      .value("Div", OpKindName::Div)
      .value("Maximum", OpKindName::Maximum)
      .value("Unary", OpKindName::Unary)
      .value("Scale", OpKindName::Scale)
      .value("Broadcast", OpKindName::Broadcast)
      .value("Reduce", OpKindName::Reduce);
  py::enum_<PhaseKind>(m, "PhaseKind", "An exchange phase or a compute phase.")
      .value("Exchange", PhaseKind::Exchange)
      .value("Compute", PhaseKind::Compute);
  py::enum_<AllocationKindName>(m, "AllocationKind", "A home region or an exchange staging region.")
      .value("Home", AllocationKindName::Home)
      .value("ExchangeStaging", AllocationKindName::ExchangeStaging);

  // Read-only from Python: tensors change only through the Graph builder methods.
  py::class_<Tensor> tensor(m, "Tensor", "One tensor of a graph.");
  tensor.def_readonly("id", &Tensor::id)
      .def_readonly("name", &Tensor::name)
      .def_readonly("shape", &Tensor::shape)
      .def_readonly("kind", &Tensor::kind)
      .def_readonly("producer", &Tensor::producer);
  // Tensors compare by value through Tensor's operator==. The repr shows all five fields, producer
  // included.
  add_record_methods<decltype(tensor), Tensor>(tensor, "Tensor", {"id", "name", "shape", "kind", "producer"});

  py::class_<Op> op(m, "Op", "One operation of a graph; `kind` is its kind's name, `attributes` its fields.");
  // attributes collects the fields of the alternatives that have any. MatMul, Add, Gelu and the
  // other field-less kinds fall to the catch-all and give an empty dict.
  op.def_readonly("id", &Op::id)
      .def_readonly("name", &Op::name)
      .def_property_readonly("kind", [](const Op& o) { return static_cast<OpKindName>(o.kind.value.index()); })
      .def_property_readonly("attributes",
                             [](const Op& o) {
                               py::dict attributes;
                               std::visit(zarn_platform::overloaded{
                                              [&](const OpKind::Reshape& k) { attributes["shape"] = k.shape; },
                                              [&](const OpKind::Transpose& k) { attributes["permutation"] = k.permutation; },
                                              [&](const OpKind::LayerNorm& k) {
                                                attributes["epsilon"] = k.epsilon;
                                                attributes["gamma"] = k.gamma;
                                                attributes["beta"] = k.beta;
                                              },
                                              [&](const OpKind::Softmax& k) { attributes["axis"] = k.axis; },
                                              [&](const OpKind::Unary& k) {
                                                // Unary and Reduce functions are given by their name
                                                // text, not as an enum value.
                                                attributes["function"] = std::string(zarn_compiler::unary_function_name(k.function));
                                              },
                                              [&](const OpKind::Scale& k) { attributes["factor"] = k.factor; },
                                              [&](const OpKind::Broadcast& k) {
                                                attributes["shape"] = k.shape;
                                                attributes["dimensions"] = k.dimensions;
                                              },
                                              [&](const OpKind::Reduce& k) {
                                                attributes["function"] = std::string(zarn_compiler::reduce_function_name(k.function));
                                                attributes["axes"] = k.axes;
                                                attributes["keep_dims"] = k.keep_dims;
                                              },
                                              [](const auto&) {},
                                          },
                                          o.kind.value);
                               return attributes;
                             })
      .def_readonly("inputs", &Op::inputs)
      .def_readonly("output", &Op::output);
  // The repr includes the computed kind and attributes, read through those properties.
  add_record_methods<decltype(op), Op>(op, "Op", {"id", "name", "kind", "attributes", "inputs", "output"});

  // The builder methods append to the graph and return the new tensor's id, which later calls take
  // as an operand along with names.
  py::class_<Graph> graph(m, "Graph", "A dataflow graph of f32 tensor operations, built step by step.");
  graph.def(py::init<>())
      .def_readonly("tensors", &Graph::tensors)
      .def_readonly("ops", &Graph::ops)
      .def_readonly("outputs", &Graph::outputs)
      .def("input", [](Graph& g, std::string_view name, const py::object& shape) {
             // input and weight return the builder's result directly, without value_or_raise. The
             // other builders unwrap a CompileResult, and a refused one raises CompileError.
             return g.input(name, extents(shape, "input", "shape"));
           }, py::arg("name"), py::arg("shape"), "Adds an input tensor; returns its id.")
      .def("weight", [](Graph& g, std::string_view name, const py::object& shape) {
             return g.weight(name, extents(shape, "weight", "shape"));
           }, py::arg("name"), py::arg("shape"), "Adds a weight tensor; returns its id.")
      .def("matmul", [](Graph& g, std::string_view name, const py::object& left, const py::object& right) {
             // Both operands are resolved before the product is built, so a bad name fails with
             // ValueError before any shape rule is checked.
             return value_or_raise(g.matmul(name, operand_id(g, left, "matmul"), operand_id(g, right, "matmul")));
           }, py::arg("name"), py::arg("left"), py::arg("right"),
           "left x right (each a tensor id or name); raises CompileError on a shape rule.")
      .def("batch_matmul", [](Graph& g, std::string_view name, const py::object& left, const py::object& right) {
             return value_or_raise(
                 g.batch_matmul(name, operand_id(g, left, "batch_matmul"), operand_id(g, right, "batch_matmul")));
           }, py::arg("name"), py::arg("left"), py::arg("right"),
           "[..., m, k] x [..., k, n] -> [..., m, n], one product per batch (equal leading extents).")
      .def("add", binary_entry<OpKind::Add>("add"), py::arg("name"), py::arg("left"), py::arg("right"),
           "Elementwise sum; operands of different shapes are broadcast by NumPy's rule.")
      .def("sub", binary_entry<OpKind::Sub>("sub"), py::arg("name"), py::arg("left"), py::arg("right"),
           "Elementwise difference, broadcasting as add does.")
      .def("mul", binary_entry<OpKind::Mul>("mul"), py::arg("name"), py::arg("left"), py::arg("right"),
           "Elementwise product, broadcasting as add does.")
      .def("div", binary_entry<OpKind::Div>("div"), py::arg("name"), py::arg("left"), py::arg("right"),
           "Elementwise quotient, broadcasting as add does.")
      .def("maximum", binary_entry<OpKind::Maximum>("maximum"), py::arg("name"), py::arg("left"), py::arg("right"),
           "Elementwise larger value (NaN when either is NaN), broadcasting as add does.")
      .def("neg", unary_entry(UnaryFunction::Neg, "neg"), py::arg("name"), py::arg("input"))
      .def("exp", unary_entry(UnaryFunction::Exp, "exp"), py::arg("name"), py::arg("input"))
      .def("sqrt", unary_entry(UnaryFunction::Sqrt, "sqrt"), py::arg("name"), py::arg("input"))
      .def("rsqrt", unary_entry(UnaryFunction::Rsqrt, "rsqrt"), py::arg("name"), py::arg("input"))
      .def("tanh", unary_entry(UnaryFunction::Tanh, "tanh"), py::arg("name"), py::arg("input"))
      .def("erf", unary_entry(UnaryFunction::Erf, "erf"), py::arg("name"), py::arg("input"))
      .def("relu", unary_entry(UnaryFunction::Relu, "relu"), py::arg("name"), py::arg("input"))
      .def("sigmoid", unary_entry(UnaryFunction::Sigmoid, "sigmoid"), py::arg("name"), py::arg("input"))
      .def("gelu_erf", unary_entry(UnaryFunction::GeluErf, "gelu_erf"), py::arg("name"), py::arg("input"),
           "The exact GELU, 0.5 x (1 + erf(x / sqrt 2)).")
      .def("scale", [](Graph& g, std::string_view name, const py::object& input, float factor) {
             // The factor arrives as a C++ float, so a Python float is narrowed to single
             // precision.
             return value_or_raise(g.scale(name, operand_id(g, input, "scale"), factor));
           }, py::arg("name"), py::arg("input"), py::arg("factor"), "Every element times factor.")
      .def("broadcast", [](Graph& g, std::string_view name, const py::object& input, const py::object& shape,
                           const py::object& dimensions) {
             // shape and dimensions are both read by extents. A negative dimension is therefore
             // refused, not counted from the end as reduce axes are.
             return value_or_raise(g.broadcast(name, operand_id(g, input, "broadcast"), extents(shape, "broadcast", "shape"),
                                               extents(dimensions, "broadcast", "dimensions")));
           }, py::arg("name"), py::arg("input"), py::arg("shape"), py::arg("dimensions"),
           "The input under shape: input axis i is output axis dimensions[i] (equal extent, or 1).")
      .def("reduce_sum", reduce_entry(ReduceFunction::Sum, "reduce_sum"), py::arg("name"), py::arg("input"),
           py::arg("axes"), py::arg("keep_dims") = false, "The sum over axes (negative axes count from the end).")
      .def("reduce_mean", reduce_entry(ReduceFunction::Mean, "reduce_mean"), py::arg("name"), py::arg("input"),
           py::arg("axes"), py::arg("keep_dims") = false)
      .def("reduce_max", reduce_entry(ReduceFunction::Max, "reduce_max"), py::arg("name"), py::arg("input"),
           py::arg("axes"), py::arg("keep_dims") = false)
      .def("constant", [](Graph& g, std::string_view name, const py::object& shape, const std::vector<float>& values) {
             // values converts from any Python sequence of numbers. Checking its count against the
             // shape is left to g.constant.
             return value_or_raise(g.constant(name, extents(shape, "constant", "shape"), values));
           }, py::arg("name"), py::arg("shape"), py::arg("values"),
           "A tensor whose values (row-major) the graph carries; returns its id.")
      .def_readonly("constants", &Graph::constants)
      .def("reshape", [](Graph& g, std::string_view name, const py::object& input, const py::object& shape) {
             return value_or_raise(g.reshape(name, operand_id(g, input, "reshape"), extents(shape, "reshape", "shape")));
           }, py::arg("name"), py::arg("input"), py::arg("shape"), "The same elements under a shape of equal count.")
      .def("transpose", [](Graph& g, std::string_view name, const py::object& input, const py::object& permutation) {
             return value_or_raise(
                 g.transpose(name, operand_id(g, input, "transpose"), extents(permutation, "transpose", "permutation")));
           }, py::arg("name"), py::arg("input"), py::arg("permutation"))
      .def("layer_norm", [](Graph& g, std::string_view name, const py::object& input, float epsilon,
                            const py::object& gamma, const py::object& beta) {
             // None means the operand is absent; anything else must name or number a tensor.
             const auto optional_operand = [&](const py::object& operand) {
               return operand.is_none() ? std::optional<TensorId>() : std::optional<TensorId>(operand_id(g, operand, "layer_norm"));
             };
             return value_or_raise(g.layer_norm(name, operand_id(g, input, "layer_norm"), epsilon,
                                                optional_operand(gamma), optional_operand(beta)));
           }, py::arg("name"), py::arg("input"), py::arg("epsilon") = 1e-5f, py::arg("gamma") = py::none(),
           py::arg("beta") = py::none(), "Per row of the last axis: normalised, times gamma, plus beta (both optional).")
      .def("softmax", [](Graph& g, std::string_view name, const py::object& input, const py::object& axis) {
             const TensorId id = operand_id(g, input, "softmax");
             // Unlike the reduce entries, softmax refuses a negative axis instead of wrapping it.
             // The message spells out the counting: for a rank-3 input, the last axis is 2.
             if (!py::isinstance<py::int_>(axis) || py::isinstance<py::bool_>(axis)) {
               throw py::type_error("softmax(): axis is an int");
             }
             const auto value = axis.cast<long long>();
             if (value < 0) {
               raise_value_error("softmax(): axis " + std::to_string(value) +
                                 " is negative; axes count from 0, outermost first (the last axis of a rank-r input is "
                                 "r - 1)");
             }
             return value_or_raise(g.softmax(name, id, static_cast<std::size_t>(value)));
           }, py::arg("name"), py::arg("input"), py::arg("axis"))
      .def("gelu", [](Graph& g, std::string_view name, const py::object& input) {
             return value_or_raise(g.gelu(name, operand_id(g, input, "gelu")));
           }, py::arg("name"), py::arg("input"))
      .def("mark_output", [](Graph& g, const py::object& tensor) {
             const TensorId id = operand_id(g, tensor, "mark_output");
             // Unlike the other builders, this entry checks an int id against the tensor count
             // itself, so an unknown id is a ValueError here.
             if (id >= g.tensors.size()) raise_value_error("mark_output(): no tensor " + std::to_string(id));
             g.mark_output(id);
           }, py::arg("tensor"), "Marks a tensor (id or name) as a result of the graph.")
      .def("validate", [](const Graph& g) { value_or_raise(g.validate()); }, "Raises CompileError when invalid.")
      .def("to_json", [](const Graph& g) { return zarn_files::write_json(zarn_files::graph_file_json(g)); },
           "The graph file (form 2) exactly as zarnc writes graph.json.")
      .def_static("from_json", [](const std::string& text) {
             // There are two stages of ValueError: text that is not JSON, and JSON that is not a
             // graph file. A file that reads but describes a graph the builder refuses raises
             // CompileError through value_or_raise.
             auto document = zarn_files::parse_json(text, "graph.json");
             if (!document) raise_value_error(document.error().message);
             auto read = zarn_files::read_graph_file(zarn_files::root_node(*document, "graph.json"));
             if (!read) raise_value_error(read.error().message);
             return value_or_raise(std::move(*read));
           }, py::arg("text"), "Reads a graph file (either form); ValueError for a malformed file.");
  // Parses the same graph.json text again, but reads only its pins, giving them in the dict form
  // that CompilerOptions.strategies takes.
  m.def("graph_file_strategies", [](const std::string& text) {
        auto document = zarn_files::parse_json(text, "graph.json");
        if (!document) raise_value_error(document.error().message);
        auto pins = zarn_files::read_graph_strategies(zarn_files::root_node(*document, "graph.json"));
        if (!pins) raise_value_error(pins.error().message);
        return strategy_dict(*pins);
      }, py::arg("text"),
      "The strategies a graph file pins (its \"strategies\" member) as CompilerOptions(strategies=...) takes "
      "them: {operation name: \"gather:COUNT\" or \"split:COUNT\"}; ValueError for a malformed file.");
  // This call supplies __eq__ and sets __hash__ to None. The record-style repr it defines is
  // replaced just below by a summary.
  add_record_methods<decltype(graph), Graph>(graph, "Graph", {"tensors", "ops", "outputs"});
  // A summary, not every record: a graph appears in error messages about its methods' arguments.
  graph.attr("__repr__") = py::cpp_function(
      [](const Graph& g) {
        // Counts only, without plurals adjusted. For example, a graph with one input and one
        // output reads "Graph(2 tensors, 1 operations, 1 outputs)".
        return "Graph(" + std::to_string(g.tensors.size()) + " tensors, " + std::to_string(g.ops.size()) +
               " operations, " + std::to_string(g.outputs.size()) + " outputs)";
      },
      py::is_method(graph), py::name("__repr__"));

  py::class_<EncoderConfig> encoder_config(m, "EncoderConfig", "Dimensions of the built-in encoder layer.");
  encoder_config
      .def(py::init([](std::size_t sequence, std::size_t hidden, std::size_t heads, std::size_t feed_forward) {
             // Each dimension is a keyword argument with its default from the signature: 32, 64, 4
             // and 256.
             return EncoderConfig{sequence, hidden, heads, feed_forward};
           }),
           py::arg("sequence") = 32, py::arg("hidden") = 64, py::arg("heads") = 4, py::arg("feed_forward") = 256)
      .def_readwrite("sequence", &EncoderConfig::sequence)
      .def_readwrite("hidden", &EncoderConfig::hidden)
      .def_readwrite("heads", &EncoderConfig::heads)
      .def_readwrite("feed_forward", &EncoderConfig::feed_forward);
  add_record_methods<decltype(encoder_config), EncoderConfig>(encoder_config, "EncoderConfig",
                                                              {"sequence", "hidden", "heads", "feed_forward"});
  // The builder's refusal of a config or layer count raises CompileError.
  m.def("encoder_graph", [](const EncoderConfig& config, std::size_t layers) {
          return value_or_raise(encoder_layers_graph(config, layers));
        }, py::arg("config") = EncoderConfig{}, py::arg("layers") = 1,
        "The transformer-encoder layer as a graph; with layers > 1 that many stacked, names prefixed layer0., ...");
  // batch and mask are passed on as a BertOptions; the mask input exists only with mask=True.
  m.def("bert_graph", [](const EncoderConfig& config, std::size_t layers, std::size_t batch, bool mask) {
          return value_or_raise(bert_layers_graph(config, layers, BertOptions{batch, mask}));
        }, py::arg("config") = EncoderConfig{}, py::arg("layers") = 1, py::arg("batch") = 1, py::arg("mask") = false,
        "Post-norm BERT layers as a graph: input [batch, sequence, hidden] (and mask [batch, sequence] with mask=True); "
        "weights wq bq wk bk wv bv wo bo ln1.gamma ln1.beta w1 b1 w2 b2 ln2.gamma ln2.beta (input x output), prefixed "
        "layer0., ... when layers > 1.");

  // ---- compiling ----------------------------------------------------------------------------------
  const CompilerOptions defaults;
  // The layout can also be given to CompilerOptions as the strings "size" and "partitioned".
  py::enum_<LayoutMode>(m, "LayoutMode", "How tensors are laid out over the tiles.")
      .value("Size", LayoutMode::Size)
      .value("Partitioned", LayoutMode::Partitioned);
  // Each keyword's default is read from a default-constructed CompilerOptions, so the Python
  // defaults follow the C++ ones.
  py::class_<CompilerOptions> options(m, "CompilerOptions",
                                      "The tile count, the two SRAM windows and the layout mode (\"size\" or \"partitioned\").");
  options
      .def(py::init([](std::uint16_t tile_count, std::uint32_t exchange_base, std::uint32_t exchange_limit,
                       std::uint32_t data_base, std::uint32_t data_limit, const py::object& layout,
                       const py::object& strategies) {
             // layout accepts three forms: the strings "size" and "partitioned", or a LayoutMode.
             // Any other str is a ValueError and any other type a TypeError.
             LayoutMode mode = LayoutMode::Size;
             if (py::isinstance<py::str>(layout)) {
               const auto name = layout.cast<std::string>();
               if (name == "partitioned") {
                 mode = LayoutMode::Partitioned;
               } else if (name != "size") {
                 raise_value_error("CompilerOptions(): layout must be \"size\" or \"partitioned\", not \"" + name + "\"");
               }
             } else if (py::isinstance<LayoutMode>(layout)) {
               mode = layout.cast<LayoutMode>();
             } else {
               throw py::type_error("CompilerOptions(): layout must be \"size\", \"partitioned\" or a zarn.LayoutMode");
             }
             // strategies goes through strategy_pins, so a malformed entry fails the constructor.
             // The property setter below uses the same conversion.
             return CompilerOptions{tile_count,     exchange_base, exchange_limit, data_base,
                                    data_limit,     mode,          strategy_pins(strategies)};
           }),
           py::arg("tile_count") = defaults.tile_count, py::arg("exchange_base") = defaults.exchange_base,
           py::arg("exchange_limit") = defaults.exchange_limit, py::arg("data_base") = defaults.data_base,
           py::arg("data_limit") = defaults.data_limit, py::arg("layout") = "size", py::arg("strategies") = py::dict())
      .def_readwrite("tile_count", &CompilerOptions::tile_count)
      .def_readwrite("exchange_base", &CompilerOptions::exchange_base)
      .def_readwrite("exchange_limit", &CompilerOptions::exchange_limit)
      .def_readwrite("data_base", &CompilerOptions::data_base)
      .def_readwrite("data_limit", &CompilerOptions::data_limit)
      .def_readwrite("layout", &CompilerOptions::layout)
      .def_property(
          "strategies", [](const CompilerOptions& self) { return strategy_dict(self.strategies); },
          [](CompilerOptions& self, const py::object& strategies) { self.strategies = strategy_pins(strategies); },
          "Strategies pinned by operation name for partitioned layouts: {name: \"gather:COUNT\" or \"split:COUNT\"}");
  // strategies is a property that converts at each read, so repr shows it as a dict and __eq__
  // compares the C++ pins.
  add_record_methods<decltype(options), CompilerOptions>(
      options, "CompilerOptions",
      {"tile_count", "exchange_base", "exchange_limit", "data_base", "data_limit", "layout", "strategies"});

  // The ways a tensor is spread over tiles in a Layout.
  py::enum_<Sharding>(m, "Sharding")
      .value("Replicated", Sharding::Replicated)
      .value("Rows", Sharding::Rows)
      .value("Columns", Sharding::Columns)
      .value("Heads", Sharding::Heads)
      .value("Blocks", Sharding::Blocks);

  // Read-only records of the compiler's result. Like the records below, they compare by value and
  // print all the fields listed.
  py::class_<Layout> layout(m, "Layout");
  layout.def_readonly("tensor", &Layout::tensor)
      .def_readonly("tiles", &Layout::tiles)
      .def_readonly("sharding", &Layout::sharding)
      .def_readonly("alignment", &Layout::alignment);
  add_record_methods<decltype(layout), Layout>(layout, "Layout", {"tensor", "tiles", "sharding", "alignment"});

  // One tensor's bytes moved from one tile to another within an exchange phase.
  py::class_<Transfer> transfer(m, "Transfer");
  transfer.def_readonly("source_tile", &Transfer::source_tile)
      .def_readonly("destination_tile", &Transfer::destination_tile)
      .def_readonly("tensor", &Transfer::tensor)
      .def_readonly("bytes", &Transfer::bytes);
  add_record_methods<decltype(transfer), Transfer>(transfer, "Transfer",
                                                   {"source_tile", "destination_tile", "tensor", "bytes"});

  // The fields that pick a kernel specialization; KernelCommand.specialization holds one.
  py::class_<SpecializationKey> key(m, "SpecializationKey");
  key.def_readonly("operation", &SpecializationKey::operation)
      .def_readonly("shape", &SpecializationKey::shape)
      .def_readonly("worker_count", &SpecializationKey::worker_count)
      .def_readonly("role", &SpecializationKey::role)
      .def_readonly("alignment", &SpecializationKey::alignment);
  add_record_methods<decltype(key), SpecializationKey>(key, "SpecializationKey",
                                                       {"operation", "shape", "worker_count", "role", "alignment"});

  // One kernel run on one tile, within a compute phase's commands.
  py::class_<KernelCommand> command(m, "KernelCommand");
  command.def_readonly("tile", &KernelCommand::tile)
      .def_readonly("output", &KernelCommand::output)
      .def_readonly("inputs", &KernelCommand::inputs)
      .def_readonly("specialization", &KernelCommand::specialization);
  add_record_methods<decltype(command), KernelCommand>(command, "KernelCommand",
                                                       {"tile", "output", "inputs", "specialization"});

  py::class_<Phase> phase(m, "Phase", "An exchange phase (kind 'Exchange', transfers) or a compute phase "
                                      "(kind 'Compute', op and commands).");
  // kind is the variant index as PhaseKind, with Exchange at 0 and Compute at 1. The other
  // alternative's fields read as None, so the transfers of a compute phase is None, not an empty
  // list.
  phase.def_property_readonly("kind", [](const Phase& p) { return static_cast<PhaseKind>(p.value.index()); })
      .def_property_readonly("transfers", [](const Phase& p) -> py::object {
        // py::cast converts the vector at each access, so each read builds a new Python list.
        if (const auto* e = std::get_if<Phase::Exchange>(&p.value)) return py::cast(e->transfers);
        return py::none();
      })
      .def_property_readonly("op", [](const Phase& p) -> py::object {
        if (const auto* c = std::get_if<Phase::Compute>(&p.value)) return py::cast(c->op);
        return py::none();
      })
      .def_property_readonly("commands", [](const Phase& p) -> py::object {
        if (const auto* c = std::get_if<Phase::Compute>(&p.value)) return py::cast(c->commands);
        return py::none();
      });
  add_record_methods<decltype(phase), Phase>(phase, "Phase", {"kind", "transfers", "op", "commands"});

  py::class_<Allocation> allocation(m, "Allocation", "One SRAM region of one tile with its lifetime.");
  allocation.def_readonly("tensor", &Allocation::tensor)
      .def_readonly("tile", &Allocation::tile)
      .def_readonly("address", &Allocation::address)
      .def_readonly("size", &Allocation::size)
      .def_readonly("live_from", &Allocation::live_from)
      .def_readonly("live_until", &Allocation::live_until)
      .def_property_readonly("kind", [](const Allocation& a) { return static_cast<AllocationKindName>(a.kind.value.index()); })
      .def_property_readonly("staging_phase", [](const Allocation& a) -> py::object {
        // None for a Home region; for a staging region, the phase it stages for.
        if (const auto* s = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value)) return py::cast(s->phase);
        return py::none();
      });
  add_record_methods<decltype(allocation), Allocation>(
      allocation, "Allocation", {"tensor", "tile", "address", "size", "live_from", "live_until", "kind", "staging_phase"});

  py::class_<EncodedTileCommand> encoded(m, "EncodedTileCommand", "Eight 32-bit words.");
  // The words are copied into a vector, so Python gets a list of eight ints and not a view.
  encoded.def_property_readonly("words", [](const EncodedTileCommand& c) { return std::vector<std::uint32_t>(c.words.begin(), c.words.end()); })
      .def("to_le_bytes", [](const EncodedTileCommand& c) {
        const auto bytes = c.to_le_bytes();
        // py::bytes copies the 32 bytes, so the array local to this call need not outlive it.
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }, "The 32 bytes, least significant byte of each word first.");
  add_record_methods<decltype(encoded), EncodedTileCommand>(encoded, "EncodedTileCommand", {"words"});

  py::class_<ExchangeCost> cost(m, "ExchangeCost");
  cost.def_readonly("launches", &ExchangeCost::launches)
      .def_readonly("estimated_cycles", &ExchangeCost::estimated_cycles)
      .def_readonly("payload_words", &ExchangeCost::payload_words);
  add_record_methods<decltype(cost), ExchangeCost>(cost, "ExchangeCost", {"launches", "estimated_cycles", "payload_words"});

  py::class_<LoweredExchangeGroup> group(m, "LoweredExchangeGroup");
  // sender and receivers are readable, but they are left out of the repr below.
  group.def_readonly("source_tile", &LoweredExchangeGroup::source_tile)
      .def_readonly("destination_tiles", &LoweredExchangeGroup::destination_tiles)
      .def_readonly("tensor", &LoweredExchangeGroup::tensor)
      .def_readonly("bytes", &LoweredExchangeGroup::bytes)
      .def_readonly("sender", &LoweredExchangeGroup::sender)
      .def_readonly("receivers", &LoweredExchangeGroup::receivers);
  add_record_methods<decltype(group), LoweredExchangeGroup>(group, "LoweredExchangeGroup",
                                                            {"source_tile", "destination_tiles", "tensor", "bytes"});

  py::class_<LoweredExchangeEpoch> epoch(m, "LoweredExchangeEpoch");
  epoch.def_readonly("groups", &LoweredExchangeEpoch::groups)
      .def_readonly("tile_rows", &LoweredExchangeEpoch::tile_rows)
      .def_readonly("cost", &LoweredExchangeEpoch::cost)
      .def("row_for", &LoweredExchangeEpoch::row_for, py::arg("tile"));
  // The repr shows only the cost; groups and tile_rows are reached as attributes. row_for is bound
  // directly to the C++ method.
  add_record_methods<decltype(epoch), LoweredExchangeEpoch>(epoch, "LoweredExchangeEpoch", {"cost"});

  py::class_<LoweredExchangePhase> lowered(m, "LoweredExchangePhase");
  lowered.def_readonly("phase", &LoweredExchangePhase::phase)
      .def_readonly("epochs", &LoweredExchangePhase::epochs)
      .def_readonly("cost", &LoweredExchangePhase::cost);
  add_record_methods<decltype(lowered), LoweredExchangePhase>(lowered, "LoweredExchangePhase", {"phase", "cost"});

  py::class_<LoweredTileProgram> program(m, "LoweredTileProgram");
  // The steps themselves are not exposed, only their count.
  program.def_readonly("tile", &LoweredTileProgram::tile)
      .def_property_readonly("step_count", [](const LoweredTileProgram& p) { return p.steps.size(); });
  add_record_methods<decltype(program), LoweredTileProgram>(program, "LoweredTileProgram", {"tile", "step_count"});

  py::class_<zarn_verify::Finding> finding(m, "Finding", "One finding of the launch verifier.");
  // __str__ uses the verifier's own text form, while the repr lists four of the fields.
  finding.def_readonly("phase", &zarn_verify::Finding::phase)
      .def_readonly("tile", &zarn_verify::Finding::tile)
      .def_readonly("physical_tile", &zarn_verify::Finding::physical_tile)
      .def_readonly("word", &zarn_verify::Finding::word)
      .def_readonly("cycle", &zarn_verify::Finding::cycle)
      .def_readonly("check", &zarn_verify::Finding::check)
      .def_readonly("message", &zarn_verify::Finding::message)
      .def("__str__", [](const zarn_verify::Finding& f) { return zarn_verify::to_string(f); });
  add_record_methods<decltype(finding), zarn_verify::Finding>(finding, "Finding", {"phase", "tile", "check", "message"});

  py::class_<zarn_verify::Verification> verification(m, "Verification");
  verification.def_readonly("launches", &zarn_verify::Verification::launches)
      .def_readonly("transfers", &zarn_verify::Verification::transfers)
      .def_readonly("words_moved", &zarn_verify::Verification::words_moved)
      .def_readonly("unchecked_transfers", &zarn_verify::Verification::unchecked_transfers)
      .def_readonly("findings", &zarn_verify::Verification::findings);
  add_record_methods<decltype(verification), zarn_verify::Verification>(
      verification, "Verification", {"launches", "transfers", "words_moved", "findings"});

  // Topology gets no add_record_methods, so it keeps Python's default identity equality and hash.
  py::class_<zarn_exchange::Topology>(m, "Topology", "The logical-to-physical tile mapping of a board.")
      .def_static("k1472", &zarn_exchange::Topology::k1472, "The K1472 board (1472 tiles).")
      .def_property_readonly("tile_count", &zarn_exchange::Topology::tile_count)
      .def_readonly("logical_to_physical", &zarn_exchange::Topology::logical_to_physical);

  // The repr shows only tile_count. The lowering methods default to the K1472 topology.
  py::class_<Schedule> schedule(m, "Schedule", "The compiler's result.");
  schedule.def_readonly("layouts", &Schedule::layouts)
      .def_readonly("phases", &Schedule::phases)
      .def_readonly("allocations", &Schedule::allocations)
      .def_readonly("tile_count", &Schedule::tile_count)
      .def_readonly("peak_sram", &Schedule::peak_sram)
      .def("lower_exchanges", [](const Schedule& s, const zarn_exchange::Topology& topology) {
             // The lowering runs without the GIL, and value_or_raise then runs with it held again.
             // On failure, the schedule goes to the failure notes through schedule_context.
             return value_or_raise(without_gil([&] { return s.lower_exchanges(topology); }), schedule_context(s));
           }, py::arg("topology") = zarn_exchange::Topology::k1472(),
           "Every exchange phase lowered into one launch of per-tile programs.")
      .def("lower_tile_programs", [](const Schedule& s, const zarn_exchange::Topology& topology) {
             return value_or_raise(without_gil([&] { return s.lower_tile_programs(topology); }), schedule_context(s));
           }, py::arg("topology") = zarn_exchange::Topology::k1472(),
           "One program per tile.")
      .def("tile_commands", [](const Schedule& s, std::uint16_t tile) { return value_or_raise(s.tile_commands(tile)); },
           py::arg("tile"), "The tile's encoded command stream.")
      .def("verify_launches", [](const Schedule& s, const std::vector<LoweredExchangePhase>& phases,
                                 const zarn_exchange::Topology& topology) {
             // call_guard releases the GIL for the whole call, after pybind11 has converted the
             // arguments. The verdict is returned as it is, with no value_or_raise.
             return zarn_verify::verify_launches(s, phases, topology);
           }, py::arg("lowered"), py::arg("topology") = zarn_exchange::Topology::k1472(),
           py::call_guard<py::gil_scoped_release>(), "The launch verifier's verdict on a lowering of this schedule.")
      .def("to_json", [](const Schedule& s) { return zarn_files::write_json(zarn_files::schedule_json(s)); },
           "The schedule file exactly as zarnc writes schedule.json.")
      .def_static("from_json", [](const std::string& text) {
             // One call both parses and reads, unlike Graph.from_json. Every failure here is a
             // ValueError.
             auto read = zarn_files::read_schedule_text(text, "schedule.json");
             if (!read) raise_value_error(read.error().message);
             return std::move(*read);
           }, py::arg("text"), "Reads a schedule file; ValueError for a malformed file.");
  add_record_methods<decltype(schedule), Schedule>(schedule, "Schedule", {"tile_count"});

  // compiles lets the failure notes try the graph again under other options. It captures g by
  // reference, so it is valid only during this call.
  m.def("_compile", [](const Graph& g, const CompilerOptions& o) {
    zarn_report::FailureContext context;
    context.graph = &g;
    context.options = o;
    context.compiles = [&g](const CompilerOptions& probe) { return compile(g, probe).has_value(); };
    // The compile runs without the GIL. The context is moved into value_or_raise and read only if
    // the compile failed.
    return value_or_raise(without_gil([&] { return compile(g, o); }), std::move(context));
  }, py::arg("graph"), py::arg("options"));

  m.def("disassemble", [](const std::vector<std::uint32_t>& words, std::uint16_t tile) {
         const auto topology = zarn_exchange::Topology::k1472();
         // The tile is a logical tile, so an index at or past the board's tile count is refused.
         // The physical tile is found through logical_to_physical before disassembly.
         if (tile >= topology.tile_count()) throw py::value_error("tile is not on the K1472 board");
         const auto lines = zarn_exchange::disassemble_program(words, topology.logical_to_physical[tile],
                                                               zarn_exchange::PhysicalTileNames::of(topology));
         return zarn_exchange::format_disassembly(lines);
       }, py::arg("words"), py::arg("tile"), "The disassembly of one tile program of the K1472 board, as zarnc disasm prints it.");

  // ---- the host reference -------------------------------------------------------------------------
  py::class_<EncoderWeights> weights(m, "EncoderWeights", "The six weight matrices of an encoder layer.");
  // Each matrix as a float32 array of its shape: hidden from the square matrices, feed_forward from w1.
  const auto matrix = [](std::vector<float> EncoderWeights::*field, int shape) {
    // hidden is recovered from wq's element count as a rounded square root, so 4096 elements give
    // 64. feed_forward is w1's count over hidden, so 16384 / 64 gives 256. shape 0 gives hidden x
    // hidden, 1 gives hidden x feed_forward, and 2 gives feed_forward x hidden.
    return [field, shape](const EncoderWeights& w) {
      const auto hidden = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(w.wq.size()))));
      const std::size_t feed_forward = hidden == 0 ? 0 : w.w1.size() / hidden;
      const std::vector<float>& values = w.*field;
      const std::size_t rows = shape == 2 ? feed_forward : hidden;
      const std::size_t columns = shape == 1 ? feed_forward : hidden;
      py::array_t<float> array(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
      if (rows * columns == values.size()) std::copy(values.begin(), values.end(), array.mutable_data());
      return array;
    };
  };
  // deterministic builds the weights from a config, and each matrix is a new array at every read.
  weights.def_static("deterministic", &EncoderWeights::deterministic, py::arg("config"))
      .def_property_readonly("wq", matrix(&EncoderWeights::wq, 0), "hidden x hidden, float32")
      .def_property_readonly("wk", matrix(&EncoderWeights::wk, 0), "hidden x hidden, float32")
      .def_property_readonly("wv", matrix(&EncoderWeights::wv, 0), "hidden x hidden, float32")
      .def_property_readonly("wo", matrix(&EncoderWeights::wo, 0), "hidden x hidden, float32")
      .def_property_readonly("w1", matrix(&EncoderWeights::w1, 1), "hidden x feed_forward, float32")
      .def_property_readonly("w2", matrix(&EncoderWeights::w2, 2), "feed_forward x hidden, float32");
  m.def("encoder_reference", [](const EncoderConfig& config,
                                py::array_t<float, py::array::c_style | py::array::forcecast> input,
                                const EncoderWeights& w) {
         // forcecast with c_style turns any numeric array into a C-ordered float32 array, so the
         // data is read as one flat run. Its shape is not checked here.
         const std::vector<float> values(input.data(), input.data() + input.size());
         CompileResult<std::vector<float>> result = without_gil([&] { return encoder_reference(config, values, w); });
         if (!result) raise_compile_error(result.error());
         // The output shape comes from config as sequence by hidden, not from the input array.
         py::array_t<float> output({config.sequence, config.hidden});
         std::copy(result->begin(), result->end(), output.mutable_data());
         return output;
       }, py::arg("config"), py::arg("input"), py::arg("weights"),
       "Evaluates the encoder layer on the host: input and result are float32 arrays (sequence, hidden).");

  // Values for a graph's inputs and weights from Python: None (deterministic values) or a dict keyed
  // by tensor key (the name, or NAME#ID for a repeated name) or id, of any arrays of numbers
  // (converted to C-ordered float32). `what` names the calling function in messages.
  const auto values_from_python = [](const Graph& graph, const py::object& given, const std::string& what) {
         // Keys are tensor keys (the name, or NAME#ID for a repeated name) or ids; values any array
         // of numbers, converted to C-ordered float32.
         TensorValues values;
         // Given None, deterministic values are made only when the evaluation's work and peak
         // bytes are both within the limits. Past them, values stays empty and the caller proceeds
         // with no values.
         if (given.is_none()) {
           if (auto cost = evaluation_cost(graph); !cost) raise_compile_error(cost.error());
           else if (cost->work <= kMaxEvaluationWork && cost->peak_bytes <= kMaxEvaluationBytes) {
             values = deterministic_values(graph);
           }
         } else {
           if (!py::isinstance<py::dict>(given)) {
             throw py::type_error(std::string(what + "(): values must be a dict or None, not ") +
                                  std::string(py::str(given.get_type().attr("__name__"))));
           }
           std::vector<zarn_files::KeyedValue> arrays;
           std::vector<std::string> doubles;
           for (const auto& [key, array_like] : py::reinterpret_borrow<py::dict>(given)) {
             std::string name;
             // A str key is passed on as written, including the NAME#ID form.
             if (py::isinstance<py::str>(key)) {
               name = key.cast<std::string>();
             } else if (py::isinstance<py::int_>(key) && !py::isinstance<py::bool_>(key)) {
               const auto id = key.cast<long long>();
               if (id < 0 || static_cast<std::size_t>(id) >= graph.tensors.size()) {
                 raise_value_error(what + "(): tensor id " + std::to_string(id) + " names no tensor of the graph");
               }
               // An int key is turned into the same key its tensor's name would give, so both
               // spellings meet in values_for_graph. bool keys are refused as not being ints.
               name = zarn_files::value_key(graph, static_cast<TensorId>(id));
             } else {
               throw py::type_error(what + "(): a key of values must be a tensor name (str) or id (int)");
             }
             // float64 arrays are noted before the conversion below rounds them, so that one
             // warning can name them all.
             if (py::isinstance<py::array>(array_like) &&
                 py::reinterpret_borrow<py::array>(array_like).dtype().kind() == 'f' &&
                 py::reinterpret_borrow<py::array>(array_like).dtype().itemsize() == 8) {
               doubles.push_back(name);
             }
             // ensure gives an empty handle instead of throwing when the object cannot become a
             // float32 array, such as a list of strings. That empty handle becomes a TypeError
             // naming the key.
             const auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array_like);
             if (!array) throw py::type_error(what + "(): the value of " + name + " is not an array of numbers");
             TensorValue value;
             for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) value.shape.push_back(static_cast<std::size_t>(array.shape(axis)));
             value.elements.assign(array.data(), array.data() + array.size());
             arrays.push_back(zarn_files::KeyedValue{std::move(name), std::move(value)});
           }
           if (!doubles.empty()) {
             // Said once per call, as zarnc says it once per values file.
             std::string named;
             for (const auto& name : doubles) named += (named.empty() ? "" : ", ") + name;
             const std::string text = what + "(): float64 arrays were rounded to float32, as numpy.float32() rounds: " + named;
             // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an
             // exception. That exception is then propagated as it stands.
             if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
           }
           // Matches the keys to the graph's tensors; a key or shape it refuses becomes a
           // ValueError with its message.
           auto keyed = zarn_files::values_for_graph(graph, std::move(arrays), "values");
           if (!keyed) raise_value_error(keyed.error().message);
           values = std::move(*keyed);
         }
    return values;
  };

  m.def("evaluate", [values_from_python](const Graph& graph, const py::object& given) {
         const TensorValues values = values_from_python(graph, given, "evaluate");
         CompileResult<TensorValues> outputs = without_gil([&] { return evaluate(graph, values); });
         if (!outputs) raise_compile_error(outputs.error());
         py::dict result;
         for (const TensorId id : graph.outputs) {
           const std::string key = zarn_files::value_key(graph, id);
           // An id listed twice among the outputs yields a single dict entry, from its first
           // listing.
           if (result.contains(key)) continue;
           const TensorValue& value = outputs->at(id);
           py::array_t<float> array(std::vector<py::ssize_t>(value.shape.begin(), value.shape.end()));
           std::copy(value.elements.begin(), value.elements.end(), array.mutable_data());
           result[py::str(key)] = std::move(array);
         }
         return result;
       }, py::arg("graph"), py::arg("values") = py::none(),
       "Evaluates the graph on the host: the value of every output, keyed by tensor name (NAME#ID where names "
       "repeat), from values for its inputs and weights keyed by name or id (default: deterministic values).");

  m.def("simulate", [values_from_python](const Graph& graph, const Schedule& schedule, const py::object& given,
                                         const CompilerOptions& options) {
         const TensorValues values = values_from_python(graph, given, "simulate");
         // Checked before anything is lowered, so an unpartitioned schedule fails at once.
         if (schedule.layout != zarn_compiler::LayoutMode::Partitioned) {
           raise_value_error("simulate(): the schedule is not partitioned: only partitioned programs compute the graph");
         }
         // These are filled inside the GIL-free work and turned into exceptions or Python objects
         // only afterwards, because raising and building Python values need the GIL.
         std::optional<CompileError> failure;
         std::string unreadable;
         zarn_simulate::Simulation simulation;
         std::vector<zarn_simulate::OutputComparison> comparisons;
         without_gil([&] {
           const auto topology = zarn_exchange::Topology::k1472();
           auto built = zarn_compiler::lower_tile_images(graph, schedule, topology, options);
           if (!built) {
             failure = built.error();
             return 0;
           }
           // The images run as their container holds them, as zarnc simulate reads them.
           auto images = zarn_compiler::decode_tile_images(zarn_compiler::encode_tile_images(*built));
           if (!images) {
             unreadable = images.error();
             return 0;
           }
           // Products summed across tiles are evaluated in the images' order.
           auto evaluated = evaluate(graph, values, images->orders);
           if (!evaluated) {
             failure = evaluated.error();
             return 0;
           }
           simulation = zarn_simulate::simulate(graph, *images, values, topology);
           comparisons = zarn_simulate::compare_outputs(graph, zarn_simulate::load_map(*images), simulation, *evaluated);
           return 0;
         });
         // The two failures are exclusive, because each returns from the work early. A container
         // that does not read back is a ValueError, and a lowering or evaluation failure is a
         // CompileError.
         if (!unreadable.empty()) raise_value_error("simulate(): " + unreadable);
         if (failure) raise_compile_error(*failure);
         py::dict outputs;
         py::list compared;
         // outputs holds only tensors that have a comparison, so it has one entry per comparison,
         // keyed like evaluate's result.
         for (const auto& comparison : comparisons) {
           const std::string key = zarn_files::value_key(graph, comparison.tensor);
           const TensorValue& value = simulation.outputs.at(comparison.tensor);
           py::array_t<float> array(std::vector<py::ssize_t>(value.shape.begin(), value.shape.end()));
           std::copy(value.elements.begin(), value.elements.end(), array.mutable_data());
           outputs[py::str(key)] = std::move(array);
           py::dict entry;
           entry["key"] = key;
           entry["identical"] = comparison.identical;
           entry["differing"] = comparison.differing;
           entry["largest_absolute"] = comparison.largest_absolute;
           entry["largest_relative"] = comparison.largest_relative;
           compared.append(std::move(entry));
         }
         py::list findings;
         for (const auto& finding : simulation.findings) findings.append(zarn_simulate::to_string(finding));
         py::dict result;
         result["outputs"] = std::move(outputs);
         result["comparisons"] = std::move(compared);
         result["findings"] = std::move(findings);
         // launches counts the simulated exchange phases.
         result["launches"] = simulation.exchange_phases;
         result["kernel_commands"] = simulation.kernel_commands;
         result["words_moved"] = simulation.words_moved;
         return result;
       }, py::arg("graph"), py::arg("schedule"), py::arg("values") = py::none(), py::arg("options") = CompilerOptions{},
       "Runs a partitioned schedule's tile images on the functional simulator and compares the outputs with the host "
       "evaluation: a dict with the simulated outputs, one comparison per output, the findings (text), and counts. "
       "Values as for evaluate(); options give the SRAM windows.");

  m.def("tile_images", [](const Graph& graph, const Schedule& schedule, const CompilerOptions& options) {
         std::optional<CompileError> failure;
         std::vector<std::uint8_t> bytes;
         // The lowering and the encoding run without the GIL, and the bytes are copied into
         // py::bytes afterwards.
         without_gil([&] {
           auto images = zarn_compiler::lower_tile_images(graph, schedule, zarn_exchange::Topology::k1472(), options);
           if (!images) {
             failure = images.error();
             return 0;
           }
           bytes = zarn_compiler::encode_tile_images(*images);
           return 0;
         });
         if (failure) raise_compile_error(*failure);
         return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
       }, py::arg("graph"), py::arg("schedule"), py::arg("options") = CompilerOptions{},
       "The tile images of a partitioned schedule, as the bytes of the images.bin container zarnc -o writes "
       "(docs/file-formats.md); options give the SRAM windows. Raises CompileError as the lowering does.");

  // ---- the reports -------------------------------------------------------------------------------
  m.def("default_cost_model", [] {
         // Each entry is read through the parameter's member pointer, so the keys are the same
         // names that cost_model_of accepts.
         py::dict model;
         const zarn_compiler::ComputeCostModel defaults;
         for (const auto& parameter : zarn_compiler::cost_parameters()) {
           model[py::str(std::string(parameter.name))] = defaults.*parameter.field;
         }
         return model;
       },
       "The compute cost model's default rates, a dict by parameter name (docs/cost-model.md); a dict with some "
       "of these keys is the cost_model= of the reports and the summary.");
  const auto report_source = [](const Schedule& schedule, const Graph* graph,
                                const std::optional<std::vector<LoweredExchangePhase>>& lowered,
                                const CompilerOptions* options, std::string title, const py::object& cost_model) {
    // The source points into schedule, graph and lowered, so it is valid only while the call's
    // arguments live. Each caller therefore renders before it returns.
    zarn_report::ReportSource source;
    source.title = std::move(title);
    source.graph = graph;
    source.schedule = &schedule;
    if (options != nullptr) source.options = *options;
    // Without lowered exchanges the pointer stays null, and the report's totals leave the
    // exchanges out.
    source.exchanges = lowered ? &*lowered : nullptr;
    // The cost model is converted, and any TypeError or ValueError raised, before anything is
    // rendered.
    source.cost_model = cost_model_of(cost_model);
    return source;
  };
  m.def("text_report", [](const Schedule& schedule, const Graph* graph,
                          const std::optional<std::vector<LoweredExchangePhase>>& lowered,
                          const std::optional<std::vector<LoweredTileProgram>>& programs, const CompilerOptions* options,
                          std::string title, const py::object& cost_model) {
         zarn_report::TextReportSource source;
         // The text report has its own source type because it also takes the tile programs.
         source.cost_model = cost_model_of(cost_model);
         source.title = std::move(title);
         source.graph = graph;
         source.schedule = &schedule;
         if (options != nullptr) source.options = *options;
         source.exchanges = lowered ? &*lowered : nullptr;
         source.programs = programs ? &*programs : nullptr;
         // Style{false} turns colour off; the report is built without the GIL.
         return without_gil([&] { return zarn_report::text_report(source, zarn_report::Style{false}); });
       }, py::arg("schedule"), py::arg("graph") = nullptr, py::arg("lowered") = py::none(),
       py::arg("programs") = py::none(), py::arg("options") = nullptr, py::arg("title") = "",
       py::arg("cost_model") = py::none(),
       "The text report as zarnc prints it (without colour); its totals count what is given. cost_model: a dict "
       "of compute cost model rates (default_cost_model() gives the keys).");
  m.def("_summary_json", [report_source](const Schedule& schedule, const std::optional<std::vector<LoweredExchangePhase>>& lowered,
                                        const CompilerOptions* options, std::string title, const Graph* graph,
                                        const py::object& cost_model) {
         const auto source = report_source(schedule, graph, lowered, options, std::move(title), cost_model);
         // Unlike the pages, the summary runs with the GIL held.
         return zarn_report::summary_json(zarn_report::summarize(source));
       }, py::arg("schedule"), py::arg("lowered") = py::none(), py::arg("options") = nullptr, py::arg("title") = "",
       py::arg("graph") = nullptr, py::arg("cost_model") = py::none());
  // The HTML report and the trace take the same arguments.
  const auto page = [report_source](std::string (*render)(const zarn_report::ReportSource&)) {
    // render is a plain function pointer, so html_report and chrome_trace share one binding with
    // the same arguments.
    return [report_source, render](const Schedule& schedule, const Graph* graph,
                                   const std::optional<std::vector<LoweredExchangePhase>>& lowered,
                                   const CompilerOptions* options, std::string title, const py::object& cost_model) {
      const auto source = report_source(schedule, graph, lowered, options, std::move(title), cost_model);
      return without_gil([&] { return render(source); });
    };
  };
  m.def("html_report", page(zarn_report::html_report), py::arg("schedule"), py::arg("graph") = nullptr,
        py::arg("lowered") = py::none(), py::arg("options") = nullptr, py::arg("title") = "",
        py::arg("cost_model") = py::none(),
        "The HTML report (one self-contained page) as zarnc --html writes it.");
  m.def("chrome_trace", page(zarn_report::chrome_trace), py::arg("schedule"), py::arg("graph") = nullptr,
        py::arg("lowered") = py::none(), py::arg("options") = nullptr, py::arg("title") = "",
        py::arg("cost_model") = py::none(),
        "The Chrome trace-event JSON document as zarnc --trace writes it.");

  // ---- logging ------------------------------------------------------------------------------------
  m.def("_install_log_sink", [](py::function forward) {
    // The shared_ptr lets every copy of the sink share one reference to the Python callable.
    auto shared = std::make_shared<py::function>(std::move(forward));
    zarn_platform::install_log_sink([shared](const zarn_platform::LogEvent& event) {
      // The sink takes the GIL itself, because it can be called while the GIL is released, as
      // during the lowering and compile calls above.
      py::gil_scoped_acquire acquire;
      py::dict fields;
      for (const auto& field : event.fields) {
        // Each field's value is one alternative of a variant, converted to the matching Python
        // type by pybind11.
        std::visit([&](const auto& value) { fields[py::str(std::string(field.name))] = value; }, field.value);
      }
      (*shared)(std::string(zarn_platform::level_name(event.level)), std::string(event.target),
                std::string(event.message), fields);
    });
  });
  // After removal, log events are no longer forwarded to the Python callable.
  m.def("_remove_log_sink", [] { zarn_platform::remove_log_sink(); });
}
