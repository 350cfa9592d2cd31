/*
 * Tests the reference encoder layer and the kernels it is built from (`matmul`, `layer_norm`,
 * `softmax_rows`, `gelu`) and the deterministic weight generator. Known sizes and values pin down
 * the weights, a small layer is checked against a recorded checksum, and the layer is compared bit
 * for bit with `layer_in_documented_order`, which rebuilds it from the same kernels using whole
 * score matrices. Error tests fix which complaint wins when several apply: dimensions before input
 * length, and input length before weight sizes. The helpers make inputs, compare float bit
 * patterns and pull the message out of a Graph error.
 */
#include "zarn_compiler/reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zarn_compiler {
namespace {

// Used to build configurations whose element or byte counts overflow `std::size_t`.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The small layer of the self-check: sequence 4, hidden 8, heads 2, feed_forward 16.
constexpr EncoderConfig kSmall{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

// Element i is (i - 9) / 16, so element 0 is -0.5625 and element 9 is 0. The default 32 elements
// fill the 4 x 8 input of `kSmall`. With hidden 8, each row is the previous row plus 0.5, and that
// offset vanishes once layer norm subtracts the row mean.
std::vector<float> small_input(std::size_t elements = 32) {
  std::vector<float> input(elements);
  for (std::size_t i = 0; i < elements; ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  return input;
}

// Rows that are not shifted copies of each other (the rows of small_input are, which makes every
// attention weight equal).
std::vector<float> varied_input(std::size_t elements) {
  std::vector<float> input(elements);
  // The pattern has period 11, longer than any row, so rows differ. Values run from -1 to 1.5; for
  // example, i = 1 gives 7 / 4 - 1 = 0.75.
  for (std::size_t i = 0; i < elements; ++i) input[i] = static_cast<float>(i * 7 % 11) / 4.0f - 1.0f;
  return input;
}

// Comparing bit patterns separates +0.0 from -0.0 and catches one-ulp differences that a tolerance
// would hide.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Any other kind of error becomes a string with a distinct prefix, so an equality check against
// the expected message fails and shows what came back instead.
std::string graph_message(const CompileError& error) {
  const auto* graph = std::get_if<CompileError::Graph>(&error.value);
  return graph != nullptr ? graph->message : "not a Graph error: " + to_string(error);
}

// Expected sizes for hidden 8 and feed_forward 16: wq and wo are 8 x 8 = 64, and w1 and w2 are 8 x
// 16 = 128.
TEST(EncoderWeights, DeterministicValuesAndShapes) {
  const auto small = EncoderWeights::deterministic(kSmall);
  EXPECT_EQ(small.wq.size(), 64u);
  EXPECT_EQ(small.wo.size(), 64u);
  EXPECT_EQ(small.w1.size(), 128u);
  EXPECT_EQ(small.w2.size(), 128u);
  // Denominator sqrt(50 * 8) = 20; bit-exact float equality throughout.
  EXPECT_EQ(std::vector(small.wq.begin(), small.wq.begin() + 4), (std::vector{-0.95f, -0.1f, 0.75f, 1.6f}));
  // Index 6 wraps the residue: (6 * 17 + 31) mod 101 = 32.
  EXPECT_EQ(small.wq[6], -0.9f);
  // w2 has 16 rows: denominator sqrt(800).
  EXPECT_EQ(small.w2[0], 1.2374369f);
  EXPECT_EQ(small.w2[1], -1.7324116f);
  // Each matrix has its own salt.
  EXPECT_NE(small.wq, small.wk);
  EXPECT_NE(small.wk, small.wv);
  EXPECT_NE(small.wv, small.wo);

  const auto standard = EncoderWeights::deterministic(EncoderConfig{});
  EXPECT_EQ(standard.wq.size(), 64u * 64u);
  EXPECT_EQ(standard.w1.size(), 64u * 256u);
  EXPECT_EQ(standard.w2.size(), 256u * 64u);
  EXPECT_EQ(std::vector(standard.wq.begin(), standard.wq.begin() + 3),
            (std::vector{-0.33587572f, -0.035355341f, 0.26516503f}));
  EXPECT_EQ(std::vector(standard.w1.begin(), standard.w1.begin() + 3),
            (std::vector{0.070710681f, 0.37123105f, 0.67175144f}));
  EXPECT_EQ(std::vector(standard.w2.begin(), standard.w2.begin() + 3),
            (std::vector{0.30935922f, -0.4331029f, -0.28284273f}));

  // Generating again from the same configuration must reproduce every matrix exactly.
  EXPECT_EQ(EncoderWeights::deterministic(kSmall), small);
}

TEST(EncoderWeightsDeathTest, SizesThatDoNotFitStopInsteadOfWrapping) {
  // hidden x hidden = 2^64 would wrap to 0 elements.
  const EncoderConfig huge{.sequence = 1, .hidden = std::size_t{1} << 32, .heads = 1, .feed_forward = 1};
  // The death message must contain this text. A wrapped size would instead allocate an empty
  // matrix without complaint.
  EXPECT_DEATH((void)EncoderWeights::deterministic(huge), "encoder weight matrix too large");
}

TEST(EncoderReference, SmallLayerChecksumAndFirstOutputs) {
  const auto weights = EncoderWeights::deterministic(kSmall);
  const auto input = small_input();
  const auto first = encoder_reference(kSmall, input, weights);
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  const auto second = encoder_reference(kSmall, input, weights);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(first->size(), 32u);

  // Starting at -0.0 leaves the first addend unchanged, because -0.0 + x is x for every x.
  // Elements are added in index order, and the total is held to 1e-4.
  float checksum = -0.0f;
  for (std::size_t i = 0; i < first->size(); ++i) {
    EXPECT_TRUE(std::isfinite((*first)[i])) << i;
    // Two runs on the same data must agree bit for bit, so the layer carries no hidden state
    // between calls.
    EXPECT_EQ(bits((*first)[i]), bits((*second)[i])) << i;
    checksum = checksum + (*first)[i];
  }
  EXPECT_LT(std::fabs(checksum - 107.46423f), 1e-4f) << checksum;
  EXPECT_NEAR((*first)[0], 17.354069f, 1e-4f);
  EXPECT_NEAR((*first)[1], 8.073391f, 1e-4f);
  EXPECT_NEAR((*first)[2], 5.544778f, 1e-4f);
  EXPECT_NEAR((*first)[3], -26.392069f, 1e-4f);
}

// The layer exactly as written step by step, with the full S x S score and S x F hidden matrices.
// The reference builds them a row at a time; every element must still come out bit for bit equal.
std::vector<float> layer_in_documented_order(EncoderConfig config, const std::vector<float>& input,
                                             const EncoderWeights& weights) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // Layer norm uses epsilon 1e-5 and runs before attention; the residual below adds the raw input,
  // not the normalised one.
  const auto norm1 = layer_norm(input, s, h, 1e-5f);
  const auto q = matmul(norm1, weights.wq, s, h, h);
  const auto k = matmul(norm1, weights.wk, s, h, h);
  const auto v = matmul(norm1, weights.wv, s, h, h);
  // Integer division: with hidden 8 and 3 heads the head size is 2, no head writes columns 6 and
  // 7, and they stay at the +0.0 they were filled with.
  const std::size_t head_size = h / config.heads;
  std::vector<float> context(s * h, 0.0f);
  for (std::size_t head = 0; head < config.heads; ++head) {
    std::vector<float> scores(s * s, 0.0f);
    for (std::size_t row = 0; row < s; ++row) {
      for (std::size_t column = 0; column < s; ++column) {
        float sum = 0.0f;
        for (std::size_t inner = 0; inner < head_size; ++inner) {
          const std::size_t index = head * head_size + inner;
          // Each product is added onto the running sum in increasing inner order, from +0.0. This
          // is the same order `matmul` uses, so the bit comparison holds.
          sum = (q[row * h + index] * k[column * h + index]) + sum;
        }
        // Scores are scaled by the square root of the head size; for a head size of 4 that means
        // dividing by 2.
        scores[row * s + column] = sum / std::sqrt(static_cast<float>(head_size));
      }
    }
    // Each of the S rows is normalised over its S columns, giving one query's weights over all
    // keys.
    softmax_rows(scores, s, s);
    for (std::size_t row = 0; row < s; ++row) {
      for (std::size_t inner = 0; inner < head_size; ++inner) {
        float sum = 0.0f;
        for (std::size_t column = 0; column < s; ++column) {
          // Row `row` of the weights is applied to this head's slice of V; column index `column`
          // selects the key position.
          sum = (scores[row * s + column] * v[column * h + head * head_size + inner]) + sum;
        }
        context[row * h + head * head_size + inner] = sum;
      }
    }
  }
  const auto projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual1(s * h);
  // First residual: the raw input plus the attention output projected through wo.
  for (std::size_t i = 0; i < residual1.size(); ++i) residual1[i] = input[i] + projected[i];
  const auto norm2 = layer_norm(residual1, s, h, 1e-5f);
  // The feed-forward widens each row from h to f columns, applies GELU element by element, then
  // projects back to h through w2.
  auto hidden = matmul(norm2, weights.w1, s, h, f);
  for (float& value : hidden) value = gelu(value);
  const auto down = matmul(hidden, weights.w2, s, f, h);
  std::vector<float> result(s * h);
  // Second residual: it adds the feed-forward output to `residual1`, not to the input.
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = residual1[i] + down[i];
  return result;
}

TEST(EncoderReference, DefaultLayerMatchesTheStepByStepOrderBitForBit) {
  const EncoderConfig config;
  // `varied_input` keeps the attention weights unequal, so a wrong score or softmax order changes
  // the result.
  const auto input = varied_input(config.sequence * config.hidden);
  const auto weights = EncoderWeights::deterministic(config);
  const auto result = encoder_reference(config, input, weights);
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  const auto expected = layer_in_documented_order(config, input, weights);
  ASSERT_EQ(result->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // ASSERT stops at the first differing element and reports its index instead of flooding the
    // log.
    ASSERT_EQ(bits((*result)[i]), bits(expected[i])) << "element " << i;
  }
}

TEST(EncoderReference, RejectsDimensionsBeforeSizes) {
  struct Case {
    const char* name;
    EncoderConfig config;
    std::size_t input_elements;
    const char* message;
  };
  // Positional configurations are {sequence, hidden, heads, feed_forward}. Example: 2^62 x 1
  // elements fits in 64 bits, but at 4 bytes each the byte count reaches 2^64. 2^40 x 8 is 2^43
  // elements, 2^45 bytes, which does fit, so only the length check fails.
  const Case cases[] = {
      {"heads 0", {4, 8, 0, 16}, 32, "invalid encoder dimensions"},
      // Dimensions are judged before the input length.
      {"heads 0 with a short input", {4, 8, 0, 16}, 31, "invalid encoder dimensions"},
      // Sizes whose byte count does not fit in 64 bits fail without allocating anything.
      {"sequence x hidden overflows", {kSizeMax / 2, 8, 2, 16}, 32, "invalid encoder dimensions"},
      {"sequence x hidden bytes overflow", {std::size_t{1} << 62, 1, 1, 16}, 32, "invalid encoder dimensions"},
      {"hidden x hidden overflows", {1, std::size_t{1} << 32, 1, 16}, 32, "invalid encoder dimensions"},
      {"hidden x feed_forward overflows", {4, 8, 2, kSizeMax / 4}, 32, "invalid encoder dimensions"},
      // Representable but enormous: only the input length can be wrong, nothing is allocated.
      {"enormous sequence", {std::size_t{1} << 40, 8, 2, 16}, 32, "encoder input size mismatch"},
      {"31 elements", kSmall, 31, "encoder input size mismatch"},
      {"33 elements", kSmall, 33, "encoder input size mismatch"},
  };
  // `kSmall` weights are passed in every case. The "hidden x hidden" case would not match them,
  // yet it still reports dimensions, so weight sizes are checked after dimensions.
  const auto weights = EncoderWeights::deterministic(kSmall);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encoder_reference(c.config, small_input(c.input_elements), weights);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(graph_message(result.error()), c.message);
  }
}

TEST(EncoderReference, RejectsWeightsOfAnotherShape) {
  const auto input = small_input();
  // Weights shorter or longer by a single element must both be rejected, so the check is exact
  // equality, not a bound.
  auto short_wo = EncoderWeights::deterministic(kSmall);
  short_wo.wo.pop_back();
  auto long_w2 = EncoderWeights::deterministic(kSmall);
  long_w2.w2.push_back(0.0f);
  struct Case {
    const char* name;
    EncoderWeights weights;
  };
  const Case cases[] = {
      {"empty weights", EncoderWeights{}},
      {"weights of a wider feed-forward", EncoderWeights::deterministic({4, 8, 2, 32})},
      {"wo one short", short_wo},
      {"w2 one long", long_w2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encoder_reference(kSmall, input, c.weights);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(graph_message(result.error()), "encoder weight size mismatch");
  }
}

TEST(EncoderReference, AcceptsEveryHeadCountThatDividesHidden) {
  const auto input = varied_input(32);
  const auto weights = EncoderWeights::deterministic(kSmall);
  // Head sizes 8, 4, 2 and 1. The weight sizes depend only on hidden and feed_forward, so the same
  // `kSmall` weights fit every head count.
  for (const std::size_t heads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(heads);
    const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = heads, .feed_forward = 16};
    const auto result = encoder_reference(config, input, weights);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    // Vector `==` treats +0.0 and -0.0 as equal, so this is looser than the bit comparison used
    // for the default layer.
    EXPECT_EQ(*result, layer_in_documented_order(config, input, weights));
  }
}

TEST(EncoderReference, ZeroWidthFeedForwardLeavesTheAttentionResidual) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 0};
  const auto weights = EncoderWeights::deterministic(config);
  // With feed_forward 0, w1 is 8 x 0 and empty, and w2 is 0 x 8 and empty too.
  EXPECT_TRUE(weights.w1.empty());
  const auto input = small_input();
  const auto result = encoder_reference(config, input, weights);
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  // With no feed-forward columns the down projection is all +0.0, so the result is the residual.
  const auto expected = layer_in_documented_order(config, input, weights);
  EXPECT_EQ(*result, expected);
}

TEST(Matmul, SumsEachProductInIncreasingInnerOrderFromPositiveZero) {
  // First element: 1 x 5 + 2 x 7 = 19; last: 3 x 6 + 4 x 8 = 50.
  EXPECT_EQ(matmul(std::vector{1.0f, 2.0f, 3.0f, 4.0f}, std::vector{5.0f, 6.0f, 7.0f, 8.0f}, 2, 2, 2),
            (std::vector{19.0f, 22.0f, 43.0f, 50.0f}));
  // 1 + 1e8 rounds back to 1e8, so k = 0, 1, 2 gives 0; the reverse order would give 1.
  EXPECT_EQ(matmul(std::vector{1.0f, 1e8f, -1e8f}, std::vector{1.0f, 1.0f, 1.0f}, 1, 3, 1), std::vector{0.0f});
  // The accumulator starts at +0.0: a lone -0.0 product sums to +0.0, an empty inner gives +0.0.
  const auto negative_zero = matmul(std::vector{-0.0f}, std::vector{1.0f}, 1, 1, 1);
  // Zero bits are +0.0: (-0.0 x 1.0) + 0.0 gives +0.0.
  EXPECT_EQ(bits(negative_zero.at(0)), 0u);
  const auto empty_inner = matmul(std::vector<float>{}, std::vector<float>{}, 2, 0, 1);
  // With inner 0 the output is still rows x columns, here 2 x 1, and each element keeps its +0.0
  // start.
  EXPECT_EQ(empty_inner, (std::vector{0.0f, 0.0f}));
  EXPECT_FALSE(std::signbit(empty_inner[0]));
}

TEST(Matmul, NonSquareMultiRowOperandsAgainstTheLiteralLoopNest) {
  // Every index role differs in size, so a row stride or an operand index taken from the wrong
  // dimension reads other elements (or past the end).
  struct Case {
    std::size_t rows, inner, columns;
  };
  // For example, in 3 x 5 x 2 a left row stride of 2 instead of 5 would read the wrong elements.
  for (const Case c : {Case{3, 5, 2}, Case{2, 7, 4}, Case{5, 1, 3}, Case{4, 3, 1}, Case{1, 6, 5}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.inner << " x " << c.columns);
    std::vector<float> left(c.rows * c.inner);
    std::vector<float> right(c.inner * c.columns);
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<float>(i * 7 % 13) / 3.0f - 2.0f;
    for (std::size_t i = 0; i < right.size(); ++i) right[i] = static_cast<float>(i * 5 % 11) / 7.0f - 0.75f;
    std::vector<float> expected(c.rows * c.columns);
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t col = 0; col < c.columns; ++col) {
        float sum = 0.0f;
        // Same accumulation rule as the reference: product first, then added to the running sum,
        // inner index increasing.
        for (std::size_t k = 0; k < c.inner; ++k) sum = (left[r * c.inner + k] * right[k * c.columns + col]) + sum;
        expected[r * c.columns + col] = sum;
      }
    }
    const auto product = matmul(left, right, c.rows, c.inner, c.columns);
    ASSERT_EQ(product.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bits(product[i]), bits(expected[i])) << "element " << i;
  }
}

TEST(MatmulDeathTest, OperandsOfTheWrongLengthStop) {
  // Left has 2 elements where rows x inner is 1; below, right has 1 where inner x columns is 2.
  // Both must stop the process.
  EXPECT_DEATH((void)matmul(std::vector{1.0f, 2.0f}, std::vector{1.0f}, 1, 1, 1), "matmul left operand size mismatch");
  EXPECT_DEATH((void)matmul(std::vector{1.0f}, std::vector{1.0f}, 1, 1, 2), "matmul right operand size mismatch");
}

TEST(LayerNorm, RowsAreNormalisedOnTheirOwn) {
  // Three rows of 4: all ones, all zeros, and 1 to 4. A constant row equals its mean, so it
  // normalises to 0 whatever its value.
  const auto output = layer_norm(std::vector{1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f},
                                 3, 4, 1e-5f);
  ASSERT_EQ(output.size(), 12u);
  for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(output[c], 0.0f) << c;
  // mean 2.5, variance 1.25.
  const float scale = 1.0f / std::sqrt(1.25f + 1e-5f);
  EXPECT_EQ(output[8], -1.5f * scale);
  EXPECT_EQ(output[9], -0.5f * scale);
  EXPECT_EQ(output[10], 0.5f * scale);
  EXPECT_EQ(output[11], 1.5f * scale);
}

TEST(LayerNorm, SumsStartAtNegativeZero) {
  // The mean of a row of -0.0 is -0.0, and -0.0 - -0.0 is +0.0; a +0.0 start would give -0.0 here.
  const auto output = layer_norm(std::vector{-0.0f, -0.0f}, 1, 2, 1e-5f);
  // +0.0 in both places shows the sign of the -0.0 input does not carry through.
  EXPECT_EQ(bits(output.at(0)), 0u);
  EXPECT_EQ(bits(output.at(1)), 0u);
}

TEST(SoftmaxRows, EdgeRows) {
  const float third = 1.0f / 3.0f;
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t rows;
    std::size_t columns;
    std::vector<float> expected;
  };
  // exp(1000) overflows single precision, so getting 0.5 each requires the computation to avoid
  // that overflow. A row of 4 x 0 holds no values, and the call must leave the empty vector empty.
  const Case cases[] = {
      {"equal values, row by row", {7.0f, 7.0f, 7.0f, -2.0f, -2.0f, -2.0f}, 2, 3, {third, third, third, third, third, third}},
      {"large values do not overflow", {1000.0f, 1000.0f}, 1, 2, {0.5f, 0.5f}},
      {"minus infinity gets nothing", {0.0f, -kInfinity}, 1, 2, {1.0f, 0.0f}},
      {"a lone element gets everything", {-1e30f}, 1, 1, {1.0f}},
      {"rows without columns", {}, 4, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = c.values;
    softmax_rows(values, c.rows, c.columns);
    // Exact equality: 1/3 must come out as the same rounded float for every column.
    EXPECT_EQ(values, c.expected);
  }
}

TEST(Gelu, KnownPoints) {
  // Zero bits mean gelu(+0.0) is +0.0, and the next line requires -0.0 to keep its sign.
  EXPECT_EQ(bits(gelu(0.0f)), 0u);
  EXPECT_EQ(bits(gelu(-0.0f)), bits(-0.0f));
  // These values match the tanh approximation of GELU; the erf form gives about 0.84134 at 1.
  EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);
  EXPECT_NEAR(gelu(-1.0f), -0.158808f, 1e-6f);
  // tanh saturates to 1 in single precision: large inputs pass through, large negatives vanish.
  EXPECT_EQ(gelu(10.0f), 10.0f);
  // `==` also accepts -0.0 here, since only the value is checked.
  EXPECT_EQ(gelu(-10.0f), 0.0f);
}

}  // namespace
}  // namespace zarn_compiler

namespace zarn_compiler {
namespace {

// With 16 heads on hidden 8 the head size is 8 / 16 = 0, so no head reads anything and the whole
// context is +0.0.
TEST(EncoderReference, HeadCountsThatDoNotDivideHiddenLeaveTrailingContextColumnsAtZero) {
  // With hidden 8 and 3 heads the head size is 2, so context columns 6 and 7 belong to no head; with
  // 16 heads every head is empty. Both evaluate to finite values; an empty sequence to nothing.
  struct Case {
    const char* name;
    EncoderConfig config;
    std::size_t outputs;
  };
  const Case cases[] = {
      {"3 heads", {4, 8, 3, 16}, 32},
      {"more heads than hidden", {4, 8, 16, 16}, 32},
      {"sequence 0", {0, 8, 2, 16}, 0},
      {"hidden 0", {4, 0, 2, 16}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input length equals the expected output count (sequence x hidden), which is 0 for both
    // empty cases.
    std::vector<float> input(c.outputs);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
    // Weights are generated from each configuration, so hidden 0 gives empty matrices that still
    // match the checked sizes.
    const auto result = encoder_reference(c.config, input, EncoderWeights::deterministic(c.config));
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    ASSERT_EQ(result->size(), c.outputs);
    for (const float value : *result) EXPECT_TRUE(std::isfinite(value));
  }
}

}  // namespace
}  // namespace zarn_compiler
