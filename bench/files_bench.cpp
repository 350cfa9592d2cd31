// Reading and writing zarnc's files for the board-filling encoder, each beside a plain copy of the
// same bytes (the physical floor of the work): the schedule file read by the careful reader and by
// the fast path, and the schedule, exchanges and programs written by today's tree writer and by the
// stream.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_main.h"
#include "workloads.h"
#include "zarn_files/document_stream.h"
#include "zarn_files/json_write.h"
#include "zarn_files/lowered_file.h"
#include "zarn_files/schedule_fast_read.h"
#include "zarn_files/schedule_file.h"

namespace zarn_bench {
namespace {

// The second entry of encoder_workloads; at throws if the list is shorter.
const zarn_compiler::Schedule& board_schedule() { return encoder_workloads().at(1).schedule; }

// The documents every files benchmark shares, built once before any timing.
struct BoardDocuments {
  std::string schedule_text;
  std::vector<zarn_compiler::LoweredExchangePhase> exchanges;
  std::vector<zarn_compiler::LoweredTileProgram> programs;
  // Total size of the three documents as the tree writer writes them. It serves as the byte count
  // for both writers and the write copy floor, so their rates share one base.
  std::size_t written_bytes = 0;
};

const BoardDocuments& board_documents() {
  // A function-local static, built once on first use, so setup cost stays out of every timed loop.
  // The value() calls throw if lowering fails.
  static const BoardDocuments documents = [] {
    BoardDocuments made;
    made.schedule_text = zarn_files::write_json(zarn_files::schedule_json(board_schedule()));
    made.exchanges = board_schedule().lower_exchanges(board_topology()).value();
    made.programs = board_schedule().lower_tile_programs(board_topology()).value();
    made.written_bytes = made.schedule_text.size() +
                         zarn_files::write_json(zarn_files::exchanges_json(made.exchanges)).size() +
                         zarn_files::write_json(zarn_files::programs_json(made.programs)).size();
    return made;
  }();
  return documents;
}

/// Takes the text and drops it: the formatting alone.
class DiscardSink final : public zarn_files::JsonSink {
 public:
  // Counts the characters and keeps none, so the stream benchmark measures formatting without
  // storage.
  void write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

/// A plain copy of `bytes` bytes, touching fresh memory as a file read or write would.
void copy_floor(benchmark::State& state, std::size_t bytes) {
  // The source is built once, outside the timed loop. Each iteration then allocates a new
  // destination, so each copy writes fresh memory.
  const std::string source(bytes, 'x');
  for (auto _ : state) {
    std::string copy(source.size(), '\0');
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
  }
  // Reports throughput as iterations times the byte count given, matching the measured benchmark
  // it stands beside.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace

void register_files_benchmarks() {
  benchmark::RegisterBenchmark("files/read_schedule/careful", [](benchmark::State& state) {
    const std::string& text = board_documents().schedule_text;
    for (auto _ : state) {
      // Each iteration parses the whole text into a document, then reads the schedule from its
      // root node; both steps are timed.
      auto document = zarn_files::parse_json(text, "schedule.json");
      benchmark::DoNotOptimize(zarn_files::read_schedule(zarn_files::root_node(*document, "schedule.json")));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("files/read_schedule/fast", [](benchmark::State& state) {
    // Reads from a local copy of the text that has 64 bytes of spare capacity beyond its size.
    std::string text = board_documents().schedule_text;
    text.reserve(text.size() + 64);
    for (auto _ : state) benchmark::DoNotOptimize(zarn_files::read_schedule_text(text, "schedule.json"));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("files/read_schedule/copy_floor", [](benchmark::State& state) {
    copy_floor(state, board_documents().schedule_text.size());
  })->Unit(benchmark::kMillisecond);

  // Each iteration rebuilds the three JSON trees and writes each one to a string.
  benchmark::RegisterBenchmark("files/write_documents/tree", [](benchmark::State& state) {
    const BoardDocuments& documents = board_documents();
    for (auto _ : state) {
      benchmark::DoNotOptimize(zarn_files::write_json(zarn_files::schedule_json(board_schedule())));
      benchmark::DoNotOptimize(zarn_files::write_json(zarn_files::exchanges_json(documents.exchanges)));
      benchmark::DoNotOptimize(zarn_files::write_json(zarn_files::programs_json(documents.programs)));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(documents.written_bytes));
  })->Unit(benchmark::kMillisecond);
  // Writes the same three documents into one outer JSON array through the discarding sink. The
  // byte count reported is written_bytes, not sink.bytes.
  benchmark::RegisterBenchmark("files/write_documents/stream", [](benchmark::State& state) {
    const BoardDocuments& documents = board_documents();
    for (auto _ : state) {
      DiscardSink sink;
      zarn_files::JsonStream out(sink);
      out.begin_array();
      zarn_files::write_schedule(out, board_schedule());
      zarn_files::write_exchanges(out, documents.exchanges);
      zarn_files::write_programs(out, documents.programs);
      out.end_array();
      // finish is called only after the outer array is closed.
      out.finish();
      benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(documents.written_bytes));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("files/write_documents/copy_floor", [](benchmark::State& state) {
    // Copies as many bytes as the tree writer produces, as the floor for both writers.
    copy_floor(state, board_documents().written_bytes);
  })->Unit(benchmark::kMillisecond);
}

}  // namespace zarn_bench
