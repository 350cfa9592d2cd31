#pragma once
/// The large documents written as streams (zarn_files/json_stream.h): exactly the text of
/// `write_json` applied to `schedule_json`, `tile_commands_json`, `exchanges_json` and
/// `programs_json`, without building those trees.

#include <vector>

#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_files/json_stream.h"

namespace zarn_files {

void write_schedule(JsonStream& out, const zarn_compiler::Schedule& schedule);
void write_tile_commands(JsonStream& out, const std::vector<zarn_compiler::EncodedTileCommand>& commands);
void write_exchanges(JsonStream& out, const std::vector<zarn_compiler::LoweredExchangePhase>& phases);
void write_programs(JsonStream& out, const std::vector<zarn_compiler::LoweredTileProgram>& programs);

}  // namespace zarn_files
