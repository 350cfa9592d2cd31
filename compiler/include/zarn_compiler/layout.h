#pragma once
/// Tensor layouts over tiles and the per-tile kernel commands of an operation.
///
/// A tensor occupies one tile per started KiB of its data, always from tile 0, so every layout's
/// tiles are a prefix 0, 1, ..., n-1 of the tile range. An operation runs on the tiles of its output
/// tensor's layout, one `KernelCommand` per tile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"

namespace zarn_compiler {

/// How a tensor's data is split over its tiles. `Blocks` is a partitioned layout's split into
/// rectangles that cut both rows and columns.
enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads, Blocks };

/// How a compilation lays tensors out: by size (one tile per started KiB, from tile 0), or
/// partitioned into blocks that the operations compute from (docs/partitioned.md).
enum class LayoutMode : std::uint8_t { Size, Partitioned };

/// A rectangle of a tensor's two-dimensional view: its rows are the product of all extents but the
/// last, its columns the last extent (a tensor of rank 0 is one row of one column). Half-open.
struct BlockRect {
  std::uint32_t row_begin = 0;
  std::uint32_t row_end = 0;
  std::uint32_t column_begin = 0;
  std::uint32_t column_end = 0;

  std::uint32_t rows() const { return row_end - row_begin; }
  std::uint32_t columns() const { return column_end - column_begin; }
  /// Elements of the rectangle.
  std::uint64_t elements() const { return std::uint64_t{rows()} * columns(); }

  friend bool operator==(const BlockRect&, const BlockRect&) = default;
};

/// The block of a tensor one tile holds in a partitioned layout, row-major and contiguous in the
/// tile's home copy.
struct Block {
  std::uint16_t tile = 0;
  BlockRect rect;

  friend bool operator==(const Block&, const Block&) = default;
};

/// The tiles that hold a tensor, how it is split over them and the alignment of its per-tile storage.
struct Layout {
  TensorId tensor = 0;
  /// Ascending and never empty.
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  /// Alignment in bytes of the per-tile storage; always 16.
  std::uint32_t alignment = 16;
  /// Partitioned layouts only (empty by size): one block per entry of `tiles`, in the same order.
  /// The blocks of a tensor never overlap and together cover it.
  std::vector<Block> blocks{};

  friend bool operator==(const Layout&, const Layout&) = default;
};

/// Names the compute kernel variant a tile runs.
struct SpecializationKey {
  /// `operation_name` of the operation's kind.
  std::string operation;
  /// The full shape of the operation's output (not the per-tile share).
  std::vector<std::size_t> shape;
  /// Workers the kernel uses on its tile: 1 or 6.
  std::uint8_t worker_count = 1;
  /// "tail" on the last tile of the output layout, "body" on every other tile.
  std::string role;
  /// The output layout's alignment.
  std::uint32_t alignment = 16;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

/// Which copy of a tensor on its tile a kernel block lies in.
enum class BlockCopy : std::uint8_t {
  /// The tile's home copy (its block of the tensor).
  Home,
  /// The staging copy that the exchange phase just before the compute phase filled.
  Staging,
};

/// One rectangle a kernel reads or writes: `rect` of `tensor`'s two-dimensional view, held row-major
/// with `row_stride` elements from one row's start to the next, its first element `offset` bytes into
/// the copy.
struct KernelBlock {
  TensorId tensor = 0;
  BlockCopy copy = BlockCopy::Home;
  std::uint32_t offset = 0;
  std::uint32_t row_stride = 0;
  BlockRect rect;

  friend bool operator==(const KernelBlock&, const KernelBlock&) = default;
};

/// What a kernel command of a partitioned layout does with its blocks.
enum class KernelStep : std::uint8_t {
  /// The operation's arithmetic on its blocks (docs/partitioned.md gives each kind's).
  Compute,
  /// Copies input block 0 into the output block, element by element: a piece of a staged operand
  /// that the tile holds itself (a tile never sends to itself), or the first partial sum of a
  /// product summed across tiles.
  Copy,
  /// Adds input block 0 onto the output block, element by element (output = output + input): a
  /// later partial sum of a product summed across tiles.
  Add,
};

/// "Compute", "Copy" or "Add".
const char* kernel_step_name(KernelStep step);

/// The blocks of one kernel command of a partitioned layout.
struct KernelBlocks {
  KernelStep step = KernelStep::Compute;
  /// A matrix product adds its sums onto what the output block holds (a later K-chunk) instead of
  /// starting them at +0.0.
  bool accumulate = false;
  KernelBlock output;
  /// One per operand (a copy has one).
  std::vector<KernelBlock> inputs{};

  friend bool operator==(const KernelBlocks&, const KernelBlocks&) = default;
};

/// One tile's share of an operation.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output = 0;
  /// The operation's operands, in operand order.
  std::vector<TensorId> inputs;
  SpecializationKey specialization;
  /// Partitioned layouts only: the blocks the command reads and writes.
  std::optional<KernelBlocks> blocks{};

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

/// One tile per started KiB of the tensor's bytes, at least 1 and at most `tile_count` (which must be
/// at least 1); `Columns` for a two-dimensional weight, otherwise `Heads` for 3 or more dimensions,
/// `Rows` for 2 and `Replicated` for fewer.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

/// The bytes of the tensor one tile of the layout holds: its byte size divided by the number of tiles,
/// rounded up; not aligned. A byte size past 64 bits (which validation rejects) counts as SIZE_MAX.
std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

/// `local_bytes` as the 32-bit count that SRAM sizes and transfers use. Fails (Memory) with
/// "{name}: {bytes} bytes per tile exceed the 32-bit address range" when it does not fit.
CompileResult<std::uint32_t> local_bytes_u32(const Tensor& tensor, const Layout& layout);

/// The message of a per-tile size that does not fit in 32-bit SRAM, for the region named `label`.
std::string per_tile_size_message(std::string_view label, std::uint64_t bytes);

/// 6 for a tensor of 96 or more elements, else 1.
std::uint8_t worker_count(const Tensor& tensor);

/// "matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax" or "gelu"; payloads do not
/// enter the name.
std::string_view operation_name(const OpKind& kind);

/// One command per tile of `output_layout` (the layout of `op.output`), in its tile order, all with
/// the same specialization except that the last one alone has the role "tail".
std::vector<KernelCommand> compute_commands(const Op& op, const Graph& graph, const Layout& output_layout);

}  // namespace zarn_compiler
