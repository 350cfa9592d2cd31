/*
 * Exercises the graph builder, the element and byte counts of tensors, and graph validation
 * through table-driven GoogleTest cases. Each builder table builds a fresh fixture graph,
 * snapshots it and runs one entry. The entry must either return the id of a newly appended tensor
 * with the expected shape, or fail with an exact Graph message and leave the graph equal to the
 * snapshot. The validation table mutates the public vectors directly after building, so that
 * `validate()` meets records the builder would never make.
 */
#include "zarn_compiler/graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace zarn_compiler {
namespace {

using Shape = std::vector<std::size_t>;

// Returns the message of a Graph error. For any other error alternative it returns a marked
// rendering of the whole error, so an unexpected error kind fails the string comparison with a
// readable message instead of crashing.
std::string graph_message(const CompileError& error) {
  const auto* graph = std::get_if<CompileError::Graph>(&error.value);
  return graph != nullptr ? graph->message : "not a Graph error: " + to_string(error);
}

// Ids are indices into `tensors` and `ops`, handed out in call order. The tensor an operation
// produces takes the operation's name.
TEST(GraphBuilder, IdsFollowCreationOrderAndOutputsAreNamedLikeTheirOperation) {
  Graph graph;
  EXPECT_TRUE(graph.tensors.empty() && graph.ops.empty() && graph.outputs.empty());
  EXPECT_EQ(graph.input("x", {32, 64}), 0u);
  EXPECT_EQ(graph.weight("w", {64, 64}), 1u);
  const auto q = graph.matmul("q", 0, 1);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, 2u);

  // The field order is id, name, dtype, shape, kind and producer. The result of `matmul` [32, 64]
  // x [64, 64] is [32, 64], an F32 Intermediate tensor whose producer is op 0.
  const Tensor expected{2, "q", DType::F32, {32, 64}, TensorKind::Intermediate, OpId{0}};
  EXPECT_EQ(graph.tensors[2], expected);
  EXPECT_EQ(graph.ops[0], (Op{0, "q", OpKind{OpKind::MatMul{}}, {0, 1}, 2}));
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Input);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);
  EXPECT_EQ(graph.tensors[1].producer, std::nullopt);
}

// A table of one builder call per row. A row with an empty `output_shape` must fail, so no
// successful row can expect a scalar result.
TEST(GraphBuilder, ShapeRules) {
  struct Case {
    const char* name;
    std::function<CompileResult<TensorId>(Graph&)> build;
    Shape output_shape;  // empty when the entry must fail
    std::string message;
  };
  // Tensors of the fixture: 0 [32, 64], 1 [64, 64], 2 [32, 64], 3 [64, 32], 4 [64], 5 [2, 3, 4], 6 [2, 4, 7],
  // 7 [4, 7], 8 [3, 4, 7], 9 [2, 3, 7], 10 [1, 4].
  const Case cases[] = {
      {"matmul", [](Graph& g) { return g.matmul("m", 0, 1); }, {32, 64}, ""},
      {"matmul inner mismatch", [](Graph& g) { return g.matmul("m", 0, 2); }, {},
       "m: incompatible matmul [32, 64] x [32, 64]"},
      {"matmul one dimension", [](Graph& g) { return g.matmul("m", 4, 1); }, {},
       "m: incompatible matmul [64] x [64, 64]"},
      {"matmul three dimensions", [](Graph& g) { return g.matmul("m", 0, 5); }, {},
       "m: incompatible matmul [32, 64] x [2, 3, 4]"},
      {"add", [](Graph& g) { return g.add("a", 0, 2); }, {32, 64}, ""},
      {"add with itself", [](Graph& g) { return g.add("a", 0, 0); }, {32, 64}, ""},
      {"add transposed", [](Graph& g) { return g.add("a", 0, 3); }, {}, "a: binary shapes differ"},
      {"transpose", [](Graph& g) { return g.transpose("t", 3, {1, 0}); }, {32, 64}, ""},
      {"transpose identity", [](Graph& g) { return g.transpose("t", 3, {0, 1}); }, {64, 32}, ""},
      {"transpose three", [](Graph& g) { return g.transpose("t", 5, {2, 0, 1}); }, {4, 2, 3}, ""},
      {"transpose repeated", [](Graph& g) { return g.transpose("t", 3, {0, 0}); }, {},
       "t: invalid transpose permutation"},
      {"transpose short", [](Graph& g) { return g.transpose("t", 3, {1}); }, {}, "t: invalid transpose permutation"},
      {"transpose out of range", [](Graph& g) { return g.transpose("t", 3, {2, 0}); }, {},
       "t: invalid transpose permutation"},
      {"layer_norm", [](Graph& g) { return g.layer_norm("n", 5, 1e-5f); }, {2, 3, 4}, ""},
      {"softmax", [](Graph& g) { return g.softmax("s", 0, 1); }, {32, 64}, ""},
      {"softmax axis", [](Graph& g) { return g.softmax("s", 0, 2); }, {}, "s: softmax axis out of range"},
      {"gelu", [](Graph& g) { return g.gelu("g", 4); }, {64}, ""},
      {"mul", [](Graph& g) { return g.mul("p", 0, 2); }, {32, 64}, ""},
      {"mul transposed", [](Graph& g) { return g.mul("p", 0, 3); }, {}, "p: binary shapes differ"},
      {"reshape", [](Graph& g) { return g.reshape("r", 0, {8, 4, 64}); }, {8, 4, 64}, ""},
      {"reshape flat", [](Graph& g) { return g.reshape("r", 5, {24}); }, {24}, ""},
      {"reshape count", [](Graph& g) { return g.reshape("r", 0, {32, 63}); }, {},
       "r: reshape changes the element count from 2048 to 2016"},
      {"reshape overflowing", [](Graph& g) { return g.reshape("r", 4, {1ull << 32, 1ull << 32}); }, {},
       "r: reshape changes the element count from 64 to more than 18446744073709551615"},
      {"batch_matmul", [](Graph& g) { return g.batch_matmul("b", 5, 6); }, {2, 3, 7}, ""},
      {"batch_matmul shared right", [](Graph& g) { return g.batch_matmul("b", 5, 7); }, {2, 3, 7}, ""},
      {"batch_matmul leading mismatch", [](Graph& g) { return g.batch_matmul("b", 5, 8); }, {},
       "b: incompatible batch_matmul [2, 3, 4] x [3, 4, 7]"},
      {"batch_matmul inner mismatch", [](Graph& g) { return g.batch_matmul("b", 5, 9); }, {},
       "b: incompatible batch_matmul [2, 3, 4] x [2, 3, 7]"},
      {"batch_matmul of matrices", [](Graph& g) { return g.batch_matmul("b", 0, 1); }, {},
       "b: incompatible batch_matmul [32, 64] x [64, 64]"},
      {"sub", [](Graph& g) { return g.sub("d", 0, 2); }, {32, 64}, ""},
      {"div transposed", [](Graph& g) { return g.div("d", 0, 3); }, {}, "d: binary shapes differ"},
      {"maximum of a vector", [](Graph& g) { return g.maximum("d", 0, 4); }, {}, "d: binary shapes differ"},
      {"unary", [](Graph& g) { return g.unary("u", UnaryFunction::Erf, 5); }, {2, 3, 4}, ""},
      {"scale", [](Graph& g) { return g.scale("c", 4, -0.5f); }, {64}, ""},
      {"broadcast a row", [](Graph& g) { return g.broadcast("b", 4, {32, 64}, {1}); }, {32, 64}, ""},
      {"broadcast extent 1", [](Graph& g) { return g.broadcast("b", 10, {3, 5, 4}, {1, 2}); },
       {3, 5, 4}, ""},
      {"broadcast extents differ", [](Graph& g) { return g.broadcast("b", 4, {64, 32}, {1}); }, {},
       "b: cannot broadcast [64] to [64, 32] along dimensions [1]"},
      {"broadcast repeated dimension", [](Graph& g) { return g.broadcast("b", 0, {32, 64}, {1, 1}); }, {},
       "b: cannot broadcast [32, 64] to [32, 64] along dimensions [1, 1]"},
      {"broadcast dimension out of range", [](Graph& g) { return g.broadcast("b", 4, {64}, {1}); }, {},
       "b: cannot broadcast [64] to [64] along dimensions [1]"},
      {"broadcast too few dimensions", [](Graph& g) { return g.broadcast("b", 0, {32, 64}, {1}); }, {},
       "b: cannot broadcast [32, 64] to [32, 64] along dimensions [1]"},
      {"reduce kept", [](Graph& g) { return g.reduce("r", ReduceFunction::Mean, 5, {2, 0}, true); }, {1, 3, 1}, ""},
      {"reduce dropped", [](Graph& g) { return g.reduce("r", ReduceFunction::Sum, 5, {1}, false); }, {2, 4}, ""},
      {"reduce everything", [](Graph& g) { return g.reduce("r", ReduceFunction::Max, 4, {0}, false); }, {1}, ""},
      {"reduce nothing", [](Graph& g) { return g.reduce("r", ReduceFunction::Max, 4, {}, false); }, {64}, ""},
      {"reduce axis out of range", [](Graph& g) { return g.reduce("r", ReduceFunction::Sum, 5, {3}, false); }, {},
       "r: reduction axes [3] are not distinct axes of the rank 3 input"},
      {"reduce axis twice", [](Graph& g) { return g.reduce("r", ReduceFunction::Sum, 5, {1, 1}, false); }, {},
       "r: reduction axes [1, 1] are not distinct axes of the rank 3 input"},
      {"affine layer_norm", [](Graph& g) { return g.layer_norm("n", 0, 1e-5f, 4, 4); }, {32, 64}, ""},
      {"layer_norm beta only", [](Graph& g) { return g.layer_norm("n", 0, 1e-5f, std::nullopt, 4); }, {32, 64}, ""},
      {"layer_norm gamma mismatch", [](Graph& g) { return g.layer_norm("n", 3, 1e-5f, 4, std::nullopt); }, {},
       "n: layer_norm gamma [64] does not match the input's last extent 32"},
      {"layer_norm beta a matrix", [](Graph& g) { return g.layer_norm("n", 0, 1e-5f, 4, 1); }, {},
       "n: layer_norm beta [64, 64] does not match the input's last extent 64"},
  };
  // Each row gets a fresh fixture graph, so the ids named in the table's comment hold for every
  // row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    graph.input("x", {32, 64});
    graph.weight("w", {64, 64});
    graph.input("y", {32, 64});
    graph.input("z", {64, 32});
    graph.input("v", {64});
    graph.input("h", {2, 3, 4});
    // Appends ids 6 to 10 in the order the table's comment lists them. All of them are named "k",
    // so names need not be unique.
    for (const Shape& shape : {Shape{2, 4, 7}, Shape{4, 7}, Shape{3, 4, 7}, Shape{2, 3, 7}, Shape{1, 4}}) {
      graph.input("k", shape);
    }
    // This copy is compared with the graph after a failure, to check that a rejected call appends
    // no tensor and no op.
    const Graph before = graph;
    const auto result = c.build(graph);
    // Example: "reshape count" asks for 32 * 63 = 2016 elements from a 32 * 64 = 2048 input.
    // "reshape overflowing" asks for 2^32 * 2^32, which does not fit in 64 bits, so the message
    // reports the size_t maximum as a lower bound.
    if (c.output_shape.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(graph_message(result.error()), c.message);
      EXPECT_EQ(graph, before);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    // A successful call appends exactly one tensor, its result, and returns that tensor's id.
    EXPECT_EQ(*result, graph.tensors.size() - 1);
    EXPECT_EQ(graph.tensors.back().shape, c.output_shape);
    EXPECT_EQ(graph.ops.size(), 1u);
    // What the builder made, its shape rule accepts as a record.
    EXPECT_EQ(shape_rule_problem(graph, graph.ops[0]), std::nullopt);
  }
}

// Trailing dimensions are aligned. A pair of extents matches when the extents are equal or when
// one of them is 1. A shorter shape is padded on the left.
TEST(GraphBuilder, BinaryOperandsBroadcastByNumPysRule) {
  struct Case {
    Shape left;
    Shape right;
    Shape result;  // empty when they do not broadcast
    std::size_t broadcasts;
  };
  // Example: [2, 1, 4] against [3, 1] aligns as 4/1, 1/3 and 2/-. That gives [2, 3, 4], and both
  // sides need a broadcast. [2, 3] against [2] compares 3 with 2 and fails.
  const Case cases[] = {
      {{2, 3}, {2, 3}, {2, 3}, 0},        {{2, 3}, {3}, {2, 3}, 1},       {{3}, {2, 3}, {2, 3}, 1},
      {{2, 1, 4}, {3, 1}, {2, 3, 4}, 2},  {{1}, {5, 4}, {5, 4}, 1},       {{4, 1}, {1, 4}, {4, 4}, 2},
      {{2, 3}, {4, 3}, {}, 0},            {{2, 3}, {2}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left) + " and " + ::testing::PrintToString(c.right));
    Graph graph;
    const TensorId left = graph.input("l", c.left);
    const TensorId right = graph.input("r", c.right);
    const Graph before = graph;
    // Unlike the member builders, this call may append up to three ops, one broadcast per side
    // plus the Sub. On failure it must still append none of them.
    const auto made = broadcasting_binary(graph, "s", OpKind{OpKind::Sub{}}, left, right);
    if (c.result.empty()) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(graph_message(made.error()), "s: binary shapes differ");
      EXPECT_EQ(graph, before);
      continue;
    }
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(graph.tensors[*made].shape, c.result);
    // `broadcasts` counts the sides whose shape differs from the result. Each such side gets one
    // Broadcast op before the Sub.
    ASSERT_EQ(graph.ops.size(), c.broadcasts + 1);
    // The broadcasts come first, named after their side; the operation keeps its operands' order.
    for (std::size_t index = 0; index < c.broadcasts; ++index) {
      EXPECT_TRUE(std::holds_alternative<OpKind::Broadcast>(graph.ops[index].kind.value));
      EXPECT_TRUE(graph.ops[index].name == "s.left" || graph.ops[index].name == "s.right");
    }
    const Op& sub = graph.ops.back();
    // An operand that already has the result shape is used directly. Otherwise the Sub reads the
    // broadcast tensor named after that side.
    EXPECT_EQ(graph.tensors[sub.inputs[0]].name, c.left == c.result ? "l" : "s.left");
    EXPECT_EQ(graph.tensors[sub.inputs[1]].name, c.right == c.result ? "r" : "s.right");
    // Every op that was appended, broadcasts included, must satisfy its own shape rule.
    for (const Op& op : graph.ops) EXPECT_EQ(shape_rule_problem(graph, op), std::nullopt) << op.name;
  }
}

// Constant values are kept in `graph.constants`, keyed by the tensor id.
TEST(GraphBuilder, ConstantsCarryTheirValues) {
  Graph graph;
  const auto made = graph.constant("c", {2, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(graph.tensors[*made].kind, TensorKind::Constant);
  EXPECT_EQ(graph.constants.at(*made), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  // The number of values must equal the shape's element count (3 here). On a mismatch no tensor is
  // appended, so only "c" remains.
  const auto short_values = graph.constant("d", {3}, {1.0f});
  ASSERT_FALSE(short_values.has_value());
  EXPECT_EQ(graph_message(short_values.error()), "d: a constant of shape [3] holds 3 values, not 1");
  EXPECT_EQ(graph.tensors.size(), 1u);
}

// Operation parameters are recorded in the op's kind exactly as they were passed. Operand lists
// are also kept as given, including repeated ids.
TEST(GraphBuilder, PayloadsAreStoredUnchanged) {
  Graph graph;
  graph.input("x", {4, 8});
  ASSERT_TRUE(graph.transpose("t", 0, {1, 0}).has_value());
  ASSERT_TRUE(graph.layer_norm("n", 0, 1e-5f).has_value());
  ASSERT_TRUE(graph.softmax("s", 0, 1).has_value());
  ASSERT_TRUE(graph.add("a", 0, 0).has_value());
  ASSERT_TRUE(graph.reshape("r", 0, {2, 16}).has_value());
  ASSERT_TRUE(graph.mul("m", 0, 0).has_value());
  EXPECT_EQ(graph.ops[0].kind, (OpKind{OpKind::Transpose{{1, 0}}}));
  EXPECT_EQ(graph.ops[1].kind, OpKind{OpKind::LayerNorm{1e-5f}});
  EXPECT_EQ(graph.ops[2].kind, OpKind{OpKind::Softmax{1}});
  EXPECT_EQ(graph.ops[3].inputs, (std::vector<TensorId>{0, 0}));
  EXPECT_EQ(graph.ops[4].kind, (OpKind{OpKind::Reshape{{2, 16}}}));
  EXPECT_EQ(graph.ops[5].kind, OpKind{OpKind::Mul{}});
}

// Every entry gets an operand id that names no tensor. Each one must fail with the same message
// and leave the graph unchanged.
TEST(GraphBuilder, UnknownOperandFailsEveryEntryAndAppendsNothing) {
  // The raw `op` entry takes an explicit output shape. The unknown operand must still be caught
  // before that shape is used.
  const std::function<CompileResult<TensorId>(Graph&, TensorId)> entries[] = {
      [](Graph& g, TensorId id) { return g.matmul("op", 0, id); },
      [](Graph& g, TensorId id) { return g.matmul("op", id, 0); },
      [](Graph& g, TensorId id) { return g.add("op", id, 0); },
      [](Graph& g, TensorId id) { return g.transpose("op", id, {1, 0}); },
      [](Graph& g, TensorId id) { return g.layer_norm("op", id, 1e-5f); },
      [](Graph& g, TensorId id) { return g.softmax("op", id, 0); },
      [](Graph& g, TensorId id) { return g.gelu("op", id); },
      [](Graph& g, TensorId id) { return g.op("op", OpKind{OpKind::Mul{}}, {0, id}, {2, 2}); },
      [](Graph& g, TensorId id) { return g.mul("op", 0, id); },
      [](Graph& g, TensorId id) { return g.reshape("op", id, {4}); },
  };
  for (std::size_t index = 0; index < std::size(entries); ++index) {
    SCOPED_TRACE(index);
    Graph graph;
    graph.input("x", {2, 2});
    const Graph before = graph;
    // With one tensor present, `tensors.size()` is 1: the first id not yet taken.
    const auto result = entries[index](graph, graph.tensors.size());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(graph_message(result.error()), "op: unknown input");
    EXPECT_EQ(graph, before);
    // The next successful call receives the ids it would have received without the failure.
    EXPECT_EQ(graph.gelu("g", 0), TensorId{1});
    EXPECT_EQ(graph.ops[0].id, 0u);
  }
}

// Marking a tensor as an output turns its kind into Output and appends its id to `outputs`.
TEST(GraphBuilder, MarkOutput) {
  Graph graph;
  graph.input("x", {4});
  graph.weight("w", {4});
  graph.mark_output(1);
  // A repeated mark is appended again, so `outputs` can hold duplicates, and validation accepts
  // them ("output listed twice").
  graph.mark_output(1);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Output);
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{1, 1}));

  // An id that names no tensor changes nothing.
  const Graph before = graph;
  // Id 2 is out of range with two tensors, so nothing changes: the call is ignored and returns no
  // error.
  graph.mark_output(2);
  EXPECT_EQ(graph, before);
}

// The counts stop at the size_t maximum instead of wrapping around. The byte size is empty
// whenever it would not fit.
TEST(Tensor, ElementsAndByteSizeNeverOverflow) {
  const auto big = std::numeric_limits<std::size_t>::max();
  // An empty shape is an empty product, so it has 1 element, even though `validate()` rejects such
  // a tensor.
  const Tensor scalar{0, "s", DType::F32, {}, TensorKind::Input, std::nullopt};
  const Tensor matrix{0, "m", DType::F32, {32, 64}, TensorKind::Input, std::nullopt};
  // (max/2) * 3 overflows, so `elements()` reports the maximum itself, and the byte size cannot be
  // represented.
  const Tensor huge{0, "h", DType::F32, {big / 2, 3}, TensorKind::Input, std::nullopt};
  // The element count fits, but (max/4 + 1) * 4 bytes for F32 exceeds size_t.
  const Tensor bytes_too_big{0, "b", DType::F32, {big / 4 + 1}, TensorKind::Input, std::nullopt};
  EXPECT_EQ(scalar.elements(), 1u);
  EXPECT_EQ(matrix.elements(), 2048u);
  // 2048 F32 elements at 4 bytes each give 8192.
  EXPECT_EQ(matrix.byte_size(), 8192u);
  EXPECT_EQ(huge.elements(), big);
  EXPECT_EQ(huge.byte_size(), std::nullopt);
  EXPECT_EQ(bytes_too_big.elements(), big / 4 + 1);
  EXPECT_EQ(bytes_too_big.byte_size(), std::nullopt);
}

// `validate()` reports only the first problem it finds. The rows show that tensor checks run
// before the no-outputs check and before op checks, and that unknown output ids are found after
// the no-outputs check.
TEST(GraphValidate, ReportsTheFirstViolationInStepOrder) {
  const auto big = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::string message;  // empty when valid
  };
  const Case cases[] = {
      {"empty graph", [](Graph&) {}, "graph has no outputs"},
      {"a constant", [](Graph& g) { g.mark_output(*g.constant("c", {2}, {1.0f, 2.0f})); }, ""},
      {"constant values short",
       [](Graph& g) {
         g.mark_output(*g.constant("c", {2}, {1.0f, 2.0f}));
         // This leaves one value for a shape of two elements.
         g.constants[0].pop_back();
       },
       "invalid tensor c"},
      {"values for a computed tensor",
       [](Graph& g) {
         g.mark_output(*g.gelu("g", g.input("x", {1})));
         // Tensor 1 is the gelu result. Values stored under a computed tensor's id make that
         // tensor invalid.
         g.constants[1] = {1.0f};
       },
       "invalid tensor g"},
      {"a constant without values",
       [](Graph& g) {
         g.mark_output(*g.gelu("g", *g.constant("c", {1}, {1.0f})));
         // Constant c now has no values at all, and it is reported before the op that reads it.
         g.constants.clear();
       },
       "invalid tensor c"},
      {"one marked input", [](Graph& g) { g.mark_output(g.input("x", {4})); }, ""},
      {"output listed twice",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         g.mark_output(0);
       },
       ""},
      {"empty shape without outputs", [](Graph& g) { g.input("scalar", {}); }, "invalid tensor scalar"},
      {"zero extent",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         // Any zero extent makes a tensor invalid.
         g.input("zero", {32, 0});
       },
       "invalid tensor zero"},
      {"byte size beyond 64 bits",
       [&](Graph& g) { g.mark_output(g.input("huge", {big / 4 + 1})); }, "invalid tensor huge"},
      {"element count beyond 64 bits",
       [&](Graph& g) { g.mark_output(g.input("huge", {big, 2})); }, "invalid tensor huge"},
      {"tensor id out of place",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         // A tensor's id must equal its index in `tensors`.
         g.tensors[0].id = 3;
       },
       "invalid tensor x"},
      {"tensor reported before op",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         (void)g.gelu("g", 0);
         // The op is broken too. The bad tensor appended afterwards is still reported first,
         // because tensors are checked before ops.
         g.ops[0].id = 7;
         g.input("bad", {0});
       },
       "invalid tensor bad"},
      {"op id out of place",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         (void)g.gelu("g", 0);
         g.ops[0].id = 7;
       },
       "invalid op g"},
      {"op operand out of range",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         (void)g.gelu("g", 0);
         // An operand id beyond the tensor list makes the op invalid.
         g.ops[0].inputs = {9};
       },
       "invalid op g"},
      {"op output out of range",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         (void)g.gelu("g", 0);
         g.ops[0].output = 9;
       },
       "invalid op g"},
      {"output without producer",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         (void)g.gelu("g", 0);
         // The op's output tensor must name this op as its producer. A missing producer fails just
         // as a wrong one does.
         g.tensors[1].producer.reset();
       },
       "invalid op g"},
      {"output with another producer",
       [](Graph& g) {
         g.mark_output(g.input("x", {4}));
         (void)g.gelu("g", 0);
         // Producer 1 names no op, since only op 0 exists.
         g.tensors[1].producer = 1;
       },
       "invalid op g"},
      {"unknown output id after the no-outputs check",
       [](Graph& g) {
         g.input("x", {4});
         // Id 0 is fine and 5 is out of range. The graph has outputs, so the failure is the
         // output-id check itself, which reports the offending id.
         g.outputs = {0, 5};
       },
       "invalid output 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    c.build(graph);
    // Validation works on the graph as mutated by `build`, including changes the builder itself
    // would refuse to make.
    const auto result = graph.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << to_string(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(graph_message(result.error()), c.message);
    }
  }
}

}  // namespace
}  // namespace zarn_compiler
