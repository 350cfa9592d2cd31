// The fast path of reading a schedule file, after the direct reader (schedule_direct_read.cpp) gave
// up: simdjson's parser and a walk that accepts only what the careful reader (read_schedule over
// parse_json) accepts, giving the same records. Whatever it is not sure of (any deviation from the
// file format, any number not written as a plain integer, a repeated member) it leaves to the careful
// reader, which then explains the failure or reads the file itself.

#include "zarn_files/schedule_fast_read.h"

#include "zarn_platform/format.h"

#include <simdjson.h>

#include <array>
#include <string_view>

#include "zarn_files/schedule_file.h"

namespace zarn_files {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;
using zarn_compiler::Allocation;
using zarn_compiler::AllocationKind;
using zarn_compiler::KernelCommand;
using zarn_compiler::Layout;
using zarn_compiler::Phase;
using zarn_compiler::Schedule;
using zarn_compiler::SpecializationKey;
using zarn_compiler::Transfer;

/// Unsure: the careful reader decides.
struct Unsure {};

// Each fast reader returns its value or Unsure. An Unsure from any nested member passes up through
// every caller to read_schedule_fast, which then gives std::nullopt so the careful reader takes
// the text.
template <typename T>
using Fast = std::expected<T, Unsure>;

constexpr std::unexpected<Unsure> unsure() { return std::unexpected(Unsure{}); }

/// An unsigned integer of at most `bits` bits, written as an integer literal.
template <std::unsigned_integral T>
Fast<T> unsigned_value(element value) {
  // Only simdjson's two integer types pass: a number written as 3.0 or 3e0 parses as a double and
  // is left to the careful reader. A negative INT64 is refused before the cast, which would
  // otherwise turn -1 into 2^64-1.
  std::uint64_t number = 0;
  if (value.type() == element_type::INT64) {
    const std::int64_t signed_number = value.get_int64().value_unsafe();
    if (signed_number < 0) return unsure();
    number = static_cast<std::uint64_t>(signed_number);
  } else if (value.type() == element_type::UINT64) {
    number = value.get_uint64().value_unsafe();
  } else {
    return unsure();
  }
  // Range check against T: for T = std::uint16_t, 65535 passes and 65536 is unsure, so the cast
  // below never truncates.
  if (number > std::numeric_limits<T>::max()) return unsure();
  return static_cast<T>(number);
}

// With tile_count 3, tiles 0 to 2 pass and 3 is unsure; a tile_count of 0 admits no tile at all. A
// value that is not a 16-bit integer is unsure before the range check.
Fast<std::uint16_t> tile_value(element value, std::uint16_t tile_count) {
  auto tile = unsigned_value<std::uint16_t>(value);
  if (!tile || *tile >= tile_count) return unsure();
  return tile;
}

// The text is copied because the element's string points into the parser's buffers, which the next
// parse on this thread reuses.
Fast<std::string> string_value(element value) {
  if (value.type() != element_type::STRING) return unsure();
  return std::string(value.get_string().value_unsafe());
}

/// The members of an object that has the first `required` of `names` and any of the others (each
/// once, no other), in the order of `names`; the flags say which were there.
template <std::size_t N>
Fast<std::pair<std::array<element, N>, std::array<bool, N>>> members_with(element value,
                                                                         const std::array<std::string_view, N>& names,
                                                                         std::size_t required) {
  // Each key is matched by a linear scan of `names`. An unknown key, or one already seen, makes
  // the object unsure so the careful reader can name it. An absent optional member keeps a default
  // element and a false flag, and callers check that flag before reading it.
  if (value.type() != element_type::OBJECT) return unsure();
  std::array<element, N> found{};
  std::array<bool, N> seen{};
  const object fields = value.get_object().value_unsafe();
  for (const auto field : fields) {
    std::size_t index = 0;
    while (index < N && names[index] != field.key) ++index;
    if (index == N || seen[index]) return unsure();
    seen[index] = true;
    found[index] = field.value;
  }
  // Only the first `required` names are mandatory: a layout passes 4 of its 5 names, which leaves
  // "blocks" optional.
  for (std::size_t index = 0; index < required; ++index) {
    if (!seen[index]) return unsure();
  }
  return std::pair{found, seen};
}

/// The members of an object that has exactly `names` (each once, no other), in the order of `names`.
template <std::size_t N>
Fast<std::array<element, N>> members(element value, const std::array<std::string_view, N>& names) {
  auto all = members_with<N>(value, names, N);
  if (!all) return unsure();
  return all->first;
}

// `read` returns a Fast value for each item, and one unsure item makes the whole list unsure. The
// length is compared with `max_elements` before any item is read or any space is reserved, so an
// oversized phases or allocations list fails without being built.
template <typename Read>
auto list_of(element value, Read read, std::size_t max_elements = std::numeric_limits<std::size_t>::max())
    -> Fast<std::vector<typename std::invoke_result_t<Read, element>::value_type>> {
  using Element = typename std::invoke_result_t<Read, element>::value_type;
  if (value.type() != element_type::ARRAY) return unsure();
  const array elements = value.get_array().value_unsafe();
  const std::size_t size = elements.size();
  if (size > max_elements) return unsure();
  std::vector<Element> values;
  values.reserve(size);
  for (const element item : elements) {
    auto read_item = read(item);
    if (!read_item) return unsure();
    values.push_back(std::move(*read_item));
  }
  return values;
}

template <std::unsigned_integral T>
Fast<std::vector<T>> unsigned_list(element value) {
  return list_of(value, [](element item) { return unsigned_value<T>(item); });
}

/// A variant: "Name" for the cases without payload, {"Name": payload} for those with one. Gives the
/// case index and the payload (the value itself for a case without one).
template <std::size_t N>
Fast<std::pair<std::size_t, element>> variant_value(element value, const std::array<std::pair<std::string_view, bool>, N>& cases) {
  // A case without a payload must come as a bare string. "Rows" matches, but a string naming a
  // payload case, such as "Exchange", is unsure.
  if (value.type() == element_type::STRING) {
    const std::string_view name = value.get_string().value_unsafe();
    for (std::size_t i = 0; i < N; ++i) {
      if (cases[i].first == name && !cases[i].second) return std::pair{i, value};
    }
    return unsure();
  }
  // A payload case must come as an object with exactly one member whose key names it, such as
  // {"Compute": {...}}. {"Home": ...}, or an object with two members, is unsure.
  if (value.type() != element_type::OBJECT) return unsure();
  const object payload = value.get_object().value_unsafe();
  if (payload.size() != 1) return unsure();
  for (const auto field : payload) {
    for (std::size_t i = 0; i < N; ++i) {
      if (cases[i].first == field.key && cases[i].second) return std::pair{i, field.value};
    }
  }
  return unsure();
}

// The index of a case is cast straight to its enum or compared with 0 or 1. These tables therefore
// keep the case order of the careful reader's tables, so that both readers give the same records.
constexpr std::array<std::pair<std::string_view, bool>, 5> kShardings{
    {{"Replicated", false}, {"Rows", false}, {"Columns", false}, {"Heads", false}, {"Blocks", false}}};
constexpr std::array<std::pair<std::string_view, bool>, 3> kSteps{{{"Compute", false}, {"Copy", false}, {"Add", false}}};
constexpr std::array<std::pair<std::string_view, bool>, 2> kPhases{{{"Exchange", true}, {"Compute", true}}};
constexpr std::array<std::pair<std::string_view, bool>, 2> kKinds{{{"Home", false}, {"ExchangeStaging", true}}};

// The layout's four required members are read first and checked together. Every tile, including
// those inside blocks, is checked against tile_count.
Fast<Layout> layout_value(element value, std::uint16_t tile_count) {
  const auto all = members_with<5>(value, {"tensor", "tiles", "sharding", "alignment", "blocks"}, 4);
  if (!all) return unsure();
  const auto* m = &all->first;
  Layout layout;
  auto tensor = unsigned_value<zarn_compiler::TensorId>((*m)[0]);
  auto tiles = list_of((*m)[1], [&](element tile) { return tile_value(tile, tile_count); });
  auto sharding = variant_value((*m)[2], kShardings);
  auto alignment = unsigned_value<std::uint32_t>((*m)[3]);
  if (!tensor || !tiles || !sharding || !alignment) return unsure();
  if (all->second[4]) {
    auto blocks = list_of((*m)[4], [&](element entry) -> Fast<zarn_compiler::Block> {
      // A block is [tile, row_begin, row_end, column_begin, column_end] with both ranges
      // non-empty, so [1, 0, 4, 2, 2] is unsure because 2 >= 2. The tile is read as 32-bit, and
      // the tile_count check makes the cast to 16 bits lossless.
      auto fields = unsigned_list<std::uint32_t>(entry);
      if (!fields || fields->size() != 5 || (*fields)[0] >= tile_count || (*fields)[1] >= (*fields)[2] ||
          (*fields)[3] >= (*fields)[4]) {
        return unsure();
      }
      return zarn_compiler::Block{static_cast<std::uint16_t>((*fields)[0]),
                                  {(*fields)[1], (*fields)[2], (*fields)[3], (*fields)[4]}};
    });
    // Blocks pair with tiles by position: tiles [0, 1] need exactly two blocks, the first on tile
    // 0 and the second on tile 1.
    if (!blocks || blocks->size() != tiles->size()) return unsure();
    for (std::size_t index = 0; index < blocks->size(); ++index) {
      if ((*blocks)[index].tile != (*tiles)[index]) return unsure();
    }
    layout.blocks = std::move(*blocks);
  }
  layout.tensor = *tensor;
  layout.tiles = std::move(*tiles);
  layout.sharding = static_cast<zarn_compiler::Sharding>(sharding->first);
  layout.alignment = *alignment;
  return layout;
}

Fast<Transfer> transfer_value(element value, std::uint16_t tile_count) {
  const auto all = members_with<6>(
      value, {"source_tile", "destination_tile", "tensor", "bytes", "source_offset", "destination_offset"}, 4);
  if (!all) return unsure();
  const auto* m = &all->first;
  auto source = tile_value((*m)[0], tile_count);
  auto destination = tile_value((*m)[1], tile_count);
  auto tensor = unsigned_value<zarn_compiler::TensorId>((*m)[2]);
  auto bytes = unsigned_value<std::uint32_t>((*m)[3]);
  if (!source || !destination || !tensor || !bytes) return unsure();
  // Both offsets start at 0, so an absent "source_offset" or "destination_offset" reads as 0.
  Transfer transfer{*source, *destination, *tensor, *bytes, 0, 0};
  // Indexes 4 and 5 are the two optional offsets, in the order of the names above. Index 4 fills
  // source_offset and index 5 fills destination_offset.
  for (std::size_t index = 4; index < 6; ++index) {
    if (!all->second[index]) continue;
    auto offset = unsigned_value<std::uint32_t>((*m)[index]);
    if (!offset) return unsure();
    (index == 4 ? transfer.source_offset : transfer.destination_offset) = *offset;
  }
  return transfer;
}

Fast<SpecializationKey> specialization_value(element value) {
  // Every member is required. worker_count must fit 8 bits, so 256 is unsure.
  const auto m = members<5>(value, {"operation", "shape", "worker_count", "role", "alignment"});
  if (!m) return unsure();
  auto operation = string_value((*m)[0]);
  auto shape = unsigned_list<std::size_t>((*m)[1]);
  auto workers = unsigned_value<std::uint8_t>((*m)[2]);
  auto role = string_value((*m)[3]);
  auto alignment = unsigned_value<std::uint32_t>((*m)[4]);
  if (!operation || !shape || !workers || !role || !alignment) return unsure();
  return SpecializationKey{std::move(*operation), std::move(*shape), *workers, std::move(*role), *alignment};
}

// A kernel block is [tensor, copy, offset, row_stride, row_begin, row_end, column_begin,
// column_end]. Copy is 0 (Home) or 1 (Staging). The tensor keeps 64 bits, while the other six
// fields must fit 32 bits before they are narrowed.
Fast<zarn_compiler::KernelBlock> kernel_block_value(element value) {
  auto fields = unsigned_list<std::uint64_t>(value);
  if (!fields || fields->size() != 8 || (*fields)[1] > 1) return unsure();
  for (std::size_t index = 2; index < 8; ++index) {
    if ((*fields)[index] > std::numeric_limits<std::uint32_t>::max()) return unsure();
  }
  const auto narrow = [&](std::size_t index) { return static_cast<std::uint32_t>((*fields)[index]); };
  // Unlike layout blocks, an empty range passes here: begin may equal end, and only begin > end is
  // unsure.
  if (narrow(4) > narrow(5) || narrow(6) > narrow(7)) return unsure();
  return zarn_compiler::KernelBlock{(*fields)[0],
                                    (*fields)[1] == 0 ? zarn_compiler::BlockCopy::Home : zarn_compiler::BlockCopy::Staging,
                                    narrow(2), narrow(3), {narrow(4), narrow(5), narrow(6), narrow(7)}};
}

Fast<zarn_compiler::KernelBlocks> kernel_blocks_value(element value) {
  const auto m = members<4>(value, {"step", "accumulate", "output", "inputs"});
  if (!m) return unsure();
  auto step = variant_value((*m)[0], kSteps);
  // accumulate must be a JSON true or false; 0 or "true" is unsure.
  if (!step || (*m)[1].type() != element_type::BOOL) return unsure();
  auto output = kernel_block_value((*m)[2]);
  auto inputs = list_of((*m)[3], kernel_block_value);
  if (!output || !inputs) return unsure();
  return zarn_compiler::KernelBlocks{static_cast<zarn_compiler::KernelStep>(step->first),
                                     (*m)[1].get_bool().value_unsafe(), *output, std::move(*inputs)};
}

Fast<KernelCommand> command_value(element value, std::uint16_t tile_count) {
  // "blocks" is the only optional member. It is read only when its flag is set, and otherwise
  // command.blocks stays as KernelCommand initializes it.
  const auto all = members_with<5>(value, {"tile", "output", "inputs", "specialization", "blocks"}, 4);
  if (!all) return unsure();
  const auto* m = &all->first;
  auto tile = tile_value((*m)[0], tile_count);
  auto output = unsigned_value<zarn_compiler::TensorId>((*m)[1]);
  auto inputs = unsigned_list<zarn_compiler::TensorId>((*m)[2]);
  auto specialization = specialization_value((*m)[3]);
  if (!tile || !output || !inputs || !specialization) return unsure();
  KernelCommand command;
  command.tile = *tile;
  command.output = *output;
  command.inputs = std::move(*inputs);
  command.specialization = std::move(*specialization);
  if (all->second[4]) {
    auto blocks = kernel_blocks_value((*m)[4]);
    if (!blocks) return unsure();
    command.blocks = std::move(*blocks);
  }
  return command;
}

Fast<Phase> phase_value(element value, std::uint16_t tile_count) {
  // Index 0 is Exchange, whose payload holds only "transfers". Any other index is Compute, whose
  // payload holds exactly "op" and "commands". Both cases pass tile_count down so that every tile
  // in them is checked.
  const auto variant = variant_value(value, kPhases);
  if (!variant) return unsure();
  if (variant->first == 0) {
    const auto m = members<1>(variant->second, {"transfers"});
    if (!m) return unsure();
    auto transfers = list_of((*m)[0], [&](element transfer) { return transfer_value(transfer, tile_count); });
    if (!transfers) return unsure();
    return Phase{Phase::Exchange{std::move(*transfers)}};
  }
  const auto m = members<2>(variant->second, {"op", "commands"});
  if (!m) return unsure();
  auto op = unsigned_value<zarn_compiler::OpId>((*m)[0]);
  auto commands = list_of((*m)[1], [&](element command) { return command_value(command, tile_count); });
  if (!op || !commands) return unsure();
  return Phase{Phase::Compute{*op, std::move(*commands)}};
}

Fast<Allocation> allocation_value(element value, std::uint16_t tile_count) {
  // All seven members are required. The kind starts as Home and becomes ExchangeStaging only for
  // case 1, whose payload must be exactly {"phase": n}.
  const auto m = members<7>(value, {"tensor", "tile", "address", "size", "live_from", "live_until", "kind"});
  if (!m) return unsure();
  auto tensor = unsigned_value<zarn_compiler::TensorId>((*m)[0]);
  auto tile = tile_value((*m)[1], tile_count);
  auto address = unsigned_value<std::uint32_t>((*m)[2]);
  auto size = unsigned_value<std::uint32_t>((*m)[3]);
  auto live_from = unsigned_value<std::size_t>((*m)[4]);
  auto live_until = unsigned_value<std::size_t>((*m)[5]);
  auto kind = variant_value((*m)[6], kKinds);
  if (!tensor || !tile || !address || !size || !live_from || !live_until || !kind) return unsure();
  Allocation allocation{*tensor, *tile, *address, *size, *live_from, *live_until, AllocationKind{AllocationKind::Home{}}};
  if (kind->first == 1) {
    const auto payload = members<1>(kind->second, {"phase"});
    if (!payload) return unsure();
    auto phase = unsigned_value<std::size_t>((*payload)[0]);
    if (!phase) return unsure();
    allocation.kind = AllocationKind{AllocationKind::ExchangeStaging{*phase}};
  }
  return allocation;
}

Fast<Schedule> schedule_value(element root) {
  // Five members are required and "layout" is optional. "partitioned" selects Partitioned, "size"
  // keeps the Schedule's default, and any other value or a non-string is unsure.
  const auto all = members_with<6>(root, {"layouts", "phases", "allocations", "tile_count", "peak_sram", "layout"}, 5);
  if (!all) return unsure();
  const auto* m = &all->first;
  Schedule schedule;
  if (all->second[5]) {
    if ((*m)[5].type() != element_type::STRING) return unsure();
    const std::string_view mode = (*m)[5].get_string().value_unsafe();
    if (mode == "partitioned") {
      schedule.layout = zarn_compiler::LayoutMode::Partitioned;
    } else if (mode != "size") {
      return unsure();
    }
  }
  // tile_count is read before the lists because every layout, transfer, command and allocation
  // checks its tiles against it.
  auto tile_count = unsigned_value<std::uint16_t>((*m)[3]);
  if (!tile_count) return unsure();
  schedule.tile_count = *tile_count;
  auto layouts = list_of((*m)[0], [&](element layout) { return layout_value(layout, *tile_count); });
  // Phases and allocations have the same length limits as in the careful reader, so a list too
  // long for one reader is too long for both.
  auto phases = list_of((*m)[1], [&](element phase) { return phase_value(phase, *tile_count); }, kMaxSchedulePhases);
  auto allocations = list_of(
      (*m)[2], [&](element allocation) { return allocation_value(allocation, *tile_count); }, kMaxScheduleAllocations);
  if (!layouts || !phases || !allocations) return unsure();
  schedule.layouts = std::move(*layouts);
  schedule.phases = std::move(*phases);
  schedule.allocations = std::move(*allocations);
  // peak_sram is an array of [tile, bytes] pairs whose tiles strictly ascend, such as [[0, 4096],
  // [2, 128]]. Each pair is therefore appended at the map's end. A repeated or descending tile, as
  // in [[2, 1], [0, 1]], is unsure, and so is a tile not below tile_count.
  if ((*m)[4].type() != element_type::ARRAY) return unsure();
  const array peaks = (*m)[4].get_array().value_unsafe();
  for (const element entry : peaks) {
    if (entry.type() != element_type::ARRAY) return unsure();
    const array pair = entry.get_array().value_unsafe();
    if (pair.size() != 2) return unsure();
    auto tile = unsigned_value<std::uint16_t>(pair.at(0).value_unsafe());
    auto bytes = unsigned_value<std::uint32_t>(pair.at(1).value_unsafe());
    if (!tile || !bytes || *tile >= *tile_count) return unsure();
    if (!schedule.peak_sram.empty() && *tile <= schedule.peak_sram.rbegin()->first) return unsure();
    schedule.peak_sram.emplace_hint(schedule.peak_sram.end(), *tile, *bytes);
  }
  return schedule;
}

}  // namespace

// The view is copied into a std::string so that both overloads share one path.
std::optional<Schedule> read_schedule_fast(std::string_view text) { return read_schedule_fast(std::string(text)); }

std::optional<Schedule> read_schedule_fast(const std::string& text) {
  // The direct reader is tried first. simdjson parses the text only when the direct reader returns
  // nothing.
  if (auto direct = read_schedule_direct(text)) return direct;
  // One parser per thread: it keeps its buffers for the next document.
  thread_local simdjson::dom::parser parser;
  element root;
  // A string with room for simdjson's padding is parsed where it is, without a padded copy.
  const bool padded = text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING;
  // The false argument tells simdjson not to make its own padded copy. Reading past the text's end
  // stays inside the allocation only because of the capacity check above.
  const auto parsed = padded ? parser.parse(text.data(), text.size(), false) : parser.parse(simdjson::padded_string(text));
  // Text that simdjson cannot parse also goes to the careful reader, which names the error.
  if (parsed.get(root) != simdjson::SUCCESS) return std::nullopt;
  auto schedule = schedule_value(root);
  if (!schedule) return std::nullopt;
  return std::move(*schedule);
}

FileResult<Schedule> read_schedule_text(const std::string& text, std::string_view file) {
  // Text that neither fast path reads goes to the careful reader, which either explains why it is
  // not a schedule or reads it.
  if (auto fast = read_schedule_fast(text)) return std::move(*fast);
  // The careful reader builds a document tree, several times the text's size: it names the problem of
  // files up to the document limit only.
  if (text.size() > kMaxDocumentBytes) {
    // A text of kMaxDocumentBytes + 1 bytes gets only this message, with its size and the limit,
    // and never reaches parse_json.
    return std::unexpected(FileError{zarn_platform::format(
        "{}: not a schedule file zarnc reads (its {} bytes do not read as one; the first problem is named for files "
        "of at most {} bytes)",
        file, text.size(), kMaxDocumentBytes)});
  }
  // An error from parse_json is returned as it is. A parsed tree goes to read_schedule, which
  // reports the first problem at the node where it lies.
  auto document = parse_json(text, file);
  if (!document) return std::unexpected(document.error());
  return read_schedule(root_node(*document, file));
}

}  // namespace zarn_files
