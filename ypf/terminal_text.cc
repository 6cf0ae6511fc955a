/*
 * Turns arbitrary bytes into text that leaves the terminal's state alone, and checks text for
 * well-formed UTF-8. Both rest on decode_utf8, which keeps no state: the caller advances its own
 * index by the returned length and decides what a 0 means. is_valid_utf8 gives up there, while
 * escape_for_terminal writes that byte in octal and goes on with the next.
 */
#include "ypf/terminal_text.h"

#include <cstdint>

namespace ypf_cli {

namespace {

void append_octal(std::string* out, uint8_t b) {
  const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)),
                        static_cast<char>('0' + ((b >> 3) & 7)), static_cast<char>('0' + (b & 7))};
  out->append(octal, sizeof octal);
}

void append_code_point(std::string* out, uint32_t code) {
  static const char DIGITS[] = "0123456789abcdef";
  const char text[] = {'\\',
                       'u',
                       DIGITS[(code >> 12) & 15],
                       DIGITS[(code >> 8) & 15],
                       DIGITS[(code >> 4) & 15],
                       DIGITS[code & 15]};
  out->append(text, sizeof text);
}

bool is_shown_as_code_point(uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

// The lead byte fixes the length and the smallest code that needs it. *code may be overwritten
// even when 0 is returned.
size_t decode_utf8(const char* bytes, size_t n, size_t i, uint32_t* code) {
  const auto b = static_cast<uint8_t>(bytes[i]);
  size_t length = 0;
  uint32_t least = 0;
  if (b < 0x80) {
    *code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2, *code = b & 0x1F, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, *code = b & 0x0F, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, *code = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (n - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<uint8_t>(bytes[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (c & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 that three bytes must reach; F4 90 80 80 decodes to
  // 0x110000.
  if (*code < least || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  uint32_t code = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = decode_utf8(text.data(), text.size(), i, &code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string escape_for_terminal(const char* bytes, size_t n) {
  std::string out;
  out.reserve(n);
  size_t plain = 0;  // the first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    // Printable ASCII, the common case, needs no decoding.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t length = decode_utf8(bytes, n, i, &code);
    // A character kept as it is only extends the pending run, which is copied whole at the next
    // escape or at the end.
    if (length > 1 && !is_shown_as_code_point(code)) {
      i += length;
      continue;
    }
    out.append(bytes + plain, i - plain);
    // Only one byte is consumed here, so decoding resumes right after it: E3 81 41 comes out as
    // \343\201A.
    if (length == 0 || code < 0x20 || code == 0x7F) {
      append_octal(&out, b);
      i += 1;
    } else if (code == '\\') {
      out.append("\\\\");
      i += 1;
    } else {
      append_code_point(&out, code);
      i += length;
    }
    plain = i;
  }
  out.append(bytes + plain, n - plain);
  return out;
}

}  // namespace ypf_cli
