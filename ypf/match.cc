#include "ypf/match.h"

#include <cstdint>
#include <cstring>

#include "ypf/terminal_text.h"

namespace ypf_cli {

namespace {

// A stray byte gets a value past every code point, so that it never equals one
// and ranges of stray bytes still follow byte order.
constexpr uint32_t STRAY_BYTE = 0x110000;

// Decodes the character at s[*i] and moves *i past it: a well-formed UTF-8
// sequence gives its code point, any other byte STRAY_BYTE plus its value.
uint32_t next_char(const char* s, size_t n, size_t* i) {
  uint32_t code = 0;
  const size_t length = decode_utf8(s, n, *i, &code);
  if (length == 0) return STRAY_BYTE + static_cast<uint8_t>(s[(*i)++]);
  *i += length;
  return code;
}

// The POSIX classes, in the C locale, where only ASCII belongs to any of them.
bool in_class(const char* name, size_t length, uint32_t c, bool* known) {
  struct Class {
    const char* name;
    bool (*test)(uint32_t);
  };
  static const Class CLASSES[] = {
      {"alpha", [](uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }},
      {"digit", [](uint32_t c) { return c >= '0' && c <= '9'; }},
      {"alnum",
       [](uint32_t c) {
         return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
       }},
      {"upper", [](uint32_t c) { return c >= 'A' && c <= 'Z'; }},
      {"lower", [](uint32_t c) { return c >= 'a' && c <= 'z'; }},
      {"space", [](uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
      {"blank", [](uint32_t c) { return c == ' ' || c == '\t'; }},
      {"cntrl", [](uint32_t c) { return c < 0x20 || c == 0x7F; }},
      {"print", [](uint32_t c) { return c >= 0x20 && c < 0x7F; }},
      {"graph", [](uint32_t c) { return c > 0x20 && c < 0x7F; }},
      {"punct",
       [](uint32_t c) {
         return c > 0x20 && c < 0x7F && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') &&
                !(c >= '0' && c <= '9');
       }},
      {"xdigit",
       [](uint32_t c) {
         return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
       }},
  };
  for (const Class& k : CLASSES) {
    if (std::strlen(k.name) == length && std::memcmp(k.name, name, length) == 0) {
      *known = true;
      return c < 0x80 && k.test(c);
    }
  }
  *known = false;
  return false;
}

// What a bracket expression came to: the character is in its set or not; it has
// no ']', which makes its '[' a plain character; or it is malformed in a way that
// makes the whole pattern match nothing, as fnmatch has it.
enum class Bracket { MATCHED, NOT_MATCHED, UNTERMINATED, FAILED };

// One element of a bracket expression, starting at p[*i]: a class "[:name:]", a
// character "[.c.]" or "[=c=]", "\c" or a plain character. A '[' that does not
// start a well-formed class or character is itself, as in fnmatch.
struct Element {
  bool is_class = false;
  const char* class_name = nullptr;
  size_t class_length = 0;
  uint32_t c = 0;
};

bool next_element(const char* p, size_t n, size_t* i, Element* element, bool* failed) {
  const size_t at = *i;
  if (p[at] == '[' && at + 1 < n && p[at + 1] == ':') {
    // A class name is lower-case letters up to ":]"; anything else before that
    // makes the '[' a plain character. An unknown name matches nothing. fnmatch
    // counts 'z' among the "anything else", and so does this, to agree with it.
    for (size_t k = at + 2; k < n; ++k) {
      if (p[k] == ':' && k + 1 < n && p[k + 1] == ']') {
        element->is_class = true;
        element->class_name = p + at + 2;
        element->class_length = k - (at + 2);
        bool known = false;
        in_class(element->class_name, element->class_length, 0, &known);
        if (!known) {
          *failed = true;
          return false;
        }
        *i = k + 2;
        return true;
      }
      if (p[k] < 'a' || p[k] >= 'z') break;
    }
  } else if (p[at] == '[' && at + 1 < n && (p[at + 1] == '.' || p[at + 1] == '=')) {
    // Exactly one character between the delimiters.
    const char kind = p[at + 1];
    size_t k = at + 2;
    if (k < n) {
      const uint32_t c = next_char(p, n, &k);
      if (k + 1 < n && p[k] == kind && p[k + 1] == ']') {
        element->c = c;
        *i = k + 2;
        return true;
      }
    }
  } else if (p[at] == '\\') {
    if (at + 1 >= n) {
      *failed = true;
      return false;
    }
    *i = at + 1;
  }
  element->c = next_char(p, n, i);
  return true;
}

// Matches the bracket expression at p[*i] (just past its '[') against c and, when
// it is complete, moves *i past its ']'.
Bracket match_bracket(const char* p, size_t n, size_t* i, uint32_t c) {
  size_t k = *i;
  bool negate = false;
  if (k < n && (p[k] == '!' || p[k] == '^')) {
    negate = true;
    ++k;
  }
  bool found = false;
  bool first = true;
  bool failed = false;
  while (true) {
    if (k >= n) return Bracket::UNTERMINATED;
    if (p[k] == ']' && !first) break;
    first = false;
    Element low;
    if (!next_element(p, n, &k, &low, &failed)) return Bracket::FAILED;
    if (low.is_class) {
      bool known = false;
      if (in_class(low.class_name, low.class_length, c, &known)) found = true;
      continue;
    }
    uint32_t high = low.c;
    // A '-' between two characters makes a range; before the ']' it is itself,
    // and at the end of the pattern it is a range without an end.
    if (k < n && p[k] == '-' && (k + 1 == n || p[k + 1] != ']')) {
      size_t after = k + 1;
      if (after < n && p[after] == '\\') ++after;
      if (after >= n) return Bracket::FAILED;
      Element end;
      if (p[after] == '[' && after + 1 < n && p[after + 1] == '.') {
        if (!next_element(p, n, &after, &end, &failed)) return Bracket::FAILED;
      } else {
        end.c = next_char(p, n, &after);
      }
      high = end.c;
      k = after;
    }
    if (c >= low.c && c <= high) found = true;
  }
  *i = k + 1;
  return found != negate ? Bracket::MATCHED : Bracket::NOT_MATCHED;
}

}  // namespace

bool glob_matches(const char* p, size_t pn, const char* t, size_t tn) {
  size_t pi = 0;
  size_t ti = 0;
  // Where to go back to on a mismatch: just after the last '*', with the text one
  // character further than the last time. '*' is the only token of varying
  // length, so going back to the last one is enough.
  bool starred = false;
  size_t star_pi = 0;
  size_t star_ti = 0;
  while (true) {
    if (pi < pn && p[pi] == '*') {
      while (pi < pn && p[pi] == '*') ++pi;
      starred = true;
      star_pi = pi;
      star_ti = ti;
      continue;
    }
    if (pi == pn && ti == tn) return true;
    bool step = false;
    if (pi < pn && ti < tn) {
      size_t next_ti = ti;
      const uint32_t c = next_char(t, tn, &next_ti);
      size_t next_pi = pi;
      if (p[pi] == '?') {
        next_pi = pi + 1;
        step = true;
      } else if (p[pi] == '[') {
        next_pi = pi + 1;
        const Bracket bracket = match_bracket(p, pn, &next_pi, c);
        if (bracket == Bracket::FAILED) return false;
        step = bracket == Bracket::MATCHED || (bracket == Bracket::UNTERMINATED && c == '[');
      } else if (p[pi] == '\\') {
        if (pi + 1 == pn) return false;  // a trailing '\' matches nothing
        next_pi = pi + 1;
        step = next_char(p, pn, &next_pi) == c;
      } else {
        step = next_char(p, pn, &next_pi) == c;
      }
      if (step) {
        pi = next_pi;
        ti = next_ti;
        continue;
      }
    }
    if (!starred || star_ti >= tn) return false;
    next_char(t, tn, &star_ti);
    pi = star_pi;
    ti = star_ti;
  }
}

bool member_matches(const std::string& pattern, std::string_view path) {
  size_t length = pattern.size();
  while (length > 1 && pattern[length - 1] == '/') --length;
  if (path.size() >= length && path.compare(0, length, pattern, 0, length) == 0 &&
      (path.size() == length || path[length] == '/')) {
    return true;
  }
  return glob_matches(pattern.data(), length, path.data(), path.size());
}

}  // namespace ypf_cli
