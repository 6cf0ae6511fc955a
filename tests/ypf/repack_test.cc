// Repacking with the real binaries: a template extracted and packed again with
// create --like is the template byte for byte, names the charset maps two ways,
// names not valid in it, shadowed entries and streams ypf would not make
// included; an edit changes only its entry's data and what follows; update and
// delete keep every other entry as it was; and the line that says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "extract/archive.h"
#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;

RunResult run_in(const std::string& directory, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ypf"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.directory = directory;
  options.timeout_seconds = 120;
  return testing_support::run_program(ypf_binary(), argv, options);
}

// One record as read back, with its stored bytes.
struct Record {
  std::string name;    // decoded
  std::string record;  // its bytes in the table, name coded
  uint32_t size = 0;
  uint32_t stored_size = 0;
  uint32_t offset = 0;
  std::string stored;
};

std::vector<Record> records_of(const std::string& bytes) {
  std::vector<Record> out;
  if (bytes.size() < HEADER_SIZE) {
    ADD_FAILURE() << "no header";
    return out;
  }
  const ArchiveHeader header = parse_header(reinterpret_cast<const uint8_t*>(bytes.data()));
  const std::string coded = bytes.substr(HEADER_SIZE, header.entry_table_size);
  std::string table = coded;
  size_t position = 0;
  for (uint32_t i = 0; i < header.entry_count; ++i) {
    const size_t start = position;
    ArchiveEntry entry;
    if (!next_entry(reinterpret_cast<uint8_t*>(&table[0]), table.size(), &position, &entry)) {
      ADD_FAILURE() << "record " << i << " runs past the table";
      break;
    }
    Record r;
    r.name.assign(reinterpret_cast<const char*>(entry.name), entry.name_length);
    r.record = coded.substr(start, position - start);
    r.size = entry.unpacked_size;
    r.stored_size = entry.stored_size;
    r.offset = entry.data_offset;
    r.stored = bytes.substr(entry.data_offset, entry.stored_size);
    out.push_back(r);
  }
  return out;
}

EntrySpec with_extra(EntrySpec entry, uint8_t seed) {
  RecordExtra extra;
  for (int i = 0; i < 4; ++i) extra.head[i] = static_cast<uint8_t>(seed + i);
  for (int i = 0; i < 2; ++i) extra.after_name[i] = static_cast<uint8_t>(seed + 4 + i);
  for (int i = 0; i < 4; ++i) extra.tail[i] = static_cast<uint8_t>(seed + 6 + i);
  entry.extra = extra;
  return entry;
}

// A template as a game's own encoder might have made it: names that CP932 maps
// two ways, a name not valid in it, shadowed entries, streams ypf would not
// make and raw data that ypf would compress, every uninterpreted byte set.
ArchiveSpec game_template() {
  ArchiveSpec archive;
  HeaderExtra header = {};
  for (size_t i = 0; i < HEADER_SIZE; ++i) header.bytes[i] = static_cast<uint8_t>(0xB0 + i);
  archive.header_extra = header;
  const std::string script = text_like(5000);
  const std::string lines = text_like(9000);
  archive.entries = {
      // Both are U+2160: the IBM form, after the NEC one that it shadows.
      raw_entry("\x87\x54.txt", "NEC one"),
      raw_entry("\xFA\x4A.txt", "IBM one"),
      // U+FFE2, which CP932 converts back to 81 CA.
      raw_entry("sign\\\xFA\x54.txt", "not sign"),
      // U+7E8A, which CP932 converts back to FA 5C, whose second byte is '\'.
      raw_entry("\xED\x40.txt", "NEC-selected"),
      raw_entry("ibm\\\xFA\x5C.txt", "IBM, trail byte 5C"),
      // Not valid CP932: written with its stored bytes.
      raw_entry("\x85\x40raw.txt", "not CP932"),
      packed_entry("scripts\\intro.txt", script),
      with_stored(packed_entry("other\\literal.txt", lines), literal_stream(lines)),
      with_stored(packed_entry("other\\blocks.txt", lines), stream_in_blocks(lines, 1000)),
      raw_entry("raw_text.txt", text_like(3000)),
      raw_entry("same.txt", "the first"),
      raw_entry("empty.txt", ""),
      raw_entry("same.txt", "the later"),
  };
  for (size_t i = 0; i < archive.entries.size(); ++i) {
    archive.entries[i] = with_extra(archive.entries[i], static_cast<uint8_t>(0x10 * (i + 1)));
  }
  return archive;
}

constexpr size_t TEMPLATE_ENTRIES = 13;
constexpr size_t SHADOWED = 2;

struct Repack {
  YpfScratch scratch{game_template()};
  std::string root = scratch.root.path;
  std::string original = testing_support::read_file(scratch.root / "game.ypf");
  Repack() {
    RunResult extract = run_in(root, {"extract", "-C", "work", "game.ypf"});
    EXPECT_EQ(extract.status, 0) << extract.err;
  }
};

std::string summary(size_t kept, size_t changed, size_t added, size_t dropped, size_t shadowed) {
  return "ypf: entries: " + std::to_string(kept) + " kept as they were, " +
         std::to_string(changed) + " changed, " + std::to_string(added) + " added, " +
         std::to_string(dropped) + " dropped, " + std::to_string(shadowed) + " shadowed and kept\n";
}

// Every record and stored data of after is before's, but for the entries named
// in changed, whose data and sizes may differ, and the offsets of data that
// follows a changed one's.
void expect_same_but(const std::vector<Record>& before, const std::vector<Record>& after,
                     const std::vector<std::string>& changed) {
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    EXPECT_EQ(after[i].name, before[i].name);
    bool is_changed = false;
    for (const std::string& name : changed) is_changed = is_changed || name == before[i].name;
    if (is_changed) continue;
    EXPECT_EQ(after[i].stored, before[i].stored);
    EXPECT_EQ(after[i].size, before[i].size);
    EXPECT_EQ(after[i].stored_size, before[i].stored_size);
    // The record's bytes but for the offset, its last four but four.
    const std::string& a = after[i].record;
    const std::string& b = before[i].record;
    EXPECT_EQ(a.substr(0, a.size() - 8), b.substr(0, b.size() - 8));
    EXPECT_EQ(a.substr(a.size() - 4), b.substr(b.size() - 4));
  }
}

TEST(Repack, WithoutEditsGivesTheTemplateByteForByte) {
  Repack repack;
  for (const char* compress : {"", "like", "auto"}) {
    SCOPED_TRACE(compress);
    std::vector<std::string> args = {"create", "--like", "game.ypf", "-C", "work"};
    if (*compress != '\0') args.insert(args.end(), {"--compress", compress});
    args.insert(args.end(), {"new.ypf", "."});
    RunResult create = run_in(repack.root, args);
    ASSERT_EQ(create.status, 0) << create.err;
    EXPECT_EQ(create.err, summary(TEMPLATE_ENTRIES - SHADOWED, 0, 0, 0, SHADOWED));
    EXPECT_TRUE(testing_support::read_file(repack.scratch.root / "new.ypf") == repack.original);
  }
}

TEST(Repack, AnEditChangesOnlyItsEntrysDataAndTheOffsetsAfterIt) {
  Repack repack;
  const std::vector<Record> before = records_of(repack.original);
  testing_support::write_file(repack.scratch.root / "work/scripts/intro.txt", text_like(7000));
  RunResult create =
      run_in(repack.root, {"create", "--like", "game.ypf", "-C", "work", "new.ypf", "."});
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err, summary(TEMPLATE_ENTRIES - SHADOWED - 1, 1, 0, 0, SHADOWED));
  const std::string bytes = testing_support::read_file(repack.scratch.root / "new.ypf");
  const std::vector<Record> after = records_of(bytes);
  expect_same_but(before, after, {"scripts\\intro.txt"});
  ASSERT_EQ(after.size(), TEMPLATE_ENTRIES);
  // The edited entry stays compressed, as its template entry was; the data after
  // it moves by what it grew.
  const Record& edited = after[6];
  EXPECT_EQ(edited.size, 7000u);
  EXPECT_NE(edited.stored_size, edited.size);
  const int64_t grew = int64_t{edited.stored_size} - before[6].stored_size;
  for (size_t i = 0; i < after.size(); ++i) {
    const int64_t moved = before[i].offset > before[6].offset ? grew : 0;
    EXPECT_EQ(int64_t{after[i].offset}, before[i].offset + moved) << i;
  }
  EXPECT_EQ(run_in(repack.root, {"cat", "new.ypf", "scripts/intro.txt"}).out, text_like(7000));
  EXPECT_EQ(bytes.size(), repack.original.size() + grew);
}

TEST(Repack, NewNamesAreConvertedAndOnesThatReadBackOtherwiseAreSaid) {
  Repack repack;
  // U+301C converts to 81 60, which reads back as U+FF5E.
  testing_support::write_file(repack.scratch.root / "work/\xE3\x80\x9C.txt", "wave dash");
  testing_support::write_file(repack.scratch.root / "work/added.txt", "added");
  RunResult create =
      run_in(repack.root, {"create", "--like", "game.ypf", "-C", "work", "new.ypf", "."});
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err,
            "ypf: warning: \xE3\x80\x9C.txt: stored under a name that is read back as "
            "\"\xEF\xBD\x9E.txt\"\n" +
                summary(TEMPLATE_ENTRIES - SHADOWED, 0, 2, 0, SHADOWED));
  const std::vector<Record> after =
      records_of(testing_support::read_file(repack.scratch.root / "new.ypf"));
  ASSERT_EQ(after.size(), TEMPLATE_ENTRIES + 2);
  EXPECT_EQ(after[TEMPLATE_ENTRIES].name, "added.txt");
  EXPECT_EQ(after[TEMPLATE_ENTRIES + 1].name, "\x81\x60.txt");
}

TEST(Repack, ATreeGivenFromTheWrongDirectoryWarns) {
  Repack repack;
  RunResult create = run_in(repack.root, {"create", "--like", "game.ypf", "new.ypf", "work/scripts",
                                          "work/other", "work/raw_text.txt"});
  ASSERT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err, "ypf: warning: the files match 0 of the " +
                            std::to_string(TEMPLATE_ENTRIES) +
                            " entries of game.ypf; are they below another directory (-C DIR)?\n" +
                            summary(0, 0, 4, TEMPLATE_ENTRIES - SHADOWED, SHADOWED));
  // Half of them matched is not too few.
  RunResult half = run_in(
      repack.root, {"create", "--like", "game.ypf", "-C", "work", "new.ypf", "\xE2\x85\xA0.txt",
                    "sign", "ibm", "\xE7\xBA\x8A.txt", "\x85\x40raw.txt", "scripts", "other"});
  ASSERT_EQ(half.status, 0) << half.err;
  EXPECT_EQ(half.err, summary(8, 0, 0, 3, SHADOWED));
}

TEST(Repack, UpdateReplacesAndAddsTheNamedFilesAndKeepsTheRest) {
  Repack repack;
  const std::vector<Record> before = records_of(repack.original);
  testing_support::write_file(repack.scratch.root / "work/raw_text.txt", "edited, still raw");
  testing_support::write_file(repack.scratch.root / "work/scripts/intro.txt", "not packed");
  testing_support::write_file(repack.scratch.root / "work/scripts/new.txt", text_like(4000));
  RunResult update = run_in(repack.root, {"update", "-C", "work", "game.ypf", "raw_text.txt",
                                          "scripts", "\xE2\x85\xA0.txt"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.err, summary(TEMPLATE_ENTRIES - SHADOWED - 2, 2, 1, 0, SHADOWED));
  std::vector<Record> after =
      records_of(testing_support::read_file(repack.scratch.root / "game.ypf"));
  ASSERT_EQ(after.size(), TEMPLATE_ENTRIES + 1);
  EXPECT_EQ(after.back().name, "scripts\\new.txt");
  EXPECT_NE(after.back().stored_size, after.back().size);  // a new file: auto
  after.pop_back();
  expect_same_but(before, after, {"raw_text.txt", "scripts\\intro.txt"});
  EXPECT_EQ(after[9].stored, "edited, still raw");
  EXPECT_EQ(run_in(repack.root, {"cat", "game.ypf", "scripts/intro.txt"}).out, "not packed");
  RunResult test = run_in(repack.root, {"test", "game.ypf"});
  EXPECT_EQ(test.status, 0) << test.err;
}

TEST(Repack, DeleteRemovesWhatExtractWouldSelectAndKeepsTheRest) {
  Repack repack;
  const std::vector<Record> before = records_of(repack.original);
  RunResult removed = run_in(repack.root, {"delete", "game.ypf", "same.txt", "other", "none"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.err, summary(TEMPLATE_ENTRIES - 4 - (SHADOWED - 1), 0, 0, 4, SHADOWED - 1) +
                             "ypf: none: not found in archive\n");
  const std::vector<Record> after =
      records_of(testing_support::read_file(repack.scratch.root / "game.ypf"));
  std::vector<Record> expected;
  for (const Record& r : before) {
    if (r.name != "same.txt" && r.name.rfind("other\\", 0) != 0) expected.push_back(r);
  }
  ASSERT_EQ(after.size(), expected.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, expected[i].name);
    EXPECT_EQ(after[i].stored, expected[i].stored);
  }
  // What is left is the template without them, byte for byte, in its order.
  ArchiveSpec rest = game_template();
  std::vector<EntrySpec> kept;
  for (const EntrySpec& e : rest.entries) {
    if (e.name != "same.txt" && e.name.rfind("other\\", 0) != 0) kept.push_back(e);
  }
  rest.entries = kept;
  EXPECT_TRUE(testing_support::read_file(repack.scratch.root / "game.ypf") == build_archive(rest));

  RunResult nothing = run_in(repack.root, {"delete", "game.ypf"});
  EXPECT_EQ(nothing.status, 2);
}

}  // namespace
}  // namespace ypf
