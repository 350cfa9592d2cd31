// Fuzz target: any bytes as tensor and operation names (and the title) through the report writers.
//
// The input is split at zero bytes into names, given in turn to the default encoder layer's tensors and
// operations (each suffixed with its index, so they stay distinct), of a 16-tile compilation. Required: the HTML report holds
// exactly the page's own script, style and title elements, whatever the names; its data has no `<`,
// `>`, `&`, U+2028 or U+2029 and parses back to the names (with invalid UTF-8 as U+FFFD); the trace is
// valid JSON; and a name made safe for the terminal holds no control byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_exchange/topology.h"
#include "zarn_report/report.h"
#include "zarn_report/safe_text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Compiled {
  zarn_compiler::Graph graph;
  zarn_compiler::Schedule schedule;
  std::vector<zarn_compiler::LoweredExchangePhase> exchanges;
};

const Compiled& compiled() {
  static const Compiled made = [] {
    Compiled result;
    result.graph = zarn_compiler::encoder_graph({}).value();
    // 16 tiles keep each input fast and still make both exchange phases.
    result.schedule = zarn_compiler::compile(result.graph, zarn_compiler::CompilerOptions{.tile_count = 16}).value();
    result.exchanges = result.schedule.lower_exchanges(zarn_exchange::Topology::k1472()).value();
    return result;
  }();
  return made;
}

/// `text` in lower case (ASCII letters only, as HTML tag names fold).
std::string folded(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

/// What a name becomes in the data: invalid UTF-8 bytes as U+FFFD, the rest as it is.
std::string as_decoded(const std::string& name) {
  std::string literal;
  zarn_report::append_script_json_string(literal, name);
  return nlohmann::json::parse(literal).get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names(1);
  for (std::size_t index = 0; index < size; ++index) {
    if (data[index] == 0) {
      names.emplace_back();
    } else {
      names.back() += static_cast<char>(data[index]);
    }
  }
  const Compiled& base = compiled();
  zarn_compiler::Graph graph = base.graph;
  std::size_t next = 0;
  for (auto& tensor : graph.tensors) tensor.name = names[next++ % names.size()] + std::to_string(tensor.id);
  for (auto& op : graph.ops) op.name = names[next++ % names.size()] + "op" + std::to_string(op.id);

  const zarn_report::ReportSource source{names.front(), &graph, &base.schedule,
                                         zarn_compiler::CompilerOptions{.tile_count = 16},
                                         &base.exchanges, names.back()};
  const std::string html = zarn_report::html_report(source);
  const std::string lower = folded(html);
  require(count(lower, "<script") == 2 && count(lower, "</script") == 2);
  require(count(lower, "<style") == 1 && count(lower, "</style") == 1);
  require(count(lower, "<title") == 1 && count(lower, "</title") == 1);
  require(count(lower, "<img") == 0 && count(lower, "<!--") == 0);
  require(html.find("\xe2\x80\xa8") == std::string::npos && html.find("\xe2\x80\xa9") == std::string::npos);
  const std::string open = "<script type=\"application/json\" id=\"zarn-data\">";
  const auto begin = html.find(open);
  require(begin != std::string::npos);
  const auto end = html.find("</script>", begin);
  const std::string json_text = html.substr(begin + open.size(), end - begin - open.size());
  require(json_text.find_first_of("<>&") == std::string::npos);
  const auto document = nlohmann::json::parse(json_text, nullptr, false);
  require(!document.is_discarded());
  for (const auto& tensor : graph.tensors) require(document["tensors"][tensor.id][0] == as_decoded(tensor.name));
  for (const auto& op : graph.ops) require(document["ops"][op.id][0] == as_decoded(op.name));
  require(document["title"] == as_decoded(source.title));
  require(source.failure.empty() ? document["failure"].is_null() : document["failure"] == as_decoded(source.failure));

  require(!nlohmann::json::parse(zarn_report::chrome_trace(source), nullptr, false).is_discarded());
  for (const auto& name : names) {
    const std::string shown = zarn_report::terminal_text(name);
    require(zarn_report::is_terminal_safe(shown));
    for (const char c : shown) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    require(zarn_report::is_terminal_safe(name) == (shown == name));
  }
  return 0;
}
