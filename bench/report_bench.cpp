// The HTML report and the trace of the board-filling encoder, beside the lowering they read: writing
// the report is part of every `zarnc ... -o DIR`, so its cost is read against that run's (bench/README.md).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_main.h"
#include "workloads.h"
#include "zarn_report/report.h"

namespace zarn_bench {

void register_report_benchmarks() {
  const auto& workload = encoder_workloads().at(1);
  static const auto exchanges = workload.schedule.lower_exchanges(board_topology()).value();
  static const zarn_report::ReportSource source{"board encoder", &workload.graph, &workload.schedule,
                                                workload.options, &exchanges, ""};
  benchmark::RegisterBenchmark(("report/html_report/" + workload.name).c_str(), [](benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
      const std::string html = zarn_report::html_report(source);
      bytes = html.size();
      benchmark::DoNotOptimize(html.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("report/chrome_trace/" + workload.name).c_str(), [](benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
      const std::string trace = zarn_report::chrome_trace(source);
      bytes = trace.size();
      benchmark::DoNotOptimize(trace.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
  })->Unit(benchmark::kMillisecond);
}

}  // namespace zarn_bench
