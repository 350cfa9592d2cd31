#include "zarn_compiler/memory_plan.h"

#include <algorithm>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "invariant.h"
#include "transfer_targets.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_compiler {

namespace {

constexpr std::uint64_t kAddressRange = std::numeric_limits<std::uint32_t>::max();
/// Staging regions are aligned like every layout's per-tile storage.
constexpr std::uint32_t kStagingAlignment = 16;

/// Closed home lifetime of every tensor, indexed by tensor id.
struct HomeLifetimes {
  std::vector<std::size_t> live_from;
  std::vector<std::size_t> live_until;
};

HomeLifetimes home_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  using zarn_platform::overloaded;
  const std::size_t tensor_count = graph.tensors.size();
  std::vector<std::optional<std::size_t>> produced(tensor_count);
  std::vector<std::size_t> consumed(tensor_count, 0);
  for (std::size_t index = 0; index < phases.size(); ++index) {
    std::visit(overloaded{
                   [&](const Phase::Compute& compute) {
                     detail::check_invariant(compute.op < graph.ops.size(), "compute phase names no operation");
                     const Op& op = graph.ops[compute.op];
                     detail::check_invariant(op.output < tensor_count, "operation output names no tensor");
                     produced[op.output] = index;
                     for (const TensorId input : op.inputs) {
                       detail::check_invariant(input < tensor_count, "operand names no tensor");
                       consumed[input] = std::max(consumed[input], index);
                     }
                   },
                   [&](const Phase::Exchange& exchange) {
                     for (const auto& transfer : exchange.transfers) {
                       detail::check_invariant(transfer.tensor < tensor_count, "transfer names no tensor");
                       consumed[transfer.tensor] = std::max(consumed[transfer.tensor], index);
                     }
                   },
               },
               phases[index].value);
  }

  std::vector<bool> is_output(tensor_count, false);
  for (const TensorId output : graph.outputs) {
    detail::check_invariant(output < tensor_count, "graph output names no tensor");
    is_output[output] = true;
  }

  HomeLifetimes lifetimes{std::vector<std::size_t>(tensor_count), std::vector<std::size_t>(tensor_count)};
  for (std::size_t tensor = 0; tensor < tensor_count; ++tensor) {
    const std::size_t from = produced[tensor].value_or(0);
    std::size_t until = consumed[tensor];
    if (is_output[tensor]) {
      // Graph outputs stay reserved one past the last phase, to the end of the program.
      until = phases.size();
    } else if (produced[tensor] && until < from) {
      // Written but read by no later phase: the region is still written in its producing phase, so
      // it must not overlap anything live there. Left as is, the lifetime would run backwards.
      until = from;
    }
    lifetimes.live_from[tensor] = from;
    lifetimes.live_until[tensor] = until;
  }
  return lifetimes;
}

/// Why no start was found for a region.
enum class PlacementFailure : std::uint8_t {
  /// A candidate region would end past 2^32 - 1.
  AddressOverflow,
  /// The lowest free start makes the region end above the window's limit.
  OutsideWindow,
};

/// The regions placed so far, per tile.
///
/// The plan's first fit is the lowest start that is the window base itself or a multiple of the
/// alignment above it whose span meets no region of the tile with an overlapping lifetime. That start
/// does not depend on the order in which colliding regions are examined, so walking the regions whose
/// lifetimes overlap the request once in address order finds it (`walk`): the candidate only ever
/// moves up, past a region it meets, and once a region starts at or above the candidate's end, every
/// later one does too.
///
/// Two ways find those regions without reading every region of the tile:
/// - When the request's lifetime overlaps every region of the tile (a weight of a stack of layers,
///   live from the first phase, placed after the layers before it), the walk reads the union of the
///   tile's regions instead: its pieces, where regions overlap or touch, move the candidate exactly as
///   their regions one by one would.
/// - Otherwise the regions are read in chunks in the order they were placed, each chunk with the
///   lowest lifetime start, the highest lifetime end and the lowest address among its regions: in a
///   stack of layers, whole chunks of the layers before the request's are dead by its time, and a
///   staging region's request passes every chunk of home regions, which lie above its window. The
///   regions that do overlap are sorted by address and walked.
class TileRegionIndex {
 public:
  explicit TileRegionIndex(std::size_t tile_count) : tiles_(tile_count) {}

  std::expected<std::uint32_t, PlacementFailure> lowest_free_start(const RegionRequest& request) const {
    const std::uint64_t base = request.base;
    if (base + request.size > kAddressRange) return std::unexpected(PlacementFailure::AddressOverflow);
    std::expected<std::uint64_t, PlacementFailure> address = base;
    if (request.tile < tiles_.size()) {
      const Tile& tile = tiles_[request.tile];
      if (tile.min_until >= request.live_from && tile.max_from <= request.live_until) {
        // Every region overlaps the request: walk the union, from its first piece that ends above the base.
        const auto first = std::upper_bound(tile.cover.begin(), tile.cover.end(), base,
                                            [](std::uint64_t at, const Span& span) { return at < span.end; });
        address = walk(std::span<const Span>(first, tile.cover.end()), base, request);
      } else {
        // Regions at or above the window's limit cannot move a candidate that still fits; they are
        // read only to tell how a placement that does not fit fails.
        address = walk(collect(tile, request, request.limit), base, request);
        if (address && *address + request.size > request.limit) {
          address = walk(collect(tile, request, std::numeric_limits<std::uint32_t>::max()), base, request);
        }
      }
    }
    if (!address) return std::unexpected(address.error());
    if (*address + request.size > request.limit) return std::unexpected(PlacementFailure::OutsideWindow);
    return static_cast<std::uint32_t>(*address);
  }

  void insert(const Allocation& allocation) {
    detail::check_invariant(allocation.tile < tiles_.size(), "region on a tile past the counted ones");
    Tile& tile = tiles_[allocation.tile];
    const PlacedRegion region{.address = allocation.address,
                              .end = allocation.address + allocation.size,
                              .live_from = allocation.live_from,
                              .live_until = allocation.live_until};
    if (tile.chunks.empty() || tile.chunks.back().regions.size() == kChunkRegions) {
      tile.chunks.emplace_back();
      tile.chunks.back().regions.reserve(kChunkRegions);
    }
    Chunk& chunk = tile.chunks.back();
    chunk.regions.push_back(region);
    chunk.min_from = std::min(chunk.min_from, region.live_from);
    chunk.max_until = std::max(chunk.max_until, region.live_until);
    chunk.min_address = std::min(chunk.min_address, region.address);
    tile.min_until = std::min(tile.min_until, region.live_until);
    tile.max_from = std::max(tile.max_from, region.live_from);
    // The union: the new span joins every piece it overlaps or touches.
    auto& cover = tile.cover;
    const auto first = std::lower_bound(cover.begin(), cover.end(), region.address,
                                        [](const Span& span, std::uint32_t at) { return span.end < at; });
    auto last = first;
    Span joined{.address = region.address, .end = region.end};
    while (last != cover.end() && last->address <= region.end) {
      joined.address = std::min(joined.address, last->address);
      joined.end = std::max(joined.end, last->end);
      ++last;
    }
    if (first == last) {
      cover.insert(first, joined);
    } else {
      *first = joined;
      cover.erase(first + 1, last);
    }
  }

 private:
  /// An address range: a region's, or a piece of the union of a tile's regions.
  struct Span {
    std::uint32_t address = 0;
    std::uint32_t end = 0;
  };

  /// What the collision test reads of a placed region; `end` fits because placement checked it.
  struct PlacedRegion {
    std::uint32_t address = 0;
    std::uint32_t end = 0;
    std::size_t live_from = 0;
    std::size_t live_until = 0;
  };

  /// Regions in the order they were placed, with the range of their lifetimes.
  struct Chunk {
    std::vector<PlacedRegion> regions;
    std::size_t min_from = std::numeric_limits<std::size_t>::max();
    std::size_t max_until = 0;
    std::uint32_t min_address = std::numeric_limits<std::uint32_t>::max();
  };

  struct Tile {
    std::vector<Chunk> chunks;
    /// The union of the regions' address ranges: disjoint pieces that do not touch, ascending.
    std::vector<Span> cover;
    /// The lowest lifetime end and the highest lifetime start among the regions.
    std::size_t min_until = std::numeric_limits<std::size_t>::max();
    std::size_t max_from = 0;
  };

  static constexpr std::size_t kChunkRegions = 32;

  /// The regions of `tile` below `below` whose lifetimes overlap the request's, by address.
  std::span<const Span> collect(const Tile& tile, const RegionRequest& request, std::uint64_t below) const {
    overlapping_.clear();
    for (const Chunk& chunk : tile.chunks) {
      if (chunk.max_until < request.live_from || chunk.min_from > request.live_until || chunk.min_address >= below) {
        continue;
      }
      for (const PlacedRegion& region : chunk.regions) {
        if (region.address < below &&
            lifetimes_overlap(request.live_from, request.live_until, region.live_from, region.live_until)) {
          overlapping_.push_back(Span{.address = region.address, .end = region.end});
        }
      }
    }
    std::sort(overlapping_.begin(), overlapping_.end(), [](const Span& a, const Span& b) { return a.address < b.address; });
    return overlapping_;
  }

  /// First fit over `spans`, every one of which collides with the request where their addresses meet,
  /// in address order.
  static std::expected<std::uint64_t, PlacementFailure> walk(std::span<const Span> spans, std::uint64_t address,
                                                             const RegionRequest& request) {
    for (const Span& span : spans) {
      // Invariant: every span passed so far ends at or below `address`.
      if (span.address >= address + request.size) break;
      if (span.end <= address) continue;
      address = (std::uint64_t{span.end} + request.alignment - 1) / request.alignment * request.alignment;
      if (address > kAddressRange || address + request.size > kAddressRange) {
        return std::unexpected(PlacementFailure::AddressOverflow);
      }
    }
    return address;
  }

  std::vector<Tile> tiles_;
  /// The regions one request collects, kept to reuse their storage.
  mutable std::vector<Span> overlapping_;
};

/// Places one region of the plan, with the same result and failures as `allocate_region`. The label
/// is made only for a failure message.
template <typename MakeLabel>
CompileResult<void> place_region(std::vector<Allocation>& allocations, TileRegionIndex& index,
                                 const RegionRequest& request, MakeLabel make_label) {
  const auto start = index.lowest_free_start(request);
  if (!start) {
    if (start.error() == PlacementFailure::AddressOverflow) return memory_error("address overflow");
    return memory_error(zarn_platform::format("tile {} exceeds data limit allocating {}", request.tile, make_label()));
  }
  allocations.push_back(Allocation{.tensor = request.tensor,
                                   .tile = request.tile,
                                   .address = *start,
                                   .size = request.size,
                                   .live_from = request.live_from,
                                   .live_until = request.live_until,
                                   .kind = request.kind});
  index.insert(allocations.back());
  return {};
}

std::string staging_label(TensorId tensor) { return zarn_platform::format("tensor {} exchange staging", tensor); }

}  // namespace

bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
  return a_start <= b_end && b_start <= a_end;
}

CompileResult<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile,
                                    const RegionRequest& request) {
  detail::check_invariant(request.alignment != 0, "region alignment 0");
  const auto tile_entry = by_tile.find(request.tile);
  const std::span<const std::size_t> tile_allocations =
      tile_entry != by_tile.end() ? std::span<const std::size_t>(tile_entry->second) : std::span<const std::size_t>();

  // The first candidate is the window base itself, aligned or not; every later one is the aligned end
  // of a region it collided with, so each move strictly raises the address.
  std::uint64_t address = request.base;
  while (true) {
    const std::uint64_t end = address + request.size;
    if (end > kAddressRange) return memory_error("address overflow");

    const Allocation* collision = nullptr;
    for (const std::size_t index : tile_allocations) {
      const Allocation& existing = allocations[index];
      if (!lifetimes_overlap(request.live_from, request.live_until, existing.live_from, existing.live_until)) {
        continue;
      }
      if (address < std::uint64_t{existing.address} + existing.size && existing.address < end) {
        collision = &existing;
        break;
      }
    }
    if (collision == nullptr) {
      if (end > request.limit) {
        return memory_error(
            zarn_platform::format("tile {} exceeds data limit allocating {}", request.tile, request.label));
      }
      break;
    }
    const std::uint64_t collision_end = std::uint64_t{collision->address} + collision->size;
    address = (collision_end + request.alignment - 1) / request.alignment * request.alignment;
    if (address > kAddressRange) return memory_error("address overflow");
  }

  allocations.push_back(Allocation{.tensor = request.tensor,
                                   .tile = request.tile,
                                   .address = static_cast<std::uint32_t>(address),
                                   .size = request.size,
                                   .live_from = request.live_from,
                                   .live_until = request.live_until,
                                   .kind = request.kind});
  by_tile[request.tile].push_back(allocations.size() - 1);
  return {};
}

CompileResult<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                                   std::span<const Phase> phases, const CompilerOptions& options) {
  detail::check_invariant(layouts.size() == graph.tensors.size(), "one layout per tensor");
  const HomeLifetimes lifetimes = home_lifetimes(graph, phases);

  // Every tile's regions: one per layout holding the tile, and at most one per transfer to it.
  std::vector<std::size_t> capacity;
  const auto count_region = [&](std::uint16_t tile) {
    if (tile >= capacity.size()) capacity.resize(std::size_t{tile} + 1, 0);
    ++capacity[tile];
  };
  for (const Layout& layout : layouts) {
    for (const std::uint16_t tile : layout.tiles) count_region(tile);
  }
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      for (const Transfer& transfer : exchange->transfers) count_region(transfer.destination_tile);
    }
  }
  std::size_t region_count = 0;
  for (const std::size_t regions : capacity) region_count += regions;
  std::vector<Allocation> allocations;
  allocations.reserve(region_count);
  TileRegionIndex index(capacity.size());

  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id];
    detail::check_invariant(layout.alignment != 0, "layout alignment 0");
    const auto share = local_bytes_u32(tensor, layout);
    if (!share) return std::unexpected(share.error());
    const auto size = align_u32_checked(*share, layout.alignment);
    if (!size) return memory_error(per_tile_size_message(tensor.name, *share));
    for (const std::uint16_t tile : layout.tiles) {
      const auto placed = place_region(allocations, index,
                                       RegionRequest{.tensor = tensor.id,
                                                     .tile = tile,
                                                     .size = *size,
                                                     .live_from = lifetimes.live_from[tensor.id],
                                                     .live_until = lifetimes.live_until[tensor.id],
                                                     .alignment = layout.alignment,
                                                     .kind = {AllocationKind::Home{}},
                                                     .base = options.data_base,
                                                     .limit = options.data_limit,
                                                     .label = tensor.name},
                                       [&] { return std::string(tensor.name); });
      if (!placed) return std::unexpected(placed.error());
    }
  }

  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    const auto* exchange = std::get_if<Phase::Exchange>(&phases[phase].value);
    if (exchange == nullptr) continue;
    // Only this phase's staging regions can match: they are all made in this loop, one for the
    // first transfer of every (tensor, destination tile).
    const std::vector<bool> repeated = detail::repeated_targets(exchange->transfers);
    for (std::size_t position = 0; position < exchange->transfers.size(); ++position) {
      const Transfer& transfer = exchange->transfers[position];
      if (repeated[position]) continue;
      const auto size = align_u32_checked(transfer.bytes, kStagingAlignment);
      if (!size) return memory_error(per_tile_size_message(staging_label(transfer.tensor), transfer.bytes));
      const auto placed = place_region(allocations, index,
                                       RegionRequest{.tensor = transfer.tensor,
                                                     .tile = transfer.destination_tile,
                                                     .size = *size,
                                                     .live_from = phase,
                                                     .live_until = phase + 1,
                                                     .alignment = kStagingAlignment,
                                                     .kind = {AllocationKind::ExchangeStaging{phase}},
                                                     .base = options.exchange_base,
                                                     .limit = options.exchange_limit,
                                                     .label = {}},
                                       [&] { return staging_label(transfer.tensor); });
      if (!placed) return std::unexpected(placed.error());
    }
  }
  return allocations;
}

}  // namespace zarn_compiler
