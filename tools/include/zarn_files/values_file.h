#pragma once
/// Values files: NumPy's .npy (one array) and .npz (a zip archive of .npy arrays, one per key), for
/// the inputs and weights an evaluation reads and the outputs it writes.
///
/// Only float32 little-endian arrays in C order are read ('<f4', fortran_order False); anything else
/// is an error naming the file, the array and what is wrong. Arrays are keyed by tensor: the key is
/// the tensor's name, or NAME#ID (the id in decimal) when several tensors share the name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_compiler/evaluate.h"
#include "zarn_compiler/graph.h"
#include "zarn_files/json_document.h"

namespace zarn_files {

/// Most arrays one .npz archive may hold.
inline constexpr std::size_t kMaxValueArrays = 65536;
/// Most bytes of array data one values file may hold (4 GiB).
inline constexpr std::uint64_t kMaxValueBytes = std::uint64_t{4} << 30;
/// Longest .npy header read (NumPy writes at most a few hundred bytes).
inline constexpr std::size_t kMaxNpyHeaderBytes = 65536;
/// Most dimensions an array may have (NumPy's own limit).
inline constexpr std::size_t kMaxNpyDimensions = 32;

/// One array of a values file and its key (an .npz entry's name without ".npy"; empty for a .npy file).
struct KeyedValue {
  std::string key;
  zarn_compiler::TensorValue value;
  /// The array was float64, rounded to float32 as numpy.float32() rounds.
  bool from_float64 = false;

  friend bool operator==(const KeyedValue&, const KeyedValue&) = default;
};

/// The array held by the bytes of one .npy file (format versions 1 to 3), of dtype '<f4', or '<f8'
/// rounded to the nearest float32 (as numpy.float32() rounds; `*from_float64` says which, when
/// given). `what` names it in messages ("in.npz: x.npy").
FileResult<zarn_compiler::TensorValue> parse_npy(std::string_view bytes, std::string_view what,
                                                 bool* from_float64 = nullptr);

/// "note: FILE: float64 arrays rounded to float32 as numpy.float32() rounds: a, b" for the arrays
/// of `values` read as float64 (the first 8 keys named, the rest counted), or nothing.
std::optional<std::string> float64_note(const std::vector<KeyedValue>& values, std::string_view file);

/// `value` as a version 1.0 .npy file: '<f4', C order, the header padded to a multiple of 64 bytes
/// as NumPy pads it.
std::string npy_bytes(const zarn_compiler::TensorValue& value);

/// The arrays of the .npz archive or the .npy file at `path` (told apart by their first bytes), in
/// the archive's order.
FileResult<std::vector<KeyedValue>> read_values_file(const std::string& path);

/// Writes `values` as an .npz archive (entries KEY.npy, stored uncompressed with a fixed time, so
/// the same values give the same bytes), replacing `path` atomically.
FileResult<void> write_npz_file(const std::string& path, const std::vector<KeyedValue>& values);

/// The key of a tensor: its name, or NAME#ID when another tensor has the same name.
std::string value_key(const zarn_compiler::Graph& graph, zarn_compiler::TensorId tensor);

/// The values of `graph`'s tensors from the arrays read from `file`: one array per key, every key
/// a tensor that takes a value (`value_tensors`) with that tensor's shape. An array without a key
/// (a .npy file) is the value of the graph's only such tensor. Errors name the file and the key.
FileResult<zarn_compiler::TensorValues> values_for_graph(const zarn_compiler::Graph& graph,
                                                         std::vector<KeyedValue> arrays, std::string_view file);

}  // namespace zarn_files
