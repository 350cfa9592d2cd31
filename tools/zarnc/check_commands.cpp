/*
 * Reads back a folder written by -o and serves both zarnc verify and zarnc disasm from it.
 * read_folder loads schedule.json and then the exchange code: images.bin when it exists, otherwise
 * exchanges.json. run_verify hands that code to the launch verifier on the K1472 topology, prints
 * verdict_text on standard output and returns the exit status. run_disasm turns images into
 * lowered exchange phases, disassembles each selected tile row, labels sends and receives from the
 * epoch's groups, merges delay runs for text, adds the images' kernel commands, and prints text or
 * JSON; a filter that matches nothing is explained on standard error.
 */
#include "check_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <vector>

#include "cli.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_files/images_file.h"
#include "zarn_files/json_document.h"
#include "zarn_files/json_write.h"
#include "zarn_files/lowered_file.h"
#include "zarn_files/schedule_fast_read.h"
#include "zarn_files/schedule_file.h"
#include "zarn_platform/format.h"
#include "zarn_platform/overloaded.h"
#include "zarn_report/safe_text.h"

namespace zarnc {
namespace {

using zarn_files::Json;
using zarn_platform::format;

// Only one source of exchange code is filled by read_folder: `images` for a folder with
// images.bin, otherwise `exchanges`; the other stays empty.
struct Folder {
  zarn_compiler::Schedule schedule;
  std::vector<zarn_compiler::LoweredExchangePhase> exchanges;
  /// A partitioned compilation's images, whose exchange code the folder's exchanges then are.
  std::optional<zarn_compiler::TileImages> images;
  /// Where the exchange code was read from.
  std::string code_path;
};

/// The schedule, and the exchange code: the tile images' when the folder has them (a partitioned
/// compilation), otherwise the lowered exchanges.
std::expected<Folder, std::string> read_folder(const std::string& directory) {
  Folder folder;
  const std::string schedule_path = directory + "/schedule.json";
  {
    // The schedule is read under zarnc's size cap for schedule files; any read or parse error
    // becomes the returned message unchanged.
    auto schedule_text = zarn_files::read_text_file(schedule_path, zarn_files::kMaxScheduleBytes);
    if (!schedule_text) return std::unexpected(schedule_text.error().message);
    auto read = zarn_files::read_schedule_text(*schedule_text, schedule_path);
    if (!read) return std::unexpected(read.error().message);
    folder.schedule = std::move(*read);
  }
  const std::string images_path = directory + "/images.bin";
  // With the error_code overload, a path whose existence cannot be checked counts as absent, so
  // the folder falls back to exchanges.json instead of throwing.
  std::error_code ignored;
  if (std::filesystem::exists(images_path, ignored)) {
    auto images = zarn_files::read_images_file(images_path);
    if (!images) return std::unexpected(images.error());
    folder.images = std::move(*images);
    folder.code_path = images_path;
    // Returning here leaves exchanges.json unopened, so a partitioned folder is checked from its
    // images alone.
    return folder;
  }
  const std::string exchanges_path = directory + "/exchanges.json";
  folder.code_path = exchanges_path;
  auto exchanges_document = zarn_files::read_json_file(exchanges_path);
  if (!exchanges_document) return std::unexpected(exchanges_document.error().message);
  // The JSON tree is parsed first and then converted into lowered exchanges; an error from either
  // step becomes the returned message.
  auto exchanges = zarn_files::read_exchanges(zarn_files::root_node(*exchanges_document, exchanges_path));
  if (!exchanges) return std::unexpected(exchanges.error().message);
  folder.exchanges = std::move(*exchanges);
  return folder;
}

void write_out(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Every message passes through terminal_text, so bytes from paths and names reach the terminal
// only in the form terminal_text gives them.
void error(const std::string& message) {
  write_out(stderr, format("zarnc: error: {}\n", zarn_report::terminal_text(message)));
}

// Maps a decoded instruction to a JSON object of its fields; any alternative not listed here falls
// to the generic lambda and gets an empty object.
Json fields_json(const zarn_exchange::Instruction& instruction) {
  using I = zarn_exchange::Instruction;
  return std::visit(zarn_platform::overloaded{
                        [](const I::Delay& d) { return Json{{"cycles", d.cycles}}; },
                        [](const I::PicDelay& d) { return Json{{"a", d.a}, {"b", d.b}, {"c", d.c}}; },
                        [](const I::XpicDelay& d) { return Json{{"a", d.a}, {"b", d.b}, {"c", d.c}}; },
                        [](const I::SendOff& s) {
                          return Json{{"count_minus_one", s.count_minus_one}, {"direction", s.direction}, {"base_word", s.base_word}};
                        },
                        [](const I::Send& s) {
                          return Json{{"count_minus_one", s.count_minus_one}, {"direction", s.direction}, {"base_word", s.base_word}};
                        },
                        [](const I::Unknown& u) { return Json{{"word", u.word}}; },
                        [](const auto&) { return Json::object(); },
                    },
                    instruction.value);
}

}  // namespace

// Builds e.g. "verified 2 launches: 28 transfers, 7168 words moved, no findings."; with findings
// the last part is their count and a colon, followed by one line per finding indented by two
// spaces.
std::string verdict_text(const zarn_verify::Verification& verification) {
  // The singular is used only for exactly one: 1 gives "1 finding", while 0 and 2 give the plural.
  const auto counted = [](std::size_t count, std::string_view one, std::string_view many) {
    return format("{} {}", count, count == 1 ? one : many);
  };
  std::string text = format("verified {}: {}, {} moved, {}", counted(verification.launches, "launch", "launches"),
                            counted(verification.transfers, "transfer", "transfers"),
                            counted(static_cast<std::size_t>(verification.words_moved), "word", "words"),
                            verification.findings.empty() ? std::string("no findings")
                                                          : counted(verification.findings.size(), "finding", "findings"));
  text += verification.findings.empty() ? ".\n" : ":\n";
  for (const auto& finding : verification.findings) text += "  " + zarn_verify::to_string(finding) + "\n";
  return text;
}

// An unreadable or malformed folder exits with kExitBadInput before any check runs; otherwise the
// status depends only on whether the verifier found anything.
int run_verify(const std::string& directory) {
  auto folder = read_folder(directory);
  if (!folder) {
    error(folder.error());
    return kExitBadInput;
  }
  const auto topology = zarn_exchange::Topology::k1472();
  const auto& images = folder->images;
  // Images are verified whenever present, since read_folder then leaves `exchanges` empty.
  const auto verification = images ? zarn_verify::verify_images(folder->schedule, *images, topology)
                                   : zarn_verify::verify_launches(folder->schedule, folder->exchanges, topology);
  write_out(stdout, verdict_text(verification));
  return verification.findings.empty() ? kExitSuccess : kExitFailure;
}

namespace {

/// Names the tensor and the peer tiles on the first line of every send and receive of `tile`'s
/// program, from the epoch's lowered groups: a tile's sends follow the order of the groups it
/// sources, its receives the order of the groups it receives (one role per slot, slots in time
/// order). A program whose events do not match its groups in number is left as it is.
void name_transfers(std::vector<zarn_exchange::DisassemblyLine>& lines, const zarn_compiler::LoweredExchangeEpoch& epoch,
                    std::uint16_t tile) {
  // Groups are collected in epoch order; a group whose source is also among its destinations lands
  // in both lists.
  std::vector<const zarn_compiler::LoweredExchangeGroup*> sent;
  std::vector<const zarn_compiler::LoweredExchangeGroup*> received;
  for (const auto& group : epoch.groups) {
    if (group.source_tile == tile) sent.push_back(&group);
    // binary_search needs each group's destination_tiles in ascending order.
    if (std::binary_search(group.destination_tiles.begin(), group.destination_tiles.end(), tile)) received.push_back(&group);
  }
  std::vector<zarn_exchange::DisassemblyLine*> sends;
  std::vector<zarn_exchange::DisassemblyLine*> receives;
  for (auto& line : lines) {
    // "send 256 words ..." and "receive 256 words ...", not "receive address ..." or "receive count".
    const auto starts_event = [&](std::string_view verb) {
      // An event line is recognised by its verb followed directly by a digit, the start of the
      // word count.
      return line.effect.starts_with(verb) && line.effect.size() > verb.size() &&
             std::isdigit(static_cast<unsigned char>(line.effect[verb.size()])) != 0;
    };
    if (starts_event("send ")) sends.push_back(&line);
    if (starts_event("receive ")) receives.push_back(&line);
  }
  // Pairing is by position, so a different number of event lines and groups would attach the wrong
  // tensors; the lines then keep their plain effects.
  if (sends.size() != sent.size() || receives.size() != received.size()) return;
  const auto tiles_text = [](const std::vector<std::uint16_t>& tiles) {
    std::string text = tiles.size() == 1 ? "tile " : "tiles ";
    for (std::size_t index = 0; index < tiles.size(); ++index) {
      if (index != 0) text += ", ";
      // At most eight tiles are named: with 12 destinations the eighth is followed by "... (12
      // tiles)"; with exactly nine, all nine are listed.
      if (index == 8 && tiles.size() > 9) return text + format("... ({} tiles)", tiles.size());
      text += std::to_string(tiles[index]);
    }
    return text;
  };
  for (std::size_t index = 0; index < sends.size(); ++index) {
    sends[index]->effect += format(" (tensor {} to {})", sent[index]->tensor, tiles_text(sent[index]->destination_tiles));
  }
  for (std::size_t index = 0; index < receives.size(); ++index) {
    // A receive has a single source, so its suffix always says "tile" in the singular.
    receives[index]->effect += format(" (tensor {} from tile {})", received[index]->tensor, received[index]->source_tile);
  }
}

/// Consecutive delay words as one line: their operands listed, their cycles summed.
std::vector<zarn_exchange::DisassemblyLine> merge_delays(std::vector<zarn_exchange::DisassemblyLine> lines) {
  std::vector<zarn_exchange::DisassemblyLine> merged;
  for (auto& line : lines) {
    // Delay lines whose effect contains "!!" are never merged, neither as the start of a run nor
    // as a follower.
    const bool delay = line.mnemonic == "delay" && line.effect.find("!!") == std::string::npos;
    // A delay joins the previous line only if that line is a mergeable delay ending at the cycle
    // this one starts, so a gap in time splits the run.
    if (delay && !merged.empty() && merged.back().mnemonic == "delay" &&
        merged.back().effect.find("!!") == std::string::npos && merged.back().end_cycle == line.start_cycle) {
      auto& run = merged.back();
      run.operands += ", " + line.operands;
      run.end_cycle = line.end_cycle;
      // The word count assumes consecutive indexes: words 4 and 5 spanning cycles 261 to 320
      // become "wait 59 cycles (2 delay words, 4 to 5)".
      const std::size_t words = line.index - run.index + 1;
      run.effect = format("wait {} cycles ({} delay words, {} to {})", run.end_cycle - run.start_cycle, words, run.index,
                          line.index);
      continue;
    }
    merged.push_back(std::move(line));
  }
  return merged;
}

}  // namespace

// Prints the selected programs and then the images' kernel commands; `shown` counts both kinds, so
// the explanation at the end runs only when a filter matched nothing at all.
int run_disasm(const std::string& directory, std::optional<std::uint16_t> tile, std::optional<std::size_t> phase,
               bool json) {
  auto folder = read_folder(directory);
  if (!folder) {
    error(folder.error());
    return kExitBadInput;
  }
  const auto& images = folder->images;
  if (images) {
    // Only the first conversion problem is reported, with the images path and its tile.
    auto launches = zarn_compiler::image_launches(*images);
    if (!launches.problems.empty()) {
      error(format("{}: tile {}: {}", folder->code_path, launches.problems.front().tile, launches.problems.front().message));
      return kExitBadInput;
    }
    // The converted launches fill the otherwise empty exchanges, so the program loop below serves
    // both kinds of folder.
    folder->exchanges = std::move(launches.phases);
  }
  const auto topology = zarn_exchange::Topology::k1472();
  const auto names = zarn_exchange::PhysicalTileNames::of(topology);
  std::string text;
  Json programs = Json::array();
  std::size_t shown = 0;
  for (const auto& lowered : folder->exchanges) {
    if (phase && lowered.phase != *phase) continue;
    for (std::size_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
      for (const auto& [program_tile, words] : lowered.epochs[epoch].tile_rows) {
        if (tile && program_tile != *tile) continue;
        // A tile beyond the board is disassembled with physical tile 0, gets a header saying it is
        // not on the board, and a null physical_tile in JSON.
        const bool on_board = program_tile < topology.tile_count();
        const std::uint32_t physical = on_board ? topology.logical_to_physical[program_tile] : 0;
        auto lines = zarn_exchange::disassemble_program(words, physical, names);
        name_transfers(lines, lowered.epochs[epoch], program_tile);
        // A program's cycle count is the end cycle of its last word, 0 for an empty program.
        const std::uint64_t cycles = lines.empty() ? 0 : lines.back().end_cycle;
        ++shown;
        // In JSON each word keeps its own entry; only the text output merges delay runs.
        if (json) {
          Json word_list = Json::array();
          for (const auto& line : lines) {
            word_list.push_back(Json{{"index", line.index},
                                     {"start_cycle", line.start_cycle},
                                     {"end_cycle", line.end_cycle},
                                     {"word", line.word},
                                     {"mnemonic", line.mnemonic},
                                     {"fields", fields_json(zarn_exchange::decode_word(line.word))},
                                     {"operands", line.operands},
                                     {"effect", line.effect}});
          }
          programs.push_back(Json{{"phase", lowered.phase},
                                  {"epoch", epoch},
                                  {"tile", program_tile},
                                  {"physical_tile", on_board ? Json(physical) : Json(nullptr)},
                                  {"cycles", cycles},
                                  {"words", std::move(word_list)}});
          continue;
        }
        // A blank line separates consecutive programs in the text output.
        if (!text.empty()) text += '\n';
        text += format("phase {}, tile {} ({}): {} words, {} cycles\n", lowered.phase, program_tile,
                       on_board ? format("p{}", physical) : std::string("not on the K1472 board"), words.size(), cycles);
        text += zarn_exchange::format_disassembly(merge_delays(std::move(lines)));
      }
    }
  }
  // The kernel commands of the images, with their blocks.
  Json kernels = Json::array();
  if (images) {
    for (const auto& image : images->tiles) {
      if (tile && image.tile != *tile) continue;
      const auto decoded = zarn_compiler::decode_tile_program(image);
      // Images whose program cannot be decoded are skipped without a message.
      if (!decoded) continue;
      for (const auto& step : decoded->program.steps) {
        const auto* compute = std::get_if<zarn_compiler::LoweredTileStep::Compute>(&step.value);
        // Only compute steps that carry block descriptions are listed.
        if (compute == nullptr || !compute->command.blocks) continue;
        const auto& blocks = *compute->command.blocks;
        // --phase filters kernel commands by the phase recorded in their blocks, not by an
        // exchange phase.
        if (phase && blocks.phase != *phase) continue;
        ++shown;
        // Any step other than Compute and Copy is printed as "add".
        const char* step_name = blocks.step == zarn_compiler::KernelStep::Compute ? "compute"
                                : blocks.step == zarn_compiler::KernelStep::Copy  ? "copy"
                                                                                  : "add";
        if (json) {
          const auto block_json = [](const zarn_compiler::LoweredBlock& block) {
            return Json{{"tensor", block.tensor}, {"address", block.address}, {"row_stride", block.row_stride},
                        {"rows", Json::array({block.rect.row_begin, block.rect.row_end})},
                        {"columns", Json::array({block.rect.column_begin, block.rect.column_end})}};
          };
          Json inputs = Json::array();
          for (const auto& input : blocks.inputs) inputs.push_back(block_json(input));
          kernels.push_back(Json{{"phase", blocks.phase}, {"tile", image.tile}, {"operation", compute->command.op},
                                 {"step", step_name}, {"accumulate", blocks.accumulate},
                                 {"output", block_json(blocks.output)}, {"inputs", std::move(inputs)}});
          continue;
        }
        const auto block_text = [](const zarn_compiler::LoweredBlock& block) {
          // Rows and columns are half-open ranges, printed as [begin..end, begin..end) with the
          // address in hexadecimal.
          return format("tensor {} [{}..{}, {}..{}) at 0x{} stride {}", block.tensor, block.rect.row_begin, block.rect.row_end,
                        block.rect.column_begin, block.rect.column_end, zarn_platform::Hex{block.address}, block.row_stride);
        };
        // A line break is added only when the text so far does not already end in one.
        if (!text.empty() && !text.ends_with("\n")) text += '\n';
        text += format("phase {}, tile {}: {} operation {}{}: {}", blocks.phase, image.tile, step_name,
                       compute->command.op, blocks.accumulate ? " (accumulate)" : "", block_text(blocks.output));
        for (std::size_t index = 0; index < blocks.inputs.size(); ++index) {
          text += format("{}{}", index == 0 ? " <- " : ", ", block_text(blocks.inputs[index]));
        }
        text += '\n';
      }
    }
  }
  if (json) {
    Json document{{"programs", std::move(programs)}};
    if (images) document["kernels"] = std::move(kernels);
    write_out(stdout, zarn_files::write_json(document));
  } else {
    write_out(stdout, text);
  }
  // The listing, possibly empty, has already been printed; the error adds what the chosen phase is
  // and which phases launched programs.
  if (shown == 0 && (tile || phase)) {
    // Say what the phase is and which phases have programs.
    std::vector<std::size_t> launched;
    for (const auto& lowered : folder->exchanges) {
      if (!lowered.epochs.empty()) launched.push_back(lowered.phase);
    }
    std::string what;
    if (phase) {
      const auto& phases = folder->schedule.phases;
      // A phase past the end names the valid range, e.g. 17 phases give "phases 0 to 16"; an empty
      // schedule also gives "0 to 0".
      if (*phase >= phases.size()) {
        what = format("; the schedule has phases 0 to {}", phases.size() == 0 ? 0 : phases.size() - 1);
      } else if (const auto* compute = std::get_if<zarn_compiler::Phase::Compute>(&phases[*phase].value)) {
        what = format("; phase {} is a compute phase (operation {})", *phase, compute->op);
      } else if (tile) {
        what = format("; tile {} takes no part in exchange phase {}", *tile, *phase);
      } else {
        what = format("; exchange phase {} moves nothing", *phase);
      }
    }
    std::string list;
    for (std::size_t index = 0; index < launched.size(); ++index) {
      // Phases are joined with commas and a final "and": two give "7 and 12", three give "3, 7 and
      // 12".
      list += index == 0 ? "" : index + 1 == launched.size() ? " and " : ", ";
      list += std::to_string(launched[index]);
    }
    // With only --tile given `what` is empty, giving e.g. "no program for tile 900 in
    // DIR/exchanges.json; the exchange phases with programs are 7 and 12".
    error(format("no program{}{} in {}{}; {}", phase ? format(" of phase {}", *phase) : std::string(),
                 tile ? format(" for tile {}", *tile) : std::string(), folder->code_path, what,
                 launched.empty() ? std::string("no phase has exchange programs")
                                  : format("the exchange phases with programs are {}", list)));
    return kExitBadInput;
  }
  return kExitSuccess;
}

}  // namespace zarnc
