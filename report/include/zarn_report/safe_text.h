#pragma once
/// Names from user files shown safely: on a terminal, in HTML text and inside an inline script.
///
/// Tensor and operation names may hold any bytes. These functions make sure that a name can only
/// ever appear as the text it is: it cannot move a terminal's cursor, clear its screen, set its
/// window title or start a new line, and it cannot open an element or end a script in a page.

#include <string>
#include <string_view>

namespace zarn_report {

/// `text` with everything a terminal would act on in a visible escaped form; printable text,
/// including every valid UTF-8 character that is not a control, is kept as it is:
/// - C0 controls and DEL: `\n`, `\r`, `\t`, `\e` for those four, `\xNN` (two lower-case hex digits)
///   for the others;
/// - C1 controls (U+0080 to U+009F) and the characters that reorder or break lines (U+2028, U+2029,
///   U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): `\u{NNNN}` (four hex digits);
/// - every byte that is not part of a valid UTF-8 character (stray continuation bytes, truncated or
///   overlong sequences, surrogates, code points above U+10FFFF): `\xNN`.
/// A backslash stays as it is.
std::string terminal_text(std::string_view text);

/// True when `terminal_text(text) == text`: nothing in `text` needs escaping.
bool is_terminal_safe(std::string_view text);

/// `text` as HTML text or attribute value: `&`, `<`, `>`, `"` and `'` as character references.
std::string html_text(std::string_view text);

/// Appends `text` as a JSON string literal (quotes included) that may stand inside an HTML script
/// element: besides JSON's own escapes, `<`, `>`, `&`, U+2028 and U+2029 are written as `\uNNNN`, so
/// no `</script`, `<!--` or line separator can appear. Bytes that are not valid UTF-8 become
/// U+FFFD, as a browser would show them.
void append_script_json_string(std::string& out, std::string_view text);

}  // namespace zarn_report
