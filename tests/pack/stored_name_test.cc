// Stored names: each path as the archive holds it, and every path that would be
// read back as another refused, with the reason.
#include "pack/stored_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ypf {
namespace {

// A table of paths goes through store_name, each with an encoder opened for its own raw flag and
// separator, and either the exact stored bytes or the kind of refusal is compared. The other tests
// check name_key, which brings differently separated names to one form, and the failure to open an
// encoder. Many inputs turn on CP932 characters whose second byte is 0x5C, the code of a
// backslash.
TEST(StoredName, PathsAreConvertedAndJoinedOrRefused) {
  struct Case {
    const char* what;
    bool raw;
    char separator;
    std::string path;
    std::string stored;  // empty: refused with kind
    PackProblemKind kind;
  };
  const std::vector<Case> cases = {
      {"ASCII", false, '\\', "scripts/intro.txt", "scripts\\intro.txt", {}},
      {"a kanji whose second byte is 0x5C",
       false,
       '\\',
       "表示/表.txt",
       "\x95\x5C\x8E\xA6\\\x95\x5C.txt",
       {}},
      {"the same with '/'", false, '/', "表示/表.txt", "\x95\x5C\x8E\xA6/\x95\x5C.txt", {}},
      {"half-width katakana", false, '\\', "ｶﾀｶﾅ", "\xB6\xC0\xB6\xC5", {}},
      {"a tilde stays a tilde", false, '\\', "a~b", "a~b", {}},
      {"an emoji", false, '\\', "\xF0\x9F\x98\x80", "", PackProblemKind::UNENCODABLE},
      {"bytes that are not UTF-8", false, '\\', "\xFF.txt", "", PackProblemKind::UNENCODABLE},
      {"a backslash in a file name", false, '\\', "a\\b", "", PackProblemKind::NAME_READS_BACK},
      {"the same, raw", true, '/', "a\\b", "", PackProblemKind::NAME_READS_BACK},
      {"raw bytes kept", true, '\\', "d/\x95\x5C", "d\\\x95\x5C", {}},
      {"a raw lead byte that would swallow the separator", true, '\\', "\x81/x", "",
       PackProblemKind::NAME_READS_BACK},
      {"255 bytes", false, '\\', "d/" + std::string(253, 'n'), "d\\" + std::string(253, 'n'), {}},
      {"256 bytes", false, '\\', "d/" + std::string(254, 'n'), "", PackProblemKind::NAME_TOO_LONG},
      {"128 kanji are 256 bytes", false, '\\',
       [] {
         std::string s;
         // Three bytes in UTF-8 but two in CP932: the 384 bytes given become 256, one over the
         // limit, which counts converted bytes.
         for (int i = 0; i < 128; ++i) s += "表";
         return s;
       }(),
       "", PackProblemKind::NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameEncoder encoder;
    ASSERT_TRUE(open_name_encoder("CP932", c.raw, c.separator, &encoder));
    std::string stored;
    PackProblem problem;
    const bool ok = store_name(&encoder, c.path, &stored, &problem);
    // An empty stored marks a refusal, so an accepted case leaves kind as {} and it is never
    // compared.
    EXPECT_EQ(ok, !c.stored.empty());
    if (ok) {
      EXPECT_EQ(stored, c.stored);
    } else {
      EXPECT_EQ(problem.kind, c.kind);
    }
  }
}

TEST(StoredName, KeysMatchNamesWhateverTheirSeparators) {
  EXPECT_EQ(name_key("a\\b/c"), "a/b/c");
  EXPECT_EQ(name_key("a//b"), "a/b");
  // The 0x5C inside the first kanji stays; only the backslash standing alone after the second
  // becomes '/'.
  EXPECT_EQ(name_key("\x95\x5C\x8E\xA6\\x"), "\x95\x5C\x8E\xA6/x");
  // A path that climbs with ".." or, as below, starts with a separator gets the empty key.
  EXPECT_EQ(name_key("../x"), "");
  EXPECT_EQ(name_key("\\x"), "");
}

TEST(StoredName, ACharsetTheSystemLacksIsRefused) {
  NameEncoder encoder;
  EXPECT_FALSE(open_name_encoder("NO-SUCH-CHARSET", false, '\\', &encoder));
}

}  // namespace
}  // namespace ypf
