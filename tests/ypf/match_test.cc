// Member operands matched by character: exact names, directories, and globs whose
// '?' and "[...]" take one UTF-8 character, kanji and half-width katakana alike,
// in whatever locale the program runs.
#include "ypf/match.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace ypf_cli {
namespace {

// Runs tables of pattern, path and expected answer through member_matches, and compares
// glob_matches with the C library's fnmatch on ASCII input. Most tests are a single table handed
// to expect_matches, so a new case is one more row under the rule it belongs to. The rows share no
// state and can stand in any order. Only the locale test changes something process-wide, and it
// puts the old locale back before it ends.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a failure, and the message
// carries the table's label with both strings, since all rows fail at the same source line.
void expect_matches(const char* what, const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    EXPECT_EQ(member_matches(c.pattern, c.path), c.matches)
        << what << ": '" << c.pattern << "' against '" << c.path << "'";
  }
}

TEST(Match, ExactNamesAndDirectories) {
  // A plain pattern must equal the whole path or end where a path component ends: "data/lev" fails
  // because "els" follows, and "表" fails against "表示/" in the same way. Trailing slashes on the
  // pattern, even two, make no difference.
  expect_matches("exact and directory", {
                                            {"readme.txt", "readme.txt", true},
                                            {"readme.txt", "readme.txt.bak", false},
                                            {"data", "data/levels/one.dat", true},
                                            {"data/", "data/levels/one.dat", true},
                                            {"data//", "data/levels/one.dat", true},
                                            {"data/levels", "data/levels/one.dat", true},
                                            {"dat", "data/levels/one.dat", false},
                                            {"data/lev", "data/levels/one.dat", false},
                                            {"表示", "表示/画面.txt", true},
                                            {"表", "表示/画面.txt", false},
                                            {"", "readme.txt", false},
                                        });
}

TEST(Match, QuestionMarkTakesOneCharacter) {
  expect_matches("?", {
                          {"ソース/??表_0001.ks", "ソース/能力表_0001.ks", true},
                          {"ソース/?表_0001.ks", "ソース/能力表_0001.ks", false},
                          {"ソース/???表_0001.ks", "ソース/能力表_0001.ks", false},
                          {"??????表_0001.ks", "能力表_0001.ks", false},
                          {"???.txt", "ｱｲｳ.txt", true},
                          {"??.txt", "ｱｲｳ.txt", false},
                          {"?", "\xF0\x9F\x98\x80", true},
                          {"a?b", "a/b", true},
                          {"?readme", ".readme", true},
                          {"?.hidden", "..hidden", true},
                      });
}

TEST(Match, BracketsTakeOneCharacterOfTheSet) {
  // Ranges compare code points: か (U+304B) lies within ぁ-ゖ (U+3041 to U+3096), カ (U+30AB) does
  // not. A ']' placed first and a '-' at either end stand for themselves, a reversed range such as
  // z-a is empty, and [:alpha:] covers no kanji.
  expect_matches("[...]", {
                              {"ソース/[能]力表_0001.ks", "ソース/能力表_0001.ks", true},
                              {"[能技]力表", "技力表", true},
                              {"[能技]力表", "体力表", false},
                              {"[!能]力表", "体力表", true},
                              {"[^能]力表", "能力表", false},
                              {"[ぁ-ゖ].txt", "か.txt", true},
                              {"[ぁ-ゖ].txt", "カ.txt", false},
                              {"[ァ-ヺ]*", "カタカナ", true},
                              {"[ｦ-ﾟ][ｦ-ﾟ].txt", "ｱｲ.txt", true},
                              {"[ｦ-ﾟ].txt", "ア.txt", false},
                              {"file[0-9].txt", "file7.txt", true},
                              {"file[0-9].txt", "filex.txt", false},
                              {"file[!0-9].txt", "filex.txt", true},
                              {"[a-cx-z]", "y", true},
                              {"[a-cx-z]", "m", false},
                              {"[]]", "]", true},
                              {"[!]]", "a", true},
                              {"[a-]", "-", true},
                              {"[-a]", "-", true},
                              {"[z-a]", "m", false},
                              {"[[:digit:]][[:alpha:]]", "7q", true},
                              {"[[:alpha:]]", "能", false},
                              {"[[:upper:][:digit:]]", "Q", true},
                              {"[[.能.]]", "能", true},
                              {"[[=a=]]", "a", true},
                              {"[\\]]", "]", true},
                              {"[/]", "/", true},
                              {"[能", "[能", true},
                              {"a[b", "a[b", true},
                              {"[[:nonsense:]]", "n", false},
                          });
}

TEST(Match, StarCrossesSlashes) {
  expect_matches("*", {
                          {"スクリプト/*", "スクリプト/第一章/000.ks", true},
                          {"*.ks", "スクリプト/第一章/000.ks", true},
                          {"*", "readme.txt", true},
                          {"*", ".hidden", true},
                          {"*/*/*", "a/b/c", true},
                          {"*/*/*/*", "a/b/c", false},
                          {"*能*", "ソース/能力表_0001.ks", true},
                          {"*能", "ソース/能力表_0001.ks", false},
                          {"s*t*t", "script/intro.txt", true},
                          {"**x", "aax", true},
                          {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                          {"*", "", true},
                      });
}

TEST(Match, BackslashQuotesAndStrayBytes) {
  expect_matches("\\ and bytes", {
                                     {"\\*", "*", true},
                                     {"\\*", "a", false},
                                     {"\\?.txt", "?.txt", true},
                                     {"\\[能]", "[能]", true},
                                     {"\\能", "能", true},
                                     {"a\\", "a\\", true},  // the same name, if not a glob
                                     {"a\\", "a", false},
                                     {"bad?.bin", "bad\xFF.bin", true},
                                     {"bad??.bin", "bad\xFF\xFE.bin", true},
                                     {"?", "\xE8\x83", false},
                                     {"??", "\xE8\x83", true},
                                     {"*\xFF", "表\xFF", true},
                                     {"[\xFF]", "\xFF", true},
                                     {"[\xFF]", "\xC3\xBF", false},
                                     {"?", "\xC3\xBF", true},
                                 });
}

// On ASCII, where a character is a byte, the matcher is fnmatch without flags in
// the C locale, which ypf used before.
TEST(Match, OnAsciiItAgreesWithFnmatch) {
  // Keep these ASCII: fnmatch in the C locale works byte by byte, so a kanji here would make the
  // two disagree by design.
  const char* patterns[] = {
      "*", "?", "a*b?c", "[abc]*", "[!abc]?", "[a-f]x", "[]-]", "[!]]", "\\*x", "x\\",
      "[[:digit:]]*", "[[.a.]]", "[[=b=]]", "[a-]", "*[*]*", "[", "a[", "[z-a]", "**/*.ks", "?/?",
      "\\[a]", "[\\]]", "[[:nope:]]", ".*",
      // The corners of malformed brackets, where fnmatch
      // fails the whole pattern or reads a '[' as itself.
      "[[:nope:]]*", "[[:Alpha:]]", "[[:alpha:]", "[a-", "[\\", "[a\\", "[[=a=]", "[[=ab=]]",
      "[[=a=]]]", "[a-\\]]", "[!a-", "[[:a", "[[]", "[!]", "[]", "[]a]", "[a-c-e]", "[--a]",
      "[[:x]", "[[:z:]]", "[[:lowez:]]"};
  // Some paths spell out a bracket pattern, such as "[a-" and "[[:nope:]]", so that a '[' read as
  // itself gives a match where a failed pattern gives none.
  const char* paths[] = {"",    "a",   "ab", "abc", "a/b", "axbyc",      "]",      "-",      "*x",
                         "x",   "x\\", "1a", "b",   "[",   "a[",         "m",      "d/e.ks", ".h",
                         "[a]", "a*b", "f",  "ex",  "dx",  "[[:nope:]]", "[:",     "[a-",    "[]",
                         "[!]", "e",   ":",  "=",   "\\",  "z",          "[[:z:]]"};
  for (const char* pattern : patterns) {
    for (const char* path : paths) {
      // member_matches would not do here, because it also accepts exact names and directories,
      // which fnmatch does not know. Comparing with 0 folds fnmatch's no-match and error results
      // into one answer.
      EXPECT_EQ(glob_matches(pattern, std::strlen(pattern), path, std::strlen(path)),
                fnmatch(pattern, path, 0) == 0)
          << "'" << pattern << "' against '" << path << "'";
    }
  }
}

// The program's locale is not UTF-8 (nothing calls setlocale, so it is "C"), and
// a user's may be anything: the matching must not care.
TEST(Match, TheLocaleDoesNotMatter) {
  const std::vector<MatchCase> cases = {
      {"??表", "能力表", true}, {"[能]力表", "能力表", true}, {"[ぁ-ゖ]", "か", true}};
  expect_matches("C locale", cases);
  const char* saved = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the query returned.
  const std::string previous = saved != nullptr ? saved : "C";
  // Where C.UTF-8 is not installed, setlocale returns null and leaves the locale alone, so the
  // second pass is skipped, not failed.
  if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr) expect_matches("C.UTF-8", cases);
  // The fnmatch comparison relies on the C locale, so a locale left behind could change its
  // answers when tests are shuffled or repeated.
  std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace ypf_cli
