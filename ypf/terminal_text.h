// Names and arguments as ypf prints them on a terminal: nothing in them can move
// the cursor, change colours or reorder the text around them, and every escape
// reads back to exactly one byte string.
#ifndef TARNVOLE_YPF_TERMINAL_TEXT_H_
#define TARNVOLE_YPF_TERMINAL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ypf_cli {

// The bytes as ypf shows them. Valid printable UTF-8 is kept as it is; these are
// escaped:
//   a byte that is not part of well-formed UTF-8 (a stray continuation byte, a
//   cut sequence, an overlong form, a surrogate, a code past U+10FFFF), each
//   byte of it as \ooo (three octal digits);
//   the C0 controls U+0000-U+001F and DEL as \ooo;
//   the C1 controls U+0080-U+009F and the bidirectional embeddings, overrides
//   and isolates U+202A-U+202E, U+2066-U+2069 as \uXXXX (lower-case hex);
//   a backslash as \\, so that an escape is never mistaken for stored text.
std::string escape_for_terminal(const char* bytes, size_t n);
inline std::string escape_for_terminal(const std::string& bytes) {
  return escape_for_terminal(bytes.data(), bytes.size());
}

// The length of the well-formed UTF-8 sequence at bytes[i] and its code point,
// or 0 when the byte there does not start one (no overlong form, no surrogate,
// nothing past U+10FFFF). REQUIRES: i < n.
size_t decode_utf8(const char* bytes, size_t n, size_t i, uint32_t* code);

// True for text that is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_TERMINAL_TEXT_H_
