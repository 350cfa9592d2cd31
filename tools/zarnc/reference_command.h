#pragma once
// `zarnc reference`: the host reference evaluation of the encoder layer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "zarn_compiler/encoder.h"

namespace zarnc {

/// Largest matrix, in elements, the reference evaluation is run for (64 MiB of floats): the input,
/// each weight, and the attention scores (whose count bounds the attention's work). Larger dimensions
/// are refused as a usage error before anything is allocated.
inline constexpr std::size_t kMaxReferenceMatrixElements = std::size_t{1} << 24;

/// Most multiply-adds a reference evaluation is run for: 2^34, about 17 billion, some six seconds on
/// one core of these machines (the BERT-base layer, sequence 128, hidden 768, feed-forward 3072, is
/// about 0.93 billion and takes about 0.35 s). Larger runs are refused before anything is allocated.
inline constexpr std::uint64_t kMaxReferenceMultiplyAdds = std::uint64_t{1} << 34;

/// The multiply-adds of one evaluation: the four hidden x hidden projections, the scores and context
/// of every head (heads x head size columns), and the two feed-forward products; saturates at 2^64 - 1.
std::uint64_t reference_multiply_adds(const zarn_compiler::EncoderConfig& config);

/// Evaluates the layer on the input read from `input_path` (a JSON array of numbers), or on the ramp
/// input (element i is (i - 9) / 16) when the path is empty, and prints the outputs and their checksum
/// (the sum in index order from -0.0, in single precision). Returns the exit status.
int run_reference(const zarn_compiler::EncoderConfig& config, const std::string& input_path, bool json);

}  // namespace zarnc
