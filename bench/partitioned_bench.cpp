// The partitioned layout beside the size layout: compiling the encoder layers both ways, lowering the
// partitioned programs, making their tile images, and running the images on the functional simulator
// (bench/README.md).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_main.h"
#include "workloads.h"
#include "zarn_compiler/compile.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/tile_image.h"
#include "zarn_compiler_testing/board_workloads.h"
#include "zarn_simulate/simulator.h"

namespace zarn_bench {

namespace {

/// An encoder layer compiled partitioned on `tiles` tiles.
struct Partitioned {
  // Members initialise in declaration order (graph, options, schedule), so `compile` sees an
  // already built graph and options; reordering the fields would compile from unbuilt members.
  Partitioned(const zarn_compiler::EncoderConfig& config, std::uint16_t tiles)
      : graph(zarn_compiler::encoder_graph(config).value()),
        options{.tile_count = tiles, .layout = zarn_compiler::LayoutMode::Partitioned},
        schedule(zarn_compiler::compile(graph, options).value()) {}

  // Kept beside the schedule because building, lowering and simulating the images take the graph
  // as well.
  zarn_compiler::Graph graph;
  zarn_compiler::CompilerOptions options;
  zarn_compiler::Schedule schedule;
};

}  // namespace

void register_partitioned_benchmarks() {
  struct Case {
    std::string name;
    zarn_compiler::EncoderConfig config;
    std::uint16_t tiles;
  };
  // Two cases: the default configuration on 64 tiles, and the board configuration on 1472.
  static const Case cases[] = {{"default_encoder", zarn_compiler::EncoderConfig{}, 64},
                               {"board_encoder", zarn_compiler_testing::board_encoder_config(), 1472}};
  for (const Case& c : cases) {
    // Each case registers compile twice, as in `partitioned/compile_size/default_encoder` and
    // `partitioned/compile_partitioned/default_encoder`.
    for (const auto layout : {zarn_compiler::LayoutMode::Size, zarn_compiler::LayoutMode::Partitioned}) {
      const std::string mode = layout == zarn_compiler::LayoutMode::Size ? "size" : "partitioned";
      // Capturing `c` by reference refers to entries of the static array, which live for the whole
      // program.
      benchmark::RegisterBenchmark(("partitioned/compile_" + mode + "/" + c.name).c_str(), [&c, layout](benchmark::State& state) {
        // The graph is built once outside the loop, so only `compile` is timed; other options stay
        // at their defaults.
        const auto graph = zarn_compiler::encoder_graph(c.config).value();
        zarn_compiler::CompilerOptions options;
        options.tile_count = c.tiles;
        options.layout = layout;
        for (auto _ : state) benchmark::DoNotOptimize(zarn_compiler::compile(graph, options));
      })->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("partitioned/lower_programs/" + c.name).c_str(), [&c](benchmark::State& state) {
      // Compiling happens before the loop and is not timed; only the lowering of tile programs is.
      const Partitioned compiled(c.config, c.tiles);
      for (auto _ : state) benchmark::DoNotOptimize(compiled.schedule.lower_tile_programs(board_topology()));
    })->Unit(benchmark::kMillisecond);
    // The images as zarnc makes them (build and container bytes), then the run of the images as
    // `zarnc simulate DIR` does it (decoding the container included).
    benchmark::RegisterBenchmark(("partitioned/images/" + c.name).c_str(), [&c](benchmark::State& state) {
      const Partitioned compiled(c.config, c.tiles);
      // Exchanges and programs are made once, untimed; the loop times only building the images and
      // encoding the container.
      const auto exchanges = compiled.schedule.lower_exchanges(board_topology()).value();
      const auto programs = zarn_compiler::assemble_tile_programs(compiled.schedule, exchanges).value();
      std::size_t bytes = 0;
      for (auto _ : state) {
        const auto images =
            zarn_compiler::build_tile_images(compiled.graph, compiled.schedule, exchanges, programs, compiled.options).value();
        bytes = zarn_compiler::encode_tile_images(images).size();
        benchmark::DoNotOptimize(bytes);
      }
      // The container size from the last iteration, the same on every iteration for the same
      // input.
      state.counters["bytes"] = static_cast<double>(bytes);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("partitioned/simulate/" + c.name).c_str(), [&c](benchmark::State& state) {
      const Partitioned compiled(c.config, c.tiles);
      // The container is encoded once, untimed; each iteration decodes it and runs the simulator
      // on deterministic values.
      const auto container = zarn_compiler::encode_tile_images(
          zarn_compiler::lower_tile_images(compiled.graph, compiled.schedule, board_topology(), compiled.options).value());
      const auto values = zarn_compiler::deterministic_values(compiled.graph);
      std::uint64_t words = 0;
      for (auto _ : state) {
        const auto images = zarn_compiler::decode_tile_images(container).value();
        const auto simulation = zarn_simulate::simulate(compiled.graph, images, values, board_topology());
        words = simulation.words_moved;
        benchmark::DoNotOptimize(words);
      }
      // Words moved as the last iteration's simulation reports them.
      state.counters["words_moved"] = static_cast<double>(words);
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace zarn_bench
