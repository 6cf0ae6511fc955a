#include "extract/archive.h"

#include <snappy-sinksource.h>
#include <snappy.h>

namespace ypf {

ArchiveHeader parse_header(const uint8_t* header_bytes) {
  ArchiveHeader header;
  header.entry_count = read_u32_le(header_bytes + HEADER_ENTRY_COUNT);
  header.entry_table_size = read_u32_le(header_bytes + HEADER_ENTRY_TABLE_SIZE);
  return header;
}

bool header_is_possible(const ArchiveHeader& header) {
  return static_cast<uint64_t>(header.entry_count) * ENTRY_FIXED_SIZE <= header.entry_table_size;
}

namespace {

// The decoded name length of the record at p, when the record lies wholly inside
// the table; else false.
bool record_fits(const uint8_t* table, size_t table_size, size_t p, uint8_t* name_length) {
  if (p > table_size || table_size - p < ENTRY_FIXED_SIZE) return false;
  const uint8_t n = decode_name_length(table[p + ENTRY_NAME_LENGTH_CODE]);
  if (table_size - p - ENTRY_FIXED_SIZE < n) return false;
  *name_length = n;
  return true;
}

}  // namespace

bool records_fit(const uint8_t* table, size_t table_size, uint32_t count) {
  size_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t n = 0;
    if (!record_fits(table, table_size, p, &n)) return false;
    p += ENTRY_FIXED_SIZE + n;
  }
  return true;
}

bool next_record(uint8_t* table, size_t table_size, size_t* position, ArchiveEntry* entry) {
  size_t p = *position;
  uint8_t n = 0;
  if (!record_fits(table, table_size, p, &n)) return false;

  table[p + ENTRY_NAME_LENGTH_CODE] = n;
  const uint8_t* name = table + p + ENTRY_NAME;
  const uint8_t* after_name = name + n;
  entry->name_length = n;
  entry->name = name;
  entry->unpacked_size = read_u32_le(after_name + ENTRY_UNPACKED_SIZE);
  entry->stored_size = read_u32_le(after_name + ENTRY_STORED_SIZE);
  entry->data_offset = read_u32_le(after_name + ENTRY_DATA_OFFSET);
  *position = p + ENTRY_FIXED_SIZE + n;
  return true;
}

bool next_entry(uint8_t* table, size_t table_size, size_t* position, ArchiveEntry* entry) {
  const size_t p = *position;
  if (!next_record(table, table_size, position, entry)) return false;
  decode_name(table + p + ENTRY_NAME, entry->name_length);
  return true;
}

bool stored_data_in_bounds(const ArchiveEntry& entry, uint64_t archive_size) {
  // Nothing is read for empty data, so its offset does not matter.
  if (entry.stored_size == 0) return true;
  return static_cast<uint64_t>(entry.data_offset) + entry.stored_size <= archive_size;
}

namespace {

// The most a raw snappy stream of stored_size bytes can unpack to. The densest
// element is a 3-byte copy of 64 bytes, and the declared length takes at least
// one byte. A larger claim cannot be backed by the stream, so it is refused before
// the buffer for it is allocated.
uint64_t most_unpacked_from(uint32_t stored_size) {
  if (stored_size == 0) return 0;
  return (static_cast<uint64_t>(stored_size) - 1) * 64 / 3;
}

}  // namespace

UnpackStatus check_declared_length(const uint8_t* head, size_t head_size, uint32_t stored_size,
                                   uint32_t unpacked_size, uint64_t* declared) {
  size_t length = 0;
  *declared = 0;
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(head), head_size, &length)) {
    return UnpackStatus::INVALID_STREAM;
  }
  *declared = length;
  if (length != unpacked_size) return UnpackStatus::WRONG_LENGTH;
  if (unpacked_size > most_unpacked_from(stored_size)) return UnpackStatus::INVALID_STREAM;
  return UnpackStatus::OK;
}

UnpackStatus unpack_entry(const uint8_t* stored, uint32_t stored_size, uint32_t unpacked_size,
                          std::unique_ptr<uint8_t[]>* unpacked, uint64_t* declared) {
  const char* in = reinterpret_cast<const char*>(stored);
  UnpackStatus status =
      check_declared_length(stored, stored_size, stored_size, unpacked_size, declared);
  if (status != UnpackStatus::OK) return status;

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[unpacked_size]);
  snappy::ByteArraySource source(in, stored_size);
  // Success means the stream produced exactly its declared length, which was
  // checked above to be the buffer's size; a failure may have left any part of
  // the buffer unwritten, so it is never used.
  if (!snappy::RawUncompress(&source, reinterpret_cast<char*>(buffer.get()))) {
    return UnpackStatus::INVALID_STREAM;
  }
  *unpacked = std::move(buffer);
  return UnpackStatus::OK;
}

}  // namespace ypf
