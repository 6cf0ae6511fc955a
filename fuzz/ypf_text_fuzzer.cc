// Fuzzes ypf's text routines, which see every name and operand: the member
// matcher must end on any pattern and, where a character is a byte (ASCII without
// a zero byte) and the brackets keep clear of the corners named below, agree with
// fnmatch without flags in the C locale, which ypf used before; the terminal
// escaping must leave nothing that a terminal acts on and read back to exactly
// the bytes given. The input is the pattern, a zero byte and the path; the whole
// input is also escaped.
#include <fnmatch.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ypf/match.h"
#include "ypf/terminal_text.h"

namespace {

bool is_plain_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// True when no bracket expression holds a '[' or a '\': the classes, the "[.c.]"
// and "[=c=]" forms and the malformed ones are where fnmatch's corners lie (a
// "[." is read by the locale's collation tables), and the unit tests cover them.
bool has_plain_brackets(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '[') continue;
    size_t k = i + 1;
    if (k < pattern.size() && (pattern[k] == '!' || pattern[k] == '^')) ++k;
    if (k < pattern.size() && pattern[k] == ']') ++k;
    for (; k < pattern.size() && pattern[k] != ']'; ++k) {
      if (pattern[k] == '[' || pattern[k] == '\\') return false;
    }
  }
  return true;
}

// The escapes read back: \\, \ooo for one byte, \uXXXX for a code point of the
// Basic Multilingual Plane as UTF-8. Aborts on anything else after a '\'.
std::string unescape(const std::string& shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out.push_back(shown[i]);
      continue;
    }
    if (i + 1 >= shown.size()) std::abort();
    if (shown[i + 1] == '\\') {
      out.push_back('\\');
      i += 1;
    } else if (shown[i + 1] == 'u') {
      if (i + 6 > shown.size()) std::abort();
      const unsigned long code = std::strtoul(shown.substr(i + 2, 4).c_str(), nullptr, 16);
      if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      }
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      i += 5;
    } else {
      if (i + 4 > shown.size()) std::abort();
      for (size_t k = 1; k <= 3; ++k) {
        if (shown[i + k] < '0' || shown[i + k] > '7') std::abort();
      }
      out.push_back(static_cast<char>(std::strtoul(shown.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    }
  }
  return out;
}

// Well-formed UTF-8 without a C0 or C1 control, DEL or a bidi control.
bool is_safe_text(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, code = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, code = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, code = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code <= 0x9F || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string pattern = input.substr(0, zero);
  const std::string path = zero == std::string::npos ? "" : input.substr(zero + 1);

  const bool matched =
      ypf_cli::glob_matches(pattern.data(), pattern.size(), path.data(), path.size());
  if (is_plain_ascii(pattern) && is_plain_ascii(path) && has_plain_brackets(pattern) &&
      matched != (fnmatch(pattern.c_str(), path.c_str(), 0) == 0)) {
    std::abort();
  }
  // An exact name and a directory's contents match whatever the pattern holds.
  if (!ypf_cli::member_matches(path, path)) std::abort();
  if (!ypf_cli::member_matches(pattern, pattern + "/" + path)) std::abort();

  const std::string shown = ypf_cli::escape_for_terminal(input);
  if (!is_safe_text(shown) || unescape(shown) != input) std::abort();
  return 0;
}
