// Names: converted from code page 932 to UTF-8 by default, split where tarnvole
// splits them; a name that is not valid CP932 is written under its stored bytes
// with one warning, and the run goes on with status 0. --raw-names writes exactly
// the tree that tarnvole writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

struct NameCase {
  const char* what;
  std::string stored;     // the name in the archive
  std::string written;    // the path of its file below the output directory
  bool warned;            // a name that is not valid CP932
  std::string shown_raw;  // the warning's bytes, as stored, escaped
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"ASCII", "plain.txt", "plain.txt", false, ""},
      {"katakana", "\x83\x65\x83\x58\x83\x67.txt", "テスト.txt", false, ""},
      {"hiragana", "\x82\xA0\x82\xA2", "あい", false, ""},
      {"a kanji whose second byte is 0x5C", "\x95\x5C", "表", false, ""},
      {"0x5C as a second byte, then a separator", "\x95\x5C\\\x8E\xA6.txt", "表/示.txt", false, ""},
      {"0x5C as a second byte in a directory", "\x83\x5C\x83\x74\x83\x67/readme.txt",
       "ソフト/readme.txt", false, ""},
      {"half-width katakana", "\xB1\xB2\xB3.txt", "ｱｲｳ.txt", false, ""},
      {"a backslash separator", "dir\\sub\\file.txt", "dir/sub/file.txt", false, ""},
      {"a tilde stays a tilde", "a~b\\c.txt", "a~b/c.txt", false, ""},
      {"an NEC special character, which SHIFT_JIS lacks", "\x87\x40.txt", "①.txt", false, ""},
      {"a Windows extension character", "\x81\x60wave", "～wave", false, ""},
      {"invalid bytes", "\xFF\xFF.bin", "\xFF\xFF.bin", true, "\xFF\xFF.bin"},
      {"an invalid part keeps the whole name raw", "ok\\\x82\xA0\\\xFF.txt", "ok/\x82\xA0/\xFF.txt",
       true, "ok\\\x82\xA0\\\xFF.txt"},
      {"a lead byte before a slash", "\x81\x2F", "\x81\x5C", true, "\x81/"},
      {"a lead byte at the end", "end\x82", "end\x82", true, "end\x82"},
  };
  return cases;
}

TEST(Names, EachIsConvertedOrWrittenAsStoredWithAWarning) {
  for (const NameCase& c : name_cases()) {
    ArchiveSpec spec;
    spec.entries = {raw_entry("first.txt", "1"), raw_entry(c.stored, "data of the entry")};
    YpfRun x = run_ypf(spec, {"extract", "-v", "-C", "out", "game.ypf"});
    EXPECT_EQ(x.run.status, 0) << c.what;
    std::string warning;
    if (c.warned) {
      warning =
          "ypf: warning: entry 1: name is not valid CP932, written as stored: " + c.shown_raw +
          "\n";
    }
    EXPECT_EQ(x.run.err, warning) << c.what;
    EXPECT_EQ(x.run.out, "first.txt\n" + c.written + "\n") << c.what;
    ASSERT_EQ(x.tree.count("out/" + c.written), 1u) << c.what;
    EXPECT_EQ(x.tree.at("out/" + c.written), "data of the entry") << c.what;

    // list shows the same path; test warns the same way and counts no problem.
    YpfScratch scratch(spec);
    YpfRun listed = scratch.run({"list", "game.ypf", c.written});
    EXPECT_EQ(listed.run.status, 0) << c.what;
    EXPECT_EQ(listed.run.err, "") << c.what;
    EXPECT_EQ(listed.run.out, "        17         17 raw    " + c.written + "\n") << c.what;
    YpfRun tested = scratch.run({"test", "game.ypf"});
    EXPECT_EQ(tested.run.status, 0) << c.what;
    EXPECT_EQ(tested.run.err, warning + "2 entries, 0 problems, 18 bytes to write\n") << c.what;
    YpfRun catted = scratch.run({"cat", "game.ypf", c.written});
    EXPECT_EQ(catted.run.status, 0) << c.what;
    EXPECT_EQ(catted.run.out, "data of the entry") << c.what;
  }
}

// An entry large enough to be unpacked straight into its file's mapping takes
// another way through the workers; its unconvertible name is warned of all the
// same, once, whether its file is new or replaces one.
TEST(Names, ALargeStreamWithAnUnconvertibleNameIsWarnedOfOnce) {
  const std::string data(size_t{17} << 20, 'x');
  ArchiveSpec spec;
  spec.entries = {packed_entry("big\xFF.bin", data)};
  const std::string warning =
      "ypf: warning: entry 0: name is not valid CP932, written as stored: big\xFF.bin\n";
  for (const char* jobs : {"1", "4"}) {
    YpfScratch scratch(spec);
    YpfRun fresh = scratch.run({"extract", "-j", jobs, "-C", "out", "game.ypf"});
    EXPECT_EQ(fresh.run.status, 0) << jobs;
    EXPECT_EQ(fresh.run.err, warning) << jobs;
    ASSERT_EQ(fresh.tree.count("out/big\xFF.bin"), 1u) << jobs;
    EXPECT_TRUE(fresh.tree.at("out/big\xFF.bin") == data) << jobs;
    YpfRun again = scratch.run({"extract", "-j", jobs, "-C", "out", "game.ypf"});
    EXPECT_EQ(again.run.status, 0) << jobs;
    EXPECT_EQ(again.run.err, warning) << jobs;
  }
}

TEST(Names, RawNamesWriteWhatTarnvoleWrites) {
  // Each name in a directory of its own, so that no name's file is another's
  // directory.
  ArchiveSpec spec;
  for (const NameCase& c : name_cases()) {
    spec.entries.push_back(raw_entry("case " + std::string(c.what) + "\\" + c.stored,
                                     std::string("data of ") + c.what));
  }
  YpfScratch scratch(spec);
  mkdir((scratch.root / "tarnvole").c_str(), 0777);
  testing_support::RunResult tarnvole =
      testing_support::run_tarnvole(scratch.root / "tarnvole", {"../game.ypf"});
  ASSERT_EQ(tarnvole.status, 0) << tarnvole.err;
  YpfRun x = scratch.run({"extract", "--raw-names", "-C", "ypf", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  // Raw names are never converted, so nothing is warned about.
  EXPECT_EQ(x.run.err, "");
  EXPECT_EQ(testing_support::list_tree(scratch.root / "ypf"),
            testing_support::list_tree(scratch.root / "tarnvole"));
}

TEST(Names, TwoNamesOnOnePathFollowTheLaterWinsRule) {
  // Different separators, and a name given twice: one path, the later entry's data.
  ArchiveSpec spec;
  spec.entries = {raw_entry("dir\\\x83\x65.txt", "first"), raw_entry("dir/\x83\x65.txt", "second"),
                  raw_entry("other.txt", "other")};
  YpfRun x = run_ypf(spec, {"x", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.tree,
            below("out", Tree{{"dir/", ""}, {"dir/テ.txt", "second"}, {"other.txt", "other"}}));
  YpfRun catted = run_ypf(spec, {"cat", "game.ypf", "dir/テ.txt"});
  EXPECT_EQ(catted.run.out, "second");
}

TEST(Names, ControlBytesAreEscapedInWarningsAndVerboseNames) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("esc\x1b[1m\xFF", "bad"), raw_entry("tab\x09ok.txt", "ok")};
  YpfRun x = run_ypf(spec, {"x", "-v", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err,
            "ypf: warning: entry 0: name is not valid CP932, written as stored: esc\\033[1m\xFF\n");
  EXPECT_EQ(x.run.out, "esc\\033[1m\xFF\ntab\\011ok.txt\n");
  EXPECT_EQ(x.tree, below("out", Tree{{"esc\x1b[1m\xFF", "bad"}, {"tab\x09ok.txt", "ok"}}));
}

}  // namespace
}  // namespace ypf
