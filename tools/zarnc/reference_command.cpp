/*
 * Runs the encoder layer's host reference for `zarnc reference`. It first refuses dimensions whose
 * matrices or multiply-add count exceed the header's bounds, then takes the input from a JSON
 * array or a generated ramp, evaluates with deterministic weights, and prints the outputs and
 * checksum as text or JSON. The bounds are checked before any allocation, and they also keep later
 * products such as sequence x hidden from overflowing. Usage, input and write errors return 2; an
 * evaluation error returns 1.
 */
#include "reference_command.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "zarn_compiler/reference.h"
#include "zarn_files/json_read.h"
#include "zarn_files/json_write.h"
#include "zarn_platform/format.h"
#include "zarn_report/safe_text.h"

namespace zarnc {
namespace {

using zarn_files::Json;
using zarn_platform::format;

/// `rows` x `columns` when the product fits the reference's bound.
std::optional<std::size_t> bounded_product(std::size_t rows, std::size_t columns) {
  // Dividing instead of multiplying tests the bound without overflow: with the bound 2^24, 4096 x
  // 4096 fits exactly, 4097 x 4096 is refused, and a zero column count always fits.
  if (columns != 0 && rows > kMaxReferenceMatrixElements / columns) return std::nullopt;
  return rows * columns;
}

void print_line_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

std::vector<float> ramp_input(std::size_t count) {
  std::vector<float> input(count);
  // Element 0 is -0.5625, element 9 is exactly zero and element 25 is 1.0, so the ramp holds
  // negative, zero and positive values.
  for (std::size_t index = 0; index < count; ++index) input[index] = (static_cast<float>(index) - 9.0f) / 16.0f;
  return input;
}

/// a * b, saturating.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Saturates to the largest uint64 instead of wrapping, so an oversized product compares above
  // kMaxReferenceMultiplyAdds rather than wrapping to a small count that would pass.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t reference_multiply_adds(const zarn_compiler::EncoderConfig& config) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  // Counts only the columns the heads cover, heads x floor(hidden / heads): hidden 768 with 12
  // heads gives 768, and hidden 10 with 3 heads gives 9; zero heads gives 0 without dividing.
  const std::uint64_t attended = config.heads == 0 ? 0 : (h / config.heads) * config.heads;
  // For sequence 128, hidden 768, 12 heads and feed-forward 3072, the three terms are 301,989,888,
  // 25,165,824 and 603,979,776, which sum to 931,135,488.
  const std::uint64_t projections = saturating_product(4, saturating_product(s, saturating_product(h, h)));
  const std::uint64_t attention = saturating_product(2, saturating_product(s, saturating_product(s, attended)));
  const std::uint64_t feed_forward = saturating_product(2, saturating_product(s, saturating_product(h, f)));
  return saturating_sum(projections, saturating_sum(attention, feed_forward));
}

int run_reference(const zarn_compiler::EncoderConfig& config, const std::string& input_path, bool json) {
  const auto fail = [](int status, const std::string& message) {
    print_line_to(stderr, format("zarnc: error: {}\n", zarn_report::terminal_text(message)));
    return status;
  };
  struct Matrix {
    const char* what;
    std::size_t rows;
    std::size_t columns;
  };
  // The attention scores are never held whole, but their count bounds the attention's work.
  for (const Matrix& matrix : {Matrix{"input", config.sequence, config.hidden}, Matrix{"wq", config.hidden, config.hidden},
                               Matrix{"w1", config.hidden, config.feed_forward},
                               Matrix{"attention scores", config.sequence, config.sequence}}) {
    // Any one matrix past kMaxReferenceMatrixElements is a usage error, reported with its name and
    // dimensions before the work bound is computed.
    if (!bounded_product(matrix.rows, matrix.columns)) {
      return fail(2, format("the {} matrix would be {} x {}; the reference evaluation takes at most {} elements per matrix",
                            matrix.what, matrix.rows, matrix.columns, kMaxReferenceMatrixElements));
    }
  }

  if (const std::uint64_t work = reference_multiply_adds(config); work > kMaxReferenceMultiplyAdds) {
    return fail(2, format("the evaluation would take {} multiply-adds; the reference evaluation takes at most {} "
                          "(about six seconds here)",
                          work, kMaxReferenceMultiplyAdds));
  }

  std::vector<float> input;
  if (input_path.empty()) {
    input = ramp_input(config.sequence * config.hidden);
  } else {
    auto document = zarn_files::read_json_file(input_path);
    if (!document) return fail(2, document.error().message);
    // The array's length is not checked here; a count other than sequence x hidden is left to
    // encoder_reference, and its size-mismatch message gets the note printed below.
    auto values = zarn_files::read_list(zarn_files::root_node(*document, input_path), zarn_files::read_float);
    if (!values) return fail(2, values.error().message);
    input = std::move(*values);
  }

  const auto weights = zarn_compiler::EncoderWeights::deterministic(config);
  auto outputs = zarn_compiler::encoder_reference(config, input, weights);

  // -0.0 is the identity of float addition, so a single output x sums to exactly x even when x is
  // -0.0, and no outputs leaves -0.0.
  float checksum = -0.0f;
  if (outputs) {
    for (const float value : *outputs) checksum += value;
  }
  std::string out;
  if (json) {
    Json document = Json{{"config", Json{{"sequence", config.sequence},
                                         {"hidden", config.hidden},
                                         {"heads", config.heads},
                                         {"feed_forward", config.feed_forward}}},
                         {"input", input_path.empty() ? Json("ramp") : Json(input_path)}};
    // A failed evaluation still yields a complete document, with null outputs and checksum and
    // with the error's kind and message filled in.
    if (outputs) {
      Json values = Json::array();
      for (const float value : *outputs) values.push_back(zarn_files::float_json(value));
      document["outputs"] = std::move(values);
      document["checksum"] = zarn_files::float_json(checksum);
      document["error"] = nullptr;
    } else {
      document["outputs"] = nullptr;
      document["checksum"] = nullptr;
      document["error"] = Json{{"kind", std::string(zarn_compiler::kind_name(outputs.error()))},
                               {"message", zarn_compiler::message(outputs.error())}};
    }
    out = zarn_files::write_json(document);
  } else if (outputs) {
    out = format("zarnc reference: encoder layer (sequence {}, hidden {}, heads {}, feed_forward {})\n", config.sequence,
                 config.hidden, config.heads, config.feed_forward);
    out += format("input: {}\n", input_path.empty() ? std::string("ramp, element i = (i - 9) / 16") : input_path);
    out += format("outputs: {} x {}, row by row\n", config.sequence, config.hidden);
    for (std::size_t row = 0; row < config.sequence; ++row) {
      out += format("  row {}:", row);
      for (std::size_t column = 0; column < config.hidden; ++column) {
        // Wraps after every eight values onto a continuation line, so hidden 20 prints 8, 8 and 4
        // values for each row.
        if (column != 0 && column % 8 == 0) out += "\n   ";
        out += ' ';
        out += zarn_files::float_text((*outputs)[row * config.hidden + column]);
      }
      out += '\n';
    }
    out += format("checksum: {} (the sum of the outputs in index order)\n", zarn_files::float_text(checksum));
  }
  // The document is written before the evaluation error is reported, so a JSON reader gets it
  // either way; a failed write returns 2 in place of that error.
  if (!out.empty() && (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)) {
    return fail(2, "cannot write to standard output");
  }
  if (!outputs) {
    const int status = fail(1, format("reference evaluation failed: {}", zarn_compiler::to_string(outputs.error())));
    const std::string text = zarn_compiler::message(outputs.error());
    // Notes are chosen by matching the error's exact message text; for example, the mismatch note
    // reports 15 numbers against sequence 2 x hidden 8 needing 16.
    if (text == "invalid encoder dimensions" && config.heads == 0) {
      print_line_to(stderr, "zarnc: note: --heads is 0; the reference needs at least one head\n");
    } else if (text == "encoder input size mismatch") {
      print_line_to(stderr, format("zarnc: note: the input holds {} numbers; sequence {} x hidden {} needs {}\n",
                                   input.size(), config.sequence, config.hidden, config.sequence * config.hidden));
    }
    return status;
  }
  return 0;
}

}  // namespace zarnc
