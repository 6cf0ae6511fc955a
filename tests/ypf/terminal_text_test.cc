// Text made safe for a terminal: one table per class of byte or code point, each
// case with the bytes given and the text shown; valid printable UTF-8 passes as it
// is, and every escape reads back to one byte string.
#include "ypf/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ypf_cli {
namespace {

struct EscapeCase {
  const char* what;
  std::string given;
  std::string shown;
};

// The label is printed on a mismatch, to tell which row of the table failed.
void expect_escapes(const std::vector<EscapeCase>& cases) {
  for (const EscapeCase& c : cases) EXPECT_EQ(escape_for_terminal(c.given), c.shown) << c.what;
}

// The last row holds U+2029, U+202F, U+2065 and U+206A, the neighbours of the ranges U+202A to
// U+202E and U+2066 to U+2069, so a range one too wide at either end fails here.
TEST(TerminalText, PrintableUtf8IsKeptAsItIs) {
  expect_escapes({
      {"empty", "", ""},
      {"ASCII with spaces and punctuation", "data/levels/one two.dat ~!@#$%^&*()",
       "data/levels/one two.dat ~!@#$%^&*()"},
      {"kanji and kana", "表示/画面.txt", "表示/画面.txt"},
      {"half-width katakana", "ｱｲｳ.txt", "ｱｲｳ.txt"},
      {"Latin-1 letters, just past the C1 block", "\xC2\xA0\xC3\xA9t\xC3\xA9",
       "\xC2\xA0\xC3\xA9t\xC3\xA9"},
      {"a four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"the highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"the marks next to the bidi controls", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  });
}

// Octal escapes have three digits even for small values, so a digit that follows in the name
// cannot be read as part of one. The NUL case gives its length, as a plain literal would end at
// the NUL.
TEST(TerminalText, C0ControlsAndDelAreOctal) {
  expect_escapes({
      {"NUL", std::string("a\0b", 3), "a\\000b"},
      {"bell and tab", "bell\x07tab\x09.txt", "bell\\007tab\\011.txt"},
      {"newline and carriage return", "a\nb\rc", "a\\012b\\015c"},
      {"an escape sequence", "esc\x1b[2J", "esc\\033[2J"},
      {"the last C0 control", "\x1f", "\\037"},
      {"DEL", "x\x7fy", "x\\177y"},
  });
}

// Each byte of a broken sequence is escaped by itself, and reading resumes at the next byte: in
// the last row 0xE3 becomes \343 and the three bytes after it still form a character. In the
// Shift-JIS name the second byte, 0x5C, is an ASCII backslash, so it is doubled rather than
// written in octal.
TEST(TerminalText, BytesThatAreNotUtf8AreOctal) {
  expect_escapes({
      {"0xFF and 0xFE", "bad\xFF\xFE.bin", "bad\\377\\376.bin"},
      {"a Shift-JIS name", "\x95\x5C\x8E\xA6", "\\225\\\\\\216\\246"},
      {"a stray continuation byte", "a\x80z", "a\\200z"},
      {"a sequence cut by the end", "end\xE8\x83", "end\\350\\203"},
      {"a sequence cut by ASCII", "\xE8\x83z", "\\350\\203z"},
      {"an overlong slash", "\xC0\xAF", "\\300\\257"},
      {"an overlong three-byte form", "\xE0\x80\xAF", "\\340\\200\\257"},
      {"a surrogate", "\xED\xA0\x80", "\\355\\240\\200"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"a lead byte before a valid character", "\xE3\xE8\x83\xBD", "\\343能"},
  });
}

// These are valid UTF-8, so they are shown as one code point in four lowercase hex digits, not
// byte by byte. The CSI literal is split because "\x9B2" would be read as a single, longer hex
// escape.
TEST(TerminalText, C1AndBidiControlsAreCodePoints) {
  expect_escapes({
      {"U+0080", "\xC2\x80", "\\u0080"},
      {"CSI, U+009B",
       "a\xC2\x9B"
       "2Jb",
       "a\\u009b2Jb"},
      {"U+009F", "\xC2\x9F", "\\u009f"},
      {"LRE, U+202A", "\xE2\x80\xAA", "\\u202a"},
      {"RLO, U+202E, reversing an extension", "evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},
      {"LRI, U+2066", "\xE2\x81\xA6", "\\u2066"},
      {"PDI, U+2069, beside kanji", "表\xE2\x81\xA9示", "表\\u2069示"},
  });
}

// Without the doubling, a name holding the four characters \033 and one holding the ESC byte would
// look the same.
TEST(TerminalText, ABackslashIsDoubledSoNoEscapeIsAmbiguous) {
  expect_escapes({
      {"one backslash", "a\\b", "a\\\\b"},
      {"text that looks like an escape", "\\033", "\\\\033"},
      {"a lead byte before ESC", "\x81\x1b", "\\201\\033"},
      {"a stored backslash before ESC", "\\\x1b", "\\\\\\033"},
      {"text that looks like a code point", "\\u202e", "\\\\u202e"},
  });
  // The two names that read alike without the doubling differ with it.
  EXPECT_NE(escape_for_terminal("\\033"), escape_for_terminal("\x1b"));
}

// Every escape reads back to the bytes given: \\, \ooo for one byte, \uXXXX for
// the UTF-8 of a code point.
std::string unescape(const std::string& shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out.push_back(shown[i]);
    } else if (shown[i + 1] == '\\') {
      out.push_back('\\');
      // The loop's own increment passes the backslash, so each branch skips the rest of its
      // escape: 1, 5 or 3 characters.
      i += 1;
    } else if (shown[i + 1] == 'u') {
      const unsigned code = std::stoul(shown.substr(i + 2, 4), nullptr, 16);
      // Below 0x800 the code point takes two bytes: 009b gives C2 9B. The others take three: 202e
      // gives E2 80 AE.
      if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      }
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      i += 5;
    } else {
      // \377 is 255, stored as the byte 0xFF. A lone backslash at the end would leave stoul no
      // digits, and it would throw.
      out.push_back(static_cast<char>(std::stoul(shown.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    }
  }
  return out;
}

TEST(TerminalText, EveryEscapeReadsBack) {
  std::string every_byte;
  // In ascending order no lead byte is followed by a continuation byte, so every byte from 0x80 up
  // is invalid and takes the octal form.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::vector<std::string> texts = {every_byte, "表示\\画面\x1b\xC2\x9B\xE2\x80\xAE\xFF",
                                          "\\\\\\", "\xE2\x80", "ok"};
  for (const std::string& text : texts) {
    const std::string shown = escape_for_terminal(text);
    EXPECT_EQ(unescape(shown), text);
    // The unsigned type matters: as negative chars, the bytes of kept UTF-8 characters would fail
    // the comparison with 0x20.
    for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c);
  }
}

}  // namespace
}  // namespace ypf_cli
