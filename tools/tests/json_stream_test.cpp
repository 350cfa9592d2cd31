#include "zarn_files/json_stream.h"

#include <gtest/gtest.h>

#include "same_text.h"

#include <algorithm>
#include <random>
#include <string>

#include "zarn_compiler/compile.h"
#include "zarn_compiler/encoder.h"
#include "zarn_exchange/topology.h"
#include "zarn_compiler_testing/board_workloads.h"
#include "zarn_files/document_stream.h"
#include "zarn_files/graph_file.h"
#include "zarn_files/json_write.h"
#include "zarn_files/lowered_file.h"
#include "zarn_files/schedule_file.h"

namespace zarn_files {
namespace {

/// A random document: nesting, key lengths and list lengths chosen so that every layout occurs (one
/// line, wrapped lists, one member per line, empty containers inside wrapped lists).
Json random_value(std::mt19937& random, int depth) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const unsigned kind = depth > 4 ? pick(6) : pick(9);
  switch (kind) {
    case 0: return Json(static_cast<std::uint64_t>(random()) * (pick(3) == 0 ? 100000ull : 1ull));
    case 1: return Json(-static_cast<std::int64_t>(pick(100000)) - 1);
    case 2: return float_json(std::ldexp(static_cast<float>(random() % 100000) - 50000.0f, static_cast<int>(pick(40)) - 20));
    case 3: return Json(std::string(pick(12), static_cast<char>('a' + pick(26))) + (pick(4) == 0 ? "\"\n\\\x01\xff" : ""));
    case 4: return pick(2) == 0 ? Json(nullptr) : Json(pick(2) == 0);
    case 5: return pick(2) == 0 ? Json::array() : Json::object();
    case 6:
    case 7: {
      Json list = Json::array();
      const unsigned length = pick(4) == 0 ? pick(60) : pick(5);
      for (unsigned i = 0; i < length; ++i) list.push_back(random_value(random, depth + (pick(3) == 0 ? 1 : 3)));
      return list;
    }
    default: {
      Json object = Json::object();
      const unsigned length = pick(7);
      for (unsigned i = 0; i < length; ++i) {
        object[std::string(1 + pick(10), static_cast<char>('a' + i))] = random_value(random, depth + 1 + static_cast<int>(pick(2)));
      }
      return object;
    }
  }
}

TEST(JsonStream, WritesWhatWriteJsonWritesForRandomDocuments) {
  std::mt19937 random(12);
  for (int trial = 0; trial < 3000; ++trial) {
    const Json document = random_value(random, 0);
    const std::string expected = write_json(document);
    // Text handed over in the smallest blocks too, so that every open container meets a block's end.
    ASSERT_EQ(stream_json(document), expected) << document.dump(-1, ' ', false, Json::error_handler_t::replace);
    ASSERT_EQ(stream_json(document, 1), expected) << document.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

/// Nesting depth as `write_json` counts it: 0 for a scalar, 1 for an empty container.
std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
  return deepest + 1;
}

/// A random record-like value: unsigned numbers, strings, lists of numbers (short or wrapping) and
/// nested objects and lists, at every depth and length around the line width.
Json random_record(std::mt19937& random, int depth) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  switch (depth > 3 ? pick(3) : pick(6)) {
    case 0: return Json(static_cast<std::uint64_t>(random()) >> pick(32));
    case 1: return Json(std::string(pick(12), static_cast<char>('a' + pick(26))) + (pick(8) == 0 ? "\"\xff" : ""));
    case 2: {
      // Numbers of about one size per list, so that lists of one-digit numbers occur too.
      Json numbers = Json::array();
      const std::uint64_t bound = std::uint64_t{1} << pick(33);
      const unsigned length = pick(4) == 0 ? pick(60) : pick(6);
      for (unsigned i = 0; i < length; ++i) numbers.push_back(static_cast<std::uint64_t>(random()) % bound);
      return numbers;
    }
    case 3: {
      Json list = Json::array();
      // Sometimes a run of numbers long enough to wrap before the containers come.
      const unsigned numbers = pick(3) == 0 ? pick(40) : 0;
      for (unsigned i = 0; i < numbers; ++i) list.push_back(static_cast<std::uint64_t>(random()) >> pick(32));
      const unsigned length = pick(4);
      for (unsigned i = 0; i < length; ++i) list.push_back(random_record(random, depth + 1));
      // A list of scalars other than numbers is not a record's: give it a container.
      if (depth_of(list) == 1 && !list.empty()) list.push_back(Json::array());
      return list;
    }
    default: {
      Json object = Json::object();
      const unsigned length = pick(6);
      for (unsigned i = 0; i < length; ++i) {
        object[std::string(1 + pick(8), static_cast<char>('a' + i))] = random_record(random, depth + 1);
      }
      return object;
    }
  }
}

/// Gives a container's members to a `MemberWriter` or `MemberMeasure`, as a record writer would.
template <typename Members>
void members_of(Members& members, const Json& value) {
  for (const auto& item : value.items()) {
    const Json& member = item.value();
    std::string key;
    if (value.is_object()) {
      append_json_string(key, item.key());
      key += ": ";
    }
    if (member.is_number_unsigned()) {
      members.number(key, member.get<std::uint64_t>());
    } else if (member.is_string()) {
      members.string(key, member.get<std::string>());
    } else if (member.is_array() && depth_of(member) == 1 && !member.empty()) {
      // (a list of scalars in these documents holds numbers)
      members.numbers(key, member.get<std::vector<std::uint64_t>>());
    } else {
      members.container(key, member.is_array(), depth_of(member), [&](auto& inner) { members_of(inner, member); });
    }
  }
}

/// Lays out a tree with the layout primitives.
void lay_out_tree(LayoutText& out, Place place, const Json& value) {
  if (value.is_array() && depth_of(value) == 1 && !value.empty()) {
    lay_out_numbers(out, place, value.get<std::vector<std::uint64_t>>());
  } else {
    lay_out_container(out, place, value.is_array(), depth_of(value), [&](auto& members) { members_of(members, value); });
  }
}

/// Streams a tree, handing a random choice of its containers to `lay_out_tree` whole.
void stream_mixed(JsonStream& out, const Json& value, std::mt19937& random) {
  if (value.is_structured() && random() % 3 == 0) {
    out.laid_out(depth_of(value), [&](LayoutText& text, Place place) { lay_out_tree(text, place, value); });
  } else if (value.is_object()) {
    out.begin_object();
    for (const auto& [name, member] : value.items()) {
      out.key(name);
      stream_mixed(out, member, random);
    }
    out.end_object();
  } else if (value.is_array()) {
    out.begin_array();
    for (const auto& member : value) stream_mixed(out, member, random);
    out.end_array();
  } else {
    out.value(value);
  }
}

TEST(JsonStream, ValuesLaidOutByTheirWritersGiveWriteJsonsText) {
  // Any container may be laid out whole, inside containers of every form, in any form itself.
  std::mt19937 random(7);
  for (int trial = 0; trial < 3000; ++trial) {
    const Json document = random_record(random, 0);
    const std::string expected = write_json(document);
    for (const std::size_t block : {std::size_t{1} << 16, std::size_t{1}}) {
      StringSink sink;
      JsonStream stream(sink, block);
      stream_mixed(stream, document, random);
      stream.finish();
      ASSERT_EQ(sink.text(), expected) << document.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
}

TEST(LayoutText, AMovedFromTextIsEmptyAndTakesTextAgain) {
  LayoutText text;
  text.reserve(5);
  text.put("first");
  LayoutText taken = std::move(text);
  EXPECT_EQ(taken.view(0, taken.size()), "first");
  EXPECT_EQ(text.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from text is reused
  text.reserve(6);
  text.put("second");
  EXPECT_EQ(text.view(0, text.size()), "second");
}

/// The text of an object at `indent` (one member per line when `lines`) whose one member, under
/// `key`, is `value`: laid out through `cache` when one is given.
std::string object_holding(const Json& value, std::size_t indent, const std::string& key, bool lines,
                           LaidOutCache<Json>* cache) {
  LayoutText text;
  MemberWriter members(text, '{', lines, indent);
  const auto body = [&](auto& inner) { members_of(inner, value); };
  if (cache != nullptr) {
    members.cached_container(key, false, depth_of(value), value, *cache, body);
  } else {
    members.container(key, false, depth_of(value), body);
  }
  members.close('}');
  return std::string(text.view(0, text.size()));
}

TEST(LayoutText, ACachedContainerIsCopiedOnlyForTheSameValueAtTheSamePlace) {
  // `wide` is 49 columns on one line: it fits from column 51 and not from 52. Each case follows the
  // one before it through one cache, and must give the text laid out afresh.
  const Json wide = {{"a", std::string(40, 'x')}};
  const Json other = {{"a", std::string(40, 'y')}};
  const std::string short_key = "\"k\": ";
  const std::string long_key = "\"" + std::string(46, 'k') + "\": ";
  struct Case {
    const Json* value;
    std::size_t indent;
    const std::string* key;
    bool lines;
  };
  const Case cases[] = {
      {&wide, 0, &short_key, true},     // column 7: on one line
      {&wide, 0, &short_key, true},     // the same again: copied
      {&wide, 0, &long_key, true},      // only the column moves, to 52: one member per line
      {&wide, 46, &short_key, true},    // column 53, and every line indented further
      {&wide, 46, &short_key, false},   // in a container on one line: on one line too
      {&other, 46, &short_key, false},  // another value at the same place
  };
  LaidOutCache<Json> cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value->dump() << " at indent " << c.indent << ", key " << *c.key);
    EXPECT_EQ(object_holding(*c.value, c.indent, *c.key, c.lines, &cache),
              object_holding(*c.value, c.indent, *c.key, c.lines, nullptr));
  }
}

/// The text of an object at `indent` (one member per line when `lines`) holding the members of
/// `value`, after a member "b" when `after_member`, and then a member "z": written through `cache`
/// when one is given.
std::string object_with_members(const Json& value, std::size_t indent, bool lines, bool after_member,
                                MembersCache<Json>* cache) {
  LayoutText text;
  MemberWriter members(text, '{', lines, indent);
  if (after_member) members.number("\"b\": ", 1);
  const auto body = [&](auto& inner) { members_of(inner, value); };
  if (cache != nullptr) {
    members.cached_members(value, *cache, body);
  } else {
    body(members);
  }
  members.number("\"z\": ", 2);
  members.close('}');
  return std::string(text.view(0, text.size()));
}

TEST(LayoutText, CachedMembersAreCopiedOnlyForTheSameValuesWrittenTheSameWay) {
  const Json values = {{"a", 1u}, {"c", {3u, 4u}}};
  const Json other = {{"a", 1u}, {"c", {3u, 5u}}};
  struct Case {
    const Json* value;
    std::size_t indent;
    bool lines;
    bool after_member;
  };
  // Each case follows the one before it through one cache, and must give the text written afresh.
  const Case cases[] = {
      {&values, 0, true, false},  // first in their object
      {&values, 0, true, false},  // the same again: copied, and "z" still follows a member
      {&values, 0, true, true},   // after a member: a separator first
      {&values, 4, true, true},   // indented further
      {&values, 4, false, true},  // in an object on one line
      {&other, 4, false, true},   // other values the same way
  };
  MembersCache<Json> cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value->dump() << " at indent " << c.indent << (c.lines ? ", lines" : "")
                                      << (c.after_member ? ", after a member" : ""));
    EXPECT_EQ(object_with_members(*c.value, c.indent, c.lines, c.after_member, &cache),
              object_with_members(*c.value, c.indent, c.lines, c.after_member, nullptr));
  }
}

TEST(JsonStream, WritesWhatWriteJsonWritesForTheEncoderDocuments) {
  for (const std::uint16_t tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    zarn_compiler::EncoderConfig config;
    if (tiles == 1472) config = {.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
    zarn_compiler::CompilerOptions options;
    options.tile_count = tiles;
    const auto graph = zarn_compiler::encoder_graph(config);
    ASSERT_TRUE(graph.has_value());
    const auto schedule = zarn_compiler::compile(*graph, options);
    ASSERT_TRUE(schedule.has_value());
    const auto exchanges = schedule->lower_exchanges(zarn_exchange::Topology::k1472());
    ASSERT_TRUE(exchanges.has_value());
    const auto programs = schedule->lower_tile_programs(zarn_exchange::Topology::k1472());
    ASSERT_TRUE(programs.has_value());
    for (const Json& document : {graph_file_json(*graph), schedule_json(*schedule), exchanges_json(*exchanges),
                                 programs_json(*programs)}) {
      EXPECT_TRUE(zarn_tools_test::same_text(write_json(document), stream_json(document)));
    }
  }
}

template <typename Write>
std::string streamed(Write write) {
  StringSink sink;
  JsonStream stream(sink);
  write(stream);
  stream.finish();
  return std::move(sink.text());
}

/// The streamed documents against today's writer (the tree, then write_json).
void expect_documents_match(const zarn_compiler::Schedule& schedule) {
  EXPECT_TRUE(zarn_tools_test::same_text(write_json(schedule_json(schedule)),
                                        streamed([&](JsonStream& out) { write_schedule(out, schedule); })));
  const auto commands = schedule.all_tile_commands();
  if (commands) {
    for (const auto& tile : *commands) {
      ASSERT_EQ(streamed([&](JsonStream& out) { write_tile_commands(out, tile); }), write_json(tile_commands_json(tile)));
    }
  }
  const auto exchanges = schedule.lower_exchanges(zarn_exchange::Topology::k1472());
  if (!exchanges) return;
  EXPECT_TRUE(zarn_tools_test::same_text(write_json(exchanges_json(*exchanges)),
                                        streamed([&](JsonStream& out) { write_exchanges(out, *exchanges); })));
  const auto programs = schedule.lower_tile_programs(zarn_exchange::Topology::k1472());
  if (!programs) return;
  EXPECT_TRUE(zarn_tools_test::same_text(write_json(programs_json(*programs)),
                                        streamed([&](JsonStream& out) { write_programs(out, *programs); })));
}

TEST(DocumentStream, MatchesTodaysWriterOnEncoderLayersAndSeededSchedules) {
  for (const auto& [config, tiles] :
       {std::pair{zarn_compiler::EncoderConfig{}, std::uint16_t{64}},
        std::pair{zarn_compiler::EncoderConfig{.sequence = 64, .hidden = 256, .heads = 4, .feed_forward = 1024}, std::uint16_t{512}},
        std::pair{zarn_compiler_testing::board_encoder_config(), zarn_compiler_testing::kBoardTiles}}) {
    SCOPED_TRACE(tiles);
    zarn_compiler::CompilerOptions options;
    options.tile_count = tiles;
    const auto graph = zarn_compiler::encoder_graph(config);
    ASSERT_TRUE(graph.has_value());
    const auto schedule = zarn_compiler::compile(*graph, options);
    ASSERT_TRUE(schedule.has_value());
    expect_documents_match(*schedule);
  }
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    expect_documents_match(zarn_compiler_testing::random_exchange_schedule(seed, 200, 256, seed % 2 == 0 ? 5 : 0));
  }
}

TEST(JsonStream, ContainersChangeFormMidway) {
  Json numbers = Json::array();
  for (int i = 0; i < 90; ++i) numbers.push_back(i * 1001);
  Json wrapped_then_container = numbers;
  wrapped_then_container.push_back(Json{{"a", 1}});
  Json short_inside_long = Json::object();
  for (int i = 0; i < 12; ++i) short_inside_long[std::string(1, static_cast<char>('a' + i))] = i;
  short_inside_long["z"] = Json::array({1, 2, Json::array({3})});
  const Json cases[] = {
      numbers,                                               // wraps
      wrapped_then_container,                                // wraps, then one member per line
      Json::array({numbers, Json::array({1, 2})}),          // a wrapped list inside a list
      short_inside_long,                                     // the outer line overflows, the inner still fits
      Json{{"a", Json{{"b", Json{{"c", 1}}}}}},              // three levels: one member per line
      Json{{"a", Json{{"b", Json::array()}}}},               // an empty list counts a level
      Json::array({Json::array({Json::array({Json::array({Json::array()})})})}),
      Json{{std::string("k\"\x01"), "v\n"}},
  };
  for (const Json& document : cases) {
    const std::string expected = write_json(document);
    EXPECT_EQ(stream_json(document), expected) << expected;
    EXPECT_EQ(stream_json(document, 1), expected) << expected;
  }
}

/// Records the size of every block the stream hands over.
class BlockSink final : public JsonSink {
 public:
  void write(std::string_view text) override {
    blocks.push_back(text.size());
    all += text;
  }
  std::vector<std::size_t> blocks;
  std::string all;
};

TEST(JsonStream, HandsOverTextInBlocksWhileWriting) {
  const auto programs = zarn_compiler::compile(*zarn_compiler::encoder_graph({}), {})
                            ->lower_tile_programs(zarn_exchange::Topology::k1472());
  ASSERT_TRUE(programs.has_value());
  BlockSink sink;
  JsonStream stream(sink, 4096);
  write_programs(stream, *programs);
  const std::size_t before_finish = sink.blocks.size();
  stream.finish();
  EXPECT_TRUE(zarn_tools_test::same_text(write_json(programs_json(*programs)), sink.all));
  // Blocks of about 4 KiB: the stream never held the document.
  EXPECT_GT(before_finish, sink.all.size() / 8192);
  for (const std::size_t block : sink.blocks) EXPECT_LT(block, 4096u + 1024u);
}

TEST(JsonStream, EmptyContainersCountOneLevel) {
  Json list = Json::array();
  for (int i = 0; i < 40; ++i) list.push_back(i % 2 == 0 ? Json::array() : Json::object());
  // A long list of empty containers is two levels deep: one per line, not wrapped.
  const std::string text = write_json(list);
  EXPECT_EQ(text.substr(0, 13), "[\n  [],\n  {},");
  EXPECT_EQ(stream_json(list), text);
}

}  // namespace
}  // namespace zarn_files
