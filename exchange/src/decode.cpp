/*
 * Turns 32-bit exchange program words into tagged Instruction values and back, times each word by
 * adding up instruction_advance into start and end cycles, and reads a timed program into its
 * sends, receives and defects. Reading goes through ProgramReader. Its constructor clears the
 * caller's ProgramEvents and times the words into them. read() then checks the entry and return
 * words and walks the body one role at a time, and each role reader returns the index after the
 * words it consumed. Defects are collected, not thrown, so any word sequence yields a result. The
 * receive checks depend on a phase derived from the physical tile number.
 */
#include "zarn_exchange/decode.h"

#include "zarn_exchange/instruction_words.h"
#include "zarn_platform/overloaded.h"

namespace zarn_exchange {
namespace {

using zarn_platform::overloaded;

// The direction every send of a multicast row uses.
constexpr std::uint32_t kMulticastDirection = 3;

// Returns the alternative of `Kind` held by the word's decoded instruction, or null when it holds
// another kind; the pointer lives only as long as the TimedWord.
template <typename Kind>
const Kind* as(const TimedWord& word) {
  return std::get_if<Kind>(&word.instruction.value);
}

// An address word belongs to a receive only when the bits of c above its low 13 equal
// RECEIVE_ADDRESS_MARK and b is clear; the low 13 bits are the address itself (see
// receive_address).
bool is_marked_pic(const Instruction::PicDelay& pic) {
  return (pic.c & ~std::uint32_t{0x1FFF}) == RECEIVE_ADDRESS_MARK && pic.b == 0;
}

// A count word is an xpic whose c is exactly XPIC_COUNT_MARKER with b clear; in a body, an xpic
// whose c differs from the marker starts a receive instead, its c naming the source tile.
bool is_count_xpic(const TimedWord& word) {
  const auto* xpic = as<Instruction::XpicDelay>(word);
  return xpic != nullptr && xpic->c == XPIC_COUNT_MARKER && xpic->b == 0;
}

// The low 13 bits count 4-byte words from RECEIVE_WINDOW_BASE: a field of 0x14800 keeps 0x800,
// which adds 0x2000 bytes.
std::uint32_t receive_address(const Instruction::PicDelay& pic) { return RECEIVE_WINDOW_BASE + (pic.c & 0x1FFF) * 4; }

// Delay keeps the low 19 bits; pic splits into a 7-bit a at bit 19, a 1-bit b at bit 18 and an
// 18-bit c; xpic into a 12-bit a at bit 14, b at bit 13 and a 13-bit c. The three fixed words are
// matched whole, and anything else is kept as Unknown so that encode_instruction returns it
// unchanged.
inline Instruction decode(std::uint32_t word) {
  // The checks and their order are those of instruction_advance.
  if ((word & 0xFFF80000u) == 0x40A00000u) return {Instruction::Delay{word & 0x7FFFFu}};
  if ((word & 0xFC000000u) == 0x60000000u) {
    return {Instruction::PicDelay{(word >> 19) & 0x7Fu, (word >> 18) & 1u, word & 0x3FFFFu}};
  }
  if ((word & 0xFC000000u) == 0x64000000u) {
    return {Instruction::XpicDelay{(word >> 14) & 0xFFFu, (word >> 13) & 1u, word & 0x1FFFu}};
  }
  if ((word & 0xF8000000u) == 0x70000000u) {
    // Bit 20 of a send-off is always clear; a word with it set is no word send_off makes.
    if ((word & 0x100000u) != 0) return {Instruction::Unknown{word}};
    // A send-off's count is 12 bits split over two fields: bits 21 to 26 are its low six and bits
    // 14 to 19 its high six. For 0x766FC003 these are 51 and 63, giving 51 + 63 * 64 = 4083; the
    // base word is the 11 bits above the 3-bit direction.
    return {Instruction::SendOff{((word >> 21) & 63u) | (((word >> 14) & 63u) << 6), word & 7u, (word >> 3) & 0x7FFu}};
  }
  if ((word & 0xF8000000u) == 0x78000000u) {
    // A send has a 6-bit count at bit 21, an 18-bit base word at bit 3 and a 3-bit direction; its
    // prefix differs from a send-off's only in bit 27.
    return {Instruction::Send{(word >> 21) & 63u, word & 7u, (word >> 3) & 0x3FFFFu}};
  }
  if (word == EXCHANGE_ROW_ENTRY) return {Instruction::RowEntry{}};
  if (word == EXCHANGE_ROW_RETURN) return {Instruction::RowReturn{}};
  if (word == 0) return {Instruction::Zero{}};
  return {Instruction::Unknown{word}};
}

// Reads one program into a caller's ProgramEvents through a reference, so those events must
// outlive the reader; constructing times the words, and read() then finds the roles.
class ProgramReader {
 public:
  // Reads into `events`, whose lists are cleared first (their storage is reused).
  ProgramReader(std::span<const std::uint32_t> program, std::uint32_t physical_tile, ProgramEvents& events)
      : receiver_phase_((physical_tile >> 6) * 2), events_(events) {
    events_.words.clear();
    events_.sends.clear();
    events_.receives.clear();
    events_.defects.clear();
    events_.cycles = 0;
    // Timing fills the words before read() runs; cycles is the last word's end cycle and stays 0
    // for an empty program.
    time_program_into(program, events_.words);
    if (!events_.words.empty()) events_.cycles = events_.words.back().end_cycle;
  }

  void read() {
    const auto& words = events_.words;
    // Without words no other check applies. The defect names word 0 and cycle 0 although no such
    // word exists, and disassemble_program drops it.
    if (words.empty()) {
      defect(0, 0, "program is empty: expected an entry word and a return word");
      return;
    }
    if (!std::holds_alternative<Instruction::RowEntry>(words.front().instruction.value)) {
      defect(0, 0, "first word is not the entry word");
    }
    // With a single word, both the entry check and the return check fall on word 0.
    if (!std::holds_alternative<Instruction::RowReturn>(words.back().instruction.value)) {
      defect(words.size() - 1, words.back().start_cycle, "last word is not the return word");
    }
    std::size_t i = 1;
    // The body excludes the first and last words; for a one-word program body_end is 1, so the
    // loop does not run. Each role reader returns at least i + 1, so the loop always ends.
    const std::size_t body_end = words.size() > 1 ? words.size() - 1 : 1;
    while (i < body_end) i = read_role(i, body_end);
  }

 private:
  // Defects are recorded in the order found, with the word index and that word's start cycle, and
  // reading continues.
  void defect(std::size_t word, std::uint64_t cycle, std::string_view what) {
    events_.defects.push_back(ProgramDefect{word, cycle, what});
  }

  // Reads the role or wait that starts at word `i` (before `end`); returns the index after it.
  std::size_t read_role(std::size_t i, std::size_t end) {
    // Only a delay, a send or a non-count xpic can start a role; every other kind here gets a
    // defect and is skipped alone, so reading resumes at the next word.
    const TimedWord& word = events_.words[i];
    return std::visit(
        overloaded{
            [&](const Instruction::Delay&) { return i + 1; },
            [&](const Instruction::Send& send) { return read_send(i, end, send); },
            [&](const Instruction::XpicDelay& xpic) {
              if (xpic.c == XPIC_COUNT_MARKER) {
                defect(i, word.start_cycle, "receive count word outside a receive");
                return i + 1;
              }
              return read_receive(i, end, xpic);
            },
            [&](const Instruction::PicDelay&) {
              defect(i, word.start_cycle, "receive address word outside a receive");
              return i + 1;
            },
            [&](const Instruction::SendOff&) {
              defect(i, word.start_cycle, "send-off word without a 64-word send before it");
              return i + 1;
            },
            [&](const Instruction::RowEntry&) {
              defect(i, word.start_cycle, "entry word inside the program");
              return i + 1;
            },
            [&](const Instruction::RowReturn&) {
              defect(i, word.start_cycle, "return word inside the program");
              return i + 1;
            },
            [&](const Instruction::Zero&) {
              defect(i, word.start_cycle, "zero word inside the program");
              return i + 1;
            },
            [&](const Instruction::Unknown&) {
              defect(i, word.start_cycle, "word of no known kind");
              return i + 1;
            },
        },
        word.instruction.value);
  }

  std::size_t read_send(std::size_t i, std::size_t end, const Instruction::Send& send) {
    const TimedWord& word = events_.words[i];
    // A send in the wrong direction is still recorded, so the disassembly shows it next to its
    // defect.
    if (send.direction != kMulticastDirection) defect(i, word.start_cycle, "send direction is not 3");
    // Count is the field plus one, and the byte address is the base word times 4: for 0x79EC4003,
    // field 15 and base word 0x18800 give 16 words from 0x62000. The send's cycle is the start of
    // its word.
    ProgramSend result{i, i, word.start_cycle, send.count_minus_one + 1, send.base_word * 4};
    if (i + 1 < end) {
      // A send-off right after the send extends it even when a defect is recorded: a 64-word send
      // followed by a send-off with field 235 gives 64 + 236 = 300 words. last_word moves to the
      // send-off, so it is not read again as a role.
      if (const auto* off = as<Instruction::SendOff>(events_.words[i + 1])) {
        if (send.count_minus_one != 63) {
          defect(i + 1, events_.words[i + 1].start_cycle, "send-off word after a send of fewer than 64 words");
        }
        if (off->direction != kMulticastDirection) {
          defect(i + 1, events_.words[i + 1].start_cycle, "send-off direction is not 3");
        }
        if (off->base_word != 0) defect(i + 1, events_.words[i + 1].start_cycle, "send-off base word is not 0");
        result.count += off->count_minus_one + 1;
        result.last_word = i + 1;
      }
    }
    events_.sends.push_back(result);
    return result.last_word + 1;
  }

  // A receive: the source word, then (count <= 51) the count word, the address word and delay(count
  // + 4), or (count >= 52) the address word, the count word and delay(56). The address word's advance
  // depends on the count and on the tile's row, which tells 52 words from 53.
  std::size_t read_receive(std::size_t i, std::size_t end, const Instruction::XpicDelay& source) {
    const TimedWord& first = events_.words[i];
    // A set b is only reported; the receive is still read.
    if (source.b != 0) defect(i, first.start_cycle, "receive source word has field b set");
    // All four words, from the source to the closing delay, must fit before `end`; otherwise the
    // rest of the body is swallowed by this receive and no later word is read.
    if (i + 3 >= end) {
      defect(i, first.start_cycle, "receive cut short: expected the count, address and closing delay words");
      return end;
    }
    const TimedWord& second = events_.words[i + 1];
    const TimedWord& third = events_.words[i + 2];
    const TimedWord& fourth = events_.words[i + 3];
    const auto* closing = as<Instruction::Delay>(fourth);
    // The receive's cycle is the last cycle of the source word, so a source word spanning cycles 0
    // to 1 gives cycle 0. Count and address are filled in by whichever layout matches.
    ProgramReceive result{i, i + 3, first.end_cycle - 1, source.c, 0, 0};
    const auto* second_pic = as<Instruction::PicDelay>(second);
    const auto* third_pic = as<Instruction::PicDelay>(third);
    // Short layout: the count word, then the address word. On tile 2 (phase 0), 16 words need an
    // address delay of 51 - 16 = 35 and a closing delay of 20. A count above 51 is a defect here
    // even when the delays match.
    if (is_count_xpic(second) && third_pic != nullptr && is_marked_pic(*third_pic)) {
      const std::uint32_t count = as<Instruction::XpicDelay>(second)->a + 1;
      result.count = count;
      result.byte_address = receive_address(*third_pic);
      if (count > 51 || third_pic->a + count != 51 + receiver_phase_) {
        defect(i + 2, third.start_cycle, "receive address word's delay does not match the count and the tile's row");
      }
      if (closing == nullptr || closing->cycles != count + 4) {
        defect(i + 3, fourth.start_cycle, "receive closing delay does not match the count");
      }
    } else if (second_pic != nullptr && is_marked_pic(*second_pic) && is_count_xpic(third)) {
      const std::uint32_t count_field = as<Instruction::XpicDelay>(third)->a;
      result.byte_address = receive_address(*second_pic);
      if (second_pic->a == receiver_phase_ + 50 && count_field == 0) {
        result.count = 52;
      } else if (second_pic->a == receiver_phase_ + 51) {
        result.count = count_field + 53;
      } else {
        result.count = count_field + 53;
        defect(i + 1, second.start_cycle, "receive address word's delay does not match the count and the tile's row");
      }
      if (closing == nullptr || closing->cycles != 56) {
        defect(i + 3, fourth.start_cycle, "receive closing delay is not delay 56");
      }
    } else {
      // When neither layout matches, only the source word is consumed, so the following words are
      // read again as roles and get their own defects.
      defect(i + 1, second.start_cycle, "receive without its count and address words");
      return i + 1;
    }
    events_.receives.push_back(result);
    return i + 4;
  }

  std::uint32_t receiver_phase_;
  ProgramEvents& events_;
};

}  // namespace

Instruction decode_word(std::uint32_t word) { return decode(word); }

// Inverse of decode_word: decoding any 32-bit word and encoding the result gives back that word,
// as the round-trip test checks; Unknown returns its stored word.
std::uint32_t encode_instruction(const Instruction& instruction) {
  return std::visit(
      overloaded{
          [](const Instruction::Delay& d) { return delay(d.cycles); },
          [](const Instruction::PicDelay& d) { return delay_pic(d.a, d.b, d.c); },
          [](const Instruction::XpicDelay& d) { return delay_xpic(d.a, d.b, d.c); },
          [](const Instruction::SendOff& s) { return send_off(s.count_minus_one, s.direction, s.base_word); },
          [](const Instruction::Send& s) {
            // Each field is masked to its width before shifting, so an out-of-range field is
            // truncated instead of spilling into its neighbour.
            return 0x78000000u | ((s.count_minus_one & 63u) << 21) | ((s.base_word & 0x3FFFFu) << 3) | (s.direction & 7u);
          },
          [](const Instruction::RowEntry&) { return EXCHANGE_ROW_ENTRY; },
          [](const Instruction::RowReturn&) { return EXCHANGE_ROW_RETURN; },
          [](const Instruction::Zero&) { return std::uint32_t{0}; },
          [](const Instruction::Unknown& u) { return u.word; },
      },
      instruction.value);
}

// The table is indexed by the variant's alternative index, so its nine names must stay in the
// order of Instruction's alternatives.
std::string_view mnemonic(const Instruction& instruction) {
  static constexpr std::string_view kNames[] = {"delay",  "pic",    "xpic", "sendoff", "send",
                                                "entry", "return", "zero", ".word"};
  return kNames[instruction.value.index()];
}

std::vector<TimedWord> time_program(std::span<const std::uint32_t> program) {
  std::vector<TimedWord> words;
  time_program_into(program, words);
  return words;
}

// Appends to `words` without clearing them. Each word starts where the previous one ended and ends
// after its instruction_advance; entry and return span no cycles in the tests, for example 0 to 0.
void time_program_into(std::span<const std::uint32_t> program, std::vector<TimedWord>& words) {
  words.reserve(program.size());
  std::uint64_t cycle = 0;
  for (std::size_t i = 0; i < program.size(); ++i) {
    const std::uint64_t end = cycle + instruction_advance(program[i]);
    words.push_back(TimedWord{i, program[i], decode(program[i]), cycle, end});
    cycle = end;
  }
}

ProgramEvents read_program(std::span<const std::uint32_t> program, std::uint32_t physical_tile) {
  ProgramEvents events;
  read_program_into(program, physical_tile, events);
  return events;
}

// Reuses the storage of `events`; the reader clears their lists first, so no stale entries remain.
void read_program_into(std::span<const std::uint32_t> program, std::uint32_t physical_tile, ProgramEvents& events) {
  ProgramReader(program, physical_tile, events).read();
}

}  // namespace zarn_exchange
