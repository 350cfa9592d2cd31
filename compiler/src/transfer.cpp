#include "zarn_compiler/transfer.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "invariant.h"
#include "tile_buckets.h"
#include "transfer_targets.h"

namespace zarn_compiler {

CompileResult<std::vector<Transfer>> operation_transfers(const Op& op, const Graph& graph,
                                                          std::span<const Layout> layouts) {
  detail::check_invariant(op.output < layouts.size(), "operation output has no layout");
  const Layout& output_layout = layouts[op.output];
  std::vector<Transfer> transfers;
  for (const TensorId operand : op.inputs) {
    detail::check_invariant(operand < layouts.size() && operand < graph.tensors.size(),
                            "operand has no layout");
    const Layout& operand_layout = layouts[operand];
    if (operand_layout.tiles == output_layout.tiles && operand_layout.sharding == output_layout.sharding) {
      continue;
    }
    const auto& sources = operand_layout.tiles;
    detail::check_invariant(!sources.empty(), "layout without tiles");
    // The share is narrowed only once some tile actually receives it.
    std::optional<std::uint32_t> share;
    for (std::size_t position = 0; position < output_layout.tiles.size(); ++position) {
      const std::uint16_t destination = output_layout.tiles[position];
      const std::uint16_t source = sources[position % sources.size()];
      if (source == destination) continue;
      if (!share) {
        auto bytes = local_bytes_u32(graph.tensors[operand], operand_layout);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        share = *bytes;
      }
      transfers.push_back(
          Transfer{.source_tile = source, .destination_tile = destination, .tensor = operand, .bytes = *share});
    }
  }
  return transfers;
}

namespace detail {

std::vector<bool> repeated_targets(std::span<const Transfer> transfers) {
  // A transfer repeats an earlier one when both send one tensor to one tile and their destination
  // bytes overlap. Ordering by (destination, tensor, offset, position) puts every transfer after the
  // ones it could overlap from below; each is compared with the one reaching furthest so far, and
  // of an overlapping pair the later in list order is the repeat. Whole shares (offset 0) of one
  // tensor to one tile all overlap, so every one after the first in list order repeats.
  struct Keyed {
    std::uint16_t destination = 0;
    TensorId tensor = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::size_t position = 0;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(transfers.size());
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    const std::uint64_t begin = transfer.destination_offset;
    keyed.push_back({transfer.destination_tile, transfer.tensor, begin, begin + std::max<std::uint32_t>(transfer.bytes, 1),
                     position});
  }
  keyed = bucket_by_tile(keyed, [](const Keyed& entry) { return entry.destination; });
  sort_within_tiles(keyed, [](const Keyed& entry) { return entry.destination; },
                    [](const Keyed& left, const Keyed& right) {
                      return std::tie(left.tensor, left.begin, left.position) <
                             std::tie(right.tensor, right.begin, right.position);
                    });
  std::vector<bool> repeated(transfers.size(), false);
  std::size_t furthest = 0;
  for (std::size_t entry = 0; entry < keyed.size(); ++entry) {
    const bool same_target = entry > 0 && keyed[entry].destination == keyed[furthest].destination &&
                             keyed[entry].tensor == keyed[furthest].tensor;
    if (!same_target) {
      furthest = entry;
      continue;
    }
    if (keyed[entry].begin < keyed[furthest].end) {
      repeated[std::max(keyed[entry].position, keyed[furthest].position)] = true;
    }
    if (keyed[entry].end > keyed[furthest].end) furthest = entry;
  }
  return repeated;
}

}  // namespace detail

CompileResult<void> validate_transfers(std::span<const Transfer> transfers) {
  const std::vector<bool> repeated = detail::repeated_targets(transfers);
  // The first offending transfer in list order decides the message.
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (repeated[position]) return graph_error("multiple sends target one tensor region in an epoch");
  }
  return {};
}

}  // namespace zarn_compiler
