// The functional simulator against the host evaluation: partitioned compilations of hand-made and
// seeded random graphs at tile counts from 1 to the board's, the encoder layers, faults planted in
// the programs it runs, and schedules that do not fit their graph.

#include "zarn_simulate/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_compiler/evaluate.h"
#include "zarn_compiler_testing/board_workloads.h"
#include "zarn_compiler_testing/seeded_random.h"
#include "zarn_verify/launch_verifier.h"

namespace {

using namespace zarn_compiler;
using zarn_compiler_testing::SeededRandom;
using zarn_simulate::Simulation;

struct Prepared {
  Schedule schedule;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
  zarn_simulate::LoadMap load;
  TensorValues values;
};

Prepared prepare(const Graph& graph, std::uint16_t tiles) {
  CompilerOptions options;
  options.tile_count = tiles;
  options.layout = LayoutMode::Partitioned;
  auto schedule = compile(graph, options);
  EXPECT_TRUE(schedule.has_value()) << to_string(schedule.error());
  if (!schedule) return {};
  auto exchanges = schedule->lower_exchanges(zarn_exchange::Topology::k1472());
  EXPECT_TRUE(exchanges.has_value()) << to_string(exchanges.error());
  if (!exchanges) return {};
  auto programs = assemble_tile_programs(*schedule, *exchanges);
  EXPECT_TRUE(programs.has_value()) << to_string(programs.error());
  if (!programs) return {};
  auto load = zarn_simulate::load_map(graph, *schedule);
  EXPECT_TRUE(load.has_value()) << load.error();
  if (!load) return {};
  return Prepared{std::move(*schedule), std::move(*exchanges), std::move(*programs), std::move(*load),
                  deterministic_values(graph)};
}

/// The simulator's findings after comparing with the evaluation, as text.
std::vector<std::string> simulate_findings(const Graph& graph, const Prepared& run,
                                           std::span<const LoweredTileProgram> programs) {
  Simulation simulation =
      zarn_simulate::simulate(graph, programs, run.load, run.values, zarn_exchange::Topology::k1472());
  // Products summed across tiles are compared with the evaluation in their order.
  const auto expected = evaluate(graph, run.values, summation_orders(run.schedule, graph));
  EXPECT_TRUE(expected.has_value());
  if (expected) zarn_simulate::compare_outputs(graph, run.load, simulation, *expected);
  std::vector<std::string> findings;
  for (const auto& finding : simulation.findings) findings.push_back(zarn_simulate::to_string(finding));
  return findings;
}

std::vector<std::string> simulate_findings(const Graph& graph, const Prepared& run) {
  return simulate_findings(graph, run, run.programs);
}

std::vector<std::string> verifier_findings(const Prepared& run) {
  const auto verification = zarn_verify::verify_launches(run.schedule, run.exchanges, zarn_exchange::Topology::k1472());
  std::vector<std::string> findings;
  for (const auto& finding : verification.findings) findings.push_back(zarn_verify::to_string(finding));
  return findings;
}

const std::vector<std::string> kClean;

/// A graph of `steps` operations of every kind on small random shapes: each step applies a random
/// kind to a random earlier tensor (adding the weights it needs); the last two tensors are outputs.
Graph random_graph(std::uint32_t seed, std::size_t steps) {
  SeededRandom random(seed);
  Graph graph;
  std::vector<TensorId> pool;
  const auto extent = [&] { return std::size_t{1} + random.below(random.below(4) == 0 ? 40 : 9); };
  pool.push_back(graph.input("x", {extent(), extent()}));
  pool.push_back(graph.input("y", {extent(), extent(), extent()}));
  for (std::size_t step = 0; step < steps; ++step) {
    const TensorId operand = pool[random.index_below(pool.size())];
    const std::vector<std::size_t> shape = graph.tensors[operand].shape;
    const std::string name = "s" + std::to_string(step);
    std::optional<TensorId> made;
    switch (random.below(8)) {
      case 0: {
        if (shape.size() != 2) break;
        const TensorId right = graph.weight(name + ".w", {shape[1], extent()});
        made = graph.matmul(name, operand, right).value();
        break;
      }
      case 1:
      case 2: {
        // Another tensor of the same shape when there is one, else a weight.
        std::vector<TensorId> same;
        for (const TensorId other : pool) {
          if (graph.tensors[other].shape == shape) same.push_back(other);
        }
        const TensorId right = random.below(3) == 0 ? graph.weight(name + ".w", shape) : same[random.index_below(same.size())];
        made = random.below(2) == 0 ? graph.add(name, operand, right).value() : graph.mul(name, operand, right).value();
        break;
      }
      case 3: {
        std::size_t elements = 1;
        for (const std::size_t dimension : shape) elements *= dimension;
        std::vector<std::size_t> divisors;
        for (std::size_t d = 1; d <= elements; ++d) {
          if (elements % d == 0) divisors.push_back(d);
        }
        const std::size_t columns = divisors[random.index_below(divisors.size())];
        std::vector<std::size_t> target{elements / columns, columns};
        if (random.below(2) == 0 && columns % 2 == 0) target = {elements / columns, 2, columns / 2};
        made = graph.op(name, OpKind{OpKind::Reshape{target}}, {operand}, target).value();
        break;
      }
      case 4: {
        std::vector<std::size_t> permutation(shape.size());
        std::iota(permutation.begin(), permutation.end(), std::size_t{0});
        for (std::size_t i = permutation.size(); i > 1; --i) std::swap(permutation[i - 1], permutation[random.index_below(i)]);
        made = graph.transpose(name, operand, permutation).value();
        break;
      }
      case 5:
        made = graph.layer_norm(name, operand, 1e-5f).value();
        break;
      case 6:
        made = graph.softmax(name, operand, random.index_below(shape.size())).value();
        break;
      default:
        made = graph.gelu(name, operand).value();
        break;
    }
    if (made) pool.push_back(*made);
  }
  graph.mark_output(pool.back());
  graph.mark_output(pool[pool.size() - 2]);
  return graph;
}

/// Every kind beyond the encoder's: biases and a constant broadcast by the builder, every unary
/// function, reductions over inner, outer and several axes, an affine layer norm, and attention's
/// batched products over heads.
Graph every_kind_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {2, 8, 16});
  const TensorId w = graph.weight("w", {16, 16});
  const TensorId b = graph.weight("b", {16});
  const TensorId g = graph.weight("g", {16});
  const TensorId half = *graph.constant("half", {1}, {0.5f});
  const auto binary = [&](const char* name, auto kind, TensorId left, TensorId right) {
    return *broadcasting_binary(graph, name, OpKind{kind}, left, right);
  };
  const TensorId xw = *graph.batch_matmul("xw", x, w);
  const TensorId biased = binary("biased", OpKind::Add{}, xw, b);
  const TensorId halved = binary("halved", OpKind::Mul{}, biased, half);
  const TensorId d = binary("d", OpKind::Sub{}, halved, x);
  const TensorId q = binary("q", OpKind::Div{}, d, half);
  const TensorId m = binary("m", OpKind::Maximum{}, q, x);
  TensorId chain = m;
  for (const UnaryFunction function : {UnaryFunction::Tanh, UnaryFunction::Sigmoid, UnaryFunction::GeluErf,
                                       UnaryFunction::Exp, UnaryFunction::Sqrt, UnaryFunction::Rsqrt, UnaryFunction::Erf,
                                       UnaryFunction::Neg}) {
    chain = *graph.unary(std::string(unary_function_name(function)), function, chain);
  }
  const TensorId r = *graph.unary("r", UnaryFunction::Relu, m);
  const TensorId scaled = *graph.scale("scaled", chain, 3.0f);
  const TensorId mean = *graph.reduce("mean", ReduceFunction::Mean, scaled, {2}, true);
  const TensorId centred = binary("centred", OpKind::Sub{}, scaled, mean);
  const TensorId sum = *graph.reduce("sum", ReduceFunction::Sum, r, {0, 1}, false);
  const TensorId largest = *graph.reduce("largest", ReduceFunction::Max, centred, {1}, false);
  const TensorId norm = *graph.layer_norm("norm", centred, 1e-5f, g, b);
  const TensorId heads = *graph.reshape("heads", norm, {2, 8, 4, 4});
  const TensorId queries = *graph.transpose("queries", heads, {0, 2, 1, 3});
  const TensorId keys = *graph.transpose("keys", heads, {0, 2, 3, 1});
  const TensorId scores = *graph.batch_matmul("scores", queries, keys);
  const TensorId probabilities = *graph.softmax("probabilities", scores, 3);
  graph.mark_output(*graph.batch_matmul("context", probabilities, queries));
  graph.mark_output(sum);
  graph.mark_output(largest);
  return graph;
}

/// A random graph of the kinds beyond the encoder's, on random shapes of rank 1 to 4: two-operand
/// kinds meet weights, constants or reductions of other shapes (broadcast by the builder).
Graph random_kinds_graph(std::uint32_t seed, std::size_t steps) {
  SeededRandom random(seed);
  Graph graph;
  std::vector<TensorId> pool;
  const auto extent = [&] { return std::size_t{1} + random.below(random.below(4) == 0 ? 24 : 6); };
  std::vector<std::size_t> first_shape;
  for (std::size_t axis = 0, rank = 2 + random.below(3); axis < rank; ++axis) first_shape.push_back(extent());
  pool.push_back(graph.input("x", first_shape));
  for (std::size_t step = 0; step < steps; ++step) {
    const TensorId operand = pool[random.index_below(pool.size())];
    const std::vector<std::size_t> shape = graph.tensors[operand].shape;
    const std::size_t rank = shape.size();
    const std::string name = "s" + std::to_string(step);
    std::optional<TensorId> made;
    switch (random.below(7)) {
      case 0: {
        const auto function = static_cast<UnaryFunction>(random.below(9));
        made = random.below(5) == 0 ? *graph.scale(name, operand, 0.75f) : *graph.unary(name, function, operand);
        break;
      }
      case 1: {
        // A partner of a suffix of the shape with some extents 1, a constant or a weight.
        std::vector<std::size_t> partner(shape.begin() + static_cast<std::ptrdiff_t>(random.index_below(rank)), shape.end());
        for (auto& dimension : partner) dimension = random.below(3) == 0 ? 1 : dimension;
        std::size_t count = 1;
        for (const std::size_t dimension : partner) count *= dimension;
        TensorId right = 0;
        if (count <= 8 && random.below(2) == 0) {
          std::vector<float> values(count);
          for (std::size_t i = 0; i < count; ++i) values[i] = 0.25f * static_cast<float>(i + 1);
          right = *graph.constant(name + ".c", partner, values);
        } else {
          right = graph.weight(name + ".w", partner);
        }
        const OpKind kinds[] = {OpKind{OpKind::Add{}}, OpKind{OpKind::Sub{}}, OpKind{OpKind::Mul{}}, OpKind{OpKind::Div{}},
                                OpKind{OpKind::Maximum{}}};
        const bool swap = random.below(2) == 0;
        made = *broadcasting_binary(graph, name, kinds[random.below(5)], swap ? right : operand, swap ? operand : right);
        break;
      }
      case 2: {
        std::vector<std::size_t> axes;
        for (std::size_t axis = 0; axis < rank; ++axis) {
          if (random.below(2) == 0) axes.push_back(axis);
        }
        if (axes.empty()) axes.push_back(random.index_below(rank));
        made = *graph.reduce(name, static_cast<ReduceFunction>(random.below(3)), operand, axes, random.below(2) == 0);
        break;
      }
      case 3: {
        if (rank >= 4) break;
        // A new axis somewhere, and extent-1 axes stretched.
        const std::size_t at = random.index_below(rank + 1);
        std::vector<std::size_t> target;
        std::vector<std::size_t> dimensions;
        for (std::size_t axis = 0; axis <= rank; ++axis) {
          if (axis == at) target.push_back(1 + random.below(3));
          if (axis == rank) break;
          dimensions.push_back(target.size());
          target.push_back(shape[axis] == 1 ? 1 + random.below(4) : shape[axis]);
        }
        made = *graph.broadcast(name, operand, target, dimensions);
        break;
      }
      case 4: {
        if (rank < 3) break;
        std::vector<std::size_t> right_shape(shape.begin(), shape.end() - 2);
        right_shape.push_back(shape.back());
        right_shape.push_back(extent());
        if (random.below(3) == 0) right_shape = {shape.back(), extent()};
        made = *graph.batch_matmul(name, operand, graph.weight(name + ".w", right_shape));
        break;
      }
      case 5: {
        const std::optional<TensorId> gamma =
            random.below(2) == 0 ? std::optional(graph.weight(name + ".gamma", {shape.back()})) : std::nullopt;
        const std::optional<TensorId> beta =
            random.below(2) == 0 ? std::optional(graph.weight(name + ".beta", {shape.back()})) : std::nullopt;
        made = *graph.layer_norm(name, operand, 1e-5f, gamma, beta);
        break;
      }
      default: {
        std::vector<std::size_t> permutation(rank);
        std::iota(permutation.begin(), permutation.end(), std::size_t{0});
        for (std::size_t i = permutation.size(); i > 1; --i) std::swap(permutation[i - 1], permutation[random.index_below(i)]);
        made = *graph.transpose(name, operand, permutation);
        break;
      }
    }
    if (made) pool.push_back(*made);
  }
  graph.mark_output(pool.back());
  graph.mark_output(pool[pool.size() - 2 + (pool.size() == 1 ? 1 : 0)]);
  return graph;
}

/// Every row of the softmax is gathered from the tiles that hold the transpose's columns.
Graph transposed_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {6, 5});
  const TensorId w = graph.weight("w", {5, 7});
  const TensorId y = *graph.matmul("y", x, w);
  const TensorId g = *graph.gelu("g", y);
  const TensorId n = *graph.layer_norm("n", g, 1e-5f);
  const TensorId t = *graph.transpose("t", n, {1, 0});
  graph.mark_output(*graph.softmax("s", t, 1));
  return graph;
}

TEST(Simulator, SmallGraphsComputeTheirEvaluation) {
  const Graph graph = transposed_graph();
  for (const std::uint16_t tiles : std::vector<std::uint16_t>{1, 2, 3, 7, 64, 1472}) {
    Prepared run = prepare(graph, tiles);
    EXPECT_EQ(simulate_findings(graph, run), kClean) << tiles << " tiles";
    EXPECT_EQ(verifier_findings(run), kClean) << tiles << " tiles";
  }
}

TEST(Simulator, EveryKindComputesItsEvaluation) {
  const Graph graph = every_kind_graph();
  for (const std::uint16_t tiles : std::vector<std::uint16_t>{1, 2, 3, 7, 16, 64, 300, 1472}) {
    Prepared run = prepare(graph, tiles);
    EXPECT_EQ(simulate_findings(graph, run), kClean) << tiles << " tiles";
    EXPECT_EQ(verifier_findings(run), kClean) << tiles << " tiles";
  }
}

TEST(Simulator, SeededRandomGraphsOfEveryKindComputeTheirEvaluation) {
  const std::vector<std::uint16_t> tile_counts{1, 2, 3, 5, 16, 64, 300, 1472};
  for (std::uint32_t seed = 1; seed <= 64; ++seed) {
    const Graph graph = random_kinds_graph(seed, 4 + seed % 9);
    const std::uint16_t tiles = tile_counts[seed % tile_counts.size()];
    Prepared run = prepare(graph, tiles);
    EXPECT_EQ(simulate_findings(graph, run), kClean) << "seed " << seed << ", " << tiles << " tiles";
    EXPECT_EQ(verifier_findings(run), kClean) << "seed " << seed << ", " << tiles << " tiles";
  }
}

TEST(Simulator, SeededRandomGraphsComputeTheirEvaluation) {
  const std::vector<std::uint16_t> tile_counts{1, 2, 3, 5, 16, 64, 300, 1472};
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    const Graph graph = random_graph(seed, 4 + seed % 7);
    const std::uint16_t tiles = tile_counts[seed % tile_counts.size()];
    Prepared run = prepare(graph, tiles);
    EXPECT_EQ(simulate_findings(graph, run), kClean) << "seed " << seed << ", " << tiles << " tiles";
    EXPECT_EQ(verifier_findings(run), kClean) << "seed " << seed << ", " << tiles << " tiles";
  }
}

TEST(Simulator, EncoderLayersComputeTheirEvaluation) {
  struct Case {
    EncoderConfig config;
    std::size_t layers;
    std::uint16_t tiles;
  };
  for (const Case& c : {Case{EncoderConfig{}, 1, 64}, Case{EncoderConfig{}, 2, 1472},
                        Case{zarn_compiler_testing::board_encoder_config(), 1, 1472}}) {
    const auto graph = encoder_layers_graph(c.config, c.layers);
    ASSERT_TRUE(graph.has_value());
    Prepared run = prepare(*graph, c.tiles);
    EXPECT_EQ(simulate_findings(*graph, run), kClean) << c.config.hidden << " hidden, " << c.tiles << " tiles";
    EXPECT_EQ(verifier_findings(run), kClean);
  }
}

TEST(Simulator, AProductWhoseFirstKChunkIsSplitAddsEveryPart) {
  // x [256, 512] x w [512, 64] on 2, 4 and 8 tiles: a row block's first K-chunk does not fit the
  // exchange window in one step, so the planner splits it along K, and every part after the first
  // adds into what the earlier parts wrote (accumulating in place, or, summed across tiles, added
  // onto the first partial sum).
  Graph graph;
  const TensorId x = graph.input("x", {256, 512});
  const TensorId w = graph.weight("w", {512, 64});
  graph.mark_output(*graph.matmul("y", x, w));
  for (const std::uint16_t tiles : std::vector<std::uint16_t>{2, 4, 8}) {
    Prepared run = prepare(graph, tiles);
    std::size_t accumulating = 0;
    for (const auto& program : run.programs) {
      for (const auto& step : program.steps) {
        const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
        if (compute != nullptr && compute->command.blocks &&
            (compute->command.blocks->accumulate || compute->command.blocks->step == KernelStep::Add)) {
          ++accumulating;
        }
      }
    }
    EXPECT_GT(accumulating, 0u) << tiles << " tiles";
    EXPECT_EQ(simulate_findings(graph, run), kClean) << tiles << " tiles";
  }
}

// The faults are planted in the programs the simulator runs (and in one case in the schedule they
// are lowered from, which the launch verifier then accepts: it checks the code against the schedule,
// the simulator the result against the evaluation).

Graph planted_graph() {
  Graph graph;
  // K = 2400 runs in chunks, the later accumulating: one tile's x rows (19200 words) are more than
  // a staging window holds, whatever blocks the product takes.
  const TensorId x = graph.input("x", {8, 2400});
  const TensorId w = graph.weight("w", {2400, 8});
  const TensorId y = *graph.matmul("y", x, w);
  graph.mark_output(*graph.layer_norm("n", y, 1e-5f));
  return graph;
}

/// A program step of `run` that `pick` selects, for every tile; applies `change` to the first one.
template <typename Pick, typename Change>
bool change_first_compute(std::vector<LoweredTileProgram>& programs, Pick pick, Change change) {
  for (auto& program : programs) {
    for (auto& step : program.steps) {
      auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
      if (compute != nullptr && compute->command.blocks && pick(*compute->command.blocks)) {
        change(*compute->command.blocks);
        return true;
      }
    }
  }
  return false;
}

bool any_contains(const std::vector<std::string>& findings, std::string_view text) {
  return std::any_of(findings.begin(), findings.end(), [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

Graph product_graph(std::size_t m, std::size_t k, std::size_t n) {
  Graph graph;
  const TensorId x = graph.input("x", {m, k});
  graph.mark_output(*graph.matmul("y", x, graph.weight("w", {k, n})));
  return graph;
}

std::size_t count_steps(const std::vector<LoweredTileProgram>& programs, KernelStep kind) {
  std::size_t count = 0;
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
      if (compute != nullptr && compute->command.blocks && compute->command.blocks->step == kind) ++count;
    }
  }
  return count;
}

TEST(Simulator, ProductsSummedAcrossTilesComputeTheirOrderAndNeverMoveAWeight) {
  // Products with a long K on more tiles than their output has rows: the cost model sums them across
  // tiles, each tile holding its weight block. The programs compute the as-compiled evaluation bit
  // for bit, no exchange moves the weight, and the order is the weight's K-blocks.
  struct Case {
    std::size_t m, k, n;
    std::uint16_t tiles;
  };
  for (const Case c : {Case{8, 1024, 8, 64}, Case{4, 512, 4, 64}, Case{64, 1024, 64, 16}, Case{32, 2048, 32, 4}}) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n) + " on " +
                 std::to_string(c.tiles) + " tiles");
    const Graph graph = product_graph(c.m, c.k, c.n);
    const Prepared run = prepare(graph, c.tiles);
    EXPECT_GT(count_steps(run.programs, KernelStep::Add), 0u);
    for (const auto& phase : run.schedule.phases) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
        for (const auto& transfer : exchange->transfers) EXPECT_NE(transfer.tensor, graph.ops[0].inputs[1]);
      }
    }
    const auto orders = summation_orders(run.schedule, graph);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_GT(orders[0].k_bounds.size(), 2u);
    std::set<std::size_t> starts;
    for (const auto& block : run.schedule.layouts[graph.ops[0].inputs[1]].blocks) starts.insert(block.rect.row_begin);
    starts.insert(c.k);
    EXPECT_EQ(orders[0].k_bounds, std::vector<std::size_t>(starts.begin(), starts.end()));
    EXPECT_EQ(simulate_findings(graph, run), kClean);
    EXPECT_EQ(verifier_findings(run), kClean);
  }
}

TEST(Simulator, CatchesPlantedFaultsInSumsAcrossTiles) {
  const Graph graph = product_graph(64, 1024, 64);
  const Prepared run = prepare(graph, 16);
  ASSERT_EQ(simulate_findings(graph, run), kClean);
  // The first tile's program with at least two add steps, and where they lie.
  const auto adds_of = [](const LoweredTileProgram& program) {
    std::vector<std::size_t> at;
    for (std::size_t index = 0; index < program.steps.size(); ++index) {
      const auto* compute = std::get_if<LoweredTileStep::Compute>(&program.steps[index].value);
      if (compute != nullptr && compute->command.blocks && compute->command.blocks->step == KernelStep::Add) at.push_back(index);
    }
    return at;
  };
  std::size_t tile = 0;
  while (tile < run.programs.size() && adds_of(run.programs[tile]).size() < 2) ++tile;
  ASSERT_LT(tile, run.programs.size());
  const auto adds = adds_of(run.programs[tile]);
  const auto block_of = [](LoweredTileProgram& program, std::size_t index) -> zarn_compiler::LoweredKernelBlocks& {
    return *std::get<LoweredTileStep::Compute>(program.steps[index].value).command.blocks;
  };
  {  // A partial sum added twice.
    auto programs = run.programs;
    programs[tile].steps.insert(programs[tile].steps.begin() + static_cast<std::ptrdiff_t>(adds[0]), programs[tile].steps[adds[0]]);
    EXPECT_TRUE(any_contains(simulate_findings(graph, run, programs), "differ from the host evaluation"));
  }
  {  // A K-block skipped: its partial sum never added.
    auto programs = run.programs;
    programs[tile].steps.erase(programs[tile].steps.begin() + static_cast<std::ptrdiff_t>(adds[0]));
    EXPECT_TRUE(any_contains(simulate_findings(graph, run, programs), "differ from the host evaluation"));
  }
  {  // Two partial sums added in the wrong order: the same sum, rounded otherwise.
    auto programs = run.programs;
    std::swap(block_of(programs[tile], adds[0]).inputs, block_of(programs[tile], adds[1]).inputs);
    EXPECT_TRUE(any_contains(simulate_findings(graph, run, programs), "differ from the host evaluation"));
  }
}

TEST(Simulator, CatchesPlantedFaults) {
  const Graph graph = planted_graph();
  // Three tiles: the matrix product's K runs in chunks that accumulate, and the operands move.
  Prepared run = prepare(graph, 3);
  ASSERT_EQ(simulate_findings(graph, run), kClean);

  {  // A kernel that does not accumulate: a later K-chunk starts its sums at 0.
    auto programs = run.programs;
    ASSERT_TRUE(change_first_compute(programs, [](const auto& blocks) { return blocks.accumulate; },
                                     [](auto& blocks) { blocks.accumulate = false; }));
    EXPECT_TRUE(any_contains(simulate_findings(graph, run, programs), "differ from the host evaluation"));
  }
  {  // A block off by one row: the kernel reads its left operand one row further on.
    auto programs = run.programs;
    ASSERT_TRUE(change_first_compute(programs, [](const auto& blocks) { return blocks.inputs.size() == 2; },
                                     [](auto& blocks) { blocks.inputs[0].address += blocks.inputs[0].row_stride * 4; }));
    EXPECT_NE(simulate_findings(graph, run, programs), kClean);
  }
  {  // A missing launch: every tile skips the first exchange step, so its staging is never written.
    auto programs = run.programs;
    for (auto& program : programs) {
      const auto first = std::find_if(program.steps.begin(), program.steps.end(), [](const LoweredTileStep& step) {
        return std::holds_alternative<LoweredTileStep::Exchange>(step.value);
      });
      ASSERT_NE(first, program.steps.end());
      program.steps.erase(first);
    }
    EXPECT_TRUE(any_contains(simulate_findings(graph, run, programs), "never-written"));
  }
  {  // A run with a wrong offset, planted in the schedule and lowered: the verifier checks the code
     // against the schedule and finds nothing; the simulator finds the wrong result.
    const Graph gathered = transposed_graph();
    Prepared wrong;
    bool planted = false;
    // The first tile count whose plan sends a run from inside a block.
    for (const std::uint16_t tiles : {std::uint16_t{4}, std::uint16_t{5}, std::uint16_t{7}, std::uint16_t{2}}) {
      wrong = prepare(gathered, tiles);
      for (auto& phase : wrong.schedule.phases) {
        auto* exchange = std::get_if<Phase::Exchange>(&phase.value);
        if (exchange == nullptr || planted) continue;
        for (auto& transfer : exchange->transfers) {
          if (transfer.source_offset >= 4) {
            transfer.source_offset -= 4;
            planted = true;
            break;
          }
        }
      }
      if (planted) break;
    }
    ASSERT_TRUE(planted);
    auto exchanges = wrong.schedule.lower_exchanges(zarn_exchange::Topology::k1472());
    ASSERT_TRUE(exchanges.has_value());
    wrong.exchanges = std::move(*exchanges);
    auto programs = assemble_tile_programs(wrong.schedule, wrong.exchanges);
    ASSERT_TRUE(programs.has_value());
    EXPECT_EQ(verifier_findings(wrong), kClean);
    EXPECT_TRUE(any_contains(simulate_findings(gathered, wrong, *programs), "differ from the host evaluation"));
  }
}

/// The schedule's transfers, as (phase, index) pairs.
std::vector<std::pair<std::size_t, std::size_t>> transfer_places(const Schedule& schedule) {
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[phase].value)) {
      for (std::size_t index = 0; index < exchange->transfers.size(); ++index) places.emplace_back(phase, index);
    }
  }
  return places;
}

/// The findings of the programs lowered from `schedule` (a planted copy of `run.schedule`), or the
/// reason the schedule is refused before it runs.
std::vector<std::string> planted_findings(const Graph& graph, const Prepared& run, const Schedule& schedule) {
  auto exchanges = schedule.lower_exchanges(zarn_exchange::Topology::k1472());
  if (!exchanges) return {"lowering: " + to_string(exchanges.error())};
  auto programs = assemble_tile_programs(schedule, *exchanges);
  if (!programs) return {"programs: " + to_string(programs.error())};
  const auto load = zarn_simulate::load_map(graph, schedule);
  if (!load) return {"load map: " + load.error()};
  Prepared planted{schedule, std::move(*exchanges), {}, *load, run.values};
  return simulate_findings(graph, planted, *programs);
}

TEST(Simulator, EverySingleMisplacedOrDroppedTransferOfTheDefaultLayerIsFound) {
  // Thirty sends one word off (the run reads its home copy one word further on, or back where it
  // starts at 0) and thirty dropped transfers, each alone, at seeded places of the default layer's
  // partitioned schedule, run with the default values. A dropped transfer leaves its bytes unwritten
  // in its round: staging left by an earlier round must not pass for them.
  const Graph graph = *encoder_graph(EncoderConfig{});
  const Prepared run = prepare(graph, 64);
  ASSERT_EQ(simulate_findings(graph, run), kClean);
  const auto places = transfer_places(run.schedule);
  ASSERT_GT(places.size(), 30u);
  SeededRandom random(33);
  int misplaced_found = 0;
  int dropped_found = 0;
  for (int trial = 0; trial < 30; ++trial) {
    const auto [phase, index] = places[random.index_below(places.size())];
    Schedule misplaced = run.schedule;
    auto& transfer = std::get<Phase::Exchange>(misplaced.phases[phase].value).transfers[index];
    if (transfer.source_offset >= 4) {
      transfer.source_offset -= 4;
    } else {
      transfer.source_offset += 4;
    }
    const auto misplaced_result = planted_findings(graph, run, misplaced);
    EXPECT_NE(misplaced_result, kClean) << "phase " << phase << ", transfer " << index << " one word off";
    misplaced_found += misplaced_result != kClean ? 1 : 0;

    const auto [drop_phase, drop_index] = places[random.index_below(places.size())];
    Schedule dropped = run.schedule;
    auto& transfers = std::get<Phase::Exchange>(dropped.phases[drop_phase].value).transfers;
    transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(drop_index));
    const auto dropped_result = planted_findings(graph, run, dropped);
    EXPECT_TRUE(any_contains(dropped_result, "never-written"))
        << "phase " << drop_phase << ", transfer " << drop_index << " dropped: " << testing::PrintToString(dropped_result);
    dropped_found += any_contains(dropped_result, "never-written") ? 1 : 0;
  }
  RecordProperty("misplaced_sends_found", misplaced_found);
  RecordProperty("dropped_transfers_read_as_never_written", dropped_found);
  std::printf("misplaced sends found: %d of 30; dropped transfers read as never written: %d of 30\n", misplaced_found,
              dropped_found);
}

TEST(Simulator, OutputsAreComparedByTheirBits) {
  // The same NaN agrees with itself; -0 against +0 is a difference, as any other bit.
  Graph graph;
  const TensorId y = *graph.gelu("y", graph.input("x", {1, 4}));
  graph.mark_output(y);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TensorValues expected{{y, TensorValue{{1, 4}, {nan, 0.0f, 1.0f, -2.5f}}}};
  const zarn_simulate::LoadMap load{{}, {zarn_simulate::LoadBlock{y, 5, 0x58000, BlockRect{0, 1, 0, 4}}}};
  const auto compared = [&](std::vector<float> got) {
    Simulation simulation;
    simulation.outputs[y] = TensorValue{{1, 4}, std::move(got)};
    auto comparisons = zarn_simulate::compare_outputs(graph, load, simulation, expected);
    EXPECT_EQ(comparisons.size(), 1u);
    return std::pair{comparisons.at(0), simulation.findings};
  };
  const auto [same, no_findings] = compared({nan, 0.0f, 1.0f, -2.5f});
  EXPECT_TRUE(same.identical);
  EXPECT_TRUE(no_findings.empty());
  const auto [signed_zero, findings] = compared({nan, -0.0f, 1.0f, -2.5f});
  EXPECT_FALSE(signed_zero.identical);
  EXPECT_EQ(signed_zero.differing, 1u);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].tile, std::optional<std::uint16_t>(5));
  EXPECT_NE(findings[0].message.find("1 elements differ from the host evaluation, the first at row 0, column 1"),
            std::string::npos)
      << findings[0].message;
  const auto [other_nan, nan_findings] = compared({-nan, 0.0f, 1.0f, -2.5f});
  EXPECT_EQ(other_nan.differing, 1u);
}

TEST(Simulator, RefusesSchedulesThatDoNotFitTheirGraph) {
  const Graph graph = planted_graph();
  const Prepared run = prepare(graph, 3);
  const auto problem = [&](auto change) {
    Schedule schedule = run.schedule;
    change(schedule);
    const auto load = zarn_simulate::load_map(graph, schedule);
    return load ? std::string("accepted") : load.error();
  };
  EXPECT_EQ(problem([](Schedule&) {}), "accepted");
  EXPECT_EQ(problem([](Schedule& s) { s.layout = LayoutMode::Size; }),
            "the schedule is not partitioned: only partitioned programs compute the graph");
  EXPECT_NE(problem([](Schedule& s) { s.layouts[0].blocks[0].rect.row_end = 9; }).find("lies outside the tensor's 8 rows"),
            std::string::npos);
  EXPECT_EQ(problem([](Schedule& s) {
              auto& blocks = s.layouts[0].blocks;
              blocks[1].rect.row_begin = blocks[0].rect.row_end - 1;
            }).find("overlap") != std::string::npos,
            true);
  EXPECT_NE(problem([](Schedule& s) {
              for (auto& allocation : s.allocations) {
                if (std::holds_alternative<AllocationKind::ExchangeStaging>(allocation.kind.value)) {
                  allocation.size = 0x8000 + 16;
                  break;
                }
              }
            }).find("outside the exchange window"),
            std::string::npos);
  EXPECT_NE(problem([](Schedule& s) {
              for (auto& phase : s.phases) {
                if (auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
                  exchange->transfers[0].destination_offset = 0x7000;
                  break;
                }
              }
            }).find("outside its staging copy"),
            std::string::npos);
}

}  // namespace
