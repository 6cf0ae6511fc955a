// Laying out an archive's header and entry table, the inverse of the table walk in
// extract/archive: the same offsets from extract/archive_format.h, written instead
// of read. Every field is given by the caller, the uninterpreted bytes included,
// so that the same routines write sound archives and, for the tests, damaged ones.
#ifndef TARNVOLE_PACK_LAYOUT_H_
#define TARNVOLE_PACK_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/archive_format.h"

namespace ypf {

// The longest name a record can store: its length is held in one byte.
constexpr size_t MAX_NAME_LENGTH = 255;
// The largest value of every size, offset and count field.
constexpr uint64_t MAX_FIELD = UINT32_MAX;

// The header bytes that readers do not examine: 0-7 and 16-31. bytes[8..15] are
// not used.
struct HeaderExtra {
  uint8_t bytes[HEADER_SIZE];
};

// The bytes of a record that readers do not examine: its first four, the two
// after the name and its last four.
struct RecordExtra {
  uint8_t head[4];
  uint8_t after_name[2];
  uint8_t tail[4];
};

// The fixed values that archives written without a template carry: "YPF" and a
// zero byte, then zeros, in the header; zeros in every record.
HeaderExtra default_header_extra();
RecordExtra default_record_extra();

// The uninterpreted bytes of a header and of a record as they stand; record points
// at a record of name_length name bytes, whichever way the name is coded.
HeaderExtra header_extra_of(const uint8_t* header);
RecordExtra record_extra_of(const uint8_t* record, size_t name_length);

// Writes the 32 header bytes.
void write_header(uint8_t* header, uint32_t entry_count, uint32_t entry_table_size,
                  const HeaderExtra& extra);

// One record as it is written. name holds the decoded name bytes, which are coded
// on the way; name_length_code is what the length byte holds, normally
// encode_name_length(name.size()).
struct RecordFields {
  std::string name;
  uint8_t name_length_code = 0;
  uint32_t unpacked_size = 0;
  uint32_t stored_size = 0;
  uint32_t data_offset = 0;
  RecordExtra extra = {};
};

// ENTRY_FIXED_SIZE + the name's length.
inline size_t record_size(size_t name_length) { return ENTRY_FIXED_SIZE + name_length; }

// Appends the record's bytes to *table. REQUIRES: name.size() <= MAX_NAME_LENGTH.
void append_record(std::string* table, const RecordFields& record);

}  // namespace ypf

#endif  // TARNVOLE_PACK_LAYOUT_H_
