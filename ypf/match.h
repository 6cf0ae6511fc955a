// Member operands matched against entry paths character by character: a path is
// UTF-8 text whatever the user's locale, so '?' takes a kanji whole, not one of
// its three bytes.
#ifndef TARNVOLE_YPF_MATCH_H_
#define TARNVOLE_YPF_MATCH_H_

#include <string>
#include <string_view>

namespace ypf_cli {

// True when pattern selects path: path is pattern, or lies below it as a
// directory ("data" selects "data/a.txt"; trailing '/' on the pattern are
// ignored), or matches it as a shell glob.
//
// The glob is fnmatch's without flags, over UTF-8 characters: '*' matches any run
// of characters, '/' and a leading '.' included; '?' one character; "[...]" one
// character of the set, with ranges by code point ("[ぁ-ゖ]"), '!' or '^' first
// to negate, ']' first as itself, the ASCII classes "[:alpha:]" and the like, and
// "[.c.]" or "[=c=]" for the character c; '\' takes the next character as itself,
// and a pattern ending in a lone '\' matches nothing. As in fnmatch, a '['
// without its ']' is itself, and a bracket with an unknown class, a range without
// its end or a lone '\' at its end makes the pattern match nothing. A byte that
// is not part of well-formed UTF-8, in either string, is a character of its own
// that matches only the same byte.
bool member_matches(const std::string& pattern, std::string_view path);

// The glob alone, as described above.
bool glob_matches(const char* pattern, size_t pattern_size, const char* text, size_t text_size);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_MATCH_H_
