// Compiles the built-in encoder layer with an installed zarn, lowers its exchanges, checks them with
// the launch verifier and prints what it made.

#include <cstdio>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_exchange/topology.h"
#include "zarn_verify/launch_verifier.h"

int main() {
  const auto graph = zarn_compiler::encoder_graph(zarn_compiler::EncoderConfig{});
  if (!graph) return 1;
  const auto schedule = zarn_compiler::compile(*graph, zarn_compiler::CompilerOptions{});
  if (!schedule) {
    std::fprintf(stderr, "compile failed: %s\n", zarn_compiler::to_string(schedule.error()).c_str());
    return 1;
  }
  const auto topology = zarn_exchange::Topology::k1472();
  const auto exchanges = schedule->lower_exchanges(topology);
  if (!exchanges) return 1;
  const auto verification = zarn_verify::verify_launches(*schedule, *exchanges, topology);
  std::printf("%zu phases, %zu allocations, %zu launches verified, %zu findings\n", schedule->phases.size(),
              schedule->allocations.size(), verification.launches, verification.findings.size());
  return verification.findings.empty() ? 0 : 1;
}
