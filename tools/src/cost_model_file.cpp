/*
 * Reads a compute cost model from a JSON object whose member names come from the
 * `cost_parameters()` table, and writes one back through the same table. Reading looks up each
 * member by name, requires a number, and validates it alone before storing it through the table's
 * member pointer. The first failure ends the read with an error placed at the member, or at the
 * object for a wrong type or an unknown name. Writing emits every parameter of the table, in table
 * order.
 */
#include "zarn_files/cost_model_file.h"

#include <algorithm>

#include "json_path.h"
#include "zarn_platform/format.h"

namespace zarn_files {

using zarn_platform::format;

FileResult<zarn_compiler::ComputeCostModel> read_cost_model(const Node& node) {
  if (!node.value->is_object()) {
    return std::unexpected(error_at(node, format("expected an object of cost model parameters, found {}", describe(*node.value))));
  }
  const auto parameters = zarn_compiler::cost_parameters();
  zarn_compiler::ComputeCostModel model;
  // Parameters the object leaves out keep the defaults of `ComputeCostModel`.
  for (const auto& [name, value] : node.value->items()) {
    const auto parameter = std::find_if(parameters.begin(), parameters.end(),
                                        [&](const zarn_compiler::CostParameter& known) { return known.name == name; });
    if (parameter == parameters.end()) {
      std::string expected;
      // The separator is empty only before the first name, so a table of a and b lists as "a",
      // "b".
      for (const auto& known : parameters) expected += format("{}\"{}\"", expected.empty() ? "" : ", ", known.name);
      return std::unexpected(
          error_at(node, format("unknown member \"{}\" (expected {})", escaped_for_message(name), expected)));
    }
    const Node member = node.member(name);
    if (!value.is_number()) {
      return std::unexpected(error_at(member, format("expected a number, found {}", describe(value))));
    }
    // Each value is checked in a model where every other parameter keeps its default, so a
    // rejected value is reported at its own member's path.
    zarn_compiler::ComputeCostModel single;
    single.*parameter->field = value.get<double>();
    if (auto valid = zarn_compiler::validate_cost_model(single); !valid) {
      return std::unexpected(error_at(member, zarn_compiler::message(valid.error())));
    }
    model.*parameter->field = value.get<double>();
  }
  return model;
}

FileResult<zarn_compiler::ComputeCostModel> read_cost_model_file(const std::string& path) {
  auto document = read_json_file(path);
  // A file that does not read as JSON passes its error through unchanged; `root_node` names the
  // path in later messages.
  if (!document) return std::unexpected(document.error());
  return read_cost_model(root_node(*document, path));
}

Json cost_model_json(const zarn_compiler::ComputeCostModel& model) {
  Json object = Json::object();
  for (const auto& parameter : zarn_compiler::cost_parameters()) object[std::string(parameter.name)] = model.*parameter.field;
  return object;
}

}  // namespace zarn_files
