/*
 * Turns a finished tile program into one DisassemblyLine per word and lays the lines out as
 * fixed-width text. disassemble_program reads the program with read_program and gives each word
 * its mnemonic, operands and a plain effect. It then overwrites the effects of words that belong
 * to sends and receives, and last appends each defect to its word's effect. PhysicalTileNames,
 * built from a Topology, names the tiles that xpic words and receives refer to. format_disassembly
 * only formats the lines it is given.
 */
#include "zarn_exchange/disassembly.h"

#include <charconv>
#include <iterator>
#include <string_view>

#include "zarn_exchange/instruction_words.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"

namespace zarn_exchange {
namespace {

using zarn_platform::format;
using zarn_platform::Hex;
using zarn_platform::overloaded;

std::string hex_address(std::uint64_t address) { return format("0x{}", Hex{address}); }

// Shows each field as encoded except where it has a meaning. An xpic's c becomes a physical tile
// name unless it is the count marker. Send and send-off base words become byte addresses, so base
// word 0x3FFFF shows as 0xffffc.
std::string operands_of(const Instruction& instruction, const PhysicalTileNames& names) {
  return std::visit(
      overloaded{
          [](const Instruction::Delay& d) { return format("{}", d.cycles); },
          [](const Instruction::PicDelay& d) { return format("{}, {}, 0x{}", d.a, d.b, Hex{d.c}); },
          [&](const Instruction::XpicDelay& d) {
            if (d.c == XPIC_COUNT_MARKER) return format("{}, {}, {}", d.a, d.b, d.c);
            return format("{}, {}, {}", d.a, d.b, names.name(d.c));
          },
          [](const Instruction::SendOff& s) {
            return format("{}, {}, {}", s.count_minus_one, s.direction, hex_address(std::uint64_t{s.base_word} * 4));
          },
          [](const Instruction::Send& s) {
            return format("{}, {}, {}", s.count_minus_one, s.direction, hex_address(std::uint64_t{s.base_word} * 4));
          },
          [](const Instruction::RowEntry&) { return std::string(); },
          [](const Instruction::RowReturn&) { return std::string(); },
          [](const Instruction::Zero&) { return std::string(); },
          [](const Instruction::Unknown& u) { return format("0x{}", Hex{u.word}); },
      },
      instruction.value);
}

// Effect of a word outside any send or receive: fixed text for entry, return, zero and unknown
// words, otherwise its span in cycles. Sends and receives get their own text later in
// disassemble_program.
std::string plain_effect(const TimedWord& word) {
  return std::visit(
      overloaded{
          [&](const Instruction::RowEntry&) { return std::string("enter the exchange program"); },
          [&](const Instruction::RowReturn&) { return std::string("leave the exchange program"); },
          [&](const Instruction::Zero&) { return std::string("no effect"); },
          [&](const Instruction::Unknown&) { return std::string("unknown word"); },
          [&](const auto&) { return format("wait {} cycles", word.end_cycle - word.start_cycle); },
      },
      word.instruction.value);
}

}  // namespace

// Inverts logical_to_physical: the vector grows to the highest physical number seen, gaps stay
// empty, and when two logical tiles map to one physical tile the later one wins.
PhysicalTileNames PhysicalTileNames::of(const Topology& topology) {
  PhysicalTileNames names;
  for (std::size_t logical = 0; logical < topology.logical_to_physical.size(); ++logical) {
    const std::uint16_t physical = topology.logical_to_physical[logical];
    if (names.logical_of_physical.size() <= physical) names.logical_of_physical.resize(std::size_t{physical} + 1);
    names.logical_of_physical[physical] = static_cast<std::uint16_t>(logical);
  }
  return names;
}

// Falls back to the bare physical number both past the table's end and on an empty entry, so any
// 32-bit value can be named.
std::string PhysicalTileNames::name(std::uint32_t physical) const {
  if (physical < logical_of_physical.size()) {
    const std::optional<std::uint16_t>& logical = logical_of_physical[physical];
    if (logical.has_value()) return format("p{}=t{}", physical, logical.value());
  }
  return format("p{}", physical);
}

std::vector<DisassemblyLine> disassemble_program(std::span<const std::uint32_t> program, std::uint32_t physical_tile,
                                                 const PhysicalTileNames& names) {
  // The sends, receives and defects index into events.words, which match the lines one to one, so
  // lines[k] is word k.
  const ProgramEvents events = read_program(program, physical_tile);
  std::vector<DisassemblyLine> lines;
  lines.reserve(events.words.size());
  for (const TimedWord& word : events.words) {
    lines.push_back(DisassemblyLine{word.index, word.start_cycle, word.end_cycle, word.word,
                                    std::string(mnemonic(word.instruction)), operands_of(word.instruction, names),
                                    plain_effect(word)});
  }
  // Role effects replace the plain ones, sends first and then receives. A send with a send-off
  // also relabels the send-off, which carries words 65 onward.
  for (const ProgramSend& send : events.sends) {
    lines[send.word].effect =
        format("send {} words from {} at cycle {}", send.count, hex_address(send.byte_address), send.cycle);
    if (send.last_word != send.word) {
      lines[send.last_word].effect = format("continue the send: words 65 to {}", send.count);
    }
  }
  for (const ProgramReceive& receive : events.receives) {
    const std::string source = names.name(receive.source_physical);
    lines[receive.word].effect = format("receive {} words from {} into {} at cycle {}", receive.count, source,
                                        hex_address(receive.byte_address), receive.cycle);
    // Only the count and address words between the source and the closing delay are relabelled;
    // the closing delay keeps its plain wait text.
    for (std::size_t i = receive.word + 1; i < receive.last_word; ++i) {
      const auto* pic = std::get_if<Instruction::PicDelay>(&events.words[i].instruction.value);
      const std::uint64_t cycles = events.words[i].end_cycle - events.words[i].start_cycle;
      lines[i].effect = pic != nullptr
                            ? format("receive address {}; wait {} cycles", hex_address(receive.byte_address), cycles)
                            : format("receive count; wait {} cycles", cycles);
    }
  }
  // Defects come last so they follow the role text. A defect naming a word with no line, such as
  // word 0 of an empty program, is dropped.
  for (const ProgramDefect& defect : events.defects) {
    if (defect.word < lines.size()) lines[defect.word].effect += format(" !! {}", defect.what);
  }
  return lines;
}

namespace {

/// `value` in decimal, right-aligned in `width` columns (wider values take the room they need).
void append_right(std::string& out, std::uint64_t value, std::size_t width) {
  // 20 digits hold the largest 64-bit value, 18446744073709551615, so to_chars always fits here.
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) out.append(width - length, ' ');
  out.append(digits, length);
}

/// `word` as eight lower-case hexadecimal digits.
void append_hex8(std::string& out, std::uint32_t word) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  char text[8];
  // Fills from the last digit to the first, shifting four bits per digit, so leading zeros stay:
  // 0xA becomes 0000000a.
  for (int index = 7; index >= 0; --index, word >>= 4) text[index] = kDigits[word & 0xF];
  out.append(text, sizeof text);
}

}  // namespace

std::string format_disassembly(std::span<const DisassemblyLine> lines, bool header) {
  std::string out;
  // The reserve is only an estimate; longer lines simply grow the string.
  out.reserve(lines.size() * 96 + 80);
  if (header) out += " word   start     end  hex       instruction                    ; effect\n";
  for (const DisassemblyLine& line : lines) {
    append_right(out, line.index, 5);
    out += ' ';
    append_right(out, line.start_cycle, 7);
    out += ' ';
    append_right(out, line.end_cycle, 7);
    out += "  ";
    append_hex8(out, line.word);
    out += "  ";
    // The mnemonic and operands are padded to 30 columns measured from here; longer text pushes
    // the effect column right and is never cut.
    const std::size_t instruction_start = out.size();
    out += line.mnemonic;
    if (!line.operands.empty()) {
      out += ' ';
      out += line.operands;
    }
    if (out.size() - instruction_start < 30) out.append(30 - (out.size() - instruction_start), ' ');
    out += " ; ";
    out += line.effect;
    out += '\n';
  }
  return out;
}

}  // namespace zarn_exchange
