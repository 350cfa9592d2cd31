#pragma once
// The tiles that compute in a compute phase, and the command that names its kernel: a partitioned
// phase gives a tile several commands, and copy steps before the operation's own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn_compiler/schedule.h"

namespace zarn_report::detail {

inline std::size_t compute_tiles(const zarn_compiler::Phase::Compute& phase) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(phase.commands.size());
  for (const auto& command : phase.commands) tiles.push_back(command.tile);
  std::sort(tiles.begin(), tiles.end());
  return static_cast<std::size_t>(std::unique(tiles.begin(), tiles.end()) - tiles.begin());
}

/// The first command that runs the operation's kernel (not a copy step), or null.
inline const zarn_compiler::KernelCommand* kernel_command(const zarn_compiler::Phase::Compute& phase) {
  for (const auto& command : phase.commands) {
    if (!command.blocks || command.blocks->step == zarn_compiler::KernelStep::Compute) return &command;
  }
  return nullptr;
}

}  // namespace zarn_report::detail
