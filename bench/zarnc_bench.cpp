// Whole zarnc runs on the board-filling encoder beside the physical floor of what they write: the
// JSON of every stage to a file beside writing the same bytes to a file (with write(2) from the
// benchmark process, from a fresh process, and with `cp`), and an output folder beside copying the
// same folder with `cp -r`. Each zarnc run reports its output stage (from `--time`) as the counter
// output_ms; the table at the end compares it with the floor of the same run (the fresh process's
// own timing of its writes, counter write_ms, else the floor's real time).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_main.h"

extern char** environ;

namespace zarn_bench {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kBoardEncoder = {"encoder",       "--sequence", "128",  "--hidden",     "768",
                                                "--heads",       "12",         "--feed-forward", "3072",
                                                "--tile-count",  "1472"};

fs::path scratch_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "zarn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path();
    return fs::path(pattern);
  }();
  return folder;
}

/// Runs `program` with `arguments`, standard output to `out` and standard error to `err`; true when
/// it exits with 0.
bool run(const std::string& program, const std::vector<std::string>& arguments, const fs::path& out,
         const fs::path& err) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string file_text(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

/// The JSON of every stage for the board encoder, written once by zarnc (empty when it fails).
fs::path all_json_source() {
  static const fs::path source = [] {
    const fs::path path = scratch_folder() / "all-source.json";
    std::vector<std::string> arguments = kBoardEncoder;
    arguments.insert(arguments.end(), {"--emit", "all", "--format", "json"});
    if (!run(ZARNC_PATH, arguments, path, scratch_folder() / "stderr.txt")) fs::remove(path);
    return path;
  }();
  return source;
}

/// The output stage's milliseconds from zarnc's `--time` report, or a negative number.
double output_ms(const fs::path& err) {
  const std::string text = file_text(err);
  const auto at = text.find("\n  output ");
  double ms = -1;
  if (at == std::string::npos || std::sscanf(text.c_str() + at, "\n  output %lf ms", &ms) != 1) return -1;
  return ms;
}

/// The milliseconds zarn_write_floor reports for its writes, or a negative number.
double write_ms(const fs::path& err) {
  const std::string text = file_text(err);
  double ms = -1;
  if (std::sscanf(text.c_str(), "write %lf ms", &ms) != 1) return -1;
  return ms;
}

/// The milliseconds of one stage of zarnc's `--time` report ("read input", "output"), or a negative
/// number.
double stage_ms(const fs::path& err, const std::string& stage) {
  const std::string text = file_text(err);
  const auto at = text.find("\n  " + stage + " ");
  double ms = -1;
  if (at == std::string::npos || std::sscanf(text.c_str() + at + 3 + stage.size(), " %lf ms", &ms) != 1) return -1;
  return ms;
}

/// The board-filling encoder stacked `layers` times.
std::vector<std::string> board_layers(int layers) {
  std::vector<std::string> arguments = kBoardEncoder;
  arguments.insert(arguments.end(), {"--layers", std::to_string(layers)});
  return arguments;
}

/// The 24-layer stack written once with -o (empty when zarnc fails).
fs::path layers24_folder() {
  static const fs::path folder = [] {
    const fs::path path = scratch_folder() / "layers24-source";
    fs::remove_all(path);
    std::vector<std::string> arguments = board_layers(24);
    arguments.insert(arguments.end(), {"-o", path.string()});
    if (!run(ZARNC_PATH, arguments, scratch_folder() / "stdout.txt", scratch_folder() / "stderr.txt")) fs::remove_all(path);
    return path;
  }();
  return folder;
}

/// Runs `cp` with `arguments` and `copy` once per iteration, after removing the copy (untimed).
void cp_runs(benchmark::State& state, std::vector<std::string> arguments, const fs::path& copy) {
  arguments.push_back(copy.string());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (!run("cp", arguments, scratch_folder() / "stdout.txt", scratch_folder() / "stderr.txt")) {
      state.SkipWithError("cp failed");
      return;
    }
  }
}

/// Runs `program` with `arguments` once per iteration, after `prepare` (untimed), standard output to
/// `out`. Each run times its own work and reports it on standard error, which `read_ms` reads (a
/// negative number when it cannot); the counter `counter` is the mean.
template <typename Prepare>
void self_timed_runs(benchmark::State& state, const char* program, const std::vector<std::string>& arguments,
                     const fs::path& out, Prepare prepare, double (*read_ms)(const fs::path&), const char* counter) {
  const fs::path err = scratch_folder() / "stderr.txt";
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    const double ms = run(program, arguments, out, err) ? read_ms(err) : -1;
    if (ms < 0) {
      state.SkipWithError((std::string(program) + " failed or reported no time").c_str());
      return;
    }
    total_ms += ms;
  }
  state.counters[counter] = total_ms / static_cast<double>(state.iterations());
}

/// Runs zarnc with `arguments` once per iteration, after `prepare` (untimed); output_ms is the mean
/// output stage.
template <typename Prepare>
void zarnc_runs(benchmark::State& state, const std::vector<std::string>& arguments, const fs::path& out,
                Prepare prepare) {
  self_timed_runs(state, ZARNC_PATH, arguments, out, prepare, output_ms, "output_ms");
}

}  // namespace

void register_zarnc_benchmarks() {
  // The JSON of every stage, to a fresh file, and the same bytes written to a fresh file.
  benchmark::RegisterBenchmark("zarnc/emit_all_json/zarnc", [](benchmark::State& state) {
    std::vector<std::string> arguments = kBoardEncoder;
    arguments.insert(arguments.end(), {"--emit", "all", "--format", "json", "--time"});
    const fs::path out = scratch_folder() / "all.json";
    zarnc_runs(state, arguments, out, [&] { fs::remove(out); });
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  // The floors: the same bytes written with write(2) in blocks of 64 KiB from this process, and copied
  // by `cp` (a whole process, as for the output folder).
  benchmark::RegisterBenchmark("zarnc/emit_all_json/floor_write", [](benchmark::State& state) {
    const std::string bytes = file_text(all_json_source());
    if (bytes.empty()) {
      state.SkipWithError("zarnc failed");
      return;
    }
    const fs::path copy = scratch_folder() / "all-copy.json";
    for (auto _ : state) {
      state.PauseTiming();
      fs::remove(copy);
      state.ResumeTiming();
      const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      constexpr std::size_t kBlock = std::size_t{1} << 16;
      for (std::size_t at = 0; fd >= 0 && at < bytes.size(); at += kBlock) {
        if (::write(fd, bytes.data() + at, std::min(kBlock, bytes.size() - at)) < 0) break;
      }
      if (fd < 0 || ::close(fd) != 0) {
        state.SkipWithError("cannot write the copy");
        return;
      }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  // A fresh process writing the same bytes from memory to its standard output, timed from its first
  // write to its last as zarnc times its output stage (counter write_ms).
  benchmark::RegisterBenchmark("zarnc/emit_all_json/floor_fresh_write", [](benchmark::State& state) {
    const fs::path source = all_json_source();
    if (!fs::exists(source)) {
      state.SkipWithError("zarnc failed");
      return;
    }
    const fs::path copy = scratch_folder() / "all-copy.json";
    self_timed_runs(state, WRITE_FLOOR_PATH, {source.string()}, copy, [&] { fs::remove(copy); }, write_ms,
                    "write_ms");
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zarnc/emit_all_json/floor_cp", [](benchmark::State& state) {
    const fs::path source = all_json_source();
    if (!fs::exists(source)) {
      state.SkipWithError("zarnc failed");
      return;
    }
    cp_runs(state, {source.string()}, scratch_folder() / "all-copy.json");
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  // An output folder, fresh each time, and `cp -r` of the same folder to a fresh place.
  benchmark::RegisterBenchmark("zarnc/output_dir/zarnc", [](benchmark::State& state) {
    const fs::path folder = scratch_folder() / "out";
    std::vector<std::string> arguments = kBoardEncoder;
    arguments.insert(arguments.end(), {"-o", folder.string(), "--time"});
    zarnc_runs(state, arguments, scratch_folder() / "stdout.txt", [&] { fs::remove_all(folder); });
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  // Whole models: the text report of a stack of board-filling layers, one process per run; the
  // counter per_layer_ms is the run's real time over its layers.
  for (const int layers : {1, 6, 12, 24}) {
    benchmark::RegisterBenchmark(("zarnc/layers/" + std::to_string(layers)).c_str(), [layers](benchmark::State& state) {
      double total_ms = 0;
      for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!run(ZARNC_PATH, board_layers(layers), scratch_folder() / "stdout.txt", scratch_folder() / "stderr.txt")) {
          state.SkipWithError("zarnc failed");
          return;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      state.counters["per_layer_ms"] = total_ms / static_cast<double>(state.iterations()) / layers;
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  // The 24-layer stack's files: written by -o (output_ms, its output stage) beside `cp -r` of the same
  // folder, and its schedule read back by `zarnc lower` (read_ms, its "read input" stage).
  benchmark::RegisterBenchmark("zarnc/layers24/output_dir/zarnc", [](benchmark::State& state) {
    const fs::path folder = scratch_folder() / "layers24-out";
    std::vector<std::string> arguments = board_layers(24);
    arguments.insert(arguments.end(), {"-o", folder.string(), "--time"});
    zarnc_runs(state, arguments, scratch_folder() / "stdout.txt", [&] { fs::remove_all(folder); });
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zarnc/layers24/output_dir/floor_cp", [](benchmark::State& state) {
    if (!fs::exists(layers24_folder())) {
      state.SkipWithError("zarnc failed");
      return;
    }
    cp_runs(state, {"-r", layers24_folder().string()}, scratch_folder() / "layers24-copy");
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zarnc/layers24/read_schedule", [](benchmark::State& state) {
    const fs::path schedule = layers24_folder() / "schedule.json";
    if (!fs::exists(schedule)) {
      state.SkipWithError("zarnc failed");
      return;
    }
    self_timed_runs(state, ZARNC_PATH, {"lower", schedule.string(), "--emit", "summary", "--time"},
                    scratch_folder() / "stdout.txt", [] {},
                    [](const fs::path& err) { return stage_ms(err, "read input"); }, "read_ms");
    state.counters["GB_per_s"] = static_cast<double>(fs::file_size(schedule)) / 1e6 / state.counters["read_ms"];
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zarnc/output_dir/floor_cp", [](benchmark::State& state) {
    const fs::path folder = scratch_folder() / "source";
    fs::remove_all(folder);
    std::vector<std::string> arguments = kBoardEncoder;
    arguments.insert(arguments.end(), {"-o", folder.string()});
    if (!run(ZARNC_PATH, arguments, scratch_folder() / "stdout.txt", scratch_folder() / "stderr.txt")) {
      state.SkipWithError("zarnc failed");
      return;
    }
    cp_runs(state, {"-r", folder.string()}, scratch_folder() / "copy");
  })->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace zarn_bench
