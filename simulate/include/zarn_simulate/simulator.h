#pragma once
/// The functional simulator: runs a partitioned compilation's per-tile programs on a model of the
/// board and reads back what they computed.
///
/// Every tile has a byte image of its SRAM in which each byte is either written or not. The host
/// writes every input and weight into its home blocks (`LoadMap`), then the programs run phase by
/// phase: an exchange phase executes the tiles' instruction words (decoded and timed by the board's
/// timing model: every receive takes the words of the send its source tile issued at the receive's
/// cycle less the mux time, read from the sender's SRAM), a compute phase executes each tile's kernel
/// commands on its blocks (docs/partitioned.md gives each kernel's arithmetic). The first launch of
/// every round (an exchange phase that does not directly follow another, or that follows compute
/// steps) marks what the exchange window received since the last round as never written: every
/// staging copy ends with its round, so a transfer that did not happen reads as never written rather
/// than as an earlier round's data. At the end the host reads every output from its home blocks.
///
/// It takes the programs and their kernel blocks as lowered (addresses, not the planner's records);
/// only where the loader writes and reads comes from the schedule (`load_map`). Reads of bytes that
/// nothing wrote, writes outside the tile's windows, programs that break their shape, and outputs
/// that differ from the host evaluation are findings that name the phase, tile, tensor and block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/layout.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_image.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_exchange/topology.h"

namespace zarn_simulate {

/// One block the host writes before the run or reads after it.
struct LoadBlock {
  zarn_compiler::TensorId tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  zarn_compiler::BlockRect rect;

  friend bool operator==(const LoadBlock&, const LoadBlock&) = default;
};

/// Where the host writes the values of inputs and weights, and where it reads the outputs.
struct LoadMap {
  std::vector<LoadBlock> inputs;
  std::vector<LoadBlock> outputs;

  friend bool operator==(const LoadMap&, const LoadMap&) = default;
};

/// The SRAM windows a tile may write: the exchange window (staging) and the data window (homes).
struct Windows {
  std::uint32_t exchange_base = 0x50000;
  std::uint32_t exchange_limit = 0x58000;
  std::uint32_t data_base = 0x58000;
  std::uint32_t data_limit = 0xE0000;

  friend bool operator==(const Windows&, const Windows&) = default;
};

/// The home blocks of the graph's inputs, weights and outputs in a partitioned schedule, after
/// checking the schedule against the graph: one layout per tensor whose blocks lie inside it, never
/// overlap and cover it; every home copy inside the data window and every staging copy inside the
/// exchange window; every run inside the home copy it reads and the staging copy it writes; every
/// kernel block inside its tensor and the copy it lies in. Fails with a message naming the first
/// problem (a schedule that is not partitioned is one).
std::expected<LoadMap, std::string> load_map(const zarn_compiler::Graph& graph, const zarn_compiler::Schedule& schedule,
                                             const Windows& windows = {});

/// One problem the run met.
struct Finding {
  /// The schedule's phase index, where one is known.
  std::optional<std::size_t> phase;
  std::optional<std::uint16_t> tile;
  std::optional<zarn_compiler::TensorId> tensor;
  std::optional<zarn_compiler::BlockRect> block;
  /// "program", "exchange", "compute", "load" or "output".
  std::string check;
  std::string message;

  friend bool operator==(const Finding&, const Finding&) = default;
};

/// At most this many findings are kept; one more says how many were left out.
inline constexpr std::size_t kMaxFindings = 64;

/// How one output compares with the host evaluation.
struct OutputComparison {
  zarn_compiler::TensorId tensor = 0;
  bool identical = false;
  /// Elements that differ (bit patterns, so -0.0 and +0.0 differ and equal NaNs agree).
  std::uint64_t differing = 0;
  double largest_absolute = 0.0;
  /// |simulated - evaluated| / |evaluated|, over elements whose evaluated value is not 0.
  double largest_relative = 0.0;

  friend bool operator==(const OutputComparison&, const OutputComparison&) = default;
};

/// What a run did.
struct Simulation {
  /// Every output read back (an output listed twice appears once).
  zarn_compiler::TensorValues outputs;
  std::vector<Finding> findings;
  std::size_t exchange_phases = 0;
  std::size_t kernel_commands = 0;
  std::uint64_t words_moved = 0;

  friend bool operator==(const Simulation&, const Simulation&) = default;
};

/// Runs `programs` (one per tile, as `Schedule::lower_tile_programs` returns them) with `values`
/// for every tensor `zarn_compiler::value_tensors(graph)` names. Never fails: what goes wrong is a
/// finding. `values` must hold every needed tensor with its shape (the caller checks them, as
/// `evaluate` does); a missing one is a "load" finding.
Simulation simulate(const zarn_compiler::Graph& graph, std::span<const zarn_compiler::LoweredTileProgram> programs,
                    const LoadMap& load, const zarn_compiler::TensorValues& values,
                    const zarn_exchange::Topology& topology, const Windows& windows = {});

/// The host blocks of `images`: every tile's loads as inputs and its reads as outputs, in tile order.
LoadMap load_map(const zarn_compiler::TileImages& images);

/// Runs `images` as the board would: every tile's code is written into its SRAM at its address (a
/// later write that reaches it is a finding), its program is read from there
/// (`decode_tile_program`; a tile whose code cannot be read runs nothing, with a "program" finding),
/// the host writes `values` into the loads' blocks (each checked against the graph) and reads the
/// outputs from the reads' blocks, with the windows the images carry. Never fails.
Simulation simulate(const zarn_compiler::Graph& graph, const zarn_compiler::TileImages& images,
                    const zarn_compiler::TensorValues& values, const zarn_exchange::Topology& topology);

/// Compares the simulated outputs with `expected` (the host evaluation), one entry per output in the
/// graph's order (a tensor listed twice once), and adds an "output" finding for each output that
/// differs, naming its first differing element and the tile whose block holds it.
std::vector<OutputComparison> compare_outputs(const zarn_compiler::Graph& graph, const LoadMap& load,
                                              Simulation& simulation, const zarn_compiler::TensorValues& expected);

/// "phase 12, tile 3, tensor 5 [0..4, 0..64): compute: <message>"; the parts not set are left out.
std::string to_string(const Finding& finding);

}  // namespace zarn_simulate
