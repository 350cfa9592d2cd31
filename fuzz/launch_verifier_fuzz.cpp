// Fuzz target: the decoder, the disassembler and the launch verifier on tile programs made from
// fuzzer bytes.
//
// The programs start as the default encoder layer's valid lowering. The first input byte picks the
// mode: even, a few words of valid programs are flipped (each 8-byte record names a phase, a tile, a
// word and an XOR mask); odd, whole programs are replaced by the input's words (each record names a
// phase and a tile, then a length, and that many words follow). Required: nothing crashes or trips a
// sanitizer; every word of a known kind encodes back to itself; the verifier lists at most
// kMaxFindingsPerLaunch findings and one count line per launch, each naming a lowered phase; and
// the unchanged lowering gives no finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <variant>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_exchange/decode.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_exchange/topology.h"
#include "zarn_verify/launch_verifier.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Compiled {
  zarn_exchange::Topology topology = zarn_exchange::Topology::k1472();
  zarn_exchange::PhysicalTileNames names = zarn_exchange::PhysicalTileNames::of(topology);
  zarn_compiler::Schedule schedule;
  std::vector<zarn_compiler::LoweredExchangePhase> lowered;
};

const Compiled& compiled() {
  static const Compiled made = [] {
    Compiled result;
    const auto graph = zarn_compiler::encoder_graph({}).value();
    result.schedule = zarn_compiler::compile(graph, {}).value();
    result.lowered = result.schedule.lower_exchanges(result.topology).value();
    require(zarn_verify::verify_launches(result.schedule, result.lowered, result.topology).findings.empty());
    return result;
  }();
  return made;
}

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;

  bool has(std::size_t count) const { return size - offset >= count; }
  std::uint32_t take(std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < count && offset < size; ++index) value |= std::uint32_t{data[offset++]} << (8 * index);
    return value;
  }
};

/// The program of the `pick`-th taking-part tile of the `phase_pick`-th launch.
std::vector<std::uint32_t>* program_at(std::vector<zarn_compiler::LoweredExchangePhase>& lowered,
                                       std::uint32_t phase_pick, std::uint32_t tile_pick) {
  auto& phase = lowered[phase_pick % lowered.size()];
  if (phase.epochs.empty() || phase.epochs.front().tile_rows.empty()) return nullptr;
  auto& rows = phase.epochs.front().tile_rows;
  auto row = rows.begin();
  std::advance(row, static_cast<std::ptrdiff_t>(tile_pick % rows.size()));
  return &row->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Compiled& base = compiled();
  auto lowered = base.lowered;
  Bytes in{data, size};
  const bool replace = (in.take(1) & 1u) != 0;
  bool changed = false;
  while (in.has(4)) {
    std::vector<std::uint32_t>* program = program_at(lowered, in.take(1), in.take(1));
    if (program == nullptr) continue;
    if (replace) {
      const std::uint32_t length = in.take(1) % 80;
      std::vector<std::uint32_t> words;
      for (std::uint32_t index = 0; index < length && in.has(1); ++index) words.push_back(in.take(4));
      changed = changed || words != *program;
      *program = std::move(words);
    } else {
      const std::uint32_t word = in.take(2);
      const std::uint32_t mask = in.take(4);
      if (program->empty()) continue;
      (*program)[word % program->size()] ^= mask;
      changed = changed || mask != 0;
    }
  }

  std::set<std::size_t> phases;
  for (const auto& phase : lowered) phases.insert(phase.phase);
  for (const auto& phase : lowered) {
    for (const auto& epoch : phase.epochs) {
      for (const auto& [tile, program] : epoch.tile_rows) {
        for (const std::uint32_t word : program) {
          const auto instruction = zarn_exchange::decode_word(word);
          if (!std::holds_alternative<zarn_exchange::Instruction::Unknown>(instruction.value)) {
            require(zarn_exchange::encode_instruction(instruction) == word);
          }
        }
        const std::uint32_t physical = base.topology.logical_to_physical[tile % base.topology.tile_count()];
        const auto events = zarn_exchange::read_program(program, physical);
        require(events.words.size() == program.size());
        const auto lines = zarn_exchange::disassemble_program(program, physical, base.names);
        require(lines.size() == program.size());
        (void)zarn_exchange::format_disassembly(lines);
      }
    }
  }
  const auto verification = zarn_verify::verify_launches(base.schedule, lowered, base.topology);
  require(verification.findings.size() <= verification.launches * (zarn_verify::kMaxFindingsPerLaunch + 1));
  for (const auto& finding : verification.findings) {
    require(phases.contains(finding.phase));
    (void)zarn_verify::to_string(finding);
  }
  if (!changed) require(verification.findings.empty());
  return 0;
}
