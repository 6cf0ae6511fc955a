// The name scramble and the bounds of the table walk, on memory.
#include "extract/archive_format.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "extract/archive.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

TEST(NameLength, DecodesTheCodesThatTheFormatFixes) {
  struct Case {
    uint8_t code;
    uint8_t length;
  };
  const Case cases[] = {
      {0xFF, 0},                // the empty name: a record of exactly 23 bytes
      {0x00, 255},              // the longest name
      {0xF5, 3},   {0xFC, 10},  // a swapped pair
      {0xCA, 6},   {0xF9, 53},  // another, far apart
      {0xFA, 5},                // a value outside every pair
      {0xD3, 47},  {0xD0, 44},  // the last pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_name_length(c.code), c.length) << "code " << int(c.code);
  }
}

TEST(NameLength, EveryLengthHasOneCodeAndTheTableIsItsOwnInverse) {
  const std::set<std::pair<int, int>> swapped = {{3, 10},  {6, 53},  {9, 11},  {12, 16},
                                                 {13, 19}, {17, 24}, {20, 46}, {21, 27},
                                                 {28, 30}, {32, 35}, {38, 41}, {44, 47}};
  std::set<int> lengths;
  for (int v = 0; v < 256; ++v) {
    int expected = v;
    for (auto [a, b] : swapped) {
      if (v == a) expected = b;
      if (v == b) expected = a;
    }
    EXPECT_EQ(NameLengthTable[v], expected) << v;
    EXPECT_EQ(NameLengthTable[NameLengthTable[v]], v) << v;
    EXPECT_EQ(decode_name_length(encode_name_length(static_cast<uint8_t>(v))), v);
    lengths.insert(decode_name_length(static_cast<uint8_t>(v)));
  }
  EXPECT_EQ(lengths.size(), 256u);
}

TEST(NameBytes, EachByteIsInvertedAndKeyedOnItsOwn) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  decode_name(bytes.data(), bytes.size());
  for (int i = 0; i < 256; ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(~i ^ 0xA7)) << i;
  // 0x58 decodes to the zero byte and 0x77 to '/', so any byte can appear in a name.
  uint8_t special[] = {0x58, 0x77, 0x04};
  decode_name(special, 3);
  EXPECT_EQ(special[0], 0x00);
  EXPECT_EQ(special[1], '/');
  EXPECT_EQ(special[2], '\\');
}

// Every cut of a valid table makes the walk stop at the first record that no
// longer fits, and never read past the cut (the sanitizer build checks that).
TEST(TableWalk, StopsAtTheFirstRecordThatDoesNotFitWhereverTheTableIsCut) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("a", "1"), raw_entry("", ""), raw_entry(std::string(255, 'n'), "x"),
                  packed_entry("dir/b.txt", std::string(100, 'b'))};
  std::string bytes = build_archive(spec);
  ArchiveHeader header = parse_header(reinterpret_cast<const uint8_t*>(bytes.data()));
  ASSERT_EQ(header.entry_count, 4u);
  std::vector<size_t> ends;
  size_t end = 0;
  for (const EntrySpec& e : spec.entries) ends.push_back(end += ENTRY_FIXED_SIZE + e.name.size());
  ASSERT_EQ(end, header.entry_table_size);

  for (size_t cut = 0; cut <= header.entry_table_size; ++cut) {
    std::vector<uint8_t> table(bytes.begin() + HEADER_SIZE, bytes.begin() + HEADER_SIZE + cut);
    size_t position = 0;
    size_t walked = 0;
    ArchiveEntry entry;
    while (walked < header.entry_count && next_entry(table.data(), cut, &position, &entry)) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.name), entry.name_length),
                spec.entries[walked].name);
      ++walked;
    }
    size_t fitting = 0;
    while (fitting < ends.size() && ends[fitting] <= cut) ++fitting;
    EXPECT_EQ(walked, fitting) << "cut at " << cut;
  }
}

TEST(StoredData, MustLieInsideTheArchive) {
  struct Case {
    uint32_t offset, size;
    uint64_t archive_size;
    bool inside;
  };
  const Case cases[] = {
      {100, 50, 150, true},
      {100, 51, 150, false},
      {150, 0, 150, true},
      {0xFFFFFFFF, 0, 10, true},  // nothing is read for empty data
      {0xFFFFFFFF, 1, 10, false},
      {0xFFFFFFFF, 0xFFFFFFFF, 10, false},    // the sum does not fit in 32 bits
      {0x80000000, 16, 0x80000010ull, true},  // past 2 GiB
  };
  for (const Case& c : cases) {
    ArchiveEntry entry{};
    entry.data_offset = c.offset;
    entry.stored_size = c.size;
    entry.unpacked_size = c.size;
    EXPECT_EQ(stored_data_in_bounds(entry, c.archive_size), c.inside)
        << c.offset << "+" << c.size << " in " << c.archive_size;
  }
}

}  // namespace
}  // namespace ypf
