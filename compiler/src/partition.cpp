// The partitioned layout mode. Every tensor is split into blocks of its two-dimensional view (a
// grid of row ranges by column ranges, one cell per tile); every operation is split into steps,
// each of which computes one rectangle of its output on the tile that holds it, from operand
// rectangles that are either inside the tile's own blocks (read in place) or gathered into a
// staging copy by the exchange phase just before (runs of whole words from the tiles that hold
// them; a piece the tile holds itself is copied in by a copy step). Steps are packed into rounds
// (exchange, then compute) that fit the exchange window and one launch's cycles.

#include "partition.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "invariant.h"
#include "zarn_compiler/arithmetic.h"
#include "zarn_compiler/compile.h"
#include "zarn_compiler/cost_model.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/memory_plan.h"
#include "zarn_exchange/multicast.h"
#include "zarn_exchange/topology.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_compiler::detail {

namespace {

using zarn_platform::format;
using zarn_platform::overloaded;

constexpr std::uint32_t kElementBytes = 4;
constexpr std::uint32_t kAlignment = 16;
/// Cycles a receive costs beyond its words (the row's entry, routing and closing), rounded up from
/// the timing model's worst case on the board, and what a launch may spend before its last slot
/// starts (the last slot must start and receive by cycle 4095): the cost model's ranking and the
/// rounds' budgets use them; launches are timed exactly (`launch_cycles`).
constexpr std::uint64_t kRunOverhead = 300;
/// Rounds whose transfers the first ranking splits into more launches than this try the second too.
constexpr std::size_t kLaunchesBeforeSecondRanking = 8;
constexpr std::uint64_t kLaunchBudget = 3700;
/// What one tile may receive, and one tile send, in a round (its launches share the round's staging
/// window), in the same cycles.
constexpr std::uint64_t kRoundBudget = 3 * kLaunchBudget;
/// Longest run one send carries (one multicast moves at most 4148 words).
constexpr std::uint64_t kMaxRunWords = 4096;
/// A right operand that an operation computes is written in blocks of about this many words.
constexpr std::uint64_t kProducedBlockWords = 256;
/// Grids of matrix products start this many tiles apart per output tensor id (a prime, so that the
/// starts spread over any tile count).
constexpr std::uint64_t kGridStride = 389;
/// Matrix products aim at output column ranges of this many columns, unless the cost model chooses
/// (a product whose right operand nothing has laid out yet).
constexpr std::uint64_t kMatmulColumns = 64;
/// The column widths among which the cost model chooses a product's output grid.
constexpr std::array<std::uint64_t, 15> kCandidateColumns{4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};
/// A candidate grid may make at most this many steps per tile (K-chunks of its output blocks), so
/// that the plan stays small.
constexpr std::uint64_t kMaxProductStepsPerTile = 128;
/// How many of the grids the cost model ranks first are planned in full before one is chosen.
constexpr std::size_t kTrialGrids = 2;
/// Plans are halved down to kLeastHalvedTiles tiles, no further (a compilation for fewer tiles keeps
/// them all).
constexpr std::uint16_t kLeastHalvedTiles = 64;
/// Candidates the cost model finds more than this many times as costly as the cheapest are not planned.
constexpr std::uint64_t kTrialSpread = 2;
/// How many of the products summed across tiles the cost model ranks first are planned in full.
constexpr std::size_t kTrialSplits = 1;
/// What the kernel cost model charges a matrix product command (its defaults: a fixed cost, six
/// workers, two multiply-adds per worker per cycle), for choosing grids.
constexpr std::uint64_t kCommandCycles = 60;
constexpr std::uint64_t kWorkers = 6;
constexpr std::uint64_t kMultiplyAddsPerCycle = 2;
/// A stationary operand of a matrix product is held in blocks of about this many words.
constexpr std::uint64_t kStationaryBlockWords = 3072;

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

/// The two-dimensional view of a tensor.
struct View {
  std::uint64_t rows = 1;
  std::uint64_t columns = 1;
};

View view_of(const Tensor& tensor) {
  View view;
  if (tensor.shape.empty()) return view;
  view.columns = tensor.shape.back();
  for (std::size_t axis = 0; axis + 1 < tensor.shape.size(); ++axis) view.rows *= tensor.shape[axis];
  return view;
}

BlockRect rect(std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t column_begin, std::uint64_t column_end) {
  return BlockRect{static_cast<std::uint32_t>(row_begin), static_cast<std::uint32_t>(row_end),
                   static_cast<std::uint32_t>(column_begin), static_cast<std::uint32_t>(column_end)};
}

/// Whether a transpose is a matrix transpose of the input's two-dimensional view: it swaps the last
/// two axes and every axis before them has extent 1.
bool swaps_the_last_two_axes_only(const std::vector<std::size_t>& permutation, const std::vector<std::size_t>& shape) {
  const std::size_t rank = permutation.size();
  if (rank < 2 || permutation[rank - 2] != rank - 1 || permutation[rank - 1] != rank - 2) return false;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    if (permutation[axis] != axis || shape[axis] != 1) return false;
  }
  return true;
}

/// Kinds whose output element depends on the operands' elements at its own position only.
bool works_per_element(const OpKind& kind) {
  return is_binary_elementwise(kind) || std::holds_alternative<OpKind::Gelu>(kind.value) ||
         std::holds_alternative<OpKind::Unary>(kind.value) || std::holds_alternative<OpKind::Scale>(kind.value);
}

bool inside(const BlockRect& outer, const BlockRect& inner) {
  return inner.row_begin >= outer.row_begin && inner.row_end <= outer.row_end &&
         inner.column_begin >= outer.column_begin && inner.column_end <= outer.column_end;
}

std::optional<BlockRect> intersection(const BlockRect& left, const BlockRect& right) {
  const BlockRect shared{std::max(left.row_begin, right.row_begin), std::min(left.row_end, right.row_end),
                         std::max(left.column_begin, right.column_begin),
                         std::min(left.column_end, right.column_end)};
  if (shared.row_begin >= shared.row_end || shared.column_begin >= shared.column_end) return std::nullopt;
  return shared;
}

/// Part `index` of `count` nearly equal parts of `total` units: its first unit.
std::uint64_t split_point(std::uint64_t total, std::uint64_t count, std::uint64_t index) {
  return total * index / count;
}

std::vector<std::uint64_t> even_bounds(std::uint64_t total, std::uint64_t count, std::uint64_t unit = 1) {
  const std::uint64_t units = total / unit;
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t index = 0; index <= count; ++index) bounds.push_back(split_point(units, count, index) * unit);
  return bounds;
}

/// A tensor's blocks as a grid: row bounds by column bounds, one tile per cell, each tile at most one
/// cell.
struct Grid {
  std::vector<std::uint64_t> row_bounds;
  std::vector<std::uint64_t> column_bounds;
  /// Row-major, one per cell.
  std::vector<std::uint16_t> tiles;

  std::size_t row_cells() const { return row_bounds.size() - 1; }
  std::size_t column_cells() const { return column_bounds.size() - 1; }
  BlockRect cell(std::size_t row, std::size_t column) const {
    return rect(row_bounds[row], row_bounds[row + 1], column_bounds[column], column_bounds[column + 1]);
  }

  friend bool operator==(const Grid&, const Grid&) = default;
};

/// The cells of `bounds` that [begin, end) meets.
std::pair<std::size_t, std::size_t> cells_meeting(const std::vector<std::uint64_t>& bounds, std::uint64_t begin,
                                                  std::uint64_t end) {
  const auto first = std::upper_bound(bounds.begin(), bounds.end(), begin) - bounds.begin() - 1;
  const auto last = std::lower_bound(bounds.begin(), bounds.end(), end) - bounds.begin();
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

/// A tensor's layout while planning: its grid and, per tile, the cell it holds.
struct Placement {
  Grid grid;
  /// Per tile: the index of its cell in `grid.tiles`, or nothing.
  std::vector<std::optional<std::size_t>> cell_of_tile;

  std::optional<BlockRect> block_of(std::uint16_t tile) const {
    const auto& cell = cell_of_tile[tile];
    if (!cell) return std::nullopt;
    return grid.cell(*cell / grid.column_cells(), *cell % grid.column_cells());
  }
};

Placement make_placement(Grid grid, std::uint16_t tile_count) {
  Placement placement{std::move(grid), std::vector<std::optional<std::size_t>>(tile_count)};
  for (std::size_t cell = 0; cell < placement.grid.tiles.size(); ++cell) {
    auto& entry = placement.cell_of_tile[placement.grid.tiles[cell]];
    check_invariant(!entry, "a tile holds two blocks of one tensor");
    entry = cell;
  }
  return placement;
}

Layout to_layout(TensorId tensor, const Placement& placement, const View& view) {
  Layout layout{.tensor = tensor, .tiles = {}, .sharding = Sharding::Blocks, .alignment = kAlignment, .blocks = {}};
  const Grid& grid = placement.grid;
  for (std::size_t row = 0; row < grid.row_cells(); ++row) {
    for (std::size_t column = 0; column < grid.column_cells(); ++column) {
      layout.blocks.push_back(Block{grid.tiles[row * grid.column_cells() + column], grid.cell(row, column)});
    }
  }
  // Blocks in tile order, as a layout lists its tiles.
  std::sort(layout.blocks.begin(), layout.blocks.end(),
            [](const Block& left, const Block& right) { return left.tile < right.tile; });
  for (const Block& block : layout.blocks) layout.tiles.push_back(block.tile);
  if (grid.column_cells() == 1) {
    layout.sharding = Sharding::Rows;
  } else if (grid.row_cells() == 1 && view.rows > 0) {
    layout.sharding = Sharding::Columns;
  }
  return layout;
}

/// Where a tile holds the partial sums of a product summed across tiles: the rows and columns from
/// `origin_row` and `origin_column`, row-major with `row_stride` elements per row, from `offset`
/// bytes into its home copy of the product (after its block).
struct PartialRegion {
  std::uint16_t tile = 0;
  std::uint32_t offset = 0;
  std::uint32_t origin_row = 0;
  std::uint32_t origin_column = 0;
  std::uint32_t row_stride = 0;
  /// Which partial sum it is (its K-range's index), told apart from the others of the same rows.
  std::uint32_t index = 0;

  std::uint64_t offset_of(std::uint64_t row, std::uint64_t column) const {
    return offset + ((row - origin_row) * row_stride + (column - origin_column)) * 4;
  }
};

/// One rectangle an operand of a step needs, and where it is read from once resolved: the tensor's
/// home blocks, or a tile's partial sums.
struct Need {
  TensorId tensor = 0;
  BlockRect rect;
  std::optional<PartialRegion> partial{};
};

/// A step of an operation on one tile, before its operands are resolved.
struct StepPlan {
  std::uint16_t tile = 0;
  bool accumulate = false;
  BlockRect output;
  std::vector<Need> inputs;
  KernelStep step = KernelStep::Compute;
  /// Written into the tile's partial sums instead of its block.
  std::optional<PartialRegion> partial{};
};

/// A run of words one tile sends into another's staging copy.
struct Run {
  std::uint16_t source = 0;
  std::uint32_t source_offset = 0;
  /// From the start of the piece in the staging copy.
  std::uint32_t piece_offset = 0;
  std::uint32_t bytes = 0;
};

/// An operand rectangle gathered into the staging copy: the remote runs, and the part the tile
/// holds itself (copied in by a copy step).
struct StagedPiece {
  TensorId tensor = 0;
  BlockRect rect;
  /// 0 for a piece of the tensor's blocks; 1 + the index of the partial sums it is, else.
  std::uint32_t variant = 0;
  std::vector<Run> runs;
  std::optional<BlockRect> own_part;
  /// Receive cycles of the runs.
  std::uint64_t cost = 0;
};

/// A step with every operand resolved: in place in a home block, or a staged piece.
struct ResolvedStep {
  StepPlan plan;
  /// Per operand: the home block read in place, or the index of a piece in `pieces`.
  std::vector<std::variant<KernelBlock, std::size_t>> inputs;
  std::vector<StagedPiece> pieces;
};

using PieceKey = std::tuple<TensorId, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

PieceKey piece_key(const StagedPiece& piece) {
  return {piece.tensor, piece.variant, piece.rect.row_begin, piece.rect.row_end, piece.rect.column_begin,
          piece.rect.column_end};
}

/// Where one tile's staged pieces of a round lie.
struct TileRound {
  std::map<PieceKey, std::uint32_t> piece_offsets;
  std::map<TensorId, std::uint64_t> staged_bytes;
  std::uint64_t receive_cost = 0;
  std::vector<std::size_t> steps;
  bool any = false;
};

/// How a product is planned: its output grid, and, when summed across tiles, its K-ranges (one per
/// row range of the grid; empty otherwise).
struct ProductChoice {
  Grid grid;
  std::vector<std::uint64_t> split;

  friend bool operator==(const ProductChoice&, const ProductChoice&) = default;
};

}  // namespace

/// The cycles of the launch the lowering makes of `transfers` on the board: its slots in colour
/// order, each starting the cycle after every row of the slot before it ends (the first at 0), each
/// group sent at the earliest cycle at which no receiver's event falls before the slot's start, a
/// sender's row lasting until its send ends (at least 6 cycles), a receiver's until the receive
/// cycle plus the words plus twice its board row plus 58. Nothing when the groups cannot be
/// coloured or a send or a receive would fall after cycle 4095. On more tiles than the board has
/// (which the lowering refuses), each slot as long as its longest run plus kRunOverhead, all but
/// the last within kLaunchBudget.
std::optional<std::uint64_t> launch_cycles(const std::vector<Transfer>& transfers, std::uint16_t tile_count) {
  if (transfers.empty()) return 0;
  const auto groups = group_transfers(transfers);
  const auto adjacency = exchange_conflict_graph(groups);
  const auto coloring = color_exchange_groups(groups, adjacency);
  if (!coloring) return std::nullopt;
  std::vector<std::vector<std::size_t>> slots(coloring->color_count);
  for (std::size_t index = 0; index < groups.size(); ++index) slots[coloring->colors[index]].push_back(index);
  if (tile_count > zarn_exchange::K1472_TILE_COUNT) {
    std::uint64_t cycles = 0;
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      std::uint64_t longest = 0;
      for (const std::size_t index : slots[slot]) longest = std::max<std::uint64_t>(longest, groups[index].bytes / kElementBytes);
      if (slot + 1 == slots.size() && cycles > kLaunchBudget) return std::nullopt;
      cycles += longest + kRunOverhead;
    }
    return cycles;
  }
  constexpr std::int64_t kLastCycle = zarn_exchange::MAX_MULTICAST_CYCLE;
  std::int64_t horizon = 0;
  for (const auto& slot : slots) {
    const std::int64_t offset = horizon == 0 ? 0 : horizon + 1;
    std::int64_t slot_end = horizon;
    for (const std::size_t index : slot) {
      const PendingGroup& group = groups[index];
      const std::uint32_t source = zarn_exchange::k1472_logical_to_physical(group.source);
      const std::int64_t words = group.bytes / kElementBytes;
      std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
      std::int32_t highest = std::numeric_limits<std::int32_t>::min();
      for (const std::uint16_t destination : group.destinations) {
        const std::int32_t mux = zarn_exchange::time_to_mux(source, zarn_exchange::k1472_logical_to_physical(destination));
        lowest = std::min(lowest, mux);
        highest = std::max(highest, mux);
      }
      const std::int64_t start = std::max<std::int64_t>(-lowest, 0) + offset;
      if (start > kLastCycle || start + highest > kLastCycle) return std::nullopt;
      slot_end = std::max(slot_end, std::max<std::int64_t>(start + words, 6));
      for (const std::uint16_t destination : group.destinations) {
        const std::uint32_t physical = zarn_exchange::k1472_logical_to_physical(destination);
        const std::int64_t receive = start + zarn_exchange::time_to_mux(source, physical);
        const std::int64_t board_row = physical >> 6U;
        slot_end = std::max<std::int64_t>(slot_end, receive + words + 2 * board_row + 58);
      }
    }
    horizon = slot_end;
  }
  return static_cast<std::uint64_t>(horizon);
}

namespace {

/// The planner's cycles of `phases`: each launch its cycles (`launch_cycles`), each compute phase its
/// slowest tile under the default kernel cost model.
std::uint64_t phases_cycles(std::span<const Phase> phases, std::uint16_t tile_count) {
  std::uint64_t cycles = 0;
  std::vector<std::uint64_t> tile_cycles(tile_count, 0);
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      const auto launch = launch_cycles(exchange->transfers, tile_count);
      if (!launch) return std::numeric_limits<std::uint64_t>::max();
      cycles += *launch;
      continue;
    }
    std::fill(tile_cycles.begin(), tile_cycles.end(), 0);
    for (const KernelCommand& command : std::get<Phase::Compute>(phase.value).commands) {
      if (command.tile < tile_count) tile_cycles[command.tile] += kernel_cycles(command, ComputeCostModel{}).value_or(0);
    }
    if (!tile_cycles.empty()) cycles += *std::max_element(tile_cycles.begin(), tile_cycles.end());
  }
  return cycles;
}

class Planner {
 public:
  /// `choose`: the cost model chooses each product's plan; otherwise every product gathers on
  /// 64-column grids.
  Planner(const Graph& graph, const CompilerOptions& options, bool choose = true)
      : choose_(choose),
        graph_(graph),
        tile_count_(options.tile_count),
        window_(options.exchange_limit - options.exchange_base),
        data_window_(options.data_limit - options.data_base),
        placements_(graph.tensors.size()),
        pins_(options.strategies),
        last_reader_(graph.tensors.size(), 0) {
    for (const Tensor& tensor : graph.tensors) views_.push_back(view_of(tensor));
    for (const Op& op : graph.ops) {
      for (const TensorId input : op.inputs) last_reader_[input] = std::max(last_reader_[input], op.id);
      last_reader_[op.output] = std::max(last_reader_[op.output], op.id);
    }
    for (const TensorId output : graph.outputs) last_reader_[output] = std::numeric_limits<OpId>::max();
  }

  CompileResult<PartitionedPlan> run(std::uint64_t max_records) {
    for (const Tensor& tensor : graph_.tensors) {
      const View& view = views_[tensor.id];
      if (view.rows > std::numeric_limits<std::uint32_t>::max() ||
          view.columns > std::numeric_limits<std::uint32_t>::max()) {
        return memory_error(format("{}: {} rows of {} columns are more than a partitioned layout addresses",
                                   tensor.name, view.rows, view.columns));
      }
    }
    for (const Op& op : graph_.ops) {
      if (auto problem = shape_rule_problem(graph_, op)) {
        return graph_error(format("{}: a partitioned layout needs the builder's shapes: {}", op.name, *problem));
      }
    }
    if (auto pinned = find_pins(); !pinned) return std::unexpected(std::move(pinned.error()));
    // Only the operations some output depends on run: nothing would read what the others compute.
    std::vector<bool> needed(graph_.tensors.size(), false);
    for (const TensorId output : graph_.outputs) needed[output] = true;
    for (const Op& op : std::ranges::reverse_view(graph_.ops)) {
      if (!needed[op.output]) continue;
      for (const TensorId input : op.inputs) needed[input] = true;
    }
    std::uint64_t records = 0;
    for (const Op& op : graph_.ops) {
      if (!needed[op.output]) continue;
      const std::size_t first_phase = phases_.size();
      auto planned = plan_operation(op);
      if (!planned) return std::unexpected(std::move(planned.error()));
      // Stop a plan too large to hold as soon as it passes the bound.
      for (std::size_t index = first_phase; index < phases_.size(); ++index) {
        if (const auto* exchange = std::get_if<Phase::Exchange>(&phases_[index].value)) {
          records += exchange->transfers.size() + tile_count_;
        } else {
          records += std::get<Phase::Compute>(phases_[index].value).commands.size();
        }
      }
      if (records > max_records) {
        return graph_error(format("{}: too large for a partitioned layout: the plan would make {} records (transfers, "
                                  "kernel commands and one program step per tile per exchange phase) by the end of "
                                  "this operation; at most {}",
                                  op.name, records, max_records));
      }
    }
    PartitionedPlan plan;
    for (const Tensor& tensor : graph_.tensors) {
      if (!placements_[tensor.id]) placements_[tensor.id] = default_rows(tensor.id, 1);
      plan.layouts.push_back(to_layout(tensor.id, placed(placements_[tensor.id]), views_[tensor.id]));
    }
    for (const Layout& layout : plan.layouts) {
      const Tensor& tensor = graph_.tensors[layout.tensor];
      for (const Block& block : layout.blocks) {
        const std::uint64_t bytes = block.rect.elements() * kElementBytes;
        if (bytes > std::numeric_limits<std::uint32_t>::max() - kAlignment) {
          return memory_error(per_tile_size_message(tensor.name, bytes));
        }
      }
    }
    plan.phases = std::move(phases_);
    plan.home_extra = std::move(home_extra_);
    return plan;
  }

 private:
  // Layouts.

  /// Whole rows in `granule`-row units over as many tiles as there are units (at most the tile
  /// count), from the next tile of the rotation.
  Placement default_rows(TensorId tensor, std::uint64_t granule) {
    const View& view = views_[tensor];
    const std::uint64_t units = std::max<std::uint64_t>(view.rows / granule, 1);
    const std::uint64_t count = std::min<std::uint64_t>(units, tile_count_);
    Grid grid{even_bounds(view.rows, count, units == 1 ? view.rows : granule), {0, view.columns}, {}};
    if (units == 1) grid.row_bounds = {0, view.rows};
    for (std::size_t cell = 0; cell < grid.row_cells(); ++cell) grid.tiles.push_back(next_tile());
    return make_placement(std::move(grid), tile_count_);
  }

  std::uint16_t next_tile() {
    const std::uint16_t tile = cursor_;
    cursor_ = static_cast<std::uint16_t>((std::size_t{cursor_} + 1) % tile_count_);
    return tile;
  }

  const Placement& placement(TensorId tensor, std::uint64_t granule = 1) {
    auto& entry = placements_[tensor];
    if (!entry) entry = default_rows(tensor, granule);
    return placed(entry);
  }

  /// A placement made earlier in the walk (every operand and output has one by then).
  static const Placement& placed(const std::optional<Placement>& entry) {
    if (!entry) invariant_broken("a tensor without a layout");
    return *entry;
  }

  /// The block `tile` holds of a placement it is known to hold one of.
  static BlockRect own_block(const Placement& placement, std::uint16_t tile) {
    const auto block = placement.block_of(tile);
    if (!block) invariant_broken("a step on a tile without its block");
    return *block;
  }

  /// Rows whole, in `granule` units: the operand's own placement when it already is, else rows.
  Placement rows_like(TensorId operand, TensorId output, std::uint64_t granule) {
    const Placement& source = placement(operand, granule);
    const bool whole_rows = source.grid.column_cells() == 1 &&
                            std::all_of(source.grid.row_bounds.begin(), source.grid.row_bounds.end(),
                                        [&](std::uint64_t bound) { return bound % granule == 0; });
    if (whole_rows && views_[operand].rows == views_[output].rows) return source;
    return default_rows(output, granule);
  }

  // Pinned strategies.

  /// The operations every pin names: each names at least one operation, every operation of that
  /// name a matrix product, and no name twice.
  CompileResult<void> find_pins() {
    std::set<std::string_view> names;
    for (const StrategyPin& pin : pins_) {
      const std::string text = product_strategy_text(pin.strategy);
      if (!names.insert(pin.operation).second) {
        return graph_error(format("{}: more than one strategy pinned", pin.operation));
      }
      bool found = false;
      for (const Op& op : graph_.ops) {
        if (op.name != pin.operation) continue;
        if (!std::holds_alternative<OpKind::MatMul>(op.kind.value)) {
          return graph_error(format("{}: strategy {} cannot be kept: a {} takes no strategy, only matrix products (matmul) do",
                                    op.name, text, operation_name(op.kind)));
        }
        pinned_[op.id] = pin.strategy;
        found = true;
      }
      if (!found) return graph_error(format("{}: strategy {} pinned, but the graph has no operation of this name", pin.operation, text));
    }
    return {};
  }

  /// The plan a pinned product takes, when its strategy chooses the output grid here (`nullopt`:
  /// no pin, or a gathering width that `produced_width` gives); a pin that cannot be kept fails
  /// saying why.
  CompileResult<std::optional<ProductChoice>> pinned_choice(const Op& op) {
    const auto pin = pinned_.find(op.id);
    if (pin == pinned_.end()) return std::nullopt;
    const ProductStrategy& strategy = pin->second;
    const auto refuse = [&](const std::string& why) {
      return graph_error(format("{}: strategy {} cannot be kept: {}", op.name, product_strategy_text(strategy), why));
    };
    const TensorId left = op.inputs[0];
    const TensorId right = op.inputs[1];
    if (consumer_grid(op.output)) {
      const bool per_batch = std::any_of(graph_.ops.begin(), graph_.ops.end(), [&](const Op& reader) {
        return std::holds_alternative<OpKind::BatchMatMul>(reader.kind.value) &&
               std::find(reader.inputs.begin(), reader.inputs.end(), op.output) != reader.inputs.end();
      });
      return refuse(per_batch ? "its output is an operand of a later product per batch, which sets the output's blocks"
                              : "its output is the right operand of a later product, which sets the output's blocks");
    }
    (void)placement(left);
    const std::uint64_t m = views_[left].rows;
    const std::uint64_t k = views_[left].columns;
    const std::uint64_t n = views_[right].columns;
    const bool split = strategy.kind == ProductStrategy::Kind::Split;
    if (placements_[right]) {
      if (split) {
        return refuse(format("its right operand {} is laid out before it (computed, or read by an earlier operation); a "
                             "product summed across tiles holds a right operand that nothing else lays out",
                             graph_.tensors[right].name));
      }
      return std::nullopt;
    }
    if (!split) return ProductChoice{output_grid(op.output, m, n, strategy.count), {}};
    const std::uint64_t most = std::min<std::uint64_t>({m, k, tile_count_});
    if (strategy.count > most) {
      return refuse(format("{} K-ranges need at least as many rows, K and tiles; this product has {} rows, K {} and "
                           "{} tiles",
                           strategy.count, m, k, tile_count_));
    }
    const std::uint64_t column_cells = std::min<std::uint64_t>(n, tile_count_ / strategy.count);
    return ProductChoice{split_grid(op.output, m, n, strategy.count, column_cells),
                         k_groups(placed(placements_[left]), k, strategy.count)};
  }

  // Operations.

  CompileResult<void> plan_operation(const Op& op) {
    std::vector<StepPlan> steps;
    std::vector<std::vector<StepPlan>> sums;
    const TensorId out = op.output;
    const auto whole_blocks = [&](const Placement& placement, auto&& make) {
      const Grid& grid = placement.grid;
      for (std::size_t row = 0; row < grid.row_cells(); ++row) {
        for (std::size_t column = 0; column < grid.column_cells(); ++column) {
          make(grid.tiles[row * grid.column_cells() + column], grid.cell(row, column));
        }
      }
    };
    const auto same_rect_inputs = [&](std::uint16_t tile, const BlockRect& block) {
      StepPlan step{.tile = tile, .accumulate = false, .output = block, .inputs = {}};
      for (const TensorId input : op.inputs) step.inputs.push_back(Need{input, block});
      steps.push_back(std::move(step));
    };

    std::optional<ProductChoice> pinned;
    if (std::holds_alternative<OpKind::MatMul>(op.kind.value)) {
      auto chosen = pinned_choice(op);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      pinned = std::move(*chosen);
    }
    std::visit(overloaded{
                   [&](const OpKind::MatMul&) {
                     choice_ = std::move(pinned);
                     const bool open = !pinned_.contains(op.id) && !consumer_grid(out) && !placements_[op.inputs[1]];
                     if (choose_ && open) (void)choose_product_grid(op);
                     plan_matmul(op, steps, sums);
                   },
                   [&](const OpKind::BatchMatMul&) { plan_batch_matmul(op, steps); },
                   [&](const OpKind::LayerNorm&) {
                     for (const TensorId input : op.inputs) (void)placement(input);
                     placements_[out] = rows_like(op.inputs[0], out, 1);
                     // Gamma and beta: the output block's columns of their one row.
                     whole_blocks(placed(placements_[out]), [&](std::uint16_t tile, const BlockRect& block) {
                       StepPlan step{.tile = tile, .accumulate = false, .output = block, .inputs = {Need{op.inputs[0], block}}};
                       for (std::size_t operand = 1; operand < op.inputs.size(); ++operand) {
                         step.inputs.push_back(Need{op.inputs[operand], rect(0, 1, block.column_begin, block.column_end)});
                       }
                       steps.push_back(std::move(step));
                     });
                   },
                   [&](const OpKind::Reduce&) {
                     (void)placement(op.inputs[0]);
                     placements_[out] = default_rows(out, 1);
                     whole_blocks(placed(placements_[out]), [&](std::uint16_t tile, const BlockRect& block) {
                       steps.push_back(StepPlan{.tile = tile, .accumulate = false, .output = block,
                                                .inputs = {Need{op.inputs[0], reduction_sources(op, block)}}});
                     });
                   },
                   [&](const OpKind::Softmax& softmax) {
                     const std::uint64_t granule = softmax_granule(graph_.tensors[out].shape, softmax.axis);
                     placements_[out] = rows_like(op.inputs[0], out, granule);
                     whole_blocks(placed(placements_[out]), same_rect_inputs);
                   },
                   [&](const OpKind::Transpose& transpose) { plan_rearrangement(op, &transpose.permutation, steps); },
                   [&](const OpKind::Reshape&) { plan_rearrangement(op, nullptr, steps); },
                   [&](const OpKind::Broadcast&) { plan_rearrangement(op, nullptr, steps); },
                   // Every other kind works element by element.
                   [&](const auto&) { elementwise(op, steps, same_rect_inputs, whole_blocks); },
               },
               op.kind.value);
    if (auto planned = schedule_steps(op, steps); !planned) return planned;
    for (const auto& level : sums) {
      if (auto planned = schedule_steps(op, level); !planned) return planned;
    }
    return {};
  }

  static std::uint64_t softmax_granule(const std::vector<std::size_t>& shape, std::size_t axis) {
    std::uint64_t granule = 1;
    for (std::size_t later = axis; later + 1 < shape.size(); ++later) granule *= shape[later];
    return std::max<std::uint64_t>(granule, 1);
  }

  template <typename SameRect, typename WholeBlocks>
  void elementwise(const Op& op, std::vector<StepPlan>& steps, SameRect&& same_rect_inputs, WholeBlocks&& whole_blocks) {
    const Placement first = placement(op.inputs[0]);
    // A second operand laid out by nothing yet takes the first one's blocks.
    for (const TensorId input : op.inputs) {
      if (!placements_[input]) placements_[input] = first;
    }
    Placement chosen = first;
    // Unless a consumer needs whole rows, the output takes the blocks of the operand with which the
    // operation's rounds cost least (planned in full; the first of equals).
    if (!has_row_consumer(op.output)) {
      std::optional<std::uint64_t> cheapest;
      const std::size_t start = phases_.size();
      const std::uint16_t cursor = cursor_;
      for (const TensorId input : op.inputs) {
        const Placement candidate = placed(placements_[input]);
        if (cheapest && candidate.grid == chosen.grid) continue;
        placements_[op.output] = candidate;
        steps.clear();
        whole_blocks(candidate, same_rect_inputs);
        if (schedule_steps(op, steps).has_value()) {
          const std::uint64_t cycles = planned_cycles(start);
          if (!cheapest || cycles < *cheapest) {
            cheapest = cycles;
            chosen = candidate;
          }
        }
        phases_.resize(start);
        cursor_ = cursor;
      }
      steps.clear();
    }
    placements_[op.output] = chosen;
    whole_blocks(placed(placements_[op.output]), same_rect_inputs);
  }

  /// Output blocks of row ranges by column ranges: about kMatmulColumns columns per range, as many
  /// row ranges as the tiles allow. The left operand comes whole-row (gathered); a right operand
  /// that nothing has laid out yet is held in blocks of about kStationaryBlockWords words of K rows by
  /// the output's column ranges, spread over the tiles of its column range.
  void plan_matmul(const Op& op, std::vector<StepPlan>& steps, std::vector<std::vector<StepPlan>>& sums) {
    const TensorId left = op.inputs[0];
    const TensorId right = op.inputs[1];
    const std::uint64_t m = views_[left].rows;
    const std::uint64_t k = views_[left].columns;
    const std::uint64_t n = views_[right].columns;
    const auto forced = consumer_grid(op.output);
    // The left operand, when nothing has laid it out yet, is laid out in rows.
    (void)placement(left);
    Grid grid;
    if (forced) {
      grid = *forced;
    } else if (placements_[right]) {
      grid = output_grid(op.output, m, n, produced_width(op));
    } else if (choice_) {
      if (!choice_->split.empty()) {
        plan_split_product(op, choice_->grid, choice_->split, steps, sums);
        return;
      }
      grid = choice_->grid;
    } else {
      grid = output_grid(op.output, m, n, kMatmulColumns);
    }
    placements_[op.output] = make_placement(grid, tile_count_);

    if (!placements_[right]) {
      placements_[right] = make_placement(
          stationary_grid(grid, k, kStationaryBlockWords, &placed(placements_[left]).grid.column_bounds), tile_count_);
    }

    // K is cut where the operands' blocks are cut, so that most pieces are whole runs.
    std::set<std::uint64_t> cuts{0, k};
    for (const std::uint64_t bound : placed(placements_[right]).grid.row_bounds) cuts.insert(bound);
    for (const std::uint64_t bound : placed(placements_[left]).grid.column_bounds) cuts.insert(bound);
    const std::vector<std::uint64_t> k_bounds(cuts.begin(), cuts.end());
    for (std::size_t row = 0; row < grid.row_cells(); ++row) {
      for (std::size_t column = 0; column < grid.column_cells(); ++column) {
        const BlockRect block = grid.cell(row, column);
        for (std::size_t chunk = 0; chunk + 1 < k_bounds.size(); ++chunk) {
          steps.push_back(StepPlan{
              .tile = grid.tiles[row * grid.column_cells() + column],
              .accumulate = chunk > 0,
              .output = block,
              .inputs = {Need{left, rect(block.row_begin, block.row_end, k_bounds[chunk], k_bounds[chunk + 1])},
                         Need{right, rect(k_bounds[chunk], k_bounds[chunk + 1], block.column_begin, block.column_end)}}});
        }
      }
    }
  }

  /// A product summed across tiles. Its weight is held where it is used: tile (g, c) of `grid` holds
  /// the block of K-range g by column range c and computes, in its home copy after its block, the
  /// partial sums of all rows for column range c over K-range g (increasing k from +0.0, in chunks cut
  /// where the left operand's blocks are cut). Then the partial sums are added (`sums`, one list per
  /// level, each planned in later rounds than the one before):
  /// - over a power of two of K-ranges, pairwise: at level l the tiles of groups g and g xor 2^(l-1)
  ///   hold the same rows' sums of their halves of the ranges; each keeps half of those rows (the
  ///   lower half where bit l-1 of g is 0) and adds the other's partial sums of them onto its own.
  ///   At the last level each tile copies its own and adds the other's into its output block, which
  ///   is row block reverse_bits(g) (`pairwise_row`);
  /// - else in K-range order: each output block copies the first range's sums and adds the later
  ///   ones.
  void plan_split_product(const Op& op, const Grid& grid, const std::vector<std::uint64_t>& k_bounds,
                          std::vector<StepPlan>& steps, std::vector<std::vector<StepPlan>>& sums) {
    const TensorId left = op.inputs[0];
    const TensorId right = op.inputs[1];
    const TensorId out = op.output;
    const std::uint64_t m = views_[left].rows;
    const std::size_t groups = grid.row_cells();
    const std::size_t columns = grid.column_cells();
    const bool pairwise = std::has_single_bit(groups);
    const auto levels = static_cast<std::size_t>(std::countr_zero(groups));
    // Output row block i on the tile of group pairwise_row(i) (its own inverse).
    Grid output = grid;
    if (pairwise) {
      for (std::size_t row = 0; row < groups; ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
          output.tiles[row * columns + column] = grid.tiles[pairwise_row(row, levels) * columns + column];
        }
      }
    }
    placements_[out] = make_placement(output, tile_count_);
    placements_[right] = make_placement(Grid{k_bounds, grid.column_bounds, grid.tiles}, tile_count_);
    const Placement& lhs = placed(placements_[left]);
    std::vector<PartialRegion> regions;
    for (std::size_t group = 0; group < groups; ++group) {
      for (std::size_t column = 0; column < columns; ++column) {
        const std::uint16_t tile = grid.tiles[group * columns + column];
        const BlockRect block = grid.cell(pairwise ? pairwise_row(group, levels) : group, column);
        regions.push_back(PartialRegion{.tile = tile,
                                        .offset = static_cast<std::uint32_t>(align_up(block.elements() * kElementBytes, kAlignment)),
                                        .origin_row = 0,
                                        .origin_column = block.column_begin,
                                        .row_stride = block.columns(),
                                        .index = static_cast<std::uint32_t>(group)});
        home_extra_[{out, tile}] = m * block.columns() * kElementBytes;
        const auto chunks = group_chunks(lhs, k_bounds[group], k_bounds[group + 1]);
        for (std::size_t chunk = 0; chunk + 1 < chunks.size(); ++chunk) {
          steps.push_back(StepPlan{.tile = tile,
                                   .accumulate = chunk > 0,
                                   .output = rect(0, m, block.column_begin, block.column_end),
                                   .inputs = {Need{left, rect(0, m, chunks[chunk], chunks[chunk + 1])},
                                              Need{right, rect(chunks[chunk], chunks[chunk + 1], block.column_begin,
                                                               block.column_end)}},
                                   .step = KernelStep::Compute,
                                   .partial = regions.back()});
        }
      }
    }
    if (!pairwise) {
      sums.emplace_back();
      for (std::size_t row = 0; row < groups; ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
          const BlockRect block = grid.cell(row, column);
          if (block.elements() == 0) continue;
          for (std::size_t group = 0; group < groups; ++group) {
            sums.back().push_back(StepPlan{.tile = grid.tiles[row * columns + column],
                                           .accumulate = false,
                                           .output = block,
                                           .inputs = {Need{out, block, regions[group * columns + column]}},
                                           .step = group == 0 ? KernelStep::Copy : KernelStep::Add,
                                           .partial = std::nullopt});
          }
        }
      }
      return;
    }
    sums.resize(levels);
    for (std::size_t group = 0; group < groups; ++group) {
      for (std::size_t column = 0; column < columns; ++column) {
        const PartialRegion& own = regions[group * columns + column];
        std::size_t low = 0;
        std::size_t high = groups;
        for (std::size_t level = 0; level < levels; ++level) {
          const std::size_t middle = low + (high - low) / 2;
          if (((group >> level) & 1U) == 0) {
            high = middle;
          } else {
            low = middle;
          }
          const PartialRegion& other = regions[(group ^ (std::size_t{1} << level)) * columns + column];
          const BlockRect rows = rect(grid.row_bounds[low], grid.row_bounds[high], grid.column_bounds[column],
                                      grid.column_bounds[column + 1]);
          if (rows.elements() == 0) continue;
          std::vector<StepPlan>& into = sums[level];
          const StepPlan add{.tile = own.tile,
                             .accumulate = false,
                             .output = rows,
                             .inputs = {Need{out, rows, other}},
                             .step = KernelStep::Add,
                             .partial = level + 1 < levels ? std::optional<PartialRegion>(own) : std::nullopt};
          if (level + 1 == levels) {
            into.push_back(StepPlan{.tile = own.tile,
                                    .accumulate = false,
                                    .output = rows,
                                    .inputs = {Need{out, rows, own}},
                                    .step = KernelStep::Copy,
                                    .partial = std::nullopt});
          }
          into.push_back(add);
        }
      }
    }
  }

  /// The output row block whose sums group `group` ends with, over 2^`levels` K-ranges summed
  /// pairwise: `group`'s low `levels` bits reversed.
  static std::size_t pairwise_row(std::size_t group, std::size_t levels) {
    std::size_t row = 0;
    for (std::size_t level = 0; level < levels; ++level) row = (row << 1U) | ((group >> level) & 1U);
    return row;
  }

  /// A matrix product's output blocks: about kMatmulColumns columns per range (fewer ranges when a
  /// consumer needs whole rows, which it gathers one run per range), as many row ranges as the
  /// tiles allow, cell (i, j) on tile i * column ranges + j.
  Grid output_grid(TensorId output, std::uint64_t m, std::uint64_t n, std::uint64_t width, std::uint64_t tiles = 0) const {
    if (tiles == 0) tiles = tile_count_;
    std::uint64_t column_cells = std::clamp<std::uint64_t>((n + width - 1) / width, 1, std::min<std::uint64_t>(n, tiles));
    if (has_row_consumer(output)) {
      column_cells =
          std::min(column_cells, std::max<std::uint64_t>(1, (kLaunchBudget - std::min(n, kLaunchBudget)) / kRunOverhead));
    }
    const std::uint64_t row_cells = std::clamp<std::uint64_t>(tiles / column_cells, 1, std::max<std::uint64_t>(m, 1));
    Grid grid{even_bounds(m, row_cells), even_bounds(n, column_cells), {}};
    // Each product's grid starts at a tile of its own (a function of the output alone, which the
    // producers of its operands compute too), so that the first tiles do not hold every product.
    const std::uint64_t start = std::uint64_t{output} * kGridStride % tile_count_;
    for (std::size_t cell = 0; cell < row_cells * column_cells; ++cell) {
      grid.tiles.push_back(static_cast<std::uint16_t>((start + cell) % tile_count_));
    }
    return grid;
  }

  /// The blocks in which a matrix product with output blocks `grid` wants its right operand (K rows):
  /// about kStationaryBlockWords words of K rows by the output's column ranges, column range c's
  /// blocks on the tiles of that column range, spread down its rows. Each K-chunk of a column range
  /// is then one run.
  static Grid stationary_grid(const Grid& grid, std::uint64_t k, std::uint64_t block_words = kStationaryBlockWords,
                              const std::vector<std::uint64_t>* left_bounds = nullptr) {
    const std::uint64_t row_cells = grid.row_cells();
    const std::uint64_t column_cells = grid.column_cells();
    const std::uint64_t width = grid.column_bounds[1] - grid.column_bounds[0];
    const std::uint64_t depth_cells = std::clamp<std::uint64_t>(
        (k * std::max<std::uint64_t>(width, 1) + block_words - 1) / block_words, 1,
        std::max<std::uint64_t>(std::min<std::uint64_t>(k, row_cells), 1));
    Grid stationary{even_bounds(k, depth_cells), grid.column_bounds, {}};
    // Cut where the left operand's blocks are cut, when it is cut in K, so that K-chunks stay whole
    // blocks of both.
    if (left_bounds != nullptr && left_bounds->size() > 2 && left_bounds->back() == k) {
      const std::size_t left_cells = left_bounds->size() - 1;
      const std::size_t cells = std::min<std::size_t>(depth_cells, left_cells);
      stationary.row_bounds.clear();
      for (std::size_t index = 0; index <= cells; ++index) stationary.row_bounds.push_back((*left_bounds)[index * left_cells / cells]);
    }
    const std::size_t depth = stationary.row_bounds.size() - 1;
    stationary.tiles.clear();
    for (std::size_t row = 0; row < depth; ++row) {
      for (std::size_t column = 0; column < column_cells; ++column) {
        const std::size_t output_row = row * row_cells / depth;
        stationary.tiles.push_back(grid.tiles[output_row * column_cells + column]);
      }
    }
    return stationary;
  }

  /// Receive cycles of gathering `need` from `placement` into one staging piece, as `resolve` makes
  /// its runs (a tile's own part counted too), and the sources the runs come from.
  template <typename PerSource>
  static std::uint64_t gather_cycles(const Placement& placement, const BlockRect& need, PerSource&& per_source) {
    const Grid& grid = placement.grid;
    const auto [first_row, last_row] = cells_meeting(grid.row_bounds, need.row_begin, need.row_end);
    const auto [first_column, last_column] = cells_meeting(grid.column_bounds, need.column_begin, need.column_end);
    std::uint64_t cycles = 0;
    for (std::size_t row = first_row; row < last_row; ++row) {
      for (std::size_t column = first_column; column < last_column; ++column) {
        const auto shared = intersection(grid.cell(row, column), need);
        if (!shared) continue;
        const BlockRect block = grid.cell(row, column);
        const bool contiguous = shared->columns() == block.columns() && shared->columns() == need.columns();
        const std::uint64_t pieces = contiguous ? 1 : shared->rows();
        const std::uint64_t words = contiguous ? shared->elements() : shared->columns();
        const std::uint64_t runs = pieces * ((words + kMaxRunWords - 1) / kMaxRunWords);
        const std::uint64_t cost = shared->elements() + runs * kRunOverhead;
        per_source(grid.tiles[row * grid.column_cells() + column], cost);
        cycles += cost;
      }
    }
    return cycles;
  }

  /// The cost model's cycles for a product on output blocks `grid` (right operand in `right`): the
  /// busiest tile's receives or sends (a run multicast to many tiles sent once) plus its kernel
  /// commands, plus the runs per column range its consumers' tiles will gather
  /// (`consumer_runs_per_column`).
  std::uint64_t product_cycles(const Placement& left, const Placement& right, const Grid& grid, std::uint64_t k,
                               std::uint64_t consumer_runs) const {
    std::set<std::uint64_t> cuts{0, k};
    for (const std::uint64_t bound : right.grid.row_bounds) cuts.insert(bound);
    for (const std::uint64_t bound : left.grid.column_bounds) cuts.insert(bound);
    const std::vector<std::uint64_t> k_bounds(cuts.begin(), cuts.end());
    std::vector<std::uint64_t> sends(tile_count_, 0);
    const auto send = [&](std::uint16_t source, std::uint64_t cost) { sends[source] += cost; };
    std::uint64_t left_receive = 0;
    for (std::size_t row = 0; row < grid.row_cells(); ++row) {
      std::uint64_t cycles = 0;
      for (std::size_t chunk = 0; chunk + 1 < k_bounds.size(); ++chunk) {
        cycles += gather_cycles(left, rect(grid.row_bounds[row], grid.row_bounds[row + 1], k_bounds[chunk], k_bounds[chunk + 1]),
                                send);
      }
      left_receive = std::max(left_receive, cycles);
    }
    std::uint64_t right_receive = 0;
    for (std::size_t column = 0; column < grid.column_cells(); ++column) {
      std::uint64_t cycles = 0;
      for (std::size_t chunk = 0; chunk + 1 < k_bounds.size(); ++chunk) {
        cycles += gather_cycles(
            right, rect(k_bounds[chunk], k_bounds[chunk + 1], grid.column_bounds[column], grid.column_bounds[column + 1]), send);
      }
      right_receive = std::max(right_receive, cycles);
    }
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    for (std::size_t row = 0; row < grid.row_cells(); ++row) rows = std::max(rows, grid.row_bounds[row + 1] - grid.row_bounds[row]);
    for (std::size_t column = 0; column < grid.column_cells(); ++column) {
      columns = std::max(columns, grid.column_bounds[column + 1] - grid.column_bounds[column]);
    }
    const std::uint64_t per_worker = (rows * columns + kWorkers - 1) / kWorkers;
    std::uint64_t compute = 0;
    for (std::size_t chunk = 0; chunk + 1 < k_bounds.size(); ++chunk) {
      compute += kCommandCycles + (per_worker * (k_bounds[chunk + 1] - k_bounds[chunk]) + kMultiplyAddsPerCycle - 1) /
                                      kMultiplyAddsPerCycle;
    }
    const std::uint64_t exchange = std::max(left_receive + right_receive, *std::max_element(sends.begin(), sends.end()));
    const std::uint64_t consumer = consumer_runs * grid.column_cells() * kRunOverhead;
    return exchange + compute + consumer;
  }

  /// The plans to try for a product whose right operand nothing has laid out yet: the grid of
  /// kMatmulColumns columns, the kTrialGrids gathering grids (of kCandidateColumns, on all the tiles
  /// or half) that `product_cycles` finds cheapest with the right operand held as `stationary_grid`
  /// wants it, and the kTrialSplits sums across tiles that `split_cycles` finds cheapest when
  /// cheaper than every gathering grid; in the model's order, without those it finds more than
  /// kTrialSpread times the cheapest. Plans that would make more than kMaxProductStepsPerTile steps
  /// per tile are left out.
  std::vector<ProductChoice> candidate_grids(const Op& op, std::uint64_t m, std::uint64_t k, std::uint64_t n) const {
    const Placement& left = placed(placements_[op.inputs[0]]);
    const std::uint64_t consumer_runs = consumer_runs_per_column(op.output);
    std::vector<ProductChoice> candidates{ProductChoice{output_grid(op.output, m, n, kMatmulColumns), {}}};
    if (m == 0 || k == 0 || n == 0) return candidates;
    std::vector<std::pair<std::uint64_t, ProductChoice>> costed;
    std::set<std::pair<std::uint64_t, std::uint64_t>> tried;
    std::vector<std::uint64_t> widths(kCandidateColumns.begin(), kCandidateColumns.end());
    widths.push_back(kMatmulColumns);
    std::sort(widths.begin(), widths.end());
    for (const std::uint64_t tiles : {std::uint64_t{tile_count_}, std::uint64_t{tile_count_} / 2}) {
     for (const std::uint64_t width : widths) {
      if (tiles == 0) continue;
      Grid grid = output_grid(op.output, m, n, width, tiles);
      if (!tried.insert({grid.column_cells(), grid.row_cells()}).second) continue;
      const Placement right = make_placement(stationary_grid(grid, k, kStationaryBlockWords, &left.grid.column_bounds), tile_count_);
      std::set<std::uint64_t> cuts{0, k};
      for (const std::uint64_t bound : right.grid.row_bounds) cuts.insert(bound);
      for (const std::uint64_t bound : left.grid.column_bounds) cuts.insert(bound);
      if (grid.tiles.size() * (cuts.size() - 1) > kMaxProductStepsPerTile * tile_count_) continue;
      const std::uint64_t cycles = product_cycles(left, right, grid, k, consumer_runs);
      costed.emplace_back(cycles, ProductChoice{std::move(grid), {}});
     }
    }
    // Summed across tiles: K in `groups` ranges (cut where the left operand's blocks are cut, when
    // it has as many), each range's partial sums on `tile_count_ / groups` tiles of column ranges.
    for (std::uint64_t groups = 2; groups <= std::min<std::uint64_t>({m, k, std::uint64_t{tile_count_} / 2}); groups *= 2) {
      const std::uint64_t column_cells = std::min<std::uint64_t>(n, tile_count_ / groups);
      ProductChoice choice{split_grid(op.output, m, n, groups, column_cells), k_groups(left, k, groups)};
      std::uint64_t chunks = 0;
      for (std::size_t group = 0; group < groups; ++group) {
        chunks += group_chunks(left, choice.split[group], choice.split[group + 1]).size() - 1;
      }
      if (column_cells * chunks > kMaxProductStepsPerTile * tile_count_) continue;
      costed.emplace_back(split_cycles(left, choice, m, consumer_runs), std::move(choice));
    }
    std::stable_sort(costed.begin(), costed.end(),
                     [](const auto& first, const auto& second) { return first.first < second.first; });
    std::size_t gathered = 0;
    std::size_t summed = 0;
    std::optional<std::uint64_t> best_gathered;
    for (const auto& [cycles, choice] : costed) {
      if (choice.split.empty() && !best_gathered) best_gathered = cycles;
    }
    // Today's grid, by the same model.
    std::uint64_t today = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [cycles, choice] : costed) {
      if (choice == candidates.front()) today = cycles;
    }
    std::vector<std::pair<std::uint64_t, ProductChoice>> picked{{today, std::move(candidates.front())}};
    for (auto& [cycles, choice] : costed) {
      std::size_t& taken = choice.split.empty() ? gathered : summed;
      if (taken == (choice.split.empty() ? kTrialGrids : kTrialSplits) || choice == picked.front().second) continue;
      // Summed across tiles only where the model finds it cheaper than gathering.
      if (!choice.split.empty() && best_gathered && cycles >= *best_gathered) continue;
      ++taken;
      picked.emplace_back(cycles, std::move(choice));
    }
    // Cheapest by the model first (today's grid first among equals), and none the model finds more
    // than kTrialSpread times the cheapest: a trial is stopped once it passes the cheapest so far, so
    // a good first trial keeps the others short.
    std::stable_sort(picked.begin(), picked.end(), [](const auto& first, const auto& second) { return first.first < second.first; });
    const std::uint64_t cheapest = picked.front().first;
    candidates.clear();
    for (auto& [cycles, choice] : picked) {
      if (!candidates.empty() && cycles / kTrialSpread > cheapest) continue;
      candidates.push_back(std::move(choice));
    }
    return candidates;
  }

  /// A product summed across tiles: output rows in `groups` ranges by `column_cells` column ranges,
  /// cell (g, c) on the tile that holds weight block (K-range g, column range c) and computes the
  /// partial sums of K-range g for column range c.
  Grid split_grid(TensorId output, std::uint64_t m, std::uint64_t n, std::uint64_t groups, std::uint64_t column_cells) const {
    Grid grid{even_bounds(m, groups), even_bounds(n, column_cells), {}};
    const std::uint64_t start = std::uint64_t{output} * kGridStride % tile_count_;
    for (std::size_t cell = 0; cell < groups * column_cells; ++cell) {
      grid.tiles.push_back(static_cast<std::uint16_t>((start + cell) % tile_count_));
    }
    return grid;
  }

  /// K in `groups` ranges: where the left operand's column blocks are cut, when it has at least as
  /// many, else evenly.
  static std::vector<std::uint64_t> k_groups(const Placement& left, std::uint64_t k, std::uint64_t groups) {
    const auto& bounds = left.grid.column_bounds;
    if (bounds.size() - 1 < groups || bounds.back() != k) return even_bounds(k, groups);
    std::vector<std::uint64_t> cut;
    const std::size_t cells = bounds.size() - 1;
    for (std::size_t index = 0; index <= groups; ++index) cut.push_back(bounds[index * cells / groups]);
    return cut;
  }

  /// The K-chunks of K-range [begin, end): cut where the left operand's blocks are cut.
  static std::vector<std::uint64_t> group_chunks(const Placement& left, std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint64_t> chunks{begin};
    for (const std::uint64_t bound : left.grid.column_bounds) {
      if (bound > begin && bound < end) chunks.push_back(bound);
    }
    chunks.push_back(end);
    return chunks;
  }

  /// `product_cycles` for a product summed across tiles: the busiest group's gathers of its left
  /// operand (multicast to the group's tiles) and its kernels, then the partial sums each tile
  /// receives and adds, plus the runs per column range the consumers will gather.
  std::uint64_t split_cycles(const Placement& left, const ProductChoice& choice, std::uint64_t m,
                             std::uint64_t consumer_runs) const {
    const Grid& grid = choice.grid;
    const std::uint64_t groups = grid.row_cells();
    std::uint64_t columns = 0;
    for (std::size_t column = 0; column < grid.column_cells(); ++column) {
      columns = std::max(columns, grid.column_bounds[column + 1] - grid.column_bounds[column]);
    }
    std::uint64_t rows = 0;
    for (std::size_t row = 0; row < groups; ++row) rows = std::max(rows, grid.row_bounds[row + 1] - grid.row_bounds[row]);
    std::uint64_t busiest = 0;
    const auto ignore = [](std::uint16_t, std::uint64_t) {};
    for (std::size_t group = 0; group < groups; ++group) {
      const auto chunks = group_chunks(left, choice.split[group], choice.split[group + 1]);
      std::uint64_t cycles = 0;
      for (std::size_t chunk = 0; chunk + 1 < chunks.size(); ++chunk) {
        cycles += gather_cycles(left, rect(0, m, chunks[chunk], chunks[chunk + 1]), ignore);
        cycles += kCommandCycles + ((m * columns + kWorkers - 1) / kWorkers * (chunks[chunk + 1] - chunks[chunk]) +
                                    kMultiplyAddsPerCycle - 1) /
                                       kMultiplyAddsPerCycle;
      }
      busiest = std::max(busiest, cycles);
    }
    std::uint64_t sums = 0;
    if (std::has_single_bit(groups)) {
      // Pairwise: at each level half the rows of the level before, one run and one add.
      for (std::uint64_t held = m / 2; held >= rows && held > 0; held /= 2) {
        sums += held * columns + kRunOverhead + kCommandCycles + (held * columns + kWorkers - 1) / kWorkers;
      }
      sums += kCommandCycles + (rows * columns + kWorkers - 1) / kWorkers;
    } else {
      sums = (groups - 1) * (rows * columns + kRunOverhead) + groups * (kCommandCycles + (rows * columns + kWorkers - 1) / kWorkers);
    }
    return busiest + sums + consumer_runs * grid.column_cells() * kRunOverhead;
  }

  /// Plans a product whose right operand nothing has laid out yet on each of `candidate_grids`,
  /// keeps the grid whose phases the planner finds cheapest (`planned_cycles`; the first of
  /// equals) and forgets the trials.
  CompileResult<void> choose_product_grid(const Op& op) {
    const TensorId left = op.inputs[0];
    const TensorId right = op.inputs[1];
    (void)placement(left);
    const std::uint64_t m = views_[left].rows;
    const std::uint64_t k = views_[left].columns;
    const std::uint64_t n = views_[right].columns;
    const std::vector<ProductChoice> candidates = candidate_grids(op, m, k, n);
    const std::size_t first = phases_.size();
    const std::uint16_t cursor = cursor_;
    std::optional<std::uint64_t> best;
    std::optional<std::size_t> chosen;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      choice_ = candidates[index];
      trial_cap_ = best;
      trial_spent_ = 0;
      std::vector<StepPlan> steps;
      std::vector<std::vector<StepPlan>> sums;
      plan_matmul(op, steps, sums);
      // A plan whose home blocks would not fit a tile's data window is not taken. One candidate
      // alone is only checked for that.
      bool planned = fits_data_window(op.id);
      if (planned && candidates.size() > 1) planned = schedule_steps(op, steps).has_value();
      for (const auto& level : sums) {
        if (planned && candidates.size() > 1) planned = schedule_steps(op, level).has_value();
      }
      const std::uint64_t cycles = !planned ? std::numeric_limits<std::uint64_t>::max()
                                            : (candidates.size() > 1 ? planned_cycles(first) : 0);
      if (planned && (!best || cycles < *best)) {
        best = cycles;
        chosen = index;
      }
      phases_.resize(first);
      placements_[op.output].reset();
      placements_[right].reset();
      std::erase_if(home_extra_, [&](const auto& entry) { return entry.first.first == op.output; });
      cursor_ = cursor;
    }
    // Nothing fits: today's grid, which fails (or not) as it always did.
    choice_ = chosen ? candidates[*chosen] : ProductChoice{output_grid(op.output, m, n, kMatmulColumns), {}};
    trial_cap_.reset();
    return {};
  }

  /// Whether every tile's home blocks of the tensors laid out so far that are still live at `op`
  /// (read by it or a later operation, or graph outputs; with their partial sums) fit its data
  /// window, all at once, beside an even share of every input and weight not laid out yet (held from
  /// the start): what the SRAM plan must place at once here, as it reuses the room of blocks whose
  /// lifetimes have ended.
  bool fits_data_window(OpId op) const {
    std::uint64_t reserved = 0;
    for (const Tensor& tensor : graph_.tensors) {
      const bool value = tensor.kind == TensorKind::Input || tensor.kind == TensorKind::Weight ||
                         tensor.kind == TensorKind::Constant;
      if (!value || placements_[tensor.id]) continue;
      const std::uint64_t bytes = views_[tensor.id].rows * views_[tensor.id].columns * kElementBytes;
      reserved += align_up((bytes + tile_count_ - 1) / tile_count_, kAlignment);
    }
    std::vector<std::uint64_t> bytes(tile_count_, reserved);
    const auto live = [&](TensorId tensor) { return last_reader_[tensor] >= op; };
    for (TensorId tensor = 0; tensor < placements_.size(); ++tensor) {
      const auto& entry = placements_[tensor];
      if (!entry || !live(tensor)) continue;
      const Grid& grid = entry->grid;
      for (std::size_t row = 0; row < grid.row_cells(); ++row) {
        for (std::size_t column = 0; column < grid.column_cells(); ++column) {
          bytes[grid.tiles[row * grid.column_cells() + column]] +=
              align_up(grid.cell(row, column).elements() * kElementBytes, kAlignment);
        }
      }
    }
    for (const auto& [key, extra] : home_extra_) {
      if (live(key.first)) bytes[key.second] += align_up(extra, kAlignment);
    }
    return std::all_of(bytes.begin(), bytes.end(), [&](std::uint64_t used) { return used <= data_window_; });
  }

  /// How many runs per column range of `tensor` a tile of its consumers gathers: one where it (or
  /// what elementwise operations make of it) is the left operand of a product, one per row the
  /// consumer's tiles hold where a row-wise operation reads it or an elementwise operation meets an
  /// operand laid out in whole rows; the largest of these.
  std::uint64_t consumer_runs_per_column(TensorId tensor) const {
    const std::uint64_t rows = views_[tensor].rows;
    const std::uint64_t rows_per_tile = (rows + tile_count_ - 1) / std::max<std::uint64_t>(tile_count_, 1);
    std::uint64_t runs = 0;
    for (const Op& op : graph_.ops) {
      if (std::find(op.inputs.begin(), op.inputs.end(), tensor) == op.inputs.end()) continue;
      if (std::holds_alternative<OpKind::MatMul>(op.kind.value)) {
        if (op.inputs[0] == tensor) runs = std::max<std::uint64_t>(runs, 1);
        continue;
      }
      if (std::holds_alternative<OpKind::LayerNorm>(op.kind.value) || std::holds_alternative<OpKind::Softmax>(op.kind.value)) {
        runs = std::max(runs, rows_per_tile);
        continue;
      }
      if (!works_per_element(op.kind)) continue;
      const bool meets_rows = std::any_of(op.inputs.begin(), op.inputs.end(), [&](TensorId input) {
        return input != tensor && placements_[input] && placements_[input]->grid.column_cells() == 1;
      });
      runs = std::max({runs, meets_rows ? rows_per_tile : 0, consumer_runs_per_column(op.output)});
    }
    return runs;
  }

  /// When the first operation reading `tensor` is a matrix product that reads it as its right
  /// operand only, the blocks that product wants it in: a producer that can write any blocks (a
  /// matrix product, a transpose, a reshape) writes those.
  std::optional<Grid> consumer_grid(TensorId tensor) const {
    for (const Op& op : graph_.ops) {
      if (std::find(op.inputs.begin(), op.inputs.end(), tensor) == op.inputs.end()) continue;
      // A product per batch wants both operands in its cells' blocks (one operand read twice keeps
      // its own layout).
      if (std::holds_alternative<OpKind::BatchMatMul>(op.kind.value)) {
        if (op.inputs[0] == op.inputs[1]) return std::nullopt;
        return batch_operand_grid(op, tensor);
      }
      if (!std::holds_alternative<OpKind::MatMul>(op.kind.value) || op.inputs[0] == tensor) return std::nullopt;
      const std::uint64_t m = views_[op.inputs[0]].rows;
      const std::uint64_t k = views_[op.inputs[0]].columns;
      const std::uint64_t n = views_[op.inputs[1]].columns;
      if (m == 0 || k == 0 || n == 0) return std::nullopt;
      return stationary_grid(output_grid(op.output, m, n, produced_width(op)), k, right_block_words(tensor));
    }
    return std::nullopt;
  }

  /// The words of the blocks a product wants `tensor`, its right operand, written in: small blocks
  /// when an operation computes it (a matrix product, a transpose, a reshape), so that its writers
  /// gather short pieces on many tiles rather than everything on a few.
  std::uint64_t right_block_words(TensorId tensor) const {
    return graph_.tensors[tensor].producer.has_value() ? kProducedBlockWords : kStationaryBlockWords;
  }

  /// The column width of a product whose right operand an earlier operation may write in the blocks
  /// it wants (`consumer_grid`), or has laid out otherwise: of kMatmulColumns and kCandidateColumns,
  /// the width whose grid `product_cycles` finds cheapest with the left operand in whole rows, one
  /// range per tile, and the right operand in the blocks `stationary_grid` makes (the first of
  /// equals). A function of the graph and the tile count alone, so that the producer and the
  /// product agree.
  std::uint64_t produced_width(const Op& op) const {
    if (const auto pin = pinned_.find(op.id); pin != pinned_.end() && pin->second.kind == ProductStrategy::Kind::Gather) {
      return pin->second.count;
    }
    if (!choose_) return kMatmulColumns;
    if (const auto known = produced_widths_.find(op.id); known != produced_widths_.end()) return known->second;
    const std::uint64_t m = views_[op.inputs[0]].rows;
    const std::uint64_t k = views_[op.inputs[0]].columns;
    const std::uint64_t n = views_[op.inputs[1]].columns;
    std::uint64_t best_width = kMatmulColumns;
    if (m > 0 && k > 0 && n > 0) {
      const std::uint64_t row_cells = std::min<std::uint64_t>(m, tile_count_);
      Grid rows{even_bounds(m, row_cells), {0, k}, {}};
      for (std::size_t cell = 0; cell < row_cells; ++cell) rows.tiles.push_back(static_cast<std::uint16_t>(cell));
      const Placement left = make_placement(std::move(rows), tile_count_);
      const std::uint64_t consumer_runs = consumer_runs_per_column(op.output);
      std::optional<std::uint64_t> best;
      std::set<std::uint64_t> tried;
      std::vector<std::uint64_t> widths{kMatmulColumns};
      widths.insert(widths.end(), kCandidateColumns.begin(), kCandidateColumns.end());
      for (const std::uint64_t width : widths) {
        const Grid grid = output_grid(op.output, m, n, width);
        if (!tried.insert(grid.column_cells()).second) continue;
        const Placement right = make_placement(stationary_grid(grid, k, right_block_words(op.inputs[1])), tile_count_);
        std::set<std::uint64_t> cuts(right.grid.row_bounds.begin(), right.grid.row_bounds.end());
        if (grid.tiles.size() * (cuts.size() - 1) > kMaxProductStepsPerTile * tile_count_) continue;
        const std::uint64_t cycles = product_cycles(left, right, grid, k, consumer_runs);
        if (!best || cycles < *best) {
          best = cycles;
          best_width = width;
        }
      }
    }
    produced_widths_.emplace(op.id, best_width);
    return best_width;
  }

  bool has_row_consumer(TensorId tensor) const {
    return std::any_of(graph_.ops.begin(), graph_.ops.end(), [&](const Op& op) {
      const bool rows = std::holds_alternative<OpKind::LayerNorm>(op.kind.value) ||
                        std::holds_alternative<OpKind::Softmax>(op.kind.value);
      return rows && std::find(op.inputs.begin(), op.inputs.end(), tensor) != op.inputs.end();
    });
  }

  /// Where output element (row, column) of a transpose, reshape or broadcast comes from in the
  /// input's view.
  std::pair<std::uint64_t, std::uint64_t> source_of(const Op& op, std::uint64_t row, std::uint64_t column) const {
    const View& in = views_[op.inputs[0]];
    const std::uint64_t source = rearranged_source(graph_, op, row * views_[op.output].columns + column);
    return {source / in.columns, source % in.columns};
  }

  /// The bounding rectangle, in the input's view, of every input element that the output elements
  /// of `block` of a reduction fold.
  BlockRect reduction_sources(const Op& op, const BlockRect& block) const {
    const auto& reduce = std::get<OpKind::Reduce>(op.kind.value);
    const auto& in_shape = graph_.tensors[op.inputs[0]].shape;
    const View& in = views_[op.inputs[0]];
    const View& out = views_[op.output];
    std::uint64_t row_low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t row_high = 0;
    std::uint64_t column_low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t column_high = 0;
    for (std::uint64_t r = block.row_begin; r < block.row_end; ++r) {
      for (std::uint64_t c = block.column_begin; c < block.column_end; ++c) {
        const auto [first, last] = reduced_source_span(in_shape, reduce, r * out.columns + c);
        row_low = std::min(row_low, first / in.columns);
        row_high = std::max(row_high, last / in.columns + 1);
        if (first / in.columns != last / in.columns) {
          column_low = 0;
          column_high = in.columns;
        } else {
          column_low = std::min(column_low, first % in.columns);
          column_high = std::max(column_high, last % in.columns + 1);
        }
      }
    }
    return rect(row_low, row_high, column_low, column_high);
  }

  /// The output blocks of a product per batch of m rows: every batch cut alike into row and column
  /// ranges, as many cells as there are tiles, shaped so that a cell gathers the fewest operand words
  /// (its rows of the left operand and its columns of the batch's right, K each). With more
  /// batches than tiles, whole rows spread over the tiles (a step per batch they meet).
  Grid batch_grid(TensorId output, std::uint64_t m, std::uint64_t k) {
    auto grid = batch_bounds(output, m, k);
    if (!grid) return placed(default_rows(output, 1)).grid;
    for (std::size_t cell = 0; cell < grid->row_cells() * grid->column_cells(); ++cell) grid->tiles.push_back(next_tile());
    return std::move(*grid);
  }

  /// The bounds of `batch_grid` (without tiles), a function of the graph alone; nothing with more
  /// batches than tiles.
  std::optional<Grid> batch_bounds(TensorId output, std::uint64_t m, std::uint64_t k) const {
    const View& view = views_[output];
    const std::uint64_t batches = std::max<std::uint64_t>(view.rows / std::max<std::uint64_t>(m, 1), 1);
    const std::uint64_t n = view.columns;
    if (batches > tile_count_) return std::nullopt;
    const std::uint64_t cells_per_batch = tile_count_ / batches;
    std::uint64_t best_rows = 1;
    std::uint64_t best_columns = 1;
    std::uint64_t best_words = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t row_cells = 1; row_cells <= std::min(m, cells_per_batch); ++row_cells) {
      const std::uint64_t column_cells = std::min(n, cells_per_batch / row_cells);
      const std::uint64_t words = ((m + row_cells - 1) / row_cells + (n + column_cells - 1) / column_cells) * k;
      if (words < best_words) {
        best_words = words;
        best_rows = row_cells;
        best_columns = column_cells;
      }
    }
    Grid grid{{0}, even_bounds(n, best_columns), {}};
    const auto bounds = even_bounds(m, best_rows);
    for (std::uint64_t batch = 0; batch < batches; ++batch) {
      for (std::size_t index = 1; index < bounds.size(); ++index) grid.row_bounds.push_back(batch * m + bounds[index]);
    }
    return grid;
  }

  /// The blocks in which a product per batch wants an operand: the left in the output's row ranges
  /// and all of K, the right in its batches' K rows and the output's column ranges; each cell on a
  /// tile of its own (a function of the graph, as `consumer_grid` needs).
  std::optional<Grid> batch_operand_grid(const Op& op, TensorId tensor) const {
    const auto& left_shape = graph_.tensors[op.inputs[0]].shape;
    const bool shared = graph_.tensors[op.inputs[1]].shape.size() == 2;
    const std::uint64_t m = shared ? views_[op.inputs[0]].rows : left_shape[left_shape.size() - 2];
    const std::uint64_t k = left_shape.back();
    auto grid = batch_bounds(op.output, m, k);
    if (!grid || m == 0 || k == 0) return std::nullopt;
    if (tensor == op.inputs[0]) {
      grid->column_bounds = {0, k};
    } else {
      const std::uint64_t batches = shared ? 1 : views_[op.output].rows / m;
      grid->row_bounds.clear();
      for (std::uint64_t batch = 0; batch <= batches; ++batch) grid->row_bounds.push_back(batch * k);
    }
    const std::uint64_t start = std::uint64_t{tensor} * kGridStride % tile_count_;
    for (std::size_t cell = 0; cell < grid->row_cells() * grid->column_cells(); ++cell) {
      grid->tiles.push_back(static_cast<std::uint16_t>((start + cell) % tile_count_));
    }
    return grid;
  }

  /// A product per batch: the output in rows (each step within one batch's rows), each step
  /// reading its rows of the left operand whole and its batch's right matrix at the output's
  /// columns.
  void plan_batch_matmul(const Op& op, std::vector<StepPlan>& steps) {
    const TensorId left = op.inputs[0];
    const TensorId right = op.inputs[1];
    const auto& left_shape = graph_.tensors[left].shape;
    // A shared right operand makes the whole left operand one batch.
    const bool shared = graph_.tensors[right].shape.size() == 2;
    const std::uint64_t m = shared ? views_[left].rows : left_shape[left_shape.size() - 2];
    const std::uint64_t k = left_shape.back();
    (void)placement(left);
    (void)placement(right);
    placements_[op.output] = make_placement(batch_grid(op.output, m, k), tile_count_);
    const Grid& grid = placed(placements_[op.output]).grid;
    for (std::size_t row = 0; row < grid.row_cells(); ++row) {
      for (std::size_t column = 0; column < grid.column_cells(); ++column) {
        const BlockRect block = grid.cell(row, column);
        for (std::uint64_t begin = block.row_begin; begin < block.row_end;) {
          const std::uint64_t batch = begin / m;
          const std::uint64_t end = std::min<std::uint64_t>(block.row_end, (batch + 1) * m);
          const BlockRect part = rect(begin, end, block.column_begin, block.column_end);
          steps.push_back(StepPlan{.tile = grid.tiles[row * grid.column_cells() + column],
                                   .accumulate = false,
                                   .output = part,
                                   .inputs = {Need{left, rect(begin, end, 0, k)},
                                              Need{right, rect(batch * k, (batch + 1) * k, block.column_begin,
                                                               block.column_end)}}});
          begin = end;
        }
      }
    }
  }

  /// Transpose, reshape and broadcast. A two-dimensional transpose keeps every block on its tile, transposed; a
  /// reshape whose input blocks are whole output rows keeps them too. Otherwise the output is laid
  /// out in rows and every block reads the bounding rectangle of its sources, in pieces (each
  /// output element is written by the piece that holds its source).
  void plan_rearrangement(const Op& op, const std::vector<std::size_t>* permutation, std::vector<StepPlan>& steps) {
    const TensorId in = op.inputs[0];
    const TensorId out = op.output;
    const Placement& source = placement(in);
    const View& in_view = views_[in];
    const View& out_view = views_[out];
    std::optional<Grid> local;
    const auto forced = consumer_grid(out);
    if (forced) {
      // Written in the blocks its consumer reads, gathered from wherever the input lies.
    } else if (permutation != nullptr && swaps_the_last_two_axes_only(*permutation, graph_.tensors[in].shape)) {
      Grid grid{source.grid.column_bounds, source.grid.row_bounds, {}};
      for (std::size_t row = 0; row < grid.row_cells(); ++row) {
        for (std::size_t column = 0; column < grid.column_cells(); ++column) {
          grid.tiles.push_back(source.grid.tiles[column * source.grid.column_cells() + row]);
        }
      }
      local = std::move(grid);
    } else if (!std::holds_alternative<OpKind::Broadcast>(op.kind.value) &&
               (source.grid.column_cells() == 1 || in_view.rows == 1)) {
      const bool aligned = std::all_of(source.grid.row_bounds.begin(), source.grid.row_bounds.end(), [&](std::uint64_t bound) {
        return bound * in_view.columns % out_view.columns == 0;
      });
      if ((permutation == nullptr || std::is_sorted(permutation->begin(), permutation->end())) && aligned &&
          source.grid.column_cells() == 1) {
        Grid grid{{}, {0, out_view.columns}, source.grid.tiles};
        for (const std::uint64_t bound : source.grid.row_bounds) grid.row_bounds.push_back(bound * in_view.columns / out_view.columns);
        local = std::move(grid);
      }
    }
    if (forced) {
      placements_[out] = make_placement(*forced, tile_count_);
    } else {
      placements_[out] = local ? make_placement(std::move(*local), tile_count_) : default_rows(out, 1);
    }
    const Grid& grid = placed(placements_[out]).grid;
    for (std::size_t row = 0; row < grid.row_cells(); ++row) {
      for (std::size_t column = 0; column < grid.column_cells(); ++column) {
        const BlockRect block = grid.cell(row, column);
        if (block.elements() == 0) continue;
        const std::uint16_t tile = grid.tiles[row * grid.column_cells() + column];
        // Each output row's sources, bounded.
        std::vector<BlockRect> sources;
        sources.reserve(block.rows());
        for (std::uint64_t r = block.row_begin; r < block.row_end; ++r) {
          std::uint64_t row_low = std::numeric_limits<std::uint64_t>::max();
          std::uint64_t row_high = 0;
          std::uint64_t column_low = std::numeric_limits<std::uint64_t>::max();
          std::uint64_t column_high = 0;
          for (std::uint64_t c = block.column_begin; c < block.column_end; ++c) {
            const auto [source_row, source_column] = source_of(op, r, c);
            row_low = std::min(row_low, source_row);
            row_high = std::max(row_high, source_row + 1);
            column_low = std::min(column_low, source_column);
            column_high = std::max(column_high, source_column + 1);
          }
          sources.push_back(rect(row_low, row_high, column_low, column_high));
        }
        const auto bounding = [](const BlockRect& a, const BlockRect& b) {
          return BlockRect{std::min(a.row_begin, b.row_begin), std::max(a.row_end, b.row_end),
                           std::min(a.column_begin, b.column_begin), std::max(a.column_end, b.column_end)};
        };
        BlockRect whole = sources.front();
        for (const BlockRect& row_sources : sources) whole = bounding(whole, row_sources);
        // One step reads the bounding rectangle of the block's sources, unless it holds many more
        // elements than the block (rows of a permutation far apart): then runs of output rows each
        // read their own, as long as a run's rectangle stays within twice its elements.
        if (whole.elements() <= 2 * block.elements() + block.columns()) {
          steps.push_back(StepPlan{.tile = tile, .accumulate = false, .output = block, .inputs = {Need{in, whole}}});
          continue;
        }
        std::uint64_t first = block.row_begin;
        BlockRect reading = sources.front();
        for (std::uint64_t r = block.row_begin + 1; r <= block.row_end; ++r) {
          if (r < block.row_end) {
            const BlockRect wider = bounding(reading, sources[r - block.row_begin]);
            if (wider.elements() <= 2 * (r + 1 - first) * block.columns()) {
              reading = wider;
              continue;
            }
          }
          steps.push_back(StepPlan{.tile = tile,
                                   .accumulate = false,
                                   .output = rect(first, r, block.column_begin, block.column_end),
                                   .inputs = {Need{in, reading}}});
          if (r < block.row_end) {
            first = r;
            reading = sources[r - block.row_begin];
          }
        }
      }
    }
  }

  // Resolving and splitting steps.

  /// The operand rectangle on `tile`: in place when the tile's block of it holds it all, else a
  /// staged piece.
  std::variant<KernelBlock, StagedPiece> resolve(const Need& need, std::uint16_t tile) {
    if (const auto& partial = need.partial) {
      const std::uint64_t start = partial->offset_of(need.rect.row_begin, need.rect.column_begin);
      if (partial->tile == tile) {
        return KernelBlock{.tensor = need.tensor,
                           .copy = BlockCopy::Home,
                           .offset = static_cast<std::uint32_t>(start),
                           .row_stride = partial->row_stride,
                           .rect = need.rect};
      }
      // Whole rows of the partial sums: one run.
      StagedPiece piece{.tensor = need.tensor, .rect = need.rect, .variant = partial->index + 1, .runs = {},
                        .own_part = std::nullopt, .cost = 0};
      check_invariant(need.rect.columns() == partial->row_stride, "partial sums are read in whole rows");
      const std::uint64_t words = need.rect.elements();
      for (std::uint64_t done = 0; done < words; done += kMaxRunWords) {
        const std::uint64_t part = std::min(kMaxRunWords, words - done);
        piece.runs.push_back(Run{partial->tile, static_cast<std::uint32_t>(start + done * kElementBytes),
                                 static_cast<std::uint32_t>(done * kElementBytes),
                                 static_cast<std::uint32_t>(part * kElementBytes)});
        piece.cost += part + kRunOverhead;
      }
      return piece;
    }
    const Placement& placement = placed(placements_[need.tensor]);
    if (const auto own = placement.block_of(tile); own && inside(*own, need.rect)) {
      const std::uint64_t offset =
          (std::uint64_t{need.rect.row_begin - own->row_begin} * own->columns() + (need.rect.column_begin - own->column_begin)) *
          kElementBytes;
      return KernelBlock{.tensor = need.tensor,
                         .copy = BlockCopy::Home,
                         .offset = static_cast<std::uint32_t>(offset),
                         .row_stride = own->columns(),
                         .rect = need.rect};
    }
    StagedPiece piece{.tensor = need.tensor, .rect = need.rect, .variant = 0, .runs = {}, .own_part = std::nullopt, .cost = 0};
    const Grid& grid = placement.grid;
    const auto [first_row, last_row] = cells_meeting(grid.row_bounds, need.rect.row_begin, need.rect.row_end);
    const auto [first_column, last_column] =
        cells_meeting(grid.column_bounds, need.rect.column_begin, need.rect.column_end);
    for (std::size_t row = first_row; row < last_row; ++row) {
      for (std::size_t column = first_column; column < last_column; ++column) {
        const BlockRect block = grid.cell(row, column);
        const auto shared = intersection(block, need.rect);
        if (!shared) continue;
        const std::uint16_t source = grid.tiles[row * grid.column_cells() + column];
        if (source == tile) {
          piece.own_part = *shared;
          continue;
        }
        const auto source_at = [&](std::uint64_t r) {
          return ((r - block.row_begin) * block.columns() + (shared->column_begin - block.column_begin)) * kElementBytes;
        };
        const auto piece_at = [&](std::uint64_t r) {
          return ((r - need.rect.row_begin) * need.rect.columns() + (shared->column_begin - need.rect.column_begin)) *
                 kElementBytes;
        };
        const bool contiguous = shared->columns() == block.columns() && shared->columns() == need.rect.columns();
        const auto add_run = [&](std::uint64_t source_offset, std::uint64_t piece_offset, std::uint64_t words) {
          for (std::uint64_t done = 0; done < words; done += kMaxRunWords) {
            const std::uint64_t part = std::min(kMaxRunWords, words - done);
            piece.runs.push_back(Run{source, static_cast<std::uint32_t>(source_offset + done * kElementBytes),
                                     static_cast<std::uint32_t>(piece_offset + done * kElementBytes),
                                     static_cast<std::uint32_t>(part * kElementBytes)});
            piece.cost += part + kRunOverhead;
          }
        };
        if (contiguous) {
          add_run(source_at(shared->row_begin), piece_at(shared->row_begin), shared->elements());
        } else {
          for (std::uint64_t r = shared->row_begin; r < shared->row_end; ++r) {
            add_run(source_at(r), piece_at(r), shared->columns());
          }
        }
      }
    }
    return piece;
  }

  /// The step with its operands resolved, or nothing when it must be split: a staged piece larger
  /// than the window can take, or receives that take longer than a launch allows.
  std::optional<ResolvedStep> try_resolve(const StepPlan& plan, bool may_split = true) {
    ResolvedStep resolved{.plan = plan, .inputs = {}, .pieces = {}};
    std::uint64_t staged = 0;
    std::uint64_t cost = 0;
    for (const Need& need : plan.inputs) {
      auto where = resolve(need, plan.tile);
      if (auto* block = std::get_if<KernelBlock>(&where)) {
        resolved.inputs.emplace_back(*block);
        continue;
      }
      auto& piece = std::get<StagedPiece>(where);
      // Operands that need the same rectangle share one piece.
      std::optional<std::size_t> same;
      for (std::size_t index = 0; index < resolved.pieces.size(); ++index) {
        if (piece_key(resolved.pieces[index]) == piece_key(piece)) same = index;
      }
      if (same) {
        resolved.inputs.emplace_back(*same);
        continue;
      }
      staged += align_up(piece.rect.elements() * kElementBytes, kAlignment);
      cost += piece.cost;
      resolved.inputs.emplace_back(resolved.pieces.size());
      resolved.pieces.push_back(std::move(piece));
    }
    if (staged > window_ || (may_split && cost > kRoundBudget && count_runs(resolved) > 1)) return std::nullopt;
    return resolved;
  }

  static std::size_t count_runs(const ResolvedStep& step) {
    std::size_t runs = 0;
    for (const auto& piece : step.pieces) runs += piece.runs.size();
    return runs;
  }

  /// Splits a step that does not fit into two halves, in an order that keeps every sum's order:
  /// a matrix product's K in two (the later half accumulating), else its output rows, else its
  /// columns; a rearrangement's source rectangle; any other kind's rows (in granules), then
  /// columns where the kind allows.
  std::optional<std::pair<StepPlan, StepPlan>> split(const Op& op, const StepPlan& plan) const {
    const auto halves = [](std::uint32_t begin, std::uint32_t end) { return begin + (end - begin) / 2; };
    StepPlan low = plan;
    StepPlan high = plan;
    // The output's rows and the first operand's in two.
    const auto split_rows = [&] {
      const std::uint32_t middle = halves(plan.output.row_begin, plan.output.row_end);
      low.output.row_end = low.inputs[0].rect.row_end = middle;
      high.output.row_begin = high.inputs[0].rect.row_begin = middle;
      return std::pair{low, high};
    };
    if (plan.step != KernelStep::Compute) {
      // A partial sum copied or added: its rows, each half the same step.
      if (plan.output.rows() > 1) return split_rows();
      return std::nullopt;
    }
    if (std::holds_alternative<OpKind::MatMul>(op.kind.value)) {
      const BlockRect& a = plan.inputs[0].rect;
      // Partial sums split their rows first: their left operand comes in runs of whole rows.
      if (plan.partial && plan.output.rows() > 1) return split_rows();
      if (a.columns() > 1) {
        const std::uint32_t middle = halves(a.column_begin, a.column_end);
        low.inputs[0].rect.column_end = middle;
        low.inputs[1].rect.row_end = middle;
        high.inputs[0].rect.column_begin = middle;
        high.inputs[1].rect.row_begin = middle;
        high.accumulate = true;
        return std::pair{low, high};
      }
      if (plan.output.rows() > 1) return split_rows();
      if (plan.output.columns() > 1) {
        const std::uint32_t middle = halves(plan.output.column_begin, plan.output.column_end);
        low.output.column_end = low.inputs[1].rect.column_end = middle;
        high.output.column_begin = high.inputs[1].rect.column_begin = middle;
        return std::pair{low, high};
      }
      return std::nullopt;
    }
    if (std::holds_alternative<OpKind::BatchMatMul>(op.kind.value)) {
      // Rows with the left operand's rows, else columns with the right operand's.
      if (plan.output.rows() > 1) return split_rows();
      if (plan.output.columns() > 1) {
        const std::uint32_t middle = halves(plan.output.column_begin, plan.output.column_end);
        low.output.column_end = low.inputs[1].rect.column_end = middle;
        high.output.column_begin = high.inputs[1].rect.column_begin = middle;
        return std::pair{low, high};
      }
      return std::nullopt;
    }
    if (std::holds_alternative<OpKind::Reduce>(op.kind.value)) {
      // Output rows, else columns, each half reading its own sources.
      if (plan.output.rows() > 1) {
        low.output.row_end = high.output.row_begin = halves(plan.output.row_begin, plan.output.row_end);
      } else if (plan.output.columns() > 1) {
        low.output.column_end = high.output.column_begin = halves(plan.output.column_begin, plan.output.column_end);
      } else {
        return std::nullopt;
      }
      low.inputs[0].rect = reduction_sources(op, low.output);
      high.inputs[0].rect = reduction_sources(op, high.output);
      return std::pair{low, high};
    }
    const bool rearrangement = std::holds_alternative<OpKind::Transpose>(op.kind.value) ||
                               std::holds_alternative<OpKind::Reshape>(op.kind.value) ||
                               std::holds_alternative<OpKind::Broadcast>(op.kind.value);
    if (rearrangement) {
      BlockRect& source = low.inputs[0].rect;
      if (source.rows() > 1) {
        const std::uint32_t middle = halves(source.row_begin, source.row_end);
        source.row_end = middle;
        high.inputs[0].rect.row_begin = middle;
        return std::pair{low, high};
      }
      if (source.columns() > 1) {
        const std::uint32_t middle = halves(source.column_begin, source.column_end);
        source.column_end = middle;
        high.inputs[0].rect.column_begin = middle;
        return std::pair{low, high};
      }
      return std::nullopt;
    }
    std::uint64_t granule = 1;
    bool whole_rows = false;
    if (const auto* softmax = std::get_if<OpKind::Softmax>(&op.kind.value)) {
      granule = softmax_granule(graph_.tensors[op.output].shape, softmax->axis);
      whole_rows = true;
    }
    if (std::holds_alternative<OpKind::LayerNorm>(op.kind.value)) whole_rows = true;
    const std::uint64_t units = plan.output.rows() / granule;
    // The operands read at the output's own rows split with it (a layer norm's gamma and beta, one
    // row, do not).
    const auto same_rows = [&](const Need& need) {
      return need.rect.row_begin == plan.output.row_begin && need.rect.row_end == plan.output.row_end;
    };
    if (units > 1) {
      const auto middle = static_cast<std::uint32_t>(plan.output.row_begin + units / 2 * granule);
      low.output.row_end = middle;
      high.output.row_begin = middle;
      for (std::size_t operand = 0; operand < plan.inputs.size(); ++operand) {
        if (!same_rows(plan.inputs[operand])) continue;
        low.inputs[operand].rect.row_end = middle;
        high.inputs[operand].rect.row_begin = middle;
      }
      return std::pair{low, high};
    }
    if (!whole_rows && plan.output.columns() > 1) {
      const std::uint32_t middle = halves(plan.output.column_begin, plan.output.column_end);
      low.output.column_end = middle;
      high.output.column_begin = middle;
      for (auto& need : low.inputs) need.rect.column_end = middle;
      for (auto& need : high.inputs) need.rect.column_begin = middle;
      return std::pair{low, high};
    }
    return std::nullopt;
  }

  CompileResult<void> resolve_all(const Op& op, const StepPlan& plan, std::vector<ResolvedStep>& out) {
    if (auto resolved = try_resolve(plan)) {
      out.push_back(std::move(*resolved));
      return {};
    }
    const auto halves = split(op, plan);
    if (!halves) {
      // Many short runs that cannot be split further take several launches of their round.
      if (auto whole = try_resolve(plan, false)) {
        out.push_back(std::move(*whole));
        return {};
      }
      return memory_error(format("{}: a step on tile {} needs more than one exchange window of {} bytes can take",
                                 op.name, plan.tile, window_));
    }
    if (auto low = resolve_all(op, halves->first, out); !low) return low;
    return resolve_all(op, halves->second, out);
  }

  // Rounds.

  struct Packing {
    std::vector<std::vector<TileRound>> rounds;  // [round][tile]
    std::size_t count = 0;
  };

  /// Round by round, every tile takes its next steps while the staging window, its receive budget
  /// and its sources' send budgets allow; a tile that has taken nothing in a round takes its next step
  /// regardless of the budgets, so every round makes progress.
  Packing pack(const std::vector<std::vector<ResolvedStep>>& by_tile, std::uint64_t budget) const {
    Packing packing;
    std::vector<std::size_t> next(tile_count_, 0);
    std::size_t remaining = 0;
    for (const auto& steps : by_tile) remaining += steps.size();
    while (remaining > 0) {
      std::vector<TileRound> round(tile_count_);
      std::vector<std::uint64_t> send_cost(tile_count_, 0);
      std::set<std::tuple<std::uint16_t, TensorId, std::uint32_t, std::uint32_t>> groups;
      for (std::size_t tile = 0; tile < tile_count_; ++tile) {
        TileRound& here = round[tile];
        while (next[tile] < by_tile[tile].size()) {
          const ResolvedStep& step = by_tile[tile][next[tile]];
          std::map<TensorId, std::uint64_t> staged = here.staged_bytes;
          std::uint64_t receive = here.receive_cost;
          std::map<std::uint16_t, std::uint64_t> sends;
          std::set<std::tuple<std::uint16_t, TensorId, std::uint32_t, std::uint32_t>> new_groups;
          for (const StagedPiece& piece : step.pieces) {
            const auto key = piece_key(piece);
            if (here.piece_offsets.contains(key)) continue;
            staged[piece.tensor] += piece.rect.elements() * kElementBytes;
            receive += piece.cost;
            for (const Run& run : piece.runs) {
              const auto group = std::tuple{run.source, piece.tensor, run.source_offset, run.bytes};
              if (groups.contains(group) || new_groups.contains(group)) continue;
              new_groups.insert(group);
              sends[run.source] += run.bytes / kElementBytes + kRunOverhead;
            }
          }
          std::uint64_t window = 0;
          for (const auto& [tensor, bytes] : staged) window += align_up(bytes, kAlignment);
          bool fits = window <= window_ && receive <= budget;
          for (const auto& [source, cost] : sends) fits = fits && send_cost[source] + cost <= budget;
          if (!fits && here.any) break;
          // Taken: the pieces get their offsets.
          for (const StagedPiece& piece : step.pieces) {
            const auto key = piece_key(piece);
            if (here.piece_offsets.contains(key)) continue;
            here.piece_offsets.emplace(key, static_cast<std::uint32_t>(here.staged_bytes[piece.tensor]));
            here.staged_bytes[piece.tensor] += piece.rect.elements() * kElementBytes;
          }
          here.receive_cost = receive;
          for (const auto& [source, cost] : sends) send_cost[source] += cost;
          groups.insert(new_groups.begin(), new_groups.end());
          here.steps.push_back(next[tile]);
          here.any = true;
          ++next[tile];
          --remaining;
        }
      }
      packing.rounds.push_back(std::move(round));
    }
    packing.count = packing.rounds.size();
    return packing;
  }

  struct RoundPhases {
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
  };

  /// Extends `last`, a product's K-chunk, by the next K-chunk (into `output` with `inputs`) when the
  /// next chunk's operand blocks continue the last's in the same copies: the left block the same
  /// rows, from the column where the last ends, just after it (one row, or the same row stride with
  /// room for both); the right block the same columns, from the row where the last ends, just after
  /// it with the same stride. The kernel adds k after k onto the output, so one command over both
  /// chunks computes the same bits as two.
  static bool extend_k_chunk(KernelCommand& last, const KernelBlock& output, const std::vector<KernelBlock>& inputs) {
    if (!last.blocks || inputs.size() != 2) return false;
    KernelBlocks& blocks = *last.blocks;
    if (blocks.step != KernelStep::Compute || blocks.output != output || blocks.inputs.size() != 2) return false;
    KernelBlock& left = blocks.inputs[0];
    KernelBlock& right = blocks.inputs[1];
    const KernelBlock& next_left = inputs[0];
    const KernelBlock& next_right = inputs[1];
    const std::uint32_t columns = left.rect.columns() + next_left.rect.columns();
    const bool one_row = left.rect.rows() == 1;
    const bool left_continues =
        next_left.tensor == left.tensor && next_left.copy == left.copy && next_left.rect.row_begin == left.rect.row_begin &&
        next_left.rect.row_end == left.rect.row_end && next_left.rect.column_begin == left.rect.column_end &&
        std::uint64_t{next_left.offset} == left.offset + std::uint64_t{left.rect.columns()} * kElementBytes &&
        (one_row || (next_left.row_stride == left.row_stride && columns <= left.row_stride));
    const bool right_continues =
        next_right.tensor == right.tensor && next_right.copy == right.copy &&
        next_right.rect.column_begin == right.rect.column_begin && next_right.rect.column_end == right.rect.column_end &&
        next_right.rect.row_begin == right.rect.row_end && next_right.row_stride == right.row_stride &&
        std::uint64_t{next_right.offset} ==
            right.offset + std::uint64_t{right.rect.rows()} * right.row_stride * kElementBytes;
    if (!left_continues || !right_continues) return false;
    left.rect.column_end = next_left.rect.column_end;
    if (one_row) left.row_stride = columns;
    right.rect.row_end = next_right.rect.row_end;
    return true;
  }

  RoundPhases emit_round(const Op& op, const std::vector<std::vector<ResolvedStep>>& by_tile,
                         const std::vector<TileRound>& round) const {
    RoundPhases phases;
    const Tensor& output = graph_.tensors[op.output];
    const Placement& output_placement = placed(placements_[op.output]);
    const std::uint16_t last_tile = output_placement.grid.tiles.empty()
                                        ? 0
                                        : *std::max_element(output_placement.grid.tiles.begin(),
                                                            output_placement.grid.tiles.end());
    const auto specialization = [&](std::uint16_t tile, std::string_view operation) {
      return SpecializationKey{.operation = std::string(operation),
                               .shape = output.shape,
                               .worker_count = worker_count(output),
                               .role = tile == last_tile ? "tail" : "body",
                               .alignment = kAlignment};
    };
    for (std::size_t tile = 0; tile < round.size(); ++tile) {
      const TileRound& here = round[tile];
      const auto tile16 = static_cast<std::uint16_t>(tile);
      std::set<PieceKey> emitted;
      std::vector<KernelCommand> copies;
      std::vector<KernelCommand> computes;
      for (const std::size_t index : here.steps) {
        const ResolvedStep& step = by_tile[tile][index];
        std::vector<KernelBlock> inputs;
        for (const auto& input : step.inputs) {
          if (const auto* block = std::get_if<KernelBlock>(&input)) {
            inputs.push_back(*block);
            continue;
          }
          const StagedPiece& piece = step.pieces[std::get<std::size_t>(input)];
          const auto key = piece_key(piece);
          const std::uint32_t base = here.piece_offsets.at(key);
          inputs.push_back(KernelBlock{.tensor = piece.tensor,
                                       .copy = BlockCopy::Staging,
                                       .offset = base,
                                       .row_stride = piece.rect.columns(),
                                       .rect = piece.rect});
          if (!emitted.insert(key).second) continue;
          for (const Run& run : piece.runs) {
            phases.transfers.push_back(Transfer{.source_tile = run.source,
                                                .destination_tile = tile16,
                                                .tensor = piece.tensor,
                                                .bytes = run.bytes,
                                                .source_offset = run.source_offset,
                                                .destination_offset = base + run.piece_offset});
          }
          if (piece.own_part) {
            const BlockRect& part = *piece.own_part;
            const BlockRect own = own_block(placed(placements_[piece.tensor]), tile16);
            const std::uint64_t from =
                (std::uint64_t{part.row_begin - own.row_begin} * own.columns() + (part.column_begin - own.column_begin)) *
                kElementBytes;
            const std::uint64_t to =
                base + (std::uint64_t{part.row_begin - piece.rect.row_begin} * piece.rect.columns() +
                        (part.column_begin - piece.rect.column_begin)) *
                           kElementBytes;
            copies.push_back(KernelCommand{
                .tile = tile16,
                .output = op.output,
                .inputs = {piece.tensor},
                .specialization = specialization(tile16, "copy"),
                .blocks = KernelBlocks{.step = KernelStep::Copy,
                                       .accumulate = false,
                                       .output = KernelBlock{.tensor = piece.tensor,
                                                             .copy = BlockCopy::Staging,
                                                             .offset = static_cast<std::uint32_t>(to),
                                                             .row_stride = piece.rect.columns(),
                                                             .rect = part},
                                       .inputs = {KernelBlock{.tensor = piece.tensor,
                                                              .copy = BlockCopy::Home,
                                                              .offset = static_cast<std::uint32_t>(from),
                                                              .row_stride = own.columns(),
                                                              .rect = part}}}});
          }
        }
        const BlockRect own = own_block(output_placement, tile16);
        std::uint64_t at = (std::uint64_t{step.plan.output.row_begin - own.row_begin} * own.columns() +
                            (step.plan.output.column_begin - own.column_begin)) *
                           kElementBytes;
        std::uint32_t stride = own.columns();
        if (const auto& partial = step.plan.partial) {
          at = partial->offset_of(step.plan.output.row_begin, step.plan.output.column_begin);
          stride = partial->row_stride;
        }
        const KernelStep kind = step.plan.step;
        const std::string_view name =
            kind == KernelStep::Compute ? operation_name(op.kind) : (kind == KernelStep::Copy ? "copy" : "add");
        KernelBlock output_block{.tensor = op.output,
                                 .copy = BlockCopy::Home,
                                 .offset = static_cast<std::uint32_t>(at),
                                 .row_stride = stride,
                                 .rect = step.plan.output};
        if (std::holds_alternative<OpKind::MatMul>(op.kind.value) && kind == KernelStep::Compute && step.plan.accumulate &&
            !computes.empty() && extend_k_chunk(computes.back(), output_block, inputs)) {
          continue;
        }
        computes.push_back(KernelCommand{.tile = tile16,
                                         .output = op.output,
                                         .inputs = kind == KernelStep::Compute ? op.inputs : std::vector<TensorId>{op.output},
                                         .specialization = specialization(tile16, name),
                                         .blocks = KernelBlocks{.step = kind,
                                                                .accumulate = step.plan.accumulate,
                                                                .output = output_block,
                                                                .inputs = std::move(inputs)}});
      }
      phases.commands.insert(phases.commands.end(), copies.begin(), copies.end());
      phases.commands.insert(phases.commands.end(), computes.begin(), computes.end());
    }
    return phases;
  }

  /// The planner's cycles of phases [first, end): each launch its slots, each with the run overhead;
  /// each compute phase its slowest tile under the default kernel cost model.
  std::uint64_t planned_cycles(std::size_t first) const {
    return phases_cycles(std::span<const Phase>(phases_).subspan(first), tile_count_);
  }

  /// Whether the launch of `transfers` ends in time (`launch_cycles`).
  bool launch_fits(const std::vector<Transfer>& transfers) const {
    return launch_cycles(transfers, tile_count_).has_value();
  }

  CompileResult<void> schedule_steps(const Op& op, const std::vector<StepPlan>& plans) {
    std::vector<std::vector<ResolvedStep>> by_tile(tile_count_);
    std::vector<ResolvedStep> resolved;
    for (const StepPlan& plan : plans) {
      resolved.clear();
      if (auto done = resolve_all(op, plan, resolved); !done) return done;
      for (auto& step : resolved) by_tile[step.plan.tile].push_back(std::move(step));
    }
    const Packing packing = pack(by_tile, kRoundBudget);
    if (trial_cap_) {
      // Each round's launches last at least as long as its busiest tile's receives (one slot per run).
      std::uint64_t least = trial_spent_;
      for (const auto& round : packing.rounds) {
        std::uint64_t busiest = 0;
        for (const TileRound& tile : round) busiest = std::max(busiest, tile.receive_cost);
        least += busiest;
      }
      if (least > *trial_cap_) return graph_error("a trial beyond the cheapest so far");
    }
    const bool sums = std::any_of(plans.begin(), plans.end(),
                                  [](const StepPlan& plan) { return plan.step != KernelStep::Compute || plan.partial; });
    for (const auto& round : packing.rounds) {
      const std::size_t first = phases_.size();
      RoundPhases phases = emit_round(op, by_tile, round);
      for (auto& launch : split_launches(std::move(phases.transfers), sums)) {
        phases_.push_back(Phase{Phase::Exchange{std::move(launch)}});
      }
      if (!phases.commands.empty()) phases_.push_back(Phase{Phase::Compute{op.id, std::move(phases.commands)}});
      // A trial stops as soon as it costs more than the cheapest one so far.
      if (trial_cap_) {
        trial_spent_ += planned_cycles(first);
        if (trial_spent_ > *trial_cap_) return graph_error("a trial beyond the cheapest so far");
      }
    }
    if (packing.rounds.empty()) phases_.push_back(Phase{Phase::Compute{op.id, {}}});
    return {};
  }

  /// The transfers of a round as launches that each end in time: all of them when they fit one,
  /// else in an order of ranks, the longest run of them that fits taken again and again (a single
  /// run always fits).
  std::vector<std::vector<Transfer>> split_launches(std::vector<Transfer> transfers, bool sums) const {
    std::vector<std::vector<Transfer>> launches;
    if (transfers.empty()) return launches;
    if (launch_fits(transfers)) {
      launches.push_back(std::move(transfers));
      return launches;
    }
    // The longest runs first; among runs of one length, spread over sources and destinations. A run
    // (with every destination it goes to: one multicast) ranks after the earlier runs of its source
    // and after the earlier transfers into each of its destinations, counted apart. For the rounds
    // of a product summed across tiles (`sums`), in which tiles both send and receive many runs, a
    // second ranking is tried too (and for any round the first ranking splits into more than
    // kLaunchesBeforeSecondRanking launches), and the one that makes fewer launches kept (the first of equals):
    // the first slot in which the run's source and every destination are free, a tile sending or
    // receiving one run per slot.
    // A tile's runs take one slot each, so a launch of one tile's runs would take as many slots as
    // it has runs; ordered by rank, a launch's transfers come from and go to many tiles.
    std::stable_sort(transfers.begin(), transfers.end(), [](const Transfer& left, const Transfer& right) {
      return std::tuple(right.bytes, left.source_tile, left.tensor, left.source_offset) <
             std::tuple(left.bytes, right.source_tile, right.tensor, right.source_offset);
    });
    for (const bool first_free : {false, true}) {
      if (first_free && !sums && launches.size() <= kLaunchesBeforeSecondRanking) break;
      std::vector<std::vector<Transfer>> tried;
      const std::vector<Transfer> order = ranked(transfers, first_free);
      split_into(order, 0, order.size(), tried);
      if (launches.empty() || tried.size() < launches.size()) launches = std::move(tried);
    }
    return launches;
  }

  /// `transfers` (sorted by length, then by run) ordered by length, then by rank (`split_launches`).
  static std::vector<Transfer> ranked(const std::vector<Transfer>& transfers, bool first_free) {
    std::vector<std::uint32_t> rank(transfers.size(), 0);
    std::vector<std::uint32_t> sent(tile_limit(transfers), 0);
    std::vector<std::uint32_t> received(sent.size(), 0);
    std::vector<std::vector<bool>> taken(first_free ? sent.size() : 0);
    const auto busy = [&](std::uint16_t tile, std::uint32_t slot) { return slot < taken[tile].size() && taken[tile][slot]; };
    const auto take = [&](std::uint16_t tile, std::uint32_t slot) {
      if (taken[tile].size() <= slot) taken[tile].resize(std::size_t{slot} + 1, false);
      taken[tile][slot] = true;
    };
    for (std::size_t begin = 0; begin < transfers.size();) {
      // [begin, end): one run and its destinations.
      std::size_t end = begin + 1;
      while (end < transfers.size() && transfers[end].bytes == transfers[begin].bytes &&
             transfers[end].source_tile == transfers[begin].source_tile && transfers[end].tensor == transfers[begin].tensor &&
             transfers[end].source_offset == transfers[begin].source_offset) {
        ++end;
      }
      if (begin > 0 && transfers[begin].bytes != transfers[begin - 1].bytes) {
        std::fill(sent.begin(), sent.end(), 0);
        std::fill(received.begin(), received.end(), 0);
        for (auto& slots : taken) slots.clear();
      }
      std::uint32_t run_rank = 0;
      if (first_free) {
        for (;; ++run_rank) {
          bool free = !busy(transfers[begin].source_tile, run_rank);
          for (std::size_t index = begin; free && index < end; ++index) free = !busy(transfers[index].destination_tile, run_rank);
          if (free) break;
        }
        take(transfers[begin].source_tile, run_rank);
        for (std::size_t index = begin; index < end; ++index) take(transfers[index].destination_tile, run_rank);
      } else {
        run_rank = sent[transfers[begin].source_tile]++;
        for (std::size_t index = begin; index < end; ++index) {
          run_rank = std::max(run_rank, received[transfers[index].destination_tile]++);
        }
      }
      std::fill(rank.begin() + static_cast<std::ptrdiff_t>(begin), rank.begin() + static_cast<std::ptrdiff_t>(end), run_rank);
      begin = end;
    }
    std::vector<std::size_t> order(transfers.size());
    for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
      return std::tuple(transfers[right].bytes, rank[left]) < std::tuple(transfers[left].bytes, rank[right]);
    });
    std::vector<Transfer> interleaved;
    interleaved.reserve(transfers.size());
    for (const std::size_t index : order) interleaved.push_back(transfers[index]);
    return interleaved;
  }

  /// One more than the highest tile `transfers` name.
  static std::size_t tile_limit(const std::vector<Transfer>& transfers) {
    std::size_t limit = 0;
    for (const Transfer& transfer : transfers) {
      limit = std::max<std::size_t>(limit, std::max(transfer.source_tile, transfer.destination_tile) + std::size_t{1});
    }
    return limit;
  }

  /// Launches of consecutive transfers of [begin, end): each the longest run of them that still ends
  /// in time (found by doubling, then halving, the length tried), at least one transfer.
  void split_into(const std::vector<Transfer>& transfers, std::size_t begin, std::size_t end,
                         std::vector<std::vector<Transfer>>& launches) const {
    const auto fits = [&](std::size_t from, std::size_t to) {
      return launch_fits(std::vector<Transfer>(transfers.begin() + static_cast<std::ptrdiff_t>(from),
                                               transfers.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    while (begin < end) {
      std::size_t good = 1;
      std::size_t bad = 0;
      for (std::size_t length = 2; begin + good < end; length *= 2) {
        const std::size_t tried = std::min(length, end - begin);
        if (!fits(begin, begin + tried)) {
          bad = tried;
          break;
        }
        good = tried;
      }
      while (bad != 0 && bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        if (fits(begin, begin + middle)) {
          good = middle;
        } else {
          bad = middle;
        }
      }
      launches.emplace_back(transfers.begin() + static_cast<std::ptrdiff_t>(begin),
                            transfers.begin() + static_cast<std::ptrdiff_t>(begin + good));
      begin += good;
    }
  }


  bool choose_;
  const Graph& graph_;
  std::uint16_t tile_count_;
  std::uint64_t window_;
  std::uint64_t data_window_;
  std::vector<std::optional<Placement>> placements_;
  std::vector<View> views_;
  std::vector<Phase> phases_;
  std::uint16_t cursor_ = 0;
  /// What `choose_product_grid` chose (or is trying) for the product being planned.
  std::optional<ProductChoice> choice_;
  /// While a trial runs: the cycles of the cheapest trial so far, and what this one has cost.
  std::optional<std::uint64_t> trial_cap_;
  std::uint64_t trial_spent_ = 0;
  /// Per (tensor, tile): the bytes its home copy holds beyond its block (partial sums).
  std::map<std::pair<TensorId, std::uint16_t>, std::uint64_t> home_extra_;
  /// `produced_width` of each product asked for.
  mutable std::map<OpId, std::uint64_t> produced_widths_;
  /// The caller's pins, and the strategy pinned for each operation they name (`find_pins`).
  std::vector<StrategyPin> pins_;
  std::map<OpId, ProductStrategy> pinned_;
  /// Per tensor: the last operation that reads or computes it (every operation for graph outputs).
  std::vector<OpId> last_reader_;
};

}  // namespace

namespace {

/// The plan on all the tiles, or on the first half of them, or a quarter, ... (down to
/// kLeastHalvedTiles): halving while the halved plan costs less (`phases_cycles`: the lowering's
/// launch cycles and the default kernel cost model, what the estimate counts), so that more tiles
/// do not cost more.
CompileResult<PartitionedPlan> cheapest_plan(const Graph& graph, const CompilerOptions& options, std::uint64_t max_records) {
  auto best = Planner(graph, options).run(max_records);
  if (!best) return best;
  std::uint64_t best_cycles = phases_cycles(best->phases, options.tile_count);
  for (auto tiles = static_cast<std::uint16_t>(options.tile_count / 2); tiles >= kLeastHalvedTiles; tiles /= 2) {
    CompilerOptions fewer = options;
    fewer.tile_count = tiles;
    auto halved = Planner(graph, fewer).run(max_records);
    if (!halved) break;
    const std::uint64_t cycles = phases_cycles(halved->phases, tiles);
    if (cycles >= best_cycles) break;
    best = std::move(halved);
    best_cycles = cycles;
  }
  return best;
}

}  // namespace

CompileResult<PartitionedPlan> plan_partitioned(const Graph& graph, const CompilerOptions& options,
                                                std::uint64_t max_records) {
  auto plan = cheapest_plan(graph, options, max_records);
  if (!plan) return plan;
  auto allocations = plan_partitioned_memory(graph, plan->layouts, plan->phases, options, plan->home_extra);
  if (!allocations) {
    // The chosen plans do not fit the SRAM (their check is an estimate): every product on 64-column
    // grids, which spread weights evenly, and that plan's failure if it fails too.
    auto even = Planner(graph, options, false).run(max_records);
    if (!even) return even;
    allocations = plan_partitioned_memory(graph, even->layouts, even->phases, options, even->home_extra);
    if (!allocations) return std::unexpected(std::move(allocations.error()));
    plan = std::move(even);
  }
  plan->allocations = std::move(*allocations);
  return plan;
}

CompileResult<std::vector<Layout>> plan_partitioned_layouts(const Graph& graph, const CompilerOptions& options,
                                                            std::uint64_t max_records) {
  auto plan = plan_partitioned(graph, options, max_records);
  if (!plan) {
    // Layouts of a plan that does not fit, for the notes that explain the failure.
    auto even = Planner(graph, options, false).run(max_records);
    if (!even) return std::unexpected(std::move(even.error()));
    return std::move(even->layouts);
  }
  return std::move(plan->layouts);
}

CompileResult<std::vector<Allocation>> plan_partitioned_memory(
    const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases, const CompilerOptions& options,
    const std::map<std::pair<TensorId, std::uint16_t>, std::uint64_t>& home_extra) {
  const std::size_t tensor_count = graph.tensors.size();
  std::vector<std::optional<std::size_t>> produced(tensor_count);
  std::vector<std::size_t> last_use(tensor_count, 0);
  for (std::size_t index = 0; index < phases.size(); ++index) {
    std::visit(overloaded{
                   [&](const Phase::Compute& compute) {
                     check_invariant(compute.op < graph.ops.size(), "compute phase names no operation");
                     const Op& op = graph.ops[compute.op];
                     if (!produced[op.output]) produced[op.output] = index;
                     last_use[op.output] = std::max(last_use[op.output], index);
                     for (const TensorId input : op.inputs) last_use[input] = std::max(last_use[input], index);
                   },
                   [&](const Phase::Exchange& exchange) {
                     for (const auto& transfer : exchange.transfers) {
                       check_invariant(transfer.tensor < tensor_count, "transfer names no tensor");
                       last_use[transfer.tensor] = std::max(last_use[transfer.tensor], index);
                     }
                   },
               },
               phases[index].value);
  }
  std::vector<bool> is_output(tensor_count, false);
  for (const TensorId output : graph.outputs) is_output[output] = true;

  std::vector<Allocation> allocations;
  TileAllocations by_tile;
  for (const Layout& layout : layouts) {
    const TensorId tensor = layout.tensor;
    const std::size_t from = produced[tensor].value_or(0);
    const std::size_t until = is_output[tensor] ? phases.size() : std::max(from, last_use[tensor]);
    for (const Block& block : layout.blocks) {
      const auto extra = home_extra.find({tensor, block.tile});
      const std::uint64_t bytes = align_up(block.rect.elements() * kElementBytes, kAlignment) +
                                  align_up(extra == home_extra.end() ? 0 : extra->second, kAlignment);
      if (bytes > std::numeric_limits<std::uint32_t>::max()) {
        return memory_error(per_tile_size_message(graph.tensors[tensor].name, bytes));
      }
      const std::string label = graph.tensors[tensor].name;
      auto placed = allocate_region(allocations, by_tile,
                                    RegionRequest{.tensor = tensor,
                                                  .tile = block.tile,
                                                  .size = static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes, kAlignment)),
                                                  .live_from = from,
                                                  .live_until = until,
                                                  .alignment = kAlignment,
                                                  .kind = AllocationKind{AllocationKind::Home{}},
                                                  .base = options.data_base,
                                                  .limit = options.data_limit,
                                                  .label = label});
      if (!placed) return std::unexpected(placed.error());
    }
  }

  // Staging copies: one per (tensor, tile) of a round (the exchange phases just before a compute
  // phase, and that compute phase), as large as the furthest byte the round's runs or its compute
  // blocks reach, live over the whole round. Rounds never overlap, so each round's copies are laid
  // out from the window's base.
  std::size_t round_begin = 0;
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const auto* compute = std::get_if<Phase::Compute>(&phases[index].value);
    if (compute == nullptr) continue;
    const std::size_t first = round_begin;
    round_begin = index + 1;
    if (first == index) continue;
    std::vector<std::pair<TensorId, std::uint16_t>> order;
    std::map<std::pair<TensorId, std::uint16_t>, std::uint64_t> extent;
    const auto reach = [&](TensorId tensor, std::uint16_t tile, std::uint64_t end) {
      auto [entry, inserted] = extent.try_emplace({tensor, tile}, 0);
      if (inserted) order.emplace_back(tensor, tile);
      entry->second = std::max(entry->second, end);
    };
    for (std::size_t exchange = first; exchange < index; ++exchange) {
      for (const Transfer& transfer : std::get<Phase::Exchange>(phases[exchange].value).transfers) {
        reach(transfer.tensor, transfer.destination_tile, std::uint64_t{transfer.destination_offset} + transfer.bytes);
      }
    }
    const auto staged_end = [](const KernelBlock& block) {
      if (block.rect.elements() == 0) return std::uint64_t{block.offset};
      return block.offset + (std::uint64_t{block.rect.rows() - 1} * block.row_stride + block.rect.columns()) * kElementBytes;
    };
    for (const KernelCommand& command : compute->commands) {
      if (!command.blocks) continue;
      if (command.blocks->output.copy == BlockCopy::Staging) {
        reach(command.blocks->output.tensor, command.tile, staged_end(command.blocks->output));
      }
      for (const KernelBlock& block : command.blocks->inputs) {
        if (block.copy == BlockCopy::Staging) reach(block.tensor, command.tile, staged_end(block));
      }
    }
    std::map<std::uint16_t, std::uint64_t> used;
    for (const auto& key : order) {
      const auto [tensor, tile] = key;
      const std::uint64_t size = align_up(std::max<std::uint64_t>(extent[key], 1), kAlignment);
      std::uint64_t& offset = used[tile];
      const std::uint64_t address = options.exchange_base + offset;
      if (address + size > options.exchange_limit) {
        return memory_error(format("tile {} exceeds the exchange window staging {} in phase {}", tile,
                                   graph.tensors[tensor].name, first));
      }
      allocations.push_back(Allocation{.tensor = tensor,
                                       .tile = tile,
                                       .address = static_cast<std::uint32_t>(address),
                                       .size = static_cast<std::uint32_t>(size),
                                       .live_from = first,
                                       .live_until = index,
                                       .kind = AllocationKind{AllocationKind::ExchangeStaging{first}}});
      offset += size;
    }
  }
  return allocations;
}

}  // namespace zarn_compiler::detail
