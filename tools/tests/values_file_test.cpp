/*
 * Tests the NumPy value files: one array written as .npy reads back equal with NumPy's header
 * layout, hand-made headers are read strictly with named faults, archive keys are matched to a
 * graph's tensors, and .npz archives read back equal and come out byte for byte the same when
 * written twice. The `npy` helper builds raw version 1.0 bytes around any header text, so the
 * header tests can feed the parser malformed headers that `npy_bytes` would never write.
 */
#include "zarn_files/values_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn_files {
namespace {

using zarn_compiler::Graph;
using zarn_compiler::TensorValue;
using Shape = std::vector<std::size_t>;

/// An .npy file of version 1.0 with `header` as it stands and `data` after it.
std::string npy(std::string_view header, std::string_view data = "") {
  // The 8 is passed explicitly because the literal ends in the minor version byte `\x00`, and
  // constructing from the bare literal would stop before it.
  std::string bytes("\x93NUMPY\x01\x00", 8);
  // The header length is stored as two little-endian bytes, low byte first; a 56-byte header gives
  // 56 then 0.
  bytes += static_cast<char>(header.size() & 0xFF);
  bytes += static_cast<char>(header.size() >> 8);
  bytes += header;
  bytes += data;
  return bytes;
}

// Shapes cover rank 0 (one element), zero extents (no data) and ranks up to 4.
TEST(Npy, WrittenArraysReadBackWithNumpysHeaderLayout) {
  for (const Shape& shape : {Shape{}, Shape{0}, Shape{5}, Shape{2, 3}, Shape{0, 2, 3}, Shape{1, 1, 1, 7}}) {
    SCOPED_TRACE(testing::Message() << "rank " << shape.size());
    // The element count is the product of the extents: 1 for the empty shape, 0 whenever any
    // extent is 0.
    std::size_t count = 1;
    for (const std::size_t extent : shape) count *= extent;
    TensorValue value{shape, std::vector<float>(count)};
    // Elements 0, -0.5, -1, ... differ from one another, so a read that moved or dropped elements
    // would not compare equal.
    for (std::size_t i = 0; i < count; ++i) value.elements[i] = static_cast<float>(i) * -0.5f;
    const std::string bytes = npy_bytes(value);
    // Magic, version 1.0, then a header that ends in a newline where the data starts at a multiple of 64.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The data is the last 4 bytes per float32 element, so for Shape{2, 3} the data starts 24
    // bytes before the end; the header must end in a newline exactly there.
    const std::size_t data_start = bytes.size() - count * 4;
    EXPECT_EQ(data_start % 64, 0u);
    EXPECT_EQ(bytes[data_start - 1], '\n');
    auto read = parse_npy(bytes, "a.npy");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, value);
  }
  // Python's tuple spelling, which NumPy's reader needs.
  EXPECT_NE(npy_bytes(TensorValue{{4}, std::vector<float>(4)}).find("'shape': (4,), }"), std::string::npos);
  EXPECT_NE(npy_bytes(TensorValue{{}, std::vector<float>(1)}).find("'shape': (), }"), std::string::npos);
}

// Each case is one header; an empty message means the file must be accepted, otherwise the error
// must contain the message text.
TEST(Npy, HeadersAreReadStrictly) {
  const std::string good = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }";
  const std::string eight(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: accepted
  };
  // Bytes 8 and 9 are the length field; setting both to 0x01 declares 257 bytes while the file
  // holds far fewer.
  std::string long_header = npy(good, eight);
  long_header[8] = '\x01';
  long_header[9] = '\x01';  // 257 bytes declared, fewer there
  std::string version_two("\x93NUMPY\x02\x00", 8);
  // Version 2.0 has a four-byte little-endian length; 01 00 01 00 reads as 65537, one byte past
  // the limit, so the parser must refuse it from the length alone without reading a header.
  version_two += std::string("\x01\x00\x01\x00", 4);  // a 65537-byte header
  std::string many = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
  // 33 axes of extent 1 pass the 32-axis limit by one; the four data bytes hold the single
  // element.
  for (int axis = 0; axis < 33; ++axis) many += "1, ";
  many += "), }";
  const Case cases[] = {
      {"NumPy's own spelling", npy(good + "   \n", eight), ""},
      {"double quotes, no spaces, no trailing commas", npy(R"({"shape":(2),"fortran_order":False,"descr":"<f4"})", eight), ""},
      {"a header longer than the file", long_header, "a.npy: truncated .npy header"},
      {"a header over the limit", version_two, "a.npy: the .npy header would be 65537 bytes; zarnc reads at most 65536"},
      {"a repeated key", npy("{'shape': (2,), 'shape': (2,)}", eight), "unexpected or repeated key 'shape'"},
      {"a missing key", npy("{'descr': '<f4', 'shape': (2,)}", eight), "it needs the keys descr, fortran_order and shape"},
      {"an unterminated string", npy("{'descr: '<f4'}", eight), "expected a quoted key and ':'"},
      {"an escape", npy(R"({'descr': '<f\4', 'fortran_order': False, 'shape': (2,)})", eight), "descr is not a string"},
      {"text after the dict", npy(good + " x", eight), "text after the dict"},
      {"a list for the shape", npy("{'descr': '<f4', 'fortran_order': False, 'shape': [2]}", eight), "shape is not a tuple"},
      {"a fractional dimension", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2.0,)}", eight),
       "expected ',' or ')' in the shape"},
      {"33 dimensions", npy(many, std::string(4, '\0')), "a.npy: the array has more than 32 dimensions"},
      {"fortran_order 0", npy("{'descr': '<f4', 'fortran_order': 0, 'shape': (2,)}", eight),
       "fortran_order is not True or False"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_npy(c.bytes, "a.npy");
    if (c.message.empty()) {
      EXPECT_TRUE(read) << read.error().message;
      continue;
    }
    ASSERT_FALSE(read);
    // A substring match, so cases may give just the distinctive part of a longer message.
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
  }
}

// Tensors 0 and 1 share the name x, so each is keyed as x#ID, and tensor 2's own name x#1 collides
// with tensor 1's generated key.
TEST(ValuesForGraph, KeysAreNamesOrNameAndIdForRepeatedNames) {
  Graph graph;
  graph.input("x", {2});      // 0: key x#0
  graph.input("x", {2});      // 1: key x#1
  graph.input("x#1", {2});    // 2: its key is x#1 too, so that key names neither
  graph.weight("w", {2});     // 3: key w
  // The outputs depend on inputs 0, 1, 2 and weight 3; a and b are computed, and c is a constant
  // that carries its values, so exactly four tensors take arrays.
  graph.mark_output(*graph.add("a", 0, 3));
  graph.mark_output(*graph.add("b", 1, 2));
  graph.mark_output(*graph.gelu("g", *graph.constant("c", {2}, {1.0f, 2.0f})));
  EXPECT_EQ(value_key(graph, 0), "x#0");
  EXPECT_EQ(value_key(graph, 3), "w");
  const TensorValue two{{2}, {1.0f, 2.0f}};
  struct Case {
    const char* name;
    std::vector<KeyedValue> arrays;
    std::string message;
  };
  // Each case passes one array list and must be refused with a message that begins with the given
  // text.
  const Case cases[] = {
      {"a repeated name alone", {{"x", two}}, "v.npz: key 'x': 2 tensors have this name; key each as x#ID"},
      {"a colliding key", {{"x#1", two}}, "v.npz: key 'x#1' could name two tensors (a name and a NAME#ID key)"},
      {"a computed tensor", {{"a", two}}, "v.npz: key 'a': tensor a is computed by the graph; it takes no value"},
      {"a constant", {{"c", two}}, "v.npz: key 'c': tensor c is a constant of the graph, which carries its values; it takes no value"},
      {"a missing tensor", {{"x#0", two}, {"w", two}}, "v.npz: no array for tensor x (key 'x#1'), which the outputs depend on"},
      {"one .npy for four tensors", {{"", two}}, "v.npz: an .npy file holds one array; the graph takes values for 4 tensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = values_for_graph(graph, c.arrays, "v.npz");
    ASSERT_FALSE(values);
    // Only the first characters are compared, so messages may carry more detail after them.
    EXPECT_EQ(values.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST(ValuesFile, ArchivesRoundTripWithTheSameBytes) {
  // The folder name carries the process id so that concurrent test runs do not share files.
  const auto folder = std::filesystem::temp_directory_path() / ("zarn-values-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::vector<KeyedValue> arrays{{"first", TensorValue{{2, 2}, {1.0f, -2.0f, 0.5f, 8.0f}}},
                                       {"second#3", TensorValue{{3}, {0.0f, -0.0f, 1e-30f}}}};
  const std::string a = (folder / "a.npz").string();
  const std::string b = (folder / "b.npz").string();
  ASSERT_TRUE(write_npz_file(a, arrays));
  // The same arrays are written twice so that the byte comparison below shows that writing depends
  // only on the arrays.
  ASSERT_TRUE(write_npz_file(b, arrays));
  auto read = read_values_file(a);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, arrays);
  const auto bytes = [](const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
    std::fclose(file);
    return text;
  };
  EXPECT_EQ(bytes(a), bytes(b));
  // A path under a folder that does not exist must fail the write rather than create the folder.
  EXPECT_FALSE(write_npz_file((folder / "missing" / "c.npz").string(), arrays));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zarn_files
