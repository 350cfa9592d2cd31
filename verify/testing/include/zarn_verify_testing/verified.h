#pragma once
/// For tests: asserts that the launch verifier finds nothing in a lowering.

#include <gtest/gtest.h>

#include <span>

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

}  // namespace zarn_verify_testing
