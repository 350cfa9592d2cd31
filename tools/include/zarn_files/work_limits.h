#pragma once
/// How much a compilation or a lowering will make, counted before it runs, so that zarnc can refuse
/// work that a small file would otherwise turn into gigabytes.
///
/// A graph file of a few hundred bytes can name a tensor of 10^16 elements, and a tile count of
/// 65535 spreads every large tensor over all tiles: one home region per tile per tensor, one kernel
/// command per tile per operation, one program step per tile per exchange phase. The counts below
/// follow the layout and transfer rules exactly where that is cheap and bound them from above
/// otherwise; every record they count costs memory in the libraries and again in the files zarnc
/// writes. docs/robustness.md has the limits and why.

#include <cstddef>
#include <cstdint>

#include "zarn_compiler/graph.h"
#include "zarn_compiler/schedule.h"

namespace zarn_files {

/// Records each stage makes.
struct Work {
  /// Home and staging regions, transfers and kernel commands of the schedule.
  std::uint64_t schedule = 0;
  /// Encoded commands over all tiles (each tile's end command included).
  std::uint64_t commands = 0;
  /// Multicast rows of the exchange lowering (at most a sender and a receiver row per transfer).
  std::uint64_t exchanges = 0;
  /// Steps of the per-tile programs: one per tile per exchange phase, one per kernel command.
  std::uint64_t programs = 0;

  std::uint64_t total() const { return schedule + commands + exchanges + programs; }
  friend bool operator==(const Work&, const Work&) = default;
};

/// Bytes one record of each stage takes at most. Measured on encoder layers from the default to
/// sequence 512, hidden 1024 and feed-forward 4096 over 1472 tiles (docs/robustness.md gives the
/// figures) and rounded up with room to spare.
struct RecordBytes {
  std::uint64_t schedule = 0;
  std::uint64_t commands = 0;
  std::uint64_t exchanges = 0;
  std::uint64_t programs = 0;
  friend bool operator==(const RecordBytes&, const RecordBytes&) = default;
};

/// In memory, as the libraries hold the results (at most 120, 70, 330 and 230 bytes measured).
inline constexpr RecordBytes kMemoryPerRecord{.schedule = 160, .commands = 80, .exchanges = 400, .programs = 320};
/// Written: the JSON documents and the command files of `-o` (at most 215, 32, 200 and 310 bytes
/// measured).
inline constexpr RecordBytes kFilePerRecord{.schedule = 320, .commands = 32, .exchanges = 400, .programs = 480};

/// Most memory one zarnc run may hold in its results: 8 GiB, a third of these 24 GiB machines. A
/// stack of 24 BERT-large layers (sequence 512, hidden 1024, feed-forward 4096) over 1472 tiles
/// holds about 0.4 GiB by this estimate (2.3 million records).
inline constexpr std::uint64_t kMaxRunMemoryBytes = std::uint64_t{8} << 30;
/// Most bytes of files one zarnc run may write with `-o`: 16 GiB.
inline constexpr std::uint64_t kMaxOutputBytes = std::uint64_t{16} << 30;

/// The records of `work` weighed by `bytes` (saturating at 2^64 - 1).
std::uint64_t estimated_bytes(const Work& work, const RecordBytes& bytes);

/// Tiles of the board the lowerings target; a larger tile count fails the exchange lowering at once.
inline constexpr std::uint64_t kBoardTiles = 1472;

/// The work of compiling `graph` with `options` and lowering the schedule, from the layouts the
/// tensors will get and the transfers the operations will need. Records of operations whose ids do
/// not name tensors (which validation rejects) are not counted; a tile count of 0 (which the options
/// check rejects) counts nothing.
Work compile_work(const zarn_compiler::Graph& graph, const zarn_compiler::CompilerOptions& options);

/// The work of lowering `schedule` (its `schedule` member counts the records it already holds).
Work lowering_work(const zarn_compiler::Schedule& schedule);

}  // namespace zarn_files
