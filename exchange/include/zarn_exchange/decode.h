#pragma once
/// Decoding exchange instruction words: one 32-bit word to a typed instruction and back, and a
/// finished tile program to its timed words and the sends and receives it performs.
///
/// Decoding is separate from printing (disassembly.h) and from checking (the launch verifier): both
/// read the typed values made here, never the raw bits again.
///
/// A word is decoded by the same checks, in the same order, that `instruction_advance` uses, so the
/// kind of a word and its event advance always agree. A word that matches a kind's pattern but has a
/// bit set that the kind's encoder never sets (bit 20 of a send-off) is `Unknown`, so that
/// `encode_instruction(decode_word(w)) == w` holds for every word of a known kind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn_exchange {

/// The typed form of one exchange instruction word, one struct per word kind, with every field.
struct Instruction {
  /// `delay(cycles)`: waits `cycles` + 1 cycles.
  struct Delay {
    std::uint32_t cycles = 0;  // 19 bits
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  /// `delay_pic(a, b, c)`: waits `a` + 1 cycles; in a receiver row `c` carries the receive address.
  struct PicDelay {
    std::uint32_t a = 0;  // 7 bits
    std::uint32_t b = 0;  // 1 bit
    std::uint32_t c = 0;  // 18 bits
    friend bool operator==(const PicDelay&, const PicDelay&) = default;
  };
  /// `delay_xpic(a, b, c)`: waits `a` + 1 cycles; `c` is a physical tile or 1600.
  struct XpicDelay {
    std::uint32_t a = 0;  // 12 bits
    std::uint32_t b = 0;  // 1 bit
    std::uint32_t c = 0;  // 13 bits
    friend bool operator==(const XpicDelay&, const XpicDelay&) = default;
  };
  /// `send_off(count_minus_one, direction, base_word)`: sends `count_minus_one` + 1 more words.
  struct SendOff {
    std::uint32_t count_minus_one = 0;  // 12 bits
    std::uint32_t direction = 0;        // 3 bits
    std::uint32_t base_word = 0;        // 11 bits
    friend bool operator==(const SendOff&, const SendOff&) = default;
  };
  /// `encode_send(count_minus_one, direction, base_word)`: sends `count_minus_one` + 1 words read
  /// from word address `base_word`.
  struct Send {
    std::uint32_t count_minus_one = 0;  // 6 bits
    std::uint32_t direction = 0;        // 3 bits
    std::uint32_t base_word = 0;        // 18 bits
    friend bool operator==(const Send&, const Send&) = default;
  };
  /// EXCHANGE_ROW_ENTRY.
  struct RowEntry {
    friend bool operator==(const RowEntry&, const RowEntry&) = default;
  };
  /// EXCHANGE_ROW_RETURN.
  struct RowReturn {
    friend bool operator==(const RowReturn&, const RowReturn&) = default;
  };
  /// The zero filler word after a row's return word.
  struct Zero {
    friend bool operator==(const Zero&, const Zero&) = default;
  };
  /// Any other word, kept whole.
  struct Unknown {
    std::uint32_t word = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Delay, PicDelay, XpicDelay, SendOff, Send, RowEntry, RowReturn, Zero, Unknown> value;

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

/// The typed instruction of `word`. Never fails: a word of no known kind is `Unknown`.
Instruction decode_word(std::uint32_t word);

/// The word of `instruction`; fields are masked to their widths as the word encoders do, and an
/// `Unknown` gives back its word. `encode_instruction(decode_word(w)) == w` for every `w`.
std::uint32_t encode_instruction(const Instruction& instruction);

/// The mnemonic of the instruction's kind: "delay", "pic", "xpic", "sendoff", "send", "entry",
/// "return", "zero", ".word" (unknown).
std::string_view mnemonic(const Instruction& instruction);

/// XPIC delays with this `c` are the count words of a receiver row, not a source tile.
inline constexpr std::uint32_t XPIC_COUNT_MARKER = 1600;

/// One word of a program with the launch cycles it occupies: it starts at `start_cycle` and the next
/// word starts at `end_cycle` (`start_cycle` + its event advance). Cycles are 64-bit, so no program
/// length overflows.
struct TimedWord {
  std::size_t index = 0;
  std::uint32_t word = 0;
  Instruction instruction;
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;

  friend bool operator==(const TimedWord&, const TimedWord&) = default;
};

/// Every word of `program` decoded and timed from cycle 0.
std::vector<TimedWord> time_program(std::span<const std::uint32_t> program);
/// `time_program`, appended to `words` (for callers that reuse one list over many programs).
void time_program_into(std::span<const std::uint32_t> program, std::vector<TimedWord>& words);

/// A send the program performs: `count` words read from SRAM byte address `byte_address`, issued at
/// launch cycle `cycle` by the send word at `word` (and continued by a send-off word when the count is
/// above 64).
struct ProgramSend {
  std::size_t word = 0;
  std::size_t last_word = 0;
  std::uint64_t cycle = 0;
  std::uint32_t count = 0;
  std::uint32_t byte_address = 0;

  friend bool operator==(const ProgramSend&, const ProgramSend&) = default;
};

/// A receive the program performs: `count` words from physical tile `source_physical`, the first
/// arriving at launch cycle `cycle` (the last cycle of the source word at `word`), written to SRAM byte
/// address `byte_address` of the receive window.
struct ProgramReceive {
  std::size_t word = 0;
  std::size_t last_word = 0;
  std::uint64_t cycle = 0;
  std::uint32_t source_physical = 0;
  std::uint32_t count = 0;
  std::uint32_t byte_address = 0;

  friend bool operator==(const ProgramReceive&, const ProgramReceive&) = default;
};

/// A word that is not where a finished program may hold it, with what was expected there.
struct ProgramDefect {
  std::size_t word = 0;
  std::uint64_t cycle = 0;
  std::string_view what;

  friend bool operator==(const ProgramDefect&, const ProgramDefect&) = default;
};

/// What a finished tile program does, read word by word.
struct ProgramEvents {
  std::vector<TimedWord> words;
  std::vector<ProgramSend> sends;
  std::vector<ProgramReceive> receives;
  /// Words that break the program's shape: a missing entry or return word, a second one, an unknown
  /// or zero word, a receive or send pattern whose fields disagree with each other.
  std::vector<ProgramDefect> defects;
  /// The program's length in cycles: the end cycle of its last word.
  std::uint64_t cycles = 0;

  friend bool operator==(const ProgramEvents&, const ProgramEvents&) = default;
};

/// Reads a finished program of the tile whose physical number is `physical_tile` (the receiver rows
/// of a tile depend on its row on the board). A finished program is one entry word, then any sequence
/// of waits (plain delays), sends (a send word of direction 3, followed by a send-off word with base
/// word 0 when the first 64 words did not suffice) and receives (an XPIC delay naming the source tile,
/// then the count and address words in one of the three layouts of a multicast receiver row, then
/// the row's closing delay), then one return word. Never fails: what does not fit is a defect.
ProgramEvents read_program(std::span<const std::uint32_t> program, std::uint32_t physical_tile);
/// `read_program` into `events`, replacing what it held and reusing its lists' storage.
void read_program_into(std::span<const std::uint32_t> program, std::uint32_t physical_tile, ProgramEvents& events);

}  // namespace zarn_exchange
