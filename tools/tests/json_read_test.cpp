// Parsing with limits and strict typed reading: every error names the file and the JSON path (or
// the line and column for syntax errors).

#include "zarn_files/json_read.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "zarn_files/json_document.h"

namespace zarn_files {
namespace {

// Returns "parsed" on success and the error message otherwise, so each test compares one string
// for either outcome; every expected message starts with the name "in.json" given here.
std::string parse_error(std::string_view text) {
  auto parsed = parse_json(text, "in.json");
  return parsed ? std::string("parsed") : parsed.error().message;
}

TEST(ParseJson, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"", "in.json:1:1: syntax error"},
      {"{\"a\": 1,\n  \"b\": tru}", "in.json:2:11: syntax error"},
      {"[1, 2,]", "in.json:1:7: syntax error"},
      {"[1]\n[2]", "in.json:2:1: syntax error"},
      {"{\"a\": 1e400}", "in.json:1:11: number overflow"},
      {"\"\xff\"", "in.json:1:2: syntax error"},
      {"[1] // note", "in.json:1:5: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the start is checked, so any text after the position and kind may vary.
    EXPECT_TRUE(parse_error(c.text).starts_with(c.message_start)) << parse_error(c.text);
  }
}

TEST(ParseJson, RefusesWhatTheLimitsExclude) {
  // Exactly kMaxNestingDepth open brackets parse.
  const std::string deep_ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_EQ(parse_error(deep_ok), "parsed");

  const std::string too_deep = "{\"a\":\n" + std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']') + "}";
  EXPECT_EQ(parse_error(too_deep), "in.json:2:64: nesting deeper than 64 levels");
  // A bracket inside a string does not nest.
  EXPECT_EQ(parse_error("[\"" + std::string(100, '[') + "\"]"), "parsed");

  // A repeated key is refused, and the path names the object that holds it rather than the member.
  EXPECT_EQ(parse_error("{\"tensors\": [{\"id\": 0, \"id\": 1}]}"), "in.json: $.tensors[0]: duplicate member \"id\"");

  std::string wide = "{";
  // The loop's bound is inclusive, so it writes kMaxObjectMembers + 1 members, one over the limit.
  // Only the first member has no leading comma.
  for (std::size_t index = 0; index <= kMaxObjectMembers; ++index) {
    wide += (index == 0 ? "\"m" : ",\"m") + std::to_string(index) + "\": 0";
  }
  wide += "}";
  EXPECT_EQ(parse_error(wide), "in.json: $: object has more than 64 members");

  // One byte over the limit, of whitespace only, is refused by size alone, so the message carries
  // no path or position.
  EXPECT_EQ(parse_error(std::string(kMaxDocumentBytes + 1, ' ')), "in.json: document is larger than 67108864 bytes");
}

TEST(ParseJson, FloatLiteralsReadAsTheNearestSingle) {
  // 1.00000005960464477539062500001 lies just above the midpoint between 1 and the next float; the
  // nearest double is the midpoint itself, which would round to 1.
  auto parsed = parse_json("[1.00000005960464477539062500001, 1e-05]", "in.json");
  ASSERT_TRUE(parsed);
  auto first = read_float(root_node(*parsed, "in.json").element(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nextafter(1.0f, 2.0f));
  auto second = read_float(root_node(*parsed, "in.json").element(1));
  ASSERT_TRUE(second);
  // 1e-5 has no exact float, and the literal 1e-5f already holds the nearest one.
  EXPECT_EQ(*second, 1e-5f);
}

TEST(ReadUnsigned, ChecksEveryFieldWidth) {
  struct Case {
    std::string_view value;
    unsigned bits;
    std::string_view expected;  // the number read, or the error message
  };
  // Each case pairs a literal with a field width. "-0" reads as 0, and 2^64 - 1 is the largest
  // value accepted at 64 bits. "1e3" is refused although it is whole, and the message says how to
  // write it. A string or null is named by its kind, without its value.
  const Case cases[] = {
      {"65535", 16, "65535"},
      {"65536", 16, "in.json: $[0]: expected an unsigned 16-bit integer, found the number 65536 (larger than 65535)"},
      {"-1", 32, "in.json: $[0]: expected an unsigned 32-bit integer, found the negative number -1"},
      {"-0", 32, "0"},
      {"1.5", 64, "in.json: $[0]: expected an unsigned 64-bit integer, found the number 1.5 (not a whole number)"},
      {"18446744073709551615", 64, "18446744073709551615"},
      {"18446744073709551616", 64,
       "in.json: $[0]: expected an unsigned 64-bit integer, found the number 18446744073709551616 (beyond 64 bits)"},
      {"1e3", 64,
       "in.json: $[0]: expected an unsigned 64-bit integer, found the number 1000 (write integers without a fraction "
       "or exponent)"},
      {"\"7\"", 8, "in.json: $[0]: expected an unsigned 8-bit integer, found a string"},
      {"null", 8, "in.json: $[0]: expected an unsigned 8-bit integer, found null"},
      {"256", 8, "in.json: $[0]: expected an unsigned 8-bit integer, found the number 256 (larger than 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is wrapped in an array so that every error path reads $[0].
    auto parsed = parse_json("[" + std::string(c.value) + "]", "in.json");
    ASSERT_TRUE(parsed);
    auto value = read_unsigned_bits(root_node(*parsed, "in.json").element(0), c.bits);
    // A success is turned into its decimal text so that both outcomes share the one expected
    // column.
    EXPECT_EQ(value ? std::to_string(*value) : value.error().message, c.expected);
  }
}

TEST(ReadObject, NamesMissingAndUnknownMembers) {
  auto parsed = parse_json(R"({"layouts": [{"tensor": 0, "tile": [0]}], "odd key": {}})", "s.json");
  ASSERT_TRUE(parsed);
  const Node root = root_node(*parsed, "s.json");
  const Node layout = root.member("layouts").element(0);

  // "tile" is present but not listed, so it is reported along with the names that are accepted, in
  // the order given here.
  auto unknown = read_object(layout, {"tensor", "tiles"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "s.json: $.layouts[0]: unknown member \"tile\" (expected \"tensor\", \"tiles\")");

  // Every present member is known here, so the absence of "alignment" is what gets reported.
  auto missing = read_object(layout, {"tensor", "tile", "alignment"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "s.json: $.layouts[0]: missing member \"alignment\"");

  auto odd = read_array(root.member("odd key"));
  ASSERT_FALSE(odd);
  // A key that is not a bare word is written in bracket form in the path.
  EXPECT_EQ(odd.error().message, "s.json: $[\"odd key\"]: expected an array, found an object");
}

TEST(ReadVariant, AcceptsNamesAndOneMemberObjects) {
  // A case's index is its position in this array. The true flag marks a case that carries fields,
  // which must be written as a one-member object, while a case without fields must be a bare
  // string. Each wrong form gets a message naming the right one.
  const VariantCase cases[] = {{"Home"}, {"ExchangeStaging", true}};
  struct Case {
    std::string_view value;
    std::string_view expected;  // the case index read, or the error message
  };
  const Case table[] = {
      {R"("Home")", "0"},
      {R"({"ExchangeStaging": {"phase": 7}})", "1"},
      {R"("Hme")", R"(f: $[0]: unknown allocation kind "Hme" (expected one of "Home", "ExchangeStaging"))"},
      {R"("ExchangeStaging")",
       R"(f: $[0]: allocation kind "ExchangeStaging" carries fields; write it as {"ExchangeStaging": {...}})"},
      {R"({"Home": {}})", R"(f: $[0]: allocation kind "Home" has no fields; write it as the string "Home")"},
      {R"({"Home": 1, "ExchangeStaging": 2})",
       "f: $[0]: expected an allocation kind (a name, or an object with the name as its one member), found an object "
       "with 2 members"},
      {"3", "f: $[0]: expected an allocation kind (a name, or an object with the name as its one member), found the "
            "number 3"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_json("[" + std::string(c.value) + "]", "f");
    ASSERT_TRUE(parsed);
    auto value = read_variant(root_node(*parsed, "f").element(0), "allocation kind", cases);
    EXPECT_EQ(value ? std::to_string(value->index) : value.error().message, c.expected);
  }
}

TEST(ReadOrderedMap, RequiresStrictlyAscendingPairs) {
  const auto read = [](std::string_view text) -> std::string {
    auto parsed = parse_json(text, "f");
    if (!parsed) return parsed.error().message;
    // Keys are read as std::uint16_t and values through the lambda as std::uint32_t. The input is
    // an array of [key, value] pairs.
    auto map = read_ordered_map<std::uint16_t>(root_node(*parsed, "f"),
                                               [](const Node& node) { return read_unsigned<std::uint32_t>(node); });
    if (!map) return map.error().message;
    std::string text_form;
    for (const auto& [key, value] : *map) text_form += std::to_string(key) + "=" + std::to_string(value) + " ";
    return text_form;
  };
  EXPECT_EQ(read("[[0, 33792], [3, 5]]"), "0=33792 3=5 ");
  // Equal keys and descending keys both fail at the second pair's key, $[1][0].
  EXPECT_EQ(read("[[3, 1], [3, 2]]"), "f: $[1][0]: keys must be strictly ascending");
  EXPECT_EQ(read("[[3, 1], [2, 2]]"), "f: $[1][0]: keys must be strictly ascending");
  // A pair with too many elements and one with too few get different messages.
  EXPECT_EQ(read("[[3, 1, 4]]"), "f: $[0]: has 3 elements; at most 2 are accepted");
  EXPECT_EQ(read("[[3]]"), "f: $[0]: expected a [key, value] pair");
}

}  // namespace
}  // namespace zarn_files

namespace zarn_files {
namespace {

// The text is read into the room the file's size gives; a file longer than its size said (one that
// grew, or one of /proc, whose size is 0) is read to its end, and a limit still holds.
TEST(ReadTextFile, ReadsPastTheSizeAFileGaveAndKeepsItsLimit) {
  // /proc/self/status gives a size of 0 yet has text, so a result that ends in a newline and is
  // over 100 bytes shows that it was read to its end.
  const auto status = read_text_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_TRUE(status->ends_with("\n"));
  EXPECT_GT(status->size(), 100u);
  // The 10-byte limit still fails the read although the size the file gave was 0.
  const auto limited = read_text_file("/proc/self/status", 10);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message, "/proc/self/status: file is larger than 10 bytes");
  // /dev/null is refused for its file type, before any question of it being empty.
  const auto empty = read_text_file("/dev/null");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "/dev/null: not a regular file");
}

// From 32 MiB on, the two halves of a file are read at once: every byte lands in its place, for a size
// that does not split evenly too.
TEST(ReadTextFile, ALargeFileReadInTwoHalvesIsTheFile) {
  // The process id in the name keeps concurrent runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("zarn-large-text-" + std::to_string(getpid()));
  // 33 MiB plus 12345 bytes is past the 32 MiB point, and the odd remainder keeps the two halves
  // unequal.
  std::string bytes((std::size_t{33} << 20) + 12345, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    // A linear congruential step, whose top byte is reduced to a letter, gives varied text, so a
    // block placed at the wrong offset shows up as a difference.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>('a' + (state >> 24) % 26);
  }
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The limit equals the file's size exactly, so a file of the limit's size is accepted.
  const auto read = read_text_file(path.string(), bytes.size());
  // The file is removed before the assertions, so a failure does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // EXPECT_TRUE prints only the expression on failure, not two strings of 33 MiB.
  EXPECT_TRUE(*read == bytes);
}

}  // namespace
}  // namespace zarn_files
