/*
 * Turns header and record values into archive bytes, and picks out of existing bytes the parts
 * that readers pass over. Those parts travel as HeaderExtra and RecordExtra: they come from the
 * defaults or from an existing archive, and the writing routines lay them down beside the fields.
 * Fields after a name have offsets counted from the name's end, so the name's length must be known
 * before they can be found.
 */
#include "pack/layout.h"

#include <cstring>

namespace ypf {

HeaderExtra default_header_extra() {
  HeaderExtra extra = {};
  std::memcpy(extra.bytes, "YPF", 4);
  return extra;
}

RecordExtra default_record_extra() { return RecordExtra{}; }

HeaderExtra header_extra_of(const uint8_t* header) {
  HeaderExtra extra = {};
  std::memcpy(extra.bytes, header, HEADER_ENTRY_COUNT);
  std::memcpy(extra.bytes + HEADER_ENTRY_TABLE_SIZE + 4, header + HEADER_ENTRY_TABLE_SIZE + 4,
              HEADER_SIZE - HEADER_ENTRY_TABLE_SIZE - 4);
  return extra;
}

RecordExtra record_extra_of(const uint8_t* record, size_t name_length) {
  RecordExtra extra;
  const uint8_t* after_name = record + ENTRY_NAME + name_length;
  std::memcpy(extra.head, record, sizeof extra.head);
  std::memcpy(extra.after_name, after_name, sizeof extra.after_name);
  std::memcpy(extra.tail, after_name + ENTRY_DATA_OFFSET + 4, sizeof extra.tail);
  return extra;
}

void write_header(uint8_t* header, uint32_t entry_count, uint32_t entry_table_size,
                  const HeaderExtra& extra) {
  // The whole extra goes down first; written after the two fields, its bytes 8 to 15 would replace
  // them.
  std::memcpy(header, extra.bytes, HEADER_SIZE);
  write_u32_le(header + HEADER_ENTRY_COUNT, entry_count);
  write_u32_le(header + HEADER_ENTRY_TABLE_SIZE, entry_table_size);
}

void append_record(std::string* table, const RecordFields& record) {
  const size_t n = record.name.size();
  const size_t start = table->size();
  table->resize(start + record_size(n));
  // Taken only after the resize, which may move the string's buffer.
  auto* r = reinterpret_cast<uint8_t*>(&(*table)[start]);
  std::memcpy(r, record.extra.head, sizeof record.extra.head);
  r[ENTRY_NAME_LENGTH_CODE] = record.name_length_code;
  std::memcpy(r + ENTRY_NAME, record.name.data(), n);
  decode_name(r + ENTRY_NAME, n);  // its own inverse
  uint8_t* after_name = r + ENTRY_NAME + n;
  std::memcpy(after_name, record.extra.after_name, sizeof record.extra.after_name);
  write_u32_le(after_name + ENTRY_UNPACKED_SIZE, record.unpacked_size);
  write_u32_le(after_name + ENTRY_STORED_SIZE, record.stored_size);
  write_u32_le(after_name + ENTRY_DATA_OFFSET, record.data_offset);
  std::memcpy(after_name + ENTRY_DATA_OFFSET + 4, record.extra.tail, sizeof record.extra.tail);
}

}  // namespace ypf
