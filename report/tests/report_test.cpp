// The report writers: names stay text on terminals, in pages and in traces; the trace holds every
// transfer of the lowering.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_exchange/decode.h"
#include "zarn_exchange/disassembly.h"
#include "zarn_exchange/topology.h"
#include "zarn_report/report.h"
#include "zarn_report/safe_text.h"
#include "zarn_report/summary.h"

namespace {

using nlohmann::json;
using zarn_report::terminal_text;

TEST(TerminalText, EscapesWhatATerminalWouldActOn) {
  // Each pair is the raw bytes and the text terminal_text must return; where the two are equal,
  // the input needs no escaping.
  const std::tuple<std::string, std::string> cases[] = {
      {"attention.q_proj", "attention.q_proj"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82 back\\slash", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82 back\\slash"},
      {"\x1b[2J\x1b]0;owned\x07", "\\e[2J\\e]0;owned\\x07"},
      {"line\nforged: ok\r\t", "line\\nforged: ok\\r\\t"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J next\xc2\x85", "csi\\u{009b}2J next\\u{0085}"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xae" "d\xe2\x81\xa6", "a\\u{2028}b\\u{2029}c\\u{202e}d\\u{2066}"},
      {"stray\x80\xff", "stray\\x80\\xff"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"above\xf4\x90\x80\x80", "above\\xf4\\x90\\x80\\x80"},
      // Overlong 3- and 4-byte forms, both surrogate halves, a 5-byte lead: every byte escaped.
      {"slash\xe0\x80\xaf", "slash\\xe0\\x80\\xaf"},
      {"slash\xf0\x80\x80\xaf", "slash\\xf0\\x80\\x80\\xaf"},
      {"low\xed\xbf\xbf", "low\\xed\\xbf\\xbf"},
      {"five\xf8\x88\x80\x80\x80", "five\\xf8\\x88\\x80\\x80\\x80"},
      {"two\xc1\xbf", "two\\xc1\\xbf"},
      // A code point from 0x80 to 0x7FF in three bytes: the C1 control U+009B (CSI) and U+07FF.
      {"csi\xe0\x82\x9b" "2J", "csi\\xe0\\x82\\x9b2J"},
      {"top\xe0\x9f\xbf", "top\\xe0\\x9f\\xbf"},
      // The edges that are valid stay as they are: U+0800, U+D7FF, U+10000, U+10FFFF.
      {"\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
  };
  // is_terminal_safe must hold for exactly the inputs that terminal_text returns unchanged, so the
  // predicate and the escaper agree on every case.
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(terminal_text(name), shown) << shown;
    EXPECT_EQ(zarn_report::is_terminal_safe(name), name == shown) << shown;
  }
}

TEST(Summary, TheEstimateLineNamesComputeAndExchangeCycles) {
  zarn_report::Summary summary;
  // Starts from an empty estimate so the text shows only the fields set here.
  summary.estimate = zarn_compiler::StepEstimate{};
  summary.estimate->compute_cycles = 111;
  summary.estimate->exchange_cycles = 2222;
  summary.estimate->total_cycles = 2333;
  EXPECT_NE(zarn_report::summary_text(summary).find("estimate: 2333 cycles (compute 111, exchange 2222)\n"),
            std::string::npos)
      << zarn_report::summary_text(summary);
  // With the total and exchange cycles unset the line switches to its incomplete form, and the
  // JSON writes the missing exchange count as null.
  summary.estimate->total_cycles.reset();
  summary.estimate->exchange_cycles.reset();
  EXPECT_NE(zarn_report::summary_text(summary).find("estimate: not complete (compute 111 cycles, exchange not lowered)\n"),
            std::string::npos)
      << zarn_report::summary_text(summary);
  const json document = json::parse(zarn_report::summary_json(summary));
  EXPECT_EQ(document["compute_cycles"], 111);
  EXPECT_TRUE(document["exchange_cycles"].is_null());

  // The step bound beside this compilation's traffic, with both ratios.
  summary.estimate->exchange_cycles = 2222;
  summary.estimate->total_cycles = 2333;
  summary.estimate->compute_bound = 100;
  summary.estimate->communication_bound = 50;
  summary.estimate->step_bound = 150;
  // Ratios are kept in hundredths and printed with two decimals, 1555 as 15.55. The set values
  // agree with each other: 2333 / 150 = 15.55, 2333 / 100 = 23.33, and 2333 / max(400, 100) =
  // 5.8325, stored as 583.
  summary.estimate->step_ratio_hundredths = 1555;
  summary.estimate->compute_ratio_hundredths = 2333;
  summary.estimate->exchange_bound = 400;
  summary.estimate->received_words = 25600;
  summary.estimate->weight_words_received = 25000;
  summary.estimate->ratio_hundredths = 583;
  const std::string text = zarn_report::summary_text(summary);
  EXPECT_NE(text.find("communication 50 cycles (the least a tile must receive for the matrix products, whatever the "
                      "plan), step 150 cycles; the estimate is 15.55 times the step bound and 23.33 times the compute "
                      "bound\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("traffic: this compilation's 400 cycles (25600 words received over the tiles, 25000 of them "
                      "weights); the estimate is 5.83 times the larger of it and the compute bound\n"),
            std::string::npos)
      << text;
  const json bounds = json::parse(zarn_report::summary_json(summary));
  EXPECT_EQ(bounds["bounds"]["communication"], 50);
  EXPECT_EQ(bounds["bounds"]["step"], 150);
  EXPECT_EQ(bounds["bounds"]["weight_words_received"], 25000);
  // The JSON carries the ratios as decimal numbers, not as hundredths.
  EXPECT_EQ(bounds["ratio_to_step"], 15.55);
  EXPECT_EQ(bounds["ratio_to_compute"], 23.33);
  EXPECT_EQ(bounds["ratio"], 5.83);
}

TEST(TerminalText, AnyBytesComeOutSafe) {
  // The fixed seed 7 brings back the same 3000 strings of 0 to 11 random bytes on every run, so a
  // failure repeats.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 12, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() % 256);
    const std::string shown = terminal_text(bytes);
    EXPECT_TRUE(zarn_report::is_terminal_safe(shown));
    // Checks directly, beyond the predicate, that no byte below 0x20 and no 0x7f survives.
    for (const char c : shown) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  }
}

TEST(ScriptJson, NamesParseBackAndCannotEndTheScript) {
  const std::string names[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "</style>", "</SCRIPT >",
                               "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "'single' \"double\" \\ <!-- & >",
                               std::string("ctl\x01\x1f\0", 6)};
  // Each name must lose every '<', '>', '&' and line separator byte, yet parse back to exactly the
  // original, so these characters are escaped rather than dropped. The last name is built with
  // length 6 so its trailing NUL byte is kept.
  for (const auto& name : names) {
    std::string literal;
    zarn_report::append_script_json_string(literal, name);
    EXPECT_EQ(literal.find('<'), std::string::npos) << literal;
    EXPECT_EQ(literal.find('>'), std::string::npos) << literal;
    EXPECT_EQ(literal.find('&'), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos) << literal;
    EXPECT_EQ(json::parse(literal).get<std::string>(), name);
  }
  // Bytes that are not UTF-8 become U+FFFD, one per byte, in the report's script data too.
  const std::tuple<std::string, std::string> invalid_cases[] = {
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"a\xe0\x80\xaf" "b", "\"a\\ufffd\\ufffd\\ufffdb\""},
      {"a\xf0\x80\x80\xaf" "b", "\"a\\ufffd\\ufffd\\ufffd\\ufffdb\""},
      {"a\xed\xa0\x80" "b", "\"a\\ufffd\\ufffd\\ufffdb\""},
      {"a\xed\xbf\xbf" "b", "\"a\\ufffd\\ufffd\\ufffdb\""},
      {"a\xf4\x90\x80\x80" "b", "\"a\\ufffd\\ufffd\\ufffd\\ufffdb\""},
      {"a\xf4\x8f\xbf\xbf" "b", "\"a\xf4\x8f\xbf\xbf" "b\""},
  };
  // The written literal is compared byte for byte, quotes included; the last case must come out
  // unchanged.
  for (const auto& [name, literal] : invalid_cases) {
    std::string written;
    zarn_report::append_script_json_string(written, name);
    EXPECT_EQ(written, literal);
  }
  // The markup characters and both kinds of quote become entities.
  EXPECT_EQ(zarn_report::html_text("<a href=\"x\" title='y'>&</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
}

/// A compiled and lowered encoder layer that the report functions borrow from.
struct Compiled {
  // Owns every object a ReportSource built by source() points at, so the Compiled must stay alive
  // and in place while that source is used.
  zarn_compiler::Graph graph;
  zarn_compiler::Schedule schedule;
  std::vector<zarn_compiler::LoweredExchangePhase> exchanges;
  zarn_compiler::CompilerOptions options;

  zarn_report::ReportSource source(std::string title) const {
    // The last field is the failure text, which the page data reports as "failure" (see the test
    // without graph or lowering).
    return zarn_report::ReportSource{std::move(title), &graph, &schedule, options, &exchanges, ""};
  }
};

/// The default encoder layer, with every name replaced by a hostile one when `hostile` is set.
Compiled compiled_encoder(bool hostile, zarn_compiler::LayoutMode layout = zarn_compiler::LayoutMode::Size) {
  // Options come first because compile reads the layout set here.
  Compiled compiled;
  compiled.options.layout = layout;
  compiled.graph = zarn_compiler::encoder_graph({}).value();
  if (hostile) {
    const std::string names[] = {"<script>window.injected=1</script>", "\"><img src=x onerror=alert(1)>", "</style>",
                                 "</script><b>", "line\xe2\x80\xa8" "break", "'single' \"double\"",
                                 "\x1b]0;title\x07\x1b[2J"};
    // Names cycle through the seven by id and end with the id, so every tensor name is distinct.
    // Ops start three entries further on, so tensor n and op n get different bases.
    for (auto& tensor : compiled.graph.tensors) tensor.name = names[tensor.id % 7] + std::to_string(tensor.id);
    for (auto& op : compiled.graph.ops) op.name = names[(op.id + 3) % 7] + "op" + std::to_string(op.id);
  }
  // Compiled for the chosen layout, then lowered for the 1472-tile topology that the trace and
  // page tests also use.
  compiled.schedule = zarn_compiler::compile(compiled.graph, compiled.options).value();
  compiled.exchanges = compiled.schedule.lower_exchanges(zarn_exchange::Topology::k1472()).value();
  return compiled;
}

TEST(Summary, PerOperationFiguresAddUpToTheStep) {
  // Every phase belongs to one operation (a compute phase, and the launches just before it), so the
  // operations' cycles are the estimate, their words the words received, their rounds and launches
  // the phases; names are escaped in the text.
  const Compiled compiled = compiled_encoder(true, zarn_compiler::LayoutMode::Partitioned);
  const zarn_report::Summary summary = zarn_report::summarize(compiled.source("layer"));
  // ASSERT, not EXPECT, because both the estimate and its total are dereferenced below.
  ASSERT_TRUE(summary.estimate && summary.estimate->total_cycles);
  ASSERT_EQ(summary.operations.size(), compiled.graph.ops.size());
  std::uint64_t cycles = 0;
  std::uint64_t words = 0;
  std::uint64_t weights = 0;
  std::size_t phases = 0;
  for (const auto& operation : summary.operations) {
    // value() requires every operation to have its exchange and compute cycles and its weight
    // words for the sums to be formed.
    cycles += operation.exchange_cycles.value() + operation.compute_cycles.value();
    words += operation.received_words;
    weights += operation.weight_words_received.value();
    phases += operation.rounds + operation.launches;
    EXPECT_EQ(operation.name, compiled.graph.ops[operation.op].name);
    const auto& blocks = compiled.schedule.layouts[compiled.graph.ops[operation.op].output].blocks;
    // An operation's block count is the number of blocks in its output tensor's layout.
    EXPECT_EQ(operation.blocks, blocks.size());
  }
  EXPECT_EQ(cycles, *summary.estimate->total_cycles);
  EXPECT_EQ(words, summary.estimate->received_words);
  EXPECT_EQ(weights, summary.estimate->weight_words_received.value());
  EXPECT_EQ(phases, compiled.schedule.phases.size());
  const std::string text = zarn_report::summary_text(summary);
  std::size_t lines = 0;
  // Splits the text at each newline and checks every line on its own.
  for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    EXPECT_TRUE(zarn_report::is_terminal_safe(text.substr(at, end - at))) << text.substr(at, end - at);
    ++lines;
  }
  // There are more lines than operations, so the per-operation lines come with at least one more.
  EXPECT_GT(lines, summary.operations.size());
  // The text lists operation 13 on an indented line.
  EXPECT_NE(text.find("  op 13 "), std::string::npos) << text;
  const json document = json::parse(zarn_report::summary_json(summary));
  ASSERT_EQ(document["per_operation"].size(), summary.operations.size());
  // The JSON keeps the raw hostile name that the text escapes, and operation 13 is a matrix
  // product.
  EXPECT_EQ(document["per_operation"][13]["name"], compiled.graph.ops[13].name);
  EXPECT_EQ(document["per_operation"][13]["kind"], "matmul");
  EXPECT_EQ(document["per_operation"][13]["received_words"], summary.operations[13].received_words);
}

TEST(Summary, EachProductsStrategyPinnedGivesTheSameSchedule) {
  // What the summary names as each product's strategy is what --strategy pins: pinning every one of
  // them compiles the same schedule, and the text and JSON name them.
  const Compiled compiled = compiled_encoder(false, zarn_compiler::LayoutMode::Partitioned);
  const zarn_report::Summary summary = zarn_report::summarize(compiled.source("layer"));
  zarn_compiler::CompilerOptions pinned = compiled.options;
  std::set<std::string> kinds;
  // Operations that are not matrix products have an empty strategy. Each product's strategy must
  // parse back with parse_product_strategy, and the text before ':' is its kind.
  for (const auto& operation : summary.operations) {
    if (operation.kind != "matmul") {
      EXPECT_EQ(operation.strategy, "");
      continue;
    }
    const auto strategy = zarn_compiler::parse_product_strategy(operation.strategy);
    ASSERT_TRUE(strategy.has_value()) << operation.name << ": " << operation.strategy;
    kinds.insert(operation.strategy.substr(0, operation.strategy.find(':')));
    // A product whose output another product reads as its right operand takes the blocks that
    // product wants; it is not pinned.
    const bool feeds_right = std::any_of(compiled.graph.ops.begin(), compiled.graph.ops.end(), [&](const auto& op) {
      return op.inputs.size() == 2 && op.inputs[1] == compiled.graph.ops[operation.op].output &&
             std::holds_alternative<zarn_compiler::OpKind::MatMul>(op.kind.value);
    });
    // A product whose output some product takes as its second input is left unpinned; every other
    // product is pinned to the strategy the summary named.
    if (!feeds_right) pinned.strategies.push_back({operation.name, *strategy});
  }
  // The encoder's products use both kinds, gather and split.
  EXPECT_EQ(kinds, (std::set<std::string>{"gather", "split"}));
  const auto again = zarn_compiler::compile(compiled.graph, pinned).value();
  // Pinning every strategy must change neither the layouts nor the phases.
  EXPECT_EQ(again.layouts, compiled.schedule.layouts);
  EXPECT_EQ(again.phases, compiled.schedule.phases);
  EXPECT_NE(zarn_report::summary_text(summary).find("strategy split:"), std::string::npos);
  const json document = json::parse(zarn_report::summary_json(summary));
  EXPECT_EQ(document["per_operation"][13]["strategy"], summary.operations[13].strategy);
  // Operation 0 is not a product, so its empty strategy is written as null in the JSON.
  EXPECT_TRUE(document["per_operation"][0]["strategy"].is_null());
}

// Counts matches that may overlap, since each search resumes one byte past the last match's start:
// "aa" occurs three times in "aaaa".
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(HtmlReport, HostileNamesStayInsideTheData) {
  const Compiled compiled = compiled_encoder(true);
  // The title is hostile too and goes through the same escaping as the names.
  const std::string html = zarn_report::html_report(compiled.source("<title></title><script>x</script>"));
  // Exactly the page's own two scripts (the data and the program) and its one style element.
  EXPECT_EQ(occurrences(html, "<script"), 2u);
  EXPECT_EQ(occurrences(html, "</script"), 2u);
  EXPECT_EQ(occurrences(html, "</style"), 1u);
  EXPECT_EQ(occurrences(html, "<img"), 0u);
  EXPECT_EQ(occurrences(html, "\xe2\x80\xa8"), 0u);
  EXPECT_NE(html.find("<title>zarn report: &lt;title&gt;&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;</title>"),
            std::string::npos);
  // The page carries a Content-Security-Policy with default-src 'none' that admits scripts by
  // sha256 hash.
  EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'; script-src 'sha256-"), std::string::npos);
  // The title bar shows a title's controls and line separators escaped, as the terminal does.
  const std::string titled = zarn_report::html_report(compiled.source("a\xe2\x80\xa8" "b\x1b[2J"));
  EXPECT_NE(titled.find("<title>zarn report: a\\u{2028}b\\e[2J</title>"), std::string::npos);
  EXPECT_EQ(occurrences(titled, "\xe2\x80\xa8"), 0u);
  // The data parses back to the names as they are.
  const std::string open = "<script type=\"application/json\" id=\"zarn-data\">";
  // The data is the text between the JSON script's opening tag and the next "</script>"; the
  // counts above show that no name could end it early.
  const auto begin = html.find(open) + open.size();
  const auto data = json::parse(html.substr(begin, html.find("</script>", begin) - begin));
  ASSERT_EQ(data["tensors"].size(), compiled.graph.tensors.size());
  // tensors and ops are arrays indexed by id, and each entry's first element is the name.
  for (const auto& tensor : compiled.graph.tensors) EXPECT_EQ(data["tensors"][tensor.id][0], tensor.name);
  for (const auto& op : compiled.graph.ops) EXPECT_EQ(data["ops"][op.id][0], op.name);
  // The default encoder laid out by size lowers two exchange phases.
  EXPECT_EQ(data["exchanges"].size(), 2u);
}

/// The page's data.
json page_data(const std::string& html) {
  // Extracts the JSON between the data script's opening tag and the next "</script>", as
  // HostileNamesStayInsideTheData does.
  const std::string open = "<script type=\"application/json\" id=\"zarn-data\">";
  const auto begin = html.find(open) + open.size();
  return json::parse(html.substr(begin, html.find("</script>", begin) - begin));
}

/// The allocation runs expanded as the page expands them: tile, tensor, address, size, from, until,
/// staging phase (-1 for home).
std::vector<std::vector<std::int64_t>> expanded_allocations(const json& data) {
  // Each run is nine numbers: the seven allocation fields, then a count and a tile step. The run
  // 10, 3, 64, 32, 0, 5, -1, 4, 2 expands to four allocations on tiles 10, 12, 14 and 16, the
  // other fields repeated. A trailing run shorter than nine numbers is ignored.
  const auto& runs = data["allocation_runs"];
  std::vector<std::vector<std::int64_t>> expanded;
  for (std::size_t r = 0; r + 8 < runs.size(); r += 9) {
    for (std::int64_t k = 0; k < runs[r + 7].get<std::int64_t>(); ++k) {
      expanded.push_back({runs[r].get<std::int64_t>() + k * runs[r + 8].get<std::int64_t>(), runs[r + 1], runs[r + 2],
                          runs[r + 3], runs[r + 4], runs[r + 5], runs[r + 6]});
    }
  }
  return expanded;
}

std::vector<std::int64_t> allocation_fields(const zarn_compiler::Allocation& a) {
  // Staging allocations give their exchange phase and every other kind gives -1, the page's
  // encoding for home copies.
  const auto* staging = std::get_if<zarn_compiler::AllocationKind::ExchangeStaging>(&a.kind.value);
  // Same field order as the expanded runs, so the two vectors compare directly.
  return {a.tile, static_cast<std::int64_t>(a.tensor), a.address, a.size, static_cast<std::int64_t>(a.live_from),
          static_cast<std::int64_t>(a.live_until), staging == nullptr ? -1 : static_cast<std::int64_t>(staging->phase)};
}

TEST(HtmlReport, AllocationRunsExpandToEveryAllocationInOrder) {
  // By size, runs cover consecutive tiles; partitioned, a phase's staging copies lie on tiles a fixed
  // step apart. Either way the runs expand to the allocations, in order, field by field.
  for (const auto layout : {zarn_compiler::LayoutMode::Size, zarn_compiler::LayoutMode::Partitioned}) {
    const Compiled compiled = compiled_encoder(false, layout);
    const auto data = page_data(zarn_report::html_report(compiled.source("encoder")));
    const auto expanded = expanded_allocations(data);
    // Compact: by size a run covers a tensor's tiles; partitioned, two or more staging copies each.
    EXPECT_LT(data["allocation_runs"].size() / 9,
              compiled.schedule.allocations.size() / (layout == zarn_compiler::LayoutMode::Size ? 10 : 2));
    // The expansion must have exactly one entry per allocation before they are compared one by
    // one.
    ASSERT_EQ(expanded.size(), compiled.schedule.allocations.size());
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      // Order matters: entry i of the expansion must be allocation i.
      ASSERT_EQ(expanded[i], allocation_fields(compiled.schedule.allocations[i])) << "allocation " << i;
    }
    // Under the default budgets no staging copies are left out, which the page marks with -1.
    EXPECT_EQ(data["staging_from"], -1);
  }
}

TEST(HtmlReport, StagingCopiesPastTheBudgetAreLeftOutPhaseByPhase) {
  // The first exchange phases keep their staging copies, later ones none; home copies, the counts and
  // each window's most use stay whole.
  const Compiled compiled = compiled_encoder(false, zarn_compiler::LayoutMode::Partitioned);
  auto source = compiled.source("encoder");
  // A budget of 4000 staging copies forces some phases' copies out of the page.
  source.budgets.html_staging_copies = 4000;
  const auto data = page_data(zarn_report::html_report(source));
  // staging_from is the first exchange phase whose staging copies are dropped; greater than 0
  // means at least phase 0 kept its copies.
  const std::int64_t staging_from = data["staging_from"];
  ASSERT_GT(staging_from, 0);
  std::vector<std::vector<std::int64_t>> kept;
  std::size_t home = 0;
  std::size_t staging = 0;
  std::int64_t data_use = 0;
  std::int64_t exchange_use = 0;
  for (const auto& allocation : compiled.schedule.allocations) {
    auto fields = allocation_fields(allocation);
    // Address plus size is where the allocation ends.
    const std::int64_t end = fields[2] + fields[3];
    // Home copies (phase -1) count toward the data window and staging copies toward the exchange
    // window. Each window's use is the highest end above its base.
    if (fields[6] < 0) {
      ++home;
      data_use = std::max(data_use, end - static_cast<std::int64_t>(compiled.options.data_base));
    } else {
      ++staging;
      exchange_use = std::max(exchange_use, end - static_cast<std::int64_t>(compiled.options.exchange_base));
    }
    // Home copies always pass, since -1 is below staging_from; staging copies pass only for phases
    // before it.
    if (fields[6] < staging_from) kept.push_back(std::move(fields));
  }
  EXPECT_EQ(expanded_allocations(data), kept);
  EXPECT_LT(kept.size(), compiled.schedule.allocations.size());
  // More kept than home copies means some staging copies survived.
  EXPECT_GT(kept.size(), home);
  // The counts and window use cover every allocation, including the dropped ones.
  EXPECT_EQ(data["allocation_counts"], json::array({home, staging}));
  EXPECT_EQ(data["window_use"][0], data_use);
  EXPECT_EQ(data["window_use"][2], exchange_use);
}

TEST(HtmlReport, CompactDataExpandsToEveryProgram) {
  // Each program's line indexes give its disassembly exactly.
  const Compiled compiled = compiled_encoder(false);
  const auto data = page_data(zarn_report::html_report(compiled.source("encoder")));
  // Tile names for the topology, used when formatting the disassembly.
  const auto names = zarn_exchange::PhysicalTileNames::of(zarn_exchange::Topology::k1472());
  std::size_t programs = 0;
  for (const auto& phase : data["exchanges"]) {
    const auto lowered = std::find_if(compiled.exchanges.begin(), compiled.exchanges.end(),
                                      [&](const auto& l) { return l.phase == phase["phase"].get<std::size_t>(); });
    ASSERT_NE(lowered, compiled.exchanges.end());
    for (const auto& tile : phase["tiles"]) {
      const auto number = tile["tile"].get<std::uint16_t>();
      // A program is the shared header plus lines looked up by index in the page's
      // disassembly_lines table.
      std::string text = data["disassembly_header"].get<std::string>() + "\n";
      for (const auto& line : tile["disassembly"]) text += data["disassembly_lines"][line.get<std::size_t>()].get<std::string>() + "\n";
      const auto& words = lowered->epochs.front().tile_rows.at(number);
      // Only the first epoch's program is compared, disassembled with the tile's physical number
      // from logical_to_physical.
      EXPECT_EQ(text, zarn_exchange::format_disassembly(
                          zarn_exchange::disassemble_program(words, zarn_exchange::Topology::k1472().logical_to_physical[number], names)));
      ++programs;
    }
  }
  // Guards against an empty exchange list passing trivially.
  EXPECT_GT(programs, 0u);
}

TEST(HtmlReport, WithoutGraphOrLoweringTheReportStillForms) {
  const Compiled compiled = compiled_encoder(false);
  // No graph, no options, no lowering, and a failure message.
  zarn_report::ReportSource source{"schedule.json", nullptr, &compiled.schedule, std::nullopt, nullptr, "lowering failed"};
  const std::string html = zarn_report::html_report(source);
  const std::string open = "id=\"zarn-data\">";
  const auto begin = html.find(open) + open.size();
  const auto data = json::parse(html.substr(begin, html.find("</script>", begin) - begin));
  // What needs the graph or the lowering is null, and the failure text passes through. The phases
  // still come from the schedule alone.
  EXPECT_TRUE(data["tensors"].is_null());
  EXPECT_TRUE(data["exchanges"].is_null());
  EXPECT_TRUE(data["windows"].is_null());
  EXPECT_EQ(data["failure"], "lowering failed");
  EXPECT_EQ(data["phases"].size(), compiled.schedule.phases.size());
}

TEST(ChromeTrace, EveryTransferIsOneSendAndOneReceivePerDestination) {
  // Run with plain and with hostile names, so quotes and controls in names must still leave valid
  // JSON.
  for (const bool hostile : {false, true}) {
    const Compiled compiled = compiled_encoder(hostile);
    const auto trace = json::parse(zarn_report::chrome_trace(compiled.source("encoder")));
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> receives;  // (phase, tile, source)
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::set<std::uint64_t>> sends;
    std::size_t receive_events = 0;
    for (const auto& event : trace["traceEvents"]) {
      ASSERT_TRUE(event["name"].is_string());
      ASSERT_TRUE(event["pid"].is_number_unsigned());
      const std::string phase_kind = event["ph"];
      // Metadata events are skipped; every other event must be a complete event with unsigned
      // start and duration.
      if (phase_kind == "M") continue;
      ASSERT_EQ(phase_kind, "X");
      ASSERT_TRUE(event["ts"].is_number_unsigned() && event["dur"].is_number_unsigned() && event["tid"].is_number());
      // pid 0 is the phase track, and any other pid is exchange phase pid - 1.
      if (event["pid"] == 0) continue;
      const std::uint64_t phase = event["pid"].get<std::uint64_t>() - 1;
      const auto& args = event["args"];
      const std::string tensor = args["tensor"];
      // A transfer's duration equals its words.
      EXPECT_EQ(args["words"], event["dur"]);
      if (event["cat"] == "send") {
        for (const auto& destination : args["destination_tiles"]) {
          const auto key = std::make_tuple(phase, event["tid"].get<std::uint64_t>(), tensor);
          // Sends are grouped by phase, sending tile and tensor. A destination already in its
          // group fails the insert, so no group names a destination twice.
          EXPECT_TRUE(sends[key].insert(destination.get<std::uint64_t>()).second);
        }
      } else {
        ASSERT_EQ(event["cat"], "receive");
        ++receive_events;
        // The key joins the tensor with dump() of source_tile, the number or "null", so a receive
        // without a source cannot match any transfer.
        receives.insert({phase, event["tid"].get<std::uint64_t>(), tensor + "@" + args["source_tile"].dump()});
      }
    }
    std::size_t transfers = 0;
    for (std::size_t phase = 0; phase < compiled.schedule.phases.size(); ++phase) {
      const auto* exchange = std::get_if<zarn_compiler::Phase::Exchange>(&compiled.schedule.phases[phase].value);
      if (exchange == nullptr) continue;
      // Every scheduled transfer must have its receive on the destination tile and its destination
      // listed in a send from the source tile.
      for (const auto& transfer : exchange->transfers) {
        ++transfers;
        const std::string tensor = compiled.graph.tensors[transfer.tensor].name;
        EXPECT_TRUE(receives.contains({phase, transfer.destination_tile, tensor + "@" + std::to_string(transfer.source_tile)}));
        const auto key = std::make_tuple(phase, std::uint64_t{transfer.source_tile}, tensor);
        EXPECT_TRUE(sends[key].contains(transfer.destination_tile));
      }
    }
    // The counts rule out extra events: there are as many receive events, and as many send
    // destinations in all, as transfers.
    EXPECT_EQ(receive_events, transfers);
    std::size_t destinations = 0;
    for (const auto& [key, tiles] : sends) destinations += tiles.size();
    EXPECT_EQ(destinations, transfers);
  }
}

TEST(ChromeTrace, EventsStartAtTheirPhasePlusTheirLaunchCycleAndNameTheirSources) {
  // Against the programs read word by word: every send and receive of every tile, at the phase's
  // start on the phase track plus the cycle its program performs it, and every receive's source.
  const Compiled compiled = compiled_encoder(false);
  const auto topology = zarn_exchange::Topology::k1472();
  const auto trace = json::parse(zarn_report::chrome_trace(compiled.source("encoder")));
  // Phase starts are read from the phase track, keyed by each event's phase argument.
  std::map<std::uint64_t, std::uint64_t> phase_start;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X" && event["pid"] == 0) phase_start[event["args"]["phase"].get<std::uint64_t>()] = event["ts"];
  }
  // (phase, tile) -> (kind, launch cycle, words, source physical tile or 0 for a send)
  using Event = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::multiset<Event>> traced;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] != "X" || event["pid"] == 0) continue;
    const std::uint64_t phase = event["pid"].get<std::uint64_t>() - 1;
    const auto& args = event["args"];
    const std::uint64_t cycle = args["launch_cycle"];
    // A launch event starts at its phase's start plus its launch cycle.
    EXPECT_EQ(event["ts"].get<std::uint64_t>(), phase_start.at(phase) + cycle) << event.dump();
    std::uint64_t source = 0;
    if (event["cat"] == "receive") {
      source = args["source_physical"];
      ASSERT_TRUE(args["source_tile"].is_number_unsigned()) << event.dump();
      // The logical source tile must map to the reported physical one through the topology.
      EXPECT_EQ(topology.logical_to_physical[args["source_tile"].get<std::size_t>()], source) << event.dump();
    }
    // A multiset keeps repeated events whose fields are all equal.
    traced[{phase, event["tid"].get<std::uint64_t>()}].insert({event["cat"], cycle, args["words"], source});
  }
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::multiset<Event>> programmed;
  for (const auto& phase : compiled.exchanges) {
    for (const auto& epoch : phase.epochs) {
      for (const auto& [tile, words] : epoch.tile_rows) {
        // Expected events are read from every epoch's program word by word; sends get source 0 as
        // in the traced map.
        const auto events = zarn_exchange::read_program(words, topology.logical_to_physical[tile]);
        auto& expected = programmed[{phase.phase, tile}];
        for (const auto& send : events.sends) expected.insert({"send", send.cycle, send.count, 0});
        for (const auto& receive : events.receives) {
          expected.insert({"receive", receive.cycle, receive.count, receive.source_physical});
        }
      }
    }
  }
  EXPECT_FALSE(programmed.empty());
  // Equal maps mean the same tiles in the same phases, with the same events on each.
  EXPECT_EQ(traced, programmed);
}

TEST(ChromeTrace, ComputePhasesLastTheirEstimateWhereTheCostModelHasOne) {
  for (const auto layout : {zarn_compiler::LayoutMode::Size, zarn_compiler::LayoutMode::Partitioned}) {
    const Compiled compiled = compiled_encoder(false, layout);
    // The estimate comes from the default cost model.
    const auto estimate = zarn_compiler::estimate_step(compiled.schedule, &compiled.graph, &compiled.exchanges, {}).value();
    const auto trace = json::parse(zarn_report::chrome_trace(compiled.source("encoder")));
    std::uint64_t start = 0;
    std::size_t phases = 0;
    for (const auto& event : trace["traceEvents"]) {
      if (event["ph"] != "X" || event["pid"] != 0) continue;
      const auto phase = event["args"]["phase"].get<std::size_t>();
      // Phase track events must come in phase order, one per phase.
      ASSERT_EQ(phase, phases++);
      const auto& expected = estimate.phases.at(phase);
      EXPECT_EQ(event["ts"].get<std::uint64_t>(), start);
      // By size no compute phase is modelled, so those are untimed and drawn 100 units long;
      // partitioned, every phase is modelled.
      const bool modelled = layout == zarn_compiler::LayoutMode::Partitioned || expected.exchange;
      EXPECT_EQ(event["args"]["timed"], modelled);
      if (modelled) {
        // A zero-cycle estimate is still drawn 1 unit long.
        EXPECT_EQ(event["dur"].get<std::uint64_t>(), std::max<std::uint64_t>(expected.cycles.value(), 1)) << phase;
      } else {
        EXPECT_EQ(event["dur"], 100) << phase;
      }
      if (!expected.exchange && modelled) {
        EXPECT_EQ(event["args"]["cycles"], expected.cycles.value());
        EXPECT_EQ(event["args"]["slowest_tile"], expected.slowest_tile.value());
      }
      // Each phase must start where the previous one ended.
      start += event["dur"].get<std::uint64_t>();
    }
    EXPECT_EQ(phases, compiled.schedule.phases.size());
  }
}

// A partitioned board layer has 638 launches over all tiles: the pictures keep the programs of the
// first ones whole and say, for the others, that theirs are not there, instead of growing to some
// 170 MB each.
TEST(Pictures, LaunchesPastTheBudgetSayTheirProgramsAreLeftOut) {
  Compiled compiled;
  compiled.graph = zarn_compiler::encoder_graph(
                       {.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072})
                       .value();
  // The full board of 1472 tiles, partitioned, gives enough launches to pass both budgets.
  compiled.options.tile_count = 1472;
  compiled.options.layout = zarn_compiler::LayoutMode::Partitioned;
  compiled.schedule = zarn_compiler::compile(compiled.graph, compiled.options).value();
  compiled.exchanges = compiled.schedule.lower_exchanges(zarn_exchange::Topology::k1472()).value();
  const auto source = compiled.source("board, partitioned");

  const std::string trace_text = zarn_report::chrome_trace(source);
  // 70 << 20 is 70 MiB.
  EXPECT_LT(trace_text.size(), std::size_t{70} << 20);
  const auto trace = json::parse(trace_text);
  std::set<std::uint64_t> with_events;
  std::set<std::uint64_t> left_out;
  for (const auto& event : trace["traceEvents"]) {
    const std::uint64_t pid = event["pid"];
    if (pid == 0) continue;
    // An X event under a non-zero pid marks a phase whose events were kept; a process name ending
    // in the omission note marks one left out.
    if (event["ph"] == "X") with_events.insert(pid - 1);
    if (event["name"] == "process_name") {
      const std::string name = event["args"]["name"];
      if (name.ends_with("; its sends and receives are not in this trace)")) left_out.insert(pid - 1);
    }
  }
  // The two sets together count every lowered exchange phase once.
  EXPECT_EQ(with_events.size() + left_out.size(), compiled.exchanges.size());
  EXPECT_FALSE(left_out.empty());
  EXPECT_FALSE(with_events.empty());
  // The budget is checked phase by phase in order, so every kept phase comes before every omitted
  // one.
  EXPECT_LT(*with_events.rbegin(), *left_out.begin());  // the first launches are the ones kept

  const std::string page = zarn_report::html_report(source);
  // 16 << 20 is 16 MiB.
  EXPECT_LT(page.size(), std::size_t{16} << 20);
  const auto begin = page.find("<script type=\"application/json\" id=\"zarn-data\">");
  ASSERT_NE(begin, std::string::npos);
  // The data starts just past the tag's closing '>'.
  const auto start = page.find('>', begin) + 1;
  const auto data = json::parse(page.substr(start, page.find("</script>", start) - start));
  std::size_t kept = 0;
  for (const auto& launch : data["exchanges"]) {
    // An omitted launch has no tiles in the page but still reports its words.
    if (launch["omitted"] == 1) {
      EXPECT_TRUE(launch["tiles"].empty());
    } else {
      ++kept;
      EXPECT_FALSE(launch["tiles"].empty());
    }
    EXPECT_GT(launch["words"].get<std::uint64_t>(), 0u);
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, data["exchanges"].size());
}

}  // namespace
