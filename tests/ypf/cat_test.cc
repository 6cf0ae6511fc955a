// ypf cat: the selected entries' bytes on stdout, exactly, in table order, each
// name once from the later of its entries; a missing member and a damaged entry
// are status 1, a standard output that cannot be written status 2, and a reader
// that goes away ends the run quietly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

std::string repetitive(size_t n) {
  std::string text;
  while (text.size() < n) text += "a line that snappy packs well, " + std::to_string(text.size());
  text.resize(n);
  return text;
}

ArchiveSpec cat_archive() {
  ArchiveSpec spec = example_archive();
  spec.entries.push_back(raw_entry("bin\\random.bin", random_bytes(70000, 1)));
  spec.entries.push_back(packed_entry("bin\\packed.txt", repetitive(3 << 20)));
  spec.entries.push_back(raw_entry("twice.txt", "first"));
  spec.entries.push_back(raw_entry("twice.txt", "second"));
  return spec;
}

// One run of "ypf cat game.ypf ARGS..." and what it must give.
struct CatCase {
  std::vector<std::string> args;
  std::string bytes;
  std::string err = "";
  int status = 0;
};

void expect_cat(const YpfScratch& scratch, const std::vector<CatCase>& cases) {
  for (const CatCase& c : cases) {
    std::vector<std::string> args = {"cat", "game.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    YpfRun x = scratch.run(args);
    EXPECT_EQ(x.run.status, c.status) << shown << ": " << x.run.err;
    EXPECT_EQ(x.run.err, c.err) << shown;
    // Compared whole, not printed: some are megabytes of binary.
    EXPECT_TRUE(x.run.out == c.bytes) << shown << ": " << x.run.out.size() << " bytes";
  }
}

TEST(Cat, WritesTheEntrysBytesExactly) {
  YpfScratch scratch(cat_archive());
  struct Case {
    std::string member;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"readme.txt", "Extracted by tarnvole.\nEvery file below came out of example.ypf.\n"},
      {"表示/画面.txt", "A name in Shift-JIS.\n"},
      {"data/levels/one.dat", std::string("\x01\x02\x03\x04", 4)},
      {"empty.txt", ""},
      {"bin/random.bin", random_bytes(70000, 1)},
      {"bin/packed.txt", repetitive(3 << 20)},
      {"twice.txt", "second"},
  };
  for (const Case& c : cases) {
    YpfRun x = scratch.run({"cat", "game.ypf", c.member});
    EXPECT_EQ(x.run.status, 0) << c.member;
    EXPECT_EQ(x.run.err, "") << c.member;
    EXPECT_TRUE(x.run.out == c.bytes) << c.member << ": " << x.run.out.size() << " bytes";
    EXPECT_TRUE(x.tree.empty()) << c.member;
  }
}

TEST(Cat, AMemberThatIsNoNameIsNotFound) {
  YpfScratch scratch(cat_archive());
  struct Member {
    const char* given;
    const char* shown;  // as the message escapes it
  };
  const Member members[] = {
      {"nope.txt", "nope.txt"},
      {"readme.TXT", "readme.TXT"},
      {"?.txt", "?.txt"},
      {"scripts\\intro.txt", "scripts\\\\intro.txt"},
      {"\x95\x5C\x8E\xA6/\x89\xE6\x96\xCA.txt", "\\225\\\\\\216\\246/\\211\\346\\226\\312.txt"},
  };
  for (const Member& member : members) {
    YpfRun x = scratch.run({"cat", "game.ypf", member.given});
    EXPECT_EQ(x.run.status, 1) << member.given;
    EXPECT_EQ(x.run.out, "") << member.given;
    EXPECT_EQ(x.run.err, std::string("ypf: ") + member.shown + ": not found in archive\n")
        << member.given;
  }
}

// Several operands, directories and globs select as they do for extract, '?' and
// [...] taking a whole kanji; the selected names are written in table order,
// each once, from its last entry and at that entry's place, whatever the order
// of the operands.
TEST(Cat, WritesEverySelectedNameInTableOrder) {
  YpfScratch scratch(cat_archive());
  const std::string readme = scratch.run({"cat", "game.ypf", "readme.txt"}).run.out;
  const std::string intro = scratch.run({"cat", "game.ypf", "scripts/intro.txt"}).run.out;
  ASSERT_FALSE(intro.empty());
  const std::string screen = "A name in Shift-JIS.\n";
  const std::string dat("\x01\x02\x03\x04", 4);
  const std::vector<CatCase> cases = {
      {{"scripts"}, intro},
      {{"scripts/"}, intro},
      {{"s*/i*"}, intro},
      {{"\?\?/画面.txt"}, screen},
      {{"[表]示/[!a-z]面.txt"}, screen},
      {{"[t]wice.txt"}, "second"},
      {{"twice.txt", "readme.txt"}, readme + "second"},
      {{"表示", "data", "readme.txt"}, readme + dat + screen},
      // '*' matches a '/' as well.
      {{"*.txt"}, readme + intro + screen + repetitive(3 << 20) + "second"},
      {{"*.txt", "readme.txt", "*"},
       readme + intro + dat + screen + random_bytes(70000, 1) + repetitive(3 << 20) + "second"},
      {{"bin"}, random_bytes(70000, 1) + repetitive(3 << 20)},
      {{"bin/*", "empty.txt", "[表]*"}, screen + random_bytes(70000, 1) + repetitive(3 << 20)},
  };
  expect_cat(scratch, cases);
}

// --exclude leaves names out of what the operands select; a name whose entries
// are all excluded was still found.
TEST(Cat, ExcludeLeavesNamesOut) {
  YpfScratch scratch(cat_archive());
  const std::string readme = scratch.run({"cat", "game.ypf", "readme.txt"}).run.out;
  const std::string screen = "A name in Shift-JIS.\n";
  const std::vector<CatCase> cases = {
      {{"*.txt", "--exclude", "scripts", "--exclude", "bin/"}, readme + screen + "second", "", 0},
      {{"*.txt", "--exclude", "*/*", "--exclude", "[t]wice.txt"}, readme, "", 0},
      {{"表示", "readme.txt", "--exclude", "\?\?/[画]?.txt"}, readme, "", 0},
      {{"twice.txt", "--exclude", "twice.txt"}, "", "", 0},
      {{"twice.txt", "nope", "--exclude", "nothing"},
       "second",
       "ypf: nope: not found in archive\n",
       1},
  };
  expect_cat(scratch, cases);
}

// --raw-names matches the operands and excludes against the stored bytes, as
// extract --raw-names names the files: a Shift-JIS name by its bytes, where a
// 0x5C is a glob's escape, so a glob doubles it.
TEST(Cat, RawNamesMatchTheStoredBytes) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("readme.txt", "r"),
                  raw_entry("\x95\x5C\x8E\xA6\\\x89\xE6\x96\xCA.txt", "screen "),
                  raw_entry("\xFF\xFE.bin", "ff "), raw_entry("dir\\a.txt", "a ")};
  YpfScratch scratch(spec);
  const std::vector<CatCase> cases = {
      {{"--raw-names", "\x95\x5C\x8E\xA6/\x89\xE6\x96\xCA.txt"}, "screen ", "", 0},
      {{"--raw-names", "\x95\\\\*"}, "screen ", "", 0},
      {{"--raw-names", "\x95\x5C\x8E\xA6"}, "screen ", "", 0},
      {{"--raw-names", "\xFF?.bin", "dir"}, "ff a ", "", 0},
      {{"--raw-names", "*", "--exclude", "\x95*", "--exclude", "[r]*"}, "ff a ", "", 0},
      {{"--raw-names", "表示/画面.txt"}, "", "ypf: 表示/画面.txt: not found in archive\n", 1},
      // Without it the names are UTF-8, and one that is not CP932 keeps its bytes.
      {{"表示/画面.txt", "\xFF\xFE.bin"}, "screen ff ", "", 0},
      {{"\x95\x5C\x8E\xA6/\x89\xE6\x96\xCA.txt"},
       "",
       "ypf: \\225\\\\\\216\\246/\\211\\346\\226\\312.txt: not found in archive\n",
       1},
  };
  expect_cat(scratch, cases);
}

// --index N writes the entry at table index N, even one that a later entry of
// its name shadows, at its own place in table order; with operands, the union,
// each entry once.
TEST(Cat, IndexWritesAnEntryByItsPlace) {
  ArchiveSpec spec;
  EntrySpec past = raw_entry("past.bin", "data");
  past.data_offset = 1 << 20;
  spec.entries = {raw_entry("a.txt", "first "),  raw_entry("dir\\b.txt", "b "),
                  raw_entry("a.txt", "second "), raw_entry("\xFF\xFE.bin", "ff "),
                  raw_entry("c.txt", "c "),      past};
  YpfScratch scratch(spec);
  const std::vector<CatCase> cases = {
      {{"--index", "0"}, "first ", "", 0},
      {{"a.txt"}, "second ", "", 0},
      {{"--index", "0", "a.txt"}, "first second ", "", 0},
      {{"a.txt", "--index", "2"}, "second ", "", 0},
      {{"--index", "4", "--index", "0", "--index", "4"}, "first c ", "", 0},
      {{"--index", "3"}, "ff ", "", 0},
      {{"--raw-names", "--index", "3", "dir"}, "b ff ", "", 0},
      {{"--index", "0", "--exclude", "a.txt"}, "", "", 0},
      {{"--index", "6", "c.txt"}, "c ", "ypf: --index 6: no such entry (the archive has 6)\n", 1},
      {{"--index", "0", "--index", "5"},
       "",
       "ypf: game.ypf: entry 5 (past.bin): stored data runs past the end of the archive\n",
       1},
  };
  expect_cat(scratch, cases);
}

// An operand that selects nothing is reported after the others are written.
TEST(Cat, AnOperandThatSelectsNothingComesAfterTheOthers) {
  YpfScratch scratch(cat_archive());
  YpfRun x = scratch.run({"cat", "game.ypf", "nope.txt", "twice.txt", "表示/?", "empty.txt"});
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.out, "second");
  EXPECT_EQ(x.run.err, "ypf: nope.txt: not found in archive\nypf: 表示/?: not found in archive\n");

  YpfRun none = scratch.run({"cat", "game.ypf"});
  EXPECT_EQ(none.run.status, 2);
  EXPECT_EQ(none.run.out, "");
  EXPECT_NE(none.run.err.find("usage: ypf cat"), std::string::npos) << none.run.err;
}

// An operand is matched as extract matches it: a name with glob characters
// selects itself and what the glob matches.
TEST(Cat, AnOperandSelectsAsExtractsDoes) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("a*", "star"), raw_entry("ab", "b"), raw_entry("[x]", "bracket"),
                  raw_entry("x", "x")};
  YpfScratch scratch(spec);
  YpfRun star = scratch.run({"cat", "game.ypf", "a*"});
  EXPECT_EQ(star.run.status, 0) << star.run.err;
  EXPECT_EQ(star.run.out, "starb");
  YpfRun bracket = scratch.run({"cat", "game.ypf", "[x]"});
  EXPECT_EQ(bracket.run.status, 0) << bracket.run.err;
  EXPECT_EQ(bracket.run.out, "bracketx");
  YpfRun escaped = scratch.run({"cat", "game.ypf", "\\[x]", "a\\*"});
  EXPECT_EQ(escaped.run.status, 0) << escaped.run.err;
  EXPECT_EQ(escaped.run.out, "starbracket");
}

// Entries whose stored names differ but whose file is one, as extraction finds
// them, are written once too, from the last: "dup//./z" and "dup/z" are the file
// dup/z. Empty data needs no bytes of the archive, so its offset does not matter,
// as extraction has it.
TEST(Cat, EntriesOfOneFileAreWrittenOnceFromTheLast) {
  ArchiveSpec spec;
  EntrySpec empty_far = raw_entry("empty.bin", "");
  empty_far.data_offset = 1 << 20;
  spec.entries = {raw_entry("dup//./z", "first "), raw_entry("other", "o "),
                  raw_entry("dup\\z", "second "), raw_entry("dup/z", "third "), empty_far};
  YpfScratch scratch(spec);
  const std::vector<CatCase> cases = {
      {{"dup"}, "third "},
      {{"dup", "other"}, "o third "},
      {{"*z"}, "third "},
      // Only the entries selected take part: the last selected one is written.
      {{"dup//./z"}, "first "},
      {{"dup", "--exclude", "dup/z"}, "first "},
      {{"--index", "0", "dup/z"}, "first third "},
      {{"empty.bin", "other"}, "o "},
      {{"--index", "4"}, ""},
  };
  expect_cat(scratch, cases);
}

TEST(Cat, ADamagedEntryIsStatus1) {
  ArchiveSpec spec;
  EntrySpec past = raw_entry("past.bin", "data");
  past.data_offset = 1 << 20;
  EntrySpec broken = raw_entry("broken.bin", "data");
  broken.stored = "\xff\xff\xff\xff\xff";
  spec.entries = {raw_entry("good.txt", "good"), past, broken, raw_entry("../up.txt", "up")};
  YpfScratch scratch(spec);
  struct Case {
    const char* member;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A damaged entry elsewhere does not keep a sound one from being read.
      {"good.txt", 0, "good", ""},
      {"past.bin", 1, "",
       "ypf: game.ypf: entry 1 (past.bin): stored data runs past the end of the archive\n"},
      {"broken.bin", 1, "", "ypf: game.ypf: entry 2 (broken.bin): invalid snappy stream\n"},
      // A selected range past the end is found before anything is written; a
      // damaged stream when it is reached, after the entries before it.
      {"*.bin good.txt", 1, "",
       "ypf: game.ypf: entry 1 (past.bin): stored data runs past the end of the archive\n"},
      {"good.txt broken.bin", 1, "good",
       "ypf: game.ypf: entry 2 (broken.bin): invalid snappy stream\n"},
      // A name that extract refuses does no harm on the standard output.
      {"../up.txt good.txt", 0, "goodup", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cat", "game.ypf"};
    std::string members = c.member;
    for (size_t space; (space = members.find(' ')) != std::string::npos;) {
      args.push_back(members.substr(0, space));
      members.erase(0, space + 1);
    }
    args.push_back(members);
    YpfRun x = scratch.run(args);
    EXPECT_EQ(x.run.status, c.status) << c.member;
    EXPECT_EQ(x.run.out, c.out) << c.member;
    EXPECT_EQ(x.run.err, c.err) << c.member;
  }

  // A table that cannot be walked could hide a later entry of the same name.
  ArchiveSpec cut = spec;
  cut.entry_count = 5;
  YpfRun x = YpfScratch(cut).run({"cat", "game.ypf", "good.txt"});
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err,
            "ypf: game.ypf: not a YPF archive, or a damaged one (entry 4: record runs past the "
            "entry table)\n");
}

TEST(Cat, AStandardOutputThatCannotBeWrittenIsStatus2) {
  YpfScratch scratch(cat_archive());
  testing_support::RunOptions options;
  options.directory = scratch.root.path;
  testing_support::RunResult full = testing_support::run_program(
      "/bin/sh", {"sh", "-c", "exec \"$0\" cat game.ypf bin/random.bin >/dev/full", ypf_binary()},
      options);
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "ypf: Could not write standard output (No space left on device)\n");
}

TEST(Cat, AReaderThatGoesAwayEndsTheRunQuietly) {
  // head reads a little of 3 MiB and exits; ypf then meets a closed pipe, as cat
  // does, and says nothing about it.
  YpfScratch scratch(cat_archive());
  testing_support::RunOptions options;
  options.directory = scratch.root.path;
  testing_support::RunResult run = testing_support::run_program(
      "/bin/sh",
      {"sh", "-c", "\"$0\" cat game.ypf bin/packed.txt 2>err | head -c 10; echo; cat err",
       ypf_binary()},
      options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, repetitive(10) + "\n");
  EXPECT_EQ(run.err, "");

  // Through a pipe that is read to the end, every byte arrives.
  testing_support::RunResult whole = testing_support::run_program(
      "/bin/sh", {"sh", "-c", "\"$0\" cat game.ypf bin/packed.txt | wc -c", ypf_binary()}, options);
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.out, std::to_string(3 << 20) + "\n");
}

}  // namespace
}  // namespace ypf
