#include "zarn_compiler/cost_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "zarn_compiler/layout.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_platform/format.h"

namespace zarn_compiler {
namespace {

using zarn_platform::format;

constexpr std::array kParameters{
    CostParameter{"command_cycles", &ComputeCostModel::command_cycles, false},
    CostParameter{"matmul_multiply_adds_per_cycle", &ComputeCostModel::matmul_multiply_adds_per_cycle, true},
    CostParameter{"elementwise_cycles_per_element", &ComputeCostModel::elementwise_cycles_per_element, false},
    CostParameter{"gelu_cycles_per_element", &ComputeCostModel::gelu_cycles_per_element, false},
    CostParameter{"layer_norm_cycles_per_element", &ComputeCostModel::layer_norm_cycles_per_element, false},
    CostParameter{"layer_norm_cycles_per_row", &ComputeCostModel::layer_norm_cycles_per_row, false},
    CostParameter{"softmax_cycles_per_element", &ComputeCostModel::softmax_cycles_per_element, false},
    CostParameter{"softmax_cycles_per_row", &ComputeCostModel::softmax_cycles_per_row, false},
    CostParameter{"copy_cycles_per_element", &ComputeCostModel::copy_cycles_per_element, false},
    CostParameter{"function_cycles_per_element", &ComputeCostModel::function_cycles_per_element, false},
};

/// The per-element rate of a kind that works element by element, by its operation name; nothing
/// for the other kinds.
std::optional<double> element_rate(std::string_view name, const ComputeCostModel& model) {
  for (const std::string_view cheap : {"add", "mul", "sub", "maximum", "scale", "neg", "relu"}) {
    if (name == cheap) return model.elementwise_cycles_per_element;
  }
  for (const std::string_view function : {"div", "exp", "sqrt", "rsqrt", "tanh", "erf", "sigmoid"}) {
    if (name == function) return model.function_cycles_per_element;
  }
  if (name == "gelu" || name == "gelu_erf") return model.gelu_cycles_per_element;
  if (name == "broadcast" || name == "transpose" || name == "reshape") return model.copy_cycles_per_element;
  return std::nullopt;
}

/// Cycles of `units` units at `per_unit` cycles each, rounded up. Exact while the product stays
/// below 2^53, which the parameter bound and the sizes a tile holds ensure.
std::uint64_t cycles_of(std::uint64_t units, double per_unit) {
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(units) * per_unit));
}

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) { return (value + divisor - 1) / divisor; }

/// What an operation's arithmetic costs at the model's rates, in worker-cycles without the fixed
/// command cost; transposes and reshapes move data that a layout can leave in place, so they count
/// nothing. Also counts the multiply-adds and element operations.
struct Work {
  double worker_cycles = 0;
  std::uint64_t multiply_adds = 0;
  std::uint64_t element_operations = 0;
};

void add_op_work(Work& work, const Op& op, const Graph& graph, const ComputeCostModel& model) {
  if (op.output >= graph.tensors.size()) return;
  const auto& shape = graph.tensors[op.output].shape;
  std::uint64_t elements = 1;
  for (const std::size_t extent : shape) elements *= extent;
  const std::uint64_t columns = shape.empty() ? 1 : shape.back();
  const std::uint64_t rows = columns == 0 ? 0 : elements / columns;
  const std::string_view name = operation_name(op.kind);
  if (std::holds_alternative<OpKind::MatMul>(op.kind.value) || std::holds_alternative<OpKind::BatchMatMul>(op.kind.value)) {
    std::uint64_t inner = 0;
    if (!op.inputs.empty() && op.inputs[0] < graph.tensors.size() && !graph.tensors[op.inputs[0]].shape.empty()) {
      inner = graph.tensors[op.inputs[0]].shape.back();
    }
    work.multiply_adds += elements * inner;
    work.worker_cycles += static_cast<double>(elements * inner) / model.matmul_multiply_adds_per_cycle;
    return;
  }
  if (name == "transpose" || name == "reshape") return;
  if (const auto* norm = std::get_if<OpKind::LayerNorm>(&op.kind.value)) {
    const int affine = (norm->gamma ? 1 : 0) + (norm->beta ? 1 : 0);
    work.element_operations += elements;
    work.worker_cycles += static_cast<double>(elements) * (model.layer_norm_cycles_per_element +
                                                           affine * model.elementwise_cycles_per_element) +
                          static_cast<double>(rows) * model.layer_norm_cycles_per_row;
    return;
  }
  if (std::holds_alternative<OpKind::Softmax>(op.kind.value)) {
    work.element_operations += elements;
    work.worker_cycles += static_cast<double>(elements) * model.softmax_cycles_per_element +
                          static_cast<double>(rows) * model.softmax_cycles_per_row;
    return;
  }
  if (std::holds_alternative<OpKind::Reduce>(op.kind.value)) {
    // Every input element is folded once.
    std::uint64_t read = 0;
    if (!op.inputs.empty() && op.inputs[0] < graph.tensors.size()) read = graph.tensors[op.inputs[0]].elements();
    work.element_operations += read;
    work.worker_cycles += static_cast<double>(read) * model.elementwise_cycles_per_element;
    return;
  }
  if (name == "broadcast") {
    work.worker_cycles += static_cast<double>(elements) * model.copy_cycles_per_element;
    return;
  }
  if (const auto rate = element_rate(name, model)) {
    work.element_operations += elements;
    work.worker_cycles += static_cast<double>(elements) * *rate;
  }
}

/// The tiles of (tile, amount) pairs, each tile's amounts summed: how many there are, the tile with the
/// largest sum (the lowest on a tie) and that sum.
struct Busiest {
  std::size_t tiles = 0;
  std::optional<std::uint16_t> tile;
  std::uint64_t amount = 0;
};

Busiest busiest(std::vector<std::pair<std::uint16_t, std::uint64_t>>& amounts) {
  std::sort(amounts.begin(), amounts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Busiest found;
  for (std::size_t index = 0; index < amounts.size();) {
    const std::uint16_t tile = amounts[index].first;
    std::uint64_t sum = 0;
    for (; index < amounts.size() && amounts[index].first == tile; ++index) sum += amounts[index].second;
    ++found.tiles;
    if (!found.tile || sum > found.amount) {
      found.amount = sum;
      found.tile = tile;
    }
  }
  return found;
}

/// Busy tiles and the tile moving the most words of one exchange phase, from its transfers: a
/// tile's words are those it receives plus those it sends (a multicast's words once).
/// With the graph, also counts the words of weights among them.
void exchange_tiles(const Phase::Exchange& exchange, const Graph* graph, PhaseEstimate& estimate, std::uint64_t& received,
                    std::uint64_t& weights) {
  std::vector<std::pair<std::uint16_t, std::uint64_t>> moved;
  for (const auto& transfer : exchange.transfers) {
    moved.emplace_back(transfer.destination_tile, transfer.bytes / 4);
    received += transfer.bytes / 4;
    if (graph != nullptr && transfer.tensor < graph->tensors.size() &&
        graph->tensors[transfer.tensor].kind == TensorKind::Weight) {
      weights += transfer.bytes / 4;
    }
  }
  for (const auto& group : group_transfers(exchange.transfers)) moved.emplace_back(group.source, group.bytes / 4);
  const Busiest found = busiest(moved);
  estimate.busy_tiles = found.tiles;
  estimate.slowest_tile = found.tile;
}

/// The compute phase's busy tiles, and its slowest tile and cycles when every command has a cost.
bool compute_tiles(const Phase::Compute& compute, const ComputeCostModel& model, PhaseEstimate& estimate) {
  std::vector<std::pair<std::uint16_t, std::uint64_t>> per_command;
  per_command.reserve(compute.commands.size());
  bool modelled = true;
  for (const auto& command : compute.commands) {
    const auto cycles = kernel_cycles(command, model);
    if (!cycles) modelled = false;
    per_command.emplace_back(command.tile, cycles.value_or(0));
  }
  const Busiest found = busiest(per_command);
  estimate.busy_tiles = found.tiles;
  if (!modelled) return false;
  estimate.slowest_tile = found.tile;
  estimate.cycles = found.amount;
  return true;
}

}  // namespace

std::span<const CostParameter> cost_parameters() { return kParameters; }

std::string parameter_text(double value) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return {digits, result.ptr};
}

CompileResult<void> validate_cost_model(const ComputeCostModel& model) {
  for (const auto& parameter : kParameters) {
    const double value = model.*parameter.field;
    const bool in_range = std::isfinite(value) && value <= kMaxCostParameter && (parameter.rate ? value > 0 : value >= 0);
    if (!in_range) {
      return graph_error(format("cost model: {} must be a finite number {} 1000000, not {}", parameter.name,
                                parameter.rate ? "above 0 and at most" : "from 0 to", parameter_text(value)));
    }
  }
  return {};
}

std::optional<std::uint64_t> kernel_cycles(const KernelCommand& command, const ComputeCostModel& model) {
  if (!command.blocks) return std::nullopt;
  const KernelBlocks& blocks = *command.blocks;
  const std::uint64_t workers = std::max<std::uint64_t>(command.specialization.worker_count, 1);
  const BlockRect& out = blocks.output.rect;
  const std::uint64_t per_worker = ceil_div(out.elements(), workers);
  const std::uint64_t rows_per_worker = ceil_div(out.rows(), workers);
  const auto fixed = static_cast<std::uint64_t>(std::ceil(model.command_cycles));
  if (blocks.step == KernelStep::Copy) return fixed + cycles_of(per_worker, model.copy_cycles_per_element);
  if (blocks.step == KernelStep::Add) return fixed + cycles_of(per_worker, model.elementwise_cycles_per_element);
  const std::string_view name = command.specialization.operation;
  if (name == "matmul" || name == "batch_matmul") {
    if (blocks.inputs.empty()) return std::nullopt;
    const std::uint64_t inner = blocks.inputs[0].rect.columns();
    return fixed + static_cast<std::uint64_t>(std::ceil(static_cast<double>(per_worker * inner) /
                                                        model.matmul_multiply_adds_per_cycle));
  }
  const double row_cost = static_cast<double>(out.columns());
  if (name == "layer_norm") {
    // Gamma and beta, where present, each add an elementwise pass.
    const double affine = blocks.inputs.empty() ? 0.0 : static_cast<double>(blocks.inputs.size() - 1);
    return fixed + static_cast<std::uint64_t>(std::ceil(
                       static_cast<double>(rows_per_worker) *
                       (row_cost * (model.layer_norm_cycles_per_element + affine * model.elementwise_cycles_per_element) +
                        model.layer_norm_cycles_per_row)));
  }
  if (name == "softmax") {
    return fixed + static_cast<std::uint64_t>(std::ceil(static_cast<double>(rows_per_worker) *
                                                        (row_cost * model.softmax_cycles_per_element +
                                                         model.softmax_cycles_per_row)));
  }
  if (name == "reduce_sum" || name == "reduce_mean" || name == "reduce_max") {
    // Every element of the sources read is folded once.
    if (blocks.inputs.empty()) return std::nullopt;
    return fixed + cycles_of(ceil_div(blocks.inputs[0].rect.elements(), workers), model.elementwise_cycles_per_element);
  }
  if (const auto rate = element_rate(name, model)) return fixed + cycles_of(per_worker, *rate);
  return std::nullopt;
}

CompileResult<StepEstimate> estimate_step(const Schedule& schedule, const Graph* graph,
                                          const std::vector<LoweredExchangePhase>* exchanges,
                                          const ComputeCostModel& model) {
  if (auto valid = validate_cost_model(model); !valid) return std::unexpected(valid.error());
  StepEstimate estimate;
  std::vector<const LoweredExchangePhase*> lowered(schedule.phases.size(), nullptr);
  if (exchanges != nullptr) {
    for (const auto& phase : *exchanges) {
      if (phase.phase < lowered.size()) lowered[phase.phase] = &phase;
    }
  }
  const bool partitioned = schedule.layout == LayoutMode::Partitioned;
  bool compute_modelled = partitioned;
  std::uint64_t compute_cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t weight_words = 0;
  std::set<OpId> ops;
  estimate.phases.reserve(schedule.phases.size());
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    PhaseEstimate phase;
    phase.phase = index;
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[index].value)) {
      ops.insert(compute->op);
      // Layouts by size have no blocks, so no cost: their compute phases count only their tiles.
      if (compute_tiles(*compute, model, phase) && partitioned) {
        compute_cycles += phase.cycles.value_or(0);
      } else {
        compute_modelled = false;
        phase.cycles.reset();
        phase.slowest_tile.reset();
      }
    } else {
      const auto& exchange = std::get<Phase::Exchange>(schedule.phases[index].value);
      phase.exchange = true;
      exchange_tiles(exchange, graph, phase, estimate.received_words, weight_words);
      if (const auto* done = lowered[index]) {
        phase.cycles = done->cost.estimated_cycles;
        exchange_cycles += done->cost.estimated_cycles;
      }
    }
    estimate.phases.push_back(phase);
  }
  if (compute_modelled) estimate.compute_cycles = compute_cycles;
  if (exchanges != nullptr) estimate.exchange_cycles = exchange_cycles;
  if (estimate.compute_cycles && estimate.exchange_cycles) {
    estimate.total_cycles = *estimate.compute_cycles + *estimate.exchange_cycles;
  }
  const std::uint64_t tiles = std::max<std::uint64_t>(schedule.tile_count, 1);
  if (graph != nullptr) {
    Work work;
    for (const OpId op : ops) {
      if (op < graph->ops.size()) add_op_work(work, graph->ops[op], *graph, model);
    }
    estimate.multiply_adds = work.multiply_adds;
    estimate.element_operations = work.element_operations;
    estimate.compute_bound =
        static_cast<std::uint64_t>(std::ceil(work.worker_cycles / static_cast<double>(tiles * kMaxWorkers)));
  }
  estimate.exchange_bound = ceil_div(estimate.received_words, tiles);
  const auto ratio = [&](std::uint64_t bound) -> std::optional<std::uint64_t> {
    if (!estimate.total_cycles || bound == 0) return std::nullopt;
    return (*estimate.total_cycles * 100 + bound / 2) / bound;
  };
  if (estimate.compute_bound) {
    estimate.ratio_hundredths = ratio(std::max(*estimate.compute_bound, estimate.exchange_bound));
  }
  if (graph != nullptr) estimate.weight_words_received = weight_words;
  // The bound's premise, an even share of every operand on every tile, is the partitioned
  // layouts'; a layout by size holds tensors whole on a few tiles.
  if (graph != nullptr && partitioned) {
    std::uint64_t communication = 0;
    for (const OpId id : ops) {
      if (id >= graph->ops.size()) continue;
      const Op& op = graph->ops[id];
      // A product per batch counts when its right operand is every batch's (one product of the
      // left's rows); independent batches add nothing here.
      const bool product = std::holds_alternative<OpKind::MatMul>(op.kind.value) ||
                           (std::holds_alternative<OpKind::BatchMatMul>(op.kind.value) && op.inputs.size() == 2 &&
                            graph->tensors[op.inputs[1]].shape.size() == 2);
      if (!product || op.inputs.size() != 2) continue;
      const auto& left = graph->tensors[op.inputs[0]].shape;
      const auto& right = graph->tensors[op.inputs[1]].shape;
      if (left.empty() || right.empty()) continue;
      std::uint64_t m = 1;
      for (std::size_t axis = 0; axis + 1 < left.size(); ++axis) m *= left[axis];
      communication += product_receive_bound(m, left.back(), right.back(), tiles);
    }
    estimate.communication_bound = communication;
    if (estimate.compute_bound) {
      estimate.step_bound = *estimate.compute_bound + communication;
      estimate.step_ratio_hundredths = ratio(*estimate.step_bound);
      estimate.compute_ratio_hundredths = ratio(*estimate.compute_bound);
    }
  }
  return estimate;
}

std::uint64_t product_receive_bound(std::uint64_t m, std::uint64_t k, std::uint64_t n, std::uint64_t tiles) {
  if (m == 0 || k == 0 || n == 0 || tiles == 0) return 0;
  const double p = static_cast<double>(tiles);
  // The three matrices' sizes, smallest first: the caps on the projections.
  std::array<double, 3> caps{static_cast<double>(m) * static_cast<double>(k),
                             static_cast<double>(k) * static_cast<double>(n),
                             static_cast<double>(m) * static_cast<double>(n)};
  std::sort(caps.begin(), caps.end());
  const double work = static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n) / p;
  // Least a + b + c with a b c >= work^2 and each at most its cap: all equal when that fits under the
  // smallest cap; else the smallest at its cap and the other two equal; else two at their caps.
  double accessed = 0;
  const double equal = std::cbrt(work * work);
  if (equal <= caps[0]) {
    accessed = 3 * equal;
  } else {
    const double pair = work / std::sqrt(caps[0]);
    accessed = pair <= caps[1] ? caps[0] + 2 * pair : caps[0] + caps[1] + work * work / (caps[0] * caps[1]);
  }
  const double owned = (caps[0] + caps[1] + caps[2]) / p;
  return accessed > owned ? static_cast<std::uint64_t>(std::floor(accessed - owned)) : 0;
}

std::string hundredths_text(std::uint64_t hundredths) {
  const std::uint64_t fraction = hundredths % 100;
  return format("{}.{}{}", hundredths / 100, fraction < 10 ? "0" : "", fraction);
}

}  // namespace zarn_compiler
