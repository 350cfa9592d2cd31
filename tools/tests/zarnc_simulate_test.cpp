// zarnc simulate and --simulate as a user runs them: a partitioned compile written with -o and run on
// the simulator (with its own values and its outputs read back), and every way the folder can be
// wrong, with its exit status.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_zarnc.h"
#include "zarn_files/json_document.h"
#include "zarn_files/values_file.h"
#include "zarn_compiler/tile_image.h"

namespace zarn_tools_test {
namespace {

const std::vector<std::string> kSmallEncoder{"--sequence", "4", "--hidden", "8", "--heads", "2", "--feed-forward", "16"};

std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ZarncSimulate, APartitionedCompileComputesTheEvaluation) {
  TemporaryDirectory folder;
  const std::string out = (folder.path() / "out").string();
  const auto compiled = run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "--simulate",
                                        "--verify", "-o", out},
                                       kSmallEncoder));
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  EXPECT_NE(compiled.err.find("ffn_residual: bit-identical to the host evaluation"), std::string::npos) << compiled.err;

  // The folder again, with the outputs written and compared with `zarnc run` on the same values.
  const std::string simulated = (folder.path() / "simulated.npz").string();
  const auto again = run_zarnc({"simulate", out, "-o", simulated});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("ffn_residual: bit-identical"), std::string::npos) << again.out;
  const std::string evaluated = (folder.path() / "evaluated.npz").string();
  ASSERT_EQ(run_zarnc(with({"run", "--encoder", "-o", evaluated}, kSmallEncoder)).exit_code, 0);
  const auto left = zarn_files::read_values_file(simulated);
  const auto right = zarn_files::read_values_file(evaluated);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(*left, *right);
}

TEST(ZarncSimulate, EveryProblemHasItsExitStatus) {
  TemporaryDirectory folder;
  const std::filesystem::path partitioned = folder.path() / "partitioned";
  const std::filesystem::path by_size = folder.path() / "size";
  ASSERT_EQ(run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "-o", partitioned.string()},
                           kSmallEncoder))
                .exit_code,
            0);
  ASSERT_EQ(run_zarnc(with({"encoder", "-o", by_size.string()}, kSmallEncoder)).exit_code, 0);

  // What the simulator reads is the graph and the images: with every other file deleted, the
  // verdict is the same.
  const std::filesystem::path bare = folder.path() / "bare";
  std::filesystem::create_directory(bare);
  for (const char* name : {"graph.json", "images.bin"}) std::filesystem::copy(partitioned / name, bare / name);

  const std::filesystem::path missing = folder.path() / "missing";
  std::filesystem::copy(partitioned, missing);
  std::filesystem::remove(missing / "images.bin");
  const std::filesystem::path truncated = folder.path() / "truncated";
  std::filesystem::copy(partitioned, truncated);
  std::string image_bytes = read_file(partitioned / "images.bin");
  write_file(truncated / "images.bin", image_bytes.substr(0, image_bytes.size() / 2));

  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{"simulate", by_size.string()}, 2, "has tile images when its schedule is partitioned"},
      {{"simulate", missing.string()}, 2, "images.bin: cannot open"},
      {{"simulate", truncated.string()}, 2, "images.bin: byte "},
      {{"simulate", partitioned.string(), "--values", (folder.path() / "none.npz").string()}, 2, "none.npz"},
      {{"simulate"}, 2, "DIR is required"},
  };
  for (const Case& c : cases) {
    const auto result = run_zarnc(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments.back() << "\n" << result.err;
    EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << c.arguments.back() << "\n" << result.out << result.err;
  }
  const auto whole = run_zarnc({"simulate", partitioned.string()});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_NE(whole.out.find("bit-identical"), std::string::npos) << whole.out;
  const auto reduced = run_zarnc({"simulate", bare.string()});
  EXPECT_EQ(reduced.exit_code, whole.exit_code);
  EXPECT_EQ(reduced.out, whole.out);
}

TEST(ZarncSimulate, AProgramTooLargeForItsTileIsRefusedWithTheFigures) {
  // The data fits a 1 KiB data window; tile 0's code does not fit above it.
  const auto result = run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "--data-limit", "0x58400"},
                                     kSmallEncoder));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("programs stage failed: Memory: tile 0: its code of 1088 bytes does not fit in the data "
                            "window 0x58000..0x58400: its data reaches 0x58050, which leaves 944 bytes"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "--data-limit", "0x58600"},
                           kSmallEncoder))
                .exit_code,
            0);
}

TEST(ZarncSimulate, FilesAboveTheOldSixtyFourMebibyteLimitReadBack) {
  // The board layer's folder is hundreds of megabytes; here the small layer's schedule grows past
  // 64 MiB with trailing blanks, and its exchanges.json too (which a folder with images leaves unread).
  TemporaryDirectory folder;
  const std::filesystem::path out = folder.path() / "out";
  ASSERT_EQ(run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "-o", out.string()}, kSmallEncoder))
                .exit_code,
            0);
  const auto verified = run_zarnc({"verify", out.string()});
  const auto simulated = run_zarnc({"simulate", out.string()});
  for (const char* name : {"schedule.json", "exchanges.json"}) {
    std::ofstream(out / name, std::ios::app) << std::string(std::size_t{65} << 20, ' ');
    ASSERT_GT(std::filesystem::file_size(out / name), std::uintmax_t{64} << 20);
  }
  const auto verified_large = run_zarnc({"verify", out.string()});
  EXPECT_EQ(verified_large.exit_code, 0) << verified_large.err;
  EXPECT_EQ(verified_large.out, verified.out);
  const auto simulated_large = run_zarnc({"simulate", out.string()});
  EXPECT_EQ(simulated_large.exit_code, 0) << simulated_large.err;
  EXPECT_EQ(simulated_large.out, simulated.out);
}

/// The word offsets of every compute command of a tile's command stream.
std::vector<std::size_t> compute_commands(const zarn_compiler::TileImage& image) {
  std::vector<std::size_t> at;
  for (std::size_t word = 0; word + 8 <= image.code.size() && image.code[word] != zarn_compiler::ImageCommand::kEnd;) {
    if ((image.code[word] & 0xFF) == zarn_compiler::ImageCommand::kCompute) {
      at.push_back(word);
      word += zarn_compiler::compute_command_words(image.code[word] >> 24);
    } else {
      word += 8;
    }
  }
  return at;
}

TEST(ZarncSimulate, APartitionedFoldersCommandsAreItsImagesStreams) {
  TemporaryDirectory folder;
  const std::filesystem::path out = folder.path() / "out";
  ASSERT_EQ(run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "-o", out.string()}, kSmallEncoder))
                .exit_code,
            0);
  const std::string bytes = read_file(out / "images.bin");
  const auto images = zarn_compiler::decode_tile_images(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->tiles.size(), 16u);
  for (const auto& image : images->tiles) {
    std::string stream;
    for (const auto& record : zarn_compiler::stream_records(image)) {
      const auto le = record.to_le_bytes();
      stream.append(reinterpret_cast<const char*>(le.data()), le.size());
    }
    char name[32];
    std::snprintf(name, sizeof name, "tile-%04u.bin", static_cast<unsigned>(image.tile));
    EXPECT_EQ(read_file(out / "commands" / name), stream) << name;
    // The stream ends with the end command, and the exchange rows follow it in the code.
    EXPECT_EQ(stream.substr(stream.size() - 32, 4), std::string("\xff\0\0\0", 4));
    EXPECT_GT(image.code.size() * 4, stream.size());
  }
  const auto manifest = zarn_files::read_json_file((out / "manifest.json").string());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["image_version"], 1);
  EXPECT_EQ((*manifest)["stages"].back(), "images");
}

TEST(ZarncSimulate, AChangedImageChangesTheRun) {
  TemporaryDirectory folder;
  const std::filesystem::path partitioned = folder.path() / "partitioned";
  ASSERT_EQ(run_zarnc(with({"encoder", "--layout", "partitioned", "--tile-count", "16", "-o", partitioned.string()},
                           kSmallEncoder))
                .exit_code,
            0);
  const std::string bytes = read_file(partitioned / "images.bin");
  const auto images = zarn_compiler::decode_tile_images(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(images) << images.error();

  // Each fault in the first product command with two rows in its left operand (a command is
  // [2 | step << 8 | accumulate << 16 | inputs << 24, phase, operation], then its blocks [tensor,
  // address, row stride, row begin, row end, column begin, column end], the output's first).
  struct Fault {
    std::string name;
    // Word of the command; the left block starts at word 10.
    std::size_t word;
    std::uint32_t change;
    std::string finding;
  };
  const Fault faults[] = {
      {"operand address", 11, 64, "differ from the host evaluation"},
      {"row stride", 12, 1, "differ from the host evaluation"},
      {"accumulate", 0, 0x10000, "the accumulated output"},
  };
  for (const Fault& fault : faults) {
    auto changed = *images;
    bool planted = false;
    for (auto& tile : changed.tiles) {
      for (const std::size_t at : compute_commands(tile)) {
        const auto& code = tile.code;
        // A matmul's compute step, without accumulate, whose left block has at least two rows.
        if (planted || (code[at] >> 8) != 2U << 16 || code[at + 14] - code[at + 13] < 2) continue;
        const std::size_t word = at + fault.word;
        tile.code[word] = fault.word == 0 ? code[word] ^ fault.change : code[word] + fault.change;
        planted = true;
      }
    }
    ASSERT_TRUE(planted) << fault.name;
    const std::filesystem::path copy = folder.path() / ("changed-" + std::to_string(&fault - faults));
    std::filesystem::copy(partitioned, copy);
    const auto encoded = zarn_compiler::encode_tile_images(changed);
    write_file(copy / "images.bin", std::string(encoded.begin(), encoded.end()));
    const auto result = run_zarnc({"simulate", copy.string()});
    EXPECT_EQ(result.exit_code, 1) << fault.name << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(fault.finding), std::string::npos) << fault.name << "\n" << result.out;
  }
}

}  // namespace
}  // namespace zarn_tools_test
