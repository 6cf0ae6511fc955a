// ypf test: the damaged archives that the extractor's own tests build, each
// reported with its one line, several in one archive all reported in table order,
// then the summary; status 1, and nothing written anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "extract/archive_format.h"
#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

std::string repeated(const std::string& text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(TestCommand, ASoundArchiveHasNoProblem) {
  ArchiveSpec spec = example_archive();
  spec.entries.push_back(packed_entry("big.txt", text_like(1 << 20)));
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err, "6 entries, 0 problems\n");
  EXPECT_TRUE(x.tree.empty());

  YpfRun one = run_ypf(after_a_good_entry(raw_entry("b", "")), {"t", "game.ypf"});
  EXPECT_EQ(one.run.err, "2 entries, 0 problems\n");
  ArchiveSpec single;
  single.entries = {raw_entry("only", "1")};
  EXPECT_EQ(run_ypf(single, {"test", "game.ypf"}).run.err, "1 entry, 0 problems\n");
  EXPECT_EQ(run_ypf(ArchiveSpec(), {"test", "game.ypf"}).run.err, "0 entries, 0 problems\n");
}

TEST(TestCommand, EachDamageIsReportedWithNothingWritten) {
  const std::string text = text_like(5000);
  const std::string stream = packed(text);
  struct Case {
    const char* what;
    std::string archive;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"an empty file", "",
       "ypf: game.ypf: archive header cut short (0 of 32 bytes)\n0 entries, 1 problem\n"},
      {"a header cut short", std::string(31, '\0'),
       "ypf: game.ypf: archive header cut short (31 of 32 bytes)\n0 entries, 1 problem\n"},
      {"a table larger than the file",
       [] {
         ArchiveSpec spec;
         spec.entries = {raw_entry("a", "1")};
         spec.entry_table_size = 1000;
         return build_archive(spec);
       }(),
       "ypf: game.ypf: entry table cut short (25 of 1000 bytes)\n0 entries, 1 problem\n"},
      {"more records than the table holds",
       [] {
         ArchiveSpec spec = after_a_good_entry(raw_entry("b", "2"));
         spec.entry_count = 3;
         return build_archive(spec);
       }(),
       "ypf: game.ypf: entry 2: record runs past the entry table\n2 entries, 1 problem\n"},
      {"a name length that runs past the table",
       [] {
         EntrySpec bad = raw_entry("b", "2");
         bad.name_length_code = encode_name_length(200);
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1: record runs past the entry table\n1 entry, 1 problem\n"},
      {"data that starts past the end",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         bad.data_offset = 100000;
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n"
       "2 entries, 1 problem\n"},
      {"a stored size of 4 GiB - 1",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         bad.stored_size = bad.unpacked_size = 0xFFFFFFFF;
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n"
       "2 entries, 1 problem\n"},
      {"a packed entry that is no snappy stream",
       build_archive(after_a_good_entry(with_stored(raw_entry("bad.txt", "data"),
                                                    "\xff\xff\xff"
                                                    "\xff\xff\xff"))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem\n"},
      {"a packed entry with no bytes at all",
       build_archive(after_a_good_entry(with_stored(raw_entry("bad.txt", "data"), ""))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem\n"},
      {"a stream that declares more than the unpacked size",
       [&] {
         EntrySpec bad = with_stored(raw_entry("bad.txt", text), stream);
         bad.unpacked_size = 4000;
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1 (bad.txt): snappy stream declares 5000 bytes, not 4000\n"
       "2 entries, 1 problem\n"},
      {"a stream cut short",
       build_archive(after_a_good_entry(
           with_stored(raw_entry("bad.txt", text), stream.substr(0, stream.size() / 2)))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem\n"},
      {"a stream with garbage after its end",
       build_archive(after_a_good_entry(
           with_stored(raw_entry("bad.txt", text), stream + std::string("\x00\x00", 2)))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem\n"},
      {"an absolute name", build_archive(after_a_good_entry(raw_entry("/tmp/escaped", "x"))),
       "ypf: game.ypf: entry 1 (/tmp/escaped): would be refused (absolute path)\n"
       "2 entries, 1 problem\n"},
      {"a name that starts with a backslash",
       build_archive(after_a_good_entry(raw_entry("\\escaped", "x"))),
       "ypf: game.ypf: entry 1 (\\escaped): would be refused (absolute path)\n"
       "2 entries, 1 problem\n"},
      {"a name that climbs out", build_archive(after_a_good_entry(raw_entry("../escaped", "x"))),
       "ypf: game.ypf: entry 1 (../escaped): would be refused (\"..\" component)\n"
       "2 entries, 1 problem\n"},
      {"a name that is \"..\"", build_archive(after_a_good_entry(raw_entry("..", "x"))),
       "ypf: game.ypf: entry 1 (..): would be refused (\"..\" component)\n"
       "2 entries, 1 problem\n"},
      {"an empty name", build_archive(after_a_good_entry(raw_entry("", "x"))),
       "ypf: game.ypf: entry 1: empty name\n2 entries, 1 problem\n"},
      {"a name that ends with a separator",
       build_archive(after_a_good_entry(raw_entry("dir\\sub\\", "x"))),
       "ypf: game.ypf: entry 1 (dir/sub/): name is a directory, not a file\n2 entries, 1 "
       "problem\n"},
      {"a name ending in a \".\" component",
       build_archive(after_a_good_entry(raw_entry("dir\\.", "x"))),
       "ypf: game.ypf: entry 1 (dir/.): name is a directory, not a file\n2 entries, 1 problem\n"},
      // 100 half-width katakana are 100 bytes stored and 300 in UTF-8, more than a
      // file name may have.
      {"a name that grows past 255 bytes in UTF-8",
       build_archive(after_a_good_entry(raw_entry(std::string(100, '\xB1'), "x"))),
       "ypf: game.ypf: entry 1 (" + repeated("ｱ", 100) +
           "): a part of the name is longer than 255 bytes\n2 entries, 1 problem\n"},
      {"a file where a directory should be",
       build_archive(after_a_good_entry(raw_entry("good.txt/x", "x"))),
       "ypf: game.ypf: entry 0 (good.txt): a file in one entry and a directory in the other "
       "(entry 1)\n2 entries, 1 problem\n"},
  };
  for (const Case& c : cases) {
    YpfRun x = run_ypf_bytes(c.archive, {"test", "game.ypf"});
    EXPECT_EQ(x.run.status, 1) << c.what;
    EXPECT_EQ(x.run.err, c.err) << c.what;
    EXPECT_EQ(x.run.out, "") << c.what;
    EXPECT_TRUE(x.tree.empty()) << c.what;
  }
  EXPECT_FALSE(testing_support::exists("/tmp/escaped"));
}

TEST(TestCommand, EveryProblemOfOneArchiveIsReportedInTableOrder) {
  const std::string text = text_like(5000);
  EntrySpec past = raw_entry("past.bin", "data");
  past.data_offset = 1 << 30;
  EntrySpec wrong_length = with_stored(raw_entry("long.txt", text), packed(text));
  wrong_length.unpacked_size = 4999;
  ArchiveSpec spec;
  spec.entries = {
      raw_entry("good.txt", "good"),
      past,
      with_stored(raw_entry("broken.bin", "data"), "\xff\xff\xff\xff\xff"),
      raw_entry("..\\up.txt", "up"),
      wrong_length,
      raw_entry("dir", "a file"),
      raw_entry("dir\\inner.txt", "in a directory"),
      raw_entry("\xFF.bin", "not CP932"),
      raw_entry("", "no name"),
      packed_entry("\x83\x65\x83\x58\x83\x67.txt", text),
  };
  spec.entry_count = 11;
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err,
            "ypf: game.ypf: entry 1 (past.bin): stored data runs past the end of the archive\n"
            "ypf: game.ypf: entry 2 (broken.bin): invalid snappy stream\n"
            "ypf: game.ypf: entry 3 (..\\up.txt): would be refused (\"..\" component)\n"
            "ypf: game.ypf: entry 4 (long.txt): snappy stream declares 5000 bytes, not 4999\n"
            "ypf: game.ypf: entry 5 (dir): a file in one entry and a directory in the other "
            "(entry 6)\n"
            "ypf: warning: entry 7: name is not valid CP932, written as stored: \xFF.bin\n"
            "ypf: game.ypf: entry 8: empty name\n"
            "ypf: game.ypf: entry 10: record runs past the entry table\n"
            "10 entries, 7 problems\n");
  EXPECT_TRUE(x.tree.empty());
}

TEST(TestCommand, NamesThatAreNotCp932AreWarnedAboutButNotCounted) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("\x81\x2F", "a"), raw_entry("ok.txt", "b"),
                  raw_entry("x\\\xFF\xFE", "c")};
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err,
            "ypf: warning: entry 0: name is not valid CP932, written as stored: \x81/\n"
            "ypf: warning: entry 2: name is not valid CP932, written as stored: x\\\xFF\xFE\n"
            "3 entries, 0 problems\n");
  EXPECT_TRUE(x.tree.empty());
}

TEST(TestCommand, AnArchiveThatCannotBeReadIsStatus2WithoutASummary) {
  YpfScratch scratch(example_archive());
  mkdir((scratch.root / "dir.ypf").c_str(), 0777);
  YpfRun x = scratch.run({"test", "dir.ypf"});
  EXPECT_EQ(x.run.status, 2);
  EXPECT_EQ(x.run.err, "ypf: Could not read dir.ypf (Is a directory)\n");
}

}  // namespace
}  // namespace ypf
