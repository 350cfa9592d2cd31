/*
 * Tests evaluate, which runs a Graph on caller-supplied TensorValues keyed by tensor id and
 * returns the values of its outputs. The tests compare those values bit for bit against
 * reference.h's matmul, layer_norm, softmax_rows and gelu, or against sums written out by hand.
 * Graphs are built with Graph's builder methods. Inputs come from varied or deterministic_values,
 * and results are compared through bits, so that -0, NaN and last-place rounding all count.
 * Further tests cover summation orders that split a matrix product's k sum, which tensors need
 * values, evaluation_cost, and the order in which evaluate reports problems.
 */
#include "zarn_compiler/evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "zarn_compiler/encoder.h"
#include "zarn_compiler/reference.h"

namespace zarn_compiler {
namespace {

using Shape = std::vector<std::size_t>;

std::size_t count_of(const Shape& shape) {
  // Multiplies the extents together; an empty shape gives 1.
  std::size_t count = 1;
  for (const std::size_t extent : shape) count *= extent;
  return count;
}

/// Values with every sign, several magnitudes and no two rows alike.
std::vector<float> varied(std::size_t count, std::size_t seed = 1) {
  std::vector<float> values(count);
  // Since 37 and 97 are coprime, any 97 consecutive indices give distinct values, spread from -3.5
  // up to 96/13 - 3.5, about 3.88. For example, i = 0 with seed 1 gives 11/13 - 3.5.
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * 37 + seed * 11) % 97) / 13.0f - 3.5f;
  return values;
}

// Bit patterns let EXPECT_EQ tell -0 from 0 and match NaNs, which float equality cannot.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const float value : values) out.push_back(std::bit_cast<std::uint32_t>(value));
  return out;
}

std::string graph_message(const CompileError& error) {
  const auto* graph = std::get_if<CompileError::Graph>(&error.value);
  return graph != nullptr ? graph->message : "not a Graph error: " + to_string(error);
}

/// Evaluates `graph` (one output) on `values` and returns the output's elements.
std::vector<float> single_output(const Graph& graph, const TensorValues& values) {
  auto outputs = evaluate(graph, values);
  // EXPECT rather than ASSERT, because the helper returns a value. On failure it returns an empty
  // vector, so the caller's comparison fails as well.
  EXPECT_TRUE(outputs.has_value()) << outputs.error();
  if (!outputs) return {};
  EXPECT_EQ(outputs->size(), 1u);
  // With one output, the first entry of the result is that output.
  return outputs->begin()->second.elements;
}

TensorValue value_of(const Shape& shape, std::size_t seed = 1) { return TensorValue{shape, varied(count_of(shape), seed)}; }

TEST(Evaluate, MatMulIsTheReferenceProductBitForBit) {
  struct Case {
    std::size_t rows, inner, columns;
  };
  // The cases range from a single element up to an inner extent of 300, which covers long dot
  // products.
  for (const Case c : {Case{1, 1, 1}, Case{3, 5, 2}, Case{7, 64, 9}, Case{32, 64, 64}, Case{2, 300, 3}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.inner << "x" << c.columns);
    Graph graph;
    const auto left = graph.input("left", {c.rows, c.inner});
    const auto right = graph.weight("right", {c.inner, c.columns});
    graph.mark_output(*graph.matmul("product", left, right));
    const TensorValues values{{left, value_of({c.rows, c.inner}, 1)}, {right, value_of({c.inner, c.columns}, 2)}};
    // The reference matmul takes flat row-major arrays and the three extents.
    EXPECT_EQ(bits(single_output(graph, values)),
              bits(matmul(values.at(left).elements, values.at(right).elements, c.rows, c.inner, c.columns)));
  }
}

TEST(Evaluate, AProductInKRangesSumsEachRangeThenAddsThemInOrder) {
  // 1 x 3 by 3 x 1: products 1e8, -1e8 and 1. In increasing k: (1e8 + -1e8) + 1 = 1. In ranges
  // [0, 1) and [1, 3): 1e8 + (-1e8 + 1) = 0 (-1e8 + 1 rounds to -1e8 in single precision).
  Graph graph;
  const auto left = graph.input("left", {1, 3});
  const auto right = graph.weight("right", {3, 1});
  const auto product = *graph.matmul("product", left, right);
  graph.mark_output(product);
  const TensorValues values{{left, TensorValue{{1, 3}, {1e8f, -1e8f, 1.0f}}}, {right, TensorValue{{3, 1}, {1.0f, 1.0f, 1.0f}}}};
  EXPECT_EQ(single_output(graph, values), std::vector<float>{1.0f});
  // The bounds {0, 1, 3} split k into [0, 1) and [1, 3). The order names the product's operation
  // through its producer id.
  const SummationOrders orders{SummationOrder{graph.tensors[product].producer.value(), {0, 1, 3}}};
  const auto ranged = evaluate(graph, values, orders).value();
  EXPECT_EQ(ranged.at(product).elements, std::vector<float>{0.0f});
  // One range is increasing k; every split of a larger product agrees with the hand sums.
  EXPECT_EQ(evaluate(graph, values, SummationOrders{SummationOrder{0, {0, 3}}}).value().at(product).elements,
            std::vector<float>{1.0f});
  // The difference, 1, against its bound 2 gamma_3 (1e8 + 1e8 + 1): well inside it.
  const auto differences = summation_differences(graph, values, orders).value();
  ASSERT_EQ(differences.size(), 1u);
  EXPECT_EQ(differences[0].largest, 1.0);
  // unit is 2^-24, so gamma_3 = 3u / (1 - 3u). The bound is 2 gamma_3 times the sum of the
  // absolute products, 2e8 + 1, and a difference of 1 is that bound's reciprocal share.
  const double unit = std::ldexp(1.0, -24);
  EXPECT_DOUBLE_EQ(differences[0].largest_share_of_bound, 1.0 / (2.0 * (3 * unit / (1 - 3 * unit)) * (2e8 + 1)));

  Graph larger;
  const auto x = larger.input("x", {5, 40});
  const auto w = larger.weight("w", {40, 3});
  const auto y = *larger.matmul("y", x, w);
  larger.mark_output(y);
  const TensorValues given{{x, value_of({5, 40}, 3)}, {w, value_of({40, 3}, 4)}};
  // Three ranges of 7, 13 and 20 k-steps, checked element by element against the hand sums below.
  const auto split = evaluate(larger, given, SummationOrders{SummationOrder{0, {0, 7, 20, 40}}}).value().at(y).elements;
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      float total = 0.0f;
      for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 7}, {7, 20}, {20, 40}}) {
        float part = 0.0f;
        for (std::size_t k = begin; k < end; ++k) part = given.at(x).elements[r * 40 + k] * given.at(w).elements[k * 3 + c] + part;
        // The first range's sum is taken as it is rather than added to 0, which would turn a -0
        // sum into +0.
        total = begin == 0 ? part : total + part;
      }
      EXPECT_EQ(std::bit_cast<std::uint32_t>(split[r * 3 + c]), std::bit_cast<std::uint32_t>(total)) << r << ", " << c;
    }
  }
}

TEST(Evaluate, AProductSummedPairwiseAddsHalvesOfItsRanges) {
  // 1 x 4 by 4 x 1, products 1e8, 1, -1e8, 1 (1e8 + 1 and -1e8 + 1 round back to +-1e8). Four
  // ranges of one k in order: ((1e8 + 1) + -1e8) + 1 = 1, as increasing k; pairwise
  // (1e8 + 1) + (-1e8 + 1) = 0.
  Graph graph;
  const auto left = graph.input("left", {1, 4});
  const auto right = graph.weight("right", {4, 1});
  const auto product = *graph.matmul("product", left, right);
  graph.mark_output(product);
  const TensorValues values{{left, TensorValue{{1, 4}, {1e8f, 1.0f, -1e8f, 1.0f}}},
                            {right, TensorValue{{4, 1}, {1.0f, 1.0f, 1.0f, 1.0f}}}};
  // Evaluates the small product with the given bounds and pairwise flag and returns its single
  // element.
  const auto with = [&](std::vector<std::size_t> bounds, bool pairwise) {
    return evaluate(graph, values, SummationOrders{SummationOrder{0, std::move(bounds), pairwise}}).value().at(product).elements;
  };
  EXPECT_EQ(with({0, 1, 2, 3, 4}, false), std::vector<float>{1.0f});
  EXPECT_EQ(with({0, 1, 2, 3, 4}, true), std::vector<float>{0.0f});
  // Three ranges pairwise: the first two, then the third, as in order.
  EXPECT_EQ(with({0, 1, 2, 4}, true), with({0, 1, 2, 4}, false));

  // Five ranges: ((S0 + S1) + S2) + (S3 + S4), by hand.
  Graph larger;
  const auto x = larger.input("x", {3, 25});
  const auto w = larger.weight("w", {25, 2});
  const auto y = *larger.matmul("y", x, w);
  larger.mark_output(y);
  const TensorValues given{{x, value_of({3, 25}, 5)}, {w, value_of({25, 2}, 6)}};
  // Five ranges of 3, 6, 1, 8 and 7 k-steps. The formula below fixes how an odd count pairs up:
  // the first three in order, then the last two together.
  const std::vector<std::size_t> bounds{0, 3, 9, 10, 18, 25};
  const auto pairwise = evaluate(larger, given, SummationOrders{SummationOrder{0, bounds, true}}).value().at(y).elements;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      std::vector<float> sums;
      for (std::size_t range = 0; range + 1 < bounds.size(); ++range) {
        float part = 0.0f;
        for (std::size_t k = bounds[range]; k < bounds[range + 1]; ++k) {
          part = given.at(x).elements[r * 25 + k] * given.at(w).elements[k * 2 + c] + part;
        }
        sums.push_back(part);
      }
      const float total = ((sums[0] + sums[1]) + sums[2]) + (sums[3] + sums[4]);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(pairwise[r * 2 + c]), std::bit_cast<std::uint32_t>(total)) << r << ", " << c;
    }
  }
}

TEST(Evaluate, SummationOrdersThatDoNotFitAreRefused) {
  Graph graph;
  const auto left = graph.input("left", {2, 4});
  const auto product = *graph.matmul("product", left, graph.weight("right", {4, 2}));
  const auto out = *graph.gelu("out", product);
  graph.mark_output(out);
  // deterministic_values supplies every value the graph needs, so each refusal comes from the
  // order alone.
  const auto values = deterministic_values(graph);
  struct Case {
    SummationOrder order;
    std::string message;
  };
  std::vector<Case> cases;
  // Records one order that evaluate must refuse, together with the exact message.
  const auto refused = [&](OpId op, std::vector<std::size_t> bounds, std::string message) {
    cases.push_back(Case{SummationOrder{op, std::move(bounds)}, std::move(message)});
  };
  // Bounds must start at 0, end at K = 4 and rise strictly. A too-short end, a repeated bound, a
  // nonzero start and an empty list are each refused, as are an order on the GELU and an order on
  // an operation id the graph lacks.
  refused(0, {0, 2}, "product: summation order bounds [0, 2] do not rise from 0 to K = 4");
  refused(0, {0, 3, 3, 4}, "product: summation order bounds [0, 3, 3, 4] do not rise from 0 to K = 4");
  refused(0, {1, 4}, "product: summation order bounds [1, 4] do not rise from 0 to K = 4");
  refused(0, {}, "product: summation order bounds [] do not rise from 0 to K = 4");
  refused(1, {0, 4}, "out: a summation order for an operation that is not a matrix product");
  refused(7, {0, 4}, "a summation order for operation 7, which the graph does not have");
  for (const Case& c : cases) {
    const auto evaluated = evaluate(graph, values, SummationOrders{c.order});
    ASSERT_FALSE(evaluated.has_value()) << c.message;
    EXPECT_EQ(graph_message(evaluated.error()), c.message);
  }
}

TEST(Evaluate, RowKindsAreTheReferenceFunctionsBitForBit) {
  // Layer normalisation over the last axis of any rank, softmax over the last axis, GELU elementwise.
  for (const Shape& shape : {Shape{1}, Shape{5}, Shape{4, 7}, Shape{2, 3, 17}, Shape{2, 2, 2, 64}}) {
    SCOPED_TRACE(testing::Message() << "rank " << shape.size() << ", last " << shape.back());
    const auto input_values = value_of(shape);
    const std::size_t columns = shape.back();
    // Every leading axis folds into rows; for example, {2, 3, 17} gives 6 rows of 17.
    const std::size_t rows = count_of(shape) / columns;
    {
      Graph graph;
      const auto x = graph.input("x", shape);
      graph.mark_output(*graph.layer_norm("norm", x, 1e-5f));
      EXPECT_EQ(bits(single_output(graph, {{x, input_values}})),
                bits(layer_norm(input_values.elements, rows, columns, 1e-5f)));
    }
    {
      Graph graph;
      const auto x = graph.input("x", shape);
      // Softmax along the last axis is exactly softmax_rows over the flattened rows.
      graph.mark_output(*graph.softmax("soft", x, shape.size() - 1));
      auto expected = input_values.elements;
      softmax_rows(expected, rows, columns);
      EXPECT_EQ(bits(single_output(graph, {{x, input_values}})), bits(expected));
    }
    {
      Graph graph;
      const auto x = graph.input("x", shape);
      graph.mark_output(*graph.gelu("act", x));
      std::vector<float> expected;
      for (const float value : input_values.elements) expected.push_back(gelu(value));
      EXPECT_EQ(bits(single_output(graph, {{x, input_values}})), bits(expected));
    }
  }
}

TEST(Evaluate, SoftmaxAlongAnInnerAxisIsTheRowSoftmaxOfEachLine) {
  struct Case {
    Shape shape;
    std::size_t axis;
  };
  for (const Case& c : {Case{{5, 3}, 0}, Case{{2, 4, 3}, 1}, Case{{3, 2, 4}, 0}, Case{{2, 3, 2, 5}, 2}}) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << " of rank " << c.shape.size());
    Graph graph;
    const auto x = graph.input("x", c.shape);
    graph.mark_output(*graph.softmax("soft", x, c.axis));
    const auto input_values = value_of(c.shape);
    std::size_t inner = 1;
    // inner is the product of the extents after the axis, which is the stride between successive
    // elements along it. For {2, 4, 3} on axis 1, inner is 3 and extent is 4.
    for (std::size_t axis = c.axis + 1; axis < c.shape.size(); ++axis) inner *= c.shape[axis];
    const std::size_t extent = c.shape[c.axis];
    // Each line along the axis gathered into a row, normalised by softmax_rows, scattered back.
    auto expected = input_values.elements;
    for (std::size_t start = 0; start < expected.size(); ++start) {
      // A line starts where the index along the axis is 0. For {2, 4, 3} on axis 1, the starts are
      // 0, 1, 2, 12, 13 and 14.
      if ((start / inner) % extent != 0) continue;
      std::vector<float> line(extent);
      for (std::size_t along = 0; along < extent; ++along) line[along] = expected[start + along * inner];
      softmax_rows(line, 1, extent);
      for (std::size_t along = 0; along < extent; ++along) expected[start + along * inner] = line[along];
    }
    EXPECT_EQ(bits(single_output(graph, {{x, input_values}})), bits(expected));
  }
}

TEST(Evaluate, TransposeMovesEveryElementToItsPermutedIndex) {
  struct Case {
    Shape shape;
    Shape permutation;
  };
  for (const Case& c : {Case{{3, 5}, {1, 0}}, Case{{7}, {0}}, Case{{2, 3, 4}, {2, 0, 1}}, Case{{2, 3, 4}, {1, 2, 0}},
                        Case{{2, 3, 4}, {0, 1, 2}}, Case{{2, 3, 4, 5}, {3, 1, 0, 2}}, Case{{1, 4, 1, 3}, {2, 3, 1, 0}}}) {
    SCOPED_TRACE(testing::Message() << "rank " << c.shape.size() << ", permutation starting " << c.permutation[0]);
    Graph graph;
    const auto x = graph.input("x", c.shape);
    graph.mark_output(*graph.transpose("t", x, c.permutation));
    const auto input_values = value_of(c.shape);
    const auto output = single_output(graph, {{x, input_values}});
    // Every input index, written out, lands where the permutation sends it.
    const std::size_t rank = c.shape.size();
    Shape output_shape(rank);
    // Output axis i takes the extent of input axis permutation[i], so {2, 3, 4} with {2, 0, 1}
    // becomes {4, 2, 3}.
    for (std::size_t axis = 0; axis < rank; ++axis) output_shape[axis] = c.shape[c.permutation[axis]];
    ASSERT_EQ(output.size(), input_values.elements.size());
    for (std::size_t flat = 0; flat < output.size(); ++flat) {
      Shape index(rank);
      std::size_t rest = flat;
      // Decodes flat into a row-major input index, with the last axis varying fastest.
      for (std::size_t axis = rank; axis-- > 0;) {
        index[axis] = rest % c.shape[axis];
        rest /= c.shape[axis];
      }
      std::size_t target = 0;
      // Re-encodes the index in the output shape, where output axis i holds input
      // index[permutation[i]].
      for (std::size_t axis = 0; axis < rank; ++axis) target = target * output_shape[axis] + index[c.permutation[axis]];
      ASSERT_EQ(output[target], input_values.elements[flat]) << "input element " << flat;
    }
  }
}

TEST(Evaluate, ElementwiseAndReshapeKinds) {
  Graph graph;
  const auto a = graph.input("a", {2, 6});
  const auto b = graph.weight("b", {2, 6});
  const auto sum = *graph.add("sum", a, b);
  const auto product = *graph.mul("product", sum, b);
  const auto reshaped = *graph.reshape("reshaped", product, {3, 2, 2});
  graph.mark_output(reshaped);
  // Two outputs are returned. The reshape keeps element order, so reshaped[i] is product[i].
  graph.mark_output(sum);
  const TensorValues values{{a, value_of({2, 6}, 1)}, {b, value_of({2, 6}, 2)}};
  auto outputs = evaluate(graph, values);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ(outputs->at(reshaped).shape, (Shape{3, 2, 2}));
  for (std::size_t i = 0; i < 12; ++i) {
    const float expected_sum = values.at(a).elements[i] + values.at(b).elements[i];
    EXPECT_EQ(outputs->at(sum).elements[i], expected_sum);
    EXPECT_EQ(outputs->at(reshaped).elements[i], expected_sum * values.at(b).elements[i]);
  }
}

TEST(Evaluate, ReductionsFoldInIndexOrder) {
  struct Case {
    const char* name;
    ReduceFunction function;
    Shape shape;
    std::vector<float> input;
    std::vector<std::size_t> axes;
    bool keep_dims;
    Shape output_shape;
    std::vector<float> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each case checks both the built output shape and the bits of the result.
  const Case cases[] = {
      // (1e8 + 1) rounds back to 1e8, so the sum in index order is 0, not 1.
      {"sum in order", ReduceFunction::Sum, {1, 3}, {1e8f, 1.0f, -1e8f}, {1}, false, {1}, {0.0f}},
      {"sum of -0", ReduceFunction::Sum, {1}, {-0.0f}, {0}, true, {1}, {-0.0f}},
      {"mean kept", ReduceFunction::Mean, {2, 2}, {1.0f, 2.0f, 3.0f, 4.0f}, {1}, true, {2, 1}, {1.5f, 3.5f}},
      {"mean over rows", ReduceFunction::Mean, {2, 2}, {1.0f, 2.0f, 3.0f, 4.0f}, {0}, false, {2}, {2.0f, 3.0f}},
      {"max of a middle axis", ReduceFunction::Max, {2, 2, 2}, {1, 8, 3, 2, 5, 6, 7, 4}, {1}, false, {2, 2},
       {3, 8, 7, 6}},
      {"max with a NaN", ReduceFunction::Max, {3}, {1.0f, nan, 2.0f}, {0}, false, {1}, {nan}},
      {"sum of outer axes", ReduceFunction::Sum, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 1}, false, {2}, {16, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    const TensorId x = graph.input("x", c.shape);
    const TensorId reduced = *graph.reduce("r", c.function, x, c.axes, c.keep_dims);
    EXPECT_EQ(graph.tensors[reduced].shape, c.output_shape);
    graph.mark_output(reduced);
    EXPECT_EQ(bits(single_output(graph, {{x, TensorValue{c.shape, c.input}}})), bits(c.expected));
  }
}

TEST(Evaluate, ElementwiseKindsBroadcastsAndBatchedProducts) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3, 4});
  const TensorId bias = graph.weight("bias", {4});
  const TensorId right = graph.weight("right", {2, 4, 5});
  const TensorId shift = *graph.constant("shift", {1, 4}, {0.5f, -1.0f, 2.0f, 0.0f});
  const TensorId rows = *graph.broadcast("rows", bias, {2, 3, 4}, {2});
  // The {1, 4} constant is broadcast against x's {2, 3, 4}, so the hand computation below reads it
  // as shifts[i % 4].
  const TensorId shifted = *broadcasting_binary(graph, "shifted", OpKind{OpKind::Sub{}}, x, shift);
  const TensorId larger = *graph.maximum("larger", shifted, rows);
  const TensorId quotient = *graph.div("quotient", larger, x);
  const TensorId products = *graph.batch_matmul("products", quotient, right);
  // The affine layer norm takes bias as both gamma and beta.
  const TensorId norm = *graph.layer_norm("norm", x, 1e-5f, bias, bias);
  graph.mark_output(products);
  graph.mark_output(norm);
  const TensorValues values{{x, value_of({2, 3, 4}, 1)}, {bias, value_of({4}, 2)}, {right, value_of({2, 4, 5}, 3)}};
  auto outputs = evaluate(graph, values);
  ASSERT_TRUE(outputs) << outputs.error();
  const auto& xs = values.at(x).elements;
  const auto& bs = values.at(bias).elements;
  const float shifts[4] = {0.5f, -1.0f, 2.0f, 0.0f};
  std::vector<float> quotients(24);
  for (std::size_t i = 0; i < 24; ++i) {
    // bias is broadcast along the last axis to x's shape, hence bs[i % 4].
    const float shifted_value = xs[i] - shifts[i % 4];
    quotients[i] = std::max(shifted_value, bs[i % 4]) / xs[i];
  }
  // One product per batch, each the reference product.
  std::vector<float> expected;
  for (std::size_t batch = 0; batch < 2; ++batch) {
    // Batch b takes a 3 x 4 slice (12 elements) of the quotients and a 4 x 5 slice (20 elements)
    // of right.
    const std::vector<float> left(quotients.begin() + static_cast<std::ptrdiff_t>(batch * 12),
                                  quotients.begin() + static_cast<std::ptrdiff_t>(batch * 12 + 12));
    const auto& rs = values.at(right).elements;
    const std::vector<float> part_right(rs.begin() + static_cast<std::ptrdiff_t>(batch * 20),
                                        rs.begin() + static_cast<std::ptrdiff_t>(batch * 20 + 20));
    const auto part = matmul(left, part_right, 3, 4, 5);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(bits(outputs->at(products).elements), bits(expected));
  // The affine layer norm: the plain one's value times gamma, then plus beta.
  auto plain = layer_norm(xs, 6, 4, 1e-5f);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = plain[i] * bs[i % 4] + bs[i % 4];
  EXPECT_EQ(bits(outputs->at(norm).elements), bits(plain));
}

TEST(Evaluate, UnaryFunctionsAreTheirDocumentedArithmetic) {
  // Both -0 and 0 are included, so a function's handling of the zero sign shows in the bits.
  const std::vector<float> inputs{-2.5f, -0.0f, 0.0f, 0.3f, 1.7f};
  struct Case {
    UnaryFunction function;
    float (*expected)(float);
  };
  // Each expected function is written in float with the same operation order, because the
  // comparison is by bits.
  const Case cases[] = {
      {UnaryFunction::Neg, [](float v) { return -v; }},
      {UnaryFunction::Exp, [](float v) { return std::exp(v); }},
      {UnaryFunction::Sqrt, [](float v) { return std::sqrt(v); }},
      {UnaryFunction::Rsqrt, [](float v) { return 1.0f / std::sqrt(v); }},
      {UnaryFunction::Tanh, [](float v) { return std::tanh(v); }},
      {UnaryFunction::Erf, [](float v) { return std::erf(v); }},
      {UnaryFunction::Relu, [](float v) { return v < 0.0f ? 0.0f : v; }},
      {UnaryFunction::Sigmoid, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
      {UnaryFunction::GeluErf, [](float v) { return (v * 0.5f) * (1.0f + std::erf(v * 0.70710678f)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(unary_function_name(c.function)));
    Graph graph;
    const TensorId x = graph.input("x", {inputs.size()});
    graph.mark_output(*graph.unary("u", c.function, x));
    std::vector<float> expected;
    for (const float value : inputs) expected.push_back(c.expected(value));
    EXPECT_EQ(bits(single_output(graph, {{x, TensorValue{{inputs.size()}, inputs}}})), bits(expected));
  }
}

TEST(Evaluate, ConstantsTakeTheirValuesFromTheGraph) {
  Graph graph;
  const TensorId x = graph.input("x", {2});
  const TensorId c = *graph.constant("c", {2}, {10.0f, 20.0f});
  graph.mark_output(*graph.add("sum", x, c));
  // value_tensors lists only the tensors a caller must supply. loaded_tensors also lists the
  // constants, whose values the graph carries.
  EXPECT_EQ(value_tensors(graph), std::vector<TensorId>{x});
  EXPECT_EQ(loaded_tensors(graph), (std::vector<TensorId>{x, c}));
  EXPECT_EQ(single_output(graph, {{x, TensorValue{{2}, {1.0f, 2.0f}}}}), (std::vector<float>{11.0f, 22.0f}));
  // A value given for a constant is refused rather than used in place of the graph's values.
  const auto refused = evaluate(graph, {{x, TensorValue{{2}, {1.0f, 2.0f}}}, {c, TensorValue{{2}, {0.0f, 0.0f}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(graph_message(refused.error()), "tensor c (id 1) is a constant: the graph carries its values, it takes no other");
}

TEST(Evaluate, TheEncoderGraphIsItsOperationsInOrder) {
  // The encoder graph has one full-width attention without scaling, unlike encoder_reference: composed
  // here from the reference's functions, operation by operation.
  const EncoderConfig config{.sequence = 6, .hidden = 16, .heads = 2, .feed_forward = 24};
  const Graph graph = *encoder_graph(config);
  const TensorValues values = deterministic_values(graph);
  // Seven values: the input (id 0) and the six weights (ids 1 to 6), in tensor order.
  ASSERT_EQ(values.size(), 7u);
  struct Weights {
    const std::vector<float>& wq;
    const std::vector<float>& wk;
    const std::vector<float>& wv;
    const std::vector<float>& wo;
    const std::vector<float>& w1;
    const std::vector<float>& w2;
  };
  const Weights weights{values.at(1).elements, values.at(2).elements, values.at(3).elements,
                        values.at(4).elements, values.at(5).elements, values.at(6).elements};

  const std::size_t s = config.sequence, h = config.hidden, f = config.feed_forward;
  const auto& input = values.at(0).elements;
  const auto norm1 = layer_norm(input, s, h, 1e-5f);
  const auto q = matmul(norm1, weights.wq, s, h, h);
  const auto k = matmul(norm1, weights.wk, s, h, h);
  const auto v = matmul(norm1, weights.wv, s, h, h);
  // Transposes k from s x h to h x s by hand, as the k_transpose operation does.
  std::vector<float> k_transpose(h * s);
  for (std::size_t row = 0; row < s; ++row) {
    for (std::size_t column = 0; column < h; ++column) k_transpose[column * s + row] = k[row * h + column];
  }
  auto scores = matmul(q, k_transpose, s, h, s);
  // The scores go into softmax unscaled, matching the graph's attention.
  softmax_rows(scores, s, s);
  const auto context = matmul(scores, v, s, s, h);
  const auto projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual(s * h);
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projected[i];
  const auto norm2 = layer_norm(residual, s, h, 1e-5f);
  auto up = matmul(norm2, weights.w1, s, h, f);
  for (float& value : up) value = gelu(value);
  const auto down = matmul(up, weights.w2, s, f, h);
  std::vector<float> expected(s * h);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = residual[i] + down[i];

  EXPECT_EQ(bits(single_output(graph, values)), bits(expected));
}

TEST(Evaluate, DeterministicValuesDifferByRowAndColumnAndKeepSoftmaxAwayFromSaturation) {
  // A row or a column mixed up with another changes what reads it: no two rows and no two columns of
  // a value are equal, nor two values; weights are scaled by their rows so that products keep the
  // scale of their operands, and the default layer's attention is spread, not one-hot.
  const Graph graph = *encoder_graph(EncoderConfig{});
  const TensorValues values = deterministic_values(graph);
  ASSERT_EQ(values.size(), 7u);
  std::set<std::vector<float>> seen_values;
  for (const auto& [id, value] : values) {
    const std::size_t columns = value.shape.back();
    const std::size_t rows = value.elements.size() / columns;
    std::set<std::vector<float>> row_set;
    std::set<std::vector<float>> column_set;
    for (std::size_t row = 0; row < rows; ++row) {
      row_set.emplace(value.elements.begin() + static_cast<std::ptrdiff_t>(row * columns),
                      value.elements.begin() + static_cast<std::ptrdiff_t>((row + 1) * columns));
    }
    for (std::size_t column = 0; column < columns; ++column) {
      std::vector<float> line;
      for (std::size_t row = 0; row < rows; ++row) line.push_back(value.elements[row * columns + column]);
      column_set.insert(std::move(line));
    }
    EXPECT_EQ(row_set.size(), rows) << graph.tensors[id].name;
    EXPECT_EQ(column_set.size(), columns) << graph.tensors[id].name;
    // A weight lies within 0.5 / sqrt(rows); for wq, with 64 rows, that is 0.0625. Other values
    // lie in [-1, 1).
    const float bound = graph.tensors[id].kind == TensorKind::Weight ? 0.5f / std::sqrt(static_cast<float>(rows)) : 1.0f;
    for (const float element : value.elements) {
      EXPECT_TRUE(element >= -bound && element < bound) << graph.tensors[id].name << ": " << element;
    }
    seen_values.insert(value.elements);
  }
  EXPECT_EQ(seen_values.size(), values.size());
  // A second call yields equal values, so the function is deterministic.
  EXPECT_EQ(deterministic_values(graph), values);

  Graph softmax = graph;
  for (const Tensor& tensor : softmax.tensors) {
    // A copy whose only output is the softmax, so evaluation computes just what that tensor needs.
    if (tensor.name == "attention_softmax") softmax.outputs = {tensor.id};
  }
  const auto probabilities = single_output(softmax, values);
  const auto [low, high] = std::minmax_element(probabilities.begin(), probabilities.end());
  // Every probability stays above 1e-6 and below 0.9, so no row is close to one-hot.
  EXPECT_GT(*low, 1e-6f);
  EXPECT_LT(*high, 0.9f);
}

TEST(Evaluate, OnlyWhatTheOutputsDependOnIsEvaluated) {
  Graph graph;
  const auto used = graph.input("used", {2, 2});
  const auto unused = graph.input("unused", {2, 2});
  const auto dead = *graph.gelu("dead", unused);
  (void)dead;
  const auto live = *graph.gelu("live", used);
  graph.mark_output(live);
  graph.mark_output(used);
  graph.mark_output(live);
  EXPECT_EQ(value_tensors(graph), (std::vector<TensorId>{used}));
  auto outputs = evaluate(graph, {{used, value_of({2, 2})}});
  ASSERT_TRUE(outputs) << outputs.error();
  // A tensor listed twice is returned once; an output that is an input is its own value.
  EXPECT_EQ(outputs->size(), 2u);
  EXPECT_EQ(outputs->at(used), value_of({2, 2}));
  EXPECT_EQ(deterministic_values(graph).size(), 1u);
}

TEST(Evaluate, CostCountsMultiplyAddsAndHeldBytes) {
  Graph graph;
  const auto left = graph.input("left", {4, 8});
  const auto right = graph.weight("right", {8, 3});
  const auto product = *graph.matmul("product", left, right);
  graph.mark_output(*graph.gelu("act", product));
  const auto cost = evaluation_cost(graph);
  ASSERT_TRUE(cost) << cost.error();
  // The product's 4 * 8 * 3 = 96 multiply-adds plus 12 GELU elements give 108.
  EXPECT_EQ(cost->work, 4u * 8 * 3 + 4 * 3);
  // Both given values, then the product and the output together (the product is read by the GELU).
  EXPECT_EQ(cost->peak_bytes, 4u * (32 + 24 + 12 + 12));

  // An output given as a value is held twice: the value and the copy returned.
  Graph given;
  given.mark_output(given.input("x", {2, 3}));
  const auto given_cost = evaluation_cost(given);
  ASSERT_TRUE(given_cost) << given_cost.error();
  // Six floats at 4 bytes each, held twice, is 48 bytes.
  EXPECT_EQ(given_cost->peak_bytes, 48u);
}

TEST(Evaluate, ProblemsAreReportedInOrder) {
  // A valid graph x (2 x 3) times w (3 x 2), with output y at tensor id 2.
  const auto make = [] {
    Graph graph;
    graph.input("x", {2, 3});
    graph.weight("w", {3, 2});
    graph.mark_output(*graph.matmul("y", 0, 1));
    return graph;
  };
  struct Case {
    const char* name;
    Graph graph;
    TensorValues values;
    std::string message;
  };
  Graph record = make();
  record.tensors[1].shape = {4, 2};  // a graph record the builder would refuse
  // y = later x w, where later = gelu(x) is the operation after y.
  Graph late;
  late.input("x", {2, 2});
  late.weight("w", {2, 2});
  // Building the records by hand bypasses the builder's ordering: y reads tensor 3, which
  // operation 1 produces after operation 0.
  late.tensor("y", {2, 2}, TensorKind::Output, 0);
  late.tensor("later", {2, 2}, TensorKind::Intermediate, 1);
  late.ops.push_back(Op{0, "y", OpKind{OpKind::MatMul{}}, {3, 1}, 2});
  late.ops.push_back(Op{1, "later", OpKind{OpKind::Gelu{}}, {0}, 3});
  late.outputs = {2};
  Graph huge;
  const auto a = huge.input("a", {4096, 4096});
  // A 4096-square product is 4096^3 = 2^36 = 68719476736 multiply-adds, which is over the work
  // bound.
  huge.mark_output(*huge.matmul("square", a, a));
  Graph wide;
  // 2^31 elements held as both input and output, at 4 bytes each, is 2^34 = 17179869184 bytes.
  const auto big = wide.input("big", {std::size_t{1} << 31});
  wide.mark_output(*wide.gelu("act", big));

  // Each case trips one check, in the order evaluate applies them. Graph problems come first
  // (validation, shape rules, operand order, work, then memory), followed by the value problems
  // (unknown id, computed tensor, missing value, shape, then element count).
  const Case cases[] = {
      {"the graph's validation", Graph{}, {}, "graph has no outputs"},
      {"a shape rule", record, {}, "y: y: incompatible matmul [2, 3] x [4, 2]"},
      {"an operand computed later", late, {}, "y: its operand later is computed by operation later, which comes after it"},
      {"the work bound", huge, {},
       "evaluation would take 68719476736 units of work; evaluate takes at most 17179869184"},
      {"the memory bound", wide, {},
       "evaluation would hold 17179869184 bytes of values at once; evaluate holds at most 8589934592"},
      {"an unknown id", make(), {{7, value_of({1})}}, "a value for tensor id 7, which the graph does not have"},
      {"a computed tensor", make(), {{2, value_of({2, 2})}}, "tensor y (id 2) is computed by operation y; it takes no value"},
      {"a missing value", make(), {{0, value_of({2, 3})}}, "no value for tensor w (id 1)"},
      {"a wrong shape", make(), {{0, value_of({3, 2})}, {1, value_of({3, 2})}},
       "tensor x (id 0) has shape [2, 3]; its value has shape [3, 2]"},
      {"too few elements", make(), {{0, TensorValue{{2, 3}, std::vector<float>(5)}}, {1, value_of({3, 2})}},
       "the value of tensor x (id 0) holds 5 elements; its shape [2, 3] has 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outputs = evaluate(c.graph, c.values);
    ASSERT_FALSE(outputs);
    EXPECT_EQ(graph_message(outputs.error()), c.message);
  }
}

}  // namespace
}  // namespace zarn_compiler
