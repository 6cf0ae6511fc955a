// The layout of the header and of records, read back through the library's own
// table walk: every field and every uninterpreted byte where it was written.
#include "pack/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "extract/archive.h"

namespace ypf {
namespace {

// Records and headers go through a round trip here, with each expected value computed again from
// the name length or byte index instead of being kept. The record test appends one record per name
// length to a single table, so the second loop has to walk it in the same order, each step
// starting where next_entry left position. The seed gives the extra bytes consecutive values,
// modulo 256, so a byte that is moved or swapped shows up.
RecordExtra numbered_extra(uint8_t seed) {
  RecordExtra extra;
  for (int i = 0; i < 4; ++i) extra.head[i] = static_cast<uint8_t>(seed + i);
  for (int i = 0; i < 2; ++i) extra.after_name[i] = static_cast<uint8_t>(seed + 4 + i);
  for (int i = 0; i < 4; ++i) extra.tail[i] = static_cast<uint8_t>(seed + 6 + i);
  return extra;
}

TEST(Layout, EveryNameLengthReadsBackWithItsFieldsAndExtraBytes) {
  std::string table;
  for (size_t n = 0; n <= MAX_NAME_LENGTH; ++n) {
    RecordFields record;
    for (size_t i = 0; i < n; ++i) record.name.push_back(static_cast<char>(0x80 + i % 100));
    record.name_length_code = encode_name_length(static_cast<uint8_t>(n));
    record.unpacked_size = static_cast<uint32_t>(1000 + n);
    // Runs from 0xFFFFFFF0 to 0xFFFFFFFF, so all 32 bits must survive; n = 17 gives 0xFFFFFFF1.
    record.stored_size = static_cast<uint32_t>(0xFFFFFFF0u + n % 16);
    record.data_offset = static_cast<uint32_t>(n << 20);
    record.extra = numbered_extra(static_cast<uint8_t>(n));
    append_record(&table, record);
  }
  size_t position = 0;
  for (size_t n = 0; n <= MAX_NAME_LENGTH; ++n) {
    const size_t start = position;
    // Taken before next_entry, which moves position on and is handed the table as writable bytes.
    RecordExtra extra = record_extra_of(reinterpret_cast<const uint8_t*>(table.data()) + start, n);
    ArchiveEntry entry;
    ASSERT_TRUE(next_entry(reinterpret_cast<uint8_t*>(&table[0]), table.size(), &position, &entry))
        << n;
    ASSERT_EQ(entry.name_length, n);
    EXPECT_EQ(position - start, record_size(n));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(entry.name[i], 0x80 + i % 100) << n;
    EXPECT_EQ(entry.unpacked_size, 1000 + n);
    EXPECT_EQ(entry.stored_size, 0xFFFFFFF0u + n % 16);
    EXPECT_EQ(entry.data_offset, n << 20);
    const RecordExtra want = numbered_extra(static_cast<uint8_t>(n));
    EXPECT_EQ(std::memcmp(&extra, &want, sizeof want), 0) << n;
  }
  EXPECT_EQ(position, table.size());
}

TEST(Layout, TheHeaderKeepsItsExtraBytesAroundTheTwoFields) {
  HeaderExtra extra;
  // From 0xC0 up, no byte is zero or equal to a byte of the two fields written below, so kept,
  // overwritten and zeroed bytes can be told apart.
  for (size_t i = 0; i < HEADER_SIZE; ++i) extra.bytes[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t header[HEADER_SIZE];
  write_header(header, 7, 0x01020304, extra);
  ArchiveHeader parsed = parse_header(header);
  EXPECT_EQ(parsed.entry_count, 7u);
  EXPECT_EQ(parsed.entry_table_size, 0x01020304u);
  HeaderExtra back = header_extra_of(header);
  for (size_t i = 0; i < HEADER_SIZE; ++i) {
    const bool examined = i >= HEADER_ENTRY_COUNT && i < HEADER_ENTRY_TABLE_SIZE + 4;
    EXPECT_EQ(header[i] == extra.bytes[i], !examined) << i;
    EXPECT_EQ(back.bytes[i], examined ? 0 : extra.bytes[i]) << i;
  }
  uint8_t plain[HEADER_SIZE];
  write_header(plain, 0, 0, default_header_extra());
  // The explicit length 4 keeps the NUL after "YPF", where a plain C string would end.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), HEADER_SIZE),
            std::string("YPF\0", 4) + std::string(28, '\0'));
}

}  // namespace
}  // namespace ypf
