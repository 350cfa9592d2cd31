// Fuzz target: raw exchange words and rows through the word functions and the row program builder.
//
// The input is read as a little-endian stream of 32-bit words. The first word picks the operation;
// the rest feed it. Every documented postcondition is checked; a violation aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "zarn_exchange/instruction_words.h"
#include "zarn_exchange/decode.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_exchange/row_program.h"

namespace {

using namespace zarn_exchange;

void require(bool condition) {
  if (!condition) std::abort();
}

struct WordStream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;

  bool empty() const { return offset + 4 > size; }
  std::uint32_t next() {
    std::uint32_t word = 0;
    if (offset + 4 <= size) std::memcpy(&word, data + offset, 4);
    offset += 4;
    return word;
  }
  ExchangeRow row() {
    ExchangeRow words{};
    for (auto& word : words) word = next();
    return words;
  }
};

// Checks that set_instruction_advance either stores the advance so that instruction_advance reads
// it back unchanged, or refuses and leaves the word exactly as it was.
void fuzz_advance(WordStream& in) {
  std::uint32_t word = in.next();
  const std::uint32_t before = word;
  const std::uint32_t advance = in.next();
  if (set_instruction_advance(word, advance)) {
    require(instruction_advance(word) == advance);
  } else {
    require(word == before);
  }
}

// On success at most one word of the row may differ, and the address must be word aligned and no
// more than 0xFFFFC; a refusal must leave the whole row untouched.
void fuzz_sender_patch(WordStream& in) {
  ExchangeRow row = in.row();
  const ExchangeRow before = row;
  const std::uint32_t address = in.next();
  if (patch_sender_address(row, address)) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < row.size(); ++i) changed += row[i] != before[i] ? 1u : 0u;
    require(changed <= 1);
    require(address % 4 == 0 && address <= 0xFFFFC);
  } else {
    require(row == before);
  }
}

// A success is allowed only for a word-aligned address inside the receive window; unlike the
// sender case, how many words changed is not checked.
void fuzz_receiver_patch(WordStream& in) {
  ExchangeRow row = in.row();
  const ExchangeRow before = row;
  const std::uint32_t address = in.next();
  if (patch_multicast_receiver_address(row, address)) {
    require(address >= RECEIVE_WINDOW_BASE && address <= RECEIVE_WINDOW_LAST && address % 4 == 0);
  } else {
    require(row == before);
  }
}

void fuzz_builder(WordStream& in) {
  PlanProgramBuilder builder;
  // Takes 0 to 7 rows; the loop also stops early once fewer than four input bytes remain.
  const std::uint32_t rows = in.next() % 8;
  for (std::uint32_t i = 0; i < rows && !in.empty(); ++i) {
    const ExchangeRow row = in.row();
    // Snapshot kept so that a refused append can be shown to leave the builder exactly as it was.
    const PlanProgramBuilder before = builder;
    if (!builder.append_scheduled_row(row)) require(builder == before);
    // Runs after every attempt, accepted or refused, so event_cycles must always equal the cycle
    // count recomputed from the builder's words.
    const auto cycles = plan_event_cycles(builder.words);
    require(cycles.has_value() && *cycles == builder.event_cycles);
  }
  // Horizon is kept below 0x400000 cycles.
  const std::uint32_t horizon = in.next() % 0x400000;
  const std::uint32_t cycles_before = builder.event_cycles;
  const auto program = std::move(builder).finish(horizon);
  // A failed finish is accepted only when the horizon falls short of the cycles already planned; a
  // success must be framed by the entry and return words and last exactly the horizon.
  if (!program) {
    require(horizon < cycles_before);
    return;
  }
  require(program->front() == EXCHANGE_ROW_ENTRY && program->back() == EXCHANGE_ROW_RETURN);
  const auto cycles = plan_event_cycles(*program);
  require(cycles.has_value() && *cycles == horizon);
}

// Function-local static, so the 1472-tile name table is built once and reused by every input.
const PhysicalTileNames& tile_names() {
  static const PhysicalTileNames names = PhysicalTileNames::of(Topology::k1472());
  return names;
}

void fuzz_event_cycles(WordStream& in) {
  std::vector<std::uint32_t> words;
  while (!in.empty() && words.size() < 4096) words.push_back(in.next());
  // Summed in 64 bits so an overflow past 32 bits can be seen; plan_event_cycles must then give no
  // value instead of a wrapped count.
  std::uint64_t total = 0;
  for (const auto word : words) total += instruction_advance(word);
  const auto cycles = plan_event_cycles(words);
  if (total <= 0xFFFFFFFFu) {
    require(cycles.has_value() && *cycles == total);
  } else {
    require(!cycles.has_value());
  }
  // Any words decode, re-encode to themselves, and read and disassemble as a program without failing;
  // the program's length is the sum of the advances.
  for (const auto word : words) require(encode_instruction(decode_word(word)) == word);
  // The start value is the first word's low 11 bits, or 0 for an empty program.
  const auto events = read_program(words, words.empty() ? 0 : words.front() & 0x7FF);
  require(events.cycles == total);
  const auto lines = disassemble_program(words, 0, tile_names());
  require(lines.size() == words.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WordStream in{data, size};
  // The first word modulo 5 picks the check, so 4, 9, 14 and so on all reach fuzz_event_cycles; an
  // empty input reads as word 0 and runs fuzz_advance on zero words.
  switch (in.next() % 5) {
    case 0: fuzz_advance(in); break;
    case 1: fuzz_sender_patch(in); break;
    case 2: fuzz_receiver_patch(in); break;
    case 3: fuzz_builder(in); break;
    default: fuzz_event_cycles(in); break;
  }
  return 0;
}
