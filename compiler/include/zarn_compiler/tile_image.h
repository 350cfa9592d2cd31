#pragma once
/// Tile images: what the board loads into each tile to run a partitioned compilation, and how the
/// host drives the run.
///
/// A tile's image is its code (placed at the top of the tile's data window, above every home copy
/// the tile holds) and the blocks the host writes before the run and reads after it. The code is
/// the tile's command stream followed by the exchange rows its commands name. Commands are 32 bytes
/// (eight 32-bit words, word 0 the opcode):
///
/// - exchange: `[3, phase, epoch, row address, row words, launch cycles, 0, 0]`: the tile runs the
///   exchange row at `row address` (in its code) during launch (`phase`, `epoch`), which lasts
///   `launch cycles`;
/// - compute: `[2 | step << 8 | accumulate << 16 | input count << 24, phase, operation]`, then
///   one block for the output and one per input, seven words each: `[tensor, address, row stride,
///   row begin, row end, column begin, column end]`, then zeros up to a multiple of eight words
///   (a product with two inputs takes three 32-byte records). The step is 0 (the operation's
///   arithmetic), 1 (copy) or 2 (add). A product's K-chunk is its left input's column range (its
///   right input's row range);
/// - end: `[255, 0, 0, 0, 0, 0, 0, 0]`, last.
///
/// A word or bit that a form leaves 0 must be 0: the decoder refuses anything else, so that no byte
/// of an image goes unread.
/// docs/file-formats.md gives the container's bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn_compiler/error.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/layout.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_exchange/topology.h"

namespace zarn_compiler {

/// Opcodes of an image's command stream, and its sizes.
struct ImageCommand {
  static constexpr std::uint32_t kCompute = 2;
  static constexpr std::uint32_t kExchange = 3;
  static constexpr std::uint32_t kEnd = 0xFF;
  /// Words of a command record.
  static constexpr std::size_t kWords = 8;
  /// A compute command's words before its blocks, and each block's.
  static constexpr std::size_t kComputeHeaderWords = 3;
  static constexpr std::size_t kBlockWords = 7;
  /// Accumulate in a compute command's first word.
  static constexpr std::uint32_t kAccumulateBit = 0x10000;
  /// Inputs a compute command can name.
  static constexpr std::size_t kMaxInputs = 255;
};

/// A block the host writes before a run (an input or weight) or reads after it (an output): `rect`
/// of `tensor`, row-major with its rows packed, its first element at `address`.
struct HostBlock {
  TensorId tensor = 0;
  std::uint32_t address = 0;
  BlockRect rect;

  friend bool operator==(const HostBlock&, const HostBlock&) = default;
};

/// What one tile is loaded with.
struct TileImage {
  std::uint16_t tile = 0;
  /// SRAM address of `code[0]`; the code ends at the data window's end.
  std::uint32_t code_address = 0;
  /// The command stream (from `code_address`), then the exchange rows.
  std::vector<std::uint32_t> code;
  std::vector<HostBlock> loads;
  std::vector<HostBlock> reads;

  std::uint64_t code_bytes() const { return std::uint64_t{code.size()} * 4; }

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

/// The images of a compilation: one per tile, 0 to tile count - 1, with the windows they were
/// compiled for and the summation orders of the products it sums across tiles (which the check of
/// a run evaluates the graph with).
struct TileImages {
  /// The version of the command form and the container.
  static constexpr std::uint32_t kVersion = 1;

  std::uint32_t exchange_base = 0;
  std::uint32_t exchange_limit = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  SummationOrders orders;
  std::vector<TileImage> tiles;

  friend bool operator==(const TileImages&, const TileImages&) = default;
};

/// The images of a partitioned compilation of `graph`: `programs` as `assemble_tile_programs`
/// gives them for `schedule` and `exchanges` (which give each launch's cycles), with the home
/// blocks of the graph's value tensors as loads and those of its outputs as reads. Each tile's
/// identical exchange rows are stored once. Fails (Graph) with "the schedule is not partitioned:
/// only partitioned programs make images", with "{what} {value} does not fit in a 32-bit command
/// word", or when a program step names a launch `exchanges` does not have; and (Memory) when a
/// tile's code does not fit above its data: "tile {t}: its code of {n} bytes does not fit in the
/// data window 0x{base}..0x{limit}: its data reaches 0x{end}, which leaves {m} bytes".
CompileResult<TileImages> build_tile_images(const Graph& graph, const Schedule& schedule,
                                            std::span<const LoweredExchangePhase> exchanges,
                                            std::span<const LoweredTileProgram> programs, const CompilerOptions& options);

/// `build_tile_images` of `schedule`'s exchanges lowered for `topology` and its programs assembled
/// from them (`Schedule::lower_exchanges`, `assemble_tile_programs`), failing as they do.
CompileResult<TileImages> lower_tile_images(const Graph& graph, const Schedule& schedule,
                                            const zarn_exchange::Topology& topology, const CompilerOptions& options);

/// The bytes of every tile's code (entry t for tile t) in the images of `schedule` lowered as
/// `exchanges`, as `build_tile_images` lays them out, without making them: the command stream (one
/// exchange command per launch, one compute command per kernel command, the end) and each distinct
/// row the tile runs. A launch `exchanges` lacks counts nothing.
std::vector<std::uint64_t> image_code_bytes(const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges);

/// A tile's program read from its image, and each exchange step's launch cycles (in step order).
struct ImageProgram {
  LoweredTileProgram program;
  std::vector<std::uint32_t> launch_cycles;

  friend bool operator==(const ImageProgram&, const ImageProgram&) = default;
};

/// Reads the command stream of `image` from its first word to its end command. The compute steps
/// carry their blocks; their addresses are the blocks' and their specialization is empty. Fails
/// with a message naming the word (its index in the code) for an unknown opcode, a nonzero word or
/// bit a form leaves 0, an unknown step, a row outside the code or a stream without an end.
std::expected<ImageProgram, std::string> decode_tile_program(const TileImage& image);

/// The launches that tile images run, as a lowering gives them (without its groups), and what kept
/// a tile's rows out.
struct ImageLaunches {
  struct Problem {
    std::uint16_t tile = 0;
    std::optional<std::size_t> phase;
    std::string message;
    friend bool operator==(const Problem&, const Problem&) = default;
  };
  /// In phase order, one epoch per (phase, epoch) some tile's exchange command names; each epoch's
  /// `tile_rows` holds every tile whose row there is not the idle row, its cost the launch's cycles
  /// (launches 1, payload words 0).
  std::vector<LoweredExchangePhase> phases;
  /// A tile whose program cannot be read (its rows all left out), or whose exchange command gives
  /// a launch another length than the first tile that names it (that row left out).
  std::vector<Problem> problems;

  friend bool operator==(const ImageLaunches&, const ImageLaunches&) = default;
};

/// The launches of `images`.
ImageLaunches image_launches(const TileImages& images);

/// The command stream of `image` as 32-byte records (block records included), up to and including
/// its end command: what a partitioned compilation's tile commands are. The code's words from the
/// first to the end command; all of it when the stream has no end.
std::vector<EncodedTileCommand> stream_records(const TileImage& image);

/// Words of a compute command with `inputs` inputs: its header and blocks, rounded up to records.
std::size_t compute_command_words(std::size_t inputs);

/// The words of a compute step's command (`compute_command_words` of them).
/// Fails (Graph) as `build_tile_images` does for a value that does not fit in a word.
CompileResult<std::vector<std::uint32_t>> encode_compute_command(const LoweredComputeCommand& command);

/// The container's bytes: the magic "ZARNIMG" and a zero byte, then little-endian 32-bit words
/// (docs/file-formats.md).
std::vector<std::uint8_t> encode_tile_images(const TileImages& images);

/// Reads a container. Every count is checked against the bytes left before anything is
/// allocated; fails with a message naming the byte offset of the first problem (a wrong magic or
/// version, a tile out of order, a count past the end, bytes after the last tile).
std::expected<TileImages, std::string> decode_tile_images(std::span<const std::uint8_t> bytes);

}  // namespace zarn_compiler
