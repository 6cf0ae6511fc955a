// Damaged and hostile archives: each ends the run with one line naming what is
// wrong and status 255, before the bad entry's file is opened; earlier entries
// stay written and nothing appears outside the output directory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "extract/archive_format.h"
#include "tests/extract/extract_fixture.h"
#include "tests/support/archive_fixtures.h"

namespace ypf {
namespace {

using Tree = std::map<std::string, std::string>;

// An archive of one entry whose header claims a table of table_size bytes.
std::string one_entry_claiming_a_table_of(uint32_t table_size) {
  // The archive holds a 32-byte header, one record of 23 + 1 bytes and one byte of data. Only the
  // claimed table size is changed, so 24 + 1 = 25 bytes follow the header whatever the claim,
  // which is the 25 in the messages below.
  ArchiveSpec spec;
  spec.entries = {raw_entry("a", "1")};
  spec.entry_table_size = table_size;
  return build_archive(spec);
}

TEST(DamagedArchive, EachDamageEndsTheRunWithOneLine) {
  // The tree when the leading entry was extracted and the damaged one left nothing behind, not
  // even an empty file.
  const Tree good = {{"good.txt", "written"}};
  // The length matters: the snappy stream made from this text declares 5000 bytes, and the
  // messages below quote that number.
  const std::string text = text_like(5000);
  const std::string stream = packed(text);
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
    // The whole expected output tree. Directories are listed with a trailing slash and empty
    // content, as in the row whose name ends with a separator: its parents are made before the
    // open fails.
    Tree written;
  };
  std::vector<Case> cases = {
      {"an empty file", "", "../game.ypf: archive header cut short (0 of 32 bytes)\n", {}},
      {"a header cut short",
       std::string(31, '\0'),
       "../game.ypf: archive header cut short (31 of 32 bytes)\n",
       {}},
      {"a table larger than the file",
       one_entry_claiming_a_table_of(1000),
       "../game.ypf: entry table cut short (25 of 1000 bytes)\n",
       {}},
      {"a table size near 4 GiB",
       one_entry_claiming_a_table_of(0xFFFFFFFF),
       "../game.ypf: entry table cut short (25 of 4294967295 bytes)\n",
       {}},
      {"records claimed over an empty table",
       one_entry_claiming_a_table_of(0),
       "../game.ypf: entry 0: record runs past the entry table\n",
       {}},
      {"more records than the table holds",
       [] {
         ArchiveSpec spec = after_a_good_entry(raw_entry("b", "2"));
         // Two records are present and three are claimed. Entries are numbered from zero, so the
         // missing one is entry 2, and both real entries are written before the walk reaches it.
         spec.entry_count = 3;
         return build_archive(spec);
       }(),
       "../game.ypf: entry 2: record runs past the entry table\n",
       {{"good.txt", "written"}, {"b", "2"}}},
      {"a name length that runs past the table",
       [] {
         EntrySpec bad = raw_entry("b", "2");
         // Only the length code changes, the name stays one byte long. The record now asks for 23
         // + 200 bytes where 23 + 1 are left in the table.
         bad.name_length_code = encode_name_length(200);
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1: record runs past the entry table\n", good},
      {"a count of 4 billion records over a small table",
       [] {
         ArchiveSpec spec;
         spec.entries = {raw_entry("good.txt", "written")};
         // The walk ends at the first record that is not there, so the table and not the count
         // limits the work.
         spec.entry_count = 0xFFFFFFFF;
         return build_archive(spec);
       }(),
       "../game.ypf: entry 1: record runs past the entry table\n", good},
      {"data that starts past the end",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         bad.data_offset = 100000;
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n", good},
      {"data that ends past the end",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         // The data is four bytes long and ends the archive, so a size of 5 reaches one byte too
         // far. Both sizes change together to keep them from contradicting each other.
         bad.stored_size = bad.unpacked_size = 5;
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n", good},
      {"a stored size of 4 GiB - 1",
       [] {
         EntrySpec bad = raw_entry("bad.txt", "data");
         // A sum kept in 32 bits would wrap: offset + 0xFFFFFFFF becomes offset - 1, which looks
         // like a place inside the archive.
         bad.stored_size = bad.unpacked_size = 0xFFFFFFFF;
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): stored data runs past the end of the archive\n", good},
      {"a packed entry that is no snappy stream",
       build_archive(after_a_good_entry(with_stored(raw_entry("bad.txt", "data"),
                                                    "\xff\xff\xff"
                                                    "\xff\xff\xff"))),
       "../game.ypf: entry 1 (bad.txt): invalid snappy stream\n", good},
      {"a packed entry with no bytes at all",
       [] {
         // A snappy stream opens with its uncompressed length, so zero bytes are not a stream, not
         // even one for an empty file.
         EntrySpec bad = with_stored(raw_entry("bad.txt", "data"), "");
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): invalid snappy stream\n", good},
      {"a stream that declares more than the unpacked size",
       [&] {
         EntrySpec bad = with_stored(raw_entry("bad.txt", text), stream);
         // The stream itself is intact. Only the record disagrees with it, and the mismatch is
         // reported before the output file is opened.
         bad.unpacked_size = 4000;
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): snappy stream declares 5000 bytes, not 4000\n", good},
      {"a stream that declares less than the unpacked size",
       [&] {
         EntrySpec bad = with_stored(raw_entry("bad.txt", text), stream);
         // The opposite mismatch: 0xFFFFFFF0 is the 4294967280 in the message. The two lengths
         // must be equal; a stream that would fit in the claimed size is refused as well.
         bad.unpacked_size = 0xFFFFFFF0;
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): snappy stream declares 5000 bytes, not 4294967280\n", good},
      {"a stream cut short",
       [&] {
         // The first half keeps the length at the front of the stream, which still says 5000 and
         // matches the record. The failure therefore has to come from decoding the body.
         EntrySpec bad =
             with_stored(raw_entry("bad.txt", text), stream.substr(0, stream.size() / 2));
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): invalid snappy stream\n", good},
      {"a stream that claims far more than its bytes can hold",
       [] {
         // The declared length is 0xFFFFFFFF, the rest of the stream one copy.
         EntrySpec bad =
             with_stored(raw_entry("bad.txt", ""), std::string("\xff\xff\xff\xff\x0f\x00\x01", 7));
         // Matches the length the stream declares, so the comparison of the two passes and the
         // decoder has to notice that two bytes cannot yield 4 GiB.
         bad.unpacked_size = 0xFFFFFFFF;
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): invalid snappy stream\n", good},
      {"a stream with garbage after its end",
       [&] {
         // Everything before the two extra bytes decodes to the full text, so this fails only if
         // the decoder insists on using up its input. The explicit length is needed because the
         // appended bytes are zeros.
         EntrySpec bad =
             with_stored(raw_entry("bad.txt", text), stream + std::string("\x00\x00", 2));
         return build_archive(after_a_good_entry(bad));
       }(),
       "../game.ypf: entry 1 (bad.txt): invalid snappy stream\n", good},
      // Names that would leave the output directory.
      {"an absolute name", build_archive(after_a_good_entry(raw_entry("/tmp/escaped", "x"))),
       "Refusing to write /tmp/escaped (absolute path)\n", good},
      {"a name that starts with a backslash",
       build_archive(after_a_good_entry(raw_entry("\\escaped", "x"))),
       "Refusing to write \\escaped (absolute path)\n", good},
      {"a name that climbs out", build_archive(after_a_good_entry(raw_entry("../escaped", "x"))),
       "Refusing to write ../escaped (\"..\" component)\n", good},
      {"a name that climbs out with backslashes",
       build_archive(after_a_good_entry(raw_entry("sub\\..\\..\\escaped", "x"))),
       "Refusing to write sub\\..\\..\\escaped (\"..\" component)\n", good},
      {"a name that climbs out after a directory it makes",
       build_archive(after_a_good_entry(raw_entry("sub/../../escaped", "x"))),
       "Refusing to write sub/../../escaped (\"..\" component)\n", good},
      {"a name that is \"..\"", build_archive(after_a_good_entry(raw_entry("..", "x"))),
       "Refusing to write .. (\"..\" component)\n", good},
      // Names whose file cannot be opened end the run with the open failure.
      {"an empty name", build_archive(after_a_good_entry(raw_entry("", "x"))),
       "Could not open  (No such file or directory)\n", good},
      {"a name that ends with a separator",
       build_archive(after_a_good_entry(raw_entry("dir\\sub\\", "x"))),
       "Could not open dir\\sub\\ (Is a directory)\n",
       {{"good.txt", "written"}, {"dir/", ""}, {"dir/sub/", ""}}},
      {"a file where a directory should be",
       build_archive(after_a_good_entry(raw_entry("good.txt/x", "x"))),
       "Could not open good.txt/x (Not a directory)\n", good},
  };
  for (const Case& c : cases) {
    Extraction x = extract_bytes(c.archive);
    EXPECT_EQ(x.run.status, 255) << c.what;
    EXPECT_EQ(x.run.err, c.message) << c.what;
    EXPECT_EQ(x.run.out, "") << c.what;
    // Compares complete trees, so a lost earlier entry fails the row just as a leftover from the
    // bad one does.
    EXPECT_EQ(x.out, c.written) << c.what;
    EXPECT_TRUE(x.outside.empty()) << c.what;
  }
  // One row names this absolute path, so it is looked up directly. A file of that name left by
  // something else would fail the test too.
  EXPECT_FALSE(testing_support::exists("/tmp/escaped"));
}

// Only a complete run or one line and status 255 is allowed, never a crash, a
// hang or a file outside the output directory.
void expect_clean_outcome(const std::string& archive, const std::string& what) {
  Extraction x = extract_bytes(archive);
  // A failed ASSERT returns from this helper only; the caller's loop goes on to its next trial.
  ASSERT_EQ(x.run.signal, 0) << what;
  ASSERT_TRUE(x.run.status == 0 || x.run.status == 255) << what << ": " << x.run.status;
  if (x.run.status == 0) {
    EXPECT_EQ(x.run.err, "") << what;
  } else {
    // Where the damage lands decides the message, so only its shape is checked: a single newline,
    // at the very end.
    EXPECT_EQ(std::count(x.run.err.begin(), x.run.err.end(), '\n'), 1) << what << x.run.err;
    EXPECT_EQ(x.run.err.back(), '\n') << what;
  }
  EXPECT_TRUE(x.outside.empty()) << what;
}

ArchiveSpec mixed_archive() {
  ArchiveSpec spec;
  // Raw and packed entries alternate, and the names use both separators. The third name holds 0x5C
  // as the second byte of a character, where it is not a separator.
  spec.entries = {raw_entry("a/one.txt", "first file"),
                  packed_entry("a\\b\\two.txt", text_like(300)),
                  raw_entry("\x95\x5C.bin", std::string("\x00\x01\x02", 3)),
                  packed_entry("three", text_like(120))};
  return spec;
}

TEST(DamagedArchive, EveryTruncationOfAnArchiveFailsCleanly) {
  const std::string whole = build_archive(mixed_archive());
  // The header and the four records take 32 + 123 = 155 bytes, so the single-byte steps below 200
  // cut at each position in them and in the start of the data. After that every seventh position
  // is tried. The uncut archive is left out because it would succeed.
  for (size_t cut = 0; cut < whole.size(); cut += (cut < 200 ? 1 : 7)) {
    Extraction x = extract_bytes(whole.substr(0, cut));
    // Stricter than expect_clean_outcome: any cut loses something an entry needs, so status 0 is
    // not accepted. ASSERT stands in the test body here and ends the whole test at the first bad
    // cut.
    ASSERT_EQ(x.run.status, 255) << "cut at " << cut << ": " << x.run.err;
    EXPECT_EQ(std::count(x.run.err.begin(), x.run.err.end(), '\n'), 1) << cut;
    EXPECT_TRUE(x.outside.empty());
  }
}

TEST(DamagedArchive, RandomByteFlipsNeverCrash) {
  const std::string whole = build_archive(mixed_archive());
  // The seed is fixed and the standard defines the output of mt19937, so a trial number is enough
  // to repeat the same damage.
  std::mt19937 random(20261222);
  for (int trial = 0; trial < 300; ++trial) {
    // Each trial starts from an intact copy, so damage does not pile up from one trial to the
    // next.
    std::string damaged = whole;
    int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      // The right side is evaluated first under C++17, so the new byte is drawn before its
      // position. It may equal the old byte or land on a position already hit, and a trial can
      // thus leave the archive valid.
      damaged[random() % damaged.size()] = static_cast<char>(random());
    }
    expect_clean_outcome(damaged, "trial " + std::to_string(trial));
  }
}

}  // namespace
}  // namespace ypf
