/*
 * Implements zarnc's command line with CLI11: run() declares eight subcommands that share flag
 * structs, names an unknown command before parsing, and adds a did-you-mean note to parse errors.
 * verify, disasm, simulate, run and reference go straight to their own functions. encoder, compile
 * and lower share one path: output_plan turns the output flags into an OutputPlan, check_work
 * refuses runs over the memory and file limits, run_compile or run_lower makes the wanted stages,
 * verify_results and simulate_results report on standard error, and finish writes the folder and
 * files and then standard output. The time report, when asked for, is printed last.
 */
#include "cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <expected>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "check_commands.h"
#include "input_kind.h"
#include "simulate_command.h"
#include "listing.h"
#include "output_dir.h"
#include "zarn_report/failure_notes.h"
#include "zarn_report/report.h"
#include "zarn_report/summary.h"
#include "zarn_report/safe_text.h"
#include "pipeline.h"
#include "reference_command.h"
#include "run_command.h"
#include "zarn_report/text_report.h"
#include "time_report.h"
#include "zarn_compiler/encoder.h"
#include "zarn_exchange/topology.h"
#include "zarn_files/document_stream.h"
#include "zarn_files/cost_model_file.h"
#include "zarn_files/graph_file.h"
#include "zarn_files/json_write.h"
#include "zarn_files/lowered_file.h"
#include "zarn_files/schedule_fast_read.h"
#include "zarn_files/schedule_file.h"
#include "zarn_compiler/compile.h"
#include "zarn_compiler/layout.h"
#include "zarn_files/work_limits.h"
#include "zarn_platform/format.h"
#include "zarn_platform/log.h"

namespace zarnc {
namespace {

using zarn_files::Json;
using zarn_platform::format;

/// Option values as typed; numbers are parsed by zarnc itself (decimal or 0x-hexadecimal, never
/// octal), so that every bad value gets the same kind of message.
struct EncoderFlags {
  // These defaults are strings parsed by the same code as typed values, so they, not the fields'
  // own defaults in EncoderConfig, set an encoder run's sizes; model and batch are compared as
  // text in encoder_model.
  std::string sequence = "32";
  std::string hidden = "64";
  std::string heads = "4";
  std::string feed_forward = "256";
  std::string layers = "1";
  std::string model = "plain";
  std::string batch = "1";
  bool mask = false;
};

// An empty string means the flag was not given, and parse_into then leaves the CompilerOptions
// default in place.
struct OptionFlags {
  std::string layout = "size";
  std::string tile_count;
  std::string exchange_base;
  std::string exchange_limit;
  std::string data_base;
  std::string data_limit;
  std::vector<std::string> strategies;
};

struct OutputFlags {
  // CLI11 splits the flag's value at commas, so "--emit schedule,exchanges" gives two entries.
  std::vector<std::string> emit;
  std::string format = "text";
  std::string output;
  std::string color = "auto";
  /// Print the time report on standard error.
  bool time = false;
  /// Check the lowered exchange code with the launch verifier.
  bool verify = false;
  /// Run the programs on the functional simulator and compare them with the host evaluation.
  bool simulate = false;
  /// Write the HTML report to this file.
  std::string html;
  /// Write the trace-event JSON to this file.
  std::string trace;
  /// The text report lists every phase, also of repeated layers.
  bool full_report = false;
  /// The compute cost model's parameter file.
  std::string cost_model;
};

/// A usage error: the message, printed after "zarnc: error: ".
struct UsageError {
  std::string message;
};

template <typename T>
using Checked = std::expected<T, UsageError>;

// Accepts only digits with an optional 0x or 0X prefix; signs, spaces and an empty digit string
// are rejected. Overflow is caught before each multiply: for --tile (max 65535), "65536" reaches
// value 6553 with digit 6, and 6553 > (65535 - 6) / 10 = 6552 rejects it.
Checked<std::uint64_t> parse_number(std::string_view flag, std::string_view text, std::uint64_t max) {
  const auto bad = [&] {
    return std::unexpected(UsageError{
        format("{}: expected a decimal or 0x-prefixed hexadecimal number, found \"{}\"", flag, text)});
  };
  unsigned base = 10;
  // Leading zeros stay decimal: "010" is ten.
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return bad();
  std::uint64_t value = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return bad();
    }
    if (value > (max - digit) / base) {
      return std::unexpected(UsageError{format("{}: {} is larger than the largest accepted value {}", flag, text, max)});
    }
    value = value * base + digit;
  }
  return value;
}

// Writes `target` only on success; the cast cannot change the value because the parse was bounded
// by T's maximum.
template <typename T>
std::optional<UsageError> parse_into(T& target, std::string_view flag, const std::string& text) {
  if (text.empty()) return std::nullopt;  // not given: keep the default
  auto value = parse_number(flag, text, std::numeric_limits<T>::max());
  if (!value) return value.error();
  target = static_cast<T>(*value);
  return std::nullopt;
}

Checked<zarn_compiler::CompilerOptions> compiler_options(const OptionFlags& flags) {
  zarn_compiler::CompilerOptions options;
  // All five flags are parsed while the list is built, before the loop looks at them; the first
  // error in this order is the one reported.
  for (auto error : {parse_into(options.tile_count, "--tile-count", flags.tile_count),
                     parse_into(options.exchange_base, "--exchange-base", flags.exchange_base),
                     parse_into(options.exchange_limit, "--exchange-limit", flags.exchange_limit),
                     parse_into(options.data_base, "--data-base", flags.data_base),
                     parse_into(options.data_limit, "--data-limit", flags.data_limit)}) {
    if (error) return std::unexpected(*error);
  }
  // Any other text would mean Size, but CLI11's IsMember check admits only size and partitioned.
  options.layout = flags.layout == "partitioned" ? zarn_compiler::LayoutMode::Partitioned : zarn_compiler::LayoutMode::Size;
  for (const std::string& text : flags.strategies) {
    // The last '=' splits the pin, so an operation name may itself contain '='; an empty name is
    // refused, while an empty strategy is left to parse_product_strategy to judge.
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0) {
      return std::unexpected(UsageError{format("--strategy: \"{}\" is not OPERATION=STRATEGY", text)});
    }
    auto strategy = zarn_compiler::parse_product_strategy(std::string_view(text).substr(equals + 1));
    if (!strategy) return std::unexpected(UsageError{format("--strategy: {}", strategy.error())});
    options.strategies.push_back(zarn_compiler::StrategyPin{text.substr(0, equals), *strategy});
  }
  return options;
}

// Parses only the four sizes; --layers, --model, --batch and --mask are read by encoder_layers and
// encoder_model.
Checked<zarn_compiler::EncoderConfig> encoder_config(const EncoderFlags& flags) {
  zarn_compiler::EncoderConfig config;
  for (auto error : {parse_into(config.sequence, "--sequence", flags.sequence),
                     parse_into(config.hidden, "--hidden", flags.hidden),
                     parse_into(config.heads, "--heads", flags.heads),
                     parse_into(config.feed_forward, "--feed-forward", flags.feed_forward)}) {
    if (error) return std::unexpected(*error);
  }
  return config;
}

/// What goes where for one run.
struct OutputPlan {
  /// The stages written (to files, or to standard output as listings or one document).
  StageSet emitted;
  /// Print the text report on standard output.
  bool report = false;
  /// Print the emitted stages on standard output.
  bool print_stages = false;
  bool json = false;
  /// Write the HTML report or the trace (which need the schedule and the lowered exchanges).
  bool pictures = false;
  /// Print the summary (`--emit summary`), as text or JSON; with -o also write summary.json.
  bool summary = false;
  /// --simulate: the schedule and its exchanges are needed.
  bool simulate = false;
};

// For example: no --emit and no -o prints the text report; -o without --emit writes every stage
// and still prints the report; --format json without --emit prints the whole document; "--emit
// schedule" without -o prints the schedule listing.
Checked<OutputPlan> output_plan(const OutputFlags& flags) {
  OutputPlan plan;
  plan.json = flags.format == "json";
  for (const auto& name : flags.emit) {
    if (name == "all") {
      // "all" adds every stage; names may repeat or be combined with it without changing the
      // result.
      plan.emitted = StageSet::all();
      continue;
    }
    if (name == "summary") {
      plan.summary = true;
      continue;
    }
    bool known = false;
    for (const Stage stage : kStages) {
      if (name == stage_name(stage)) {
        plan.emitted.add(stage);
        known = true;
      }
    }
    if (!known) {
      return std::unexpected(UsageError{format(
          "--emit: unknown stage \"{}\" (expected graph, schedule, commands, exchanges, programs, all or summary)",
          name)});
    }
  }
  const bool emit_given = !flags.emit.empty();
  // Without --emit, text output means the report, and --format json means the JSON document of
  // every stage.
  if (!emit_given) {
    plan.report = !plan.json;
    // Files for -o, or the whole document for --format json: every stage.
    if (!flags.output.empty() || plan.json) plan.emitted = StageSet::all();
  }
  // Stages are printed only when nothing goes to a folder and no report takes standard output.
  plan.print_stages = flags.output.empty() && !plan.report && !plan.emitted.empty();
  plan.pictures = !flags.html.empty() || !flags.trace.empty();
  plan.simulate = flags.simulate;
  // A JSON summary and a JSON stage document would both go to standard output as two documents, so
  // the combination is refused unless -o takes the stages.
  if (plan.summary && plan.json && plan.print_stages) {
    return std::unexpected(UsageError{"--emit summary: with --format json the summary is its own document; emit it "
                                      "alone (or write the stages with -o)"});
  }
  return plan;
}

// auto gives colour only on a terminal, with NO_COLOR unset or empty and TERM not "dumb"; always
// and never ignore the environment.
bool color_wanted(const std::string& choice, int descriptor) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return isatty(descriptor) == 1 && (no_color == nullptr || *no_color == '\0') &&
         !(term != nullptr && std::string_view(term) == "dumb");
}

/// Writes all of `text` to standard output; false when that failed (a full disk, a closed pipe).
bool print(const std::string& text) {
  // Empty text touches nothing; otherwise both the write and the flush must succeed, so a closed
  // pipe or a full disk is noticed here.
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

void print_error(std::string_view text) {
  // Colour on standard error follows only the environment and the terminal; --color applies to
  // standard output alone.
  const Style style{color_wanted("auto", STDERR_FILENO)};
  // Names and paths in a message may hold any bytes; none may act on the terminal.
  const std::string line = format("zarnc: {} {}\n", style.red("error:"), zarn_report::terminal_text(text));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

/// "zarnc: note: ..." or "zarnc: help: ..." after an error; `text` starts with "note: " or "help: ".
void print_note(std::string_view text) {
  const std::string line = format("zarnc: {}\n", zarn_report::terminal_text(text));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

/// Edit distance of two words (insertions, deletions, substitutions and swaps of neighbours).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Dynamic programming over a (|a|+1) by (|b|+1) table; swapping two neighbouring letters counts
  // as one step, so "ecnoder" to "encoder" costs 1, not 2.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

/// "help: did you mean ..." for the first argument that is neither a command nor an option of it but
/// is close to one.
std::optional<std::string> did_you_mean(CLI::App& app, int argc, char** argv) {
  // Walks the arguments left to right: the first word not starting with '-' is taken as the
  // command, and each long flag is checked against that command's options, or the main app's
  // before a command is named. The first unknown word, or unknown flag with a suggestion, returns;
  // an unknown flag with no close match lets the walk go on.
  CLI::App* command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // "--tile-count=16" is judged by its name alone.
    const std::string_view word = argument.substr(0, argument.find('='));
    if (command == nullptr && !word.starts_with("-")) {
      for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == word) command = sub;
      }
      if (command != nullptr) continue;
      // A prefix of several commands is ambiguous and gets no suggestion; a prefix of one gets it.
      std::vector<std::string> prefixed;
      for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name().starts_with(word)) prefixed.push_back(sub->get_name());
      }
      // Prefixes come before edit distance: "enc" suggests encoder, while "r" fits both reference
      // and run and gets no suggestion.
      if (prefixed.size() > 1) return std::nullopt;
      if (prefixed.size() == 1) return format("help: did you mean '{}'?", prefixed.front());
      std::optional<std::string> best;
      // Only a distance of at most 2 is suggested; on a tie the first command listed wins, since
      // only a smaller distance replaces it.
      std::size_t best_distance = 3;
      for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::size_t distance = edit_distance(word, sub->get_name());
        if (distance < best_distance) best_distance = distance, best = sub->get_name();
      }
      if (best) return format("help: did you mean '{}'?", *best);
      return std::nullopt;
    }
    // Option values and short flags are skipped; only words starting with "--" are checked.
    if (!word.starts_with("--")) continue;
    const CLI::App* scope = command != nullptr ? command : &app;
    bool known = false;
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    std::vector<std::string> exact_prefixed;
    for (const CLI::Option* option : scope->get_options()) {
      for (const std::string& name : option->get_lnames()) {
        const std::string flag = "--" + name;
        if (flag == word) known = true;
        if (flag.starts_with(word)) exact_prefixed.push_back(flag);
        const std::size_t distance = edit_distance(word, flag);
        if (distance < best_distance) best_distance = distance, best = flag;
      }
    }
    if (known) continue;
    // A prefix of several flags (--he: --heads, --help) is ambiguous: no suggestion. A prefix of one
    // flag, or a flag that all but its last letter begins exactly one real flag (--tiles for
    // --tile-count), gets that flag; else the closest one.
    if (exact_prefixed.size() > 1) return std::nullopt;
    if (exact_prefixed.size() == 1) return format("help: did you mean '{}'?", exact_prefixed.front());
    std::vector<std::string> prefixed;
    // The stem drops the last letter only when the word is longer than three characters, so "--t"
    // is matched whole.
    const std::string stem(word.substr(0, word.size() > 3 ? word.size() - 1 : word.size()));
    for (const CLI::Option* option : scope->get_options()) {
      for (const std::string& name : option->get_lnames()) {
        if (("--" + name).starts_with(stem)) prefixed.push_back("--" + name);
      }
    }
    // Several flags may share the stem; only a single match is suggested, otherwise the closest
    // flag by edit distance.
    if (prefixed.size() == 1) return format("help: did you mean '{}'?", prefixed.front());
    if (best) return format("help: did you mean '{}'?", *best);
  }
  return std::nullopt;
}

/// The graph of `lower --graph`: a valid graph file whose tensors and operations are those the
/// schedule names. Fails with the kind ("File" or "Usage") and the message.
std::expected<zarn_compiler::Graph, std::pair<std::string_view, std::string>> read_names_graph(
    const std::string& path, const zarn_compiler::Schedule& schedule) {
  // Read and parse errors are reported as "File"; a graph that cannot be built, fails validation
  // or does not fit the schedule is "Usage".
  const auto fail = [](std::string_view kind, std::string message) {
    return std::unexpected(std::pair<std::string_view, std::string>{kind, std::move(message)});
  };
  auto document = zarn_files::read_json_file(path);
  if (!document) return fail("File", document.error().message);
  // The outer result fails on a malformed file, the inner one when the file's content does not
  // build a graph.
  auto read = zarn_files::read_graph_file(zarn_files::root_node(*document, path));
  if (!read) return fail("File", read.error().message);
  if (!read->has_value()) return fail("Usage", format("--graph {}: {}", path, zarn_compiler::to_string(read->error())));
  zarn_compiler::Graph graph = std::move(read->value());
  if (auto valid = graph.validate(); !valid) {
    return fail("Usage", format("--graph {}: {}", path, zarn_compiler::to_string(valid.error())));
  }
  std::size_t ops_named = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = std::get_if<zarn_compiler::Phase::Compute>(&phase.value)) {
      // ops_named ends up one past the largest operation id a compute phase runs, 0 when there is
      // none.
      ops_named = std::max(ops_named, compute->op + 1);
    }
  }
  // The graph must have exactly as many tensors as the schedule has layouts, and at least as many
  // operations as the ids it runs.
  if (graph.tensors.size() != schedule.layouts.size() || graph.ops.size() < ops_named) {
    return fail("Usage", format("--graph {}: the graph does not fit the schedule: it has {} tensors and {} operations, "
                                "the schedule lays out {} tensors and runs operations up to id {}",
                                path, graph.tensors.size(), graph.ops.size(), schedule.layouts.size(),
                                ops_named == 0 ? std::string("none") : std::to_string(ops_named - 1)));
  }
  // The same structure with other shapes would mix two graphs in the report. Partitioned: every
  // tensor's blocks must lie in its two-dimensional view and hold as many elements as it has.
  if (schedule.layout == zarn_compiler::LayoutMode::Partitioned) {
    for (const auto& layout : schedule.layouts) {
      if (layout.tensor >= graph.tensors.size()) continue;
      const auto& tensor = graph.tensors[layout.tensor];
      std::uint64_t rows = 1;
      // All axes but the last make the rows, the last the columns: shape [2, 3, 4] is 6 rows of 4
      // columns, so its blocks must lie inside 6 by 4 and hold 24 elements in total; an empty
      // shape is 1 by 1.
      for (std::size_t axis = 0; axis + 1 < tensor.shape.size(); ++axis) rows *= tensor.shape[axis];
      const std::uint64_t columns = tensor.shape.empty() ? 1 : tensor.shape.back();
      std::uint64_t elements = 0;
      bool inside = true;
      for (const auto& block : layout.blocks) {
        inside = inside && block.rect.row_end <= rows && block.rect.column_end <= columns;
        elements += block.rect.elements();
      }
      // Both must hold: every block inside the view, and the element total equal to rows times
      // columns.
      if (inside && elements == rows * columns) continue;
      return fail("Usage", format("--graph {}: the graph does not fit the schedule: tensor {} ({}) of shape {} is {} "
                                  "rows of {} columns, the schedule's blocks of it {}",
                                  path, zarn_report::terminal_text(tensor.name), tensor.id,
                                  zarn_platform::ListOf{tensor.shape}, rows, columns,
                                  inside ? format("hold {} elements", elements) : std::string("reach outside them")));
    }
    return graph;
  }
  // By size, every home copy must have the size the graph's tensor takes under the schedule's layout.
  for (const auto& allocation : schedule.allocations) {
    // Only home copies are compared; staging and other kinds of allocation are skipped.
    if (!std::holds_alternative<zarn_compiler::AllocationKind::Home>(allocation.kind.value)) continue;
    if (allocation.tensor >= graph.tensors.size()) continue;
    const auto& tensor = graph.tensors[allocation.tensor];
    // Indexing layouts by the allocation's tensor stays in range because the tensor count was
    // checked above to equal the layout count.
    const auto& layout = schedule.layouts[allocation.tensor];
    const auto share = zarn_compiler::local_bytes_u32(tensor, layout);
    // The expected size is the tensor's local share rounded up to the layout's alignment, an
    // alignment of 0 taken as 1; no value means the share or its rounding does not fit 32 bits.
    const auto expected = share ? zarn_compiler::align_u32_checked(*share, layout.alignment == 0 ? 1 : layout.alignment)
                                : std::nullopt;
    if (expected && *expected == allocation.size) continue;
    return fail("Usage", format("--graph {}: the graph does not fit the schedule: tensor {} ({}) of shape {} takes {} "
                                "bytes on each of its {} tiles, the schedule's home copy on tile {} has {}",
                                path, zarn_report::terminal_text(tensor.name), tensor.id,
                                zarn_platform::ListOf{tensor.shape},
                                expected ? std::to_string(*expected) : std::string("more than 2^32"),
                                layout.tiles.size(), allocation.tile, allocation.size));
  }
  return graph;
}

/// What zarnc adds to a failure: the notes of zarn_report's failure_notes, in the flags' terms.
std::vector<std::string> failure_notes(const Results& results) {
  // Nothing is added without a failure; the failed graph step is passed only for a failure in the
  // Graph stage.
  if (!results.failure) return {};
  zarn_report::FailureContext context;
  context.error = &results.failure->error;
  context.graph = results.graph ? &*results.graph : nullptr;
  context.schedule = results.schedule ? &*results.schedule : nullptr;
  context.options = results.options;
  context.encoder = results.encoder;
  context.graph_record = results.graph_record;
  if (results.failure->stage == Stage::Graph) context.failed_step = results.failed_step;
  context.spelling = zarn_report::SettingSpelling::CommandLine;
  // Settings are probed by compiling again, only while a compilation stays within zarnc's work limit.
  context.compiles = [&](const zarn_compiler::CompilerOptions& probe) {
    zarn_files::Work probe_work;
    probe_work.schedule = zarn_files::compile_work(*results.graph, probe).schedule;
    // A probe whose estimated memory exceeds zarnc's run limit counts as not compiling and is
    // never run.
    if (zarn_files::estimated_bytes(probe_work, zarn_files::kMemoryPerRecord) > zarn_files::kMaxRunMemoryBytes) return false;
    return zarn_compiler::compile(*results.graph, probe).has_value();
  };
  return zarn_report::failure_notes(context);
}

/// The text report of a run.
std::string render_report(const Results& results, const Style& style, bool full) {
  // The source holds pointers into `results`, so `results` must outlive the rendering.
  zarn_report::TextReportSource source;
  source.full_tables = full;
  source.title = results.title;
  source.graph = results.graph ? &*results.graph : nullptr;
  source.schedule = results.schedule ? &*results.schedule : nullptr;
  source.options = results.options;
  source.commands = results.commands ? &*results.commands : nullptr;
  source.exchanges = results.exchanges ? &*results.exchanges : nullptr;
  source.programs = results.programs ? &*results.programs : nullptr;
  source.cost_model = results.cost_model;
  if (results.failure) {
    // The report shows the failure as "<stage> stage: <error>"; report_source's version says
    // "stage failed".
    source.failure = format("{} stage: {}", stage_name(results.failure->stage), zarn_compiler::to_string(results.failure->error));
  }
  return zarn_report::text_report(source, style);
}

/// What the HTML report and the trace show of a run.
zarn_report::ReportSource report_source(const Results& results) {
  // Used for the HTML report, the trace and the summary; like the text report's source, it points
  // into `results`.
  zarn_report::ReportSource source;
  source.title = results.title;
  source.graph = results.graph ? &*results.graph : nullptr;
  source.schedule = results.schedule ? &*results.schedule : nullptr;
  source.options = results.options;
  source.exchanges = results.exchanges ? &*results.exchanges : nullptr;
  source.cost_model = results.cost_model;
  if (results.failure) {
    source.failure = format("{} stage failed: {}", stage_name(results.failure->stage),
                            zarn_compiler::to_string(results.failure->error));
  }
  return source;
}

/// The text and HTML reports of a folder, made on two more threads while the documents are written
/// (all of them only read the results); where no thread can be started, each is made when its file is
/// written.
struct FolderReports {
  // Shared futures so each file writer lambda can hold its own copy and call get().
  std::shared_future<std::string> text;
  std::shared_future<std::string> html;
};

/// A folder holds the reports when every stage they read was made.
bool folder_has_reports(const Results& results, StageSet emitted) {
  // The reports read all four stages, so they are written only when schedule, commands, exchanges
  // and programs are all emitted and the schedule exists.
  return emitted.has(Stage::Schedule) && emitted.has(Stage::Commands) && emitted.has(Stage::Exchanges) &&
         emitted.has(Stage::Programs) && results.schedule.has_value();
}

FolderReports start_folder_reports(const Results& results, bool full_report) {
  // With both policies the library may defer, and a deferred report is made by the first get() on
  // the writing thread. The text report renders without colour because it goes into a file, and
  // its lambda captures `results` by reference, so the futures must be consumed while `results`
  // lives.
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  return FolderReports{
      std::async(kPolicy, [&results, full_report] { return render_report(results, Style{false}, full_report); }),
      std::async(kPolicy, [source = report_source(results)] { return zarn_report::html_report(source); })};
}

/// `reports`: the folder's reports, when it has them.
std::vector<OutputFile> output_files(const Results& results, StageSet emitted, std::string_view command,
                                     const FolderReports* reports) {
  // Files are listed in writing order with the manifest last; each JSON document is a callback
  // that streams into its file's sink when the file is written, and `written` records the stage
  // names for the manifest in the same order.
  std::vector<OutputFile> files;
  Json written = Json::array();
  // Every document is streamed into its file as it is made: the text write_json would give its tree.
  const auto add_json = [&](Stage stage, std::string name, auto write) {
    files.push_back(OutputFile{std::move(name), {}, [write](zarn_files::JsonSink& sink) {
                                 zarn_files::JsonStream stream(sink);
                                 write(stream);
                                 stream.finish();
                               }});
    written.push_back(std::string(stage_name(stage)));
  };
  if (emitted.has(Stage::Graph) && results.graph) {
    add_json(Stage::Graph, "graph.json",
             [&](zarn_files::JsonStream& out) { out.value(zarn_files::graph_file_json(*results.graph)); });
  }
  if (emitted.has(Stage::Schedule) && results.schedule) {
    add_json(Stage::Schedule, "schedule.json",
             [&](zarn_files::JsonStream& out) { zarn_files::write_schedule(out, *results.schedule); });
  }
  if (emitted.has(Stage::Commands) && results.commands) {
    // One file per tile, named with at least four digits (commands/tile-0007.bin for tile 7),
    // holding that tile's commands as little-endian bytes back to back; a tile without commands
    // gets an empty file.
    for (std::size_t tile = 0; tile < results.commands->size(); ++tile) {
      std::string bytes;
      for (const auto& tile_command : (*results.commands)[tile]) {
        const auto encoded = tile_command.to_le_bytes();
        bytes.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
      }
      char name[48];
      std::snprintf(name, sizeof name, "commands/tile-%04zu.bin", tile);
      files.push_back(OutputFile{name, std::move(bytes), {}});
    }
    written.push_back("commands");
  }
  if (emitted.has(Stage::Exchanges) && results.exchanges) {
    add_json(Stage::Exchanges, "exchanges.json",
             [&](zarn_files::JsonStream& out) { zarn_files::write_exchanges(out, *results.exchanges); });
  }
  if (emitted.has(Stage::Programs) && results.programs) {
    add_json(Stage::Programs, "programs.json",
             [&](zarn_files::JsonStream& out) { zarn_files::write_programs(out, *results.programs); });
  }
  // images.bin is written with the commands or the programs stage, and only when the results hold
  // images.
  const bool images = results.images && (emitted.has(Stage::Commands) || emitted.has(Stage::Programs));
  if (images) {
    // The images are captured by reference and encoded only when the file is written.
    files.push_back(OutputFile{"images.bin", {}, [&images = *results.images](zarn_files::JsonSink& sink) {
                                 const auto bytes = zarn_compiler::encode_tile_images(images);
                                 sink.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                               }});
    written.push_back("images");
  }
  if (reports != nullptr) {
    // get() waits for the report thread, or renders a deferred report right there.
    files.push_back(OutputFile{"report.txt", {}, [text = reports->text](zarn_files::JsonSink& sink) { sink.write(text.get()); }});
    files.push_back(OutputFile{"report.html", {}, [html = reports->html](zarn_files::JsonSink& sink) { sink.write(html.get()); }});
  }
  // The manifest lists zarnc's version, the command, the title and the stages written; it must
  // stay last, as finish inserts summary.json just before it.
  Json manifest{{"zarnc", ZARNC_VERSION}, {"command", std::string(command)}, {"title", results.title}, {"stages", std::move(written)}};
  // The version of the image container and of a partitioned compilation's command form.
  if (images) manifest["image_version"] = zarn_compiler::TileImages::kVersion;
  files.push_back(OutputFile{kManifestName, zarn_files::write_json(manifest), {}});
  return files;
}

/// Prints and writes what the run produced; returns the exit status.
int finish(const Results& results, const OutputPlan& plan, const OutputFlags& flags, std::string_view command) {
  // Order matters here: the folder reports start first, standard-output text is prepared, the
  // folder and the --html and --trace files are written, and only then is anything printed; a
  // write error returns before standard output is touched. A stage failure is reported last and
  // gives exit 1.
  const Style style{color_wanted(flags.color, STDOUT_FILENO)};
  // A run whose schedule compiled still writes what it made when a later stage fails: the reports
  // show the schedule and its SRAM plan with the failure on them.
  const bool has_output = !results.failure || results.schedule.has_value();
  std::optional<FolderReports> reports;
  if (has_output && !flags.output.empty() && folder_has_reports(results, plan.emitted)) {
    reports = start_folder_reports(results, flags.full_report);
  }
  // The report printed without colour is the folder's, taken once the files are written.
  const bool printed_report_is_folders = plan.report && reports && !style.color;
  std::string out;
  // The JSON document goes to standard output as it is made, after the files are written.
  const bool json_to_stdout = !plan.report && plan.print_stages && plan.json;
  if (plan.report) {
    if (!printed_report_is_folders) out = render_report(results, style, flags.full_report);
  } else if (plan.print_stages) {
    if (!plan.json) {
      for (const Stage stage : kStages) {
        if (!plan.emitted.has(stage)) continue;
        // Stages without a listing are left out; listings are separated by blank lines.
        const std::string listing = render_listing(results, stage, style);
        if (listing.empty()) continue;
        if (!out.empty()) out += '\n';
        out += listing;
      }
    }
  }
  std::string summary_document;
  if (plan.summary && results.schedule) {
    const auto summary = zarn_report::summarize(report_source(results));
    summary_document = zarn_report::summary_json(summary);
    // With -o the summary is written to summary.json instead of being printed.
    if (flags.output.empty()) {
      if (!out.empty()) out += '\n';
      out += plan.json ? summary_document : zarn_report::summary_text(summary);
    }
  }
  if (has_output && !flags.output.empty()) {
    auto files = output_files(results, plan.emitted, command, reports ? &*reports : nullptr);
    // Inserted before the manifest, which stays the last file.
    if (!summary_document.empty()) files.insert(files.end() - 1, OutputFile{"summary.json", summary_document, {}});
    auto written = write_output_directory(flags.output, files);
    if (!written) {
      print_error(written.error().message);
      return kExitBadInput;
    }
  }
  if (has_output) {
    // Each file is rendered from a fresh report_source: the HTML report and the Chrome trace.
    const std::pair<const std::string*, std::string (*)(const zarn_report::ReportSource&)> pictures[] = {
        {&flags.html, zarn_report::html_report}, {&flags.trace, zarn_report::chrome_trace}};
    for (const auto& [path, render] : pictures) {
      if (path->empty()) continue;
      auto written = write_single_file(*path, render(report_source(results)));
      if (!written) {
        print_error(written.error().message);
        return kExitBadInput;
      }
    }
  }
  // Waits for the folder's text report, finished by now or rendered here.
  if (printed_report_is_folders) out = reports->text.get();
  bool printed = print(out);
  if (json_to_stdout && printed) {
    // The stdio buffer is flushed before FdSink writes to the descriptor directly, so text already
    // printed comes before the document.
    printed = std::fflush(stdout) == 0;
    zarn_files::FdSink sink(STDOUT_FILENO);
    if (printed) write_results(sink, results, plan.emitted);
    printed = printed && sink.error() == 0;
  }
  if (!printed) {
    print_error("cannot write to standard output");
    return kExitBadInput;
  }
  // Files and output are written before the failure is reported, so a failed run still leaves what
  // it made.
  if (results.failure) {
    print_error(format("{} stage failed: {}", stage_name(results.failure->stage),
                       zarn_compiler::to_string(results.failure->error)));
    for (const std::string& note : failure_notes(results)) print_note(note);
    return kExitFailure;
  }
  return kExitSuccess;
}

/// Checks the output flags and the folder before any work is done.
Checked<OutputPlan> prepare_output(const OutputFlags& flags, bool output_given) {
  // "-o ''" is told from no -o by the option's count, since both leave the string empty.
  if (output_given && flags.output.empty()) return std::unexpected(UsageError{"-o: name a folder"});
  auto plan = output_plan(flags);
  if (!plan) return plan;
  if (!flags.output.empty()) {
    // The folder is checked before any compilation, so an unusable path fails before work is done.
    auto usable = check_output_directory(flags.output);
    if (!usable) return std::unexpected(UsageError{usable.error().message});
  }
  return plan;
}

// The report reads every stage; --verify, --simulate, --emit summary and --html or --trace each
// add the stages they read. E.g. "--emit schedule --verify" makes schedule, exchanges and
// programs.
StageSet wanted_stages(const OutputPlan& plan, bool verify) {
  StageSet wanted = plan.report ? StageSet::all() : plan.emitted;
  if (verify) {
    wanted.add(Stage::Exchanges);
    // A partitioned compilation's images are checked.
    wanted.add(Stage::Programs);
  }
  if (plan.simulate) {
    wanted.add(Stage::Schedule);
    wanted.add(Stage::Exchanges);
    wanted.add(Stage::Programs);
  }
  if (plan.summary) {
    wanted.add(Stage::Schedule);
    wanted.add(Stage::Exchanges);
  }
  if (plan.pictures) {
    wanted.add(Stage::Schedule);
    wanted.add(Stage::Exchanges);
  }
  return wanted;
}

/// Runs the launch verifier when asked and the exchanges were lowered; prints its verdict on standard
/// error. False when it has findings.
bool verify_results(const Results& results, const OutputFlags& flags, TimeReport* times) {
  // Nothing to check counts as passing: without --verify, a schedule or lowered exchanges, the
  // run's status is left to finish.
  if (!flags.verify || !results.schedule || !results.exchanges) return true;
  const auto verification = timed(times, "verify", [&] {
    // A partitioned compilation's images are what the board runs: their exchange code is checked.
    if (results.images) return zarn_verify::verify_images(*results.schedule, *results.images, zarn_exchange::Topology::k1472());
    return zarn_verify::verify_launches(*results.schedule, *results.exchanges, zarn_exchange::Topology::k1472());
  });
  const std::string text = "zarnc: " + verdict_text(verification);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Findings make the run exit 1 even when finish succeeds.
  return verification.findings.empty();
}

/// Runs the functional simulator when asked and the exchanges were lowered; prints its verdict on
/// standard error. False when an output differs or something was found.
bool simulate_results(const Results& results, const OutputFlags& flags, TimeReport* times) {
  if (!flags.simulate || !results.schedule || !results.graph) return true;
  // Without images, an earlier failure already decides the status; otherwise a schedule without
  // images fails the simulation.
  if (!results.images) {
    if (results.failure) return true;
    const std::string text = "zarnc: simulation failed: the schedule is not partitioned: only partitioned programs compute the graph\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return false;
  }
  const auto verdict = timed(times, "simulate", [&] {
    const auto cost = zarn_compiler::evaluation_cost(*results.graph);
    zarn_compiler::TensorValues values;
    // Host values are made only when evaluating the graph stays within the work and memory limits;
    // otherwise empty values are passed on.
    if (cost && cost->work <= zarn_compiler::kMaxEvaluationWork && cost->peak_bytes <= zarn_compiler::kMaxEvaluationBytes) {
      values = zarn_compiler::deterministic_values(*results.graph);
    }
    // The images as the folder's images.bin holds them, read back as `zarnc simulate DIR` reads them.
    const auto bytes = zarn_compiler::encode_tile_images(*results.images);
    auto images = zarn_compiler::decode_tile_images(bytes);
    if (!images) return std::expected<SimulationVerdict, std::string>(std::unexpected(images.error()));
    return simulate_images(*results.graph, *images, values);
  });
  if (!verdict) {
    const std::string text = format("zarnc: simulation failed: {}\n", zarn_report::terminal_text(verdict.error()));
    std::fwrite(text.data(), 1, text.size(), stderr);
    return false;
  }
  const std::string text = "zarnc: " + verdict->text;
  std::fwrite(text.data(), 1, text.size(), stderr);
  return verdict->clean;
}

/// "45097156608 bytes (42.0 GiB)".
std::string gib_text(std::uint64_t bytes) {
  // Whole GiB times ten plus the remainder's tenths, truncated, so bytes are never multiplied by
  // ten: 45097156608 is 42 times 2^30 exactly, giving 420 tenths and "42.0 GiB".
  const std::uint64_t tenths = bytes / (std::uint64_t{1} << 30) * 10 + bytes % (std::uint64_t{1} << 30) * 10 / (std::uint64_t{1} << 30);
  return format("{} bytes ({}.{} GiB)", bytes, tenths / 10, tenths % 10);
}

/// Refuses a run whose results would hold more memory, or whose -o files would take more bytes,
/// than zarnc allows (docs/robustness.md): the schedule is always made, the lowerings only when
/// wanted; the files are the emitted stages.
std::optional<UsageError> check_work(std::string_view what, const zarn_files::Work& work, StageSet wanted,
                                     StageSet written) {
  // Memory counts the schedule and the wanted lowerings; the files count only the stages written,
  // the schedule only when written. Without -o `written` is empty.
  const auto only = [&](StageSet stages) {
    return zarn_files::Work{.schedule = work.schedule,
                            .commands = stages.has(Stage::Commands) ? work.commands : 0,
                            .exchanges = stages.has(Stage::Exchanges) ? work.exchanges : 0,
                            .programs = stages.has(Stage::Programs) ? work.programs : 0};
  };
  const zarn_files::Work held = only(wanted);
  const std::uint64_t memory = zarn_files::estimated_bytes(held, zarn_files::kMemoryPerRecord);
  if (memory > zarn_files::kMaxRunMemoryBytes) {
    return UsageError{format("{}: too large: the stages asked for would hold about {} in memory ({} records: SRAM "
                             "regions, transfers, commands and program steps); zarnc holds at most {}",
                             what, gib_text(memory), held.total(), gib_text(zarn_files::kMaxRunMemoryBytes))};
  }
  zarn_files::Work files = only(written);
  if (!written.has(Stage::Schedule)) files.schedule = 0;
  const std::uint64_t bytes = zarn_files::estimated_bytes(files, zarn_files::kFilePerRecord);
  if (bytes > zarn_files::kMaxOutputBytes) {
    return UsageError{format("{}: too large: the files asked for would take about {} ({} records); zarnc writes at "
                             "most {}",
                             what, gib_text(bytes), files.total(), gib_text(zarn_files::kMaxOutputBytes))};
  }
  return std::nullopt;
}

/// Adds the output flags; returns the -o option, whose count tells "-o ''" from no -o.
CLI::Option* add_output_flags(CLI::App& command, OutputFlags& flags) {
  // Stage names are checked later in output_plan, so an unknown one gets zarnc's own message.
  command.add_option("--emit", flags.emit,
                     "Stages to output, comma-separated: graph, schedule, commands, exchanges, programs, all, and "
                     "summary (one compact document for sweeps) (default: the text report)")
      ->delimiter(',')
      ->type_name("LIST");
  command.add_option("--format", flags.format, "Output format of the emitted stages: text or json")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("text|json")
      ->capture_default_str();
  // The returned pointer lets run() count whether -o was given at all.
  CLI::Option* output = command.add_option("-o,--output", flags.output,
                                           "Write every emitted stage (all without --emit) as files into DIR, atomically")
                            ->type_name("DIR");
  command.add_option("--color", flags.color, "Colour on standard output: auto (only on a terminal), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
      ->type_name("WHEN")
      ->capture_default_str();
  command.add_flag("--time", flags.time,
                   "After the run, print the wall time of every stage and its share of the total on standard error");
  command.add_flag("--full-report", flags.full_report,
                   "List every phase in the text report (the phases of repeated layers are summarised otherwise)");
  command.add_flag("--verify", flags.verify,
                   "Check the lowered exchange code with the launch verifier; findings fail the run (exit 1)");
  command.add_flag("--simulate", flags.simulate,
                   "Run the programs of a partitioned compilation on the functional simulator with deterministic "
                   "values and compare the outputs with the host evaluation; a difference fails the run (exit 1)");
  command.add_option("--html", flags.html,
                     "Also write the HTML report (board, SRAM map, exchange timeline) to FILE; -o DIR writes "
                     "DIR/report.html")
      ->type_name("FILE");
  command.add_option("--trace", flags.trace,
                     "Also write the exchange launches as a Chrome trace-event JSON file (Perfetto, chrome://tracing)")
      ->type_name("FILE");
  command.add_option("--cost-model", flags.cost_model,
                     "Read the compute cost model's rates from FILE.json (members override the defaults; "
                     "docs/cost-model.md)")
      ->type_name("FILE.json");
  return output;
}

void add_option_flags(CLI::App& command, OptionFlags& flags) {
  // Default-constructed options supply the defaults shown in the help text; the flag strings
  // themselves stay empty.
  const zarn_compiler::CompilerOptions defaults;
  command.add_option("--layout", flags.layout,
                     "How tensors are laid out: size (one tile per started KiB, from tile 0) or partitioned (blocks "
                     "that every operation computes from: docs/partitioned.md)")
      ->check(CLI::IsMember({"size", "partitioned"}).description(""))
      ->type_name("size|partitioned")
      ->capture_default_str();
  command.add_option("--tile-count", flags.tile_count, format("Logical tiles to use (default {})", defaults.tile_count))
      ->type_name("N");
  command.add_option("--exchange-base", flags.exchange_base,
                     format("First byte of the exchange window (default {})", hex_text(defaults.exchange_base)))
      ->type_name("ADDRESS");
  command.add_option("--exchange-limit", flags.exchange_limit,
                     format("End of the exchange window (default {})", hex_text(defaults.exchange_limit)))
      ->type_name("ADDRESS");
  command.add_option("--data-base", flags.data_base,
                     format("First byte of the data window (default {})", hex_text(defaults.data_base)))
      ->type_name("ADDRESS");
  command.add_option("--data-limit", flags.data_limit,
                     format("End of the data window (default {})", hex_text(defaults.data_limit)))
      ->type_name("ADDRESS");
  command.add_option("--strategy", flags.strategies,
                     "Pin a matrix product's strategy in a partitioned layout: gather:COLUMNS (output column ranges "
                     "of that many columns) or split:RANGES (K in that many ranges summed across tiles, the weight "
                     "never moving); repeatable; the others are the cost model's choice (docs/partitioned.md)")
      ->type_name("OPERATION=STRATEGY");
}

/// `any_heads`: the command takes head counts that do not divide --hidden (the reference does, and
/// evaluates one layer: it has no --layers).
void add_encoder_flags(CLI::App& command, EncoderFlags& flags, bool any_heads = false) {
  // reference gets neither --layers nor --model, --batch and --mask, and its --heads help admits
  // counts that do not divide --hidden.
  if (!any_heads) {
    command.add_option("--layers", flags.layers, "Encoder layers stacked, each reading the one before; names are "
                                                 "prefixed layer0., layer1., ... when there are several")
        ->type_name("N")
        ->capture_default_str();
  }
  command.add_option("--sequence", flags.sequence, "Token rows")->type_name("N")->capture_default_str();
  command.add_option("--hidden", flags.hidden, "Model width")->type_name("N")->capture_default_str();
  command.add_option("--heads", flags.heads,
                     any_heads ? "Attention heads, at least 1; each head takes hidden / heads columns (rounded down)"
                               : "Attention heads, at least 1 and a divisor of --hidden (the encoder graph has one "
                                 "attention over the full width, so no output depends on this; only `reference` "
                                 "splits the width into heads, and accepts other counts)")
      ->type_name("N")
      ->capture_default_str();
  command.add_option("--feed-forward", flags.feed_forward, "Feed-forward width")->type_name("N")->capture_default_str();
  if (!any_heads) {
    command.add_option("--model", flags.model,
                       "plain: today's pre-norm layer without biases (one attention over the full width); bert: "
                       "post-norm BERT layers with heads, biases, scaling, affine layer norms and exact GELU, input "
                       "[batch, sequence, hidden]")
        ->check(CLI::IsMember({"plain", "bert"}))
        ->capture_default_str();
    command.add_option("--batch", flags.batch, "Sequences per step (--model bert)")->type_name("N")->capture_default_str();
    command.add_flag("--mask", flags.mask,
                     "Add the input mask [batch, sequence] (1 attends, 0 is masked: (1 - mask) x -10000 on the "
                     "scores; --model bert)");
  }
}

/// The --layers count, parsed like every number.
Checked<std::size_t> encoder_layers(const EncoderFlags& flags) {
  std::size_t layers = 1;
  if (auto error = parse_into(layers, "--layers", flags.layers)) return std::unexpected(*error);
  return layers;
}

/// BERT's options when --model bert is given; --batch and --mask belong to it.
Checked<std::optional<zarn_compiler::BertOptions>> encoder_model(const EncoderFlags& flags) {
  // The plain model refuses --batch unless its text is exactly "1", so "--batch 0x1" is refused
  // too; --mask is refused outright.
  if (flags.model == "plain") {
    if (flags.batch != "1" || flags.mask) {
      return std::unexpected(UsageError{"--batch and --mask belong to --model bert (the plain layer has one sequence "
                                        "and no mask)"});
    }
    return std::optional<zarn_compiler::BertOptions>();
  }
  zarn_compiler::BertOptions options;
  if (auto error = parse_into(options.batch, "--batch", flags.batch)) return std::unexpected(*error);
  options.mask = flags.mask;
  return std::optional<zarn_compiler::BertOptions>(options);
}

/// Installs the stderr log sink as ZARN_LOG asks (default: warnings and errors).
bool install_logging() {
  const char* text = std::getenv("ZARN_LOG");
  // Unset ZARN_LOG means warn; an unknown value is an error before any command runs, and a filter
  // without a maximum level installs no sink.
  const auto filter = zarn_platform::parse_log_filter(text != nullptr ? text : "warn");
  if (!filter) {
    print_error("ZARN_LOG must be one of off, error, warn, info, debug, trace");
    return false;
  }
  if (filter->max_level) zarn_platform::install_log_sink(zarn_platform::stderr_log_sink(), *filter->max_level);
  return true;
}

constexpr const char* kFooter =
    "Exit status: 0 on success; 1 when compiling, lowering or the reference evaluation fails; 2 for a\n"
    "usage error or a malformed, unreadable or unwritable file. ZARN_LOG (off, error, warn, info, debug,\n"
    "trace; default warn) selects the log events printed on standard error. See docs/cli.md.";

}  // namespace

// Builds the whole command line on each call; the flag structs are shared by the subcommands that
// take those flags, and require_subcommand(1) makes exactly one of them parsed.
int run(int argc, char** argv) {
  CLI::App app{"zarnc: the ahead-of-time compiler for the tile processor", "zarnc"};
  app.set_version_flag("--version", std::string("zarnc ") + ZARNC_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  app.footer(kFooter);

  EncoderFlags encoder_flags;
  OptionFlags option_flags;
  OutputFlags output_flags;
  std::string input_path;
  std::string reference_input;
  std::string reference_format = "text";

  CLI::App* encoder = app.add_subcommand("encoder", "Compile the built-in transformer-encoder layer");
  add_encoder_flags(*encoder, encoder_flags);
  add_option_flags(*encoder, option_flags);
  // The -o options of encoder, compile and lower, kept so run() can tell later whether -o was
  // given.
  std::vector<CLI::Option*> output_options{add_output_flags(*encoder, output_flags)};

  CLI::App* compile = app.add_subcommand("compile", "Compile a graph file (form 1: builder steps; form 2: a graph record)");
  compile->add_option("GRAPH", input_path, "The graph file (JSON)")->required()->type_name("GRAPH.json");
  add_option_flags(*compile, option_flags);
  output_options.push_back(add_output_flags(*compile, output_flags));

  CLI::App* lower = app.add_subcommand("lower", "Lower a schedule file for the 1472-tile K1472 board");
  lower->add_option("SCHEDULE", input_path, "The schedule file (JSON), as compile writes it or built by hand")
      ->required()
      ->type_name("SCHEDULE.json");
  std::string names_graph_path;
  lower->add_option("--graph", names_graph_path,
                    "The graph file the schedule was compiled from: its tensor and operation names appear beside "
                    "their ids in the report, the listings and the HTML report")
      ->type_name("GRAPH.json");
  output_options.push_back(add_output_flags(*lower, output_flags));

  CLI::App* reference = app.add_subcommand("reference", "Evaluate the encoder layer on the host and print the outputs");
  add_encoder_flags(*reference, encoder_flags, true);
  reference->add_option("--input", reference_input,
                        "A JSON array of sequence x hidden numbers (default: the ramp (i - 9) / 16)")
      ->type_name("FILE");
  reference->add_option("--format", reference_format, "Output format: text or json")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("text|json")
      ->capture_default_str();

  RunInput run_input;
  bool run_encoder = false;
  std::string run_format = "text";
  CLI::App* run_command = app.add_subcommand(
      "run", "Evaluate a graph file, or the built-in encoder graph, on the host and print its outputs");
  run_command->add_option("GRAPH", run_input.graph_path, "The graph file (JSON)")->type_name("GRAPH.json");
  run_command->add_flag("--encoder", run_encoder,
                        "Evaluate the built-in encoder graph instead of a file (sized by --sequence, --hidden, --heads "
                        "and --feed-forward)");
  add_encoder_flags(*run_command, encoder_flags);
  run_command->add_option("--values", run_input.values_path,
                          "Values of the inputs and weights: an .npz archive keyed by tensor name, or an .npy array for "
                          "a graph with one input (default: deterministic values, see docs/evaluation.md)")
      ->type_name("FILE");
  run_command->add_option("-o,--output", run_input.output_path,
                          "Write the outputs to FILE: an .npz archive keyed by tensor name, or an .npy array when FILE "
                          "ends in .npy and there is one output")
      ->type_name("FILE");
  run_command->add_option("--format", run_format, "Output format: text or json")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("text|json")
      ->capture_default_str();

  std::string simulate_directory;
  std::string simulate_values;
  std::string simulate_output;
  CLI::App* simulate = app.add_subcommand(
      "simulate", "Run the programs of a partitioned compilation (a folder written by -o) on the functional simulator");
  simulate->add_option("DIR", simulate_directory, "The folder (reads graph.json and images.bin, nothing else)")
      ->required()
      ->type_name("DIR");
  simulate->add_option("--values", simulate_values,
                       "Values of the inputs and weights (.npz or .npy, as for run; default: deterministic values)")
      ->type_name("FILE");
  simulate->add_option("-o,--output", simulate_output, "Write the simulated outputs to FILE (.npz)")->type_name("FILE");

  // verify and disasm share one positional string; only the parsed subcommand reads it.
  std::string check_directory;
  CLI::App* verify = app.add_subcommand("verify", "Check the exchange code of a folder written by -o with the launch verifier");
  verify->add_option("DIR", check_directory, "The folder (reads schedule.json, and images.bin or else exchanges.json)")->required()->type_name("DIR");
  CLI::App* disasm = app.add_subcommand("disasm", "Disassemble the exchange programs of a folder written by -o");
  disasm->add_option("DIR", check_directory, "The folder (reads schedule.json, and images.bin or else exchanges.json)")->required()->type_name("DIR");
  std::string disasm_tile;
  std::string disasm_phase;
  std::string disasm_format = "text";
  disasm->add_option("--tile", disasm_tile, "Only the program of this logical tile")->type_name("N");
  disasm->add_option("--phase", disasm_phase, "Only the programs of this exchange phase (its index in the schedule)")
      ->type_name("P");
  disasm->add_option("--format", disasm_format, "Output format: text, or json with the decoded fields")
      ->check(CLI::IsMember({"text", "json"}).description(""))
      ->type_name("text|json")
      ->capture_default_str();

  // Every subcommand's help ends with the same exit-status footer.
  for (CLI::App* command : {encoder, compile, lower, reference, run_command, simulate, verify, disasm}) {
    command->footer(kFooter);
  }

  // The first word that is not a flag names the command (the main command has no options with
  // values): an unknown one is named, even when --help follows it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with("-")) continue;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) known = known || sub->get_name() == word;
    // The first non-flag word decides: a known command ends the scan and CLI11 parsing follows.
    if (known) break;
    print_error(format("unknown command '{}'", word));
    std::fputs("Run 'zarnc --help' or 'zarnc COMMAND --help' for usage.\n", stderr);
    if (const auto suggestion = did_you_mean(app, argc, argv)) print_note(*suggestion);
    return kExitBadInput;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    std::ostringstream out;
    std::ostringstream err;
    // CLI11 signals --help and --version by throwing Success; its text is printed to standard
    // output, and anything it writes to `err` is dropped.
    app.exit(success, out, err);
    return print(out.str()) ? kExitSuccess : kExitBadInput;
  } catch (const CLI::ParseError& error) {
    print_error(error.what());
    std::fputs("Run 'zarnc --help' or 'zarnc COMMAND --help' for usage.\n", stderr);
    if (const auto suggestion = did_you_mean(app, argc, argv)) print_note(*suggestion);
    return kExitBadInput;
  }

  // Logging is set up only after parsing succeeded, so --help and parse errors do not depend on
  // ZARN_LOG.
  if (!install_logging()) return kExitBadInput;

  // These subcommands take no output flags and return their own status directly.
  if (verify->parsed()) return run_verify(check_directory);
  if (simulate->parsed()) return run_simulate(simulate_directory, simulate_values, simulate_output);
  if (disasm->parsed()) {
    std::optional<std::uint16_t> tile;
    std::optional<std::size_t> phase;
    if (!disasm_tile.empty()) {
      // --tile is bounded to 16 bits and --phase to 32 bits, with the same messages as every other
      // number.
      auto value = parse_number("--tile", disasm_tile, 0xFFFF);
      if (!value) {
        print_error(value.error().message);
        return kExitBadInput;
      }
      tile = static_cast<std::uint16_t>(*value);
    }
    if (!disasm_phase.empty()) {
      auto value = parse_number("--phase", disasm_phase, std::numeric_limits<std::uint32_t>::max());
      if (!value) {
        print_error(value.error().message);
        return kExitBadInput;
      }
      phase = static_cast<std::size_t>(*value);
    }
    return run_disasm(check_directory, tile, phase, disasm_format == "json");
  }

  if (run_command->parsed()) {
    bool sized = false;
    // Any encoder-sizing flag given counts, including the layer, model, batch and mask flags.
    for (const char* flag : {"--sequence", "--hidden", "--heads", "--feed-forward"}) {
      sized = sized || run_command->get_option(flag)->count() > 0;
    }
    for (const char* flag : {"--layers", "--model", "--batch", "--mask"}) {
      sized = sized || run_command->get_option(flag)->count() > 0;
    }
    // True when both or neither were given: run needs exactly one input.
    if (run_encoder == !run_input.graph_path.empty()) {
      print_error(run_encoder ? "run: give a graph file or --encoder, not both"
                              : "run: name a graph file, or --encoder for the built-in encoder graph");
      return kExitBadInput;
    }
    if (sized && !run_encoder) {
      print_error("run: --sequence, --hidden, --heads, --feed-forward, --layers, --model, --batch and --mask size the "
                  "encoder graph; add --encoder");
      return kExitBadInput;
    }
    if (run_encoder) {
      auto config = encoder_config(encoder_flags);
      if (!config) {
        print_error(config.error().message);
        return kExitBadInput;
      }
      run_input.encoder = *config;
      auto layers = encoder_layers(encoder_flags);
      if (!layers) {
        print_error(layers.error().message);
        return kExitBadInput;
      }
      run_input.layers = *layers;
      auto bert = encoder_model(encoder_flags);
      if (!bert) {
        print_error(bert.error().message);
        return kExitBadInput;
      }
      run_input.bert = *bert;
    }
    run_input.json = run_format == "json";
    return run_evaluation(run_input);
  }

  if (reference->parsed()) {
    auto config = encoder_config(encoder_flags);
    if (!config) {
      print_error(config.error().message);
      return kExitBadInput;
    }
    // reference uses only the four sizes; the layer and model flags do not exist on this
    // subcommand.
    return run_reference(*config, reference_input, reference_format == "json");
  }

  bool output_given = false;
  // Only the parsed subcommand's -o can have a count above zero.
  for (const CLI::Option* option : output_options) output_given = output_given || option->count() > 0;
  auto plan = prepare_output(output_flags, output_given);
  // A failure on the input: the error on standard error and, with --format json, the document with
  // every stage null, so that a script reads one channel.
  const auto input_failure = [&](std::string_view kind, const std::string& message) {
    print_error(message);
    // When the plan itself failed, every stage is marked null in the JSON document.
    if (output_flags.format == "json") {
      (void)print(input_error_text(plan ? plan->emitted : StageSet::all(), kind, message));
    }
    return kExitBadInput;
  };
  if (!plan) return input_failure("Usage", plan.error().message);
  zarn_compiler::ComputeCostModel cost_model;
  if (!output_flags.cost_model.empty()) {
    // The cost model file is read before any input, so a bad file fails the run with exit 2 and no
    // work done.
    auto read = zarn_files::read_cost_model_file(output_flags.cost_model);
    if (!read) return input_failure("File", read.error().message);
    cost_model = *read;
  }

  // From here on every stage is timed when --time is given; the report is printed last, after
  // everything the run prints otherwise, which it leaves unchanged.
  TimeReport report;
  TimeReport* const times = output_flags.time ? &report : nullptr;
  // Every return after this point goes through done, so the time report is printed for failures
  // too.
  const auto done = [&](int status) {
    if (times != nullptr) {
      const std::string text = report.render();
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return status;
  };

  if (lower->parsed()) {
    // Every stage lower can make (no --emit, or --emit all) leaves the graph out; only asking for it
    // by name is an error.
    if (std::find(output_flags.emit.begin(), output_flags.emit.end(), "graph") != output_flags.emit.end()) {
      return input_failure("Usage", "--emit graph: lower reads a schedule file, which holds no graph");
    }
    // Reading the schedule file is timed as "read input".
    auto schedule = timed(times, "read input", [&]() -> Checked<zarn_compiler::Schedule> {
      auto text = zarn_files::read_text_file(input_path, zarn_files::kMaxScheduleBytes);
      if (!text) return std::unexpected(UsageError{text.error().message});
      auto read = zarn_files::read_schedule_text(*text, input_path);
      if (!read) return std::unexpected(UsageError{read.error().message});
      return std::move(*read);
    });
    if (!schedule) {
      const int status = input_failure("File", schedule.error().message);
      // wrong_input_note may add a note about what the file seems to be.
      if (auto note = wrong_input_note(input_path, "lower", WantedInput::Schedule)) print_note(*note);
      return done(status);
    }
    // The size check runs before --graph is read and before anything is lowered.
    if (auto excess = check_work(input_path, zarn_files::lowering_work(*schedule), wanted_stages(*plan, output_flags.verify),
                                 output_flags.output.empty() ? StageSet{} : plan->emitted)) {
      return done(input_failure("Usage", excess->message));
    }
    std::optional<zarn_compiler::Graph> names_graph;
    if (!names_graph_path.empty()) {
      auto named = read_names_graph(names_graph_path, *schedule);
      if (!named) return done(input_failure(named.error().first, named.error().second));
      names_graph = std::move(*named);
    }
    auto results = run_lower(LowerInput{input_path, std::move(*schedule), std::move(names_graph)},
                             wanted_stages(*plan, output_flags.verify), times);
    results.cost_model = cost_model;
    // Verification runs before the output is written; its findings turn an otherwise successful
    // status into 1, while a non-zero status from finish is kept.
    const bool verified = verify_results(results, output_flags, times);
    const int status = timed(times, "output", [&] { return finish(results, *plan, output_flags, "lower"); });
    return done(status == kExitSuccess && !verified ? kExitFailure : status);
  }

  auto options = compiler_options(option_flags);
  if (!options) return input_failure("Usage", options.error().message);
  // More tiles than the board only warns: the schedule can still be compiled and emitted.
  if (options->tile_count > zarn_exchange::K1472_TILE_COUNT) {
    const std::string line = format(
        "zarnc: warning: --tile-count {} is more than the K1472 board's {} tiles: the schedule compiles, but "
        "lowering its exchanges and programs will fail\n",
        options->tile_count, zarn_exchange::K1472_TILE_COUNT);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  CompileInput input{"", std::nullopt, false, zarn_compiler::Graph{}, {}, *options};
  if (encoder->parsed()) {
    auto config = encoder_config(encoder_flags);
    if (!config) return input_failure("Usage", config.error().message);
    auto layers = encoder_layers(encoder_flags);
    if (!layers) return input_failure("Usage", layers.error().message);
    auto bert = encoder_model(encoder_flags);
    if (!bert) return input_failure("Usage", bert.error().message);
    input.title = built_in_encoder_title(*config, *layers, *bert);
    input.encoder = *config;
    // Building the built-in graph is timed as the "graph" stage.
    input.graph = timed(times, "graph", [&] { return built_in_encoder(*config, *layers, *bert); });
  } else {
    const auto wrong_input = [&](const std::string& message) {
      const int status = input_failure("File", message);
      if (auto note = wrong_input_note(input_path, "compile", WantedInput::Graph)) print_note(*note);
      return done(status);
    };
    auto document = timed(times, "read input", [&] { return zarn_files::read_json_file(input_path); });
    if (!document) return wrong_input(document.error().message);
    auto graph =
        timed(times, "graph", [&] { return zarn_files::read_graph_file(zarn_files::root_node(*document, input_path), &input.failed_step); });
    if (!graph) return wrong_input(graph.error().message);
    // The file's pins, unless --strategy pins the same operation.
    auto pins = zarn_files::read_graph_strategies(zarn_files::root_node(*document, input_path));
    if (!pins) return wrong_input(pins.error().message);
    // Command-line pins come first; a file pin is appended only when no --strategy names the same
    // operation.
    for (auto& pin : *pins) {
      const auto& given = input.options.strategies;
      const bool overridden = std::any_of(given.begin(), given.end(), [&](const auto& other) { return other.operation == pin.operation; });
      if (!overridden) input.options.strategies.push_back(std::move(pin));
    }
    // Only the record form (an object with a "graph" member) that built a graph is checked against
    // the builder's rules.
    if (document->is_object() && document->contains("graph") && graph->has_value()) {
      // A graph record is compiled as it stands; say where it breaks a rule the builder keeps.
      for (const std::string& warning : zarn_files::graph_record_warnings(graph->value())) {
        const std::string line = format("zarnc: warning: {}: {} (the builder refuses this operation; compiled as it "
                                        "stands)\n",
                                        zarn_report::terminal_text(input_path), zarn_report::terminal_text(warning));
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    input.title = input_path;
    // graph_record marks the record form for the failure notes.
    input.graph_record = document->is_object() && document->contains("graph");
    input.graph = std::move(*graph);
  }
  // A graph that did not build skips the size check and goes to run_compile as it is.
  if (input.graph) {
    if (auto excess = check_work(input.title, zarn_files::compile_work(*input.graph, input.options),
                                 wanted_stages(*plan, output_flags.verify),
                                 output_flags.output.empty() ? StageSet{} : plan->emitted)) {
      return done(input_failure("Usage", excess->message));
    }
  }
  auto results = run_compile(std::move(input), wanted_stages(*plan, output_flags.verify), times);
  results.cost_model = cost_model;
  // The && skips the simulation when verification failed.
  const bool verified = verify_results(results, output_flags, times) && simulate_results(results, output_flags, times);
  const int status = timed(times, "output",
                           [&] { return finish(results, *plan, output_flags, encoder->parsed() ? "encoder" : "compile"); });
  // The same combination as for lower: finish's failure status wins, and failed checks turn
  // success into 1.
  return done(status == kExitSuccess && !verified ? kExitFailure : status);
}

}  // namespace zarnc
