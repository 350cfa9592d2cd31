#pragma once
// Large pages for a large buffer that is about to be written from its start: the kernel then faults
// it in 2 MiB at a time instead of 4 KiB (the whole 2 MiB pages inside the buffer; a hint only).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zarn_files::detail {

inline void advise_large_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kLarge = std::size_t{1} << 21;
  auto* const begin = static_cast<char*>(data);
  const std::size_t skip = (kLarge - reinterpret_cast<std::uintptr_t>(begin) % kLarge) % kLarge;
  const std::size_t length = bytes > skip ? (bytes - skip) / kLarge * kLarge : 0;
  if (length > 0) (void)madvise(begin + skip, length, MADV_HUGEPAGE);
}

}  // namespace zarn_files::detail
