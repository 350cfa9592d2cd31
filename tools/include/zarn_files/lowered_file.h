#pragma once
/// The JSON form of the lowerings: exchange phases with their groups, rows and costs, and per-tile
/// programs. The exchange phases are read back for checking (`zarnc verify`, `zarnc disasm`); the
/// programs are written only.

#include <vector>

#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/tile_program.h"
#include "zarn_files/json_document.h"
#include "zarn_files/json_read.h"

namespace zarn_files {

/// {"launches", "estimated_cycles", "payload_words"}.
Json exchange_cost_json(const zarn_compiler::ExchangeCost& cost);

/// An array of {"phase", "epochs", "cost"}; an epoch is {"groups", "tile_rows", "cost"}, `tile_rows`
/// the pairs [tile, [words...]] ascending by tile.
Json exchanges_json(const std::vector<zarn_compiler::LoweredExchangePhase>& phases);

/// Reads what `exchanges_json` writes: equal records, with the strict types of the other readers.
FileResult<std::vector<zarn_compiler::LoweredExchangePhase>> read_exchanges(const Node& node);

/// An array of {"tile", "steps"}; a step is {"Exchange": {"phase", "epoch", "row"}} or
/// {"Compute": {"op", "output_address", "input_addresses", "specialization"}}.
Json programs_json(const std::vector<zarn_compiler::LoweredTileProgram>& programs);

}  // namespace zarn_files
