// Tile images: the code and host blocks of every tile of a partitioned compilation, their command
// form and their container.

#include "zarn_compiler/tile_image.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "zarn_platform/format.h"

namespace zarn_compiler {

namespace {

using zarn_platform::format;

// Exchange and end commands each take one unit of kWords words. Compute commands are padded to a
// multiple of it, so every command starts on a unit boundary.
constexpr std::size_t kWords = ImageCommand::kWords;

// Narrows a 64-bit value to a command word. A value above 2^32-1 becomes a graph error naming
// `what` and the value.
CompileResult<std::uint32_t> word_of(std::string_view what, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CompileError{
        CompileError::Graph{format("{} {} does not fit in a 32-bit command word", what, value)}});
  }
  return static_cast<std::uint32_t>(value);
}

// Appends one block as seven words: tensor, address, row stride, then the rectangle's row begin,
// row end, column begin and column end. block_at in decode_tile_program reads the words back in
// this order. Only the tensor id goes through the width check.
CompileResult<void> put_block(std::vector<std::uint32_t>& words, const LoweredBlock& block) {
  const auto tensor = word_of("tensor", block.tensor);
  if (!tensor) return std::unexpected(tensor.error());
  words.insert(words.end(), {*tensor, block.address, block.row_stride, block.rect.row_begin, block.rect.row_end,
                             block.rect.column_begin, block.rect.column_end});
  return {};
}

// Maps the step to the code stored in bits 8 to 15 of a compute command's first word, which the
// decoder's switch reverses. Any value outside the three cases falls back to 0.
std::uint32_t step_code(KernelStep step) {
  switch (step) {
    case KernelStep::Compute: return 0;
    case KernelStep::Copy: return 1;
    case KernelStep::Add: return 2;
  }
  return 0;
}

// Formats a value through the platform Hex wrapper for error messages; callers write the "0x"
// prefix themselves.
std::string hex(std::uint64_t value) { return format("{}", zarn_platform::Hex{value}); }

}  // namespace

// Length of a compute command: the header, one block for the output and one per input, rounded up
// to a multiple of kWords. For example, with kWords of 8, a raw length of 17 words becomes 24.
std::size_t compute_command_words(std::size_t inputs) {
  const std::size_t words = ImageCommand::kComputeHeaderWords + ImageCommand::kBlockWords * (1 + inputs);
  return (words + kWords - 1) / kWords * kWords;
}

// Encodes one compute command. The first word packs the compute opcode in its low byte, the step
// code in bits 8 to 15, the accumulate flag and the input count in bits 24 to 31. Phase and
// operation words follow, then the output block, the input blocks and zero padding. A command
// without blocks, or a phase or operation id wider than 32 bits, is refused.
CompileResult<std::vector<std::uint32_t>> encode_compute_command(const LoweredComputeCommand& command) {
  if (!command.blocks) {
    return std::unexpected(CompileError{CompileError::Graph{"a compute command without blocks has no image form"}});
  }
  const LoweredKernelBlocks& blocks = *command.blocks;
  // The count goes into the first word's top byte, so more than kMaxInputs inputs cannot be
  // represented.
  if (blocks.inputs.size() > ImageCommand::kMaxInputs) {
    return std::unexpected(CompileError{CompileError::Graph{
        format("operand count {} does not fit in a command's 8 bits", blocks.inputs.size())}});
  }
  const auto phase = word_of("phase", blocks.phase);
  if (!phase) return std::unexpected(phase.error());
  const auto op = word_of("operation", command.op);
  if (!op) return std::unexpected(op.error());
  std::vector<std::uint32_t> words;
  words.reserve(compute_command_words(blocks.inputs.size()));
  const std::uint32_t first = ImageCommand::kCompute | (step_code(blocks.step) << 8) |
                              (blocks.accumulate ? ImageCommand::kAccumulateBit : 0U) |
                              (static_cast<std::uint32_t>(blocks.inputs.size()) << 24);
  words.insert(words.end(), {first, *phase, *op});
  if (auto done = put_block(words, blocks.output); !done) return std::unexpected(done.error());
  for (const LoweredBlock& input : blocks.inputs) {
    if (auto done = put_block(words, input); !done) return std::unexpected(done.error());
  }
  // Pads with zeros up to the rounded length; decode_tile_program rejects any nonzero padding
  // word.
  words.resize(compute_command_words(blocks.inputs.size()), 0);
  return words;
}

// Full image pipeline: lower the exchange phases against the topology, assemble the per-tile
// programs, then build the images. The first error from any stage is returned as it is.
CompileResult<TileImages> lower_tile_images(const Graph& graph, const Schedule& schedule,
                                            const zarn_exchange::Topology& topology, const CompilerOptions& options) {
  auto exchanges = schedule.lower_exchanges(topology);
  if (!exchanges) return std::unexpected(std::move(exchanges.error()));
  auto programs = assemble_tile_programs(schedule, *exchanges);
  if (!programs) return std::unexpected(std::move(programs.error()));
  return build_tile_images(graph, schedule, *exchanges, *programs, options);
}

// Sizes each tile's code in bytes straight from the schedule, without building images. It counts
// one end command, kWords per exchange epoch and each compute command's rounded length. Each
// distinct exchange row the tile runs is added once, matching the row sharing in
// build_tile_images. Commands on tiles past tile_count are skipped, and exchange phases with no
// lowered form add nothing.
std::vector<std::uint64_t> image_code_bytes(const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges) {
  const std::size_t tiles = schedule.tile_count;
  std::vector<std::uint64_t> words(tiles, kWords);  // the end command
  std::map<std::size_t, const LoweredExchangePhase*> lowered;
  for (const LoweredExchangePhase& phase : exchanges) lowered.emplace(phase.phase, &phase);
  // Built once. A tile with no entry in an epoch's tile_rows runs this row, and it is counted like
  // any other row.
  static const std::vector<std::uint32_t> idle(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());
  // Every row each tile runs, distinct ones counted once.
  std::vector<std::vector<const std::vector<std::uint32_t>*>> rows(tiles);
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[index].value)) {
      for (const KernelCommand& command : compute->commands) {
        // A command without blocks is sized as if it had no inputs.
        if (command.tile < tiles) words[command.tile] += compute_command_words(command.blocks ? command.blocks->inputs.size() : 0);
      }
      continue;
    }
    const auto found = lowered.find(index);
    if (found == lowered.end()) continue;
    for (const LoweredExchangeEpoch& epoch : found->second->epochs) {
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        words[tile] += kWords;
        const auto row = epoch.tile_rows.find(static_cast<std::uint16_t>(tile));
        // Pointers avoid copying rows. They point into `exchanges` or the static idle row, both of
        // which outlive this function.
        rows[tile].push_back(row == epoch.tile_rows.end() ? &idle : &row->second);
      }
    }
  }
  std::vector<std::uint64_t> bytes(tiles, 0);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    auto& list = rows[tile];
    const auto less = [](const std::vector<std::uint32_t>* left, const std::vector<std::uint32_t>* right) { return *left < *right; };
    const auto same = [](const std::vector<std::uint32_t>* left, const std::vector<std::uint32_t>* right) { return *left == *right; };
    // Sorting and removing duplicates by content, not by pointer, counts equal rows from different
    // epochs once. For example, a tile idle in three epochs that sends one own row twice pays for
    // the idle row and its own row once each.
    std::sort(list.begin(), list.end(), less);
    list.erase(std::unique(list.begin(), list.end(), same), list.end());
    for (const auto* row : list) words[tile] += row->size();
    // The counts are 32-bit words, so bytes are four times the word count.
    bytes[tile] = words[tile] * 4;
  }
  return bytes;
}

// Builds every tile's image, but only for partitioned schedules. Each program's code (the command
// stream followed by its distinct exchange rows) is placed at the top of the data window, aligned
// down to 32 bytes, and must end above the tile's highest home data. Host load and read blocks are
// gathered from the graph's loaded tensors and outputs. A tile with no program keeps empty code.
CompileResult<TileImages> build_tile_images(const Graph& graph, const Schedule& schedule,
                                            std::span<const LoweredExchangePhase> exchanges,
                                            std::span<const LoweredTileProgram> programs, const CompilerOptions& options) {
  if (schedule.layout != LayoutMode::Partitioned) {
    return std::unexpected(
        CompileError{CompileError::Graph{"the schedule is not partitioned: only partitioned programs make images"}});
  }
  TileImages images{.exchange_base = options.exchange_base,
                    .exchange_limit = options.exchange_limit,
                    .data_base = options.data_base,
                    .data_limit = options.data_limit,
                    .orders = summation_orders(schedule, graph),
                    .tiles = {}};

  // Each launch's cycles, by (phase, epoch).
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> launch_cycles;
  // Every exchange command carries its epoch's estimated cycles, looked up here by (phase, epoch).
  // A step with no entry fails below.
  for (const LoweredExchangePhase& phase : exchanges) {
    for (std::size_t epoch = 0; epoch < phase.epochs.size(); ++epoch) {
      launch_cycles[{phase.phase, epoch}] = phase.epochs[epoch].cost.estimated_cycles;
    }
  }

  // Where every home copy lies, and how far each tile's data reaches.
  std::map<std::pair<TensorId, std::uint16_t>, std::uint32_t> homes;
  // Each tile's reach starts at data_base and grows to the end of its highest home allocation. The
  // sum is done in 64 bits so that address plus size cannot wrap.
  std::vector<std::uint64_t> data_end(schedule.tile_count, options.data_base);
  for (const Allocation& allocation : schedule.allocations) {
    if (!std::holds_alternative<AllocationKind::Home>(allocation.kind.value)) continue;
    // If a (tensor, tile) pair has more than one home, emplace keeps the first, so later lookups
    // use that address.
    homes.emplace(std::pair{allocation.tensor, allocation.tile}, allocation.address);
    if (allocation.tile < data_end.size()) {
      data_end[allocation.tile] =
          std::max(data_end[allocation.tile], std::uint64_t{allocation.address} + allocation.size);
    }
  }
  images.tiles.resize(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) images.tiles[tile].tile = tile;
  // Records every layout block of a tensor as a load or a read on the block's tile, at the tile's
  // home address for that tensor. A tensor with no layout entry adds nothing. A block whose tile
  // has no home for the tensor, or lies past the tile list, gives a memory error.
  const auto host_blocks = [&](TensorId tensor, bool load) -> CompileResult<void> {
    if (tensor >= schedule.layouts.size()) return {};
    for (const Block& block : schedule.layouts[tensor].blocks) {
      const auto home = homes.find({tensor, block.tile});
      if (home == homes.end() || block.tile >= images.tiles.size()) {
        return std::unexpected(CompileError{CompileError::Memory{
            format("missing home allocation for tensor {} on tile {}", tensor, block.tile)}});
      }
      auto& list = load ? images.tiles[block.tile].loads : images.tiles[block.tile].reads;
      list.push_back(HostBlock{.tensor = tensor, .address = home->second, .rect = block.rect});
    }
    return {};
  };
  for (const TensorId tensor : loaded_tensors(graph)) {
    if (auto done = host_blocks(tensor, true); !done) return std::unexpected(done.error());
  }
  // Marks outputs already handled, so an output listed twice gets its read blocks once. Ids past
  // the graph's tensor count are skipped.
  std::vector<bool> read(graph.tensors.size(), false);
  for (const TensorId tensor : graph.outputs) {
    if (tensor >= read.size() || read[tensor]) continue;
    read[tensor] = true;
    if (auto done = host_blocks(tensor, false); !done) return std::unexpected(done.error());
  }

  // Programs are placed by their tile field, not their position in the list; a tile number past
  // tile_count is a graph error.
  for (const LoweredTileProgram& program : programs) {
    if (program.tile >= images.tiles.size()) {
      return std::unexpected(CompileError{CompileError::Graph{format("tile {} is out of range", program.tile)}});
    }
    TileImage& image = images.tiles[program.tile];
    // First the rows, each once, and the stream's length; then the stream, with the rows' addresses.
    std::map<std::vector<std::uint32_t>, std::size_t> row_offsets;
    std::vector<std::uint32_t> rows;
    std::size_t stream_words = kWords;  // the end command
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
        stream_words += kWords;
        const auto [entry, inserted] = row_offsets.try_emplace(exchange->row, rows.size());
        if (inserted) rows.insert(rows.end(), exchange->row.begin(), exchange->row.end());
      } else {
        const auto& command = std::get<LoweredTileStep::Compute>(step.value).command;
        stream_words += compute_command_words(command.blocks ? command.blocks->inputs.size() : 0);
      }
    }
    // Code size is the stream, which includes the end command, plus the shared rows, at 4 bytes
    // per word.
    const std::uint64_t code_bytes = std::uint64_t{stream_words + rows.size()} * 4;
    const std::uint64_t reach = program.tile < data_end.size() ? data_end[program.tile] : options.data_base;
    // Used only in the error message; it is 0 when the data already reaches the limit.
    const std::uint64_t room = options.data_limit > reach ? options.data_limit - reach : 0;
    // The code starts on a 32-byte boundary so that every command is aligned.
    const std::uint64_t start = (std::uint64_t{options.data_limit} - std::min<std::uint64_t>(code_bytes, options.data_limit)) & ~std::uint64_t{31};
    // The code must not start below the end of the tile's home data; room between data_base and
    // reach is not reused.
    if (code_bytes > options.data_limit || start < reach) {
      return std::unexpected(CompileError{CompileError::Memory{
          format("tile {}: its code of {} bytes does not fit in the data window 0x{}..0x{}: its data reaches 0x{}, "
                 "which leaves {} bytes",
                 program.tile, code_bytes, hex(options.data_base), hex(options.data_limit), hex(reach), room)}});
    }
    image.code_address = static_cast<std::uint32_t>(start);
    image.code.reserve(stream_words + rows.size());
    // The rows start right after the end command, because stream_words already counts it.
    const std::uint64_t rows_address = start + std::uint64_t{stream_words} * 4;
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
        const auto cycles = launch_cycles.find({exchange->phase, exchange->epoch});
        if (cycles == launch_cycles.end()) {
          return std::unexpected(CompileError{CompileError::Graph{
              format("missing lowered exchange phase {}", exchange->phase)}});
        }
        const auto phase = word_of("phase", exchange->phase);
        if (!phase) return std::unexpected(phase.error());
        const auto epoch = word_of("epoch", exchange->epoch);
        if (!epoch) return std::unexpected(epoch.error());
        const auto length = word_of("row length", exchange->row.size());
        if (!length) return std::unexpected(length.error());
        const auto launch = word_of("launch cycles", cycles->second);
        if (!launch) return std::unexpected(launch.error());
        // The first pass inserted every row, so at() always finds this one. The address is the
        // rows' start plus 4 bytes per word of offset.
        const auto address = static_cast<std::uint32_t>(rows_address + std::uint64_t{row_offsets.at(exchange->row)} * 4);
        // Exchange command layout: opcode, phase, epoch, row address, row length in words, launch
        // cycles, then two zero words that the decoder checks.
        image.code.insert(image.code.end(), {ImageCommand::kExchange, *phase, *epoch, address, *length, *launch, 0, 0});
        continue;
      }
      auto words = encode_compute_command(std::get<LoweredTileStep::Compute>(step.value).command);
      if (!words) return std::unexpected(words.error());
      image.code.insert(image.code.end(), words->begin(), words->end());
    }
    // The end command closes the stream; the rows after it are reached only through the exchange
    // commands' addresses.
    image.code.insert(image.code.end(), {ImageCommand::kEnd, 0, 0, 0, 0, 0, 0, 0});
    image.code.insert(image.code.end(), rows.begin(), rows.end());
  }
  return images;
}

// Reverses the command stream of one image. It walks units from word 0 up to the end command,
// rebuilding steps in order and collecting each exchange command's launch cycles in the same
// order. Rows after the end command are read only through exchange addresses. The first malformed
// word stops decoding, and the message gives the tile and the word index.
std::expected<ImageProgram, std::string> decode_tile_program(const TileImage& image) {
  ImageProgram decoded;
  decoded.program.tile = image.tile;
  const std::vector<std::uint32_t>& code = image.code;
  const auto fail = [&](std::size_t word, const std::string& what) {
    return std::unexpected(format("tile {}, code word {}: {}", image.tile, word, what));
  };
  // Returns the index of the first nonzero word from `from` to the end of the unit at `at`, or
  // nullopt if all are zero. Callers have already checked that the whole unit lies in the code.
  const auto zero = [&](std::size_t at, std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t index = from; index < kWords; ++index) {
      if (code[at + index] != 0) return at + index;
    }
    return std::nullopt;
  };
  std::size_t at = 0;
  for (;;) {
    // Each step needs a whole unit, so a stream that runs out before an end command fails here.
    if (at + kWords > code.size()) return fail(at, "the command stream ends without an end command");
    const std::uint32_t opcode = code[at];
    if (opcode == ImageCommand::kEnd) {
      if (const auto nonzero = zero(at, 1)) return fail(*nonzero, "a word the end command leaves 0 is not 0");
      return decoded;
    }
    if (opcode == ImageCommand::kExchange) {
      if (const auto nonzero = zero(at, 6)) return fail(*nonzero, "a word the exchange command leaves 0 is not 0");
      const std::uint32_t address = code[at + 3];
      const std::uint32_t length = code[at + 4];
      // The row must be word-aligned, non-empty and inside [code_address, code_end), which keeps
      // the slice taken below within the code. For example, with code at 0xFF80 ending at 0x10020,
      // a row at 0x10000 of 8 words passes and one of 9 words fails.
      const std::uint64_t code_end = image.code_address + image.code_bytes();
      if (address < image.code_address || address % 4 != 0 || length == 0 ||
          std::uint64_t{address} + std::uint64_t{length} * 4 > code_end) {
        return fail(at + 3, format("the exchange row at 0x{} of {} words lies outside the code 0x{}..0x{}", hex(address),
                                   length, hex(image.code_address), hex(code_end)));
      }
      const std::size_t first = (address - image.code_address) / 4;
      decoded.program.steps.push_back(LoweredTileStep{LoweredTileStep::Exchange{
          .phase = code[at + 1],
          .epoch = code[at + 2],
          .row = std::vector<std::uint32_t>(code.begin() + static_cast<std::ptrdiff_t>(first),
                                            code.begin() + static_cast<std::ptrdiff_t>(first + length))}});
      // Holds one entry per exchange step, in step order; image_launches indexes it with a running
      // exchange counter.
      decoded.launch_cycles.push_back(code[at + 5]);
      at += kWords;
      continue;
    }
    // Any low byte other than the exchange, end or compute opcode is unknown.
    if ((opcode & 0xFFU) != ImageCommand::kCompute) return fail(at, format("unknown opcode {}", opcode & 0xFFU));
    // Bits 17 to 23 of the compute word must be 0.
    if ((opcode & 0x00FE0000U) != 0) return fail(at, format("unknown flags in the compute word 0x{}", hex(opcode)));
    // The input count comes from the top byte, so it is at most 255, and the rounded length
    // matches the encoder's padding.
    const std::size_t count = opcode >> 24;
    const std::size_t length = compute_command_words(count);
    // Compares against the words left instead of adding to `at`. `at` is at most the code size
    // minus kWords here, so the subtraction cannot wrap.
    if (length > code.size() - at) return fail(at, format("a compute command of {} inputs runs past the code", count));
    LoweredKernelBlocks blocks;
    switch ((opcode >> 8) & 0xFFU) {
      case 0: blocks.step = KernelStep::Compute; break;
      case 1: blocks.step = KernelStep::Copy; break;
      case 2: blocks.step = KernelStep::Add; break;
      default: return fail(at, format("unknown kernel step {}", (opcode >> 8) & 0xFFU));
    }
    blocks.accumulate = (opcode & ImageCommand::kAccumulateBit) != 0;
    blocks.phase = code[at + 1];
    const auto block_at = [&](std::size_t index) {
      const std::size_t base = at + ImageCommand::kComputeHeaderWords + index * ImageCommand::kBlockWords;
      return LoweredBlock{.tensor = code[base],
                          .address = code[base + 1],
                          .row_stride = code[base + 2],
                          .rect = BlockRect{code[base + 3], code[base + 4], code[base + 5], code[base + 6]}};
    };
    blocks.output = block_at(0);
    for (std::size_t index = 0; index < count; ++index) blocks.inputs.push_back(block_at(1 + index));
    // Mirrors the encoder's zero fill up to the rounded length.
    for (std::size_t word = ImageCommand::kComputeHeaderWords + ImageCommand::kBlockWords * (1 + count); word < length; ++word) {
      if (code[at + word] != 0) return fail(at + word, "a padding word of the compute command is not 0");
    }
    // The image stores no specialization, so the rebuilt command has an empty one; the input
    // addresses are copied back out of the blocks.
    LoweredComputeCommand command{.op = code[at + 2], .output_address = blocks.output.address, .input_addresses = {},
                                  .specialization = {}, .blocks = std::nullopt};
    for (const LoweredBlock& input : blocks.inputs) command.input_addresses.push_back(input.address);
    command.blocks = std::move(blocks);
    decoded.program.steps.push_back(LoweredTileStep{LoweredTileStep::Compute{std::move(command)}});
    at += length;
  }
}

// Decodes every tile and groups its exchange commands by (phase, epoch) to rebuild the lowered
// exchange phases the images imply. All tiles must agree on an epoch's launch cycles. A tile that
// fails to decode, or that disagrees, is recorded as a problem and the other tiles are still read.
ImageLaunches image_launches(const TileImages& images) {
  ImageLaunches launches;
  std::map<std::pair<std::size_t, std::size_t>, LoweredExchangeEpoch> epochs;
  std::map<std::pair<std::size_t, std::size_t>, std::uint16_t> timed_by;
  // Rows equal to the idle row are left out of tile_rows, as a tile without an entry runs the idle
  // row.
  const std::vector<std::uint32_t> idle(IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end());
  for (const TileImage& image : images.tiles) {
    auto decoded = decode_tile_program(image);
    if (!decoded) {
      launches.problems.push_back(ImageLaunches::Problem{image.tile, std::nullopt, decoded.error()});
      continue;
    }
    std::size_t exchange_step = 0;
    for (const LoweredTileStep& step : decoded->program.steps) {
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
      if (exchange == nullptr) continue;
      // exchange_step walks launch_cycles in step with the exchange steps, as decode_tile_program
      // fills both in the same order.
      const std::uint32_t cycles = decoded->launch_cycles[exchange_step++];
      const std::pair key{exchange->phase, exchange->epoch};
      auto [entry, inserted] = epochs.try_emplace(key);
      // The first tile seen for an epoch sets its cycles. A later tile with a different count is
      // reported against that tile, and its row is not added.
      const auto [timer, first] = timed_by.try_emplace(key, image.tile);
      if (first) {
        entry->second.cost = ExchangeCost{.launches = 1, .estimated_cycles = cycles, .payload_words = 0};
      } else if (entry->second.cost.estimated_cycles != cycles) {
        launches.problems.push_back(ImageLaunches::Problem{
            image.tile, exchange->phase,
            format("the launch lasts {} cycles by this tile's exchange command, {} by tile {}'s", cycles,
                   entry->second.cost.estimated_cycles, timer->second)});
        continue;
      }
      if (exchange->row != idle) entry->second.tile_rows.emplace(image.tile, exchange->row);
    }
  }
  // The map is ordered by (phase, epoch), so the epochs of one phase are adjacent and ascending. A
  // new phase entry starts whenever the phase number changes, and the phase cost sums its epochs'
  // launches and cycles.
  for (auto& [key, epoch] : epochs) {
    if (launches.phases.empty() || launches.phases.back().phase != key.first) {
      launches.phases.push_back(LoweredExchangePhase{.phase = key.first, .epochs = {}, .cost = {}});
    }
    LoweredExchangePhase& phase = launches.phases.back();
    phase.cost.launches += epoch.cost.launches;
    phase.cost.estimated_cycles += epoch.cost.estimated_cycles;
    phase.epochs.push_back(std::move(epoch));
  }
  return launches;
}

// Cuts an image's code into records of kWords words, up to and including the end command, so the
// exchange rows after it are left out. If the walk cannot reach an end command, every whole unit
// of the code is returned and trailing partial words are dropped.
std::vector<EncodedTileCommand> stream_records(const TileImage& image) {
  std::vector<EncodedTileCommand> records;
  const std::vector<std::uint32_t>& code = image.code;
  std::size_t at = 0;
  // Up to the end command, or the first record whose stream cannot be followed.
  std::size_t stop = code.size() / kWords * kWords;
  for (std::size_t next = 0; next + kWords <= code.size();) {
    const std::uint32_t opcode = code[next];
    if (opcode == ImageCommand::kEnd) {
      stop = next + kWords;
      break;
    }
    // A compute command spans its rounded length; any other opcode is taken as one unit.
    const std::uint64_t length = (opcode & 0xFFU) == ImageCommand::kCompute ? compute_command_words(opcode >> 24) : kWords;
    if (length > code.size() - next) break;
    next += length;
  }
  records.reserve(stop / kWords);
  for (; at + kWords <= stop; at += kWords) {
    EncodedTileCommand record;
    std::copy_n(code.begin() + static_cast<std::ptrdiff_t>(at), kWords, record.words.begin());
    records.push_back(record);
  }
  return records;
}

namespace {

// All eight bytes, including the final zero, are written at the start of a container and compared
// when one is read.
constexpr char kMagic[8] = {'Z', 'A', 'R', 'N', 'I', 'M', 'G', '\0'};

// Writes a word little-endian, lowest byte first.
void put(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
}

// Six words per host block, in the order decode_tile_images reads them back.
void put_host_block(std::vector<std::uint8_t>& bytes, const HostBlock& block) {
  put(bytes, static_cast<std::uint32_t>(block.tensor));
  put(bytes, block.address);
  put(bytes, block.rect.row_begin);
  put(bytes, block.rect.row_end);
  put(bytes, block.rect.column_begin);
  put(bytes, block.rect.column_end);
}

/// Reads little-endian words, failing at the first word past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::uint32_t, std::string> word(std::string_view what) {
    // `at_` never passes the end through word(), so the subtraction cannot wrap.
    if (bytes_.size() - at_ < 4) return std::unexpected(format("byte {}: the file ends before {}", at_, what));
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index) value |= std::uint32_t{bytes_[at_ + index]} << (8 * index);
    at_ += 4;
    return value;
  }
  /// Fails unless `count` records of `words` words each are left.
  std::expected<void, std::string> room(std::uint64_t count, std::uint64_t words, std::string_view what) const {
    // Dividing the bytes left instead of multiplying the count avoids overflow. For example, with
    // 10 bytes left and 3-word records, any count above 0 fails. `words` must not be 0.
    if (count > (bytes_.size() - at_) / (4 * words)) {
      return std::unexpected(format("byte {}: {} {} of {} bytes each do not fit in the {} bytes left", at_, count, what,
                                    4 * words, bytes_.size() - at_));
    }
    return {};
  }
  std::size_t offset() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }
  void skip(std::size_t count) { at_ += count; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// Writes a container: the magic, then seven header words (version, tile count, the four window
// bounds, order count), then every summation order and every tile. Each order is written as
// operation, form, bound count and bounds. Each tile has five header words (tile, code address,
// code, load and read counts), then its code, loads and reads. The word count only sizes the
// reservation.
std::vector<std::uint8_t> encode_tile_images(const TileImages& images) {
  std::size_t words = 9;
  for (const SummationOrder& order : images.orders) words += 3 + order.k_bounds.size();
  for (const TileImage& tile : images.tiles) words += 5 + tile.code.size() + 6 * (tile.loads.size() + tile.reads.size());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(sizeof kMagic + 4 * words);
  for (const char letter : kMagic) bytes.push_back(static_cast<std::uint8_t>(letter));
  put(bytes, TileImages::kVersion);
  put(bytes, static_cast<std::uint32_t>(images.tiles.size()));
  put(bytes, images.exchange_base);
  put(bytes, images.exchange_limit);
  put(bytes, images.data_base);
  put(bytes, images.data_limit);
  put(bytes, static_cast<std::uint32_t>(images.orders.size()));
  for (const SummationOrder& order : images.orders) {
    put(bytes, static_cast<std::uint32_t>(order.op));
    put(bytes, order.pairwise ? 1 : 0);
    put(bytes, static_cast<std::uint32_t>(order.k_bounds.size()));
    for (const std::size_t bound : order.k_bounds) put(bytes, static_cast<std::uint32_t>(bound));
  }
  for (const TileImage& tile : images.tiles) {
    put(bytes, tile.tile);
    put(bytes, tile.code_address);
    put(bytes, static_cast<std::uint32_t>(tile.code.size()));
    put(bytes, static_cast<std::uint32_t>(tile.loads.size()));
    put(bytes, static_cast<std::uint32_t>(tile.reads.size()));
    // Code words are written straight into the resized buffer with the same byte order as put().
    const std::size_t at = bytes.size();
    bytes.resize(at + 4 * tile.code.size());
    for (std::size_t index = 0; index < tile.code.size(); ++index) {
      for (std::size_t byte = 0; byte < 4; ++byte) {
        bytes[at + 4 * index + byte] = static_cast<std::uint8_t>(tile.code[index] >> (8 * byte));
      }
    }
    for (const HostBlock& block : tile.loads) put_host_block(bytes, block);
    for (const HostBlock& block : tile.reads) put_host_block(bytes, block);
  }
  return bytes;
}

// Reads a container written by encode_tile_images and refuses anything it could not have written.
// That covers a wrong magic or version, an order form other than 0 or 1, tiles out of order, code
// past the 32-bit address range and trailing bytes. Each count is checked against the bytes left
// before anything is reserved, so a large count cannot force a large allocation. That check also
// guarantees the unchecked *reader.word reads in the loops.
std::expected<TileImages, std::string> decode_tile_images(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return std::unexpected(std::string("byte 0: not a zarn image container (it does not start with \"ZARNIMG\")"));
  }
  Reader reader(bytes);
  reader.skip(sizeof kMagic);
  TileImages images;
  std::uint32_t header[7] = {};
  const char* const names[7] = {"the version", "the tile count", "the exchange base", "the exchange limit",
                                "the data base", "the data limit", "the order count"};
  for (std::size_t index = 0; index < 7; ++index) {
    const std::size_t offset = reader.offset();
    auto value = reader.word(names[index]);
    if (!value) return std::unexpected(value.error());
    header[index] = *value;
    // The version is checked as soon as it is read, so no later field is interpreted under another
    // version's layout.
    if (index == 0 && *value != TileImages::kVersion) {
      return std::unexpected(format("byte {}: image version {} (this zarn reads version {})", offset, *value,
                                    TileImages::kVersion));
    }
  }
  images.exchange_base = header[2];
  images.exchange_limit = header[3];
  images.data_base = header[4];
  images.data_limit = header[5];
  // Every tile takes at least 5 words, every order at least 3.
  if (auto room = reader.room(header[6], 3, "summation orders"); !room) return std::unexpected(room.error());
  images.orders.reserve(header[6]);
  for (std::uint32_t index = 0; index < header[6]; ++index) {
    SummationOrder order;
    auto op = reader.word("an order's operation");
    if (!op) return std::unexpected(op.error());
    const std::size_t pairwise_at = reader.offset();
    auto pairwise = reader.word("an order's form");
    if (!pairwise) return std::unexpected(pairwise.error());
    // The form is stored as 1 for pairwise and 0 otherwise; any other value is refused.
    if (*pairwise > 1) return std::unexpected(format("byte {}: an order's form {} is neither 0 nor 1", pairwise_at, *pairwise));
    auto count = reader.word("an order's bound count");
    if (!count) return std::unexpected(count.error());
    if (auto room = reader.room(*count, 1, "bounds"); !room) return std::unexpected(room.error());
    order.op = *op;
    order.pairwise = *pairwise == 1;
    for (std::uint32_t bound = 0; bound < *count; ++bound) order.k_bounds.push_back(*reader.word("a bound"));
    images.orders.push_back(std::move(order));
  }
  if (auto room = reader.room(header[1], 5, "tiles"); !room) return std::unexpected(room.error());
  images.tiles.reserve(header[1]);
  for (std::uint32_t index = 0; index < header[1]; ++index) {
    const std::size_t tile_at = reader.offset();
    std::uint32_t counts[5] = {};
    for (std::uint32_t& count : counts) {
      auto value = reader.word("a tile's header");
      if (!value) return std::unexpected(value.error());
      count = *value;
    }
    // Tiles must appear as 0, 1, 2 and so on, so a tile's position in the list equals its number.
    if (counts[0] != index) {
      return std::unexpected(format("byte {}: tile {} where tile {} comes (tiles are in order from 0)", tile_at,
                                    counts[0], index));
    }
    TileImage tile{.tile = static_cast<std::uint16_t>(index), .code_address = counts[1], .code = {}, .loads = {}, .reads = {}};
    // Tile numbers are 16-bit, so a container with more than 65536 tiles is refused.
    if (index > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(format("byte {}: tile {} is past the last tile 65535", tile_at, index));
    }
    if (auto room = reader.room(counts[2], 1, "code words"); !room) return std::unexpected(room.error());
    tile.code.resize(counts[2]);
    for (std::uint32_t& word : tile.code) word = *reader.word("a code word");
    // The code must end at or below 2^32. For example, code at 0xFFFFFFF0 of 16 bytes ends exactly
    // at 2^32 and is accepted.
    if (std::uint64_t{counts[1]} + tile.code_bytes() > (std::uint64_t{1} << 32)) {
      return std::unexpected(format("byte {}: tile {}'s code at 0x{} of {} bytes passes the 32-bit address range",
                                    tile_at, index, hex(counts[1]), tile.code_bytes()));
    }
    // List 0 holds the loads and list 1 the reads, with counts from the tile header's fourth and
    // fifth words.
    for (std::size_t list = 0; list < 2; ++list) {
      const std::uint32_t count = counts[3 + list];
      if (auto room = reader.room(count, 6, list == 0 ? "loads" : "reads"); !room) return std::unexpected(room.error());
      auto& blocks = list == 0 ? tile.loads : tile.reads;
      blocks.reserve(count);
      for (std::uint32_t block = 0; block < count; ++block) {
        std::uint32_t fields[6] = {};
        for (std::uint32_t& field : fields) field = *reader.word("a host block");
        blocks.push_back(HostBlock{.tensor = fields[0], .address = fields[1],
                                   .rect = BlockRect{fields[2], fields[3], fields[4], fields[5]}});
      }
    }
    images.tiles.push_back(std::move(tile));
  }
  // Every byte must belong to some tile.
  if (reader.left() != 0) {
    return std::unexpected(format("byte {}: {} bytes after the last tile", reader.offset(), reader.left()));
  }
  return images;
}

}  // namespace zarn_compiler
