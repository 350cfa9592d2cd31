/*
 * Turns a ReportSource into one trace-event JSON string. Process 0 holds a single phase track with
 * one complete ("X") event per schedule phase, laid end to end. Each exchange phase with activity
 * gets its own process, with pid equal to the phase index plus 1, whose threads are tiles and
 * whose events are that phase's sends and receives. `chrome_trace` first computes every phase's
 * start as a running sum of lengths, then writes the track, then the per-tile events offset by
 * their phase's start. `EventWriter` keeps the commas and braces in order, and every name goes
 * through `append_script_json_string`.
 */
#include <algorithm>
#include <string>

#include "zarn_compiler/cost_model.h"

#include "activity.h"
#include "zarn_report/report.h"
#include "zarn_report/safe_text.h"

namespace zarn_report {
namespace {

using zarn_compiler::Phase;

/// Compute phases that the cost model does not estimate (layouts placed by size) last this many
/// units on the phase track.
constexpr std::uint64_t kComputePhaseUnits = 100;

// Falls back in two steps: no id gives "unknown tensor", and an id with no graph or past the
// graph's tensor list gives "tensor 7" for id 7, so a trace can still be written without a graph.
std::string tensor_name(const ReportSource& source, std::optional<zarn_compiler::TensorId> tensor) {
  if (!tensor.has_value()) return "unknown tensor";
  if (source.graph != nullptr && tensor.value() < source.graph->tensors.size()) {
    return source.graph->tensors[tensor.value()].name;
  }
  return "tensor " + std::to_string(tensor.value());
}

// Same fallback as tensor_name: op 13 with no graph or out of range becomes "op 13".
std::string op_name(const ReportSource& source, zarn_compiler::OpId op) {
  if (source.graph != nullptr && op < source.graph->ops.size()) return source.graph->ops[op].name;
  return "op " + std::to_string(op);
}

/// The events of the trace, written one object at a time: `begin` opens an event with its name,
/// the field functions add "key":value pairs, `end` closes it.
class EventWriter {
 public:
  // Appends straight into the caller's string, which must outlive the writer. Calls must go begin,
  // top-level fields, open_args, argument fields, close_args, end; nothing checks that order.
  explicit EventWriter(std::string& out) : out_(out) {}

  void begin(std::string_view name) {
    // The first event needs no leading comma; every later one is separated from the one before by
    // ",\n".
    out_ += first_ ? "\n{\"name\":" : ",\n{\"name\":";
    first_ = false;
    append_script_json_string(out_, name);
  }
  void text(std::string_view key, std::string_view value) {
    this->key(key);
    append_script_json_string(out_, value);
  }
  void number(std::string_view key, std::uint64_t value) {
    this->key(key);
    out_ += std::to_string(value);
  }
  /// A value already in JSON form (`null`, `true`, a list).
  void raw(std::string_view key, std::string_view json) {
    this->key(key);
    out_ += json;
  }
  // Setting args_first_ lets the first key inside args skip its comma; close_args clears it so no
  // stale state reaches the next event.
  void open_args() { out_ += ",\"args\":{"; args_first_ = true; }
  void close_args() { out_ += '}'; args_first_ = false; }
  void end() { out_ += '}'; }

 private:
  // A comma goes before every key except the first inside an args object; top-level keys always
  // follow "name", so they always take one.
  void key(std::string_view key) {
    if (!args_first_) out_ += ',';
    args_first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
  // False outside args because the event's name is always written before any key.
  bool args_first_ = false;
};

// Writes one metadata ("M") event with a single argument: the number when arg_number is given,
// otherwise arg_text. A null tid leaves "tid" out, which labels a process rather than a thread.
void metadata(EventWriter& events, std::string_view name, std::uint64_t pid, const std::uint64_t* tid,
              std::string_view arg_key, std::string_view arg_text, const std::uint64_t* arg_number) {
  events.begin(name);
  events.text("ph", "M");
  events.number("pid", pid);
  if (tid != nullptr) events.number("tid", *tid);
  events.open_args();
  if (arg_number != nullptr) {
    events.number(arg_key, *arg_number);
  } else {
    events.text(arg_key, arg_text);
  }
  events.close_args();
  events.end();
}

}  // namespace

std::string chrome_trace(const ReportSource& source) {
  // Every return path closes this header's open traceEvents array and outer object with "\n]}\n".
  std::string out = "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"title\":";
  append_script_json_string(out, source.title);
  out += ",\"time_unit\":\"1 us of the trace is 1 cycle: launch cycles of exchange phases, the cost model's estimate of "
         "compute phases; compute phases it does not model (layouts placed by size) are drawn ";
  out += std::to_string(kComputePhaseUnits);
  out += " units long\"},\n\"traceEvents\":[";
  EventWriter events(out);
  // A named zero so its address can serve as both a tid and a sort index.
  const std::uint64_t zero = 0;
  // Process 0 is named "phases" and sorted first, and its thread 0 is the phase track.
  metadata(events, "process_name", 0, nullptr, "name", "phases", nullptr);
  metadata(events, "process_sort_index", 0, nullptr, "sort_index", "", &zero);
  metadata(events, "thread_name", 0, &zero, "name", "phase track", nullptr);
  // Without a schedule the trace holds only these three metadata events.
  if (source.schedule == nullptr) {
    out += "\n]}\n";
    return out;
  }
  const auto& phases = source.schedule->phases;
  const auto activity = detail::exchange_activity(source);
  const auto estimate = zarn_compiler::estimate_step(*source.schedule, source.graph, source.exchanges, source.cost_model);
  // Returns the phase's estimate only when the step was estimated, the index is in range and that
  // phase has a cycle count; otherwise nullptr.
  const auto estimated = [&](std::size_t index) -> const zarn_compiler::PhaseEstimate* {
    if (!estimate || index >= estimate->phases.size() || !estimate->phases[index].cycles) return nullptr;
    return &estimate->phases[index];
  };
  // Where each phase starts on the common time line.
  std::vector<std::uint64_t> starts(phases.size() + 1, 0);
  // A cursor into activity that only moves forward, so activity entries must come in ascending
  // phase order for each exchange phase to find its own.
  std::size_t next_activity = 0;
  // Example: an estimated compute phase of 0 cycles, an exchange phase whose activity has 250
  // cycles and an unestimated compute phase give lengths 1, 250 and 100, so starts are 0, 1, 251
  // and 351.
  for (std::size_t index = 0; index < phases.size(); ++index) {
    std::uint64_t length = kComputePhaseUnits;
    // A compute phase with an estimate lasts its cycles, at least 1, so a zero estimate still
    // draws a visible event.
    if (const auto* phase = estimated(index); phase != nullptr && !phase->exchange) {
      length = std::max<std::uint64_t>(phase->cycles.value_or(0), 1);
    } else if (std::holds_alternative<Phase::Exchange>(phases[index].value)) {
      length = 1;
      while (next_activity < activity.size() && activity[next_activity].phase < index) ++next_activity;
      if (next_activity < activity.size() && activity[next_activity].phase == index) {
        length = std::max<std::uint64_t>(activity[next_activity].cycles, 1);
      }
    }
    // starts has one more entry than phases, so starts[index + 1] - starts[index] is each phase's
    // duration below.
    starts[index + 1] = starts[index] + length;
  }
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const auto* compute = std::get_if<Phase::Compute>(&phases[index].value);
    events.begin(compute != nullptr ? "compute " + op_name(source, compute->op)
                                    : "exchange phase " + std::to_string(index));
    events.text("cat", compute != nullptr ? "compute" : "exchange");
    events.text("ph", "X");
    events.number("pid", 0);
    events.number("tid", 0);
    events.number("ts", starts[index]);
    events.number("dur", starts[index + 1] - starts[index]);
    events.open_args();
    events.number("phase", index);
    const auto* phase = estimated(index);
    // timed is false only for compute phases without an estimate, the ones drawn at the fixed
    // length; exchange phases always count as timed.
    events.raw("timed", compute != nullptr && phase == nullptr ? "false" : "true");
    // Only estimated compute phases carry their cycles and, when known, their slowest tile.
    if (compute != nullptr && phase != nullptr) {
      events.raw("estimated", "true");
      events.number("cycles", phase->cycles.value_or(0));
      if (phase->slowest_tile) events.number("slowest_tile", *phase->slowest_tile);
    }
    events.close_args();
    events.end();
  }
  // The budget is measured in bytes of output written since this point, not in events.
  const std::size_t launches_start = out.size();
  for (const auto& phase : activity) {
    // pid 0 is the phase track, so exchange phase k takes pid k + 1.
    const std::uint64_t pid = phase.phase + 1;
    // Offsetting by the phase's start lines each launch up under its phase's event on the track.
    const std::uint64_t offset = starts[phase.phase];
    // Past the budget (a partitioned layer's hundreds of launches over all tiles would make a trace of
    // some 180 MB), later launches keep their process and their event on the phase track, and their
    // process's name says their events are not in the trace.
    const bool omitted = out.size() - launches_start > source.budgets.trace_events;
    metadata(events, "process_name", pid, nullptr, "name",
             "exchange phase " + std::to_string(phase.phase) + " (" + std::to_string(phase.cycles) + " cycles" +
                 (omitted ? "; its sends and receives are not in this trace" : "") + ")",
             nullptr);
    // Sort index equal to pid keeps the exchange processes in phase order after the phase track.
    metadata(events, "process_sort_index", pid, nullptr, "sort_index", "", &pid);
    if (omitted) continue;
    for (const auto& tile : phase.tiles) {
      // Each tile is a thread whose tid is its logical number; its name adds the physical number
      // after "p".
      const std::uint64_t tid = tile.tile;
      metadata(events, "thread_name", pid, &tid, "name",
               "tile " + std::to_string(tile.tile) + " (p" + std::to_string(tile.physical) + ")", nullptr);
      // Writes the fields that sends and receives share and leaves args open, so callers add their
      // own arguments, then close_args and end. An event lasts one unit per word: 8 words launched
      // at cycle 40 of a phase starting at 351 span 391 to 399.
      const auto common = [&](std::string_view category, std::uint64_t cycle, std::uint32_t words,
                              const std::string& tensor) {
        events.text("cat", category);
        events.text("ph", "X");
        events.number("pid", pid);
        events.number("tid", tid);
        events.number("ts", offset + cycle);
        events.number("dur", words);
        events.open_args();
        events.text("tensor", tensor);
        events.number("words", words);
        events.number("launch_cycle", cycle);
      };
      for (const auto& send : tile.sends) {
        const std::string tensor = tensor_name(source, send.tensor);
        events.begin("send " + tensor);
        common("send", send.cycle, send.words, tensor);
        // Builds a JSON array of tile numbers; the size check puts a comma before every number
        // after the first.
        std::string destinations = "[";
        for (const auto destination : send.destinations) {
          if (destinations.size() > 1) destinations += ',';
          destinations += std::to_string(destination);
        }
        destinations += ']';
        events.raw("destination_tiles", destinations);
        events.close_args();
        events.end();
      }
      for (const auto& receive : tile.receives) {
        const std::string tensor = tensor_name(source, receive.tensor);
        events.begin("receive " + tensor);
        common("receive", receive.cycle, receive.words, tensor);
        // source_tile is null when the receive's source is unknown; source_physical is written
        // either way.
        if (receive.source.has_value()) {
          events.number("source_tile", receive.source.value());
        } else {
          events.raw("source_tile", "null");
        }
        events.number("source_physical", receive.source_physical);
        events.close_args();
        events.end();
      }
    }
  }
  out += "\n]}\n";
  return out;
}

}  // namespace zarn_report
