// Reading a YPF archive from memory: the header, the walk of the entry table and
// the checks and unpacking of each entry's data. Nothing here touches a file, so
// the extractor and the fuzz targets share every bounds check. Records are decoded
// in place in the caller's table buffer; nothing is copied or allocated but the
// unpacked buffer, which the caller owns.
#ifndef TARNVOLE_EXTRACT_ARCHIVE_H_
#define TARNVOLE_EXTRACT_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "extract/archive_format.h"

namespace ypf {

struct ArchiveHeader {
  uint32_t entry_count;
  uint32_t entry_table_size;
};

// One record of the entry table after its name has been decoded.
struct ArchiveEntry {
  uint8_t name_length;  // n, decoded
  const uint8_t* name;  // n decoded bytes inside the table buffer, not terminated
  uint32_t unpacked_size;
  uint32_t stored_size;
  uint32_t data_offset;
};

// Reads the two examined fields of the 32 header bytes.
ArchiveHeader parse_header(const uint8_t* header_bytes);

// False when no table of the header's size could hold its count of records, each
// of which takes ENTRY_FIXED_SIZE bytes at least: a walk of it must fail.
bool header_is_possible(const ArchiveHeader& header);

// True when count records lie one after another wholly inside the table_size
// bytes of the table, as next_record walks them; the table is left as it is.
bool records_fit(const uint8_t* table, size_t table_size, uint32_t count);

// Decodes the record that starts at *position in the table, in place, fills *entry
// and advances *position past the record. Returns false and changes nothing when
// the record does not lie wholly inside the table_size bytes of the table.
bool next_entry(uint8_t* table, size_t table_size, size_t* position, ArchiveEntry* entry);

// next_entry but for the name's bytes, which are left coded for decode_name: a
// walk that only finds where the records lie leaves them to whoever plans them.
bool next_record(uint8_t* table, size_t table_size, size_t* position, ArchiveEntry* entry);

// Equal sizes always mean the data is stored as it is; there is no other flag.
inline bool is_compressed(const ArchiveEntry& entry) {
  return entry.stored_size != entry.unpacked_size;
}

// True when the entry's stored bytes lie inside an archive of archive_size bytes.
bool stored_data_in_bounds(const ArchiveEntry& entry, uint64_t archive_size);

enum class UnpackStatus {
  OK,
  INVALID_STREAM,  // not a raw snappy stream, or one that fails part way
  WRONG_LENGTH,    // a stream whose declared length is not unpacked_size
};

// Unpacks the raw snappy stream of a compressed entry into a new buffer of exactly
// unpacked_size bytes, every one of them produced by the stream. The declared
// length is checked before anything is allocated; *declared receives it.
UnpackStatus unpack_entry(const uint8_t* stored, uint32_t stored_size, uint32_t unpacked_size,
                          std::unique_ptr<uint8_t[]>* unpacked, uint64_t* declared);

// The checks that come before a stream is read whole: the length that the varint
// in head (the stream's first head_size bytes) declares must be unpacked_size, and
// no more than a stream of stored_size bytes can unpack to. *declared receives it.
UnpackStatus check_declared_length(const uint8_t* head, size_t head_size, uint32_t stored_size,
                                   uint32_t unpacked_size, uint64_t* declared);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_ARCHIVE_H_
