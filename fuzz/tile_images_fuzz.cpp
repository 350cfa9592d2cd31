// decode_tile_images on any bytes, then every tile's program and a run of the images on the
// simulator against a small encoder layer: an error or findings, never a crash, a hang or an
// allocation beyond what the bytes can describe; a container that reads is written back as the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zarn_compiler/encoder.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/tile_image.h"
#include "zarn_exchange/topology.h"
#include "zarn_simulate/simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zarn_compiler::Graph graph =
      *zarn_compiler::encoder_graph(zarn_compiler::EncoderConfig{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16});
  static const zarn_compiler::TensorValues values = zarn_compiler::deterministic_values(graph);
  static const zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  const auto images = zarn_compiler::decode_tile_images(std::span(data, size));
  if (!images) return 0;
  const auto bytes = zarn_compiler::encode_tile_images(*images);
  if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  for (const auto& image : images->tiles) (void)zarn_compiler::decode_tile_program(image);
  // The board's tiles at most, as a folder zarnc writes has.
  if (images->tiles.size() <= topology.tile_count()) (void)zarn_simulate::simulate(graph, *images, values, topology);
  return 0;
}
