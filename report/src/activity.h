#pragma once
// What every tile does in each lowered exchange phase, read from its decoded program, with the tensor
// and peer tiles of every send and receive attached. Shared by the HTML report and the trace.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn_exchange/decode.h"
#include "zarn_report/report.h"

namespace zarn_report::detail {

struct SendActivity {
  std::uint64_t cycle = 0;
  std::uint32_t words = 0;
  std::uint32_t byte_address = 0;
  /// The tensor whose copy holds the address on the sender at that phase, if one does.
  std::optional<zarn_compiler::TensorId> tensor;
  /// Logical tiles that receive this send, ascending.
  std::vector<std::uint16_t> destinations;
};

struct ReceiveActivity {
  std::uint64_t cycle = 0;
  std::uint32_t words = 0;
  std::uint32_t byte_address = 0;
  /// The sender's logical tile, when the physical number names one.
  std::optional<std::uint16_t> source;
  std::uint32_t source_physical = 0;
  std::optional<zarn_compiler::TensorId> tensor;
};

struct TileActivity {
  std::uint16_t tile = 0;
  std::uint32_t physical = 0;
  /// The tile's finished program (borrowed from the lowering).
  std::span<const std::uint32_t> program;
  std::vector<SendActivity> sends;
  std::vector<ReceiveActivity> receives;
  std::uint64_t words_sent = 0;
  std::uint64_t words_received = 0;
};

struct PhaseActivity {
  /// Index in the schedule's phases.
  std::size_t phase = 0;
  std::uint64_t cycles = 0;
  /// Ascending by logical tile.
  std::vector<TileActivity> tiles;
  /// The launch cycles each slot spans, in execution order: from its first send or receive to the
  /// end of its last one. Empty when the programs do not match the schedule's slot plan.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> slots;
};

/// The activity of every lowered phase that has a launch, in phase order.
std::vector<PhaseActivity> exchange_activity(const ReportSource& source);

/// The physical tile of every logical tile of the K1472 board.
std::uint32_t physical_of(std::uint16_t logical);

}  // namespace zarn_report::detail
