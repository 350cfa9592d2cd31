// The partitioned planner stops a plan too large to hold as soon as it passes its bound, packs a
// round's transfers into few launches, and gives a product the output blocks that cost least.

#include "partition.h"

#include <gtest/gtest.h>

#include <string>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/lowered_exchange.h"
#include "zarn_exchange/topology.h"

namespace zarn_compiler {
namespace {

TEST(PartitionedPlan, StopsAtTheOperationThatPassesTheRecordBound) {
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  CompilerOptions options;
  options.layout = LayoutMode::Partitioned;
  const auto schedule = compile(graph, options).value();
  // Records as the bound counts them: transfers, kernel commands, and a program step per tile per
  // exchange phase.
  std::uint64_t records = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      records += exchange->transfers.size() + options.tile_count;
    } else {
      records += std::get<Phase::Compute>(phase.value).commands.size();
    }
  }
  ASSERT_LT(records, kMaxPartitionedRecords);
  EXPECT_TRUE(detail::plan_partitioned(graph, options, records).has_value());
  const auto refused = detail::plan_partitioned(graph, options, records - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "Graph: ffn_residual: too large for a partitioned layout: the plan would make " + std::to_string(records) +
                " records (transfers, kernel commands and one program step per tile per exchange phase) by the end "
                "of this operation; at most " + std::to_string(records - 1));
  // A bound the first operations already pass stops the plan there.
  const auto early = detail::plan_partitioned(graph, options, 10);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(to_string(early.error()).starts_with("Graph: norm1: too large for a partitioned layout"));
}

TEST(PartitionedPlan, ARoundThatGathersManyRunsPerTileTakesFewLaunches) {
  // A residual add: r = x + x w, x in rows on 32 tiles, x w pinned to 32 column ranges of 24
  // columns, so each of r's 32 rows gathers 32 runs of 24 words, one slot each,
  // from 32 tiles. Taken source by source a launch held the runs of about one row (32 launches);
  // spread over sources and destinations, the runs fit in 3. (One of the 1024 pieces lies on its
  // row's own tile: a copy step, not a run.)
  Graph graph;
  const TensorId x = *graph.layer_norm("x", graph.input("input", {32, 768}), 1e-5f);
  const TensorId product = *graph.matmul("p", x, graph.weight("w", {768, 768}));
  const TensorId sum = *graph.add("r", x, product);
  graph.mark_output(sum);
  CompilerOptions options;
  options.layout = LayoutMode::Partitioned;
  options.tile_count = 1472;
  options.strategies = {{"p", {ProductStrategy::Kind::Gather, 24}}};
  const auto schedule = compile(graph, options).value();
  std::size_t launches = 0;
  std::size_t runs = 0;
  for (std::size_t index = schedule.phases.size(); index-- > 0;) {
    const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[index].value);
    if (exchange == nullptr) {
      if (launches != 0) break;  // the compute phase of the product's last round
      continue;
    }
    ++launches;
    runs += exchange->transfers.size();
  }
  EXPECT_EQ(runs, 1023u);
  EXPECT_LE(launches, 3u);
}

}  // namespace
}  // namespace zarn_compiler

namespace zarn_compiler {
namespace {

TEST(PartitionedPlan, AProductTakesTheOutputBlocksThatCostLeast) {
  CompilerOptions options;
  options.layout = LayoutMode::Partitioned;
  {
    // y = x w, x [1, 4096], w [4096, 64], on 64 tiles: one row, so K is not summed across tiles. A
    // tile computing c columns receives x (4096 words) and, unless it holds them, 4096 c words of
    // the weight: today's 64 columns on one tile receive 266240 words. Column ranges whose weight
    // columns lie on their own tile receive x alone.
    Graph graph;
    const TensorId w = graph.weight("w", {4096, 64});
    const TensorId y = *graph.matmul("y", graph.input("x", {1, 4096}), w);
    graph.mark_output(y);
    const auto schedule = compile(graph, options).value();
    EXPECT_GT(schedule.layouts[y].blocks.size(), 1u);
    for (const auto& phase : schedule.phases) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
        for (const Transfer& transfer : exchange->transfers) EXPECT_NE(transfer.tensor, w);
      }
    }
  }
  {
    // y = x w, x [64, 4096] in rows, w [4096, 64], on 64 tiles. Gathering, a tile computing r rows
    // by c columns (r c = 64) receives at least 4096 (r + c) = 65536 words. Summed across 32
    // K-ranges of 128, each tile holds its weight block, receives its x columns (64 x 128 = 8192
    // words) and, pairwise over five levels, another tile's partial sums of 32, 16, 8, 4 and 2 rows
    // by 32 columns (1984 words), one add per level: far less, and the weight never moves.
    Graph graph;
    const TensorId w = graph.weight("w", {4096, 64});
    const TensorId y = *graph.matmul("y", graph.input("x", {64, 4096}), w);
    graph.mark_output(y);
    const auto schedule = compile(graph, options).value();
    ASSERT_EQ(schedule.layouts[y].blocks.size(), 64u);
    for (const Block& block : schedule.layouts[y].blocks) {
      EXPECT_EQ(block.rect.rows(), 2u);
      EXPECT_EQ(block.rect.columns(), 32u);
    }
    std::size_t adds = 0;
    for (const auto& phase : schedule.phases) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
        for (const Transfer& transfer : exchange->transfers) EXPECT_NE(transfer.tensor, w);
        continue;
      }
      for (const auto& command : std::get<Phase::Compute>(phase.value).commands) {
        if (command.blocks && command.blocks->step == KernelStep::Add) ++adds;
      }
    }
    EXPECT_EQ(adds, 64u * 5u);
  }
}

}  // namespace
}  // namespace zarn_compiler

namespace zarn_compiler {
namespace {

/// Whether any transfer of `schedule` moves `tensor`.
bool moves(const Schedule& schedule, TensorId tensor) {
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.tensor == tensor) return true;
      }
    }
  }
  return false;
}

TEST(PartitionedPlan, APinnedStrategyIsKeptOrRefusedSayingWhy) {
  // h = norm(x) w1 (x [64, 512], w1 [512, 128]), g = h w2 (w2 [128, 64]), and s = h t, whose right
  // operand t = h^T a transpose computes and lays out.
  Graph graph;
  const TensorId x = *graph.layer_norm("norm", graph.input("x", {64, 512}), 1e-5f);
  const TensorId w1 = graph.weight("w1", {512, 128});
  const TensorId h = *graph.matmul("h", x, w1);
  const TensorId w2 = graph.weight("w2", {128, 64});
  const TensorId g = *graph.matmul("g", h, w2);
  const TensorId t = *graph.transpose("t", h, {1, 0});
  const TensorId s = *graph.matmul("s", h, t);
  graph.mark_output(g);
  graph.mark_output(s);
  CompilerOptions options;
  options.layout = LayoutMode::Partitioned;

  // Kept: a gathering width, and sums across K-ranges whose weight never moves.
  options.strategies = {{"h", {ProductStrategy::Kind::Gather, 16}}, {"g", {ProductStrategy::Kind::Split, 4}}};
  const auto kept = compile(graph, options).value();
  for (const Block& block : kept.layouts[h].blocks) EXPECT_EQ(block.rect.columns(), 16u);
  EXPECT_TRUE(moves(kept, w1));
  EXPECT_FALSE(moves(kept, w2));
  const auto orders = summation_orders(kept, graph);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].op, graph.tensors[g].producer.value());
  EXPECT_EQ(orders[0].k_bounds, (std::vector<std::size_t>{0, 32, 64, 96, 128}));
  // Four K-ranges are summed pairwise; three in order.
  EXPECT_TRUE(orders[0].pairwise);
  options.strategies[1].strategy.count = 3;
  const auto three = summation_orders(compile(graph, options).value(), graph);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].k_bounds, (std::vector<std::size_t>{0, 32, 80, 128}));  // where h's blocks are cut
  EXPECT_FALSE(three[0].pairwise);

  options.strategies = {{"h", {ProductStrategy::Kind::Split, 8}}};
  const auto summed = compile(graph, options).value();
  EXPECT_FALSE(moves(summed, w1));

  struct Case {
    std::vector<StrategyPin> pins;
    LayoutMode layout;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{"nothing", {ProductStrategy::Kind::Split, 2}}}, LayoutMode::Partitioned,
       "Graph: nothing: strategy split:2 pinned, but the graph has no operation of this name"},
      {{{"norm", {ProductStrategy::Kind::Gather, 8}}}, LayoutMode::Partitioned,
       "Graph: norm: strategy gather:8 cannot be kept: a layer_norm takes no strategy, only matrix products (matmul) "
       "do"},
      {{{"h", {ProductStrategy::Kind::Split, 2}}, {"h", {ProductStrategy::Kind::Gather, 8}}}, LayoutMode::Partitioned,
       "Graph: h: more than one strategy pinned"},
      {{{"h", {ProductStrategy::Kind::Split, 128}}}, LayoutMode::Partitioned,
       "Graph: h: strategy split:128 cannot be kept: 128 K-ranges need at least as many rows, K and tiles; this "
       "product has 64 rows, K 512 and 64 tiles"},
      {{{"s", {ProductStrategy::Kind::Split, 2}}}, LayoutMode::Partitioned,
       "Graph: s: strategy split:2 cannot be kept: its right operand t is laid out before it (computed, or read by an "
       "earlier operation); a product summed across tiles holds a right operand that nothing else lays out"},
      {{{"h", {ProductStrategy::Kind::Gather, 8}}}, LayoutMode::Size,
       "Graph: h: a strategy is pinned, but strategies are for partitioned layouts; this compilation lays tensors out "
       "by size"},
  };
  for (const Case& c : cases) {
    options.strategies = c.pins;
    options.layout = c.layout;
    const auto refused = compile(graph, options);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(to_string(refused.error()), c.message);
  }
}

TEST(ProductStrategy, ReadsAndWritesItsText) {
  for (const std::string text : {"gather:1", "gather:64", "split:2", "split:999999999"}) {
    const auto strategy = parse_product_strategy(text);
    ASSERT_TRUE(strategy.has_value()) << text;
    EXPECT_EQ(product_strategy_text(*strategy), text);
  }
  for (const std::string text : {"", "gather", "gather:", "gather:0", "split:1", "split:-2", "split:2x", "rows:4",
                                 "gather:1000000000", " split:2"}) {
    const auto refused = parse_product_strategy(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error(), "strategy \"" + text +
                                   "\" is neither gather:COUNT (columns per output column range, from 1) nor "
                                   "split:COUNT (K-ranges summed across tiles, from 2)");
  }
}

}  // namespace
}  // namespace zarn_compiler

namespace zarn_compiler {
namespace {

TEST(PartitionedPlan, ALaunchLastsWhatThePlannerCountsForIt) {
  // The planner times each launch as the lowering does, so its packing and its choices see the
  // cycles the step will have: every launch of these compilations, on the board's first tiles and
  // on all of them.
  for (const auto& [config, tiles] : {std::pair{EncoderConfig{}, std::uint16_t{64}},
                                      std::pair{EncoderConfig{.sequence = 64, .hidden = 256, .heads = 4, .feed_forward = 1024},
                                                std::uint16_t{1472}}}) {
    CompilerOptions options;
    options.layout = LayoutMode::Partitioned;
    options.tile_count = tiles;
    const auto schedule = compile(encoder_graph(config).value(), options).value();
    const auto lowered = schedule.lower_exchanges(zarn_exchange::Topology::k1472()).value();
    std::size_t launches = 0;
    for (const auto& phase : lowered) {
      const auto& exchange = std::get<Phase::Exchange>(schedule.phases[phase.phase].value);
      EXPECT_EQ(detail::launch_cycles(exchange.transfers, tiles), phase.cost.estimated_cycles) << "phase " << phase.phase;
      ++launches;
    }
    EXPECT_GT(launches, 10u);
  }
}

}  // namespace
}  // namespace zarn_compiler

namespace zarn_compiler {
namespace {

TEST(PartitionedPlan, AnElementwiseOutputTakesTheOperandBlocksThatCostLeast) {
  // r = x + x w: x a layer norm's rows on 128 tiles, x w summed across 32 K-ranges (blocks of 4 rows
  // by 17 columns on 1472 tiles). In x's rows every row gathers 46 runs of x w; in x w's blocks
  // every block gathers 4 runs of x: the blocks cost less, unless a consumer needs whole rows.
  for (const bool rows_after : {false, true}) {
    Graph graph;
    const TensorId x = *graph.layer_norm("x", graph.input("input", {128, 768}), 1e-5f);
    const TensorId product = *graph.matmul("p", x, graph.weight("w", {768, 768}));
    TensorId sum = *graph.add("r", x, product);
    if (rows_after) sum = *graph.layer_norm("n", sum, 1e-5f);
    graph.mark_output(sum);
    CompilerOptions options;
    options.layout = LayoutMode::Partitioned;
    options.tile_count = 1472;
    options.strategies = {{"p", {ProductStrategy::Kind::Split, 32}}};
    const auto schedule = compile(graph, options).value();
    const TensorId r = graph.ops[2].output;
    EXPECT_EQ(schedule.layouts[r].blocks == schedule.layouts[product].blocks, !rows_after);
    EXPECT_EQ(schedule.layouts[r].blocks == schedule.layouts[x].blocks, rows_after);
  }
}

}  // namespace
}  // namespace zarn_compiler
