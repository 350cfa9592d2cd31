/*
 * Runs the compiler stages for zarnc's compile and lower commands and writes their JSON document.
 * run_compile and run_lower fill a Results from their inputs, then run_lowerings runs the stages
 * after the schedule that the wanted set needs, each timed under its name. The first failing stage
 * is recorded in results.failure, and nothing after it runs. A partitioned schedule takes a longer
 * path: its exchanges and programs are lowered, tile images are built from them, and its commands
 * are read back out of those images. write_results and input_error_text emit one shape, a key per
 * emitted stage plus "error".
 */
#include "pipeline.h"

#include "zarn_files/document_stream.h"

#include <utility>

#include "zarn_compiler/compile.h"
#include "zarn_exchange/topology.h"
#include "zarn_files/graph_file.h"
#include "zarn_files/lowered_file.h"
#include "zarn_platform/log.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_files/schedule_file.h"

namespace zarnc {
namespace {

using zarn_compiler::CompileError;
using zarn_files::Json;

/// Runs the stages after the schedule on `results.schedule`.
void run_lowerings(Results& results, StageSet wanted, TimeReport* times) {
  if (!results.schedule) return;
  const zarn_compiler::Schedule& schedule = *results.schedule;
  // Partitioned schedules skip the direct command stream below; their commands come from the tile
  // images built at the end.
  const bool partitioned = schedule.layout == zarn_compiler::LayoutMode::Partitioned;
  if (wanted.has(Stage::Commands) && !partitioned) {
    // Every tile's stream in one walk over the phases; the same streams (and the same first failure)
    // as calling tile_commands tile by tile.
    auto commands = timed(times, stage_name(Stage::Commands), [&] { return schedule.all_tile_commands(); });
    if (!commands) {
      results.failure = StageFailure{Stage::Commands, commands.error()};
      return;
    }
    results.commands = std::move(*commands);
  }
  // A partitioned schedule needs images whenever commands or programs are asked for. The images
  // need the exchanges and programs, so those run even when they were not asked for themselves.
  const bool images = partitioned && (wanted.has(Stage::Commands) || wanted.has(Stage::Programs));
  if (!wanted.has(Stage::Exchanges) && !wanted.has(Stage::Programs) && !images) return;
  // Exchanges are always lowered against this one fixed topology.
  const auto topology = zarn_exchange::Topology::k1472();
  auto exchanges = timed(times, stage_name(Stage::Exchanges), [&] { return schedule.lower_exchanges(topology); });
  if (!exchanges) {
    results.failure = StageFailure{Stage::Exchanges, exchanges.error()};
    return;
  }
  results.exchanges = std::move(*exchanges);
  if (!wanted.has(Stage::Programs) && !images) return;
  // With the exchanges already lowered, the programs are assembled from them (the library's
  // lower_tile_programs would lower them again and log "lowered exchange schedule" a second time);
  // its event is given here as the library gives it.
  auto programs = timed(times, stage_name(Stage::Programs), [&] {
    auto assembled = zarn_compiler::assemble_tile_programs(schedule, *results.exchanges);
    if (assembled) {
      zarn_platform::emit(zarn_platform::LogLevel::Info, "zarn_compiler", "lowered per-tile programs",
                          {{"tiles", std::uint64_t{assembled->size()}}});
    }
    return assembled;
  });
  if (!programs) {
    results.failure = StageFailure{Stage::Programs, programs.error()};
    return;
  }
  results.programs = std::move(*programs);
  // Images place the graph's inputs and outputs: a schedule lowered without its graph has none
  // (and so no commands).
  if (!images || !results.graph) return;
  // A failed image build is blamed on the stage that needed it: programs when they were wanted,
  // otherwise commands. A partitioned run asking only for commands therefore reports a Commands
  // failure.
  const Stage images_stage = wanted.has(Stage::Programs) ? Stage::Programs : Stage::Commands;
  auto made = timed(times, "images", [&] {
    return zarn_compiler::build_tile_images(*results.graph, schedule, *results.exchanges, *results.programs,
                                            results.options.value_or(zarn_compiler::CompilerOptions{}));
  });
  if (!made) {
    results.failure = StageFailure{images_stage, made.error()};
    return;
  }
  results.images = std::move(*made);
  if (wanted.has(Stage::Commands)) {
    std::vector<std::vector<zarn_compiler::EncodedTileCommand>> commands;
    commands.reserve(results.images->tiles.size());
    // Entry t holds the records of images->tiles[t], in the images' tile order.
    for (const auto& tile : results.images->tiles) commands.push_back(zarn_compiler::stream_records(tile));
    results.commands = std::move(commands);
  }
}

}  // namespace

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Graph: return "graph";
    case Stage::Schedule: return "schedule";
    case Stage::Commands: return "commands";
    case Stage::Exchanges: return "exchanges";
    case Stage::Programs: return "programs";
  }
  // Reached only for a Stage value outside the enumerators.
  return "stage";
}

StageSet StageSet::all() {
  StageSet set;
  // Sets one flag per entry of kStages, indexed by the enum value.
  set.members.fill(true);
  return set;
}

bool StageSet::empty() const {
  for (const bool member : members) {
    if (member) return false;
  }
  return true;
}

Results run_compile(CompileInput input, StageSet wanted, TimeReport* times) {
  Results results;
  // The input's metadata is copied before any stage runs, so a run that fails at the graph still
  // reports its title and settings.
  results.title = std::move(input.title);
  results.encoder = input.encoder;
  results.graph_record = input.graph_record;
  results.failed_step = std::move(input.failed_step);
  results.options = input.options;
  if (!input.graph) {
    // A graph builder failure is recorded as a Graph stage failure, and no schedule is attempted.
    results.failure = StageFailure{Stage::Graph, input.graph.error()};
    return results;
  }
  results.graph = std::move(*input.graph);
  auto schedule =
      timed(times, stage_name(Stage::Schedule), [&] { return zarn_compiler::compile(*results.graph, input.options); });
  if (!schedule) {
    results.failure = StageFailure{Stage::Schedule, schedule.error()};
    return results;
  }
  results.schedule = std::move(*schedule);
  run_lowerings(results, wanted, times);
  return results;
}

Results run_lower(LowerInput input, StageSet wanted, TimeReport* times) {
  // There is no graph stage and no compile here: options stay empty, and a failure can come only
  // from the lowerings.
  Results results;
  results.title = std::move(input.title);
  results.schedule = std::move(input.schedule);
  results.graph = std::move(input.graph);
  run_lowerings(results, wanted, times);
  return results;
}

Json error_json(const CompileError& error) {
  return Json{{"kind", std::string(zarn_compiler::kind_name(error))}, {"message", zarn_compiler::message(error)}};
}

void write_results(zarn_files::JsonSink& sink, const Results& results, StageSet emitted) {
  zarn_files::JsonStream out(sink);
  out.begin_object();
  // A stage outside emitted gets no key at all, and an emitted stage with no result is written as
  // null.
  const auto put = [&](Stage stage, bool present, auto&& write) {
    if (!emitted.has(stage)) return;
    out.key(stage_name(stage));
    if (present) {
      write();
    } else {
      out.null();
    }
  };
  put(Stage::Graph, results.graph.has_value(), [&] { out.value(zarn_files::graph_json(*results.graph)); });
  put(Stage::Schedule, results.schedule.has_value(), [&] { zarn_files::write_schedule(out, *results.schedule); });
  put(Stage::Commands, results.commands.has_value(), [&] {
    out.begin_array();
    // One array element per tile, in tile order.
    for (const auto& commands : *results.commands) zarn_files::write_tile_commands(out, commands);
    out.end_array();
  });
  put(Stage::Exchanges, results.exchanges.has_value(), [&] { zarn_files::write_exchanges(out, *results.exchanges); });
  put(Stage::Programs, results.programs.has_value(), [&] { zarn_files::write_programs(out, *results.programs); });
  // The "error" key is always written, and it is null when every stage that ran succeeded.
  out.key("error");
  if (results.failure) {
    const CompileError& error = results.failure->error;
    out.begin_object();
    out.key("stage");
    out.value(stage_name(results.failure->stage));
    out.key("kind");
    out.value(zarn_compiler::kind_name(error));
    out.key("message");
    out.value(std::string_view(zarn_compiler::message(error)));
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
  out.finish();
}

std::string input_error_text(StageSet emitted, std::string_view kind, std::string_view message) {
  zarn_files::StringSink sink;
  zarn_files::JsonStream out(sink);
  out.begin_object();
  // Walks kStages so the keys come in the same order as in write_results.
  for (const Stage stage : kStages) {
    if (!emitted.has(stage)) continue;
    out.key(stage_name(stage));
    out.null();
  }
  out.key("error");
  out.begin_object();
  out.key("stage");
  // The stage is "input" rather than any stage name, marking a run that stopped before the graph
  // stage.
  out.value(std::string_view("input"));
  out.key("kind");
  out.value(kind);
  out.key("message");
  out.value(message);
  out.end_object();
  out.end_object();
  out.finish();
  return std::move(sink.text());
}

}  // namespace zarnc
