#pragma once
/// For tests: asserts that the launch verifier finds nothing in a lowering.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_exchange/topology.h"
#include "zarn_verify/launch_verifier.h"

namespace zarn_verify_testing {

/// Success when `verify_launches` has no finding; otherwise the findings, one per line.
inline testing::AssertionResult verified(const zarn_compiler::Schedule& schedule,
                                         std::span<const zarn_compiler::LoweredExchangePhase> lowered) {
  static const zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  const zarn_verify::Verification verification = zarn_verify::verify_launches(schedule, lowered, topology);
  if (verification.findings.empty()) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  for (const auto& finding : verification.findings) failure << zarn_verify::to_string(finding) << "\n";
  return failure;
}

/// For fixtures that place copies at one address on purpose: success when every finding is a
/// tile's copies sharing SRAM, a data finding on such a tile of the same phase, or the count of
/// findings past the per-launch limit; otherwise the other findings, one per line.
inline testing::AssertionResult verified_except_shared_sram(
    const zarn_compiler::Schedule& schedule, std::span<const zarn_compiler::LoweredExchangePhase> lowered) {
  static const zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  const zarn_verify::Verification verification = zarn_verify::verify_launches(schedule, lowered, topology);
  std::vector<std::pair<std::size_t, std::uint16_t>> sharing;
  for (const auto& finding : verification.findings) {
    if (finding.check == "transfers" && finding.tile && finding.message.find(" share SRAM ") != std::string::npos) {
      sharing.emplace_back(finding.phase, *finding.tile);
    }
  }
  testing::AssertionResult failure = testing::AssertionFailure();
  bool failed = false;
  for (const auto& finding : verification.findings) {
    const bool on_sharing_tile =
        finding.tile && std::find(sharing.begin(), sharing.end(), std::pair{finding.phase, *finding.tile}) != sharing.end();
    if (finding.check == "transfers" && on_sharing_tile) continue;
    if (finding.check == "data" && on_sharing_tile) continue;
    if (finding.check == "lowering" && finding.message.ends_with("more findings in this launch are not listed")) continue;
    failure << zarn_verify::to_string(finding) << "\n";
    failed = true;
  }
  return failed ? failure : testing::AssertionSuccess();
}

}  // namespace zarn_verify_testing
