// zarn_write_floor SOURCE: writes SOURCE's bytes to standard output as a fresh process, and reports on
// standard error how long the writes took ("write 2.345 ms"). The bytes are read into memory first
// (not timed); the writes go out in 256 KiB blocks, as zarnc's streams hand their text over, to the
// standard output its starter opened. So it is the floor of zarnc's output stage measured the way
// zarnc measures that stage: a new process writing the same bytes, with nothing to format.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zarn_write_floor SOURCE > COPY\n", stderr);
    return 2;
  }
  std::string bytes;
  std::FILE* source = std::fopen(argv[1], "rb");
  if (source != nullptr && std::fseek(source, 0, SEEK_END) == 0) {
    const long size = std::ftell(source);
    bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    std::rewind(source);
    if (std::fread(bytes.data(), 1, bytes.size(), source) != bytes.size()) bytes.clear();
  }
  if (source == nullptr || bytes.empty()) {
    std::fprintf(stderr, "zarn_write_floor: cannot read %s\n", argv[1]);
    return 1;
  }
  std::fclose(source);
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + at, std::min(kBlock, bytes.size() - at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      std::fputs("zarn_write_floor: cannot write\n", stderr);
      return 1;
    }
    at += static_cast<std::size_t>(written);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "write %.3f ms\n", took.count());
  return 0;
}
