/*
 * Simulates a partitioned program tile by tile, modelling each tile's SRAM byte by byte with a
 * flag per byte that says whether it was ever written, and reports every problem as a Finding
 * instead of stopping. The public simulate entry points build a Machine and load the input blocks
 * into their home copies. `run` then feeds each tile's compute steps to Machine::compute and
 * gathers the tiles' exchange rows into launches for Machine::exchange. After that, output blocks
 * are read back and the overflow of findings is summed up, in that order. A launch snapshots every
 * send before it applies any receive, matching each receive to a send by source tile, issue cycle
 * and word count. load_map checks a partitioned schedule and lists the host blocks, and
 * compare_outputs compares the results bit for bit with a host evaluation.
 */
#include "zarn_simulate/simulator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "zarn_compiler/arithmetic.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/reference.h"
#include "zarn_exchange/decode.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_simulate {

namespace {

using zarn_compiler::BlockRect;
using zarn_compiler::Graph;
using zarn_compiler::LoweredBlock;
using zarn_compiler::LoweredComputeCommand;
using zarn_compiler::LoweredTileProgram;
using zarn_compiler::LoweredTileStep;
using zarn_compiler::Op;
using zarn_compiler::OpKind;
using zarn_compiler::TensorId;
using zarn_platform::format;

// TileImage allocates SRAM in pages of this many bytes, so the 1 MiB image is 256 pages.
constexpr std::uint32_t kPageBytes = 4096;

// A tensor flattened to two dimensions: the last axis gives the columns and all earlier axes
// multiply into the rows.
struct View {
  std::uint64_t rows = 1;
  std::uint64_t columns = 1;
};

// For example, shape {2, 3, 4} gives 6 rows of 4 columns, shape {5} gives 1 row of 5 columns, and
// an empty shape stays 1 by 1.
View view_of(const zarn_compiler::Tensor& tensor) {
  View view;
  if (tensor.shape.empty()) return view;
  view.columns = tensor.shape.back();
  for (std::size_t axis = 0; axis + 1 < tensor.shape.size(); ++axis) view.rows *= tensor.shape[axis];
  return view;
}

// Rows and columns are half-open ranges, so rows 0 to 2 and columns 4 to 8 print as "[0..2,
// 4..8)".
std::string rect_text(const BlockRect& rect) {
  return format("[{}..{}, {}..{})", rect.row_begin, rect.row_end, rect.column_begin, rect.column_end);
}

/// One tile's SRAM below 1 MiB (every window lies there): pages of bytes with a written flag per
/// byte, allocated when first written. Bytes past it read as never written.
class TileImage {
 public:
  // Writes at or above this address are dropped, and reads there give zeros marked as never
  // written.
  static constexpr std::uint64_t kSize = std::uint64_t{1} << 20;

  // The bytes and their written flags run in parallel at the same offsets, and both start zeroed
  // (all flags false).
  struct Page {
    std::array<std::uint8_t, kPageBytes> bytes{};
    std::array<bool, kPageBytes> written{};
  };

  /// The caller keeps writes inside the windows, which lie below kSize.
  void write(std::uint32_t address, const std::uint8_t* bytes, const bool* written, std::size_t count) {
    // The end is computed in 64 bits so that a 32-bit address plus the count cannot wrap.
    const std::uint64_t end = std::uint64_t{address} + count;
    // Only the part of the write inside the tracked range widens the dirty span, and this happens
    // before any byte is dropped past kSize. For example, with tracking over [0x1000, 0x2000), a
    // write of 0x200 bytes at 0x1F00 widens the span to reach [0x1F00, 0x2000).
    if (address < tracked_end_ && end > tracked_begin_) {
      dirty_begin_ = std::min<std::uint64_t>(dirty_begin_, std::max<std::uint64_t>(address, tracked_begin_));
      dirty_end_ = std::max<std::uint64_t>(dirty_end_, std::min<std::uint64_t>(end, tracked_end_));
    }
    std::size_t done = 0;
    while (done < count) {
      const std::uint64_t at = std::uint64_t{address} + done;
      // Bytes from kSize on are dropped silently, and the earlier parts of the same write stay
      // written.
      if (at >= kSize) return;
      const std::size_t offset = at % kPageBytes;
      // The copy is split at page boundaries: 8 bytes at 0x0FFE go as 2 bytes at offset 0xFFE of
      // page 0, then 6 bytes at offset 0 of page 1.
      const std::size_t part = std::min<std::size_t>(count - done, kPageBytes - offset);
      Page& page = page_at(at);
      std::memcpy(page.bytes.data() + offset, bytes + done, part);
      // A null flag array marks every copied byte as written (code, loads, kernel results).
      // Otherwise the source's flags are copied, so bytes a sender never wrote stay unwritten at
      // the receiver.
      if (written == nullptr) {
        std::fill_n(page.written.begin() + static_cast<std::ptrdiff_t>(offset), part, true);
      } else {
        std::copy_n(written + done, part, page.written.begin() + static_cast<std::ptrdiff_t>(offset));
      }
      done += part;
    }
  }

  /// Reads `count` bytes; the result's flags say which were ever written.
  void read(std::uint32_t address, std::uint8_t* bytes, bool* written, std::size_t count) const {
    // `written` must have room for `count` flags. Pages never allocated, including every page when
    // nothing was written yet, read as zeros with their flags false.
    std::size_t done = 0;
    while (done < count) {
      const std::uint64_t at = std::uint64_t{address} + done;
      const std::size_t offset = at % kPageBytes;
      const std::size_t part = std::min<std::size_t>(count - done, kPageBytes - offset);
      const std::size_t index = at / kPageBytes;
      if (at >= kSize || index >= pages_.size() || !pages_[index]) {
        std::fill_n(bytes + done, part, std::uint8_t{0});
        std::fill_n(written + done, part, false);
      } else {
        std::memcpy(bytes + done, pages_[index]->bytes.data() + offset, part);
        std::copy_n(pages_[index]->written.begin() + static_cast<std::ptrdiff_t>(offset), part, written + done);
      }
      done += part;
    }
  }

  /// Writes into [begin, end) are tracked, so that `forget_tracked` clears only what they reached.
  void track(std::uint64_t begin, std::uint64_t end) {
    tracked_begin_ = begin;
    tracked_end_ = end;
  }

  /// Marks every byte of the tracked range as never written (the bytes stay).
  void forget_tracked() {
    if (dirty_begin_ < dirty_end_) forget(dirty_begin_, dirty_end_);
    dirty_begin_ = std::numeric_limits<std::uint64_t>::max();
    dirty_end_ = 0;
  }

  /// Marks [begin, end) as never written (the bytes stay).
  void forget(std::uint64_t begin, std::uint64_t end) {
    // The range is clamped to kSize. Pages never allocated are skipped because they already read
    // as never written.
    for (std::uint64_t at = begin; at < end && at < kSize;) {
      const std::size_t offset = at % kPageBytes;
      const std::size_t part = std::min<std::uint64_t>(end - at, kPageBytes - offset);
      const std::size_t index = at / kPageBytes;
      if (index < pages_.size() && pages_[index]) {
        std::fill_n(pages_[index]->written.begin() + static_cast<std::ptrdiff_t>(offset), part, false);
      }
      at += part;
    }
  }

 private:
  // The first allocation sizes the table for the whole image at once, so every index below kSize
  // is in range afterwards. Callers pass only addresses below kSize.
  Page& page_at(std::uint64_t address) {
    const std::size_t index = address / kPageBytes;
    if (index >= pages_.size()) pages_.resize(kSize / kPageBytes);
    auto& page = pages_[index];
    if (!page) page = std::make_unique<Page>();
    return *page;
  }

  // A null entry is a page never written.
  std::vector<std::unique_ptr<Page>> pages_;
  std::uint64_t tracked_begin_ = 0;
  std::uint64_t tracked_end_ = 0;
  // The part of the tracked range written since the last `forget_tracked`.
  std::uint64_t dirty_begin_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t dirty_end_ = 0;
};

// The state of a whole simulated run: one TileImage per tile, the code ranges, the launch round
// state and the findings. Loading, compute, exchange and output reads all act on it.
class Machine {
 public:
  // The tile count given here sizes the images and can differ from the topology's tile count. Each
  // image tracks the exchange window for the round clearing in `exchange`. The reverse table
  // covers every 16-bit physical id, and ids that no logical tile maps to stay empty.
  Machine(const Graph& graph, const zarn_exchange::Topology& topology, const Windows& windows, std::size_t tiles)
      : graph_(graph), topology_(topology), windows_(windows), images_(tiles) {
    for (TileImage& image : images_) image.track(windows.exchange_base, windows.exchange_limit);
    physical_to_logical_.assign(std::size_t{1} << 16, std::nullopt);
    for (std::size_t tile = 0; tile < topology.tile_count(); ++tile) {
      physical_to_logical_[topology.logical_to_physical[tile]] = static_cast<std::uint16_t>(tile);
    }
  }

  // The simulate functions move the result out of this reference once the run is over.
  Simulation& result() { return simulation_; }

  // Every finding is counted, but only the first kMaxFindings are kept; close_findings reports the
  // rest as a number.
  void add(Finding finding) {
    ++finding_count_;
    if (simulation_.findings.size() < kMaxFindings) {
      simulation_.findings.push_back(std::move(finding));
    }
  }

  // Meant to run once, after the last `add`. With 7 findings past the limit, it appends one entry
  // saying "7 more findings left out".
  void close_findings() {
    if (finding_count_ > kMaxFindings) {
      simulation_.findings.push_back(Finding{.phase = std::nullopt,
                                             .tile = std::nullopt,
                                             .tensor = std::nullopt,
                                             .block = std::nullopt,
                                             .check = "findings",
                                             .message = format("{} more findings left out", finding_count_ - kMaxFindings)});
    }
  }

  // The whole range [address, address + bytes) must lie in a single window. A range that straddles
  // both windows fails even when they touch.
  bool inside_windows(std::uint64_t address, std::uint64_t bytes) const {
    const auto within = [&](std::uint64_t base, std::uint64_t limit) { return address >= base && address + bytes <= limit; };
    return within(windows_.exchange_base, windows_.exchange_limit) || within(windows_.data_base, windows_.data_limit);
  }

  /// Loads a tile's code into its SRAM; from then on a write that reaches the code is a finding.
  void load_code(std::uint16_t tile, std::uint32_t address, const std::vector<std::uint32_t>& code) {
    if (tile >= images_.size()) return;
    std::vector<std::uint8_t> bytes(code.size() * 4);
    for (std::size_t index = 0; index < code.size(); ++index) {
      for (std::size_t byte = 0; byte < 4; ++byte) bytes[4 * index + byte] = static_cast<std::uint8_t>(code[index] >> (8 * byte));
    }
    images_[tile].write(address, bytes.data(), nullptr, bytes.size());
    // The code table grows lazily. A tile without code keeps {0, 0}, which no write can overlap.
    code_.resize(images_.size());
    code_[tile] = {address, std::uint64_t{address} + bytes.size()};
  }

  /// Where a write of `bytes` at `address` on `tile` may not go, or nothing when it may.
  std::optional<std::string> forbidden(std::uint16_t tile, std::uint64_t address, std::uint64_t bytes) const {
    if (!inside_windows(address, bytes)) return std::string("outside the tile's windows");
    if (tile < code_.size() && address < code_[tile].second && address + bytes > code_[tile].first) {
      return format("into the tile's code at 0x{}..0x{}", hex(code_[tile].first), hex(code_[tile].second));
    }
    return std::nullopt;
  }

  /// True when `block` could lie in a tile's SRAM at all (its ends not before its starts, its rows,
  /// stride and elements within the SRAM); otherwise a finding.
  bool block_fits_sram(std::uint16_t tile, const LoweredBlock& block, std::optional<std::size_t> phase) {
    const BlockRect& rect = block.rect;
    // Capping rows, stride and element bytes at 1 MiB keeps every product in block_extent and the
    // row address arithmetic far from 64-bit overflow.
    if (rect.row_end >= rect.row_begin && rect.column_end >= rect.column_begin && rect.rows() <= TileImage::kSize &&
        block.row_stride <= TileImage::kSize && rect.elements() * 4 <= TileImage::kSize) {
      return true;
    }
    add(Finding{phase, tile, block.tensor, block.rect, "compute", "the block does not fit in a tile's SRAM"});
    return false;
  }

  /// Writes floats into a block; false (with a finding) when it leaves the windows.
  bool write_block(std::uint16_t tile, const LoweredBlock& block, const std::vector<float>& values,
                   std::optional<std::size_t> phase) {
    if (!block_fits_sram(tile, block, phase)) return false;
    // The extent spans the gaps between rows too, so the whole strided range must be allowed.
    const std::uint64_t extent = block_extent(block);
    if (const auto where = forbidden(tile, block.address, extent)) {
      add(Finding{phase, tile, block.tensor, block.rect, "compute",
                  format("writes 0x{}..0x{}, {}", hex(block.address), hex(block.address + extent), *where)});
      return false;
    }
    const std::uint32_t columns = block.rect.columns();
    for (std::uint32_t row = 0; row < block.rect.rows(); ++row) {
      // The stride counts 4-byte elements. At 0x8000 with stride 16, row 2 starts at 0x8000 + 2 *
      // 16 * 4 = 0x8080.
      const std::uint64_t at = block.address + (std::uint64_t{row} * block.row_stride) * 4;
      // `values` is dense row-major with `columns` floats per row, and its floats are copied as
      // host-order bytes.
      images_[tile].write(static_cast<std::uint32_t>(at),
                          reinterpret_cast<const std::uint8_t*>(values.data() + std::size_t{row} * columns), nullptr,
                          std::size_t{columns} * 4);
    }
    return true;
  }

  /// Reads a block's floats row-major; nothing (with a finding) when a byte of it was never written.
  std::optional<std::vector<float>> read_block(std::uint16_t tile, const LoweredBlock& block,
                                               std::optional<std::size_t> phase, std::string_view what) {
    if (!block_fits_sram(tile, block, phase)) return std::nullopt;
    // An empty block reads nothing and succeeds.
    if (block.rect.elements() == 0) return std::vector<float>{};
    const std::uint32_t columns = block.rect.columns();
    std::vector<float> values(block.rect.elements());
    std::vector<bool> unused;
    std::vector<std::uint8_t> bytes(std::size_t{columns} * 4);
    std::unique_ptr<bool[]> written(new bool[std::size_t{columns} * 4 + 1]);
    for (std::uint32_t row = 0; row < block.rect.rows(); ++row) {
      const std::uint64_t at = block.address + (std::uint64_t{row} * block.row_stride) * 4;
      // TileImage::read takes a 32-bit address, so a row reaching past that range is reported
      // instead of being truncated.
      if (at + std::uint64_t{columns} * 4 > std::numeric_limits<std::uint32_t>::max()) {
        add(Finding{phase, tile, block.tensor, block.rect, "compute", format("{} lies past the address range", what)});
        return std::nullopt;
      }
      images_[tile].read(static_cast<std::uint32_t>(at), bytes.data(), written.get(), bytes.size());
      // The first never-written byte abandons the whole block with one finding, so later rows are
      // not checked.
      for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (!written[index]) {
          add(Finding{phase, tile, block.tensor, block.rect, "compute",
                      format("{} reads never-written bytes at 0x{} (row {} of the block)", what, hex(at + index),
                             block.rect.row_begin + row)});
          return std::nullopt;
        }
      }
      // The row's bytes are taken back as floats with memcpy, the inverse of write_block.
      std::memcpy(values.data() + std::size_t{row} * columns, bytes.data(), bytes.size());
    }
    return values;
  }

  // Counts the bytes from the first element to one past the last. With 3 rows, stride 10 and 4
  // columns, that is ((3 - 1) * 10 + 4) * 4 = 96 bytes.
  static std::uint64_t block_extent(const LoweredBlock& block) {
    if (block.rect.elements() == 0) return 0;
    return (std::uint64_t{block.rect.rows() - 1} * block.row_stride + block.rect.columns()) * 4;
  }

  // Static so that check_partitioned and the simulate functions can format addresses without a
  // Machine.
  static std::string hex(std::uint64_t value) { return format("{}", zarn_platform::Hex{value}); }
  friend std::expected<void, std::string> check_partitioned(const Graph&, const zarn_compiler::Schedule&, const Windows&);

  /// True when `block` names a tensor of the graph and lies inside it; otherwise a "load" finding.
  bool host_block_fits(const LoadBlock& block) {
    if (block.tensor >= graph_.tensors.size()) {
      add(Finding{std::nullopt, block.tile, block.tensor, block.rect, "load", "the block names no tensor of the graph"});
      return false;
    }
    const View view = view_of(graph_.tensors[block.tensor]);
    if (block.rect.row_begin >= block.rect.row_end || block.rect.column_begin >= block.rect.column_end ||
        block.rect.row_end > view.rows || block.rect.column_end > view.columns) {
      add(Finding{std::nullopt, block.tile, block.tensor, block.rect, "load",
                  format("the block lies outside the tensor's {} rows of {} columns", view.rows, view.columns)});
      return false;
    }
    return true;
  }

  // Copies each input block from the host tensor into its home block on its tile. A block that
  // fails any check is skipped with a "load" finding, and the other blocks still load.
  void load(const LoadMap& load, const zarn_compiler::TensorValues& values) {
    for (const LoadBlock& block : load.inputs) {
      if (!host_block_fits(block)) continue;
      // A constant's values come with the graph; everything else's with the run.
      const std::vector<float>* elements = nullptr;
      // A constant's values take precedence, and run values are used only for tensors that are not
      // constants.
      if (const auto constant = graph_.constants.find(block.tensor); constant != graph_.constants.end()) {
        elements = &constant->second;
      } else if (const auto value = values.find(block.tensor); value != values.end()) {
        elements = &value->second.elements;
      }
      if (elements == nullptr) {
        add(Finding{std::nullopt, block.tile, block.tensor, block.rect, "load", "no value to load"});
        continue;
      }
      const View view = view_of(graph_.tensors[block.tensor]);
      // The host value must hold exactly rows × columns floats. A tile beyond the images is
      // reported under the same message.
      if (elements->size() != view.rows * view.columns || block.tile >= images_.size()) {
        add(Finding{std::nullopt, block.tile, block.tensor, block.rect, "load", "the value does not fit the tensor"});
        continue;
      }
      // Gathers the rectangle from the row-major host tensor. For 4 columns and the rectangle
      // [1..3, 2..4), it takes indices 6, 7, 10 and 11.
      std::vector<float> part;
      part.reserve(block.rect.elements());
      for (std::uint64_t row = block.rect.row_begin; row < block.rect.row_end; ++row) {
        for (std::uint64_t column = block.rect.column_begin; column < block.rect.column_end; ++column) {
          part.push_back((*elements)[row * view.columns + column]);
        }
      }
      // A home block is dense, so its stride is its own column count.
      const LoweredBlock target{.tensor = block.tensor, .address = block.address, .row_stride = block.rect.columns(), .rect = block.rect};
      // write_block still checks the code range afterwards, and reports that under the "compute"
      // check with no phase.
      if (!inside_windows(block.address, block_extent(target))) {
        add(Finding{std::nullopt, block.tile, block.tensor, block.rect, "load", "home block outside the tile's windows"});
        continue;
      }
      write_block(block.tile, target, part, std::nullopt);
    }
  }

  // Exchange.

  void exchange(std::size_t phase, const std::vector<const std::vector<std::uint32_t>*>& rows) {
    ++simulation_.exchange_phases;
    // A round's launches are consecutive phases with no compute between them, and its staging
    // copies end with its compute phase: the first launch of a round starts from an exchange window
    // in which nothing counts as written, so a transfer that did not happen cannot pass for one.
    if (!last_launch_ || *last_launch_ + 1 != phase || computed_since_launch_) {
      for (TileImage& image : images_) image.forget_tracked();
    }
    last_launch_ = phase;
    computed_since_launch_ = false;
    struct Snapshot {
      std::vector<std::uint8_t> bytes;
      std::unique_ptr<bool[]> written;
    };
    // Sends are keyed by logical tile, issue cycle and word count. emplace keeps the first
    // snapshot when a key repeats.
    std::map<std::tuple<std::uint16_t, std::uint64_t, std::uint32_t>, Snapshot> sends;
    std::vector<std::pair<std::uint16_t, zarn_exchange::ProgramReceive>> receives;
    zarn_exchange::ProgramEvents events;
    // A row equal to the idle row word for word is skipped like a null row.
    const std::vector<std::uint32_t> idle(zarn_compiler::IDLE_EXCHANGE_ROW.begin(), zarn_compiler::IDLE_EXCHANGE_ROW.end());
    for (std::size_t tile = 0; tile < rows.size(); ++tile) {
      if (rows[tile] == nullptr || *rows[tile] == idle) continue;
      const auto tile16 = static_cast<std::uint16_t>(tile);
      // Rows for tiles past the topology's tile count cannot be decoded against a physical
      // position, so they are reported and skipped.
      if (tile >= topology_.tile_count()) {
        add(Finding{phase, tile16, std::nullopt, std::nullopt, "program", "the tile is not on the board"});
        continue;
      }
      zarn_exchange::read_program_into(*rows[tile], topology_.logical_to_physical[tile], events);
      for (const auto& defect : events.defects) {
        add(Finding{phase, tile16, std::nullopt, std::nullopt, "program",
                    format("word {}, cycle {}: {}", defect.word, defect.cycle, defect.what)});
      }
      for (const auto& send : events.sends) {
        Snapshot snapshot{std::vector<std::uint8_t>(std::size_t{send.count} * 4),
                          std::unique_ptr<bool[]>(new bool[std::size_t{send.count} * 4 + 1])};
        // The snapshot keeps the written flags along with the bytes, so a receive copies the
        // unwritten state too.
        images_[tile].read(send.byte_address, snapshot.bytes.data(), snapshot.written.get(), snapshot.bytes.size());
        // Only the first never-written byte of each send is reported, and the snapshot is kept
        // anyway.
        for (std::size_t index = 0; index < snapshot.bytes.size(); ++index) {
          if (!snapshot.written[index]) {
            add(Finding{phase, tile16, std::nullopt, std::nullopt, "exchange",
                        format("the send at cycle {} reads never-written bytes at 0x{}", send.cycle,
                               hex(std::uint64_t{send.byte_address} + index))});
            break;
          }
        }
        sends.emplace(std::tuple{tile16, send.cycle, send.count}, std::move(snapshot));
      }
      for (const auto& receive : events.receives) receives.emplace_back(tile16, receive);
    }
    for (const auto& [tile, receive] : receives) {
      // The id is masked to stay inside the 65536-entry table. An id above 0xFFFF is then rejected
      // by the second test.
      const auto source = physical_to_logical_[receive.source_physical & 0xFFFF];
      if (!source || receive.source_physical > 0xFFFF) {
        add(Finding{phase, tile, std::nullopt, std::nullopt, "exchange",
                    format("the receive at cycle {} names physical tile {}, which is not on the board", receive.cycle,
                           receive.source_physical)});
        continue;
      }
      const std::int64_t mux =
          zarn_exchange::time_to_mux(receive.source_physical, topology_.logical_to_physical[tile]);
      // The matching send was issued the mux delay before the receive. A receive at cycle 40 with
      // a delay of 12 looks for a send at cycle 28, and a negative issue cycle matches nothing.
      const std::int64_t issued = static_cast<std::int64_t>(receive.cycle) - mux;
      const auto send = issued < 0 ? sends.end()
                                   : sends.find(std::tuple{*source, static_cast<std::uint64_t>(issued), receive.count});
      if (send == sends.end()) {
        add(Finding{phase, tile, std::nullopt, std::nullopt, "exchange",
                    format("the receive at cycle {} of {} words from tile {} has no send to match", receive.cycle,
                           receive.count, *source)});
        continue;
      }
      const std::uint64_t bytes = std::uint64_t{receive.count} * 4;
      // A receive must land inside a window and clear of the receiving tile's code, like a kernel
      // write.
      if (const auto where = forbidden(tile, receive.byte_address, bytes)) {
        add(Finding{phase, tile, std::nullopt, std::nullopt, "exchange",
                    format("the receive at cycle {} writes 0x{}..0x{}, {}", receive.cycle, hex(receive.byte_address),
                           hex(receive.byte_address + bytes), *where)});
        continue;
      }
      // Sends are never taken out of the map, so several receives can copy the same snapshot.
      // words_moved counts only receives that landed.
      images_[tile].write(receive.byte_address, send->second.bytes.data(), send->second.written.get(), bytes);
      simulation_.words_moved += receive.count;
    }
  }

  // Compute.

  void compute(std::uint16_t tile, const LoweredComputeCommand& command) {
    ++simulation_.kernel_commands;
    computed_since_launch_ = true;
    if (!command.blocks) {
      add(Finding{std::nullopt, tile, std::nullopt, std::nullopt, "program",
                  "a compute command without blocks: not a partitioned program"});
      return;
    }
    const auto& blocks = *command.blocks;
    const std::size_t phase = blocks.phase;
    // Every block could lie in the SRAM (a kernel sizes its result by its output block).
    if (!block_fits_sram(tile, blocks.output, phase)) return;
    for (const LoweredBlock& input : blocks.inputs) {
      if (!block_fits_sram(tile, input, phase)) return;
    }
    if (command.op >= graph_.ops.size()) {
      add(Finding{phase, tile, std::nullopt, std::nullopt, "compute", format("operation {} is not in the graph", command.op)});
      return;
    }
    // The op is looked up even for Copy and Add steps, because its name labels their findings.
    const Op& op = graph_.ops[command.op];
    const auto fail = [&](const LoweredBlock& block, const std::string& message) {
      add(Finding{phase, tile, block.tensor, block.rect, "compute", format("{}: {}", op.name, message)});
    };
    // Copy and Add steps are not tied to the op's tensors. They only need one input the same size
    // as the output, and the addresses and strides may differ.
    if (blocks.step == zarn_compiler::KernelStep::Copy) {
      if (blocks.inputs.size() != 1 || blocks.inputs[0].rect.rows() != blocks.output.rect.rows() ||
          blocks.inputs[0].rect.columns() != blocks.output.rect.columns()) {
        fail(blocks.output, "a copy whose blocks differ in size");
        return;
      }
      const auto values = read_block(tile, blocks.inputs[0], phase, "the copy");
      if (values) write_block(tile, blocks.output, *values, phase);
      return;
    }
    // Reads the output's current values, adds the input element by element and writes back, so
    // both blocks must already have been written.
    if (blocks.step == zarn_compiler::KernelStep::Add) {
      if (blocks.inputs.size() != 1 || blocks.inputs[0].rect.rows() != blocks.output.rect.rows() ||
          blocks.inputs[0].rect.columns() != blocks.output.rect.columns()) {
        fail(blocks.output, "an add whose blocks differ in size");
        return;
      }
      const auto addend = read_block(tile, blocks.inputs[0], phase, "the addend");
      if (!addend) return;
      auto sums = read_block(tile, blocks.output, phase, "the sum it adds onto");
      if (!sums) return;
      for (std::size_t index = 0; index < sums->size(); ++index) (*sums)[index] = (*sums)[index] + (*addend)[index];
      write_block(tile, blocks.output, *sums, phase);
      return;
    }
    // A full kernel's blocks must name the op's output and each of its inputs, in the op's order.
    if (blocks.output.tensor != op.output || blocks.inputs.size() != op.inputs.size()) {
      fail(blocks.output, "the command's blocks are not the operation's tensors");
      return;
    }
    for (std::size_t index = 0; index < op.inputs.size(); ++index) {
      if (blocks.inputs[index].tensor != op.inputs[index]) {
        fail(blocks.inputs[index], "the command's blocks are not the operation's tensors");
        return;
      }
    }
    // Bounds are taken against each tensor's two-dimensional view.
    const View out_view = view_of(graph_.tensors[op.output]);
    if (blocks.output.rect.row_end > out_view.rows || blocks.output.rect.column_end > out_view.columns) {
      fail(blocks.output, "the output block lies outside its tensor");
      return;
    }
    for (const LoweredBlock& input : blocks.inputs) {
      const View view = view_of(graph_.tensors[input.tensor]);
      if (input.rect.row_end > view.rows || input.rect.column_end > view.columns) {
        fail(input, "an operand block lies outside its tensor");
        return;
      }
    }
    // All operands are read before any computing, and any never-written byte abandons the command.
    std::vector<std::vector<float>> operands;
    for (const LoweredBlock& input : blocks.inputs) {
      auto values = read_block(tile, input, phase, "an operand");
      if (!values) return;
      operands.push_back(std::move(*values));
    }
    std::optional<std::vector<float>> output;
    // The last, generic handler takes every kind not listed as a two-operand element-by-element
    // operation. `rearrange` always leaves `output` empty and writes for itself.
    std::visit(zarn_platform::overloaded{
                   [&](const OpKind::MatMul&) { output = matmul(blocks, operands, tile, 0, fail); },
                   [&](const OpKind::BatchMatMul&) {
                     // The right operand's rows of the output rows' batch.
                     const auto& left_shape = graph_.tensors[op.inputs[0]].shape;
                     // A shared right operand makes the whole left operand one batch.
                     const bool shared = graph_.tensors[op.inputs[1]].shape.size() == 2;
                     // m is the number of left rows per batch: every left row when the right
                     // operand is a shared matrix, and otherwise the second-to-last axis.
                     const std::uint64_t m = shared ? view_of(graph_.tensors[op.inputs[0]]).rows
                                                    : left_shape[left_shape.size() - 2];
                     // The batch comes from the first output row. With m = 8, rows 16..24 are
                     // batch 2, while rows 20..28 would pass (2 + 1) * 8 = 24 and fail.
                     const std::uint64_t batch = blocks.output.rect.row_begin / m;
                     if (blocks.output.rect.row_end > (batch + 1) * m) {
                       fail(blocks.output, "a batch_matmul block whose rows span two batches");
                       return;
                     }
                     // The right operand's flattened view holds K rows per batch, K being the left
                     // operand's last axis. With K = 64 and batch 2, the left columns 0..8 must
                     // meet right rows 128..136.
                     output = matmul(blocks, operands, tile, batch * left_shape.back(), fail);
                   },
                   [&](const OpKind::Gelu&) { output = each(blocks, operands, fail, [](float value) { return zarn_compiler::gelu(value); }); },
                   [&](const OpKind::Unary& unary) {
                     output = each(blocks, operands, fail,
                                   [&](float value) { return zarn_compiler::unary_value(unary.function, value); });
                   },
                   [&](const OpKind::Scale& scale) {
                     output = each(blocks, operands, fail, [&](float value) { return value * scale.factor; });
                   },
                   [&](const OpKind::LayerNorm& norm) { output = layer_norm_block(norm, blocks, operands, out_view, fail); },
                   [&](const OpKind::Softmax& softmax) { output = softmax_block(op, softmax.axis, blocks, operands, fail); },
                   [&](const OpKind::Reduce& reduce) { output = reduce_block(op, reduce, blocks, operands, fail); },
                   [&](const OpKind::Transpose&) { output = rearrange(op, blocks, operands, tile); },
                   [&](const OpKind::Reshape&) { output = rearrange(op, blocks, operands, tile); },
                   [&](const OpKind::Broadcast&) { output = rearrange(op, blocks, operands, tile); },
                   [&](const auto&) { output = elementwise(op.kind, blocks, operands, fail); },
               },
               op.kind.value);
    // Only kernels that return values are written here.
    if (output) write_block(tile, blocks.output, *output, phase);
  }

  // Element-by-element kernels index operand and output at the same positions, so each operand
  // rectangle must equal the output rectangle itself, not just match its size.
  template <typename Fail>
  static bool same_rects(const zarn_compiler::LoweredKernelBlocks& blocks, Fail&& fail) {
    for (const LoweredBlock& input : blocks.inputs) {
      if (input.rect != blocks.output.rect) {
        fail(input, format("the operand block {} is not the output block {}", rect_text(input.rect),
                           rect_text(blocks.output.rect)));
        return false;
      }
    }
    return true;
  }

  // The block must span every column of the tensor's view, from 0 to its width.
  template <typename Fail>
  static bool whole_rows(const LoweredBlock& block, const View& view, Fail&& fail) {
    if (block.rect.column_begin == 0 && block.rect.column_end == view.columns) return true;
    fail(block, "the kernel needs whole rows");
    return false;
  }

  // The left rows must equal the output rows, the right columns the output columns, and the left
  // columns plus the offset the right rows. For example, [0..4, 0..8) times [0..8, 16..32) gives
  // [0..4, 16..32).
  template <typename Fail>
  std::optional<std::vector<float>> matmul(const zarn_compiler::LoweredKernelBlocks& blocks,
                                           const std::vector<std::vector<float>>& operands, std::uint16_t tile,
                                           std::uint64_t right_row_offset, Fail&& fail) {
    const BlockRect& out = blocks.output.rect;
    const BlockRect& a = blocks.inputs[0].rect;
    const BlockRect& b = blocks.inputs[1].rect;
    if (a.row_begin != out.row_begin || a.row_end != out.row_end || b.column_begin != out.column_begin ||
        b.column_end != out.column_end || a.column_begin + right_row_offset != b.row_begin ||
        a.column_end + right_row_offset != b.row_end) {
      fail(blocks.output, format("matmul blocks that do not line up: {} x {} -> {}", rect_text(a), rect_text(b),
                                 rect_text(out)));
      return std::nullopt;
    }
    std::vector<float> result(out.elements(), 0.0f);
    // With `accumulate`, the product adds onto the values already in the output block, so an inner
    // dimension split over several commands sums up. Otherwise it starts from zero.
    if (blocks.accumulate) {
      auto held = read_block(tile, blocks.output, blocks.phase, "the accumulated output");
      if (!held) return std::nullopt;
      result = std::move(*held);
    }
    const std::uint32_t inner = a.columns();
    const std::uint32_t columns = out.columns();
    // Each output element adds a[row][k] * b[k][column] in ascending k, the order in which the
    // float sum is formed.
    for (std::uint32_t row = 0; row < out.rows(); ++row) {
      float* const target = result.data() + std::size_t{row} * columns;
      for (std::uint32_t k = 0; k < inner; ++k) {
        const float factor = operands[0][std::size_t{row} * inner + k];
        const float* const right = operands[1].data() + std::size_t{k} * columns;
        for (std::uint32_t column = 0; column < columns; ++column) {
          target[column] = (factor * right[column]) + target[column];
        }
      }
    }
    return result;
  }

  // Combines the first two operands element by element at the same index, once their rectangles
  // equal the output's.
  template <typename Fail>
  static std::optional<std::vector<float>> elementwise(const zarn_compiler::OpKind& kind,
                                                       const zarn_compiler::LoweredKernelBlocks& blocks,
                                                       const std::vector<std::vector<float>>& operands, Fail&& fail) {
    if (!same_rects(blocks, fail)) return std::nullopt;
    std::vector<float> result(operands[0].size());
    for (std::size_t index = 0; index < result.size(); ++index) {
      result[index] = zarn_compiler::binary_value(kind, operands[0][index], operands[1][index]);
    }
    return result;
  }

  /// A one-operand kind applied to every element of its block.
  template <typename Fail, typename Function>
  static std::optional<std::vector<float>> each(const zarn_compiler::LoweredKernelBlocks& blocks,
                                                const std::vector<std::vector<float>>& operands, Fail&& fail,
                                                Function&& function) {
    if (!same_rects(blocks, fail)) return std::nullopt;
    // The operand is copied and then transformed in place.
    std::vector<float> result = operands[0];
    for (float& value : result) value = function(value);
    return result;
  }

  /// Whole rows of the input; gamma and beta (those present) as the output's columns of their row.
  template <typename Fail>
  static std::optional<std::vector<float>> layer_norm_block(const zarn_compiler::OpKind::LayerNorm& norm,
                                                            const zarn_compiler::LoweredKernelBlocks& blocks,
                                                            const std::vector<std::vector<float>>& operands,
                                                            const View& out_view, Fail&& fail) {
    const BlockRect& out = blocks.output.rect;
    // Normalisation reads exactly the output's rectangle of the input.
    if (blocks.inputs[0].rect != out) {
      fail(blocks.inputs[0], format("the operand block {} is not the output block {}", rect_text(blocks.inputs[0].rect),
                                    rect_text(out)));
      return std::nullopt;
    }
    if (!whole_rows(blocks.output, out_view, fail)) return std::nullopt;
    // Every operand after the first must be row 0 only, over the output's columns, which are all
    // the columns once whole rows are required.
    for (std::size_t operand = 1; operand < blocks.inputs.size(); ++operand) {
      const BlockRect& row = blocks.inputs[operand].rect;
      if (row.row_begin != 0 || row.row_end != 1 || row.column_begin != out.column_begin || row.column_end != out.column_end) {
        fail(blocks.inputs[operand], format("the gamma or beta block {} is not the output's columns {}..{} of its row",
                                            rect_text(row), out.column_begin, out.column_end));
        return std::nullopt;
      }
    }
    auto result = zarn_compiler::layer_norm(operands[0], out.rows(), out.columns(), norm.epsilon);
    // The operands after the input are gamma and then beta, each present only when the op has it.
    // With only beta, operands[1] is beta.
    std::size_t next = 1;
    const std::span<const float> gamma = norm.gamma ? std::span<const float>(operands[next++]) : std::span<const float>();
    const std::span<const float> beta = norm.beta ? std::span<const float>(operands[next]) : std::span<const float>();
    zarn_compiler::apply_affine(result, out.columns(), gamma, beta);
    return result;
  }

  /// Every output element of the block folds its sources, all of which the operand block holds.
  template <typename Fail>
  std::optional<std::vector<float>> reduce_block(const Op& op, const zarn_compiler::OpKind::Reduce& reduce,
                                                 const zarn_compiler::LoweredKernelBlocks& blocks,
                                                 const std::vector<std::vector<float>>& operands, Fail&& fail) const {
    const auto& in_shape = graph_.tensors[op.inputs[0]].shape;
    const View in = view_of(graph_.tensors[op.inputs[0]]);
    const View out = view_of(graph_.tensors[op.output]);
    const BlockRect& target = blocks.output.rect;
    const BlockRect& source = blocks.inputs[0].rect;
    std::vector<float> result(target.elements());
    std::vector<float> folded;
    for (std::uint64_t row = target.row_begin; row < target.row_end; ++row) {
      for (std::uint64_t column = target.column_begin; column < target.column_end; ++column) {
        folded.clear();
        // reduced_sources gives the flat input indices that fold into the output's flat index.
        // Each index becomes a row and column of the input view, so with 8 input columns, index 19
        // is row 2, column 3.
        for (const std::uint64_t flat : zarn_compiler::reduced_sources(in_shape, reduce, row * out.columns + column)) {
          const std::uint64_t source_row = flat / in.columns;
          const std::uint64_t source_column = flat % in.columns;
          if (source_row < source.row_begin || source_row >= source.row_end || source_column < source.column_begin ||
              source_column >= source.column_end) {
            fail(blocks.inputs[0], format("the operand block {} lacks element ({}, {}) that output ({}, {}) folds",
                                          rect_text(source), source_row, source_column, row, column));
            // A single source outside the operand block abandons the whole command.
            return std::nullopt;
          }
          folded.push_back(operands[0][(source_row - source.row_begin) * source.columns() + (source_column - source.column_begin)]);
        }
        // The result is dense row-major over the target rectangle.
        result[(row - target.row_begin) * target.columns() + (column - target.column_begin)] =
            zarn_compiler::reduce_values(reduce.function, folded);
      }
    }
    return result;
  }

  // Softmax along `axis` of the output shape. With extent = shape[axis] and inner = the product of
  // the later axes, each slab of extent × inner elements holds `inner` lines whose elements lie
  // `inner` apart.
  template <typename Fail>
  std::optional<std::vector<float>> softmax_block(const Op& op, std::size_t axis,
                                                  const zarn_compiler::LoweredKernelBlocks& blocks,
                                                  const std::vector<std::vector<float>>& operands, Fail&& fail) const {
    const auto& shape = graph_.tensors[op.output].shape;
    const View view = view_of(graph_.tensors[op.output]);
    if (!same_rects(blocks, fail) || !whole_rows(blocks.output, view, fail)) return std::nullopt;
    std::vector<float> result = operands[0];
    const std::size_t extent = shape[axis];
    std::size_t inner = 1;
    for (std::size_t later = axis + 1; later < shape.size(); ++later) inner *= shape[later];
    const std::size_t slab = extent * inner;
    // Whole rows make the block one contiguous run of the flat tensor starting at this index.
    const std::size_t block_begin = std::size_t{blocks.output.rect.row_begin} * view.columns;
    // The block must start on a slab boundary and hold whole slabs. For shape {2, 3, 4} with axis
    // 1, a slab is 12 elements, and the line of lane 1 in the first slab is elements 1, 5 and 9.
    if (block_begin % slab != 0 || result.size() % slab != 0) {
      fail(blocks.output, "the block does not hold whole lines along the softmax axis");
      return std::nullopt;
    }
    std::vector<float> line(extent);
    for (std::size_t base = 0; base < result.size(); base += slab) {
      for (std::size_t lane = 0; lane < inner; ++lane) {
        for (std::size_t along = 0; along < extent; ++along) line[along] = result[base + along * inner + lane];
        // Each line is gathered, passed as a single row of `extent` values, and scattered back.
        zarn_compiler::softmax_rows(line, 1, extent);
        for (std::size_t along = 0; along < extent; ++along) result[base + along * inner + lane] = line[along];
      }
    }
    return result;
  }

  /// Transpose and reshape: every output element of the block whose source lies in the operand
  /// block is written from it; the others are left as they are.
  std::optional<std::vector<float>> rearrange(const Op& op, const zarn_compiler::LoweredKernelBlocks& blocks,
                                              const std::vector<std::vector<float>>& operands, std::uint16_t tile) {
    const View in = view_of(graph_.tensors[op.inputs[0]]);
    const View out = view_of(graph_.tensors[op.output]);
    const BlockRect& target = blocks.output.rect;
    const BlockRect& source = blocks.inputs[0].rect;
    std::vector<float> result(target.elements(), 0.0f);
    std::vector<bool> set(target.elements(), false);
    bool touched = false;
    for (std::uint64_t row = target.row_begin; row < target.row_end; ++row) {
      for (std::uint64_t column = target.column_begin; column < target.column_end; ++column) {
        // rearranged_source maps the output's flat index to the input's flat index, which is split
        // by the input view's width.
        const std::uint64_t flat = zarn_compiler::rearranged_source(graph_, op, row * out.columns + column);
        const std::uint64_t source_row = flat / in.columns;
        const std::uint64_t source_column = flat % in.columns;
        if (source_row < source.row_begin || source_row >= source.row_end || source_column < source.column_begin ||
            source_column >= source.column_end) {
          continue;
        }
        const std::size_t at = (row - target.row_begin) * target.columns() + (column - target.column_begin);
        result[at] = operands[0][(source_row - source.row_begin) * source.columns() + (source_column - source.column_begin)];
        set[at] = true;
        touched = true;
      }
    }
    // Writes happen here, not through compute's write_block, so only elements whose source lay in
    // this operand block are written. Several commands can then build up one output block.
    if (touched) write_some(tile, blocks.output, result, set, blocks.phase);
    // Always empty, so compute writes nothing more.
    return std::nullopt;
  }

  /// Writes only the elements whose flag is set.
  void write_some(std::uint16_t tile, const LoweredBlock& block, const std::vector<float>& values,
                  const std::vector<bool>& set, std::size_t phase) {
    // The window test covers the block's whole extent, even when only some of its elements are
    // written.
    const std::uint64_t extent = block_extent(block);
    if (!inside_windows(block.address, extent)) {
      add(Finding{phase, tile, block.tensor, block.rect, "compute", "writes outside the tile's windows"});
      return;
    }
    const std::uint32_t columns = block.rect.columns();
    for (std::size_t at = 0; at < values.size(); ++at) {
      if (!set[at]) continue;
      // With 4 columns and stride 6, element 13 is row 3, column 1, at byte (3 * 6 + 1) * 4 = 76
      // from the block address.
      const std::uint64_t address = block.address + ((at / columns) * block.row_stride + at % columns) * 4;
      images_[tile].write(static_cast<std::uint32_t>(address), reinterpret_cast<const std::uint8_t*>(&values[at]),
                          nullptr, 4);
    }
  }

  // Outputs.

  void read_outputs(const LoadMap& load) {
    for (const LoadBlock& block : load.outputs) {
      if (!host_block_fits(block)) continue;
      const zarn_compiler::Tensor& tensor = graph_.tensors[block.tensor];
      const View view = view_of(tensor);
      auto [entry, inserted] = simulation_.outputs.try_emplace(block.tensor);
      if (inserted) {
        entry->second.shape = tensor.shape;
        entry->second.elements.assign(view.rows * view.columns, 0.0f);
      }
      if (block.tile >= images_.size()) continue;
      // Like a loaded home block, an output block is read densely, with its stride equal to its
      // column count.
      const LoweredBlock source{.tensor = block.tensor, .address = block.address, .row_stride = block.rect.columns(), .rect = block.rect};
      const auto values = read_block(block.tile, source, std::nullopt, "the output");
      if (!values) continue;
      // Each block row is copied to its place in the row-major tensor, at (row_begin + row) *
      // columns + column_begin.
      for (std::uint64_t row = 0; row < block.rect.rows(); ++row) {
        std::copy_n(values->begin() + static_cast<std::ptrdiff_t>(row * block.rect.columns()), block.rect.columns(),
                    entry->second.elements.begin() +
                        static_cast<std::ptrdiff_t>((block.rect.row_begin + row) * view.columns + block.rect.column_begin));
      }
    }
  }

 private:
  // The graph and topology are held by reference and must outlive the Machine. The windows are
  // copied.
  const Graph& graph_;
  const zarn_exchange::Topology& topology_;
  Windows windows_;
  std::vector<TileImage> images_;
  // Indexed by 16-bit physical tile id.
  std::vector<std::optional<std::uint16_t>> physical_to_logical_;
  // Per tile, its code's [begin, end), once loaded.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> code_;
  Simulation simulation_;
  std::size_t finding_count_ = 0;
  // The phase of the previous launch, used with the next field to tell whether a launch continues
  // a round.
  std::optional<std::size_t> last_launch_;
  // Set by every compute command and cleared by every launch.
  bool computed_since_launch_ = false;
};

}  // namespace

namespace {

/// Every layout's blocks inside their tensor, apart and covering it; every copy inside its window;
/// every run and kernel block inside the copies it reads or writes.
std::expected<void, std::string> check_partitioned(const Graph& graph, const zarn_compiler::Schedule& schedule,
                                                   const Windows& windows) {
  using zarn_compiler::Allocation;
  using zarn_compiler::AllocationKind;
  // There must be one layout per tensor.
  if (schedule.layouts.size() != graph.tensors.size()) {
    return std::unexpected(format("the schedule has {} layouts for the graph's {} tensors", schedule.layouts.size(),
                                  graph.tensors.size()));
  }
  for (const auto& layout : schedule.layouts) {
    if (layout.tensor >= graph.tensors.size()) return std::unexpected(format("a layout names tensor {}, which is not in the graph", layout.tensor));
    const auto& tensor = graph.tensors[layout.tensor];
    const View view = view_of(tensor);
    if (layout.blocks.empty()) return std::unexpected(format("{}: no blocks in a partitioned layout", tensor.name));
    std::vector<BlockRect> rects;
    std::uint64_t covered = 0;
    for (const auto& block : layout.blocks) {
      const BlockRect& rect = block.rect;
      if (rect.row_begin >= rect.row_end || rect.column_begin >= rect.column_end || rect.row_end > view.rows ||
          rect.column_end > view.columns) {
        return std::unexpected(format("{}: the block {} of tile {} lies outside the tensor's {} rows of {} columns",
                                      tensor.name, rect_text(rect), block.tile, view.rows, view.columns));
      }
      covered += rect.elements();
      rects.push_back(rect);
    }
    // Sorting by first row, then first column, means only later rectangles that start above this
    // one's end row can share rows with it. The inner loop stops at the first that does not.
    std::sort(rects.begin(), rects.end(), [](const BlockRect& l, const BlockRect& r) {
      return std::tie(l.row_begin, l.column_begin) < std::tie(r.row_begin, r.column_begin);
    });
    for (std::size_t index = 0; index < rects.size(); ++index) {
      for (std::size_t other = index + 1; other < rects.size() && rects[other].row_begin < rects[index].row_end; ++other) {
        // Rectangles that share rows must not share columns.
        const bool apart = rects[index].column_end <= rects[other].column_begin || rects[other].column_end <= rects[index].column_begin;
        if (!apart) {
          return std::unexpected(format("{}: the blocks {} and {} overlap", tensor.name, rect_text(rects[index]),
                                        rect_text(rects[other])));
        }
      }
    }
    // With no overlaps, a total equal to the area means every element is covered exactly once. For
    // example, [0..2, 0..4) and [2..4, 0..4) cover 16 of a 4 × 4 tensor.
    if (covered != view.rows * view.columns) {
      return std::unexpected(format("{}: its blocks cover {} of its {} elements", tensor.name, covered, view.rows * view.columns));
    }
  }
  // Allocations are grouped by tensor and tile, for the lookups below.
  std::map<std::pair<TensorId, std::uint16_t>, std::vector<const Allocation*>> copies;
  for (const Allocation& allocation : schedule.allocations) {
    const bool home = std::holds_alternative<AllocationKind::Home>(allocation.kind.value);
    // Home copies must lie in the data window, and every other copy in the exchange window.
    const std::uint64_t base = home ? windows.data_base : windows.exchange_base;
    const std::uint64_t limit = home ? windows.data_limit : windows.exchange_limit;
    if (allocation.address < base || std::uint64_t{allocation.address} + allocation.size > limit) {
      return std::unexpected(format("the {} copy of tensor {} on tile {} at 0x{}..0x{} lies outside the {} window",
                                    home ? "home" : "staging", allocation.tensor, allocation.tile, Machine::hex(allocation.address),
                                    Machine::hex(std::uint64_t{allocation.address} + allocation.size), home ? "data" : "exchange"));
    }
    copies[{allocation.tensor, allocation.tile}].push_back(&allocation);
  }
  // Returns the first copy of the tensor on the tile that the predicate accepts, or null when
  // there is none.
  const auto find = [&](TensorId tensor, std::uint16_t tile, auto matches) -> const Allocation* {
    const auto found = copies.find({tensor, tile});
    if (found == copies.end()) return nullptr;
    for (const Allocation* allocation : found->second) {
      if (matches(*allocation)) return allocation;
    }
    return nullptr;
  };
  const auto is_home = [](const Allocation& allocation) {
    return std::holds_alternative<AllocationKind::Home>(allocation.kind.value);
  };
  // A staging copy counts only while the phase lies in its live range, both ends included.
  const auto staging_at = [](std::size_t phase) {
    return [phase](const Allocation& allocation) {
      return std::holds_alternative<AllocationKind::ExchangeStaging>(allocation.kind.value) && allocation.live_from <= phase &&
             phase <= allocation.live_until;
    };
  };
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    if (const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&schedule.phases[index].value)) {
      for (const auto& transfer : exchange->transfers) {
        // A transfer reads from the sender's home copy and writes into the receiver's staging copy
        // live at this phase. Each byte range must fit inside its copy.
        const Allocation* source = find(transfer.tensor, transfer.source_tile, is_home);
        const Allocation* target = find(transfer.tensor, transfer.destination_tile, staging_at(index));
        if (source == nullptr || std::uint64_t{transfer.source_offset} + transfer.bytes > source->size) {
          return std::unexpected(format("phase {}: a run of tensor {} from tile {} reads bytes {}..{}, outside its home copy",
                                        index, transfer.tensor, transfer.source_tile, transfer.source_offset,
                                        std::uint64_t{transfer.source_offset} + transfer.bytes));
        }
        if (target == nullptr || std::uint64_t{transfer.destination_offset} + transfer.bytes > target->size) {
          return std::unexpected(format("phase {}: a run of tensor {} to tile {} writes bytes {}..{}, outside its staging copy",
                                        index, transfer.tensor, transfer.destination_tile, transfer.destination_offset,
                                        std::uint64_t{transfer.destination_offset} + transfer.bytes));
        }
      }
      continue;
    }
    // Every phase that is not an exchange is taken as a compute phase.
    const auto& compute = std::get<zarn_compiler::Phase::Compute>(schedule.phases[index].value);
    for (const auto& command : compute.commands) {
      if (!command.blocks) return std::unexpected(format("phase {}: a kernel command on tile {} has no blocks", index, command.tile));
      std::vector<const zarn_compiler::KernelBlock*> blocks{&command.blocks->output};
      for (const auto& block : command.blocks->inputs) blocks.push_back(&block);
      for (const auto* block : blocks) {
        if (block->tensor >= graph.tensors.size()) return std::unexpected(format("phase {}: a kernel block names tensor {}", index, block->tensor));
        const View view = view_of(graph.tensors[block->tensor]);
        if (block->rect.row_end > view.rows || block->rect.column_end > view.columns ||
            (block->rect.rows() > 1 && block->row_stride < block->rect.columns())) {
          return std::unexpected(format("phase {}: the kernel block {} of {} on tile {} lies outside the tensor", index,
                                        rect_text(block->rect), graph.tensors[block->tensor].name, command.tile));
        }
        // The block's copy kind picks the home copy or the staging copy live at this phase.
        const Allocation* copy = block->copy == zarn_compiler::BlockCopy::Home
                                     ? find(block->tensor, command.tile, is_home)
                                     : find(block->tensor, command.tile, staging_at(index));
        // The same byte extent as Machine::block_extent, counted from the block's offset inside
        // its copy.
        const std::uint64_t extent =
            block->rect.elements() == 0
                ? 0
                : (std::uint64_t{block->rect.rows() - 1} * block->row_stride + block->rect.columns()) * 4;
        if (copy == nullptr || block->offset + extent > copy->size) {
          return std::unexpected(format("phase {}: the kernel block {} of {} on tile {} reaches byte {} of a copy of {} bytes",
                                        index, rect_text(block->rect), graph.tensors[block->tensor].name, command.tile,
                                        block->offset + extent, copy == nullptr ? 0 : copy->size));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Builds the load map only for partitioned schedules that pass check_partitioned. Every loaded
// tensor's layout blocks become inputs, and every distinct graph output's blocks become outputs,
// each at its home address on its tile.
std::expected<LoadMap, std::string> load_map(const Graph& graph, const zarn_compiler::Schedule& schedule,
                                             const Windows& windows) {
  if (schedule.layout != zarn_compiler::LayoutMode::Partitioned) {
    return std::unexpected(std::string("the schedule is not partitioned: only partitioned programs compute the graph"));
  }
  if (auto checked = check_partitioned(graph, schedule, windows); !checked) return std::unexpected(checked.error());
  LoadMap map;
  const auto blocks_of = [&](TensorId tensor, std::vector<LoadBlock>& into) -> std::expected<void, std::string> {
    for (const auto& block : schedule.layouts[tensor].blocks) {
      const auto address = schedule.home_address(tensor, block.tile);
      // A missing home address ends the whole map with that error.
      if (!address) return std::unexpected(zarn_compiler::message(address.error()));
      into.push_back(LoadBlock{.tensor = tensor, .tile = block.tile, .address = *address, .rect = block.rect});
    }
    return {};
  };
  for (const TensorId tensor : zarn_compiler::loaded_tensors(graph)) {
    if (auto done = blocks_of(tensor, map.inputs); !done) return std::unexpected(done.error());
  }
  std::set<TensorId> seen;
  for (const TensorId tensor : graph.outputs) {
    // An output listed twice in the graph is mapped once.
    if (!seen.insert(tensor).second) continue;
    if (auto done = blocks_of(tensor, map.outputs); !done) return std::unexpected(done.error());
  }
  return map;
}

namespace {

/// Runs `programs` on `machine`, launch by launch.
void run(Machine& machine, std::span<const LoweredTileProgram> programs) {
  // Every tile takes part in every exchange phase (an idle row where it does nothing), so the
  // exchange steps line the programs up: compute steps before a tile's n-th exchange step run
  // before the n-th launch.
  std::vector<std::size_t> cursor(programs.size(), 0);
  // Each pass takes every tile through its compute steps up to its next exchange step, then
  // launches those exchange rows together.
  for (;;) {
    std::vector<const std::vector<std::uint32_t>*> rows(programs.size(), nullptr);
    std::optional<std::size_t> phase;
    bool any = false;
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      const auto& steps = programs[tile].steps;
      std::size_t& at = cursor[tile];
      while (at < steps.size()) {
        if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&steps[at].value)) {
          rows[tile] = &exchange->row;
          // Mismatched phases are reported, and the launch still goes ahead under the first phase
          // seen.
          if (phase && *phase != exchange->phase) {
            machine.add(Finding{exchange->phase, static_cast<std::uint16_t>(tile), std::nullopt, std::nullopt, "program",
                                format("the tile's next exchange is phase {} where other tiles run phase {}",
                                       exchange->phase, *phase)});
          }
          if (!phase) phase = exchange->phase;
          any = true;
          ++at;
          break;
        }
        machine.compute(static_cast<std::uint16_t>(tile), std::get<LoweredTileStep::Compute>(steps[at].value).command);
        ++at;
      }
    }
    // Compute steps after a tile's last exchange have already run in this final pass, which
    // launches nothing.
    if (!any) break;
    machine.exchange(phase.value_or(0), rows);
  }
}

}  // namespace

// The order matters: inputs are loaded before the run, outputs are read after it, and the overflow
// count is added last so that it covers every finding.
Simulation simulate(const Graph& graph, std::span<const LoweredTileProgram> programs, const LoadMap& load,
                    const zarn_compiler::TensorValues& values, const zarn_exchange::Topology& topology,
                    const Windows& windows) {
  Machine machine(graph, topology, windows, programs.size());
  machine.load(load, values);
  run(machine, programs);
  machine.read_outputs(load);
  machine.close_findings();
  return std::move(machine.result());
}

// Takes each tile's load blocks as inputs and its read blocks as outputs, in the field order
// tensor, tile, address, rect.
LoadMap load_map(const zarn_compiler::TileImages& images) {
  LoadMap map;
  for (const auto& tile : images.tiles) {
    for (const auto& block : tile.loads) map.inputs.push_back(LoadBlock{block.tensor, tile.tile, block.address, block.rect});
    for (const auto& block : tile.reads) map.outputs.push_back(LoadBlock{block.tensor, tile.tile, block.address, block.rect});
  }
  return map;
}

Simulation simulate(const Graph& graph, const zarn_compiler::TileImages& images, const zarn_compiler::TensorValues& values,
                    const zarn_exchange::Topology& topology) {
  // The windows come from the images themselves.
  const Windows windows{images.exchange_base, images.exchange_limit, images.data_base, images.data_limit};
  Machine machine(graph, topology, windows, images.tiles.size());
  std::vector<LoweredTileProgram> programs(images.tiles.size());
  for (std::size_t index = 0; index < images.tiles.size(); ++index) {
    const auto& image = images.tiles[index];
    // A tile whose code is rejected or fails to decode keeps an empty program, so it takes part in
    // no launch.
    programs[index].tile = static_cast<std::uint16_t>(index);
    const std::uint64_t end = image.code_address + image.code_bytes();
    if (image.code_address < windows.data_base || end > windows.data_limit) {
      machine.add(Finding{std::nullopt, image.tile, std::nullopt, std::nullopt, "program",
                          format("the code at 0x{}..0x{} lies outside the data window 0x{}..0x{}", Machine::hex(image.code_address),
                                 Machine::hex(end), Machine::hex(windows.data_base), Machine::hex(windows.data_limit))});
      continue;
    }
    // The code is loaded before the input blocks, so a load that reaches the code is reported.
    machine.load_code(image.tile, image.code_address, image.code);
    auto decoded = zarn_compiler::decode_tile_program(image);
    if (!decoded) {
      machine.add(Finding{std::nullopt, image.tile, std::nullopt, std::nullopt, "program", decoded.error()});
      continue;
    }
    programs[index] = std::move(decoded->program);
  }
  // Home blocks come from the images' own load and read lists, not from a schedule.
  const LoadMap load = load_map(images);
  machine.load(load, values);
  run(machine, programs);
  machine.read_outputs(load);
  machine.close_findings();
  return std::move(machine.result());
}

// Compares each distinct graph output with the host evaluation, bit for bit. A missing tensor or a
// size mismatch only marks the comparison as not identical.
std::vector<OutputComparison> compare_outputs(const Graph& graph, const LoadMap& load, Simulation& simulation,
                                              const zarn_compiler::TensorValues& expected) {
  std::vector<OutputComparison> comparisons;
  std::set<TensorId> seen;
  for (const TensorId tensor : graph.outputs) {
    if (!seen.insert(tensor).second) continue;
    OutputComparison comparison{.tensor = tensor, .identical = true, .differing = 0, .largest_absolute = 0.0, .largest_relative = 0.0};
    const auto simulated = simulation.outputs.find(tensor);
    const auto evaluated = expected.find(tensor);
    if (simulated == simulation.outputs.end() || evaluated == expected.end() ||
        simulated->second.elements.size() != evaluated->second.elements.size()) {
      comparison.identical = false;
      comparisons.push_back(comparison);
      continue;
    }
    const auto& got = simulated->second.elements;
    const auto& want = evaluated->second.elements;
    std::optional<std::size_t> first;
    for (std::size_t index = 0; index < got.size(); ++index) {
      // The comparison is by bits, so 0.0 and -0.0 differ, while a NaN with the same bits matches.
      if (std::bit_cast<std::uint32_t>(got[index]) == std::bit_cast<std::uint32_t>(want[index])) continue;
      ++comparison.differing;
      if (!first) first = index;
      const double difference = std::fabs(double{got[index]} - double{want[index]});
      comparison.largest_absolute = std::max(comparison.largest_absolute, difference);
      // The relative difference is skipped where the expected value is zero.
      if (want[index] != 0.0f) {
        comparison.largest_relative = std::max(comparison.largest_relative, difference / std::fabs(double{want[index]}));
      }
    }
    comparison.identical = comparison.differing == 0;
    if (first) {
      const View view = view_of(graph.tensors[tensor]);
      // The first differing flat index becomes a row and column: with 8 columns, index 19 is row
      // 2, column 3.
      const auto row = static_cast<std::uint32_t>(*first / view.columns);
      const auto column = static_cast<std::uint32_t>(*first % view.columns);
      Finding finding{.phase = std::nullopt, .tile = std::nullopt, .tensor = tensor, .block = std::nullopt, .check = "output",
                      .message = format("{}: {} elements differ from the host evaluation, the first at row {}, column {}: {} "
                                        "where the evaluation has {}",
                                        graph.tensors[tensor].name, comparison.differing, row, column, got[*first],
                                        want[*first])};
      // Names the tile and rectangle of the output block that holds that element. If several
      // blocks hold it, the last one wins.
      for (const LoadBlock& block : load.outputs) {
        if (block.tensor == tensor && row >= block.rect.row_begin && row < block.rect.row_end &&
            column >= block.rect.column_begin && column < block.rect.column_end) {
          finding.tile = block.tile;
          finding.block = block.rect;
        }
      }
      // Pushed directly, so these findings bypass the kMaxFindings cap.
      simulation.findings.push_back(std::move(finding));
    }
    comparisons.push_back(comparison);
  }
  return comparisons;
}

// Joins the parts present with ", ", for example "phase 3, tile 5, tensor 2 [0..4, 8..16):
// compute: message". A block is shown only together with its tensor.
std::string to_string(const Finding& finding) {
  std::string text;
  const auto part = [&](const std::string& piece) {
    if (!text.empty()) text += ", ";
    text += piece;
  };
  if (finding.phase) part(format("phase {}", *finding.phase));
  if (finding.tile) part(format("tile {}", *finding.tile));
  if (finding.tensor) {
    std::string tensor = format("tensor {}", *finding.tensor);
    if (finding.block) tensor += " " + rect_text(*finding.block);
    part(tensor);
  }
  if (!text.empty()) text += ": ";
  return text + finding.check + ": " + finding.message;
}

}  // namespace zarn_simulate
