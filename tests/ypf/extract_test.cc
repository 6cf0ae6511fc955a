// ypf extract: below -C DIR (missing, existing or unwritable), member selection,
// -v and -q, and the walk of the whole table before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/faults/fault_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

// The tree handed back leaves game.ypf itself out, so it can be compared whole with
// example_tree(): a file written anywhere else in the working directory would show up as a
// difference.
TEST(Extract, IntoTheWorkingDirectoryByDefault) {
  YpfRun x = run_ypf(example_archive(), {"extract", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err, "");
  EXPECT_EQ(x.tree, example_tree());
}

TEST(Extract, IntoAMissingDirectoryMadeWithItsParents) {
  for (const char* directory : {"out", "a/b/c", "a/b/c/", "./x//y"}) {
    YpfRun x = run_ypf(example_archive(), {"extract", "-C", directory, "game.ypf"});
    EXPECT_EQ(x.run.status, 0) << directory;
    EXPECT_EQ(x.run.err, "") << directory;
    // The listed tree holds plain paths, with no trailing slash, leading "./" or doubled slash, so
    // the two odd spellings are rewritten before the comparison: "./x//y" is expected as x/y.
    std::string prefix = directory;
    if (prefix == "a/b/c/") prefix = "a/b/c";
    if (prefix == "./x//y") prefix = "x/y";
    EXPECT_EQ(x.tree, below(prefix, example_tree())) << directory;
  }
  // The long option, the attached forms and an absolute path say the same.
  testing_support::TempDir elsewhere;
  // Every form is expected to write the same tree below out. The last one puts -C after the
  // archive, so options need not come before the operands. The other three differ only in how the
  // option's value is attached.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"x", "--directory", "out", "game.ypf"},
        std::vector<std::string>{"x", "--directory=out", "game.ypf"},
        std::vector<std::string>{"x", "-Cout", "game.ypf"},
        std::vector<std::string>{"x", "game.ypf", "-C", "out"}}) {
    YpfRun x = run_ypf(example_archive(), args);
    EXPECT_EQ(x.run.status, 0) << args[1];
    EXPECT_EQ(x.tree, below("out", example_tree())) << args[1];
  }
  // The absolute directory lies outside the scratch directory the run starts in, so the scratch
  // tree must stay empty and the files are looked for in the other one. Neither deep nor deep/er
  // exists beforehand.
  YpfRun x = run_ypf(example_archive(), {"x", "-C", elsewhere / "deep/er", "game.ypf"});
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_TRUE(x.tree.empty());
  EXPECT_EQ(testing_support::list_tree(elsewhere.path), below("deep/er", example_tree()));
}

TEST(Extract, IntoAnExistingDirectoryKeepingWhatElseIsThere) {
  YpfScratch scratch(example_archive());
  mkdir((scratch.root / "out").c_str(), 0777);
  mkdir((scratch.root / "out/scripts").c_str(), 0777);
  testing_support::write_file(scratch.root / "out/keep.txt", "kept");
  testing_support::write_file(scratch.root / "out/scripts/old.txt", "old");
  // This text is longer than the one that replaces it, so an overwrite that failed to truncate the
  // file would leave a tail behind and the tree comparison would fail.
  testing_support::write_file(scratch.root / "out/readme.txt", "an older, longer readme.txt");
  YpfRun x = scratch.run({"extract", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err, "");
  // Only the two files the archive does not have are added. readme.txt keeps its text from
  // example_tree(), which is how the comparison shows the older one was replaced.
  Tree expected = example_tree();
  expected["keep.txt"] = "kept";
  expected["scripts/old.txt"] = "old";
  EXPECT_EQ(x.tree, below("out", expected));
}

// Each case gets a fresh scratch directory, since the permissions are changed in it. The first
// case fails at the first file, the second already at making the output directory.
TEST(Extract, AnUnwritableDirectoryIsStatus2) {
  struct Case {
    const char* what;
    std::string directory;
    std::string err;  // the line up to the reason
  };
  // Only the first case's reason is checked: for a directory that cannot be made
  // the library now gives the reason of its last open, not of the mkdir that
  // failed.
  const std::vector<Case> cases = {
      {"an existing directory without write access", "out",
       "ypf: Could not open readme.txt (Permission denied)\n"},
      {"a missing directory below one without write access", "out/new/deeper",
       "ypf: Could not open out/new/deeper ("},
  };
  for (const Case& c : cases) {
    FaultScratch scratch;
    testing_support::write_file(scratch.archive, build_archive(example_archive()));
    // As root the run is an unprivileged user's, with a copy of ypf that is theirs.
    scratch.binary = ypf_binary();
    testing_support::RunOptions options;
    // An empty string means that write permissions will bind the run, anything else is the reason
    // to skip. The call receives pointers to the scratch and the options, so the binary is set
    // before it and read again only when the program is run.
    const std::string cannot = permissions_hold_for(&scratch, &options);
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    options.directory = scratch.root.path;
    // Mode 0555 leaves the directory readable and searchable but takes no new names, which stops
    // both readme.txt in out and the directory new below it.
    chmod(scratch.out.c_str(), 0555);
    testing_support::RunResult run = testing_support::run_program(
        scratch.binary, {"ypf", "extract", "-C", c.directory, "game.ypf"}, options);
    EXPECT_EQ(run.status, 2) << c.what;
    // Only the first c.err.size() characters are compared. The second case's text ends at the
    // opening parenthesis, so whatever reason follows it is accepted.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.what;
    // One newline means one message: the failure must not be reported a second time for the
    // directory or for the entries that come after.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_TRUE(testing_support::list_tree(scratch.out).empty()) << c.what;
  }
}

// A file in the place of the output directory, or of one of its parents, is trouble with the file
// system and gives status 2. Faults of the archive and operands that match nothing give 1 in the
// tests below.
TEST(Extract, ADirectoryThatIsAFileIsStatus2) {
  YpfScratch scratch(example_archive());
  testing_support::write_file(scratch.root / "file", "a file");
  YpfRun x = scratch.run({"extract", "-C", "file", "game.ypf"});
  EXPECT_EQ(x.run.status, 2);
  EXPECT_EQ(x.run.err, "ypf: Could not open file (Not a directory)\n");
  YpfRun under = scratch.run({"extract", "-C", "file/sub", "game.ypf"});
  EXPECT_EQ(under.run.status, 2);
  EXPECT_EQ(under.run.err, "ypf: Could not open file/sub (Not a directory)\n");
  // The scratch directory is shared by both runs, so this last look covers the two of them: the
  // file is still a file with its own text, and nothing stands beside it.
  EXPECT_EQ(under.tree, (Tree{{"file", "a file"}}));
}

// Names that are easily confused by a selection: scripts.txt beside the directory scripts, 表 whose
// second stored byte 0x5C is also the backslash, and a name that begins like an option. Each
// entry's data is a single character of its own, so a mixed-up file shows in the tree.
ArchiveSpec selection_archive() {
  ArchiveSpec spec;
  spec.entries = {raw_entry("readme.txt", "r"),
                  raw_entry("scripts\\intro.txt", "i"),
                  raw_entry("scripts\\end.txt", "e"),
                  raw_entry("scripts.txt", "s"),
                  raw_entry("data\\levels\\one.dat", "1"),
                  raw_entry("\x95\x5C\\a.txt", "a"),
                  raw_entry("-dash.txt", "d")};
  return spec;
}

// An operand can be a whole path, a directory with or without its slash, or a glob. A plain word
// matches whole components only: "scripts" leaves scripts.txt out, and "script" finds nothing. In
// a glob '*' also runs across '/', so "scripts*" takes scripts/end.txt as well as scripts.txt.
TEST(Extract, MembersSelectByExactNamePrefixOrGlob) {
  struct Case {
    std::vector<std::string> members;
    // Paths below the output directory. A directory is an element of its own, with a '/' at its
    // end and empty text, so directories that should not have been made are noticed too.
    Tree written;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"readme.txt"}, {{"readme.txt", "r"}}, "", 0},
      {{"scripts"},
       {{"scripts/", ""}, {"scripts/intro.txt", "i"}, {"scripts/end.txt", "e"}},
       "",
       0},
      {{"scripts/"},
       {{"scripts/", ""}, {"scripts/intro.txt", "i"}, {"scripts/end.txt", "e"}},
       "",
       0},
      {{"data"}, {{"data/", ""}, {"data/levels/", ""}, {"data/levels/one.dat", "1"}}, "", 0},
      {{"scripts*"},
       {{"scripts/", ""},
        {"scripts/intro.txt", "i"},
        {"scripts/end.txt", "e"},
        {"scripts.txt", "s"}},
       "",
       0},
      {{"*/e*.txt"}, {{"scripts/", ""}, {"scripts/end.txt", "e"}}, "", 0},
      {{"表"}, {{"表/", ""}, {"表/a.txt", "a"}}, "", 0},
      // A word that is one bracket whole is a pattern, not a list of values.
      {{"[r]eadme.tx[t]"}, {{"readme.txt", "r"}}, "", 0},
      {{"[表]*[t]"}, {{"表/", ""}, {"表/a.txt", "a"}}, "", 0},
      {{"--", "-dash.txt"}, {{"-dash.txt", "d"}}, "", 0},
      {{"readme.txt", "表/a.txt"}, {{"readme.txt", "r"}, {"表/", ""}, {"表/a.txt", "a"}}, "", 0},
      // An operand that selects nothing is reported after the run, which goes on.
      {{"readme.txt", "nope", "script"},
       {{"readme.txt", "r"}},
       "ypf: nope: not found in archive\nypf: script: not found in archive\n",
       1},
      {{"表示"}, {}, "ypf: 表示: not found in archive\n", 1},
  };
  // The operands go after the archive's name, and the last of them labels a failure. That is also
  // why "--" can be given in the list, just ahead of -dash.txt.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"extract", "-C", "out", "game.ypf"};
    args.insert(args.end(), c.members.begin(), c.members.end());
    YpfRun x = run_ypf(selection_archive(), args);
    EXPECT_EQ(x.run.status, c.status) << c.members.back();
    EXPECT_EQ(x.run.err, c.err) << c.members.back();
    // With nothing selected, not even the output directory is made.
    EXPECT_EQ(x.tree, c.written.empty() ? Tree{} : below("out", c.written)) << c.members.back();
  }
}

// --exclude leaves entries out of what the operands select, by the same matcher;
// an excluded entry is not judged, so it cannot stop the run.
TEST(Extract, ExcludeLeavesEntriesOut) {
  struct Case {
    std::vector<std::string> args;
    Tree written;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--exclude", "scripts", "--exclude", "表/", "--exclude", "-dash.txt"},
       {{"readme.txt", "r"},
        {"scripts.txt", "s"},
        {"data/", ""},
        {"data/levels/", ""},
        {"data/levels/one.dat", "1"}},
       "",
       0},
      {{"scripts", "--exclude", "*/[!e]*"}, {{"scripts/", ""}, {"scripts/end.txt", "e"}}, "", 0},
      {{"*.txt", "--exclude", "[!表]*"}, {{"表/", ""}, {"表/a.txt", "a"}}, "", 0},
      {{"表", "--exclude=?/?.txt"}, {}, "", 0},
      {{"readme.txt", "nope", "--exclude", "nothing"},
       {{"readme.txt", "r"}},
       "ypf: nope: not found in archive\n",
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"extract", "-C", "out", "game.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    YpfRun x = run_ypf(selection_archive(), args);
    EXPECT_EQ(x.run.status, c.status) << c.args[1];
    EXPECT_EQ(x.run.err, c.err) << c.args[1];
    EXPECT_EQ(x.tree, c.written.empty() ? Tree{} : below("out", c.written)) << c.args[1];
  }

  ArchiveSpec unsafe;
  EntrySpec past = raw_entry("past.bin", "data");
  // Offset 1048576 lies far beyond the end of this tiny archive, so the entry would stop the run
  // if it were judged.
  past.data_offset = 1 << 20;
  unsafe.entries = {raw_entry("good.txt", "written"), raw_entry("../up.txt", "x"), past};
  // Two exclusions of different kinds, a glob and an exact path, take out the two bad entries.
  // What remains is good.txt, and the run ends as if the archive held nothing else.
  YpfRun x = run_ypf(
      unsafe, {"extract", "-C", "out", "game.ypf", "--exclude", "*.bin", "--exclude", "../up.txt"});
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.tree, (Tree{{"out/", ""}, {"out/good.txt", "written"}}));
}

// --index N writes the entry at table index N under its path, one that a later
// entry of its name would replace too; with operands, the union. An index past
// the table is reported after the run; a selected entry that is unsafe stops it
// with nothing written.
TEST(Extract, IndexWritesAnEntryByItsPlace) {
  // Six entries, at indexes 0 to 5. a.txt stands at 0 and 2 with different data, so the text found
  // in the tree tells which of the two was written.
  ArchiveSpec spec;
  spec.entries = {raw_entry("a.txt", "first"),  raw_entry("dir\\b.txt", "b"),
                  raw_entry("a.txt", "second"), raw_entry("\xFF\xFE.bin", "ff"),
                  raw_entry("c.txt", "c"),      raw_entry("../up.txt", "up")};
  struct Case {
    std::vector<std::string> args;
    Tree written;
    std::string err;
    int status;
  };
  const std::string no_such = "ypf: --index 9: no such entry (the archive has 6)\n";
  // Index 0 alone gives "first"; with index 2 as well the later entry wins, giving "second". An
  // exclusion also applies to an entry named by its index. In the last case entry 0 is good but is
  // still not written, because all selected entries are judged before the first file is made.
  const std::vector<Case> cases = {
      {{"--index", "0"}, {{"a.txt", "first"}}, "", 0},
      {{"--index", "0", "--index", "2"}, {{"a.txt", "second"}}, "", 0},
      {{"--index", "0", "c.txt"}, {{"a.txt", "first"}, {"c.txt", "c"}}, "", 0},
      {{"--index", "3"}, {{"\xFF\xFE.bin", "ff"}}, "", 0},
      {{"--index", "1", "--exclude", "dir"}, {}, "", 0},
      {{"--index", "9"}, {}, no_such, 1},
      {{"--index", "1", "--index", "9"}, {{"dir/", ""}, {"dir/b.txt", "b"}}, no_such, 1},
      {{"--index", "5", "--index", "0"},
       {},
       "ypf: Refusing to write ../up.txt (\"..\" component)\n",
       1},
  };
  for (const Case& c : cases) {
    // With -q the warning about the name at index 3, which is not valid CP932, is left out, so err
    // holds only the errors.
    std::vector<std::string> args = {"extract", "-q", "-C", "out", "game.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    YpfRun x = run_ypf(spec, args);
    EXPECT_EQ(x.run.status, c.status) << c.args[1];
    EXPECT_EQ(x.run.err, c.err) << c.args[1];
    EXPECT_EQ(x.tree, c.written.empty() ? Tree{} : below("out", c.written)) << c.args[1];
  }
}

TEST(Extract, GlobsTakeWholeUtf8Characters) {
  // 表示/画面.txt: two kanji a component, six bytes each.
  YpfRun x = run_ypf(example_archive(), {"x", "-v", "-C", "out", "game.ypf", "?\?/??.txt"});
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.run.out, "表示/画面.txt\n");
  EXPECT_EQ(x.tree, below("out", Tree{{"表示/", ""}, {"表示/画面.txt", "A name in Shift-JIS.\n"}}));

  // Six question marks would match 表示 if each took a byte. As characters they ask for a component
  // six characters long, which no path here has, so the operand is reported and nothing is
  // written.
  YpfRun bytes = run_ypf(example_archive(), {"x", "-C", "out", "game.ypf", "?????\?/*"});
  EXPECT_EQ(bytes.run.status, 1);
  EXPECT_EQ(bytes.run.err, "ypf: ?????\?/*: not found in archive\n");
  EXPECT_TRUE(bytes.tree.empty());
}

// Names go to stdout and the summary to stderr, so a list of files can be piped on without it. The
// elapsed time differs from run to run, hence the regular expression.
TEST(Extract, VerbosePrintsEachNameAsItsFileIsWritten) {
  YpfRun x = run_ypf(example_archive(), {"extract", "-v", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  // The last line on stderr sums the run up.
  EXPECT_TRUE(std::regex_match(x.run.err, std::regex("ypf: 5 files, 5\\.6 KiB in [0-9.]+ s\n")))
      << x.run.err;
  // Table order, not sorted: readme.txt comes before data/levels/one.dat.
  EXPECT_EQ(x.run.out,
            "readme.txt\nscripts/intro.txt\ndata/levels/one.dat\n表示/画面.txt\nempty.txt\n");

  YpfRun selected =
      run_ypf(selection_archive(), {"x", "--verbose", "game.ypf", "scripts", "-C", "out"});
  EXPECT_EQ(selected.run.out, "scripts/intro.txt\nscripts/end.txt\n");

  YpfRun raw = run_ypf(example_archive(), {"x", "-v", "--raw-names", "-C", "out", "game.ypf"});
  // Bytes outside ASCII are printed as three octal digits and a backslash is doubled. 0x95 0x5C
  // 0x8E 0xA6 becomes \225, \\, \216, \246: the 0x5C is the second byte of a character, so it
  // remains part of the name and does not split it.
  EXPECT_EQ(raw.run.out,
            "readme.txt\nscripts/intro.txt\ndata/levels/one.dat\n"
            "\\225\\\\\\216\\246/\\211\\346\\226\\312.txt\nempty.txt\n");

  // A failure part way: the names of the files written before it, then the error.
  ArchiveSpec spec;
  EntrySpec broken = raw_entry("broken.bin", "data");
  // Every byte has its high bit set, so the length that opens a snappy stream never comes to an
  // end and decoding fails. The check of the table does not decode, so this is only found when the
  // entry's turn comes.
  broken.stored = "\xff\xff\xff\xff\xff";
  spec.entries = {raw_entry("one.txt", "1"), raw_entry("two.txt", "2"), broken,
                  raw_entry("four.txt", "4")};
  YpfRun failed = run_ypf(spec, {"x", "-v", "-C", "out", "game.ypf"});
  EXPECT_EQ(failed.run.status, 1);
  EXPECT_EQ(failed.run.out, "one.txt\ntwo.txt\n");
  // The error stands alone: a run that fails prints no summary, even with -v.
  EXPECT_EQ(failed.run.err, "ypf: game.ypf: entry 2 (broken.bin): invalid snappy stream\n");
  EXPECT_EQ(failed.tree, below("out", Tree{{"one.txt", "1"}, {"two.txt", "2"}}));
}

TEST(Extract, QuietPrintsErrorsOnly) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("\xFF\xFF.bin", "not CP932"), raw_entry("ok.txt", "ok")};
  YpfRun loud = run_ypf(spec, {"x", "-C", "out", "game.ypf"});
  EXPECT_EQ(loud.run.status, 0);
  EXPECT_EQ(loud.run.err,
            "ypf: warning: entry 0: name is not valid CP932, written as stored: \\377\\377.bin\n");
  // --progress is asked for as well, and -q prevails over it: neither the progress line nor the
  // warning may appear. The file itself is written under its stored bytes just as in the loud run.
  YpfRun quiet = run_ypf(spec, {"x", "-q", "--progress", "-C", "out", "game.ypf"});
  EXPECT_EQ(quiet.run.status, 0);
  EXPECT_EQ(quiet.run.err, "");
  EXPECT_EQ(quiet.run.out, "");
  EXPECT_EQ(quiet.tree, loud.tree);
  EXPECT_EQ(quiet.tree, below("out", Tree{{"\xFF\xFF.bin", "not CP932"}, {"ok.txt", "ok"}}));

  // An operand that matches nothing is an error and not a warning, so --quiet does not hide it.
  YpfRun missing = run_ypf(spec, {"x", "--quiet", "-C", "out", "game.ypf", "nope"});
  EXPECT_EQ(missing.run.status, 1);
  EXPECT_EQ(missing.run.err, "ypf: nope: not found in archive\n");
}

TEST(Extract, TheWholeTableIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> members;
    std::string err;
  };
  // The bad entry goes last, behind two good ones. If entries were written as they are checked,
  // good.txt and dir/more.txt would already be in the tree when the fault is met.
  auto with_last = [](EntrySpec bad) {
    ArchiveSpec spec;
    spec.entries = {raw_entry("good.txt", "written"), raw_entry("dir\\more.txt", "more"),
                    std::move(bad)};
    return build_archive(spec);
  };
  EntrySpec past = raw_entry("past.bin", "data");
  past.data_offset = 1 << 20;
  ArchiveSpec cut;
  cut.entries = {raw_entry("good.txt", "written"), raw_entry("second.txt", "2")};
  // The header announces three entries but the table has records for two, so the walk reaches its
  // end while looking for entry 2.
  cut.entry_count = 3;
  // The clash in "a file and a directory of one path" comes from with_last: entry 1, dir\more.txt,
  // needs dir to be a directory, while the added entry 2 is a file of that name. All the cases end
  // with status 1, and the message names the first fault only.
  const std::vector<Case> cases = {
      {"a record past the table",
       build_archive(cut),
       {},
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry 2: record runs past the entry "
       "table)\n"},
      {"an escaping name",
       with_last(raw_entry("../up.txt", "x")),
       {},
       "ypf: Refusing to write ../up.txt (\"..\" component)\n"},
      {"an absolute name",
       with_last(raw_entry("/tmp/ypf-escaped", "x")),
       {},
       "ypf: Refusing to write /tmp/ypf-escaped (absolute path)\n"},
      {"data past the end",
       with_last(past),
       {},
       "ypf: game.ypf: entry 2 (past.bin): stored data runs past the end of the archive\n"},
      // A record that cannot be walked stops a run with members too: a later
      // entry of a selected name could lie past it.
      {"a record past the table, with a member",
       build_archive(cut),
       {"good.txt"},
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry 2: record runs past the entry "
       "table)\n"},
      {"an escaping name that is selected",
       with_last(raw_entry("../up.txt", "x")),
       {"good.txt", "../up.txt"},
       "ypf: Refusing to write ../up.txt (\"..\" component)\n"},
      {"a file and a directory of one path",
       with_last(raw_entry("dir", "a file")),
       {},
       "ypf: game.ypf: entry 2 (dir): a file in one entry and a directory in the other "
       "(entry 1)\n"},
      {"a header cut short",
       std::string(10, 'Y'),
       {},
       "ypf: game.ypf: not a YPF archive, or a damaged one (archive header cut short (10 of 32 "
       "bytes))\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"extract", "-C", "out", "game.ypf"};
    args.insert(args.end(), c.members.begin(), c.members.end());
    // The archive is passed as bytes, since the last case is ten letters and not something a spec
    // could describe.
    YpfRun x = run_ypf_bytes(c.archive, args);
    EXPECT_EQ(x.run.status, 1) << c.what;
    EXPECT_EQ(x.run.err, c.err) << c.what;
    // Not even the output directory is made.
    EXPECT_TRUE(x.tree.empty()) << c.what;
  }
  // The tree covers only the scratch directory, so a file written at the absolute path has to be
  // looked for separately.
  EXPECT_FALSE(testing_support::exists("/tmp/ypf-escaped"));
}

// What already stands in the tree: replaced by default, a read-only file too;
// with -k an error at the first such file, nothing of it changed; with
// --skip-old-files left alone, silently.
TEST(Extract, FilesThatStandAlreadyAreReplacedKeptOrSkippedAsAsked) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("a.txt", "new a"), raw_entry("dir\\b.txt", "new b"),
                  raw_entry("c.txt", "new c")};
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;
    Tree out;
  } cases[] = {
      {{}, 0, "", {{"a.txt", "new a"}, {"dir/", ""}, {"dir/b.txt", "new b"}, {"c.txt", "new c"}}},
      {{"-k"},
       2,
       "ypf: Could not open a.txt (File exists)\n",
       {{"a.txt", "old a"}, {"dir/", ""}, {"dir/b.txt", "old b"}}},
      {{"--keep-old-files"},
       2,
       "ypf: Could not open a.txt (File exists)\n",
       {{"a.txt", "old a"}, {"dir/", ""}, {"dir/b.txt", "old b"}}},
      {{"--skip-old-files"},
       0,
       "",
       {{"a.txt", "old a"}, {"dir/", ""}, {"dir/b.txt", "old b"}, {"c.txt", "new c"}}},
      {{"--skip-old-files", "-v"},
       0,
       "",
       {{"a.txt", "old a"}, {"dir/", ""}, {"dir/b.txt", "old b"}, {"c.txt", "new c"}}},
  };
  for (const Case& c : cases) {
    // Each case runs on one thread and on three, in a fresh scratch directory each time, since a
    // run changes the files the next one would find.
    for (const char* jobs : {"1", "3"}) {
      const std::string what = testing::PrintToString(c.options) + " -j " + jobs;
      YpfScratch scratch(spec);
      mkdir((scratch.root / "out").c_str(), 0777);
      mkdir((scratch.root / "out/dir").c_str(), 0777);
      testing_support::write_file(scratch.root / "out/a.txt", "old a");
      // Without write permission an ordinary user could not open the file to overwrite it in
      // place. The default case still expects "new a", so the file's own mode must not prevent its
      // replacement.
      chmod((scratch.root / "out/a.txt").c_str(), 0444);
      testing_support::write_file(scratch.root / "out/dir/b.txt", "old b");
      std::vector<std::string> args = {"extract", "-j", jobs, "-C", "out"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back("game.ypf");
      YpfRun x = scratch.run(args);
      EXPECT_EQ(x.run.status, c.status) << what;
      // -v's summary counts the one file written, not those left alone.
      const bool verbose = std::count(c.options.begin(), c.options.end(), "-v") > 0;
      EXPECT_EQ(verbose ? without_summary(x.run.err) : x.run.err, c.err) << what;
      if (verbose) {
        // c.txt is the only file written, and "new c" is five bytes.
        EXPECT_EQ(x.run.err.rfind("ypf: 1 file, 5 B in ", 0), 0u) << what;
      }
      // With -k and more threads, files after the first that stands may be written.
      if (c.status == 0 || std::string(jobs) == "1") {
        EXPECT_EQ(x.tree, below("out", c.out)) << what;
      }
      // This holds on three threads too: whatever else was written before the run stopped, -k must
      // have left a.txt as it was.
      EXPECT_EQ(x.tree["out/a.txt"], c.out.at("a.txt")) << what;
      // The case with two options is the one with -v. Only the file really written is named, not
      // the two that were skipped.
      if (c.options.size() == 2) {
        EXPECT_EQ(x.run.out, "c.txt\n") << what;
      }
    }
  }
  // The two options contradict each other, so together they are a wrong command line and nothing
  // is extracted.
  YpfRun both = run_ypf(spec, {"extract", "-k", "--skip-old-files", "game.ypf"});
  EXPECT_EQ(both.run.status, 2);
  EXPECT_TRUE(both.tree.empty());
}

// With members, only the selected entries are judged: an unsafe or damaged entry
// outside the selection neither stops nor fails the run.
TEST(Extract, AnEntryOutsideTheSelectionCannotStopTheRun) {
  EntrySpec past = raw_entry("past.bin", "data");
  past.data_offset = 1 << 20;
  const std::string text = text_like(3000);
  EntrySpec broken = with_stored(packed_entry("broken.txt", text), "\xff\xff\xff\xff\xff");
  ArchiveSpec spec;
  // Five of these seven cannot be extracted as they stand: a ".." component, an absolute path,
  // data past the end, a broken stream, and dir as a file where the entry before it needs a
  // directory.
  spec.entries = {raw_entry("good.txt", "written"),
                  raw_entry("../up.txt", "x"),
                  raw_entry("/tmp/ypf-escaped", "x"),
                  past,
                  broken,
                  raw_entry("dir\\more.txt", "more"),
                  raw_entry("dir", "a file")};
  // On four threads too, no worker may touch an entry that was not selected: the broken stream
  // would otherwise give an error.
  for (const char* jobs : {"1", "4"}) {
    YpfRun x = run_ypf(spec, {"extract", "-j", jobs, "-C", "out", "game.ypf", "good.txt"});
    EXPECT_EQ(x.run.status, 0) << jobs << ": " << x.run.err;
    EXPECT_EQ(x.run.err, "") << jobs;
    EXPECT_EQ(x.tree, (Tree{{"out/", ""}, {"out/good.txt", "written"}})) << jobs;
  }
  // Selecting dir/more.txt does not select the file entry dir, so the clash between them does not
  // arise.
  YpfRun more = run_ypf(spec, {"extract", "-C", "out", "game.ypf", "good.txt", "dir/more.txt"});
  EXPECT_EQ(more.run.status, 0) << more.run.err;
  EXPECT_EQ(more.tree.count("out/dir/more.txt"), 1u);
  // test still reports every one.
  YpfRun checked = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(checked.run.status, 1);
  EXPECT_NE(checked.run.err.find("7 entries, 5 problems"), std::string::npos) << checked.run.err;
  EXPECT_FALSE(testing_support::exists("/tmp/ypf-escaped"));
}

TEST(Extract, AStreamThatFailsStopsTheRunAtItsEntry) {
  ArchiveSpec spec;
  EntrySpec broken = raw_entry("broken.bin", "data");
  broken.stored = "\xff\xff\xff\xff\xff";
  spec.entries = {raw_entry("one.txt", "1"), broken, raw_entry("three.txt", "3")};
  // The only operand matches nothing, so the broken stream is not reached and not mentioned.
  YpfRun x = run_ypf(spec, {"x", "-C", "out", "game.ypf", "nope"});
  // The selection has met every entry, so the operand is reported too.
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.err, "ypf: nope: not found in archive\n");
  // With nothing to write, not even the output directory is made.
  EXPECT_TRUE(x.tree.empty());

  // Here the operands select all three entries. The run stops at entry 1, so three.txt is not
  // written although it is whole, while one.txt stays. The unmatched operand is reported after the
  // error, not lost because of it.
  YpfRun all = run_ypf(spec, {"x", "-C", "out", "game.ypf", "*.txt", "broken.bin", "nope"});
  EXPECT_EQ(all.run.status, 1);
  EXPECT_EQ(all.run.err,
            "ypf: game.ypf: entry 1 (broken.bin): invalid snappy stream\n"
            "ypf: nope: not found in archive\n");
  EXPECT_EQ(all.tree, below("out", Tree{{"one.txt", "1"}}));
}

}  // namespace
}  // namespace ypf

namespace ypf {
namespace {

// Flat names, raw and packed in turn, of sizes that differ, so that a cut falls
// inside some entry's data and past others'.
ArchiveSpec many_files() {
  ArchiveSpec spec;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "file" + std::to_string(i) + ".dat";
    // From 1000 bytes for file0.dat to 8700 for file11.dat.
    const size_t size = 1000 + 700 * static_cast<size_t>(i);
    spec.entries.push_back(i % 2 == 0 ? raw_entry(name, random_bytes(size, i))
                                      : packed_entry(name, text_like(size)));
  }
  return spec;
}

// Where each entry's stored data ends, as the builder lays the data out: after
// the header and the table, in table order.
std::vector<size_t> data_ends(const ArchiveSpec& spec) {
  // 32 bytes of header, then for each entry a record of 23 bytes and its name. For many_files()
  // the names add up to 110 bytes, so the data starts at 32 + 12 * 23 + 110 = 418, and file0.dat,
  // stored raw, ends at 1418.
  size_t at = 32;
  for (const EntrySpec& e : spec.entries) at += 23 + e.name.size();
  std::vector<size_t> ends;
  for (const EntrySpec& e : spec.entries) {
    at += stored_bytes(e).size();
    ends.push_back(at);
  }
  return ends;
}

TEST(Extract, KeepGoingWritesEveryWholeEntryAndOneLineForEachOther) {
  const ArchiveSpec spec = many_files();
  const std::string whole = build_archive(spec);
  const std::vector<size_t> ends = data_ends(spec);
  // Everything below is worked out from these offsets. If the builder lays an archive out
  // differently, the test stops here and not at a puzzling difference between trees.
  ASSERT_EQ(ends.back(), whole.size());
  // An archive cut at two thirds, as a partial download leaves it.
  const std::string cut = whole.substr(0, whole.size() * 2 / 3);
  Tree expected;
  std::string lines;
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const EntrySpec& e = spec.entries[i];
    // An entry that ends exactly at the cut has all its bytes, hence <= and not <.
    if (ends[i] <= cut.size()) {
      expected["out/" + e.name] = e.data;
    } else {
      lines += "ypf: game.ypf: entry " + std::to_string(i) + " (" + e.name +
               "): stored data runs past the end of the archive\n";
    }
  }
  // Only files have been added so far, the directory follows below, so this counts whole entries.
  // Together with the next check it makes sure that the cut left some entries and lost others;
  // otherwise the comparisons would prove little.
  ASSERT_GT(expected.size(), 2u);
  ASSERT_FALSE(lines.empty());
  expected["out/"] = "";
  // The lines are compared as one string, so on four threads they must still come in table order.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    YpfRun x = run_ypf_bytes(cut, {"x", "--keep-going", "-j", jobs, "-C", "out", "game.ypf"});
    EXPECT_EQ(x.run.status, 1);
    EXPECT_EQ(x.run.err, lines);
    EXPECT_EQ(x.run.out, "");
    EXPECT_EQ(x.tree, expected);
  }
  // Without it, the first entry past the end stops the run with nothing written.
  YpfRun plain = run_ypf_bytes(cut, {"x", "-C", "out", "game.ypf"});
  EXPECT_EQ(plain.run.status, 1);
  // The first line alone, with its newline: the run ends at the first entry that is cut off and
  // does not mention the later ones.
  EXPECT_EQ(plain.run.err, lines.substr(0, lines.find('\n') + 1));
  EXPECT_TRUE(plain.tree.empty());
  // test goes on past damage either way, and takes the option as extract does.
  YpfRun tested = run_ypf_bytes(cut, {"test", "game.ypf"});
  YpfRun tested_on = run_ypf_bytes(cut, {"test", "--keep-going", "game.ypf"});
  EXPECT_EQ(tested.run.status, 1);
  EXPECT_EQ(tested_on.run.status, 1);
  EXPECT_EQ(tested_on.run.err, tested.run.err);
  // Only the beginning is compared, because test prints its own summary after the lines for the
  // entries.
  EXPECT_EQ(tested.run.err.substr(0, lines.size()), lines);
}

TEST(Extract, KeepGoingLeavesOutDamagedStreamsAndRefusedNames) {
  ArchiveSpec spec = many_files();
  // Three different faults among good entries: a stream that is wrong from its first byte, a name
  // that leads out of the directory, and a stream that begins well but is cut after 40 bytes.
  spec.entries[3] = with_stored(packed_entry("bad.dat", text_like(4000)), std::string(6, '\xff'));
  spec.entries[6].name = "../escape.dat";
  spec.entries[9] = with_stored(packed_entry("short.dat", text_like(3000)),
                                packed(text_like(3000)).substr(0, 40));
  Tree expected = {{"out/", ""}};
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    if (i != 3 && i != 6 && i != 9) expected["out/" + spec.entries[i].name] = spec.entries[i].data;
  }
  YpfRun x = run_ypf(spec, {"x", "--keep-going", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 1);
  // For the refused name only a part is looked for, so the wording of that line is left open here.
  const std::vector<std::string> lines = {"entry 3 (bad.dat): invalid snappy stream", "escape.dat",
                                          "entry 9 (short.dat): invalid snappy stream"};
  size_t count = 0;
  // Counts the newlines; ++at steps past the one just found, or the search would find it again.
  // One line for each bad entry means none is reported twice and no good one is reported.
  for (size_t at = 0; (at = x.run.err.find('\n', at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, lines.size()) << x.run.err;
  // Each search starts at the previous match, so the lines must appear in table order. After a
  // failed search the start is left alone, so the remaining lines are still checked.
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = x.run.err.find(line, from);
    EXPECT_NE(at, std::string::npos) << line << " in " << x.run.err;
    if (at != std::string::npos) from = at;
  }
  // The tree is that of the whole scratch directory, not just of out, so a file written through
  // "../escape.dat" would appear in it as an extra path.
  EXPECT_EQ(x.tree, expected);
}

}  // namespace
}  // namespace ypf
