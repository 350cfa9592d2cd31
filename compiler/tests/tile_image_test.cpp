/*
 * Tests that compute and exchange commands survive a round trip through a tile image's word stream
 * and that a whole compilation's images survive a round trip through their byte container. The
 * helpers build lowered commands whose flat addresses mirror their blocks, then encode them into
 * one image that ends with an end command. The first two tests decode that image and compare
 * command by command. The third tests change one word at a time and expect the decoder to name the
 * word it refused. The last tests run a small encoder through compile, exchange lowering and
 * program assembly, then build, encode and decode its images, including when the code cannot fit
 * above the data.
 */
#include "zarn_compiler/tile_image.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_exchange/topology.h"

namespace zarn_compiler {
namespace {

// A block of `tensor` at `address`, whose rows lie `stride` apart, covering the rows and columns
// of `rect`.
LoweredBlock block(TensorId tensor, std::uint32_t address, std::uint32_t stride, BlockRect rect) {
  return LoweredBlock{.tensor = tensor, .address = address, .row_stride = stride, .rect = rect};
}

// Fills output_address and input_addresses from the blocks' own addresses, in input order, so that
// a command decoded from its blocks compares equal to the one built here.
LoweredComputeCommand command(OpId op, LoweredKernelBlocks blocks) {
  LoweredComputeCommand lowered{.op = op, .output_address = blocks.output.address, .input_addresses = {},
                                .specialization = {}, .blocks = std::nullopt};
  for (const auto& input : blocks.inputs) lowered.input_addresses.push_back(input.address);
  lowered.blocks = std::move(blocks);
  return lowered;
}

/// An image whose stream is `commands` and an end.
TileImage image_of(const std::vector<LoweredComputeCommand>& commands) {
  // Tile 3 is what the error texts below begin with ("tile 3, ...").
  TileImage image{.tile = 3, .code_address = 0xD0000, .code = {}, .loads = {}, .reads = {}};
  for (const auto& each : commands) {
    const auto words = encode_compute_command(each);
    // A command that fails to encode is reported but left out, so the remaining commands still
    // form a stream.
    EXPECT_TRUE(words.has_value());
    if (words) image.code.insert(image.code.end(), words->begin(), words->end());
  }
  // The end command fills eight words: its opcode, then seven words that must stay 0, as the "end"
  // case below checks.
  image.code.insert(image.code.end(), {ImageCommand::kEnd, 0, 0, 0, 0, 0, 0, 0});
  return image;
}

/// A product's K-chunk with accumulate, a copy of partial sums, an add, and elementwise and unary
/// commands, at extreme addresses and strides.
std::vector<LoweredComputeCommand> command_table() {
  return {
      command(7, {.phase = 12, .step = KernelStep::Compute, .accumulate = true,
                  .output = block(9, 0x58000, 64, {0, 4, 64, 128}),
                  .inputs = {block(2, 0x50000, 768, {0, 4, 256, 512}), block(5, 0xDFF00, 64, {256, 512, 64, 128})}}),
      command(7, {.phase = 12, .step = KernelStep::Compute, .accumulate = false,
                  .output = block(9, 0x58000, 64, {0, 4, 64, 128}),
                  .inputs = {block(2, 0x50000, 768, {0, 4, 0, 256}), block(5, 0xDFF00, 64, {0, 256, 64, 128})}}),
      command(0xFFFFFFFF, {.phase = 0xFFFFFFFF, .step = KernelStep::Copy, .accumulate = false,
                           .output = block(0xFFFFFFFF, 0xFFFFFFFC, 0xFFFFFFFF, {0, 1, 0, 1}),
                           .inputs = {block(0, 0, 1, {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF})}}),
      command(4, {.phase = 30, .step = KernelStep::Add, .accumulate = false,
                  .output = block(11, 0x60000, 32, {8, 16, 0, 32}), .inputs = {block(11, 0x50100, 32, {8, 16, 0, 32})}}),
      command(5, {.phase = 31, .step = KernelStep::Compute, .accumulate = false,
                  .output = block(12, 0x61000, 32, {0, 2, 0, 32}),
                  .inputs = {block(10, 0x62000, 32, {0, 2, 0, 32}), block(11, 0x63000, 32, {0, 2, 0, 32}),
                             block(13, 0x64000, 32, {0, 2, 0, 32}), block(14, 0x65000, 32, {0, 2, 0, 32})}}),
      command(6, {.phase = 32, .step = KernelStep::Compute, .accumulate = false,
                  .output = block(12, 0x61000, 32, {0, 2, 0, 32}), .inputs = {}}),
  };
}

TEST(TileImage, EveryCommandFormReadsBackAsItWasWritten) {
  const auto table = command_table();
  const auto decoded = decode_tile_program(image_of(table));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The end command yields no step, so there is one step per encoded command.
  ASSERT_EQ(decoded->program.steps.size(), table.size());
  for (std::size_t index = 0; index < table.size(); ++index) {
    const auto* compute = std::get_if<LoweredTileStep::Compute>(&decoded->program.steps[index].value);
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->command, table[index]) << index;
  }
  EXPECT_EQ(decoded->program.tile, 3);
  // The stream holds no exchange command, so there are no launch cycles.
  EXPECT_TRUE(decoded->launch_cycles.empty());
}

// Every variant must encode to different words and decode back to itself, so no field is lost or
// shares bits with another.
TEST(TileImage, CommandsThatDifferInAnyFieldEncodeDifferently) {
  const LoweredComputeCommand base = command_table()[0];
  std::vector<LoweredComputeCommand> variants{base};
  // Applies `change` to a copy of the base, then resyncs the flat addresses with the blocks, since
  // most changes touch only the blocks.
  const auto vary = [&](auto change) {
    LoweredComputeCommand changed = base;
    change(*changed.blocks, changed);
    changed.output_address = changed.blocks->output.address;
    changed.input_addresses.clear();
    for (const auto& input : changed.blocks->inputs) changed.input_addresses.push_back(input.address);
    variants.push_back(changed);
  };
  vary([](LoweredKernelBlocks& b, LoweredComputeCommand&) { b.phase += 1; });
  vary([](LoweredKernelBlocks&, LoweredComputeCommand& c) { c.op += 1; });
  vary([](LoweredKernelBlocks& b, LoweredComputeCommand&) { b.accumulate = false; });
  vary([](LoweredKernelBlocks& b, LoweredComputeCommand&) { b.step = KernelStep::Add; });
  vary([](LoweredKernelBlocks& b, LoweredComputeCommand&) { b.step = KernelStep::Copy; });
  // Drops the second input, leaving a product of one input.
  vary([](LoweredKernelBlocks& b, LoweredComputeCommand&) { b.inputs.pop_back(); });
  // Which 0 is the output and 1 and 2 are the base's two inputs; each copy starts from the base,
  // so both inputs are still present even after the pop_back variant.
  for (std::size_t which = 0; which < 3; ++which) {
    const auto pick = [which](LoweredKernelBlocks& b) -> LoweredBlock& {
      // Returns a reference, so the change lands in the copy's block itself.
      return which == 0 ? b.output : b.inputs[which - 1];
    };
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).tensor += 1; });
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).address += 4; });
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).row_stride += 1; });
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).rect.row_begin += 1; });
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).rect.row_end += 1; });
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).rect.column_begin += 1; });
    vary([&](LoweredKernelBlocks& b, LoweredComputeCommand&) { pick(b).rect.column_end += 1; });
  }
  // A set keeps one entry per distinct encoding; with the base, 6 whole-command changes and 7
  // changes for each of 3 blocks, it must reach 28.
  std::set<std::vector<std::uint32_t>> encodings;
  for (const auto& variant : variants) {
    const auto words = encode_compute_command(variant);
    ASSERT_TRUE(words.has_value());
    encodings.insert(*words);
    // And each reads back as itself.
    const auto decoded = decode_tile_program(image_of({variant}));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(std::get<LoweredTileStep::Compute>(decoded->program.steps[0].value).command, variant);
  }
  EXPECT_EQ(encodings.size(), variants.size());
}

// Each case corrupts one word of a valid stream and expects the error to name that word and what
// is wrong with it.
TEST(TileImage, AStreamThatBreaksItsFormIsRefusedAtTheWord) {
  // A product (words 0 to 23: the header, then its three blocks) and an add (words 24 to 47: the
  // header, two blocks and seven words of padding), then the end (48 to 55).
  const auto table = command_table();
  const TileImage good = image_of({table[0], table[3]});
  // 24 words for the product, 24 for the add and 8 for the end.
  ASSERT_EQ(good.code.size(), 56u);
  struct Case {
    const char* what;
    std::size_t word;
    std::uint32_t value;
    std::string says;
  };
  // The product's header word; the cases below rewrite fields of it with the masks that select
  // them.
  const std::uint32_t first = good.code[0];
  // The step is rewritten in bits 8 to 15 and the input count in bits 24 to 31. The add's padding
  // is its last seven words, 41 to 47, so word 44 falls inside it. Word 50 lies inside the end
  // command, which starts at 48.
  const Case cases[] = {
      {"opcode", 0, 9, "code word 0: unknown opcode 9"},
      {"step", 0, (first & ~0xFF00U) | 0x300U, "code word 0: unknown kernel step 3"},
      {"flags", 0, first | 0x20000U, "code word 0: unknown flags in the compute word 0x2030002"},
      {"input count", 0, (first & 0xFFFFFFU) | (200U << 24), "code word 0: a compute command of 200 inputs runs past the code"},
      {"padding", 44, 1, "code word 44: a padding word of the compute command is not 0"},
      {"end", 50, 1, "code word 50: a word the end command leaves 0 is not 0"},
  };
  for (const Case& c : cases) {
    TileImage changed = good;
    changed.code[c.word] = c.value;
    const auto decoded = decode_tile_program(changed);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error(), std::string("tile 3, ") + c.says) << c.what;
  }
  // Cutting at 48 keeps both commands whole but drops the end, and the error points at the word
  // where the end should be.
  TileImage unended = good;
  unended.code.resize(48);
  EXPECT_EQ(decode_tile_program(unended).error(), "tile 3, code word 48: the command stream ends without an end command");

  // An exchange command whose row lies outside the code, and one with a nonzero spare word.
  TileImage exchange{.tile = 1, .code_address = 0xDFF00, .code = {ImageCommand::kExchange, 1, 0, 0xDFF40, 9, 300, 0, 0,
                                                                  ImageCommand::kEnd, 0, 0, 0, 0, 0, 0, 0},
                     .loads = {}, .reads = {}};
  // The code spans 16 words, 64 bytes from 0xDFF00, so it ends at 0xDFF40, and a row starting
  // there lies outside it.
  EXPECT_EQ(decode_tile_program(exchange).error(),
            "tile 1, code word 3: the exchange row at 0xdff40 of 9 words lies outside the code 0xdff00..0xdff40");
  // A row of 8 words (32 bytes) from 0xDFF20 ends exactly at 0xDFF40, so it fits.
  exchange.code[3] = 0xDFF20;
  exchange.code[4] = 8;
  const auto read = decode_tile_program(exchange);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The exchange's launch cycle, word 5, is read into launch_cycles.
  EXPECT_EQ(read->launch_cycles, std::vector<std::uint32_t>{300});
  exchange.code[7] = 5;
  EXPECT_EQ(decode_tile_program(exchange).error(), "tile 1, code word 7: a word the exchange command leaves 0 is not 0");
}

// Keeps every stage of a compilation, since build_tile_images takes the graph, schedule,
// exchanges, programs and options together.
struct Compiled {
  Graph graph;
  Schedule schedule;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
  CompilerOptions options;
};

// The stages run in the order each one needs: the graph, then its partitioned schedule over 16
// tiles, exchanges lowered on the 1472 topology, then the tile programs. Each result is
// dereferenced without a check.
Compiled compile_small_encoder() {
  Compiled compiled;
  compiled.graph = *encoder_graph(EncoderConfig{.sequence = 8, .hidden = 16, .heads = 2, .feed_forward = 32});
  compiled.options.tile_count = 16;
  compiled.options.layout = LayoutMode::Partitioned;
  compiled.schedule = *compile(compiled.graph, compiled.options);
  compiled.exchanges = *compiled.schedule.lower_exchanges(zarn_exchange::Topology::k1472());
  compiled.programs = *assemble_tile_programs(compiled.schedule, compiled.exchanges);
  return compiled;
}

// Checks where each image's code is placed, that it decodes to its tile's program, the load and
// read counts, and the container round trip with its refusals.
TEST(TileImage, ACompilationsImagesHoldItsProgramsAndReadBackFromTheirContainer) {
  const Compiled compiled = compile_small_encoder();
  const auto images = build_tile_images(compiled.graph, compiled.schedule, compiled.exchanges, compiled.programs, compiled.options);
  ASSERT_TRUE(images.has_value()) << to_string(images.error());
  ASSERT_EQ(images->tiles.size(), 16u);
  EXPECT_EQ(images->orders, summation_orders(compiled.schedule, compiled.graph));
  for (const TileImage& image : images->tiles) {
    // The code ends at the data window's end, on a 32-byte boundary, above every home copy.
    EXPECT_EQ(image.code_address % 32, 0u);
    EXPECT_LE(image.code_address + image.code_bytes(), compiled.options.data_limit);
    // Together with the previous line: the code ends within 32 bytes of data_limit, so it is
    // placed as high as the alignment allows.
    EXPECT_GT(image.code_address + image.code_bytes() + 32, compiled.options.data_limit);
    for (const Allocation& allocation : compiled.schedule.allocations) {
      if (allocation.tile == image.tile) {
        EXPECT_LE(allocation.address + allocation.size, image.code_address);
      }
    }
    auto expected = compiled.programs[image.tile];
    for (auto& step : expected.steps) {
      // The image does not carry specialization, so the expected program is compared with it
      // cleared.
      if (auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) compute->command.specialization = {};
    }
    const auto decoded = decode_tile_program(image);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->program, expected) << "tile " << image.tile;
  }
  // The code's size is known without making the images.
  const auto code = image_code_bytes(compiled.schedule, compiled.exchanges);
  ASSERT_EQ(code.size(), images->tiles.size());
  for (const TileImage& image : images->tiles) EXPECT_EQ(code[image.tile], image.code_bytes()) << "tile " << image.tile;
  // Every home block of the input and weights is loaded, and the output's read, once.
  std::size_t loads = 0;
  std::size_t reads = 0;
  for (const TileImage& image : images->tiles) {
    loads += image.loads.size();
    reads += image.reads.size();
  }
  std::size_t value_blocks = 0;
  for (const TensorId tensor : value_tensors(compiled.graph)) value_blocks += compiled.schedule.layouts[tensor].blocks.size();
  // Each block of the graph's value tensors is loaded on exactly one tile, so the sum over tiles
  // equals the block count.
  EXPECT_EQ(loads, value_blocks);
  EXPECT_EQ(reads, compiled.schedule.layouts[compiled.graph.outputs[0]].blocks.size());

  const auto bytes = encode_tile_images(*images);
  const auto read = decode_tile_images(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, *images);

  // A cut container, a changed magic or version, a tile out of order, a count past the end and
  // bytes after the last tile are refused with the byte they were found at.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    // Any length short of the whole container, including 0, must be refused and not read as a
    // smaller set of tiles.
    const auto cut_read = decode_tile_images(std::span(bytes.data(), cut));
    EXPECT_FALSE(cut_read.has_value()) << cut;
  }
  auto changed = bytes;
  // The container starts with "ZARNIMG", and byte 8 holds its version.
  changed[0] = 'z';
  EXPECT_EQ(decode_tile_images(changed).error(), "byte 0: not a zarn image container (it does not start with \"ZARNIMG\")");
  changed = bytes;
  changed[8] = 2;
  EXPECT_EQ(decode_tile_images(changed).error(), "byte 8: image version 2 (this zarn reads version 1)");
  changed = bytes;
  // Filling bytes 12 to 14 inflates the tile count until the tiles it claims cannot fit in the
  // bytes that follow.
  changed[12] = 0xFF;
  changed[13] = 0xFF;
  changed[14] = 0xFF;
  EXPECT_NE(decode_tile_images(changed).error().find("tiles of 20 bytes each do not fit"), std::string::npos);
  changed = bytes;
  changed.push_back(0);
  EXPECT_NE(decode_tile_images(changed).error().find("1 bytes after the last tile"), std::string::npos);
  TileImages swapped = *images;
  // Tiles must appear in tile order, so the first slot holding tile 1 is refused.
  std::swap(swapped.tiles[0], swapped.tiles[1]);
  EXPECT_NE(decode_tile_images(encode_tile_images(swapped)).error().find("tile 1 where tile 0 comes"), std::string::npos);
}

// A window with 64 bytes above the highest home allocation is too small for the code, and the
// error reports the sizes involved.
TEST(TileImage, CodeThatDoesNotFitAboveTheDataIsRefusedWithTheFigures) {
  Compiled compiled = compile_small_encoder();
  // The same schedule, in a data window that ends just past the tiles' data.
  std::uint64_t reach = 0;
  for (const Allocation& allocation : compiled.schedule.allocations) {
    // Only home allocations count toward the reach, matching the "above every home copy" rule
    // checked earlier.
    if (std::holds_alternative<AllocationKind::Home>(allocation.kind.value)) {
      reach = std::max<std::uint64_t>(reach, allocation.address + allocation.size);
    }
  }
  CompilerOptions tight = compiled.options;
  tight.data_limit = static_cast<std::uint32_t>(reach + 64);
  const auto images = build_tile_images(compiled.graph, compiled.schedule, compiled.exchanges, compiled.programs, tight);
  ASSERT_FALSE(images.has_value());
  const std::string text = to_string(images.error());
  EXPECT_NE(text.find("Memory: tile "), std::string::npos) << text;
  EXPECT_NE(text.find("bytes does not fit in the data window 0x58000.."), std::string::npos) << text;
  EXPECT_NE(text.find("which leaves"), std::string::npos) << text;

  // A schedule compiled with the default layout is refused for not being partitioned, and that is
  // the error reported even though the exchanges and programs passed are empty.
  Schedule by_size = *compile(compiled.graph, CompilerOptions{.tile_count = 16});
  EXPECT_EQ(to_string(build_tile_images(compiled.graph, by_size, {}, {}, CompilerOptions{}).error()),
            "Graph: the schedule is not partitioned: only partitioned programs make images");
}

}  // namespace
}  // namespace zarn_compiler
