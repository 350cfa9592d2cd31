/*
 * Evaluates a graph on the host for `zarnc run` and summarises each distinct output; the graph
 * comes either from the built-in encoder builders or from a graph file. The graph is built or read
 * first, then its evaluation cost is checked. Values come from a values file, or are made
 * deterministically when the cost is within bounds. After evaluation, a table or JSON document is
 * printed, and the outputs can also be written as .npy or .npz. Status 2 marks a bad graph or
 * values file or an unwritable output, and 1 a failed graph check or evaluation.
 */
#include "run_command.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "input_kind.h"
#include "output_dir.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_files/graph_file.h"
#include "zarn_files/json_read.h"
#include "zarn_files/json_write.h"
#include "zarn_files/values_file.h"
#include "zarn_platform/format.h"
#include "zarn_report/safe_text.h"

namespace zarnc {
namespace {

using zarn_compiler::Graph;
using zarn_compiler::TensorId;
using zarn_compiler::TensorValue;
using zarn_files::Json;
using zarn_platform::format;
using zarn_platform::ListOf;

void print_to(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

int fail(int status, const std::string& message) {
  print_to(stderr, format("zarnc: error: {}\n", zarn_report::terminal_text(message)));
  return status;
}

/// What `run` prints of one output.
struct Summary {
  // The fields start as NaN so that fmin and fmax, which return the other operand when one is NaN,
  // adopt the first real value; an empty tensor keeps NaN for all three.
  float minimum = std::numeric_limits<float>::quiet_NaN();
  float maximum = std::numeric_limits<float>::quiet_NaN();
  float mean = std::numeric_limits<float>::quiet_NaN();
  float checksum = -0.0f;
};

/// Minimum and maximum ignore NaN (both NaN when every element is); the mean is the sum in double
/// precision over the count, rounded once; the checksum is the single-precision sum in index order
/// from -0.0, as `zarnc reference` prints it.
Summary summarise(const std::vector<float>& elements) {
  Summary summary;
  double total = 0.0;
  for (const float value : elements) {
    summary.minimum = std::fmin(summary.minimum, value);
    summary.maximum = std::fmax(summary.maximum, value);
    total += value;
    // Written as checksum + value in float, so each step rounds to single precision as `zarnc
    // reference` does, while total keeps double precision for the mean.
    summary.checksum = summary.checksum + value;
  }
  // An empty tensor would divide by zero, so its mean stays NaN.
  if (!elements.empty()) summary.mean = static_cast<float>(total / static_cast<double>(elements.size()));
  return summary;
}

std::string shape_text(const std::vector<std::size_t>& shape) { return format("{}", ListOf{shape}); }

// Only ever widens; text at or past the width is returned unchanged.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

zarn_compiler::CompileResult<Graph> built_in_encoder(const zarn_compiler::EncoderConfig& config, std::size_t layers,
                                                    const std::optional<zarn_compiler::BertOptions>& bert) {
  // With BERT options the BERT graph builder is used, otherwise the plain encoder layers; either
  // may return a build error, which run_evaluation reports with status 2.
  if (bert) return zarn_compiler::bert_layers_graph(config, layers, *bert);
  return zarn_compiler::encoder_layers_graph(config, layers);
}

std::string built_in_encoder_title(const zarn_compiler::EncoderConfig& config, std::size_t layers,
                                   const std::optional<zarn_compiler::BertOptions>& bert) {
  std::string dimensions = format("sequence {}, hidden {}, heads {}, feed_forward {}", config.sequence, config.hidden,
                                  config.heads, config.feed_forward);
  if (!bert) {
    return layers == 1 ? format("encoder layer ({})", dimensions) : format("encoder, {} layers ({})", layers, dimensions);
  }
  // For example, batch 4 with masking and two layers gives "BERT, 2 layers (batch 4, sequence S,
  // hidden H, heads N, feed_forward F, mask)".
  dimensions = format("batch {}, {}{}", bert->batch, dimensions, bert->mask ? ", mask" : "");
  return layers == 1 ? format("BERT layer ({})", dimensions) : format("BERT, {} layers ({})", layers, dimensions);
}

int run_evaluation(const RunInput& input) {
  Graph graph;
  std::string title;
  if (input.encoder) {
    auto built = built_in_encoder(*input.encoder, input.layers, input.bert);
    if (!built) return fail(2, zarn_compiler::message(built.error()));
    graph = std::move(*built);
    title = built_in_encoder_title(*input.encoder, input.layers, input.bert);
  } else {
    // An unreadable or malformed graph file prints the error, then any note wrong_input_note gives
    // for this path and the `run` command, and returns 2.
    const auto wrong_input = [&](const std::string& message) {
      fail(2, message);
      if (auto note = wrong_input_note(input.graph_path, "run", WantedInput::Graph)) {
        print_to(stderr, format("zarnc: {}\n", zarn_report::terminal_text(*note)));
      }
      return 2;
    };
    auto document = zarn_files::read_json_file(input.graph_path);
    if (!document) return wrong_input(document.error().message);
    auto read = zarn_files::read_graph_file(zarn_files::root_node(*document, input.graph_path));
    if (!read) return wrong_input(read.error().message);
    // The outer result covers the file's format (status 2); the inner one is the graph's own
    // validation, reported as a graph failure with status 1.
    if (!*read) return fail(1, format("graph failed: {}", zarn_compiler::to_string(read->error())));
    graph = std::move(**read);
    title = input.graph_path;
  }

  // The graph's own checks and the bounds before any value is read or made.
  auto cost = zarn_compiler::evaluation_cost(graph);
  // evaluation_cost runs before any values exist, so no values are made or read for a graph that
  // fails its checks.
  if (!cost) return fail(1, format("evaluation failed: {}", zarn_compiler::to_string(cost.error())));
  zarn_compiler::TensorValues values;
  if (input.values_path.empty()) {
    // Deterministic values are made only within both bounds; past them the values stay empty, and
    // the run still goes on to evaluate, whose failure is reported with status 1.
    if (cost->work <= zarn_compiler::kMaxEvaluationWork && cost->peak_bytes <= zarn_compiler::kMaxEvaluationBytes) {
      values = zarn_compiler::deterministic_values(graph);
    }
  } else {
    auto arrays = zarn_files::read_values_file(input.values_path);
    if (!arrays) return fail(2, arrays.error().message);
    // Any note float64_note returns is printed as a warning, and reading continues.
    if (auto note = zarn_files::float64_note(*arrays, input.values_path)) {
      print_to(stderr, format("zarnc: {}\n", zarn_report::terminal_text(*note)));
    }
    auto keyed = zarn_files::values_for_graph(graph, std::move(*arrays), input.values_path);
    if (!keyed) return fail(2, keyed.error().message);
    values = std::move(*keyed);
  }

  auto outputs = zarn_compiler::evaluate(graph, values);
  std::vector<TensorId> order;
  if (outputs) {
    for (const TensorId output : graph.outputs) {
      // Keeps each output tensor once, in the order it first appears in graph.outputs, so outputs
      // [3, 5, 3] give the order [3, 5] and tensor 3 is printed and written once.
      if (std::find(order.begin(), order.end(), output) == order.end()) order.push_back(output);
    }
  }

  std::string out;
  const std::string values_text = input.values_path.empty() ? std::string("deterministic") : input.values_path;
  if (input.json) {
    Json document{{"graph", title}, {"values", values_text}};
    if (outputs) {
      Json list = Json::array();
      for (const TensorId id : order) {
        const TensorValue& value = outputs->at(id);
        const Summary summary = summarise(value.elements);
        Json shape = Json::array();
        for (const std::size_t extent : value.shape) shape.push_back(extent);
        list.push_back(Json{{"tensor", id},
                            {"name", graph.tensors[id].name},
                            {"key", zarn_files::value_key(graph, id)},
                            {"shape", std::move(shape)},
                            {"min", zarn_files::float_json(summary.minimum)},
                            {"max", zarn_files::float_json(summary.maximum)},
                            {"mean", zarn_files::float_json(summary.mean)},
                            {"checksum", zarn_files::float_json(summary.checksum)}});
      }
      document["outputs"] = std::move(list);
      document["error"] = nullptr;
    } else {
      document["outputs"] = nullptr;
      document["error"] = Json{{"kind", std::string(zarn_compiler::kind_name(outputs.error()))},
                               {"message", zarn_compiler::message(outputs.error())}};
    }
    out = zarn_files::write_json(document);
  } else if (outputs) {
    out = format("zarnc run: {}\n", zarn_report::terminal_text(title));
    out += format("values: {}\n", input.values_path.empty()
                                      ? std::string("deterministic (docs/evaluation.md)")
                                      : zarn_report::terminal_text(input.values_path));
    std::vector<std::vector<std::string>> rows{{"output", "shape", "min", "max", "mean", "checksum"}};
    for (const TensorId id : order) {
      const TensorValue& value = outputs->at(id);
      const Summary summary = summarise(value.elements);
      rows.push_back({zarn_report::terminal_text(zarn_files::value_key(graph, id)), shape_text(value.shape),
                      zarn_files::float_text(summary.minimum), zarn_files::float_text(summary.maximum),
                      zarn_files::float_text(summary.mean), zarn_files::float_text(summary.checksum)});
    }
    // Each column's width is its longest cell, header included; every column but the last is
    // padded to that width plus two spaces, so lines carry no trailing blanks.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
      for (std::size_t column = 0; column < row.size(); ++column) widths[column] = std::max(widths[column], row[column].size());
    }
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t column = 0; column < row.size(); ++column) {
        line += column + 1 == row.size() ? row[column] : pad(row[column], widths[column] + 2);
      }
      out += line + '\n';
    }
    out += "checksum: the single-precision sum of the elements in index order, from -0.0\n";
  }

  // Output files are written before anything reaches stdout, so a write error returns 2 with no
  // table printed; a failed evaluation writes no file.
  if (outputs && !input.output_path.empty()) {
    zarn_files::FileResult<void> written;
    if (input.output_path.ends_with(".npy")) {
      // Checked against the distinct outputs, so a graph that lists one tensor twice can still be
      // written as .npy.
      if (order.size() != 1) {
        return fail(2, format("{}: an .npy file holds one array; the graph has {} outputs: write an .npz",
                              input.output_path, order.size()));
      }
      written = write_single_file(input.output_path, zarn_files::npy_bytes(outputs->at(order.front())));
    } else {
      std::vector<zarn_files::KeyedValue> arrays;
      arrays.reserve(order.size());
      for (const TensorId id : order) arrays.push_back({zarn_files::value_key(graph, id), outputs->at(id)});
      written = zarn_files::write_npz_file(input.output_path, arrays);
    }
    if (!written) return fail(2, written.error().message);
  }
  if (!out.empty() && (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)) {
    return fail(2, "cannot write to standard output");
  }
  // Reached only after the JSON document with its error fields has been printed, so status 1
  // follows that output.
  if (!outputs) return fail(1, format("evaluation failed: {}", zarn_compiler::to_string(outputs.error())));
  return 0;
}

}  // namespace zarnc
