#pragma once
/// Disassembly of finished tile programs: one line per word with the launch cycles it occupies, its
/// mnemonic and operands, and what it does in the launch. The syntax is described in docs/exchange.md;
/// in short:
///
///     word  start    end  hex       instruction                  ; effect
///        1      0     28  40a0001b  delay 27                     ; wait 28 cycles
///        2     28     44  79ec4003  send 15, 3, 0x62000          ; send 16 words from 0x62000 at cycle 28
///
/// Operands are the encoder's arguments in order, except that SRAM addresses are shown as byte
/// addresses in hex and physical tiles as `p<physical>=t<logical>`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn_exchange/decode.h"
#include "zarn_exchange/topology.h"

namespace zarn_exchange {

/// The logical tile of every physical tile of a topology.
struct PhysicalTileNames {
  /// Entry p is the logical tile of physical tile p, or nothing when no logical tile maps to p.
  std::vector<std::optional<std::uint16_t>> logical_of_physical;

  static PhysicalTileNames of(const Topology& topology);

  /// The logical tile of `physical`, if any.
  std::optional<std::uint16_t> logical(std::uint32_t physical) const {
    if (physical < logical_of_physical.size()) return logical_of_physical[physical];
    return std::nullopt;
  }

  /// "p66=t3", or "p2000" for a physical number no logical tile maps to.
  std::string name(std::uint32_t physical) const;

  friend bool operator==(const PhysicalTileNames&, const PhysicalTileNames&) = default;
};

/// One disassembled word.
struct DisassemblyLine {
  std::size_t index = 0;
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;
  std::uint32_t word = 0;
  /// "send", "delay", ... (see `mnemonic`).
  std::string mnemonic;
  /// The operands, comma-separated; empty for entry, return and zero.
  std::string operands;
  /// What the word does in the launch ("wait 28 cycles", "send 16 words from 0x62000 at cycle 28");
  /// a defect of the program at this word follows as "!! <defect>".
  std::string effect;

  friend bool operator==(const DisassemblyLine&, const DisassemblyLine&) = default;
};

/// The disassembly of one finished program of the tile whose physical number is `physical_tile`.
/// Never fails; words that do not belong where they stand carry their defect in `effect`.
std::vector<DisassemblyLine> disassemble_program(std::span<const std::uint32_t> program, std::uint32_t physical_tile,
                                                 const PhysicalTileNames& names);

/// The lines as text, one per word, in the column layout shown above, each ending in a newline; the
/// column header first when `header` is set.
std::string format_disassembly(std::span<const DisassemblyLine> lines, bool header = true);

}  // namespace zarn_exchange
