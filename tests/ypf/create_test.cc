// ypf create with the real binaries: a tree packed and read back by ypf extract,
// ypf test, ypf list and tarnvole; the same bytes at any -j; --like keeping a
// template's uninterpreted bytes and order; and what cannot be stored, each with
// its message and status, leaving no archive and no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "extract/archive.h"
#include "tests/faults/fault_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// Runs the ypf binary with directory as its working directory, so relative paths in args, such as
// the archive's, resolve there, while the PATHs of create resolve below its own -C. Any directory
// already set in options is overwritten. A timeout of exactly 10 becomes 120 however it got there,
// so a caller cannot ask for 10 seconds through this helper; other values pass unchanged.
RunResult run_in(const std::string& directory, const std::vector<std::string>& args,
                 RunOptions options = RunOptions()) {
  std::vector<std::string> argv = {"ypf"};
  argv.insert(argv.end(), args.begin(), args.end());
  options.directory = directory;
  if (options.timeout_seconds == 10) options.timeout_seconds = 120;
  return testing_support::run_program(ypf_binary(), argv, options);
}

// Writes every file of the tree below root, making the directories on the way.
void plant(const std::string& root, const Tree& tree) {
  // The results of mkdir are ignored here and below because a directory shared by several files is
  // asked for once per file and exists from the second time on. The parent of root must already
  // exist, since only one level is made.
  mkdir(root.c_str(), 0777);
  for (const auto& [path, data] : tree) {
    // Makes each parent in turn, outermost first: for "many/3/f3.txt" the prefixes are "many" and
    // then "many/3". A key with a trailing slash, such as "empty/", has its directory made by this
    // loop too.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir((root + "/" + path.substr(0, slash)).c_str(), 0777);
    }
    // A key ending in '/' stands for a directory alone and gets no file. Keys must not be empty,
    // because back() on an empty string is undefined.
    if (path.back() != '/') testing_support::write_file(root + "/" + path, data);
  }
}

// The files of a tree, its directories (trailing '/') left out.
Tree files_of(const Tree& tree) {
  // A planted tree normally has keys for files only, while list_tree also reports directories, so
  // its result has to pass through here before the two can be compared or its sizes summed.
  Tree files;
  for (const auto& [path, data] : tree) {
    if (path.back() != '/') files[path] = data;
  }
  return files;
}

// One record of an archive as the test reads it back with the library's walk.
struct Record {
  // A copy, in the archive's own charset and with its own separator, so tests compare it with
  // CP932 or EUC-JP bytes rather than with the UTF-8 path that was planted.
  std::string name;  // decoded stored bytes
  uint32_t size;
  uint32_t stored_size;
  uint32_t offset;
  std::string extra;  // its uninterpreted bytes: head, after the name, tail
};

// What read_back returns: the parts of an archive that --like must carry over, along with the
// fields needed to check order and storage. The file data itself is not kept; tests check it
// through extract, cat or tarnvole.
struct ReadBack {
  std::string header_extra;  // bytes 0-7 and 16-31
  std::vector<Record> records;
};

// Walks the header and the entry table of an archive held in memory. Failures are reported with
// EXPECT_GE, EXPECT_EQ and ADD_FAILURE because the ASSERT forms return void and cannot be used in
// a function with a result. After a failure the caller gets whatever was read so far, so tests
// check records.size() before they index into it.
ReadBack read_back(const std::string& bytes) {
  ReadBack out;
  EXPECT_GE(bytes.size(), HEADER_SIZE);
  if (bytes.size() < HEADER_SIZE) return out;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  ArchiveHeader header = parse_header(data);
  // Bytes 8-15 are left out because they hold the entry count and the table size, which change
  // with the content. That leaves 8 + 16 = 24 bytes to compare.
  out.header_extra = bytes.substr(0, 8) + bytes.substr(16, 16);
  // substr stops at the end of the data without complaint, so a table that the header declares
  // longer than the file shows up only in the size comparison that follows.
  std::string table = bytes.substr(HEADER_SIZE, header.entry_table_size);
  EXPECT_EQ(table.size(), header.entry_table_size);
  // next_entry takes a pointer to writable bytes, so the walk runs on this private copy of the
  // table and the caller's string stays as it was.
  auto* t = reinterpret_cast<uint8_t*>(&table[0]);
  size_t position = 0;
  for (uint32_t i = 0; i < header.entry_count; ++i) {
    // next_entry moves position to the following record, so the start is kept to cut out this
    // record's full extent afterwards.
    const size_t start = position;
    ArchiveEntry entry;
    if (!next_entry(t, table.size(), &position, &entry)) {
      ADD_FAILURE() << "record " << i << " runs past the table";
      break;
    }
    Record r;
    r.name.assign(reinterpret_cast<const char*>(entry.name), entry.name_length);
    r.size = entry.unpacked_size;
    r.stored_size = entry.stored_size;
    r.offset = entry.data_offset;
    const std::string record = table.substr(start, position - start);
    // A record is 4 bytes, 1 byte of name length, the name, 2 bytes, three 32-bit fields and 4
    // bytes. The 5 skips the first part and the length byte, so a 9-byte name has its two
    // following bytes at offset 14. The result is 4 + 2 + 4 = 10 bytes, in the same order as
    // extra_of builds them.
    r.extra = record.substr(0, 4) + record.substr(5 + entry.name_length, 2) +
              record.substr(record.size() - 4);
    out.records.push_back(r);
  }
  // Catches a table with bytes left over after the last record, which the loop alone would not
  // notice.
  EXPECT_EQ(position, table.size());
  return out;
}

// The tree of the round trip: Japanese names (katakana, kanji and katakana whose
// second byte in CP932 is 0x5C, half-width katakana), empty files, many small
// files, text that packs well and data that does not.
Tree round_trip_tree(size_t small_files, size_t large_size) {
  Tree tree = {
      {"カタカナ/テスト.txt", text_like(5000)},
      {"表示/表.txt", "a kanji whose second byte is 0x5C\n"},
      {"ソフト/ソース.dat", random_bytes(3000, 1)},
      {"ﾊﾝｶｸ/ｶﾀｶﾅ.txt", "half-width\n"},
      {"empty.txt", ""},
      {"dir/empty.bin", ""},
      {"noise.bin", random_bytes(200000, 2)},
  };
  for (size_t i = 0; i < small_files; ++i) {
    tree["many/" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt"] =
        "small file " + std::to_string(i) + "\n";
  }
  if (large_size > 0) {
    // Half text and half noise, so packing gains on the first half and nothing on the second; the
    // whole should still come out smaller packed.
    std::string large = text_like(large_size / 2) + random_bytes(large_size / 2, 3);
    tree["large/one.bin"] = large;
    // Files of several pieces: noise, then text that makes the stream the smaller
    // after all; text, then more noise, whose stream is still the smaller; noise.
    tree["large/late_text.bin"] = random_bytes(size_t{3} << 20, 6) + text_like(size_t{5} << 20);
    tree["large/late_noise.bin"] = text_like(size_t{3} << 19) + random_bytes(size_t{5} << 20, 7);
    tree["large/noise.bin"] = random_bytes(size_t{3} << 20, 8);
  }
  return tree;
}

TEST(Create, ARoundTripGivesBackTheTreeAndTheNamesInShiftJis) {
  TempDir root;
  const Tree tree = round_trip_tree(2000, size_t{64} << 20);
  plant(root / "work", tree);
  // The archive path is relative to root and the "." to work, so new.ypf lands beside the tree and
  // not in it. Without -v or --like a successful run prints nothing on either stream.
  RunResult create = run_in(root.path, {"create", "-C", "work", "new.ypf", "."});
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err, "");
  EXPECT_EQ(create.out, "");

  RunResult test = run_in(root.path, {"test", "new.ypf"});
  EXPECT_EQ(test.status, 0) << test.err;
  // The summary of ypf test counts unpacked bytes, so the expected figure is the sum of the
  // planted sizes whatever form each file is stored in.
  uint64_t bytes = 0;
  for (const auto& file : tree) bytes += file.second.size();
  EXPECT_EQ(test.err, std::to_string(tree.size()) + " entries, 0 problems, " +
                          std::to_string(bytes) + " bytes to write\n");

  RunResult extract = run_in(root.path, {"extract", "-C", "out", "new.ypf"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  // Comparing whole maps catches a missing file, an extra file and changed content in one step.
  EXPECT_EQ(files_of(testing_support::list_tree(root / "out")), tree);

  // tarnvole writes the stored bytes: the same data under the CP932 names.
  mkdir((root / "raw").c_str(), 0777);
  // tarnvole runs inside raw because the files it writes land in its working directory, hence the
  // "../" before the archive.
  RunResult raw = testing_support::run_tarnvole(root / "raw", {"../new.ypf"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  // In CP932 the byte 0x5C is both the backslash and the second byte of 表 (95 5C) and ソ (83 5C).
  // These paths exist only if a reader splits at real separators and leaves the 0x5C inside a
  // character alone. Some second bytes are written as plain letters: 't' is 0x74, which makes 83
  // 74, フ.
  EXPECT_EQ(testing_support::read_file(root / "raw/\x95\x5C\x8E\xA6/\x95\x5C.txt"),
            tree.at("表示/表.txt"));
  EXPECT_EQ(testing_support::read_file(root / "raw/\x83\x5C\x83t\x83g/\x83\x5C\x81[\x83X.dat"),
            tree.at("ソフト/ソース.dat"));
  EXPECT_EQ(testing_support::read_file(root / "raw/\xCA\xDD\xB6\xB8/\xB6\xC0\xB6\xC5.txt"),
            tree.at("ﾊﾝｶｸ/ｶﾀｶﾅ.txt"));
  EXPECT_EQ(testing_support::read_file(root / "raw/large/one.bin"), tree.at("large/one.bin"));

  // The names are stored with '\' and sorted; text is packed, noise and empty
  // files are not.
  RunResult list = run_in(root.path, {"list", "--json", "new.ypf"});
  ASSERT_EQ(list.status, 0) << list.err;
  nlohmann::json listed = nlohmann::json::parse(list.out);
  // Keyed by name, so two entries listed under one name would collapse into one and the count
  // compared with tree.size() would come out short.
  std::map<std::string, bool> compressed;
  for (const auto& item : listed["entries"]) {
    compressed[item["name"].get<std::string>()] = item["compressed"].get<bool>();
  }
  EXPECT_EQ(compressed.size(), tree.size());
  EXPECT_TRUE(compressed.at("カタカナ/テスト.txt"));
  EXPECT_TRUE(compressed.at("large/one.bin"));
  EXPECT_TRUE(compressed.at("large/late_text.bin"));
  EXPECT_TRUE(compressed.at("large/late_noise.bin"));
  EXPECT_FALSE(compressed.at("large/noise.bin"));
  EXPECT_FALSE(compressed.at("noise.bin"));
  EXPECT_FALSE(compressed.at("empty.txt"));
  EXPECT_FALSE(compressed.at("ソフト/ソース.dat"));
  ReadBack back = read_back(testing_support::read_file(root / "new.ypf"));
  for (size_t i = 1; i < back.records.size(); ++i) {
    // std::string compares bytes as unsigned, so the order checked is that of the stored bytes,
    // with lead bytes such as 0x83 after ASCII. The strict comparison also rules out two records
    // with one name.
    EXPECT_LT(back.records[i - 1].name, back.records[i].name);
  }
  bool found = false;
  for (const Record& r : back.records) {
    if (r.name == "\x95\x5C\x8E\xA6\\\x95\x5C.txt") found = true;
    // Without a template, all ten uninterpreted bytes of a record are written as zero.
    EXPECT_EQ(r.extra, std::string(10, '\0')) << r.name;
  }
  EXPECT_TRUE(found);
  // The explicit length 4 keeps the NUL that ends the signature, which a plain C string would
  // drop. With the 20 zeros this gives the 24 bytes of header_extra.
  EXPECT_EQ(back.header_extra, std::string("YPF\0", 4) + std::string(20, '\0'));
}

TEST(Create, TheSameTreeGivesTheSameBytesAtAnyJobs) {
  TempDir root;
  plant(root / "work", round_trip_tree(500, size_t{6} << 20));
  std::string first;
  // The first run with one job sets the reference. Running one job and the default twice also
  // tells a difference between job counts from output that varies from run to run.
  for (const std::vector<std::string>& jobs :
       {std::vector<std::string>{"-j", "1"}, std::vector<std::string>{},
        std::vector<std::string>{"-j", "1"}, std::vector<std::string>{"-j", "3"},
        std::vector<std::string>{}}) {
    std::vector<std::string> args = {"create", "-C", "work", "new.ypf", "."};
    args.insert(args.end(), jobs.begin(), jobs.end());
    RunResult create = run_in(root.path, args);
    ASSERT_EQ(create.status, 0) << create.err;
    const std::string bytes = testing_support::read_file(root / "new.ypf");
    if (first.empty()) first = bytes;
    // A plain bool comparison keeps a failure from dumping two binary archives of several
    // megabytes into the log; the message names the job count instead.
    EXPECT_TRUE(bytes == first) << (jobs.empty() ? "default" : jobs[1]);
  }
}

TEST(Create, OptionsChooseTheSeparatorTheDataAndTheNames) {
  TempDir root;
  plant(root / "work", {{"d/text.txt", text_like(4000)}, {"d/表.txt", "x"}});
  // With "never" even text is stored raw, so stored_size must equal the planted 4000 bytes. The -v
  // lines show the UTF-8 names with '/', not the bytes stored in the archive.
  RunResult never = run_in(root.path, {"create", "--compress", "never", "--separator", "/", "-C",
                                       "work", "-v", "n.ypf", "d"});
  ASSERT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "d/text.txt\nd/表.txt\n");
  ReadBack back = read_back(testing_support::read_file(root / "n.ypf"));
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[0].name, "d/text.txt");
  EXPECT_EQ(back.records[0].stored_size, 4000u);
  EXPECT_EQ(back.records[1].name, "d/\x95\x5C.txt");

  // Raw names skip the charset conversion but not the separator: 表 keeps its UTF-8 bytes while the
  // '/' is still stored as a backslash. The PATH here is a single file, and its directory stays
  // part of the name.
  RunResult raw = run_in(root.path, {"create", "--raw-names", "-C", "work", "r.ypf", "d/表.txt"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  back = read_back(testing_support::read_file(root / "r.ypf"));
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_EQ(back.records[0].name, "d\\表.txt");

  // The same character is C9 BD in EUC-JP, against 95 5C in CP932. It still sorts after
  // "text.txt", because 0xC9 is greater than 't', so it is record 1.
  RunResult euc = run_in(root.path, {"create", "--encoding", "EUC-JP", "-C", "work", "e.ypf", "d"});
  ASSERT_EQ(euc.status, 0) << euc.err;
  back = read_back(testing_support::read_file(root / "e.ypf"));
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[1].name, "d\\\xC9\xBD.txt");
}

// A template whose uninterpreted bytes are all set, in an order that is not
// sorted, with one name twice: the later record is the one that counts.
ArchiveSpec template_archive() {
  ArchiveSpec archive;
  HeaderExtra header = {};
  // Gives each header byte its own value, 0xA0 to 0xBF, so a byte that is lost, zeroed or moved
  // cannot pass for the right one.
  for (size_t i = 0; i < HEADER_SIZE; ++i) header.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  archive.header_extra = header;
  // Numbers the ten bytes of a record upwards from seed: 0x20 gives head 20-23, after_name 24-25
  // and tail 26-29. The seeds are 0x10 apart, so no two records share a value and a swap between
  // records shows.
  auto with_extra = [](EntrySpec entry, uint8_t seed) {
    RecordExtra extra;
    for (int i = 0; i < 4; ++i) extra.head[i] = static_cast<uint8_t>(seed + i);
    for (int i = 0; i < 2; ++i) extra.after_name[i] = static_cast<uint8_t>(seed + 4 + i);
    for (int i = 0; i < 4; ++i) extra.tail[i] = static_cast<uint8_t>(seed + 6 + i);
    entry.extra = extra;
    return entry;
  };
  archive.entries = {
      with_extra(raw_entry("zeta.txt", "zeta"), 0x10),
      with_extra(packed_entry("scripts\\intro.txt", text_like(3000)), 0x20),
      with_extra(raw_entry("\x95\x5C\x8E\xA6\\\x89\xE6\x96\xCA.txt", "Shift-JIS"), 0x30),
      with_extra(raw_entry("alpha.txt", "first alpha"), 0x40),
      with_extra(raw_entry("raw_text.txt", text_like(3000)), 0x50),
      with_extra(raw_entry("alpha.txt", "the later alpha"), 0x60),
  };
  return archive;
}

// The ten bytes with_extra gives a record for the same seed, joined in the order in which
// read_back collects them. The two must change together.
std::string extra_of(uint8_t seed) {
  std::string extra;
  for (int i = 0; i < 10; ++i) extra.push_back(static_cast<char>(seed + i));
  return extra;
}

TEST(Create, LikeKeepsTheTemplatesBytesAndOrderAndPutsNewFilesLast) {
  YpfScratch scratch(template_archive());
  const std::string& root = scratch.root.path;
  // Extracting six records leaves five files, since both records named alpha.txt go to one path
  // and the later content stays there.
  ASSERT_EQ(run_in(root, {"extract", "-C", "work", "game.ypf"}).status, 0);
  // The edits produce each count in the summary: zeta.txt is changed, two files are added, and the
  // other four files match their records. The first alpha.txt has no file of its own and is
  // counted as shadowed.
  testing_support::write_file(scratch.root / "work/zeta.txt", "zeta, edited");
  mkdir((scratch.root / "work/new").c_str(), 0777);
  testing_support::write_file(scratch.root / "work/new/b.txt", "added");
  testing_support::write_file(scratch.root / "work/aaa.txt", "added, sorts first");
  const std::string original = testing_support::read_file(scratch.root / "game.ypf");

  for (const char* compress : {"auto", "like"}) {
    SCOPED_TRACE(compress);
    // The template itself is the output: it is read before it is replaced.
    testing_support::write_file(scratch.root / "game.ypf", original);
    RunResult create = run_in(root, {"create", "--like", "game.ypf", "--compress", compress, "-C",
                                     "work", "game.ypf", "."});
    ASSERT_EQ(create.status, 0) << create.err;
    EXPECT_EQ(create.err,
              "ypf: entries: 4 kept as they were, 1 changed, 2 added, 0 dropped, 1 shadowed and "
              "kept\n");
    ReadBack back = read_back(testing_support::read_file(scratch.root / "game.ypf"));
    EXPECT_EQ(back.header_extra, read_back(original).header_extra);
    std::vector<std::string> names;
    for (const Record& r : back.records) names.push_back(r.name);
    // The first alpha.txt, which the later one shadows, is kept as it was.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "zeta.txt", "scripts\\intro.txt", "\x95\x5C\x8E\xA6\\\x89\xE6\x96\xCA.txt",
                         "alpha.txt", "raw_text.txt", "alpha.txt", "aaa.txt", "new\\b.txt"}));
    ASSERT_EQ(back.records.size(), 8u);
    for (size_t i = 0; i < 6; ++i) {
      // Record i was built with seed 0x10 * (i + 1), so record 0 expects 10-19 and record 5
      // expects 60-69. This includes the edited zeta.txt: new data does not reset its bytes.
      EXPECT_EQ(back.records[i].extra, extra_of(static_cast<uint8_t>(0x10 * (i + 1)))) << i;
    }
    // A record that the template lacks has nothing to inherit and gets zeros, as in an archive
    // made without --like.
    EXPECT_EQ(back.records[6].extra, std::string(10, '\0'));
    // The unchanged raw_text.txt keeps its raw bytes, auto or like; the edited
    // zeta.txt packs to no less, so it is raw either way.
    EXPECT_EQ(back.records[4].stored_size, back.records[4].size);

    RunResult cat = run_in(root, {"cat", "game.ypf", "zeta.txt"});
    EXPECT_EQ(cat.out, "zeta, edited");
    RunResult test = run_in(root, {"test", "game.ypf"});
    // Every file of work/ once, and the template's first alpha.txt, kept as it was.
    uint64_t bytes = std::string("first alpha").size();
    for (const auto& file : files_of(testing_support::list_tree(scratch.root / "work"))) {
      bytes += file.second.size();
    }
    EXPECT_EQ(test.err, "8 entries, 0 problems, " + std::to_string(bytes) + " bytes to write\n");
    // The second argument names what to leave out, so an empty result means that no temporary file
    // stayed beside the archive.
    EXPECT_EQ(testing_support::list_tree(root, {"game.ypf", "work"}), Tree{});
  }
}

TEST(Create, LikeOnTheExampleArchiveKeepsEveryUninterpretedByte) {
  YpfScratch scratch(example_archive());
  const std::string& root = scratch.root.path;
  ASSERT_EQ(run_in(root, {"extract", "-C", "work", "game.ypf"}).status, 0);
  testing_support::write_file(scratch.root / "work/readme.txt", "edited");
  testing_support::write_file(scratch.root / "work/added.txt", "added");
  // The output has another name than the template, so both can be read back and compared
  // afterwards.
  RunResult create = run_in(root, {"create", "--like", "game.ypf", "-C", "work", "new.ypf", "."});
  ASSERT_EQ(create.status, 0) << create.err;
  ReadBack before = read_back(testing_support::read_file(scratch.root / "game.ypf"));
  ReadBack after = read_back(testing_support::read_file(scratch.root / "new.ypf"));
  EXPECT_EQ(after.header_extra, before.header_extra);
  // Exactly one more record means that readme.txt was matched to its existing entry and not added
  // again. The check must stop the test on failure, because the loop indexes after.records by the
  // size of before.records.
  ASSERT_EQ(after.records.size(), before.records.size() + 1);
  for (size_t i = 0; i < before.records.size(); ++i) {
    EXPECT_EQ(after.records[i].name, before.records[i].name);
    EXPECT_EQ(after.records[i].extra, before.records[i].extra);
  }
  EXPECT_EQ(after.records.back().name, "added.txt");
  EXPECT_EQ(run_in(root, {"cat", "new.ypf", "readme.txt"}).out, "edited");
}

TEST(Create, WhatCannotBeStoredIsAnErrorAndLeavesTheOldOutput) {
  // One failing run of create. An empty err means that only the "ypf: " prefix is checked, which
  // is used for wrong usage. In these cases status 1 stands for content that cannot be stored or a
  // template that cannot be parsed, and 2 for bad arguments and paths that cannot be opened.
  struct Case {
    const char* what;
    Tree tree;
    std::vector<std::string> args;  // after "create -C work out.ypf"
    int status;
    std::string err;
  };
  // The directory is needed to get past 255 bytes: a single file name on Linux may have at most
  // 255, so 254 letters plus "d/" reach 256, one more than a record's length byte can count.
  const std::string long_name = "d/" + std::string(254, 'n');  // 256 bytes stored
  // Paths after --like start at the working directory, hence "work/ok.txt", while PATHs start at
  // work. The bad template declares 1 entry in a table of 4 bytes and has exactly those 4 bytes
  // after its 32-byte header, so the table is complete but too short for any record.
  const std::vector<Case> cases = {
      {"an emoji, which CP932 lacks",
       {{"\xF0\x9F\x98\x80.txt", "x"}, {"ok.txt", "y"}},
       {"."},
       1,
       "ypf: cannot store \xF0\x9F\x98\x80.txt: its name is not valid UTF-8 or has a "
       "character that CP932 cannot hold\n"},
      {"a stored name of 256 bytes",
       {{long_name, "x"}},
       {"."},
       1,
       "ypf: cannot store " + long_name +
           ": its stored name has 256 bytes, more than the 255 a "
           "record holds\n"},
      {"a backslash in a name, which would read back as a separator; shown doubled, as "
       "every name ypf prints",
       {{"a\\b.txt", "x"}},
       {"."},
       1,
       "ypf: cannot store a\\\\b.txt: its stored name would be read back as \"a/b.txt\"\n"},
      {"a PATH that climbs out",
       {{"ok.txt", "y"}},
       {"ok.txt", "../x"},
       2,
       "ypf: ../x: a path that is absolute or has a \"..\" component cannot be stored\n"},
      {"an absolute PATH",
       {{"ok.txt", "y"}},
       {"/etc"},
       2,
       "ypf: /etc: a path that is absolute or has a \"..\" component cannot be stored\n"},
      {"a PATH that does not exist",
       {{"ok.txt", "y"}},
       {"missing"},
       2,
       "ypf: cannot read missing (No such file or directory)\n"},
      {"a charset the system does not know",
       {{"ok.txt", "y"}},
       {"--encoding", "NO-SUCH", "."},
       2,
       "ypf: cannot convert names to NO-SUCH (Invalid argument)\n"},
      {"--compress like without a template", {{"ok.txt", "y"}}, {"--compress", "like", "."}, 2, ""},
      {"a separator that is neither", {{"ok.txt", "y"}}, {"--separator", "x", "."}, 2, ""},
      {"a charset and raw names at once",
       {{"ok.txt", "y"}},
       {"--raw-names", "--encoding", "EUC-JP", "."},
       2,
       ""},
      {"no PATH", {{"ok.txt", "y"}}, {}, 2, ""},
      {"a template that is not an archive",
       {{"ok.txt", "y"}},
       {"--like", "work/ok.txt", "."},
       1,
       "ypf: --like: work/ok.txt: archive header cut short (1 of 32 bytes)\n"},
      {"a template whose first record runs past its table",
       {{"ok.txt", "y"},
        {"bad.ypf", std::string("YPF\0\0\0\0\0\1\0\0\0\4\0\0\0", 16) + std::string(20, '\0')}},
       {"--like", "work/bad.ypf", "."},
       1,
       "ypf: --like: work/bad.ypf: entry 0: record runs past the entry table\n"},
      {"a template that is not there",
       {{"ok.txt", "y"}},
       {"--like", "work/none.ypf", "."},
       2,
       "ypf: --like: Could not open work/none.ypf (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    plant(root / "work", c.tree);
    // An existing output makes both promises testable: a failed run must neither truncate nor
    // replace it.
    testing_support::write_file(root / "out.ypf", "the old archive");
    std::vector<std::string> args = {"create", "-C", "work", "out.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = run_in(root.path, args);
    EXPECT_EQ(run.status, c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(run.err.rfind("ypf: ", 0), 0u) << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testing_support::read_file(root / "out.ypf"), "the old archive");
    // Listing everything except work also exposes a temporary file left next to the output,
    // whatever it is called.
    EXPECT_EQ(testing_support::list_tree(root.path, {"work"}),
              (Tree{{"out.ypf", "the old archive"}}));
  }
}

TEST(Create, LinksFifosAndEmptyDirectoriesAreLeftOutWithAWarning) {
  TempDir root;
  plant(root / "work", {{"a.txt", "a"}, {"sub/b.txt", "b"}, {"empty/", ""}});
  // The links would matter if followed: one leads out of the tree to a system file, the other
  // leads back to its own parent and would make the walk endless.
  ASSERT_EQ(symlink("/etc/passwd", (root / "work/link").c_str()), 0);
  ASSERT_EQ(symlink("..", (root / "work/sub/up").c_str()), 0);
  // Opening a FIFO to read blocks until a writer appears, so it has to be recognised by its type
  // before any open.
  ASSERT_EQ(mkfifo((root / "work/fifo").c_str(), 0666), 0);
  // The second PATH, link/x, passes through a symbolic link. It is refused at the link itself,
  // which is why the warning for link appears twice, the second time after those for ".".
  RunResult run = run_in(root.path, {"create", "-v", "-C", "work", "out.ypf", ".", "link/x"});
  // Leaving something out is only a warning and does not change the status.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "a.txt\nsub/b.txt\n");
  EXPECT_EQ(without_summary(run.err),
            "ypf: warning: empty: an empty directory, which an archive cannot hold\n"
            "ypf: warning: fifo: not a regular file (a device, FIFO or socket), not stored\n"
            "ypf: warning: link: a symbolic link, not stored\n"
            "ypf: warning: sub/up: a symbolic link, not stored\n"
            "ypf: warning: link: a symbolic link, not stored\n");
  ReadBack back = read_back(testing_support::read_file(root / "out.ypf"));
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[1].name, "sub\\b.txt");

  RunResult quiet = run_in(root.path, {"create", "-q", "-C", "work", "out.ypf", "."});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(Create, NamesInItsLinesAreEscapedAsListShowsThem) {
  // U+202E, RIGHT-TO-LEFT OVERRIDE, would turn the rest of a line around on a
  // terminal; CP932 has no form of it.
  const std::string rlo = "\xE2\x80\xAE";
  struct Case {
    const char* what;
    Tree tree;
    std::string link;               // a symbolic link made in the tree, if not empty
    std::vector<std::string> args;  // after "create -C work out.ypf"
    int status;
    std::string out;
    std::string err;  // without -v's summary
  };
  const std::vector<Case> cases = {
      {"-v, in a charset that holds the name",
       {{"a" + rlo + "b.txt", "x"}},
       "",
       {"-v", "--encoding", "UTF-8", "."},
       0,
       "a\\u202eb.txt\n",
       ""},
      {"-v, raw names that are not UTF-8",
       {{"\xFF.txt", "x"}},
       "",
       {"-v", "--raw-names", "."},
       0,
       "\\377.txt\n",
       ""},
      {"-v, a C1 control",
       {{"a\xC2\x85"
         "b.txt",
         "x"}},
       "",
       {"-v", "--encoding", "UTF-8", "."},
       0,
       "a\\u0085b.txt\n",
       ""},
      {"an error on a backslash, doubled",
       {{"a\\b.txt", "x"}},
       "",
       {"--raw-names", "."},
       1,
       "",
       "ypf: cannot store a\\\\b.txt: its stored name would be read back as \"a/b.txt\"\n"},
      {"an error on bytes that are not UTF-8",
       {{"\xFF\x85.txt", "x"}},
       "",
       {"."},
       1,
       "",
       "ypf: cannot store \\377\\205.txt: its name is not valid UTF-8 or has a character that "
       "CP932 cannot hold\n"},
      {"a charset the system cannot convert to: its reason, and no usage",
       {{"ok.txt", "x"}},
       "",
       {"--encoding", "NO-SUCH-CHARSET", "."},
       2,
       "",
       "ypf: cannot convert names to NO-SUCH-CHARSET (Invalid argument)\n"},
      {"a warning",
       {{"ok.txt", "x"}},
       rlo + "link",
       {"-v", "."},
       0,
       "ok.txt\n",
       "ypf: warning: \\u202elink: a symbolic link, not stored\n"},
      {"an error",
       {{"a" + rlo + "b.txt", "x"}},
       "",
       {"."},
       1,
       "",
       "ypf: cannot store a\\u202eb.txt: its name is not valid UTF-8 or has a character that "
       "CP932 cannot hold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    plant(root / "work", c.tree);
    if (!c.link.empty()) {
      ASSERT_EQ(symlink("ok.txt", (root / ("work/" + c.link)).c_str()), 0);
    }
    std::vector<std::string> args = {"create", "-C", "work", "out.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = run_in(root.path, args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // Only a successful -v run ends with a summary to strip; an error must match in full, so extra
    // lines such as a usage text would fail the case.
    EXPECT_EQ(c.status == 0 ? without_summary(run.err) : run.err, c.err);
  }

  // The line of -v is the name that ypf list shows for the entry.
  TempDir root;
  plant(root / "work", {{"a" + rlo + "b.txt", "x"}});
  RunResult made =
      run_in(root.path, {"create", "-v", "--encoding", "UTF-8", "-C", "work", "out.ypf", "."});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult list = run_in(root.path, {"list", "--encoding", "UTF-8", "out.ypf"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Guards the subtraction below, which would wrap around if the listing were the shorter one.
  // With a single entry the listing ends in that entry's name, so its tail must equal the whole
  // output of -v.
  ASSERT_GE(list.out.size(), made.out.size());
  EXPECT_EQ(list.out.substr(list.out.size() - made.out.size()), made.out);
}

TEST(Create, TheArchiveInsideTheTreeIsNotPackedIntoItself) {
  TempDir root;
  plant(root / "work", {{"a.txt", "a"}});
  // On this first run self.ypf does not exist yet. Only the second run finds the old archive among
  // the files it walks and has to recognise it as its own output.
  ASSERT_EQ(run_in(root.path, {"create", "-C", "work", "work/self.ypf", "."}).status, 0);
  RunResult again = run_in(root.path, {"create", "-C", "work", "work/self.ypf", "."});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "ypf: warning: self.ypf: the archive being written, not stored\n");
  ReadBack back = read_back(testing_support::read_file(root / "work/self.ypf"));
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_EQ(back.records[0].name, "a.txt");
}

TEST(Create, AFileThatChangesSizeWhileReadIsAnErrorOfStatus1) {
  // Files in /proc say they are empty and then give bytes when read.
  TempDir root;
  testing_support::write_file(root / "out.ypf", "the old archive");
  // /proc/self here is the ypf process itself. The file holds far more than one byte, but the
  // figure in the message is 1: one byte beyond the announced size is enough to fail.
  RunResult run = run_in(root.path, {"create", "-C", "/proc/self", "out.ypf", "status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ypf: status: changed while it was read (0 bytes, then 1)\n");
  EXPECT_EQ(testing_support::list_tree(root.path), (Tree{{"out.ypf", "the old archive"}}));
}

TEST(Create, AnUnreadableFileIsStatus2) {
  FaultScratch scratch;
  scratch.binary = ypf_binary();
  plant(scratch.root / "work", {{"a.txt", "a"}, {"secret.txt", "s"}});
  testing_support::write_file(scratch.root / "out.ypf", "the old archive");
  RunOptions options;
  // A privileged user can read a file of mode 0, which would make the test meaningless. The call
  // may fill in options to prevent that and returns the reason when it cannot, so it must come
  // before the run and its options must be used.
  const std::string cannot = permissions_hold_for(&scratch, &options);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  ASSERT_EQ(chmod((scratch.root / "work/secret.txt").c_str(), 0), 0);
  options.directory = scratch.root.path;
  // Does not go through run_in, which would start ypf_binary() instead of the binary held in
  // scratch.
  RunResult run = testing_support::run_program(
      scratch.binary, {"ypf", "create", "-C", "work", "out.ypf", "."}, options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ypf: cannot read secret.txt (Permission denied)\n");
  EXPECT_EQ(testing_support::read_file(scratch.root / "out.ypf"), "the old archive");
  EXPECT_EQ(testing_support::list_tree(scratch.root.path, {"work", "out", "ypf"}),
            (Tree{{"out.ypf", "the old archive"}}));
}

TEST(Create, AnOutputThatCannotBeWrittenIsStatus2) {
  TempDir root;
  plant(root / "work", {{"a.txt", "a"}});
  RunResult run = run_in(root.path, {"create", "-C", "work", "missing/out.ypf", "."});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ypf: could not write missing/out.ypf (No such file or directory)\n");
}

// A real full disk: the output's directory is a 256 KiB tmpfs, mounted in a mount
// namespace of this test's own. Needs the right to mount; elsewhere it is skipped.
TEST(Create, AFullDiskLeavesTheOldArchiveAndNoTemporaryFile) {
  TempDir root;
  // 1 MiB of noise cannot be packed to fit in 256 KiB, so the write has to fail partway.
  plant(root / "work", {{"noise.bin", random_bytes(1 << 20, 4)}});
  mkdir((root / "small").c_str(), 0777);
  // The order matters: first a separate mount namespace, then making all mounts private so that
  // nothing propagates back to the host, then the small tmpfs. Evaluation stops at the first
  // failure, so errno belongs to that call. The child process inherits the namespace and sees the
  // same mount.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tarnvole-test", (root / "small").c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  // Written after the mount, since a file put there earlier would be hidden beneath the tmpfs.
  testing_support::write_file(root / "small/out.ypf", "the old archive");
  RunResult run = run_in(root.path, {"create", "-C", "work", "small/out.ypf", "."});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ypf: could not write small/out.ypf (No space left on device)\n");
  EXPECT_EQ(testing_support::list_tree(root / "small"), (Tree{{"out.ypf", "the old archive"}}));
  // A directory with a file system mounted on it cannot be removed, so this must happen before
  // TempDir cleans up at the end of the test.
  umount((root / "small").c_str());
}

// Sizes past 32 bits, with sparse files that take no space: nothing is read.
TEST(Create, SizesPastTheFormatsFieldsAreErrorsWithTheFigure) {
  TempDir root;
  mkdir((root / "work").c_str(), 0777);
  // ftruncate sets the length without allocating blocks. A failed ASSERT inside the lambda returns
  // from the lambda only, and the test goes on.
  auto sparse = [&](const std::string& name, off_t size) {
    int fd = open((root / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  };
  // Each file of 3 GiB fits a 32-bit size, but together they do not. The figure expected below is
  // 2 * 3221225472 for the data, 32 for the header and 2 * 28 for the records, each 23 fixed bytes
  // plus a 5-byte name: 6442451032.
  sparse("work/a.bin", off_t{3} << 30);
  sparse("work/b.bin", off_t{3} << 30);
  mkdir((root / "big").c_str(), 0777);
  // Exactly 2^32 bytes, one more than the largest 32-bit value, so it tests the limit of a single
  // entry at its edge.
  sparse("big/four.bin", off_t{4} << 30);
  testing_support::write_file(root / "out.ypf", "the old archive");

  RunResult total =
      run_in(root.path, {"create", "--compress", "never", "-C", "work", "out.ypf", "."});
  EXPECT_EQ(total.status, 1);
  EXPECT_EQ(total.err,
            "ypf: the archive would be 6442451032, more than the 4294967295 that the format's "
            "32-bit fields can hold\n");
  RunResult one = run_in(root.path, {"create", "-C", "big", "out.ypf", "."});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err,
            "ypf: cannot store four.bin: its 4294967296 bytes are more than the 4294967295 an "
            "entry can hold\n");
  EXPECT_EQ(testing_support::read_file(root / "out.ypf"), "the old archive");
}

}  // namespace
}  // namespace ypf

namespace ypf {
namespace {

// 96 MiB, however large the largest file: many files of 4 MiB on as many
// threads, and one large file streamed, of which neither form is held past its
// chunks in flight. A sanitizer's shadow memory would count in the peak, so its
// build is not measured.
TEST(Create, PeakMemoryStaysWithin96MiBWhateverTheLargestFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine count in the peak";
#else
  TempDir root;
  Tree tree;
  // Forty files of 4 MiB are 160 MiB, and the large file adds 48, so the input is more than twice
  // the limit and cannot be held in memory at once.
  for (int i = 0; i < 40; ++i) {
    tree["d" + std::to_string(i) + "/part.txt"] = text_like(size_t{4} << 20);
  }
  const size_t large = size_t{48} << 20;
  // Its name sorts among the small files, so it is met while other files are still being packed.
  // The noisy second half also keeps its packed form large.
  tree["d20/large.bin"] = text_like(large / 2) + random_bytes(large / 2, 5);
  plant(root / "work", tree);
  // Everything is on disk by now, so the test releases its own copy of about 208 MiB before it
  // starts the measured runs.
  tree.clear();
  const long limit_kib = 96 * 1024;
  // Sixteen jobs are the hardest case: sixteen whole inputs of 4 MiB would take 64 of the 96 MiB
  // before any output is counted.
  for (const char* jobs : {"1", "2", "16"}) {
    RunResult run = run_in(root.path, {"create", "-j", jobs, "-C", "work", "out.ypf", "."});
    ASSERT_EQ(run.status, 0) << jobs << ": " << run.err;
    EXPECT_LE(run.peak_kib, limit_kib) << jobs;
  }
#endif
}

}  // namespace
}  // namespace ypf
