/*
 * Tests that encoder_graph builds one encoder layer as a fixed list of tensors and operations, and
 * that encoder_layers_graph and bert_layers_graph stack such layers. The tensors come first as the
 * input and six weights, then each operation's output in operation order, so in a single layer
 * operation i writes tensor i + 7. The builder refuses bad head and size dimensions itself. Zero
 * extents and byte counts too large for a machine word are built anyway and left for
 * Graph::validate to report.
 */
#include "zarn_compiler/encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zarn_compiler {
namespace {

using Shape = std::vector<std::size_t>;

// Returns the message of a Graph error, or a string naming any other error. A mismatched variant
// then fails the message comparison with readable output instead of stopping the test.
std::string graph_message(const CompileError& error) {
  const auto* graph = std::get_if<CompileError::Graph>(&error.value);
  return graph != nullptr ? graph->message : "not a Graph error: " + to_string(error);
}

// The expected shapes follow from the default configuration: 32 tokens of width 64 and a
// feed-forward width of 256.
TEST(EncoderGraph, DefaultTensors) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
  struct Expected {
    const char* name;
    TensorKind kind;
    Shape shape;
    std::optional<OpId> producer;
  };
  // Ids are positions in this array. The input is 0, the six weights are 1 to 6, and the fifteen
  // computed tensors are 7 to 21, each produced by operation id - 7. Only the last computed tensor
  // has kind Output.
  const Expected expected[] = {
      {"input", TensorKind::Input, {32, 64}, std::nullopt},
      {"wq", TensorKind::Weight, {64, 64}, std::nullopt},
      {"wk", TensorKind::Weight, {64, 64}, std::nullopt},
      {"wv", TensorKind::Weight, {64, 64}, std::nullopt},
      {"wo", TensorKind::Weight, {64, 64}, std::nullopt},
      {"w1", TensorKind::Weight, {64, 256}, std::nullopt},
      {"w2", TensorKind::Weight, {256, 64}, std::nullopt},
      {"norm1", TensorKind::Intermediate, {32, 64}, 0},
      {"q", TensorKind::Intermediate, {32, 64}, 1},
      {"k", TensorKind::Intermediate, {32, 64}, 2},
      {"v", TensorKind::Intermediate, {32, 64}, 3},
      {"k_transpose", TensorKind::Intermediate, {64, 32}, 4},
      {"attention_scores", TensorKind::Intermediate, {32, 32}, 5},
      {"attention_softmax", TensorKind::Intermediate, {32, 32}, 6},
      {"attention_context", TensorKind::Intermediate, {32, 64}, 7},
      {"attention_projection", TensorKind::Intermediate, {32, 64}, 8},
      {"attention_residual", TensorKind::Intermediate, {32, 64}, 9},
      {"norm2", TensorKind::Intermediate, {32, 64}, 10},
      {"ffn_up", TensorKind::Intermediate, {32, 256}, 11},
      {"ffn_gelu", TensorKind::Intermediate, {32, 256}, 12},
      {"ffn_down", TensorKind::Intermediate, {32, 64}, 13},
      {"ffn_residual", TensorKind::Output, {32, 64}, 14},
  };
  ASSERT_EQ(graph->tensors.size(), std::size(expected));
  for (std::size_t id = 0; id < std::size(expected); ++id) {
    SCOPED_TRACE(expected[id].name);
    const Tensor& tensor = graph->tensors[id];
    // A tensor's id must equal its index in tensors, since operations refer to tensors by that
    // index.
    EXPECT_EQ(tensor.id, id);
    EXPECT_EQ(tensor.name, expected[id].name);
    EXPECT_EQ(tensor.dtype, DType::F32);
    EXPECT_EQ(tensor.kind, expected[id].kind);
    EXPECT_EQ(tensor.shape, expected[id].shape);
    EXPECT_EQ(tensor.producer, expected[id].producer);
  }
  // There is exactly one graph output, tensor 21 (ffn_residual).
  EXPECT_EQ(graph->outputs, std::vector<TensorId>{21});
  EXPECT_TRUE(graph->validate().has_value());
}

TEST(EncoderGraph, DefaultOperations) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
  const OpKind matmul{OpKind::MatMul{}};
  const OpKind add{OpKind::Add{}};
  const OpKind norm{OpKind::LayerNorm{1e-5f}};
  struct Expected {
    const char* name;
    OpKind kind;
    std::vector<TensorId> inputs;
  };
  // Inputs are tensor ids. For example, q reads norm1 (7) and wq (1), and attention_scores reads q
  // (8) and k_transpose (11). The scores are therefore 32 x 64 times 64 x 32, which gives 32 x 32.
  const Expected expected[] = {
      {"norm1", norm, {0}},
      {"q", matmul, {7, 1}},
      {"k", matmul, {7, 2}},
      {"v", matmul, {7, 3}},
      {"k_transpose", OpKind{OpKind::Transpose{{1, 0}}}, {9}},
      {"attention_scores", matmul, {8, 11}},
      {"attention_softmax", OpKind{OpKind::Softmax{1}}, {12}},
      {"attention_context", matmul, {13, 10}},
      {"attention_projection", matmul, {14, 4}},
      {"attention_residual", add, {0, 15}},
      {"norm2", norm, {16}},
      {"ffn_up", matmul, {17, 5}},
      {"ffn_gelu", OpKind{OpKind::Gelu{}}, {18}},
      {"ffn_down", matmul, {19, 6}},
      {"ffn_residual", add, {16, 20}},
  };
  ASSERT_EQ(graph->ops.size(), std::size(expected));
  for (std::size_t id = 0; id < std::size(expected); ++id) {
    SCOPED_TRACE(expected[id].name);
    const Op& op = graph->ops[id];
    EXPECT_EQ(op.id, id);
    EXPECT_EQ(op.name, expected[id].name);
    EXPECT_EQ(op.kind, expected[id].kind);
    EXPECT_EQ(op.inputs, expected[id].inputs);
    // Every operation writes the tensor seven places after its own id, because operations and
    // their outputs are appended together after the seven leaf tensors.
    EXPECT_EQ(op.output, id + 7);
  }
  // Both epsilons are the single-precision value nearest 1e-5, to the bit.
  for (const OpId id : {OpId{0}, OpId{10}}) {
    const auto* layer_norm = std::get_if<OpKind::LayerNorm>(&graph->ops[id].kind.value);
    ASSERT_NE(layer_norm, nullptr);
    // Comparing raw bits fails on an epsilon that differs only in its last place, even if it
    // prints the same.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(layer_norm->epsilon), 0x3727C5ACu);
  }
}

// With one token the attention collapses. k_transpose becomes 64 x 1, and the scores and their
// softmax become 1 x 1, so extents of 1 must be accepted.
TEST(EncoderGraph, SingleTokenSequence) {
  const auto graph = encoder_graph(EncoderConfig{.sequence = 1});
  ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
  EXPECT_EQ(graph->tensors[0].shape, (Shape{1, 64}));
  EXPECT_EQ(graph->tensors[11].shape, (Shape{64, 1}));
  EXPECT_EQ(graph->tensors[12].shape, (Shape{1, 1}));
  EXPECT_EQ(graph->tensors[13].shape, (Shape{1, 1}));
  EXPECT_EQ(graph->tensors[18].shape, (Shape{1, 256}));
  EXPECT_EQ(graph->tensors[21].shape, (Shape{1, 64}));
  EXPECT_TRUE(graph->validate().has_value());
}

TEST(EncoderGraph, Dimensions) {
  struct Case {
    const char* name;
    EncoderConfig config;
    bool accepted;
  };
  // Each case changes only the named fields from the default. heads must be nonzero, must divide
  // hidden and must not exceed it: 3 does not divide 64 and 128 exceeds it, while 1 and 64 are
  // both accepted.
  const Case cases[] = {
      {"hidden 0", {.hidden = 0}, false},
      {"sequence 0", {.sequence = 0}, false},
      {"heads 0", {.heads = 0}, false},
      {"heads 3 do not divide 64", {.heads = 3}, false},
      {"heads 128 exceed hidden 64", {.heads = 128}, false},
      {"one head", {.heads = 1}, true},
      {"one column per head", {.heads = 64}, true},
      {"hidden 0 with heads 0", {.hidden = 0, .heads = 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto graph = encoder_graph(c.config);
    if (c.accepted) {
      ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
      // An accepted configuration yields the same 15 operations whatever its head count.
      EXPECT_EQ(graph->ops.size(), 15u);
      continue;
    }
    ASSERT_FALSE(graph.has_value());
    // Every refusal carries the same message, so this check does not tell which dimension was
    // wrong.
    EXPECT_EQ(graph_message(graph.error()), "invalid encoder dimensions");
  }
}

TEST(EncoderGraph, ZeroSizedTensorsAreLeftToValidation) {
  struct Case {
    const char* name;
    EncoderConfig config;
    const char* message;
  };
  const Case cases[] = {
      // w1 is the first tensor in id order with a zero extent.
      {"feed_forward 0", {.feed_forward = 0}, "invalid tensor w1"},
      // The shapes are only lists: the builder accepts them and validation finds the byte size of
      // input too large for a machine word.
      {"sequence too large", {.sequence = std::numeric_limits<std::size_t>::max() / 64}, "invalid tensor input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto graph = encoder_graph(c.config);
    ASSERT_TRUE(graph.has_value()) << to_string(graph.error());
    // The builder still produces all 22 tensors, and only validate reports the problem, naming the
    // first bad tensor.
    EXPECT_EQ(graph->tensors.size(), 22u);
    const auto valid = graph->validate();
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(graph_message(valid.error()), c.message);
  }
}

}  // namespace
}  // namespace zarn_compiler

namespace zarn_compiler {
namespace {

TEST(EncoderLayers, StacksLayersThatReadTheOneBefore) {
  // Small dimensions keep the stacked graph short enough to index by hand.
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  // A single stacked layer must equal the plain encoder graph, compared as whole results.
  EXPECT_EQ(encoder_layers_graph(config, 1), encoder_graph(config));
  const Graph graph = encoder_layers_graph(config, 3).value();
  ASSERT_TRUE(graph.validate());
  // Layers share one input and each adds 21 tensors, so layer k's tensors start at 1 + 21k; for
  // example, layer1.wq is at 22.
  EXPECT_EQ(graph.tensors.size(), 1u + 3 * 21);
  EXPECT_EQ(graph.ops.size(), 3u * 15);
  EXPECT_EQ(graph.tensors[1].name, "layer0.wq");
  EXPECT_EQ(graph.tensors[22].name, "layer1.wq");
  ASSERT_EQ(graph.outputs.size(), 1u);
  EXPECT_EQ(graph.tensors[graph.outputs[0]].name, "layer2.ffn_residual");
  // Layer 1 normalises layer 0's output and adds it back in its first residual.
  const Op& norm1 = graph.ops[15];
  EXPECT_EQ(norm1.name, "layer1.norm1");
  EXPECT_EQ(graph.tensors[norm1.inputs[0]].name, "layer0.ffn_residual");
  EXPECT_EQ(graph.ops[24].name, "layer1.attention_residual");
  // The first residual adds back the same tensor that norm1 normalised.
  EXPECT_EQ(graph.ops[24].inputs[0], norm1.inputs[0]);
  // A layer count of 0 has its own message. When the dimensions are also invalid, the dimension
  // message is the one returned, as the next check shows.
  EXPECT_EQ(encoder_layers_graph(config, 0).error(), CompileError{CompileError::Graph{"invalid encoder layer count"}});
  EXPECT_EQ(encoder_layers_graph(EncoderConfig{.heads = 3}, 0).error(),
            CompileError{CompileError::Graph{"invalid encoder dimensions"}});
}

TEST(BertLayers, ReadRowsAndNameTheirWeightsAsTrainedModelsDo) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  // With batch 3 and a mask, the input gains a leading batch axis and the mask holds one entry per
  // batch row and token.
  const Graph graph = bert_layers_graph(config, 2, BertOptions{.batch = 3, .mask = true}).value();
  ASSERT_TRUE(graph.validate());
  // Beyond validate, every operation must also satisfy its shape rule.
  for (const Op& op : graph.ops) EXPECT_EQ(shape_rule_problem(graph, op), std::nullopt) << op.name;
  EXPECT_EQ(graph.tensors[0].name, "input");
  EXPECT_EQ(graph.tensors[0].shape, (Shape{3, 4, 8}));
  EXPECT_EQ(graph.tensors[1].name, "mask");
  EXPECT_EQ(graph.tensors[1].shape, (Shape{3, 4}));
  std::vector<std::string> weights;
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.kind == TensorKind::Weight) weights.push_back(tensor.name);
  }
  // Each layer has sixteen weights in this order. index / 16 gives the layer and index % 16 the
  // name, so index 17 is layer1.bq.
  const std::vector<std::string> names{"wq", "bq", "wk", "bk", "wv", "bv", "wo", "bo",
                                       "ln1.gamma", "ln1.beta", "w1", "b1", "w2", "b2", "ln2.gamma", "ln2.beta"};
  ASSERT_EQ(weights.size(), 2 * names.size());
  for (std::size_t index = 0; index < weights.size(); ++index) {
    EXPECT_EQ(weights[index], "layer" + std::to_string(index / names.size()) + "." + names[index % names.size()]);
  }
  ASSERT_EQ(graph.outputs.size(), 1u);
  EXPECT_EQ(graph.tensors[graph.outputs[0]].name, "output");
  EXPECT_EQ(graph.tensors[graph.outputs[0]].shape, (Shape{3, 4, 8}));
  // Scores are scaled by 1 / sqrt(hidden / heads) and offset by the one mask offset of every layer.
  std::size_t masked = 0;
  for (const Op& op : graph.ops) {
    if (const auto* scale = std::get_if<OpKind::Scale>(&op.kind.value); scale && op.name.ends_with("attention_scaled")) {
      // hidden 8 over heads 2 gives 4 columns per head, so the factor is 1 / sqrt(4) = 0.5. It is
      // computed in float for an exact comparison.
      EXPECT_EQ(scale->factor, 1.0f / std::sqrt(4.0f));
    }
    // Each layer has one operation named ...attention_masked.right, and it reads the shared
    // mask_offset tensor. Two layers give a count of 2.
    if (op.name.ends_with("attention_masked.right")) {
      EXPECT_EQ(graph.tensors[op.inputs[0]].name, "mask_offset");
      ++masked;
    }
  }
  EXPECT_EQ(masked, 2u);
  // A batch of 0 is refused as a dimension error, not as a layer-count error.
  EXPECT_EQ(bert_layers_graph(config, 1, BertOptions{.batch = 0}).error(),
            CompileError{CompileError::Graph{"invalid encoder dimensions"}});
  EXPECT_EQ(bert_layers_graph(config, 0, BertOptions{}).error(),
            CompileError{CompileError::Graph{"invalid encoder layer count"}});
}

}  // namespace
}  // namespace zarn_compiler
