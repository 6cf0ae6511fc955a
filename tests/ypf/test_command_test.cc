// ypf test: the damaged archives that the extractor's own tests build, each
// reported with its one line, several in one archive all reported in table order,
// then the summary; status 1, and nothing written anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract/archive_format.h"
#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

// Builds archives in memory, some sound and some with fields overridden, runs the real binary on
// each in a scratch directory, and compares exit status, output and the files left behind with
// exact expectations. A flaw in the header or table ends the run with one line and no summary,
// while a flaw in an entry is counted and the other entries are still checked. The expected totals
// add up the unpacked sizes in the records, damaged entries included, so a change to a fixture's
// contents changes them. The last test also runs extract, on archives whose entries share stored
// bytes.
std::string repeated(const std::string& text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(TestCommand, ASoundArchiveHasNoProblem) {
  ArchiveSpec spec = example_archive();
  // The total below is the example's 5,780 bytes (65 + 5,690 + 4 + 21 + 0) plus this entry's 1 <<
  // 20 = 1,048,576, which gives 1,054,356. An edit to the contents in example_archive() can
  // therefore change the expected line.
  spec.entries.push_back(packed_entry("big.txt", text_like(1 << 20)));
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err, "6 entries, 0 problems, 1054356 bytes to write\n");
  // The tree leaves game.ypf out, so an empty one means that the run created nothing beside the
  // archive.
  EXPECT_TRUE(x.tree.empty());

  // Runs the command by its short name, t. The added entry has no data, so the 7 bytes are the
  // good entry's alone; the same 7 is part of the totals in the damage cases below.
  YpfRun one = run_ypf(after_a_good_entry(raw_entry("b", "")), {"t", "game.ypf"});
  EXPECT_EQ(one.run.err, "2 entries, 0 problems, 7 bytes to write\n");
  // Checks the wording at one and at zero: singular for 1 entry and 1 byte, plural for 0. An
  // archive without entries gets an ordinary summary, not an error.
  ArchiveSpec single;
  single.entries = {raw_entry("only", "1")};
  EXPECT_EQ(run_ypf(single, {"test", "game.ypf"}).run.err,
            "1 entry, 0 problems, 1 byte to write\n");
  EXPECT_EQ(run_ypf(ArchiveSpec(), {"test", "game.ypf"}).run.err,
            "0 entries, 0 problems, 0 bytes to write\n");
}

TEST(TestCommand, EachDamageIsReportedWithNothingWritten) {
  const std::string text = text_like(5000);
  const std::string stream = packed(text);
  struct Case {
    const char* what;
    // Finished bytes rather than an ArchiveSpec, because build_archive writes a whole header and
    // so could not give the first two cases.
    std::string archive;
    std::string err;
  };
  // Where a bad entry follows the good one it is entry 1, so the index in the message is checked
  // too. The clash between a file and a directory is the exception: it is reported at the file,
  // entry 0.
  const std::vector<Case> cases = {
      {"an empty file", "",
       "ypf: game.ypf: not a YPF archive, or a damaged one (archive header cut short (0 of 32 "
       "bytes))\n"},
      {"a header cut short", std::string(31, '\0'),
       "ypf: game.ypf: not a YPF archive, or a damaged one (archive header cut short (31 of 32 "
       "bytes))\n"},
      {"a table larger than the file",
       [] {
         ArchiveSpec spec;
         spec.entries = {raw_entry("a", "1")};
         // The header claims 1000 table bytes, but only 25 follow its own 32: one record of 23 + 1
         // bytes and 1 byte of data.
         spec.entry_table_size = 1000;
         return build_archive(spec);
       }(),
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry table cut short (25 of 1000 "
       "bytes))\n"},
      {"more records than the table holds",
       [] {
         ArchiveSpec spec = after_a_good_entry(raw_entry("b", "2"));
         // The table size stays right for two records, so the walk runs out of table at index 2,
         // the third record.
         spec.entry_count = 3;
         return build_archive(spec);
       }(),
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry 2: record runs past the entry "
       "table)\n"},
      {"a name length that runs past the table",
       [] {
         EntrySpec bad = raw_entry("b", "2");
         // Changes only the stored length code; the name and the table size remain those of a
         // one-letter name. The bad record is the last one, so a name of 200 bytes has to reach
         // past the table.
         bad.name_length_code = encode_name_length(200);
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry 1: record runs past the entry "
       "table)\n"},
      {"data that starts past the end",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         // Only the offset is wrong. The unpacked size is still 4, and the total 7 + 4 = 11.
         bad.data_offset = 100000;
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n"
       "2 entries, 1 problem, 11 bytes to write\n"},
      {"a stored size of 4 GiB - 1",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         // Both sizes get the same value, so the entry counts as raw and it is its bounds that
         // fail, not a snappy stream. The total, 4294967295 + 7 = 4294967302, does not fit in 32
         // bits.
         bad.stored_size = bad.unpacked_size = 0xFFFFFFFF;
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n"
       "2 entries, 1 problem, 4294967302 bytes to write\n"},
      {"a packed entry that is no snappy stream",
       build_archive(after_a_good_entry(with_stored(raw_entry("bad.txt", "data"),
                                                    "\xff\xff\xff"
                                                    "\xff\xff\xff"))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem, 11 bytes to "
       "write\n"},
      {"a packed entry with no bytes at all",
       build_archive(after_a_good_entry(with_stored(raw_entry("bad.txt", "data"), ""))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem, 11 bytes to "
       "write\n"},
      {"a stream that declares more than the unpacked size",
       [&] {
         EntrySpec bad = with_stored(raw_entry("bad.txt", text), stream);
         // The stream itself is intact and still declares 5000 bytes; only the record is lowered.
         // The total follows the record: 7 + 4000 = 4007.
         bad.unpacked_size = 4000;
         return build_archive(after_a_good_entry(bad));
       }(),
       "ypf: game.ypf: entry 1 (bad.txt): snappy stream declares 5000 bytes, not 4000\n"
       "2 entries, 1 problem, 4007 bytes to write\n"},
      {"a stream cut short",
       build_archive(after_a_good_entry(
           with_stored(raw_entry("bad.txt", text), stream.substr(0, stream.size() / 2)))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem, 5007 bytes "
       "to write\n"},
      {"a stream with garbage after its end",
       build_archive(after_a_good_entry(
           with_stored(raw_entry("bad.txt", text), stream + std::string("\x00\x00", 2)))),
       "ypf: game.ypf: entry 1 (bad.txt): invalid snappy stream\n2 entries, 1 problem, 5007 bytes "
       "to write\n"},
      {"an absolute name", build_archive(after_a_good_entry(raw_entry("/tmp/escaped", "x"))),
       "ypf: game.ypf: entry 1 (/tmp/escaped): would be refused (absolute path)\n"
       "2 entries, 1 problem, 8 bytes to write\n"},
      {"a name that starts with a backslash",
       build_archive(after_a_good_entry(raw_entry("\\escaped", "x"))),
       "ypf: game.ypf: entry 1 (/escaped): would be refused (absolute path)\n"
       "2 entries, 1 problem, 8 bytes to write\n"},
      {"a name that climbs out", build_archive(after_a_good_entry(raw_entry("../escaped", "x"))),
       "ypf: game.ypf: entry 1 (../escaped): would be refused (\"..\" component)\n"
       "2 entries, 1 problem, 8 bytes to write\n"},
      {"a name that is \"..\"", build_archive(after_a_good_entry(raw_entry("..", "x"))),
       "ypf: game.ypf: entry 1 (..): would be refused (\"..\" component)\n"
       "2 entries, 1 problem, 8 bytes to write\n"},
      {"an empty name", build_archive(after_a_good_entry(raw_entry("", "x"))),
       "ypf: game.ypf: entry 1: empty name\n2 entries, 1 problem, 8 bytes to write\n"},
      {"a name that ends with a separator",
       build_archive(after_a_good_entry(raw_entry("dir\\sub\\", "x"))),
       "ypf: game.ypf: entry 1 (dir/sub/): name is a directory, not a file\n2 entries, 1 "
       "problem, 8 bytes to write\n"},
      {"a name ending in a \".\" component",
       build_archive(after_a_good_entry(raw_entry("dir\\.", "x"))),
       "ypf: game.ypf: entry 1 (dir/.): name is a directory, not a file\n2 entries, 1 problem, 8 "
       "bytes to write\n"},
      // 100 half-width katakana are 100 bytes stored and 300 in UTF-8, more than a
      // file name may have.
      {"a name that grows past 255 bytes in UTF-8",
       build_archive(after_a_good_entry(raw_entry(std::string(100, '\xB1'), "x"))),
       "ypf: game.ypf: entry 1 (" + repeated("ｱ", 100) +
           "): a part of the name is longer than 255 bytes\n2 entries, 1 problem, 8 bytes to "
           "write\n"},
      {"a file where a directory should be",
       build_archive(after_a_good_entry(raw_entry("good.txt/x", "x"))),
       "ypf: game.ypf: entry 0 (good.txt): a file in one entry and a directory in the other "
       "(entry 1)\n2 entries, 1 problem, 8 bytes to write\n"},
  };
  // Each case runs in a scratch directory of its own, so nothing carries over from one to the
  // next, and what names the case that failed.
  for (const Case& c : cases) {
    YpfRun x = run_ypf_bytes(c.archive, {"test", "game.ypf"});
    EXPECT_EQ(x.run.status, 1) << c.what;
    EXPECT_EQ(x.run.err, c.err) << c.what;
    EXPECT_EQ(x.run.out, "") << c.what;
    EXPECT_TRUE(x.tree.empty()) << c.what;
  }
  // The tree covers only the scratch directory, so the target of the absolute name needs a look of
  // its own. A file left at that path by something else would fail this check as well.
  EXPECT_FALSE(testing_support::exists("/tmp/escaped"));
}

TEST(TestCommand, EveryProblemOfOneArchiveIsReportedInTableOrder) {
  const std::string text = text_like(5000);
  EntrySpec past = raw_entry("past.bin", "data");
  past.data_offset = 1 << 30;
  EntrySpec wrong_length = with_stored(raw_entry("long.txt", text), packed(text));
  // One byte less than the stream declares, so even the smallest mismatch has to be noticed.
  wrong_length.unpacked_size = 4999;
  ArchiveSpec spec;
  // Entries 1 to 5 and 8 are the six problems. The clash of entries 5 and 6 counts once, under the
  // file; entry 7 draws only a warning; entry 9, a valid CP932 name, is as silent as entry 0.
  // Entry 2 stores 5 bytes for 4 unpacked ones, and the differing sizes make it a packed entry.
  // The total is 4 + 4 + 4 + 2 + 4999 + 6 + 14 + 9 + 7 + 5000 = 10049.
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
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.out, "");
  // The warning keeps its place in table order between the problems of entries 5 and 8, but is
  // left out of the count.
  EXPECT_EQ(x.run.err,
            "ypf: game.ypf: entry 1 (past.bin): stored data runs past the end of the archive\n"
            "ypf: game.ypf: entry 2 (broken.bin): invalid snappy stream\n"
            "ypf: game.ypf: entry 3 (../up.txt): would be refused (\"..\" component)\n"
            "ypf: game.ypf: entry 4 (long.txt): snappy stream declares 5000 bytes, not 4999\n"
            "ypf: game.ypf: entry 5 (dir): a file in one entry and a directory in the other "
            "(entry 6)\n"
            "ypf: warning: entry 7: name is not valid CP932, written as stored: \\377.bin\n"
            "ypf: game.ypf: entry 8: empty name\n"
            "10 entries, 6 problems, 10049 bytes to write\n");
  EXPECT_TRUE(x.tree.empty());
  // One record more than the table holds: a table that cannot be walked may be
  // none at all, and its entries' problems are not counted.
  spec.entry_count = 11;
  // The damaged entries are still in the table, yet neither their lines nor the warning for entry
  // 7 may appear now.
  YpfRun cut = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(cut.run.status, 1);
  EXPECT_EQ(cut.run.out, "");
  EXPECT_EQ(cut.run.err,
            "ypf: game.ypf: not a YPF archive, or a damaged one (entry 10: record runs past the "
            "entry table)\n");
  EXPECT_TRUE(cut.tree.empty());
}

TEST(TestCommand, NamesThatAreNotCp932AreWarnedAboutButNotCounted) {
  ArchiveSpec spec;
  // 0x81 opens a two-byte character in CP932, but 0x2F cannot be its second byte. The message
  // shows such bytes in octal (0x81 as \201, 0xFF as \377) and doubles a stored backslash, so that
  // it is not taken for the start of an escape.
  spec.entries = {raw_entry("\x81\x2F", "a"), raw_entry("ok.txt", "b"),
                  raw_entry("x\\\xFF\xFE", "c")};
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err,
            "ypf: warning: entry 0: name is not valid CP932, written as stored: \\201/\n"
            "ypf: warning: entry 2: name is not valid CP932, written as stored: x\\\\\\377\\376\n"
            "3 entries, 0 problems, 3 bytes to write\n");
  EXPECT_TRUE(x.tree.empty());
}

TEST(TestCommand, AnArchiveThatCannotBeReadIsStatus2WithoutASummary) {
  // Set up by hand instead of through run_ypf, because the directory must be added after the
  // scratch is made and before the program runs.
  YpfScratch scratch(example_archive());
  mkdir((scratch.root / "dir.ypf").c_str(), 0777);
  // The relative name resolves inside the scratch, which run makes the working directory. Status 2
  // sets a failed read apart from the status 1 of a damaged archive.
  YpfRun x = scratch.run({"test", "dir.ypf"});
  EXPECT_EQ(x.run.status, 2);
  EXPECT_EQ(x.run.err, "ypf: Could not read dir.ypf (Is a directory)\n");
}

// An entry whose record points at data stored for another one, storing nothing of
// its own: the way a small archive unpacks to far more than its size.
EntrySpec sharing(EntrySpec entry, uint32_t offset, uint32_t size) {
  // Once stored is set, stored_bytes returns it and ignores data. data is kept all the same,
  // because append_record takes the unpacked size from it.
  entry.stored = "";
  entry.stored_size = size;
  entry.data_offset = offset;
  return entry;
}

// test names each overlap and the total to write; extract warns once past the
// ratio, unless told otherwise, and writes every file.
TEST(TestCommand, EntriesSharingStoredDataAreNamedAndExtractionWarnsOfItsSize) {
  // The first entry's data follows a table of four one-letter names.
  const uint32_t first = HEADER_SIZE + 4 * (ENTRY_FIXED_SIZE + 1);
  // first is 32 + 4 * (23 + 1) = 128, so the data of entry a fills bytes 128 to 1127.
  const std::string data(1000, 'x');
  ArchiveSpec spec;
  // Entry b claims all of a's bytes, c claims bytes 628 to 727, and d has its own at 1128. c lies
  // inside b's range too, but is reported against entry 0 only. The total is 1000 + 1000 + 100 + 4
  // = 2104. Overlaps are warnings, so the status stays 0.
  spec.entries = {raw_entry("a", data), sharing(raw_entry("b", data), first, 1000),
                  sharing(raw_entry("c", data.substr(0, 100)), first + 500, 100),
                  raw_entry("d", "tail")};
  YpfRun x = run_ypf(spec, {"test", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err,
            "ypf: warning: entry 1: stored data overlaps entry 0's, 1000 bytes shared\n"
            "ypf: warning: entry 2: stored data overlaps entry 0's, 100 bytes shared\n"
            "4 entries, 0 problems, 2104 bytes to write\n");

  // The archive is 1132 bytes: 2104 is more than once its size, less than twice.
  const std::string warning =
      "ypf: warning: game.ypf: writing 2104 bytes, more than 1 times the archive's size\n";
  // Without an option the default ratio is far from reached. At 2 the limit is 2264 bytes, above
  // 2104; at 1 it is 1132, and the warning comes once even with three jobs. -q silences it, and a
  // ratio of 0 turns it off.
  struct Case {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"--warn-ratio", "2"}, ""},
      {{"--warn-ratio", "1"}, warning},
      {{"-j", "3", "--warn-ratio", "1"}, warning},
      {{"-q", "--warn-ratio", "1"}, ""},
      {{"--warn-ratio", "0"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("game.ypf");
    YpfRun out = run_ypf(spec, args);
    EXPECT_EQ(out.run.status, 0) << out.run.err;
    EXPECT_EQ(out.run.err, c.err);
    // Sharing entries come out as full files of their own, and the warning neither stops nor
    // shortens the extraction.
    EXPECT_EQ(out.tree,
              (Tree{{"a", data}, {"b", data}, {"c", data.substr(0, 100)}, {"d", "tail"}}));
  }
  // A ratio that is not a number is an error of the command line, hence status 2.
  EXPECT_EQ(run_ypf(spec, {"extract", "--warn-ratio", "x", "game.ypf"}).run.status, 2);

  // A hundred entries sharing one stream of 64 KiB of zeros: 6.5 MB from about
  // 5 KB, past the default ratio of 1000.
  const std::string zeros(1 << 16, '\0');
  // Also the stored size that the sharing entries claim. It differs from the 65536 unpacked bytes,
  // so they are read as packed.
  const uint32_t stream = static_cast<uint32_t>(packed(zeros).size());
  // 32 + 100 * (23 + 2) = 2532, where entry 0's stream begins. The + 2 holds only while every name
  // has two letters.
  const uint32_t start = HEADER_SIZE + 100 * (ENTRY_FIXED_SIZE + 2);
  ArchiveSpec bomb;
  for (int i = 0; i < 100; ++i) {
    // Names run from aa (i = 0) through bd (i = 13) to jj (i = 99), all different, so a hundred
    // separate files come out.
    EntrySpec e =
        packed_entry({static_cast<char>('a' + i / 10), static_cast<char>('a' + i % 10)}, zeros);
    // Only entry 0 stores the stream; the other 99 point at it. Each still declares 65536 unpacked
    // bytes, 6553600 in all.
    bomb.entries.push_back(i == 0 ? e : sharing(e, start, stream));
  }
  YpfRun counted = run_ypf(bomb, {"test", "game.ypf"});
  EXPECT_EQ(counted.run.status, 0);
  // One overlap warning for each of entries 1 to 99, and the summary line.
  EXPECT_EQ(std::count(counted.run.err.begin(), counted.run.err.end(), '\n'), 100);
  EXPECT_NE(counted.run.err.find("entry 99: stored data overlaps entry 0's, " +
                                 std::to_string(stream) + " bytes shared\n"),
            std::string::npos);
  YpfRun out = run_ypf(bomb, {"extract", "game.ypf"});
  EXPECT_EQ(out.run.status, 0);
  // The warning needs an archive smaller than 6553600 / 1000 = 6553.6 bytes, of which header and
  // table already take 2532.
  EXPECT_EQ(out.run.err,
            "ypf: warning: game.ypf: writing 6553600 bytes, more than 1000 times the archive's "
            "size\n");
  EXPECT_EQ(out.tree.size(), 100u);
  // operator[] would add a missing key, so the size is checked before this lookup.
  EXPECT_EQ(out.tree["jj"], zeros);
}

}  // namespace
}  // namespace ypf
