/*
 * Escapes text for three outputs: a terminal, HTML, and a JSON string placed inside a script
 * element. decode_utf8 validates one UTF-8 character at a time. terminal_text and is_terminal_safe
 * walk the text with it and treat invalid bytes, control characters and the code points picked by
 * is_unsafe_code_point the same way: the first escapes them, the second reports them. html_text
 * works byte by byte. append_script_json_string copies plain ASCII runs whole and escapes the
 * rest, so the string cannot end the script.
 */
#include "zarn_report/safe_text.h"

#include <cstdint>
#include <optional>

namespace zarn_report {
namespace {

/// One UTF-8 character: its code point and its length in bytes.
struct Utf8Char {
  std::uint32_t code_point = 0;
  std::size_t length = 0;
};

/// The valid UTF-8 character at `position`, or nothing when the byte there starts none (a stray
/// continuation byte, a truncated or overlong sequence, a surrogate, a code point above U+10FFFF).
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t position) {
  // Reads relative to `position`; callers keep `position` below the size, and the length check
  // further down runs before any byte past the lead is read.
  const auto byte = [&](std::size_t offset) { return static_cast<std::uint8_t>(text[position + offset]); };
  const std::uint8_t lead = byte(0);
  // A byte below 0x80 is a whole one-byte character.
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  std::uint32_t lowest = 0;
  if ((lead & 0xE0u) == 0xC0u) {
    length = 2;
    code_point = lead & 0x1Fu;
    lowest = 0x80;
  } else if ((lead & 0xF0u) == 0xE0u) {
    length = 3;
    code_point = lead & 0x0Fu;
    lowest = 0x800;
  } else if ((lead & 0xF8u) == 0xF0u) {
    length = 4;
    code_point = lead & 0x07u;
    lowest = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is rejected, e.g. lead 0xE2 with only two bytes
  // left: 2 < 3.
  if (text.size() - position < length) return std::nullopt;
  for (std::size_t offset = 1; offset < length; ++offset) {
    const std::uint8_t next = byte(offset);
    // Every byte after the lead must have the form 10xxxxxx, giving six more bits.
    if ((next & 0xC0u) != 0x80u) return std::nullopt;
    code_point = (code_point << 6u) | (next & 0x3Fu);
  }
  // `lowest` rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80, so it is refused.
  if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Char{code_point, length};
}

// Lower-case digits, shared by the byte and four-digit escapes.
constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, std::uint8_t byte) {
  out += "\\x";
  // High nibble then low nibble, e.g. byte 0x1B gives "\x1b".
  out += kHex[byte >> 4u];
  out += kHex[byte & 15u];
}

void append_u4(std::string& out, std::uint32_t code_point) {
  // Writes exactly four hex digits of the low 16 bits; each code point passed here is below
  // U+10000.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code_point >> static_cast<unsigned>(shift)) & 15u];
}

/// Code points above U+007F that a terminal acts on or that reorder or break the line.
bool is_unsafe_code_point(std::uint32_t code_point) {
  // C1 controls, the line and paragraph separators, the direction marks, and the bidirectional
  // embeddings, overrides and isolates.
  return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029 ||
         code_point == 0x200E || code_point == 0x200F || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const auto character = decode_utf8(text, position);
    if (!character.has_value()) {
      append_byte_escape(out, static_cast<std::uint8_t>(text[position]));
      ++position;
      continue;
    }
    const std::uint32_t code_point = character.value().code_point;
    // C0 controls and DEL: newline, return, tab and escape get short names; the rest get \xHH.
    if (code_point < 0x20 || code_point == 0x7F) {
      switch (code_point) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default: append_byte_escape(out, static_cast<std::uint8_t>(code_point)); break;
      }
    } else if (is_unsafe_code_point(code_point)) {
      out += "\\u{";
      append_u4(out, code_point);
      out += '}';
    } else {
      out.append(text.substr(position, character.value().length));
    }
    position += character.value().length;
  }
  return out;
}

// Fails on exactly the characters terminal_text would escape, so it is true only when
// terminal_text would return the text unchanged.
bool is_terminal_safe(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    const auto character = decode_utf8(text, position);
    if (!character.has_value()) return false;
    const std::uint32_t code_point = character.value().code_point;
    if (code_point < 0x20 || code_point == 0x7F || is_unsafe_code_point(code_point)) return false;
    position += character.value().length;
  }
  return true;
}

// Works on bytes: UTF-8 bytes of multi-byte characters are all 0x80 or above, so they never match
// a case and pass through unchanged.
std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

/// True for the ASCII bytes that stand for themselves inside a script-safe JSON string.
constexpr bool is_plain_script_byte(unsigned char byte) {
  // Rules out control bytes, all bytes from 0x80 up, and the characters the escaper writes
  // differently.
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' && byte != '&';
}

void append_script_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t position = 0;
  while (position < text.size()) {
    // Runs of plain ASCII (nearly all of a disassembly) go in whole.
    std::size_t end = position;
    while (end < text.size() && is_plain_script_byte(static_cast<unsigned char>(text[end]))) ++end;
    if (end > position) {
      out.append(text.substr(position, end - position));
      position = end;
      continue;
    }
    const auto character = decode_utf8(text, position);
    if (!character.has_value()) {
      // Each undecodable byte becomes one U+FFFD escape, keeping the output valid JSON.
      out += "\\ufffd";
      ++position;
      continue;
    }
    const std::uint32_t code_point = character.value().code_point;
    switch (code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code_point < 0x20 || code_point == '<' || code_point == '>' || code_point == '&' || code_point == 0x2028 ||
            code_point == 0x2029) {
          out += "\\u";
          append_u4(out, code_point);
        } else {
          out.append(text.substr(position, character.value().length));
        }
        break;
    }
    position += character.value().length;
  }
  out += '"';
}

}  // namespace zarn_report
