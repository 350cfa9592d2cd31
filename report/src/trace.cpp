#include <string>

#include "activity.h"
#include "zarn_report/report.h"
#include "zarn_report/safe_text.h"

namespace zarn_report {
namespace {

using zarn_compiler::Phase;

/// Compute phases are not timed by the compiler; on the phase track each lasts this many units.
constexpr std::uint64_t kComputePhaseUnits = 100;

std::string tensor_name(const ReportSource& source, std::optional<zarn_compiler::TensorId> tensor) {
  if (!tensor.has_value()) return "unknown tensor";
  if (source.graph != nullptr && tensor.value() < source.graph->tensors.size()) {
    return source.graph->tensors[tensor.value()].name;
  }
  return "tensor " + std::to_string(tensor.value());
}

std::string op_name(const ReportSource& source, zarn_compiler::OpId op) {
  if (source.graph != nullptr && op < source.graph->ops.size()) return source.graph->ops[op].name;
  return "op " + std::to_string(op);
}

/// Appends one event object; `fields` is the inside of the object after "name", already JSON.
void event(std::string& out, bool& first, std::string_view name, std::string_view fields) {
  out += first ? "\n" : ",\n";
  first = false;
  out += "{\"name\":";
  append_script_json_string(out, name);
  out += ',';
  out += fields;
  out += '}';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_script_json_string(out, text);
  return out;
}

}  // namespace

std::string chrome_trace(const ReportSource& source) {
  std::string out = "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"title\":" + quoted(source.title) +
                    ",\"time_unit\":\"1 us of the trace is 1 launch cycle; compute phases are untimed and drawn " +
                    std::to_string(kComputePhaseUnits) + " units long\"},\n\"traceEvents\":[";
  bool first = true;
  event(out, first, "process_name", R"("ph":"M","pid":0,"args":{"name":"phases"})");
  event(out, first, "process_sort_index", R"("ph":"M","pid":0,"args":{"sort_index":0})");
  event(out, first, "thread_name", R"("ph":"M","pid":0,"tid":0,"args":{"name":"phase track"})");
  if (source.schedule == nullptr) {
    out += "\n]}\n";
    return out;
  }
  const auto& phases = source.schedule->phases;
  const auto activity = detail::exchange_activity(source);
  // Where each phase starts on the common time line.
  std::vector<std::uint64_t> starts(phases.size() + 1, 0);
  std::size_t next_activity = 0;
  for (std::size_t index = 0; index < phases.size(); ++index) {
    std::uint64_t length = kComputePhaseUnits;
    if (std::holds_alternative<Phase::Exchange>(phases[index].value)) {
      length = 1;
      while (next_activity < activity.size() && activity[next_activity].phase < index) ++next_activity;
      if (next_activity < activity.size() && activity[next_activity].phase == index) {
        length = std::max<std::uint64_t>(activity[next_activity].cycles, 1);
      }
    }
    starts[index + 1] = starts[index] + length;
  }
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const auto* compute = std::get_if<Phase::Compute>(&phases[index].value);
    const std::string name = compute != nullptr ? "compute " + op_name(source, compute->op)
                                                : "exchange phase " + std::to_string(index);
    std::string fields = R"("cat":")" + std::string(compute != nullptr ? "compute" : "exchange") +
                         R"(","ph":"X","pid":0,"tid":0,"ts":)" + std::to_string(starts[index]) +
                         ",\"dur\":" + std::to_string(starts[index + 1] - starts[index]) +
                         ",\"args\":{\"phase\":" + std::to_string(index) + ",\"timed\":" +
                         (compute != nullptr ? "false" : "true") + "}";
    event(out, first, name, fields);
  }
  for (const auto& phase : activity) {
    const std::uint64_t pid = phase.phase + 1;
    const std::uint64_t offset = starts[phase.phase];
    const std::string pid_text = std::to_string(pid);
    event(out, first, "process_name",
          "\"ph\":\"M\",\"pid\":" + pid_text + ",\"args\":{\"name\":" +
              quoted("exchange phase " + std::to_string(phase.phase) + " (" + std::to_string(phase.cycles) +
                     " cycles)") +
              "}");
    event(out, first, "process_sort_index",
          "\"ph\":\"M\",\"pid\":" + pid_text + ",\"args\":{\"sort_index\":" + pid_text + "}");
    for (const auto& tile : phase.tiles) {
      const std::string thread = "\"pid\":" + pid_text + ",\"tid\":" + std::to_string(tile.tile);
      event(out, first, "thread_name",
            "\"ph\":\"M\"," + thread + ",\"args\":{\"name\":" +
                quoted("tile " + std::to_string(tile.tile) + " (p" + std::to_string(tile.physical) + ")") + "}");
      for (const auto& send : tile.sends) {
        const std::string tensor = tensor_name(source, send.tensor);
        std::string destinations;
        for (const auto destination : send.destinations) {
          if (!destinations.empty()) destinations += ',';
          destinations += std::to_string(destination);
        }
        event(out, first, "send " + tensor,
              "\"cat\":\"send\",\"ph\":\"X\"," + thread + ",\"ts\":" + std::to_string(offset + send.cycle) +
                  ",\"dur\":" + std::to_string(send.words) + ",\"args\":{\"tensor\":" + quoted(tensor) +
                  ",\"words\":" + std::to_string(send.words) + ",\"launch_cycle\":" + std::to_string(send.cycle) +
                  ",\"destination_tiles\":[" + destinations + "]}");
      }
      for (const auto& receive : tile.receives) {
        const std::string tensor = tensor_name(source, receive.tensor);
        const std::string peer =
            receive.source.has_value() ? std::to_string(receive.source.value()) : std::string("null");
        event(out, first, "receive " + tensor,
              "\"cat\":\"receive\",\"ph\":\"X\"," + thread + ",\"ts\":" + std::to_string(offset + receive.cycle) +
                  ",\"dur\":" + std::to_string(receive.words) + ",\"args\":{\"tensor\":" + quoted(tensor) +
                  ",\"words\":" + std::to_string(receive.words) +
                  ",\"launch_cycle\":" + std::to_string(receive.cycle) + ",\"source_tile\":" + peer +
                  ",\"source_physical\":" + std::to_string(receive.source_physical) + "}");
      }
    }
  }
  out += "\n]}\n";
  return out;
}

}  // namespace zarn_report
