// Byte layout of a YPF archive as the extractor reads it. Integers are unsigned
// 32-bit little-endian; records are packed. The bytes not named here (the header's
// first 8 and last 16, and the unnamed bytes of each record) are never examined.
#ifndef TARNVOLE_EXTRACT_ARCHIVE_FORMAT_H_
#define TARNVOLE_EXTRACT_ARCHIVE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace ypf {

// ArchiveHeader: 32 bytes at file position 0; the entry table follows it at 32.
constexpr size_t HEADER_SIZE = 32;
constexpr size_t HEADER_ENTRY_COUNT = 8;        // number of records in the table
constexpr size_t HEADER_ENTRY_TABLE_SIZE = 12;  // size of the table in bytes

// ArchiveEntry: 23 + n bytes, n being the decoded name length. Offsets past the
// name are counted from the end of the name, 5 + n.
constexpr size_t ENTRY_NAME_LENGTH_CODE = 4;  // 1 byte, decoded by decode_name_length
constexpr size_t ENTRY_NAME = 5;              // n bytes, decoded by decode_name
// 2 bytes after the name are not examined.
constexpr size_t ENTRY_UNPACKED_SIZE = 2;  // size of the extracted file
constexpr size_t ENTRY_STORED_SIZE = 6;    // size of the data as stored
constexpr size_t ENTRY_DATA_OFFSET = 10;   // absolute file position of the data
// 4 bytes after the data offset are not examined.
constexpr size_t ENTRY_FIXED_SIZE = 23;  // record size without its name

// The format's length scramble: entry v holds v but for 12 swapped pairs. The
// table is its own inverse, so it both encodes and decodes.
extern const uint8_t NameLengthTable[256];
constexpr uint8_t NameKey = 0xA7;

// Decoded name length n (0-255) of a stored name_length_code.
inline uint8_t decode_name_length(uint8_t name_length_code) {
  return NameLengthTable[255 - name_length_code];
}

// The name_length_code that stores a name of length n.
inline uint8_t encode_name_length(uint8_t n) {
  return static_cast<uint8_t>(255 - NameLengthTable[n]);
}

// Decodes n name bytes in place: each byte b becomes ~b ^ NameKey. The rule is
// its own inverse, so the archive writer uses it to encode as well.
inline void decode_name(uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i] ^ NameKey);
}

inline uint32_t read_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void write_u32_le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_ARCHIVE_FORMAT_H_
