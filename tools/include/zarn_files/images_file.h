#pragma once
/// The tile images container of an output folder (`images.bin`), read back.

#include <cstdint>
#include <expected>
#include <string>

#include "zarn_compiler/tile_image.h"
#include "zarn_files/work_limits.h"

namespace zarn_files {

/// The largest container read: a run holds its results within `kMaxRunMemoryBytes`, so no folder
/// zarnc writes has a larger one.
inline constexpr std::uint64_t kMaxImagesBytes = kMaxRunMemoryBytes;

/// Reads and decodes the container at `path`; a message that starts with the path.
std::expected<zarn_compiler::TileImages, std::string> read_images_file(const std::string& path);

}  // namespace zarn_files
