#include "zarn_compiler/cost_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_compiler/schedule.h"
#include "zarn_exchange/topology.h"

namespace zarn_compiler {
namespace {

KernelBlock block(TensorId tensor, std::uint32_t rows, std::uint32_t columns) {
  return KernelBlock{tensor, BlockCopy::Home, 0, columns, BlockRect{0, rows, 0, columns}};
}

KernelCommand command(std::string operation, std::uint8_t workers, std::uint32_t rows, std::uint32_t columns,
                      std::uint32_t inner = 0, KernelStep step = KernelStep::Compute) {
  KernelCommand made;
  made.specialization.operation = std::move(operation);
  made.specialization.worker_count = workers;
  KernelBlocks blocks;
  blocks.step = step;
  blocks.output = block(2, rows, columns);
  blocks.inputs.push_back(block(0, rows, inner == 0 ? columns : inner));
  if (inner != 0) blocks.inputs.push_back(block(1, inner, columns));
  made.blocks = blocks;
  return made;
}

TEST(CostModel, EachKernelsFormulaOnATableOfCommands) {
  const ComputeCostModel defaults;
  ComputeCostModel other;
  other.command_cycles = 0;
  other.matmul_multiply_adds_per_cycle = 3;
  other.elementwise_cycles_per_element = 0.5;
  other.layer_norm_cycles_per_row = 0;
  struct Case {
    const char* name;
    KernelCommand command;
    std::uint64_t cycles;        // with the defaults
    std::uint64_t other_cycles;  // with `other`
  };
  const std::vector<Case> cases = {
      // 6 workers share 4 x 64 elements: 43 each (ceil), times K = 32, at 2 per cycle.
      {"matmul 4x64, K 32", command("matmul", 6, 4, 64, 32), 60 + 43 * 32 / 2, 43 * 32 / 3 + 1},
      {"matmul on one worker", command("matmul", 1, 2, 3, 5), 60 + 15, 10},
      {"add", command("add", 6, 10, 60), 60 + 100, 50},
      {"mul, 1 worker, 7 elements", command("mul", 1, 1, 7), 60 + 7, 4},
      {"gelu", command("gelu", 6, 2, 64), 60 + 22 * 12, 22 * 12},
      // Row-wise: 6 workers share 8 rows, 2 rows each (ceil), of 768 columns.
      {"layer_norm", command("layer_norm", 6, 8, 768), 60 + 2 * (768 * 4 + 40), 2 * 768 * 4},
      {"softmax", command("softmax", 6, 13, 128), 60 + 3 * (128 * 8 + 40), 3 * (128 * 8 + 40)},
      {"transpose", command("transpose", 6, 6, 6), 60 + 6, 6},
      {"reshape", command("reshape", 1, 2, 2), 60 + 4, 4},
      // A copy step costs by the elements it copies, whatever the operation.
      {"copy step of a matmul", command("matmul", 6, 4, 64, 32, KernelStep::Copy), 60 + 43, 43},
      {"empty block", command("add", 6, 0, 0), 60, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel_cycles(c.command, defaults), c.cycles) << c.name;
    EXPECT_EQ(kernel_cycles(c.command, other), c.other_cycles) << c.name;
  }
  // A layout by size gives no blocks, and an unknown kernel no formula: no cost, never a guess.
  KernelCommand by_size = command("add", 6, 2, 2);
  by_size.blocks.reset();
  EXPECT_EQ(kernel_cycles(by_size, defaults), std::nullopt);
  EXPECT_EQ(kernel_cycles(command("conv", 6, 2, 2), defaults), std::nullopt);
}

TEST(CostModel, ParametersOutOfRangeAreRefusedByName) {
  EXPECT_TRUE(validate_cost_model(ComputeCostModel{}).has_value());
  ComputeCostModel zero_costs;
  for (const auto& parameter : cost_parameters()) {
    if (!parameter.rate) zero_costs.*parameter.field = 0;
  }
  EXPECT_TRUE(validate_cost_model(zero_costs).has_value());
  struct Case {
    double ComputeCostModel::*field;
    double value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {&ComputeCostModel::command_cycles, -1,
       "cost model: command_cycles must be a finite number from 0 to 1000000, not -1"},
      {&ComputeCostModel::matmul_multiply_adds_per_cycle, 0,
       "cost model: matmul_multiply_adds_per_cycle must be a finite number above 0 and at most 1000000, not 0"},
      {&ComputeCostModel::gelu_cycles_per_element, std::numeric_limits<double>::quiet_NaN(),
       "cost model: gelu_cycles_per_element must be a finite number from 0 to 1000000, not nan"},
      {&ComputeCostModel::softmax_cycles_per_row, std::numeric_limits<double>::infinity(),
       "cost model: softmax_cycles_per_row must be a finite number from 0 to 1000000, not inf"},
      {&ComputeCostModel::copy_cycles_per_element, 1000000.5,
       "cost model: copy_cycles_per_element must be a finite number from 0 to 1000000, not 1000000.5"},
  };
  for (const auto& c : cases) {
    ComputeCostModel model;
    model.*c.field = c.value;
    const auto valid = validate_cost_model(model);
    ASSERT_FALSE(valid.has_value()) << c.message;
    EXPECT_EQ(to_string(valid.error()), std::string("Graph: ") + c.message);
    // The estimate refuses the same model, with the same message.
    const auto estimate = estimate_step(Schedule{}, nullptr, nullptr, model);
    ASSERT_FALSE(estimate.has_value());
    EXPECT_EQ(estimate.error(), valid.error());
  }
}

/// x [2, 8] @ w [8, 4], then gelu, then + b: on one tile, where every operand is at home.
Graph small_graph(std::size_t inner = 8) {
  Graph graph;
  const auto x = graph.input("x", {2, inner});
  const auto w = graph.weight("w", {inner, 4});
  const auto y = graph.matmul("y", x, w).value();
  const auto z = graph.gelu("z", y).value();
  const auto b = graph.input("b", {2, 4});
  graph.mark_output(graph.add("out", z, b).value());
  return graph;
}

struct Compiled {
  Schedule schedule;
  std::vector<LoweredExchangePhase> exchanges;
};

Compiled compiled(const Graph& graph, std::uint16_t tiles, LayoutMode layout) {
  CompilerOptions options;
  options.tile_count = tiles;
  options.layout = layout;
  Compiled result{compile(graph, options).value(), {}};
  result.exchanges = result.schedule.lower_exchanges(zarn_exchange::Topology::k1472()).value();
  return result;
}

TEST(CostModel, TheEstimateOfASmallGraphIsItsHandCount) {
  const Graph graph = small_graph();
  const auto one = compiled(graph, 1, LayoutMode::Partitioned);
  const auto estimate = estimate_step(one.schedule, &graph, &one.exchanges, ComputeCostModel{}).value();
  // One tile, one worker (8 output elements): the matrix product 60 + 8 * 8 / 2, the GELU
  // 60 + 8 * 12, the addition 60 + 8; nothing moves.
  ASSERT_EQ(estimate.phases.size(), 3u);
  EXPECT_EQ(estimate.phases[0].cycles, 92u);
  EXPECT_EQ(estimate.phases[1].cycles, 156u);
  EXPECT_EQ(estimate.phases[2].cycles, 68u);
  for (const auto& phase : estimate.phases) {
    EXPECT_EQ(phase.slowest_tile, 0u);
    EXPECT_EQ(phase.busy_tiles, 1u);
  }
  EXPECT_EQ(estimate.compute_cycles, 316u);
  EXPECT_EQ(estimate.exchange_cycles, 0u);
  EXPECT_EQ(estimate.total_cycles, 316u);
  // The bound: 64 multiply-adds at 2 per cycle, 8 GELU elements at 12 and 8 additions at 1, over
  // 6 workers of one tile: (32 + 96 + 8) / 6, rounded up.
  EXPECT_EQ(estimate.multiply_adds, 64u);
  EXPECT_EQ(estimate.element_operations, 16u);
  EXPECT_EQ(estimate.compute_bound, 23u);
  EXPECT_EQ(estimate.exchange_bound, 0u);
  EXPECT_EQ(estimate.ratio_hundredths, 1374u);  // 316 / 23 = 13.739...

  // On several tiles: every phase is its slowest tile, the step the sum of the phases.
  for (const std::uint16_t tiles : {std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{7}}) {
    const auto many = compiled(graph, tiles, LayoutMode::Partitioned);
    const auto spread = estimate_step(many.schedule, &graph, &many.exchanges, ComputeCostModel{}).value();
    std::uint64_t compute = 0;
    std::uint64_t exchange = 0;
    for (std::size_t index = 0; index < many.schedule.phases.size(); ++index) {
      const auto& phase = spread.phases[index];
      if (const auto* work = std::get_if<Phase::Compute>(&many.schedule.phases[index].value)) {
        std::map<std::uint16_t, std::uint64_t> per_tile;
        for (const auto& kernel : work->commands) per_tile[kernel.tile] += kernel_cycles(kernel, ComputeCostModel{}).value();
        std::uint64_t slowest = 0;
        for (const auto& [tile, cycles] : per_tile) slowest = std::max(slowest, cycles);
        EXPECT_EQ(phase.cycles, slowest) << tiles << " tiles, phase " << index;
        EXPECT_EQ(per_tile.at(phase.slowest_tile.value()), slowest);
        EXPECT_EQ(phase.busy_tiles, per_tile.size());
        compute += slowest;
      } else {
        exchange += phase.cycles.value();
      }
    }
    EXPECT_EQ(spread.compute_cycles, compute) << tiles;
    EXPECT_EQ(spread.exchange_cycles, exchange) << tiles;
    EXPECT_EQ(spread.total_cycles, compute + exchange) << tiles;
    EXPECT_GE(spread.total_cycles.value(), std::max(spread.compute_bound.value(), spread.exchange_bound)) << tiles;
    // The step bound does not depend on the plan and lies below every plan's estimate.
    EXPECT_EQ(spread.step_bound, spread.compute_bound.value() + spread.communication_bound.value()) << tiles;
    EXPECT_GE(spread.total_cycles.value(), spread.step_bound.value()) << tiles;
    EXPECT_LE(spread.weight_words_received.value(), spread.received_words) << tiles;
  }
}

TEST(CostModel, TheProductReceiveBoundByHand) {
  struct Case {
    std::uint64_t m, k, n, tiles, words;
  };
  for (const Case& c : {
           // One tile owns everything: nothing to receive.
           Case{8, 8, 8, 1, 0},
           Case{128, 768, 768, 1, 0},
           // The three projections equal, F^(2/3) each: F = 128 * 768 * 768 / 1472 = 51289.04, 3 F^(2/3) =
           // 4141.31, less the share (98304 + 589824 + 98304) / 1472 = 534.26: 3607.
           Case{128, 768, 768, 1472, 3607},
           // The small matrix (64 x 64) whole, the two others F / 64 each: F = 4096 * 64 * 64 / 16 =
           // 1048576, 4096 + 2 * 16384 = 36864, less (262144 + 4096 + 262144) / 16 = 33024: 3840.
           Case{4096, 64, 64, 16, 3840},
           // A tile's share of the large matrices already exceeds what it must read: 0.
           Case{1024, 1024, 16, 4, 0},
           Case{0, 8, 8, 4, 0},
       }) {
    EXPECT_EQ(product_receive_bound(c.m, c.k, c.n, c.tiles), c.words) << c.m << " x " << c.k << " x " << c.n << " on " << c.tiles;
  }
  // The bound is symmetric in the roles of m and n.
  EXPECT_EQ(product_receive_bound(768, 768, 128, 1472), product_receive_bound(128, 768, 768, 1472));
}

TEST(CostModel, WeightWordsReceivedCountsTheWeightsThatMove) {
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  const auto result = compiled(graph, 64, LayoutMode::Partitioned);
  const auto estimate = estimate_step(result.schedule, &graph, &result.exchanges, ComputeCostModel{}).value();
  std::uint64_t weights = 0;
  for (const auto& phase : result.schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      for (const auto& transfer : exchange->transfers) {
        if (graph.tensors[transfer.tensor].kind == TensorKind::Weight) weights += transfer.bytes / 4;
      }
    }
  }
  EXPECT_GT(weights, 0u);
  EXPECT_EQ(estimate.weight_words_received, weights);
  // Six products of the default layer on 64 tiles.
  std::uint64_t communication = 0;
  for (const auto& [m, k, n] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
           {32, 64, 64}, {32, 64, 64}, {32, 64, 64}, {32, 64, 32}, {32, 32, 64}, {32, 64, 64}, {32, 64, 256}, {32, 256, 64}}) {
    communication += product_receive_bound(m, k, n, 64);
  }
  EXPECT_EQ(estimate.communication_bound, communication);
  const auto bare = estimate_step(result.schedule, nullptr, &result.exchanges, ComputeCostModel{}).value();
  EXPECT_EQ(bare.communication_bound, std::nullopt);
  EXPECT_EQ(bare.step_ratio_hundredths, std::nullopt);
}

// Without the fixed command cost, the estimate is the K-chunks' work. (Where the rounds spread the
// chunks unevenly over the phases, as 4 or 64 tiles do here, the estimate follows the schedule, with its idle
// tiles: the hand count above checks that rule.) The cost model chooses the product's blocks by K too, so
// only K's that get the same blocks are compared; at least two pairs are.
TEST(CostModel, DoublingAMatrixProductsInnerDimensionDoublesItsComputeEstimate) {
  ComputeCostModel work_only;
  work_only.command_cycles = 0;
  for (const std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{16}}) {
    std::uint64_t previous = 0;
    std::optional<Layout> previous_layout;
    std::size_t compared = 0;
    for (const std::size_t inner : {std::size_t{32}, std::size_t{64}, std::size_t{128}, std::size_t{256}}) {
      Graph graph;
      const auto x = graph.input("x", {24, inner});
      const auto w = graph.weight("w", {inner, 48});
      const auto y = graph.matmul("y", x, w).value();
      graph.mark_output(y);
      const auto result = compiled(graph, tiles, LayoutMode::Partitioned);
      const auto estimate = estimate_step(result.schedule, &graph, &result.exchanges, work_only).value();
      const Layout& layout = result.schedule.layouts[y];
      if (previous_layout && previous_layout->blocks.size() == layout.blocks.size() &&
          previous_layout->tiles == layout.tiles) {
        EXPECT_EQ(estimate.compute_cycles.value(), 2 * previous) << tiles << " tiles, K " << inner;
        ++compared;
      }
      previous = estimate.compute_cycles.value();
      previous_layout = layout;
    }
    EXPECT_GE(compared, 2u) << tiles << " tiles";
  }
}

TEST(CostModel, LayoutsBySizeLeaveComputeUnmodelled) {
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  const auto result = compiled(graph, 64, LayoutMode::Size);
  const auto estimate = estimate_step(result.schedule, &graph, &result.exchanges, ComputeCostModel{}).value();
  EXPECT_EQ(estimate.compute_cycles, std::nullopt);
  EXPECT_EQ(estimate.total_cycles, std::nullopt);
  EXPECT_EQ(estimate.ratio_hundredths, std::nullopt);
  std::uint64_t exchange = 0;
  for (const auto& phase : result.exchanges) exchange += phase.cost.estimated_cycles;
  EXPECT_EQ(estimate.exchange_cycles, exchange);
  for (const auto& phase : estimate.phases) {
    if (phase.exchange) {
      EXPECT_TRUE(phase.cycles.has_value());
    } else {
      EXPECT_EQ(phase.cycles, std::nullopt);
      EXPECT_EQ(phase.slowest_tile, std::nullopt);
      EXPECT_GT(phase.busy_tiles, 0u);
    }
  }
  // The bounds do not depend on the layout's compute: both are there.
  EXPECT_TRUE(estimate.compute_bound.has_value());
  EXPECT_GT(estimate.exchange_bound, 0u);
  // Without the graph there is no compute bound; without the lowering no exchange time.
  const auto bare = estimate_step(result.schedule, nullptr, nullptr, ComputeCostModel{}).value();
  EXPECT_EQ(bare.compute_bound, std::nullopt);
  EXPECT_EQ(bare.exchange_cycles, std::nullopt);
  EXPECT_EQ(bare.exchange_bound, estimate.exchange_bound);
}

}  // namespace
}  // namespace zarn_compiler
