// The launch verifier beside the lowering it checks, on every schedule workload that lowers: both
// measured in one run, so their ratio is read off one report (bench/README.md).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_main.h"
#include "workloads.h"
#include "zarn_verify/launch_verifier.h"

namespace zarn_bench {

void register_verify_benchmarks() {
  for (std::size_t index = 0; index < schedule_workloads().size(); ++index) {
    const ScheduleWorkload& workload = schedule_workloads()[index];
    auto lowered = workload.schedule.lower_exchanges(board_topology());
    if (!lowered) continue;  // the workloads built to fail the lowering have nothing to verify
    benchmark::RegisterBenchmark(("verify/lower_exchanges/" + workload.name).c_str(),
                                 [&workload](benchmark::State& state) {
                                   for (auto _ : state) {
                                     benchmark::DoNotOptimize(workload.schedule.lower_exchanges(board_topology()));
                                   }
                                 })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("verify/verify_launches/" + workload.name).c_str(),
                                 [&workload, phases = std::move(*lowered)](benchmark::State& state) {
                                   std::size_t findings = 0;
                                   for (auto _ : state) {
                                     const auto verification =
                                         zarn_verify::verify_launches(workload.schedule, phases, board_topology());
                                     findings = verification.findings.size();
                                     benchmark::DoNotOptimize(findings);
                                   }
                                   state.counters["findings"] = static_cast<double>(findings);
                                 })
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace zarn_bench
