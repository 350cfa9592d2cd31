#pragma once
/// Graph files: reading both forms, writing form 2.
///
/// Form 1 is a replay of builder calls, {"steps": [{"input": {"name": "x", "shape": [32, 64]}}, ...]},
/// applied in order with the builder's shape rules; operands name a tensor created by an earlier step,
/// by id or by a name that exactly one such tensor carries. Form 2 is a graph record taken as it
/// stands, {"graph": {"tensors": [...], "ops": [...], "outputs": [...]}}, for graphs the builder
/// cannot make; it is checked only by `Graph::validate` when compiled. docs/file-formats.md has both.

#include <cstddef>
#include <vector>

#include "zarn_compiler/error.h"
#include "zarn_compiler/graph.h"
#include "zarn_compiler/schedule.h"
#include "zarn_files/json_read.h"

namespace zarn_files {

/// Most tensors, and separately most operations, a graph file may describe.
inline constexpr std::size_t kMaxGraphTensors = 4096;
inline constexpr std::size_t kMaxGraphOperations = 4096;
/// Most entries of `outputs` (form 2) and most steps (form 1).
inline constexpr std::size_t kMaxGraphOutputs = 4096;
inline constexpr std::size_t kMaxGraphSteps = kMaxGraphTensors + kMaxGraphOutputs;
/// Most values one constant may carry (4 MiB of them); larger tensors are inputs or weights.
inline constexpr std::size_t kMaxConstantValues = std::size_t{1} << 20;

/// The graph a file describes. The outer result fails for a malformed file; the inner one carries a
/// builder failure while replaying form 1 (a shape rule, as `CompileError`), which is a failure of the
/// graph itself rather than of the file.
FileResult<zarn_compiler::CompileResult<zarn_compiler::Graph>> read_graph_file(const Node& root);

/// As above; when a form 1 step fails its builder rule, `failed_step` receives where and why:
/// "g.json: $.steps[3].matmul: the left operand's columns (64) must equal the right operand's rows
/// (32)" (a zero extent of an operand is named first, before any rule).
FileResult<zarn_compiler::CompileResult<zarn_compiler::Graph>> read_graph_file(const Node& root, std::string* failed_step);

/// The strategies a graph file pins (either form): its optional member "strategies", an object of
/// operation name to strategy text ({"q": "split:32", "v": "gather:24"}), in the file's order; none without
/// it. A value that is not a strategy is an error of the file at that member.
FileResult<std::vector<zarn_compiler::StrategyPin>> read_graph_strategies(const Node& root);

/// The graph record as form 2 writes it inside {"graph": ...}.
Json graph_json(const zarn_compiler::Graph& graph);

/// A graph record (form 2) is taken as it stands, so it may hold operations that the builder entries
/// would refuse. For each such operation of a valid graph, in order: "$.graph.ops[i]: " and the
/// builder's message for it ("m: incompatible matmul [32, 64] x [7, 3]", "r: reshape changes the
/// element count from 2048 to 2016"), or what differs from what the builder would make ("takes 2
/// operands, the record has 1", "the output shape [4, 4] is not the builder's [4, 8]").
std::vector<std::string> graph_record_warnings(const zarn_compiler::Graph& graph);

/// A complete form 2 file: {"graph": record}.
Json graph_file_json(const zarn_compiler::Graph& graph);

/// Tensor kind and operation kind names as the files write them ("Input", "MatMul").
std::string_view tensor_kind_name(zarn_compiler::TensorKind kind);
std::string_view op_kind_name(const zarn_compiler::OpKind& kind);

}  // namespace zarn_files
