/*
 * Reads the file at `path` as bytes, up to kMaxImagesBytes, and decodes them as tile images, so
 * that each failure reported carries the path.
 */
#include "zarn_files/images_file.h"

#include <span>

#include "zarn_files/json_document.h"
#include "zarn_platform/format.h"

namespace zarn_files {

std::expected<zarn_compiler::TileImages, std::string> read_images_file(const std::string& path) {
  auto bytes = read_text_file(path, kMaxImagesBytes);
  if (!bytes) return std::unexpected(bytes.error().message);
  auto images = zarn_compiler::decode_tile_images(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // read_text_file already names the path in its message, but the decoder's error does not, so the
  // path is added only here.
  if (!images) return std::unexpected(zarn_platform::format("{}: {}", path, images.error()));
  return images;
}

}  // namespace zarn_files
