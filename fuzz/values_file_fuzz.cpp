// parse_npy on any bytes: a value or an error, never a crash or an allocation beyond the bytes given;
// a value it reads is written back by npy_bytes as bytes that read as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zarn_files/values_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = zarn_files::parse_npy(bytes, "fuzz.npy");
  if (!value) return 0;
  if (value->elements.size() * sizeof(float) > size) std::abort();
  const auto again = zarn_files::parse_npy(zarn_files::npy_bytes(*value), "again.npy");
  if (!again || again->shape != value->shape || again->elements.size() != value->elements.size()) std::abort();
  if (!value->elements.empty() &&
      std::memcmp(again->elements.data(), value->elements.data(), value->elements.size() * sizeof(float)) != 0) {
    std::abort();
  }
  return 0;
}
