#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>

#include "zarn_compiler/reference.h"
#include "zarn_compiler_testing/straightforward.h"

namespace zarn_compiler_testing::straightforward {
namespace {

constexpr float kLayerNormEpsilon = 1e-5f;

void require_holds(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "straightforward reference: %s\n", what);
    std::abort();
  }
}

std::optional<std::size_t> matrix_elements(std::size_t rows, std::size_t columns) {
  constexpr std::size_t kMaxElements = std::numeric_limits<std::size_t>::max() / sizeof(float);
  if (columns != 0 && rows > kMaxElements / columns) return std::nullopt;
  return rows * columns;
}

std::size_t elements_of(std::size_t rows, std::size_t columns, const char* what) {
  const auto elements = matrix_elements(rows, columns);
  require_holds(elements.has_value(), what);
  return elements.value_or(0);
}

}  // namespace

std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  require_holds(left.size() == elements_of(rows, inner, "matmul left operand too large"),
          "matmul left operand size mismatch");
  require_holds(right.size() == elements_of(inner, columns, "matmul right operand too large"),
          "matmul right operand size mismatch");
  std::vector<float> output(elements_of(rows, columns, "matmul result too large"));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k) sum = (left[r * inner + k] * right[k * columns + c]) + sum;
      output[r * columns + c] = sum;
    }
  }
  return output;
}

zarn_compiler::CompileResult<std::vector<float>> encoder_reference(zarn_compiler::EncoderConfig config, std::span<const float> input,
                                                    const zarn_compiler::EncoderWeights& weights) {
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // Dimensions first: without a head count there is no head size, and without representable sizes
  // the expected input size is not even defined.
  if (config.heads == 0) return zarn_compiler::graph_error("invalid encoder dimensions");
  const auto activation_elements = matrix_elements(s, h);
  const auto square_elements = matrix_elements(h, h);
  const auto feed_forward_elements = matrix_elements(h, f);
  if (!activation_elements || !square_elements || !feed_forward_elements) {
    return zarn_compiler::graph_error("invalid encoder dimensions");
  }
  if (input.size() != *activation_elements) return zarn_compiler::graph_error("encoder input size mismatch");
  for (const auto* square : {&weights.wq, &weights.wk, &weights.wv, &weights.wo}) {
    if (square->size() != *square_elements) return zarn_compiler::graph_error("encoder weight size mismatch");
  }
  if (weights.w1.size() != *feed_forward_elements || weights.w2.size() != *feed_forward_elements) {
    return zarn_compiler::graph_error("encoder weight size mismatch");
  }

  const auto norm1 = zarn_compiler::layer_norm(input, s, h, kLayerNormEpsilon);
  const auto q = matmul(norm1, weights.wq, s, h, h);
  const auto k = matmul(norm1, weights.wk, s, h, h);
  const auto v = matmul(norm1, weights.wv, s, h, h);

  // Attention per head. Each row of scores depends only on its own row of q and is normalised on
  // its own, so one row is built, normalised and consumed at a time: the values are those of the
  // full S x S score matrix, without ever holding it.
  const std::size_t head_size = h / config.heads;
  const float score_divisor = std::sqrt(static_cast<float>(head_size));
  std::vector<float> context(input.size(), 0.0f);
  std::vector<float> scores(s);
  for (std::size_t head = 0; head < config.heads; ++head) {
    const std::size_t first_column = head * head_size;
    for (std::size_t row = 0; row < s; ++row) {
      for (std::size_t column = 0; column < s; ++column) {
        float sum = 0.0f;
        for (std::size_t inner = 0; inner < head_size; ++inner) {
          const std::size_t index = first_column + inner;
          sum = (q[row * h + index] * k[column * h + index]) + sum;
        }
        scores[column] = sum / score_divisor;
      }
      zarn_compiler::softmax_rows(scores, 1, s);
      for (std::size_t inner = 0; inner < head_size; ++inner) {
        float sum = 0.0f;
        for (std::size_t column = 0; column < s; ++column) {
          sum = (scores[column] * v[column * h + first_column + inner]) + sum;
        }
        context[row * h + first_column + inner] = sum;
      }
    }
  }

  const auto projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual1(input.size());
  for (std::size_t i = 0; i < residual1.size(); ++i) residual1[i] = input[i] + projected[i];
  const auto norm2 = zarn_compiler::layer_norm(residual1, s, h, kLayerNormEpsilon);

  // Feed-forward one row at a time, for the same reason: a row of the S x F hidden matrix feeds
  // only the same row of the result.
  std::vector<float> result(input.size());
  for (std::size_t row = 0; row < s; ++row) {
    auto hidden_row = matmul(std::span(norm2).subspan(row * h, h), weights.w1, 1, h, f);
    for (float& value : hidden_row) value = zarn_compiler::gelu(value);
    const auto down_row = matmul(hidden_row, weights.w2, 1, f, h);
    for (std::size_t c = 0; c < h; ++c) result[row * h + c] = residual1[row * h + c] + down_row[c];
  }
  return result;
}

}  // namespace zarn_compiler_testing::straightforward
