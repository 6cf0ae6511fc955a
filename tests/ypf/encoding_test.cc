// --encoding: names converted from any charset iconv knows, split in the
// converted text so that a two-byte character is never cut; two stored names
// that give one file are warned about; a charset the system cannot convert is a
// wrong command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

struct EncodingCase {
  const char* what;
  std::vector<std::string> encoding;  // the option as given; empty: the default
  std::string stored;                 // the name in the archive
  std::string written;                // the path of its file below the output directory
  std::string warning = "";           // the warning's line, if the name is not valid
  std::string shown = "";             // the path as printed, where escaping changes it
};

const std::vector<EncodingCase>& encoding_cases() {
  static const std::vector<EncodingCase> cases = {
      {"GBK", {"--encoding", "GBK"}, "\xD6\xD0\\\xCE\xC4.txt", "中/文.txt"},
      // 0xB0 is no lead byte by the Shift-JIS rule, so the raw path splits there.
      {"GBK, a second byte of 0x5C", {"--encoding", "GBK"}, "\xB0\x5C\\a.txt", "癨/a.txt"},
      {"CP936", {"--encoding", "CP936"}, "\xB0\x5C.txt", "癨.txt"},
      {"CP949", {"--encoding", "CP949"}, "\xC7\xD1\\\xB1\xDB.txt", "한/글.txt"},
      {"UTF-8 kept as it is", {"--encoding", "UTF-8"}, "dir\\ñ/テスト.txt", "dir/ñ/テスト.txt"},
      {"not valid UTF-8",
       {"--encoding=UTF-8"},
       "bad\xFF.bin",
       "bad\xFF.bin",
       "ypf: warning: entry 1: name is not valid UTF-8, written as stored: bad\\377.bin\n",
       "bad\\377.bin"},
      // CP932 extends the lead bytes past 0xEF: 0xFA 0x5C is one kanji, never a
      // directory and a file.
      {"an IBM extension kanji whose second byte is 0x5C", {}, "\xFA\x5C.txt", "纊.txt"},
      {"the same kanji before a separator", {}, "\xFA\x5C\\x.txt", "纊/x.txt"},
      {"the same kanji before \"..\", which is no component then",
       {"--encoding", "CP932"},
       "\xFA\x5C..\\x.txt",
       "纊../x.txt"},
      {"a name not valid in GBK keeps the stored bytes",
       {"--encoding", "GBK"},
       "\xFF\xFF.bin",
       "\xFF\xFF.bin",
       "ypf: warning: entry 1: name is not valid GBK, written as stored: \\377\\377.bin\n",
       "\\377\\377.bin"},
  };
  return cases;
}

std::vector<std::string> with(const std::vector<std::string>& encoding, const char* command,
                              std::vector<std::string> rest) {
  std::vector<std::string> args = {command};
  args.insert(args.end(), encoding.begin(), encoding.end());
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(Encoding, EachCharsetIsConvertedAndSplitInTheConvertedText) {
  for (const EncodingCase& c : encoding_cases()) {
    ArchiveSpec spec;
    spec.entries = {raw_entry("first.txt", "1"), raw_entry(c.stored, "data of the entry")};
    YpfScratch scratch(spec);
    const std::string shown = c.shown.empty() ? c.written : c.shown;
    YpfRun x = scratch.run(with(c.encoding, "extract", {"-v", "-C", "out", "game.ypf"}));
    EXPECT_EQ(x.run.status, 0) << c.what;
    EXPECT_EQ(without_summary(x.run.err), c.warning) << c.what;
    EXPECT_EQ(x.run.out, "first.txt\n" + shown + "\n") << c.what;
    ASSERT_EQ(x.tree.count("out/" + c.written), 1u) << c.what;
    EXPECT_EQ(x.tree.at("out/" + c.written), "data of the entry") << c.what;

    YpfRun listed = scratch.run(with(c.encoding, "list", {"game.ypf", c.written}));
    EXPECT_EQ(listed.run.status, 0) << c.what;
    EXPECT_EQ(listed.run.err, "") << c.what;
    EXPECT_EQ(listed.run.out, "        17         17 raw    " + shown + "\n") << c.what;
    YpfRun tested = scratch.run(with(c.encoding, "test", {"game.ypf"}));
    EXPECT_EQ(tested.run.status, 0) << c.what;
    EXPECT_EQ(tested.run.err, c.warning + "2 entries, 0 problems, 18 bytes to write\n") << c.what;
    YpfRun catted = scratch.run(with(c.encoding, "cat", {"game.ypf", c.written}));
    EXPECT_EQ(catted.run.status, 0) << c.what;
    EXPECT_EQ(catted.run.out, "data of the entry") << c.what;
  }
}

TEST(Encoding, TarnvoleAndRawNamesKeepTheLeadByteRule) {
  // 0xFA is no lead byte by that rule, so its 0x5C separates a directory.
  ArchiveSpec spec;
  spec.entries = {raw_entry("\xFA\x5C.txt", "kanji")};
  YpfScratch scratch(spec);
  mkdir((scratch.root / "tarnvole").c_str(), 0777);
  testing_support::RunResult tarnvole =
      testing_support::run_tarnvole(scratch.root / "tarnvole", {"../game.ypf"});
  EXPECT_EQ(tarnvole.status, 0) << tarnvole.err;
  YpfRun x = scratch.run({"x", "--raw-names", "-C", "raw", "game.ypf"});
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.tree.count("raw/\xFA/.txt"), 1u);
  EXPECT_EQ(x.tree.count("tarnvole/\xFA/.txt"), 1u);
}

TEST(Encoding, TwoStoredNamesOfOneFileAreWarnedAbout) {
  // CP932 has U+2160 twice: as an NEC special character and as an IBM extension.
  ArchiveSpec spec;
  spec.entries = {raw_entry("\x87\x54.txt", "NEC"), raw_entry("other.txt", "other"),
                  raw_entry("\xFA\x4A.txt", "IBM"), raw_entry("\xFA\x4A.txt", "IBM again")};
  const std::string warning =
      "ypf: warning: entry 2 (stored \\372J.txt) and entry 0 (stored \\207T.txt) are both "
      "written as Ⅰ.txt; the later replaces the earlier\n";
  YpfScratch scratch(spec);
  YpfRun tested = scratch.run({"test", "game.ypf"});
  EXPECT_EQ(tested.run.status, 0);
  EXPECT_EQ(tested.run.err, warning + "4 entries, 0 problems, 20 bytes to write\n");

  struct Run {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Run> runs = {
      {"extract", {"x", "-C", "out", "game.ypf"}, warning},
      {"on four threads", {"x", "-j", "4", "-C", "out", "game.ypf"}, warning},
      {"quiet", {"x", "-q", "-C", "out", "game.ypf"}, ""},
      {"with its progress line", {"x", "--progress", "-C", "out", "game.ypf"}, warning},
  };
  for (const Run& r : runs) {
    YpfScratch fresh(spec);
    YpfRun x = fresh.run(r.args);
    EXPECT_EQ(x.run.status, 0) << r.what;
    if (r.args[1] == "--progress") {
      // The line is drawn and cleared around the warning, which stands alone.
      EXPECT_NE(x.run.err.find(warning), std::string::npos) << r.what << ": " << x.run.err;
    } else {
      EXPECT_EQ(x.run.err, r.err) << r.what;
    }
    EXPECT_EQ(x.tree, below("out", Tree{{"Ⅰ.txt", "IBM again"}, {"other.txt", "other"}})) << r.what;
  }
  // Selected alone, an entry replaces nothing.
  YpfRun one = scratch.run({"x", "-C", "one", "game.ypf", "other.txt"});
  EXPECT_EQ(one.run.err, "");
  // Raw names are two files.
  YpfRun raw = scratch.run({"x", "--raw-names", "-C", "raw", "game.ypf"});
  EXPECT_EQ(raw.run.err, "");
  EXPECT_EQ(raw.tree.count("raw/\x87\x54.txt"), 1u);
  EXPECT_EQ(raw.tree.count("raw/\xFA\x4A.txt"), 1u);
}

TEST(Encoding, ARefusedNameIsShownConverted) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("\x83\x65\\..\\x.txt", "up")};
  YpfScratch scratch(spec);
  YpfRun tested = scratch.run({"test", "game.ypf"});
  EXPECT_EQ(tested.run.status, 1);
  EXPECT_EQ(tested.run.err,
            "ypf: game.ypf: entry 0 (テ/../x.txt): would be refused (\"..\" component)\n"
            "1 entry, 1 problem, 2 bytes to write\n");
  YpfRun x = scratch.run({"x", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.err, "ypf: Refusing to write テ/../x.txt (\"..\" component)\n");
  // tarnvole names it by its stored bytes, as it always has.
  mkdir((scratch.root / "tarnvole").c_str(), 0777);
  testing_support::RunResult tarnvole =
      testing_support::run_tarnvole(scratch.root / "tarnvole", {"../game.ypf"});
  EXPECT_EQ(tarnvole.err, "Refusing to write \x83\x65\\..\\x.txt (\"..\" component)\n");
}

TEST(Encoding, ACharsetTheSystemCannotConvertIsAWrongCommandLine) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("a.txt", "a")};
  YpfScratch scratch(spec);
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"list", "--encoding", "NO-SUCH", "game.ypf"},
       "ypf list [--json] [--encoding NAME | --raw-names] [--total] [--stack] [--index N]... "
       "[--exclude PATTERN]... ARCHIVE [MEMBER...]"},
      {{"test", "--encoding", "NO-SUCH", "game.ypf"}, "ypf test [--encoding NAME] [-j N] ARCHIVE"},
      {{"cat", "--encoding", "NO-SUCH", "game.ypf", "a.txt"},
       "ypf cat [--encoding NAME | --raw-names] [--index N]... [--exclude PATTERN]... ARCHIVE "
       "[MEMBER...]"},
      {{"x", "--encoding", "NO-SUCH", "-C", "out", "game.ypf"},
       "ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] [-v | -q] "
       "[--progress | --no-progress] [-j N] [--warn-ratio N] [--index N]... "
       "[--exclude PATTERN]... ARCHIVE [MEMBER...]"},
  };
  for (const Case& c : cases) {
    YpfRun run = scratch.run(c.args);
    EXPECT_EQ(run.run.status, 2) << c.args[0];
    EXPECT_EQ(run.run.out, "") << c.args[0];
    EXPECT_EQ(run.run.err, "ypf: cannot convert names from NO-SUCH (Invalid argument)\nusage: " +
                               c.usage + "\n" + TRY_LINE)
        << c.args[0];
    EXPECT_EQ(run.tree.count("out/"), 0u) << c.args[0];
  }
  // Nor is an empty name the locale's charset, as iconv would take it.
  YpfRun empty = scratch.run({"list", "--encoding", "", "game.ypf"});
  EXPECT_EQ(empty.run.status, 2);
  EXPECT_EQ(empty.run.err.rfind("ypf: cannot convert names from  (Invalid argument)\n", 0), 0u)
      << empty.run.err;
  // A charset and raw names at once are a wrong command line too.
  for (const char* command : {"list", "x"}) {
    YpfRun both = scratch.run({command, "--raw-names", "--encoding", "GBK", "game.ypf"});
    EXPECT_EQ(both.run.status, 2) << command;
  }
}

// What create stores in a charset, extract reads back in the same one.
TEST(Encoding, CreateAndExtractAgreeOnTheCharset) {
  struct Case {
    const char* charset;
    std::string directory;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"GBK", "中文", "数据.txt"},
      {"CP949", "한글", "자료.txt"},
      {"UTF-8", "ñ", "テスト.txt"},
      {"CP932", "表示", "ソフト.txt"},
  };
  for (const Case& c : cases) {
    YpfScratch scratch(ArchiveSpec{});
    const std::string work = scratch.root / "work";
    mkdir(work.c_str(), 0777);
    mkdir((work + "/" + c.directory).c_str(), 0777);
    testing_support::write_file(work + "/" + c.directory + "/" + c.file, c.charset);
    YpfRun created = scratch.run({"create", "--encoding", c.charset, "-C", "work", "new.ypf", "."});
    ASSERT_EQ(created.run.status, 0) << c.charset << ": " << created.run.err;
    YpfRun x = scratch.run({"x", "--encoding", c.charset, "-C", "back", "new.ypf"});
    EXPECT_EQ(x.run.status, 0) << c.charset;
    EXPECT_EQ(x.run.err, "") << c.charset;
    const std::string path = "back/" + c.directory + "/" + c.file;
    ASSERT_EQ(x.tree.count(path), 1u) << c.charset;
    EXPECT_EQ(x.tree.at(path), c.charset);
  }
}

}  // namespace
}  // namespace ypf
