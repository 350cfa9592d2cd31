/*
 * Checks that compiler options hold their address and tile ranges, and converts a product strategy
 * between the text "gather:COUNT" or "split:COUNT" and its struct form. Parsing splits at the
 * first colon into a name and a decimal count, and any rejection gives the same message.
 */
#include "zarn_compiler/schedule.h"

#include "zarn_platform/format.h"

namespace zarn_compiler {

using zarn_platform::format;

bool CompilerOptions::is_valid() const {
  return tile_count != 0 && exchange_base >= kLowestExchangeBase && exchange_limit <= kHighestExchangeLimit &&
         exchange_base < exchange_limit && exchange_limit <= data_base && data_base < data_limit;
}

std::expected<ProductStrategy, std::string> parse_product_strategy(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(format("strategy \"{}\" is neither gather:COUNT (columns per output column range, from 1) "
                                  "nor split:COUNT (K-ranges summed across tiles, from 2)",
                                  text));
  };
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  const std::string_view name = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  ProductStrategy strategy;
  if (name == "gather") {
    strategy.kind = ProductStrategy::Kind::Gather;
  } else if (name == "split") {
    strategy.kind = ProductStrategy::Kind::Split;
  } else {
    return refuse();
  }
  // With at most nine digits the count stays below 10^9, so the accumulation below cannot
  // overflow. An empty count such as "split:" is refused.
  if (digits.empty() || digits.size() > 9) return refuse();
  std::uint64_t count = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return refuse();
    count = count * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  // Split needs at least 2 and gather at least 1: "split:1" is refused and "gather:1" is accepted.
  if (count < (strategy.kind == ProductStrategy::Kind::Split ? 2U : 1U)) return refuse();
  strategy.count = count;
  return strategy;
}

std::string product_strategy_text(const ProductStrategy& strategy) {
  return format("{}:{}", strategy.kind == ProductStrategy::Kind::Split ? "split" : "gather", strategy.count);
}

}  // namespace zarn_compiler
