#pragma once
/// The compute cost model's parameter file (docs/cost-model.md): one JSON object whose members, each
/// named after a parameter, override the default rates, for example
///   {"matmul_multiply_adds_per_cycle": 4, "command_cycles": 100}
/// A member that names no parameter, a value that is not a number, and a value out of the
/// parameter's range are refused with the file and the member named.

#include <string>

#include "zarn_compiler/cost_model.h"
#include "zarn_files/json_read.h"

namespace zarn_files {

/// The model the object at `node` describes: the defaults with its members in their place.
FileResult<zarn_compiler::ComputeCostModel> read_cost_model(const Node& node);

/// `read_cost_model` of the file at `path`.
FileResult<zarn_compiler::ComputeCostModel> read_cost_model_file(const std::string& path);

/// Every parameter of `model` by name, in field order.
Json cost_model_json(const zarn_compiler::ComputeCostModel& model);

}  // namespace zarn_files
