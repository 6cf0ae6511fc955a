// tarnvole as a user runs it on well-formed archives: the command line, names of
// every length, directories, Shift-JIS names, raw and snappy data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/extract/extract_fixture.h"

namespace ypf {
namespace {

using Tree = std::map<std::string, std::string>;
using testing_support::RunResult;

// The program is started under a made-up argv[0], separate from the binary's real path, so the
// usage line can only match if it repeats the name it was invoked by. Both banner and usage belong
// on standard error.
TEST(CommandLine, AnythingButOneArgumentPrintsTheBannerAndUsage) {
  // None of these archives exists. Trying to open one would give a "Could not open" message, so
  // the exact comparison also shows that the count is checked first.
  const std::vector<std::vector<std::string>> argument_lists = {
      {}, {"a.ypf", "b.ypf"}, {"a.ypf", "b.ypf", "c.ypf"}};
  for (const auto& arguments : argument_lists) {
    testing_support::TempDir dir;
    std::vector<std::string> argv = {"./some/name-as-invoked"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing_support::RunOptions options;
    options.directory = dir.path;
    RunResult run = testing_support::run_program(testing_support::tarnvole_binary(), argv, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "tarnvole v1.1 by quembrit\n\nusage: ./some/name-as-invoked <input.ypf>\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(testing_support::list_tree(dir.path).empty());
  }
}

TEST(CommandLine, AnArchiveThatCannotBeOpenedIsNamedWithTheSystemsReason) {
  testing_support::TempDir dir;
  RunResult run = testing_support::run_tarnvole(dir.path, {"no such.ypf"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Could not open no such.ypf (No such file or directory)\n");
  EXPECT_TRUE(testing_support::list_tree(dir.path).empty());
}

// Covers nested directories, an empty file and a Shift-JIS directory whose first character has
// 0x5C as its second byte, which must stay one directory.
TEST(Extraction, TheExampleArchiveComesOutWhole) {
  Extraction x = extract(example_archive());
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.run.err, "");
  EXPECT_EQ(x.run.out, "");
  std::string script;
  for (int i = 0; i < 200; ++i) script += "say \"line " + std::to_string(i) + " of the script\"\n";
  const Tree expected = {
      {"readme.txt", "Extracted by tarnvole.\nEvery file below came out of example.ypf.\n"},
      {"scripts/", ""},
      {"scripts/intro.txt", script},
      {"data/", ""},
      {"data/levels/", ""},
      {"data/levels/one.dat", std::string("\x01\x02\x03\x04", 4)},
      {"\x95\x5C\x8E\xA6/", ""},
      {"\x95\x5C\x8E\xA6/\x89\xE6\x96\xCA.txt", "A name in Shift-JIS.\n"},
      {"empty.txt", ""},
  };
  EXPECT_EQ(x.out, expected);
}

// All 255 names go into one archive, so a length decoded wrongly could also upset the entries
// after it. The data states the length, which ties each file to its own entry.
TEST(Extraction, NamesOfEveryLengthAreDecoded) {
  ArchiveSpec spec;
  Tree expected;
  for (int n = 1; n <= 255; ++n) {
    std::string name = std::to_string(n) + "_";
    // Pads or cuts the name to exactly n bytes. For n = 10, "10_" gains seven times 'k', as 10 %
    // 26 is 10. The leading number keeps names distinct.
    name.resize(n, static_cast<char>('a' + n % 26));
    if (n < 2) name = "x";
    spec.entries.push_back(raw_entry(name, "length " + std::to_string(n)));
    expected[name] = "length " + std::to_string(n);
  }
  Extraction x = extract(spec);
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.out, expected);
}

// The expected trees list every directory made on the way: "a/b\c/d.txt" needs a/, a/b/ and
// a/b/c/. A doubled separator adds no level. A file name cannot hold '/', so one that belongs to a
// character is written as a backslash.
TEST(Extraction, EachNameLandsWhereItsSeparatorsSay) {
  struct Case {
    std::string name;
    Tree files;  // the output tree, directories with a trailing '/'
  };
  const Case cases[] = {
      {"a/b\\c/d.txt", {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/d.txt", "data"}}},
      {"a\\\\b", {{"a/", ""}, {"a/b", "data"}}},
      // 0x95 0x5C is one character: no directory at its 0x5C.
      {"\x95\x5C.txt", {{"\x95\x5C.txt", "data"}}},
      {"d\\\x95\x5C\\e", {{"d/", ""}, {"d/\x95\x5C/", ""}, {"d/\x95\x5C/e", "data"}}},
      // The edges of both lead-byte ranges, and bytes just outside them.
      {"\x81\x5Cx", {{"\x81\x5Cx", "data"}}},
      {"\x9F\x5Cx", {{"\x9F\x5Cx", "data"}}},
      {"\xE0\x5Cx", {{"\xE0\x5Cx", "data"}}},
      {"\xEF\x5Cx", {{"\xEF\x5Cx", "data"}}},
      {"\x80\\x", {{"\x80/", ""}, {"\x80/x", "data"}}},
      {"\xA0\\x", {{"\xA0/", ""}, {"\xA0/x", "data"}}},
      {"\xDF\\x", {{"\xDF/", ""}, {"\xDF/x", "data"}}},
      {"\xF0\\x", {{"\xF0/", ""}, {"\xF0/x", "data"}}},
      {"\xFC\\x", {{"\xFC/", ""}, {"\xFC/x", "data"}}},
      // A '/' after a lead byte belongs to the character, so the file stays here.
      {"\x81/x", {{"\x81\\x", "data"}}},
      // The name ends at its first zero byte.
      {std::string("abc\0/def", 8), {{"abc", "data"}}},
  };
  for (const Case& c : cases) {
    // A fresh archive and output directory for each case keep directories made for one name from
    // appearing in another's tree.
    ArchiveSpec spec;
    spec.entries.push_back(raw_entry(c.name, "data"));
    Extraction x = extract(spec);
    EXPECT_EQ(x.run.status, 0) << c.name << ": " << x.run.err;
    EXPECT_EQ(x.run.err, "");
    EXPECT_EQ(x.out, c.files) << c.name;
  }
}

// The standard fixes the sequence mt19937 gives for a seed, so a failure can be repeated. The cast
// keeps the low 8 bits of each number.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The phrases start again after 977 of them, about 14 KB, which gives snappy plenty of repeats to
// refer back to. The loop may overshoot n; resize cuts the last phrase.
std::string text_like(size_t n) {
  std::string text;
  for (size_t i = 0; text.size() < n; ++i) text += "entry " + std::to_string(i % 977) + " text ";
  text.resize(n);
  return text;
}

TEST(Extraction, RawAndSnappyDataComeOutByteForByte) {
  std::string stream;
  std::string inner = text_like(1000);
  // Only the stored bytes of this entry are used, never its name. They form a valid stream that
  // would unpack to the 1000 bytes of inner if it were mistaken for packed data.
  EntrySpec inner_entry = packed_entry("x", inner);
  stream = stored_bytes(inner_entry);

  ArchiveSpec spec;
  spec.entries = {
      raw_entry("raw.bin", random_bytes(1 << 20, 1)),
      packed_entry("packed.txt", text_like(3 << 20)),
      raw_entry("empty", ""),
      packed_entry("packed-small", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
      // A valid snappy stream stored with equal sizes is data, not a stream.
      raw_entry("looks-packed", stream),
  };
  Extraction x = extract(spec);
  ASSERT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.run.err, "");
  // This must precede the loop: operator[] adds an empty string for a missing name, so a missing
  // "empty" would otherwise pass as extracted.
  ASSERT_EQ(x.out.size(), spec.entries.size());
  // Comparing inside EXPECT_TRUE makes a failure print the entry's name rather than megabytes of
  // data.
  for (const EntrySpec& e : spec.entries) EXPECT_TRUE(x.out[e.name] == e.data) << e.name;
}

// The first same.txt has 33 bytes and the second 6, so a missing truncation would leave 27 bytes
// of the first. other.txt does the same for a file that stood there before the run.
TEST(Extraction, LaterEntriesWinAndExistingFilesAreCutToLength) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("same.txt", "first, and longer than the second"),
                  raw_entry("other.txt", "new"), raw_entry("same.txt", "second")};
  Extraction x = extract_bytes(build_archive(spec), [](const std::string& root) {
    testing_support::write_file(root + "/out/other.txt", std::string(10000, 'o'));
  });
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.out, (Tree{{"same.txt", "second"}, {"other.txt", "new"}}));
}

// With no entries to read, a table size of almost 4 GiB in a tiny archive must be neither an error
// nor a reason to read on.
TEST(Extraction, AnArchiveWithoutEntriesWritesNothingWhateverItsTableSizeSays) {
  ArchiveSpec spec;
  spec.entry_table_size = 0xFFFFFFFF;
  Extraction x = extract(spec);
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err, "");
  EXPECT_TRUE(x.out.empty());
}

// Only the owner's bits are compared, since the umask of whoever runs the test may clear others.
// Directory d has no entry of its own; it is made for d/f.
TEST(Extraction, FilesAreReadableAndWritableByTheirOwner) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("d/f", "x")};
  testing_support::TempDir root;
  testing_support::write_file(root / "game.ypf", build_archive(spec));
  RunResult run = testing_support::run_tarnvole(root.path, {"game.ypf"});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat file, dir;
  ASSERT_EQ(stat((root / "d/f").c_str(), &file), 0);
  ASSERT_EQ(stat((root / "d").c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0600, 0600u);
  EXPECT_EQ(dir.st_mode & 0700, 0700u);
}

// Data at 3 GiB, in a sparse file, is read from where it lies.
TEST(Extraction, DataPastTwoGibibytesIsReached) {
  // This is 3 * 2^30 = 3221225472. It fits an unsigned 32-bit field but exceeds 2147483647, so
  // code holding it in a signed 32-bit integer would get a negative offset.
  const uint32_t offset = 0xC0000000u;
  ArchiveSpec spec;
  EntrySpec entry = raw_entry("far.txt", "from three gibibytes in");
  entry.data_offset = offset;
  entry.stored = "";  // nothing after the table: the data goes in at 3 GiB
  // Given by hand because stored is empty: it is the length of the text written at the offset
  // below.
  entry.stored_size = 23;
  spec.entries = {entry};
  std::string head = build_archive(spec);
  Extraction x = extract_bytes(head, [&](const std::string& root) {
    // Mode "r+b" opens the existing archive without truncating it, which keeps the header and
    // table already written.
    FILE* f = std::fopen((root + "/game.ypf").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // fseeko takes an off_t, whereas the long of fseek may have just 32 bits. Writing past the end
    // leaves a hole that reads as zeros.
    ASSERT_EQ(fseeko(f, offset, SEEK_SET), 0);
    // fputs leaves out the terminating zero, so exactly 23 bytes are written.
    std::fputs("from three gibibytes in", f);
    // Closing flushes the buffered text to the file, which must happen before the program starts.
    std::fclose(f);
  });
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.out, (Tree{{"far.txt", "from three gibibytes in"}}));
}

}  // namespace
}  // namespace ypf
