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
  // The path as ypf prints it, where escaping changes it: bytes that are not UTF-8
  // as \ooo, a backslash doubled.
  std::string shown = "";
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
      {"invalid bytes", "\xFF\xFF.bin", "\xFF\xFF.bin", true, "\\377\\377.bin", "\\377\\377.bin"},
      {"an invalid part keeps the whole name raw", "ok\\\x82\xA0\\\xFF.txt", "ok/\x82\xA0/\xFF.txt",
       true, "ok\\\\\\202\\240\\\\\\377.txt", "ok/\\202\\240/\\377.txt"},
      {"a lead byte before a slash", "\x81\x2F", "\x81\x5C", true, "\\201/", "\\201\\\\"},
      {"a lead byte at the end", "end\x82", "end\x82", true, "end\\202", "end\\202"},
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
    const std::string shown = c.shown.empty() ? c.written : c.shown;
    EXPECT_EQ(without_summary(x.run.err), warning) << c.what;
    EXPECT_EQ(x.run.out, "first.txt\n" + shown + "\n") << c.what;
    ASSERT_EQ(x.tree.count("out/" + c.written), 1u) << c.what;
    EXPECT_EQ(x.tree.at("out/" + c.written), "data of the entry") << c.what;

    // list shows the same path; test warns the same way and counts no problem.
    YpfScratch scratch(spec);
    YpfRun listed = scratch.run({"list", "game.ypf", c.written});
    EXPECT_EQ(listed.run.status, 0) << c.what;
    EXPECT_EQ(listed.run.err, "") << c.what;
    EXPECT_EQ(listed.run.out, "        17         17 raw    " + shown + "\n") << c.what;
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
      "ypf: warning: entry 0: name is not valid CP932, written as stored: big\\377.bin\n";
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
  EXPECT_EQ(
      without_summary(x.run.err),
      "ypf: warning: entry 0: name is not valid CP932, written as stored: esc\\033[1m\\377\n");
  EXPECT_EQ(x.run.out, "esc\\033[1m\\377\ntab\\011ok.txt\n");
  EXPECT_EQ(x.tree, below("out", Tree{{"esc\x1b[1m\xFF", "bad"}, {"tab\x09ok.txt", "ok"}}));
}

// What would drive a terminal, C1 controls and bidirectional overrides among it,
// is escaped wherever ypf prints a name outside JSON: the listing, -v's names,
// warnings, problems, errors and the words of a wrong command line. Bytes that
// are not UTF-8 are shown as \ooo and a backslash doubled, so that every name
// shown reads back to its bytes.
TEST(Names, WhatATerminalActsOnIsEscapedWhereverANameIsShown) {
  // As stored, and as --raw-names writes them: UTF-8 with U+202E (right-to-left
  // override), U+009B (the C1 CSI) and ESC, then Shift-JIS whose second byte is
  // 0x5C, which --raw-names keeps as a backslash.
  ArchiveSpec spec;
  spec.entries = {raw_entry("rlo\xE2\x80\xAEtxt.exe", "a"),
                  raw_entry("csi\xC2\x9B"
                            "2J\x1B[1m",
                            "b"),
                  raw_entry("sjis\x95\x5Cx", "c")};
  YpfScratch scratch(spec);

  YpfRun listed = scratch.run({"list", "--raw-names", "game.ypf"});
  EXPECT_EQ(listed.run.status, 0) << listed.run.err;
  EXPECT_EQ(listed.run.out,
            "         1          1 raw    rlo\\u202etxt.exe\n"
            "         1          1 raw    csi\\u009b2J\\033[1m\n"
            "         1          1 raw    sjis\\225\\\\x\n");

  YpfRun verbose = scratch.run({"x", "-v", "--raw-names", "-C", "out", "game.ypf"});
  EXPECT_EQ(verbose.run.status, 0) << verbose.run.err;
  EXPECT_EQ(verbose.run.out, "rlo\\u202etxt.exe\ncsi\\u009b2J\\033[1m\nsjis\\225\\\\x\n");
  EXPECT_EQ(verbose.tree.count("out/rlo\xE2\x80\xAEtxt.exe"), 1u);

  // JSON stays JSON: the name as a string of the document, not escaped for a
  // terminal.
  YpfRun json = scratch.run({"list", "--json", "--raw-names", "game.ypf"});
  EXPECT_EQ(json.run.status, 0);
  EXPECT_NE(json.run.out.find("\"name\": \"rlo\xE2\x80\xAEtxt.exe\""), std::string::npos)
      << json.run.out;
  EXPECT_NE(json.run.out.find("\"name\": \"csi\xC2\x9B"
                              "2J\\u001b[1m\""),
            std::string::npos)
      << json.run.out;
  EXPECT_EQ(json.run.out.find("\\u202e"), std::string::npos) << json.run.out;

  // An operand that selects nothing, and an unknown option, as typed.
  YpfRun unmatched = scratch.run({"list", "game.ypf", "no\xE2\x80\xAEpe\x1B"});
  EXPECT_EQ(unmatched.run.status, 1);
  EXPECT_EQ(unmatched.run.err, "ypf: no\\u202epe\\033: not found in archive\n");
  YpfRun option = scratch.run({"list", "--x\xC2\x9B", "game.ypf"});
  EXPECT_EQ(option.run.status, 2);
  EXPECT_EQ(option.run.err.find("\xC2\x9B"), std::string::npos) << option.run.err;
  EXPECT_NE(option.run.err.find("--x\\u009b"), std::string::npos) << option.run.err;
  YpfRun command = scratch.run({"\xE2\x81\xA6list"});
  EXPECT_EQ(command.run.status, 2);
  EXPECT_EQ(command.run.err.rfind("ypf: unknown command '\\u2066list'\n", 0), 0u)
      << command.run.err;

  // An archive path in an error, and an output directory that cannot be made.
  YpfRun missing = scratch.run({"test", "gone\xE2\x80\xAE.ypf"});
  EXPECT_EQ(missing.run.status, 2);
  EXPECT_EQ(missing.run.err, "ypf: Could not open gone\\u202e.ypf (No such file or directory)\n");
  testing_support::write_file(scratch.root / "file", "");
  YpfRun directory = scratch.run({"x", "-C", "file/\x1B]0;t\x07", "game.ypf"});
  EXPECT_EQ(directory.run.status, 2);
  EXPECT_EQ(directory.run.err, "ypf: Could not open file/\\033]0;t\\007 (Not a directory)\n");
}

// Problems and warnings name their entries the same way; tarnvole's messages
// escape control bytes only, as they always have.
TEST(Names, ProblemsAndWarningsEscapeTheirNamesAndTarnvoleKeepsItsOwn) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("ok.txt", "ok"), raw_entry("/abs\xE2\x80\xAE\\x", "refused"),
                  raw_entry("bad\xFF\xC2\x9B", "not CP932")};
  YpfScratch scratch(spec);
  // Read as UTF-8, so that the refused name, shown converted like every other,
  // keeps its right-to-left override; tarnvole shows the stored bytes.
  YpfRun tested = scratch.run({"test", "--encoding", "UTF-8", "game.ypf"});
  EXPECT_EQ(tested.run.status, 1);
  EXPECT_EQ(tested.run.err,
            "ypf: game.ypf: entry 1 (/abs\\u202e/x): would be refused (absolute path)\n"
            "ypf: warning: entry 2: name is not valid UTF-8, written as stored: bad\\377\\u009b\n"
            "3 entries, 1 problem, 18 bytes to write\n");
  YpfRun extracted = scratch.run({"x", "--encoding", "UTF-8", "-C", "out", "game.ypf"});
  EXPECT_EQ(extracted.run.status, 1);
  EXPECT_EQ(extracted.run.err, "ypf: Refusing to write /abs\\u202e/x (absolute path)\n");

  mkdir((scratch.root / "tarnvole").c_str(), 0777);
  testing_support::RunResult tarnvole =
      testing_support::run_tarnvole(scratch.root / "tarnvole", {"../game.ypf"});
  EXPECT_EQ(tarnvole.err, "Refusing to write /abs\xE2\x80\xAE\\x (absolute path)\n");
}

}  // namespace
}  // namespace ypf
