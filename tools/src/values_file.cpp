/*
 * Loads tensor values from a single .npy array or an .npz archive of them, writes values back as
 * an .npz archive, and matches keyed arrays to a graph's tensors. read_values_file checks the
 * file's first bytes and sends archives to read_npz and lone arrays to read_binary_file; both
 * paths end in parse_npy, which checks the prefix, parses the header dict with parse_header and
 * HeaderReader, and rounds float64 data through to_float. values_for_graph then resolves each key
 * to a tensor id, using the "name#id" spelling of value_key where names repeat, and checks shapes
 * and coverage. write_npz_file is the reverse path, building each entry with npy_bytes.
 */
#include "zarn_files/values_file.h"

#include <sys/stat.h>
#include <zip.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "zarn_platform/format.h"

namespace zarn_files {
namespace {

using zarn_compiler::Graph;
using zarn_compiler::TensorId;
using zarn_compiler::TensorValue;
using zarn_compiler::TensorValues;
using zarn_platform::format;
using zarn_platform::ListOf;

// parse_npy copies raw data bytes into floats and npy_bytes appends raw floats under a '<f4'
// header, so host byte order must match; this stops the build on big-endian hosts instead of
// silently misreading.
static_assert(std::endian::native == std::endian::little, "values files are read and written as little-endian floats");

constexpr std::string_view kNpyMagic = "\x93NUMPY";
constexpr std::string_view kZipMagic = "PK\x03\x04";
// An archive with no entries starts with its end-of-central-directory record rather than a local
// file header, so an empty .npz is recognized by this second signature.
constexpr std::string_view kEmptyZip = "PK\x05\x06";

FileError error(std::string message) { return FileError{std::move(message)}; }

/// A strict reader of the header's Python dict literal: {'descr': '<f4', 'fortran_order': False,
/// 'shape': (2, 3), } with any spacing, single- or double-quoted keys and strings, and an optional
/// trailing comma in the dict and the tuple.
class HeaderReader {
 public:
  // Holds a view, so the caller's text must outlive the reader; at_ only moves forward.
  explicit HeaderReader(std::string_view text) : text_(text) {}

  // Only space, tab and newline are skipped; a carriage return or any other character stops here
  // and then fails the next expected token.
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n')) ++at_;
  }
  // Consumes the character only on a match; on a mismatch the position stays just past the skipped
  // spaces.
  bool take(char expected) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != expected) return false;
    ++at_;
    return true;
  }
  // Does not consume, so after a failed take(',') the caller can accept a closing bracket without
  // a comma.
  bool peek(char expected) {
    skip_space();
    return at_ < text_.size() && text_[at_] == expected;
  }
  // The string ends at the first matching quote and any backslash rejects it, so escapes are never
  // interpreted; a double quote inside single quotes is kept as text.
  std::optional<std::string> string() {
    skip_space();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return std::nullopt;
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(at_, end - at_));
    if (value.find('\\') != std::string::npos) return std::nullopt;
    at_ = end + 1;
    return value;
  }
  // Reads a run of letters and digits, used for True/False and for shape extents; a leading '-'
  // yields an empty run and so nullopt.
  std::optional<std::string_view> word() {
    skip_space();
    const std::size_t start = at_;
    while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_])) != 0) ++at_;
    if (at_ == start) return std::nullopt;
    return text_.substr(start, at_ - start);
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// At most 19 digits keeps the value below 10^19, which fits a 64-bit size_t with no overflow in
// the loop; empty input or any non-digit gives nullopt.
std::optional<std::size_t> parse_extent(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::size_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(digit - '0');
  }
  return value;
}

struct NpyHeader {
  std::string descr;
  bool fortran_order = false;
  std::vector<std::size_t> shape;
};

// Accepts the three keys in any order, each at most once; an unknown or repeated key, a missing
// key, or anything but whitespace after the '}' is an error that quotes the whole header text.
FileResult<NpyHeader> parse_header(std::string_view text, std::string_view what) {
  const auto malformed = [&](std::string_view problem) {
    return std::unexpected(error(format("{}: malformed .npy header ({}): {}", what, problem, text)));
  };
  HeaderReader reader(text);
  NpyHeader header;
  bool seen_descr = false;
  bool seen_order = false;
  bool seen_shape = false;
  if (!reader.take('{')) return malformed("it is not a dict");
  // After each entry a ',' or the '}' must follow, so a trailing comma is allowed, but a dict with
  // no keys is rejected later by the seen_ checks.
  while (!reader.take('}')) {
    const auto key = reader.string();
    if (!key || !reader.take(':')) return malformed("expected a quoted key and ':'");
    if (*key == "descr" && !seen_descr) {
      const auto descr = reader.string();
      if (!descr) return malformed("descr is not a string");
      header.descr = *descr;
      seen_descr = true;
    } else if (*key == "fortran_order" && !seen_order) {
      const auto value = reader.word();
      // A missing word is nullopt, which equals neither literal, so the dereference below only
      // runs on True or False.
      if (value != "True" && value != "False") return malformed("fortran_order is not True or False");
      header.fortran_order = *value == "True";
      seen_order = true;
    } else if (*key == "shape" && !seen_shape) {
      if (!reader.take('(')) return malformed("shape is not a tuple");
      // An empty tuple '()' leaves shape empty, a scalar with one element; '(2,)' gives one
      // extent.
      while (!reader.take(')')) {
        const auto digits = reader.word();
        const auto extent = digits ? parse_extent(*digits) : std::nullopt;
        if (!extent) return malformed("a dimension of the shape is not a non-negative integer");
        // Checked before the push, so shape never holds more than kMaxNpyDimensions extents.
        if (header.shape.size() == kMaxNpyDimensions) {
          return std::unexpected(error(format("{}: the array has more than {} dimensions", what, kMaxNpyDimensions)));
        }
        header.shape.push_back(*extent);
        if (!reader.take(',') && !reader.peek(')')) return malformed("expected ',' or ')' in the shape");
      }
      seen_shape = true;
    } else {
      return malformed(format("unexpected or repeated key '{}'", *key));
    }
    if (!reader.take(',') && !reader.peek('}')) return malformed("expected ',' or '}'");
  }
  // The header's padding spaces and final newline are consumed here; any other trailing text
  // fails.
  if (!reader.at_end()) return malformed("text after the dict");
  if (!seen_descr || !seen_order || !seen_shape) return malformed("it needs the keys descr, fortran_order and shape");
  return header;
}

// Bytes are combined from last to first, so "\x10\x02" gives 0x0210, 528; callers pass two or four
// bytes.
std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

/// Shared ownership of a libzip archive handle; `zip_discard` unless closed.
struct ZipDiscard {
  // Discarding closes the handle without writing pending changes; write_npz_file releases the
  // pointer after a successful zip_close so a closed handle is not discarded.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// Closes an entry opened by zip_fopen_index when its reader leaves scope; the result of zip_fclose
// is ignored.
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// zip_open fails before any archive handle exists, so its int code is turned into text here
// instead of through zip_strerror.
std::string zip_error_text(int code) {
  zip_error_t error_value;
  zip_error_init_with_code(&error_value, code);
  std::string text = zip_error_strerror(&error_value);
  zip_error_fini(&error_value);
  return text;
}

// Each entry must be named NAME.npy and parse as an .npy array; its key is NAME, and the entries'
// declared sizes together stay within kMaxValueBytes.
FileResult<std::vector<KeyedValue>> read_npz(const std::string& path) {
  int code = 0;
  ZipArchive archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) return std::unexpected(error(format("{}: not a readable .npz archive: {}", path, zip_error_text(code))));
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  // A negative count is a libzip failure; more than kMaxValueArrays entries is refused before any
  // is read.
  if (entries < 0 || static_cast<std::uint64_t>(entries) > kMaxValueArrays) {
    return std::unexpected(error(format("{}: the archive holds {} entries; zarnc reads at most {} arrays", path,
                                        entries, kMaxValueArrays)));
  }
  std::vector<KeyedValue> values;
  std::uint64_t total = 0;
  for (zip_int64_t index = 0; index < entries; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Both the name and the uncompressed size are needed below, so an entry whose stat lacks
    // either is an error.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      return std::unexpected(error(format("{}: entry {}: {}", path, index, zip_strerror(archive.get()))));
    }
    const std::string_view name = stat.name;
    if (!name.ends_with(".npy")) {
      return std::unexpected(error(format("{}: entry {} is not an .npy array (its name does not end in .npy)", path, name)));
    }
    const std::string what = format("{}: {}", path, name);
    // Written as a subtraction so total + size cannot overflow; total never exceeds
    // kMaxValueBytes, so the subtraction cannot wrap.
    if (stat.size > kMaxValueBytes - total) {
      return std::unexpected(error(format("{}: the archive's arrays would be more than {} bytes; zarnc reads at most that",
                                          what, kMaxValueBytes)));
    }
    total += stat.size;
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) return std::unexpected(error(format("{}: cannot open: {}", what, zip_strerror(archive.get()))));
    // The buffer comes from the declared size, already bounded by the budget check, before any
    // data is read.
    std::string bytes(stat.size, '\0');
    std::size_t read = 0;
    while (read < bytes.size()) {
      const zip_int64_t got = zip_fread(file.get(), bytes.data() + read, bytes.size() - read);
      if (got < 0) return std::unexpected(error(format("{}: cannot read: {}", what, zip_file_strerror(file.get()))));
      if (got == 0) break;
      read += static_cast<std::size_t>(got);
    }
    char extra = 0;
    // A short read, or one byte beyond the declared size, means the entry's data disagrees with
    // its stat.
    if (read != bytes.size() || zip_fread(file.get(), &extra, 1) != 0) {
      return std::unexpected(error(format("{}: the entry does not hold the {} bytes its header declares", what, stat.size)));
    }
    bool from_float64 = false;
    auto value = parse_npy(bytes, what, &from_float64);
    if (!value) return std::unexpected(value.error());
    // Drops the four characters of ".npy": "w.npy" becomes key "w", and an entry named just ".npy"
    // becomes the empty key; repeated keys are rejected later by values_for_graph.
    values.push_back(KeyedValue{std::string(name.substr(0, name.size() - 4)), std::move(*value), from_float64});
  }
  return values;
}

/// The whole file, refusing anything but a regular file of at most `limit` bytes.
FileResult<std::string> read_binary_file(const std::string& path, std::uint64_t limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(error(format("{}: cannot open: {}", path, std::strerror(errno))));
  struct stat status {};
  // Only regular files have a meaningful st_size to check and allocate from, so devices and pipes
  // are refused.
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(error(format("{}: not a regular file", path)));
  }
  if (static_cast<std::uint64_t>(status.st_size) > limit) {
    return std::unexpected(error(format("{}: the file is {} bytes; zarnc reads values files of at most {}", path,
                                        status.st_size, limit)));
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  // A file that shrank after fstat gives a short read and an error; bytes added after fstat are
  // not read.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return std::unexpected(error(format("{}: cannot read: {}", path, std::strerror(errno))));
  }
  return bytes;
}

/// `value` rounded to the nearest float, ties to even, as numpy.float32() rounds; beyond the float
/// range that is the largest float or infinity (a cast would be undefined there).
float to_float(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // The largest float plus half its last place: from here on (a tie, and the largest float's last
  // bit is odd) the nearest is infinity.
  constexpr double kToInfinity = 0x1.ffffffp+127;
  // NaN and infinities fail isfinite and take the plain cast below; finite values inside the float
  // range are cast with the default round-to-nearest-even.
  if (std::isfinite(value) && std::fabs(value) > kLargest) {
    const float magnitude = std::fabs(value) >= kToInfinity ? std::numeric_limits<float>::infinity()
                                                            : std::numeric_limits<float>::max();
    // The magnitude takes the sign of value, so -1e39 becomes minus the largest float and -1e40
    // minus infinity.
    return std::copysign(magnitude, static_cast<float>(value > 0 ? 1 : -1));
  }
  return static_cast<float>(value);
}

}  // namespace

// Checks the prefix, version, header length and header, then requires float32 or float64 in C
// order with exactly as many data bytes as the shape needs; from_float64, when given, reports a
// float64 source.
FileResult<TensorValue> parse_npy(std::string_view bytes, std::string_view what, bool* from_float64) {
  if (from_float64 != nullptr) *from_float64 = false;
  // Ten bytes is the smallest prefix: six magic bytes, two version bytes and a two-byte header
  // length.
  if (bytes.size() < 10 || !bytes.starts_with(kNpyMagic)) {
    return std::unexpected(error(format("{}: not an .npy array (it does not start with the .npy magic)", what)));
  }
  // Only the major version is checked; the minor version byte is ignored.
  const auto major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) {
    return std::unexpected(error(format("{}: .npy format version {} is not one of 1, 2, 3", what, int{major})));
  }
  // Version 1 stores the header length in two bytes, versions 2 and 3 in four, so data starts at
  // offset 10 or 12 plus the header length.
  const std::size_t length_bytes = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + length_bytes) return std::unexpected(error(format("{}: truncated .npy header", what)));
  const std::size_t header_length = little_endian(bytes.substr(8, length_bytes));
  const std::size_t header_start = 8 + length_bytes;
  if (header_length > kMaxNpyHeaderBytes) {
    return std::unexpected(error(format("{}: the .npy header would be {} bytes; zarnc reads at most {}", what,
                                        header_length, kMaxNpyHeaderBytes)));
  }
  // Safe subtraction: the check above ensures bytes.size() is at least header_start.
  if (bytes.size() - header_start < header_length) return std::unexpected(error(format("{}: truncated .npy header", what)));
  auto header = parse_header(bytes.substr(header_start, header_length), what);
  if (!header) return std::unexpected(header.error());
  // float64 (NumPy's default) is rounded to the nearest float32, as numpy.float32() rounds.
  const bool doubles = header->descr == "<f8";
  if (header->descr != "<f4" && !doubles) {
    return std::unexpected(error(format("{}: dtype '{}': values must be float32 or float64 little-endian ('<f4', '<f8')",
                                        what, header->descr)));
  }
  const std::uint64_t element_bytes = doubles ? 8 : 4;
  if (header->fortran_order) {
    return std::unexpected(error(format("{}: the array is in Fortran order; values must be in C order (row-major)", what)));
  }
  std::uint64_t elements = 1;
  for (const std::size_t extent : header->shape) {
    // Compares against kMaxValueBytes before multiplying, so elements * element_bytes never
    // overflows; a zero extent skips the check and makes elements 0 for the rest. Shape (2, 3) as
    // '<f8' gives 6 elements, 48 bytes.
    if (extent != 0 && elements > kMaxValueBytes / element_bytes / extent) {
      return std::unexpected(error(format("{}: shape {} would be more than {} bytes; zarnc reads at most that", what,
                                          ListOf{header->shape}, kMaxValueBytes)));
    }
    elements *= extent;
  }
  // Must match exactly: extra trailing bytes are an error as much as missing ones.
  const std::size_t data_bytes = bytes.size() - header_start - header_length;
  if (data_bytes != elements * element_bytes) {
    return std::unexpected(error(format("{}: shape {} needs {} bytes of data; the array holds {}{}", what,
                                        ListOf{header->shape}, elements * element_bytes, data_bytes,
                                        data_bytes < elements * element_bytes ? " (truncated)" : "")));
  }
  TensorValue value{std::move(header->shape), std::vector<float>(elements)};
  const char* const data = bytes.data() + header_start + header_length;
  if (doubles) {
    for (std::size_t index = 0; index < elements; ++index) {
      double element = 0;
      // memcpy because data sits at an arbitrary offset and may be unaligned for double.
      std::memcpy(&element, data + index * 8, 8);
      value.elements[index] = to_float(element);
    }
    if (from_float64 != nullptr) *from_float64 = true;
  } else if (data_bytes != 0) {
    std::memcpy(value.elements.data(), data, data_bytes);
  }
  return value;
}

// Always writes format version 1.0, dtype '<f4' and C order, so parse_npy reads the result back
// with no rounding.
std::string npy_bytes(const TensorValue& value) {
  // Python's tuple spelling: (), (2,), (2, 3).
  std::string shape;
  for (const std::size_t extent : value.shape) shape += format("{}, ", extent);
  // {2} gives "2, " trimmed to "2,", {2, 3} gives "2, 3, " trimmed to "2, 3", and an empty shape
  // gives "".
  if (value.shape.size() == 1) shape.resize(shape.size() - 1);
  if (value.shape.size() > 1) shape.resize(shape.size() - 2);
  std::string header = format("{'descr': '<f4', 'fortran_order': False, 'shape': ({}), }", shape);
  // Magic, version, length, header, spaces and a newline: a multiple of 64 bytes.
  const std::size_t unpadded = 10 + header.size() + 1;
  // The outer modulo gives no padding when already aligned; a 60-character header makes unpadded
  // 71, adds 57 spaces, and the whole prefix plus header is 128 bytes.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string bytes(kNpyMagic);
  bytes += '\x01';
  bytes += '\x00';
  // The two-byte little-endian header length required by version 1.
  bytes += static_cast<char>(header.size() & 0xFF);
  bytes += static_cast<char>(header.size() >> 8);
  bytes += header;
  bytes.append(reinterpret_cast<const char*>(value.elements.data()), value.elements.size() * sizeof(float));
  return bytes;
}

// Returns one KeyedValue per array; a lone .npy array gets the empty key, which values_for_graph
// assigns to the graph's single wanted tensor.
FileResult<std::vector<KeyedValue>> read_values_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(error(format("{}: cannot open: {}", path, std::strerror(errno))));
  char start[6] = {};
  const std::size_t got = std::fread(start, 1, sizeof start, file.get());
  // The probe file is closed before read_npz or read_binary_file reopens the path.
  file.reset();
  const std::string_view first(start, got);
  // A file shorter than four bytes matches no signature and is refused below.
  if (first.starts_with(kZipMagic) || first.starts_with(kEmptyZip)) return read_npz(path);
  if (!first.starts_with(kNpyMagic)) {
    return std::unexpected(error(format("{}: not a values file: neither an .npz archive nor an .npy array", path)));
  }
  // The limit is the largest data allowed plus the largest header plus room for the fixed prefix.
  auto bytes = read_binary_file(path, kMaxValueBytes + kMaxNpyHeaderBytes + 16);
  if (!bytes) return std::unexpected(bytes.error());
  bool from_float64 = false;
  auto value = parse_npy(*bytes, path, &from_float64);
  if (!value) return std::unexpected(value.error());
  std::vector<KeyedValue> values;
  values.push_back(KeyedValue{"", std::move(*value), from_float64});
  return values;
}

// Returns nullopt when nothing was float64; a single unnamed array gets the one-array wording,
// otherwise up to eight keys are named, so ten float64 keys list eight and " and 2 more".
std::optional<std::string> float64_note(const std::vector<KeyedValue>& values, std::string_view file) {
  std::vector<std::string_view> keys;
  for (const KeyedValue& value : values) {
    if (value.from_float64) keys.push_back(value.key);
  }
  if (keys.empty()) return std::nullopt;
  if (keys.size() == 1 && keys.front().empty()) {
    return format("note: {}: its float64 array was rounded to float32, as numpy.float32() rounds", file);
  }
  constexpr std::size_t kNamed = 8;
  std::string named;
  for (std::size_t index = 0; index < std::min(keys.size(), kNamed); ++index) {
    named += (index == 0 ? "" : ", ") + std::string(keys[index]);
  }
  if (keys.size() > kNamed) named += format(" and {} more", keys.size() - kNamed);
  return format("note: {}: float64 arrays were rounded to float32, as numpy.float32() rounds: {}", file, named);
}

FileResult<void> write_npz_file(const std::string& path, const std::vector<KeyedValue>& values) {
  int code = 0;
  // Nothing reaches path until zip_close; every early return below discards the handle through
  // ZipDiscard.
  ZipArchive archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) return std::unexpected(error(format("{}: cannot write: {}", path, zip_error_text(code))));
  // The sources point into these until the archive is closed.
  std::vector<std::string> contents;
  // Reserving keeps push_back from reallocating, which could move short strings' inline buffers
  // that earlier sources point into.
  contents.reserve(values.size());
  for (const KeyedValue& keyed : values) {
    contents.push_back(npy_bytes(keyed.value));
    // The last argument 0 tells libzip not to free the buffer, which contents still owns.
    zip_source_t* source = zip_source_buffer(archive.get(), contents.back().data(), contents.back().size(), 0);
    if (source == nullptr) return std::unexpected(error(format("{}: cannot write: {}", path, zip_strerror(archive.get()))));
    const std::string name = keyed.key + ".npy";
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // A source that zip_file_add rejects stays the caller's to free; once added, the archive
      // owns it.
      zip_source_free(source);
      return std::unexpected(error(format("{}: cannot add {}: {}", path, name, zip_strerror(archive.get()))));
    }
    // Stored, dated 1980-01-01 00:00 (the earliest DOS date): the same values give the same bytes.
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_dostime(archive.get(), static_cast<zip_uint64_t>(index), 0, (1 << 5) | 1, 0) != 0) {
      return std::unexpected(error(format("{}: cannot add {}: {}", path, name, zip_strerror(archive.get()))));
    }
  }
  // zip_close writes a temporary file beside `path` and renames it over `path`.
  if (zip_close(archive.get()) != 0) {
    return std::unexpected(error(format("{}: cannot write: {}", path, zip_strerror(archive.get()))));
  }
  (void)archive.release();
  // Success means zip_close wrote the archive and the handle has been released.
  return {};
}

// The plain name when no other tensor shares it, otherwise "name#id": two tensors named "x" with
// ids 3 and 5 get "x#3" and "x#5".
std::string value_key(const Graph& graph, TensorId tensor) {
  const std::string& name = graph.tensors[tensor].name;
  for (const auto& other : graph.tensors) {
    if (other.id != tensor && other.name == name) return format("{}#{}", name, tensor);
  }
  return name;
}

FileResult<TensorValues> values_for_graph(const Graph& graph, std::vector<KeyedValue> arrays, std::string_view file) {
  // Every tensor in wanted must receive an array by the end.
  const auto wanted = zarn_compiler::value_tensors(graph);
  // Keys of every tensor; a key two tensors would share (a name "x#3" beside tensor 3 named "x") is
  // usable for neither.
  std::map<std::string, std::optional<TensorId>> keys;
  // Counts how many tensors carry each name, so shared names take the "name#id" key form.
  std::map<std::string, std::size_t> name_counts;
  for (const auto& tensor : graph.tensors) ++name_counts[tensor.name];
  std::vector<bool> computed(graph.tensors.size(), false);
  // Tensors written by an op are computed and cannot be given values; ids index graph.tensors
  // directly.
  for (const auto& op : graph.ops) computed[op.output] = true;
  for (const auto& tensor : graph.tensors) {
    // The same rule as value_key; if tensor 3 named "x" shares its name and another tensor is
    // literally named "x#3", both produce "x#3" and the entry is cleared to nullopt.
    const std::string key = name_counts[tensor.name] > 1 ? format("{}#{}", tensor.name, tensor.id) : tensor.name;
    auto [entry, added] = keys.try_emplace(key, tensor.id);
    if (!added) entry->second.reset();
  }
  // An unkeyed lone array goes to the only wanted tensor, unless some tensor's key really is the
  // empty string.
  if (arrays.size() == 1 && arrays.front().key.empty() && !keys.contains("")) {
    if (wanted.size() != 1) {
      return std::unexpected(error(format("{}: an .npy file holds one array; the graph takes values for {} tensors: "
                                          "give them in an .npz archive keyed by tensor name",
                                          file, wanted.size())));
    }
    arrays.front().key = value_key(graph, wanted.front());
  }
  TensorValues values;
  for (KeyedValue& keyed : arrays) {
    const auto found = keys.find(keyed.key);
    if (found == keys.end()) {
      // The key is a name shared by several tensors, whose keys all carry "#id".
      if (name_counts.contains(keyed.key)) {
        return std::unexpected(error(format("{}: key '{}': {} tensors have this name; key each as {}#ID", file,
                                            keyed.key, name_counts.at(keyed.key), keyed.key)));
      }
      return std::unexpected(error(format("{}: key '{}' names no tensor of the graph", file, keyed.key)));
    }
    const std::optional<TensorId> id = found->second;
    if (!id.has_value()) {
      return std::unexpected(error(format("{}: key '{}' could name two tensors (a name and a NAME#ID key)", file, keyed.key)));
    }
    const auto& tensor = graph.tensors[id.value()];
    // Values may only feed tensors that no op computes and that are not constants, with exactly
    // the tensor's shape.
    if (computed[tensor.id]) {
      return std::unexpected(error(format("{}: key '{}': tensor {} is computed by the graph; it takes no value", file,
                                          keyed.key, tensor.name)));
    }
    if (graph.constants.contains(tensor.id)) {
      return std::unexpected(error(format("{}: key '{}': tensor {} is a constant of the graph, which carries its values; "
                                          "it takes no value",
                                          file, keyed.key, tensor.name)));
    }
    if (keyed.value.shape != tensor.shape) {
      return std::unexpected(error(format("{}: key '{}': tensor {} has shape {}; the array has shape {}", file,
                                          keyed.key, tensor.name, ListOf{tensor.shape}, ListOf{keyed.value.shape})));
    }
    // A second array resolving to the same tensor fails here.
    if (!values.emplace(tensor.id, std::move(keyed.value)).second) {
      return std::unexpected(error(format("{}: key '{}' appears twice", file, keyed.key)));
    }
  }
  // Arrays for other inputs outside wanted are kept; only wanted tensors without an array are an
  // error.
  for (const TensorId tensor : wanted) {
    if (!values.contains(tensor)) {
      return std::unexpected(error(format("{}: no array for tensor {} (key '{}'), which the outputs depend on", file,
                                          graph.tensors[tensor].name, value_key(graph, tensor))));
    }
  }
  return values;
}

}  // namespace zarn_files
