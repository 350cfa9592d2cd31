// Graph files: form 1 replays builder calls, form 2 takes a record as it stands; every malformed
// file is an error naming the file and the path.

#include "zarn_files/graph_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zarn_compiler/encoder.h"
#include "zarn_files/json_write.h"

namespace zarn_files {
namespace {

using zarn_compiler::CompileResult;
using zarn_compiler::Graph;
using zarn_compiler::OpKind;
using zarn_compiler::ReduceFunction;
using zarn_compiler::UnaryFunction;
using zarn_compiler::broadcasting_binary;
using zarn_compiler::TensorKind;

/// The graph the text describes; a file error or builder failure as "file: ..." / "graph: ...".
std::string read_text(std::string_view text, Graph* graph = nullptr) {
  // The read result is nested: its outer error is the file's (prefixed "file: "), and the inner
  // one is the builder's failure on a file that read well (prefixed "graph: "). A parse error is
  // returned without a prefix.
  auto document = parse_json(text, "g.json");
  if (!document) return document.error().message;
  auto read = read_graph_file(root_node(*document, "g.json"));
  if (!read) return "file: " + read.error().message;
  if (!*read) return "graph: " + zarn_compiler::to_string(read->error());
  // The graph is copied out only when both levels succeeded and a pointer was given.
  if (graph != nullptr) *graph = **read;
  return "ok";
}

// Steps may name a tensor or give its id (right: 1 is the weight w, and the last mark_output with
// 0 is x). The read graph must equal one built with the same calls in the same order.
TEST(GraphFile, FormOneReplaysTheBuilder) {
  Graph read;
  ASSERT_EQ(read_text(R"({"steps": [
      {"input": {"name": "x", "shape": [32, 64]}},
      {"weight": {"name": "w", "shape": [64, 64]}},
      {"matmul": {"name": "q", "left": "x", "right": 1}},
      {"add": {"name": "sum", "left": "q", "right": "x"}},
      {"transpose": {"name": "t", "input": "sum", "permutation": [1, 0]}},
      {"layer_norm": {"name": "n", "input": "t", "epsilon": 1e-05}},
      {"softmax": {"name": "s", "input": "n", "axis": 1}},
      {"gelu": {"name": "g", "input": "s"}},
      {"mul": {"name": "gated", "left": "g", "right": "t"}},
      {"reshape": {"name": "flat", "input": "gated", "shape": [2048]}},
      {"mark_output": {"tensor": "flat"}},
      {"mark_output": {"tensor": 0}}]})",
                      &read),
            "ok");
  Graph built;
  const auto x = built.input("x", {32, 64});
  const auto w = built.weight("w", {64, 64});
  const auto q = *built.matmul("q", x, w);
  const auto sum = *built.add("sum", q, x);
  const auto t = *built.transpose("t", sum, {1, 0});
  // The file's epsilon of 1e-05 must equal this float for the graphs to compare equal.
  const auto n = *built.layer_norm("n", t, 1e-5f);
  const auto s = *built.softmax("s", n, 1);
  const auto g = *built.gelu("g", s);
  const auto gated = *built.mul("gated", g, t);
  const auto flat = *built.reshape("flat", gated, {2048});
  built.mark_output(flat);
  // Outputs are marked in the same order as the file's two mark_output steps.
  built.mark_output(x);
  EXPECT_EQ(read, built);
}

TEST(GraphFile, AStageDocumentOfAGraphReadsAsItsGraph) {
  // What `zarnc encoder --emit graph --format json` prints: the graph beside a null "error".
  const auto graph = *zarn_compiler::encoder_graph(zarn_compiler::EncoderConfig{});
  std::string document = write_json(graph_file_json(graph));
  // rfind finds the closing brace of the top-level object, so the null "error" member is spliced
  // in as that object's last member.
  document.insert(document.rfind('}'), ", \"error\": null");
  Graph read;
  EXPECT_EQ(read_text(document, &read), "ok");
  EXPECT_EQ(read, graph);
  const struct {
    std::string_view text;
    std::string_view expected;
  } refused[] = {
      {R"({"graph": null, "error": {"stage": "graph", "kind": "Graph", "message": "invalid encoder dimensions"}})",
       "file: g.json: $.error: the document records a failed run, so it holds no graph: compile what its run was given "
       "instead"},
      {R"({"steps": [], "error": null})",
       R"(file: g.json: $.error: "error" belongs beside "graph" only (a stage document as zarnc --emit graph )"
       R"(--format json writes it))"},
  };
  // Each refused document must give exactly its message: one for a document that records a failed
  // run, and one for "error" placed beside form one's "steps".
  for (const auto& c : refused) EXPECT_EQ(read_text(c.text), c.expected);
}

// Each case is the third step, after an input and a weight that are both named "a". So ids 0 and 1
// exist, the name "a" is ambiguous, and every error points at steps[2].
TEST(GraphFile, FormOneOperandErrorsNameTheStep) {
  struct Case {
    std::string_view steps;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"matmul": {"name": "q", "left": "x", "right": "x"}})",
       R"(file: g.json: $.steps[2].matmul.left: no tensor named "x" exists before this step)"},
      {R"({"gelu": {"name": "q", "input": "a"}})",
       R"(file: g.json: $.steps[2].gelu.input: the name "a" is ambiguous: tensors [0, 1] carry it; use an id)"},
      {R"({"gelu": {"name": "q", "input": 2}})",
       "file: g.json: $.steps[2].gelu.input: no tensor 2 exists before this step (2 so far)"},
      {R"({"mark_output": {"tensor": 7}})",
       "file: g.json: $.steps[2].mark_output.tensor: no tensor 7 exists before this step (2 so far)"},
      {R"({"gelu": {"name": "q", "input": [1]}})",
       "file: g.json: $.steps[2].gelu.input: expected a tensor id or name, found an array"},
      {R"({"gelu": {"name": "q"}})", R"(file: g.json: $.steps[2].gelu: missing member "input")"},
      {R"({"softplus": {"name": "q", "input": 0}})",
       R"(file: g.json: $.steps[2]: unknown step "softplus" (expected one of "input", "weight", "matmul", "add", )"
       R"("mul", "reshape", "transpose", "layer_norm", "softmax", "gelu", "mark_output", "batch_matmul", "sub", )"
       R"("div", "maximum", "neg", "exp", "sqrt", "rsqrt", "tanh", "erf", "relu", "sigmoid", "gelu_erf", "scale", )"
       R"("broadcast", "reduce_sum", "reduce_mean", "reduce_max", "constant"))"},
      {R"({"layer_norm": {"name": "n", "input": 0, "epsilon": "small"}})",
       "file: g.json: $.steps[2].layer_norm.epsilon: expected a number, found a string"},
      {R"({"softmax": {"name": "s", "input": 0, "axis": -1}})",
       "file: g.json: $.steps[2].softmax.axis: expected an unsigned 64-bit integer, found the negative number -1"},
      // A shape rule is the graph's failure, not the file's.
      {R"({"matmul": {"name": "m", "left": 0, "right": 1}})", "graph: Graph: m: incompatible matmul [2, 3] x [2, 3]"},
      {R"({"softmax": {"name": "s", "input": 0, "axis": 2}})", "graph: Graph: s: softmax axis out of range"},
  };
  // The file errors name the JSON path down to the member, while the two shape cases fail inside
  // the builder and carry the "graph: " prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    // Both seeded tensors have shape [2, 3]. That is why matmul of ids 0 and 1 fails as [2, 3] x
    // [2, 3], and softmax on axis 2 is out of range for rank 2.
    const std::string text = std::string(R"({"steps": [{"input": {"name": "a", "shape": [2, 3]}},)") +
                             R"({"weight": {"name": "a", "shape": [2, 3]}}, )" + std::string(c.steps) + "]}";
    EXPECT_EQ(read_text(text), c.expected);
  }
}

// Form two writes tensors and ops as records. So even a graph the builder cannot express, such as
// the weight set to Output kind below, must come back equal after writing and reading.
TEST(GraphFile, FormTwoRoundTripsEveryKind) {
  Graph graph;
  const auto x = graph.input("x", {4, 6});
  const auto w = graph.weight("w", {4, 6});
  // These ops are added through the generic op call with an explicit kind and output shape, rather
  // than the named builder methods.
  const auto product = *graph.op("product", OpKind{OpKind::Mul{}}, {x, w}, {4, 6});
  const auto flat = *graph.op("flat", OpKind{OpKind::Reshape{{24}}}, {product}, {24});
  const auto t = *graph.transpose("t", x, {1, 0});
  graph.mark_output(*graph.layer_norm("n", t, 0.1f));
  graph.mark_output(*graph.softmax("s", flat, 0));
  graph.mark_output(*graph.add("sum", x, *graph.gelu("g", *graph.matmul("m", x, *graph.transpose("wt", w, {1, 0})))));
  graph.tensors[1].kind = TensorKind::Output;  // only form 2 can say this without mark_output

  Graph read;
  ASSERT_EQ(read_text(write_json(graph_file_json(graph)), &read), "ok");
  EXPECT_EQ(read, graph);

  // The default encoder graph must also come back equal after a write and read.
  auto encoder = zarn_compiler::encoder_graph({});
  ASSERT_TRUE(encoder);
  ASSERT_EQ(read_text(write_json(graph_file_json(*encoder)), &read), "ok");
  EXPECT_EQ(read, *encoder);

  // Every later kind, with its payload; a constant's values written back exactly.
  Graph kinds;
  const auto y = kinds.input("y", {2, 3, 4});
  const auto gamma = kinds.weight("gamma", {4});
  // The constant's values include a negative value and a very small value, so the written numbers
  // must read back bit for bit for the graphs to compare equal.
  const auto c = *kinds.constant("c", {4}, {0.1f, -2.5f, 1e-30f, 3.0f});
  const auto bias = *kinds.broadcast("bias", c, {2, 3, 4}, {2});
  auto last = *kinds.sub("d", y, bias);
  last = *kinds.div("q", last, y);
  last = *kinds.maximum("m", last, y);
  last = *kinds.scale("s", last, -0.25f);
  // Each integer from 0 to 8 is cast to a UnaryFunction, which chains nine unary ops onto the
  // previous result.
  for (int function = 0; function < 9; ++function) {
    last = *kinds.unary("u" + std::to_string(function), static_cast<UnaryFunction>(function), last);
  }
  // gamma alone, then beta alone, so each optional parameter must round-trip without the other.
  last = *kinds.layer_norm("n", last, 1e-12f, gamma, std::nullopt);
  last = *kinds.layer_norm("nb", last, 1e-12f, std::nullopt, gamma);
  // The second operand is last with its two trailing axes swapped, so the batch matmul's shapes
  // line up.
  last = *kinds.batch_matmul("b", last, *kinds.transpose("t", last, {0, 2, 1}));
  // One reduction keeps the reduced dimensions and the other drops them, so both settings of
  // keep_dims are written and read.
  kinds.mark_output(*kinds.reduce("r", ReduceFunction::Mean, last, {0, 2}, true));
  kinds.mark_output(*kinds.reduce("rm", ReduceFunction::Max, last, {1}, false));
  ASSERT_EQ(read_text(write_json(graph_file_json(kinds)), &read), "ok");
  EXPECT_EQ(read, kinds);
}

// In form one, a binary step whose operands differ in shape broadcasts them as broadcasting_binary
// does; for example, adding [2, 3] and [3].
TEST(GraphFile, FormOneBroadcastsBinaryStepsAndReadsTheLaterKinds) {
  Graph read;
  ASSERT_EQ(read_text(R"({"steps": [
      {"input": {"name": "x", "shape": [2, 3]}},
      {"weight": {"name": "b", "shape": [3]}},
      {"constant": {"name": "two", "shape": [1], "values": [2]}},
      {"add": {"name": "biased", "left": "x", "right": "b"}},
      {"div": {"name": "halved", "left": "biased", "right": "two"}},
      {"layer_norm": {"name": "n", "input": "halved", "epsilon": 1e-12, "gamma": "b", "beta": "b"}},
      {"gelu_erf": {"name": "g", "input": "n"}},
      {"reduce_sum": {"name": "r", "input": "g", "axes": [1], "keep_dims": true}},
      {"mark_output": {"tensor": "r"}}]})",
                      &read),
            "ok");
  Graph built;
  const auto x = built.input("x", {2, 3});
  const auto b = built.weight("b", {3});
  const auto two = *built.constant("two", {1}, {2.0f});
  const auto biased = *broadcasting_binary(built, "biased", OpKind{OpKind::Add{}}, x, b);
  const auto halved = *broadcasting_binary(built, "halved", OpKind{OpKind::Div{}}, biased, two);
  const auto n = *built.layer_norm("n", halved, 1e-12f, b, b);
  const auto g = *built.unary("g", UnaryFunction::GeluErf, n);
  built.mark_output(*built.reduce("r", ReduceFunction::Sum, g, {1}, true));
  EXPECT_EQ(read, built);
  // The broadcast that broadcasting_binary inserts comes before the add in the op list and takes
  // the result's name with ".right", the operand side it widens.
  EXPECT_EQ(read.ops[0].name, "biased.right");
}

TEST(GraphFile, HostileLaterStepsAreRefusedWithTheirPlace) {
  // The prefix makes x tensor 0, so every error names steps[1].
  const std::string prefix = R"({"steps": [{"input": {"name": "x", "shape": [2, 3]}}, )";
  struct Case {
    std::string step;
    std::string expected;
  };
  // keep_dims given as 1 is refused as a file error rather than taken as true. Shape, count and
  // rank mismatches are the builder's failures.
  const Case cases[] = {
      {R"({"broadcast": {"name": "b", "input": "x", "shape": [4, 3], "dimensions": [0, 1]}})",
       "graph: Graph: b: cannot broadcast [2, 3] to [4, 3] along dimensions [0, 1]"},
      {R"({"reduce_sum": {"name": "r", "input": "x", "axes": [2], "keep_dims": false}})",
       "graph: Graph: r: reduction axes [2] are not distinct axes of the rank 2 input"},
      {R"({"reduce_max": {"name": "r", "input": "x", "axes": [0], "keep_dims": 1}})",
       "file: g.json: $.steps[1].reduce_max.keep_dims: expected true or false, found the number 1"},
      {R"({"constant": {"name": "c", "shape": [2], "values": [1, 2, 3]}})",
       "graph: Graph: c: a constant of shape [2] holds 2 values, not 3"},
      {R"({"constant": {"name": "c", "shape": [1], "values": ["a"]}})",
       "file: g.json: $.steps[1].constant.values[0]: expected a number, found a string"},
      {R"({"sub": {"name": "s", "left": "x", "right": 0, "axis": 1}})",
       R"(file: g.json: $.steps[1].sub: unknown member "axis" (expected "name", "left", "right"))"},
      {R"({"batch_matmul": {"name": "m", "left": "x", "right": "x"}})",
       "graph: Graph: m: incompatible batch_matmul [2, 3] x [2, 3]"},
      {R"({"layer_norm": {"name": "n", "input": "x", "epsilon": 0, "gamma": "x"}})",
       "graph: Graph: n: layer_norm gamma [2, 3] does not match the input's last extent 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(read_text(prefix + c.step + "]}"), c.expected);
  }
}

TEST(GraphFile, FormTwoIsReadStrictly) {
  const std::string tensor = R"({"id": 0, "name": "x", "dtype": "F32", "shape": [4], "kind": "Input", "producer": null})";
  // Wraps the given tensors and ops in a form-two graph whose outputs always list tensor 0.
  const auto file = [](std::string_view tensors, std::string_view ops = "[]") {
    return std::string(R"({"graph": {"tensors": )") + std::string(tensors) + R"(, "ops": )" + std::string(ops) +
           R"(, "outputs": [0]}})";
  };
  struct Case {
    std::string text;
    std::string_view expected;
  };
  // The first case must read as "ok"; each case after it differs from it in one member.
  const Case cases[] = {
      {file("[" + tensor + "]"), "ok"},
      {file(R"([{"id": 0, "name": "x", "dtype": "F16", "shape": [4], "kind": "Input", "producer": null}])"),
       R"(file: g.json: $.graph.tensors[0].dtype: unknown element type "F16" (expected one of "F32"))"},
      {file(R"([{"id": 0, "name": "x", "dtype": "F32", "shape": [4], "kind": "Parameter", "producer": null}])"),
       R"(file: g.json: $.graph.tensors[0].kind: unknown tensor kind "Parameter" (expected one of "Input", "Weight", )"
       R"("Intermediate", "Output", "Constant"))"},
      {file(R"([{"id": 0, "name": "x", "dtype": "F32", "shape": [4], "kind": "Input"}])"),
       R"(file: g.json: $.graph.tensors[0]: missing member "producer")"},
      {file(R"([{"id": 0, "name": "x", "dtype": "F32", "shape": [4.5], "kind": "Input", "producer": null}])"),
       "file: g.json: $.graph.tensors[0].shape[0]: expected an unsigned 64-bit integer, found the number 4.5 (not a "
       "whole number)"},
      {file("[" + tensor + "]", R"([{"id": 0, "name": "r", "kind": {"Reshape": {}}, "inputs": [0], "output": 0}])"),
       R"(file: g.json: $.graph.ops[0].kind.Reshape: missing member "shape")"},
      {file("[" + tensor + "]", R"([{"id": 0, "name": "r", "kind": "Softmax", "inputs": [0], "output": 0}])"),
       R"(file: g.json: $.graph.ops[0].kind: operation kind "Softmax" carries fields; write it as {"Softmax": {...}})"},
      {R"({"graph": {"tensors": [], "ops": [], "outputs": []}, "steps": []})",
       R"(file: g.json: $: a graph file holds exactly one of "steps" (form 1) and "graph" (form 2))"},
      {R"({})", R"(file: g.json: $: a graph file holds exactly one of "steps" (form 1) and "graph" (form 2))"},
      {R"({"graf": {}})", R"(file: g.json: $: unknown member "graf" (expected "steps", "graph", "error", "strategies"))"},
      {"[]", "file: g.json: $: expected an object, found an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text(c.text), c.expected);
  }
}

// The strategies member pins a product strategy to an operation name. It is read separately from
// the graph.
TEST(GraphFile, StrategiesArePinsByOperationName) {
  // Lists each pin as "operation=strategy " in the order read, or returns the error message.
  const auto pins_of = [](std::string_view text) -> std::string {
    auto document = parse_json(text, "g.json");
    if (!document) return document.error().message;
    auto pins = read_graph_strategies(root_node(*document, "g.json"));
    if (!pins) return pins.error().message;
    std::string listed;
    for (const auto& pin : *pins) listed += pin.operation + "=" + zarn_compiler::product_strategy_text(pin.strategy) + " ";
    return listed;
  };
  const std::string steps = R"("steps": [{"input": {"name": "x", "shape": [2, 4]}}])";
  // Beside either form, in the file's order; none without the member.
  EXPECT_EQ(pins_of("{" + steps + R"(, "strategies": {"v": "gather:24", "q": "split:32"}})"), "v=gather:24 q=split:32 ");
  // The graph reader accepts a strategies member beside steps, even one naming an operation the
  // steps never create.
  EXPECT_EQ(read_text("{" + steps + R"(, "strategies": {"q": "split:2"}})"), "ok");
  EXPECT_EQ(pins_of(R"({"graph": {"tensors": [], "ops": [], "outputs": []}, "strategies": {}})"), "");
  // A file without a strategies member gives no pins.
  EXPECT_EQ(pins_of("{" + steps + "}"), "");
  EXPECT_EQ(pins_of("{" + steps + R"(, "strategies": ["q"]})"),
            "g.json: $.strategies: expected an object of operation name to strategy, found an array");
  EXPECT_EQ(pins_of("{" + steps + R"(, "strategies": {"q": 32}})"), "g.json: $.strategies.q: expected a string, found the number 32");
  EXPECT_EQ(pins_of("{" + steps + R"(, "strategies": {"q": "rows"}})"),
            "g.json: $.strategies.q: strategy \"rows\" is neither gather:COUNT (columns per output column range, from 1) "
            "nor split:COUNT (K-ranges summed across tiles, from 2)");
}

TEST(GraphFile, ListsAreBounded) {
  std::string steps = R"({"steps": [)";
  // Runs from 0 through kMaxGraphTensors inclusive, which makes one step more than the limit.
  for (std::size_t index = 0; index <= kMaxGraphTensors; ++index) {
    steps += (index == 0 ? "" : ",") + std::string(R"({"input": {"name": "x", "shape": [1]}})");
  }
  steps += "]}";
  // The message fixes the limit at 4096 tensors, and the error points at the first step beyond it.
  EXPECT_EQ(read_text(steps), "file: g.json: $.steps[4096]: a graph file may describe at most 4096 tensors");
}

TEST(GraphFile, AHugeConstantIsRefusedBeforeItsValuesAreRead) {
  std::string values = "[0";
  // Appends kMaxConstantValues zeros after the first one, giving one value more than the limit;
  // the shape of 1048577 matches that count.
  for (std::size_t index = 1; index <= kMaxConstantValues; ++index) values += ",0";
  values += "]";
  // The refusal carries the "file: " prefix at the values path, so it comes from the reader rather
  // than the builder's shape check.
  EXPECT_EQ(read_text(R"({"steps": [{"constant": {"name": "c", "shape": [1048577], "values": )" + values + "}}]}"),
            "file: g.json: $.steps[0].constant.values: a constant holds at most 1048576 values, this one 1048577; give "
            "larger tensors as inputs or weights (a values file)");
}

// Each example graph shipped in the examples directory must read without error.
TEST(GraphFile, TheExamplesAreValidGraphs) {
  for (const char* example : {"tiny-mlp.json", "attention.json"}) {
    SCOPED_TRACE(example);
    std::ifstream stream(std::string(ZARN_EXAMPLES_DIR) + "/" + example);
    std::stringstream text;
    text << stream.rdbuf();
    Graph graph;
    ASSERT_EQ(read_text(text.str(), &graph), "ok");
    // Reading alone is not enough: the graph's own validate must also pass.
    EXPECT_TRUE(graph.validate());
  }
}

}  // namespace
}  // namespace zarn_files
