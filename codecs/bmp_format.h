// Byte layout of a Windows bitmap file as the codecs read and write it: the 14-byte
// file header, the 40-byte info header and the palette of 4-byte entries. Every
// integer is little-endian; offsets are from the start of the file. The fields not
// named here (type, size and reserved words, planes, compression, image size,
// resolution, important colours) are written by the writer and never read.
#ifndef TARNVOLE_CODECS_BMP_FORMAT_H_
#define TARNVOLE_CODECS_BMP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace codecs {

// File header (BITMAPFILEHEADER).
constexpr size_t BMP_FILE_HEADER_SIZE = 14;
constexpr size_t BF_TYPE = 0;       // 2 bytes, "BM"; written, never tested
constexpr size_t BF_SIZE = 2;       // 4 bytes, size of the whole file
constexpr size_t BF_OFF_BITS = 10;  // 4 bytes, file position of the pixel array

// Info header (BITMAPINFOHEADER), right after the file header.
constexpr size_t BMP_INFO_HEADER_SIZE = 40;
constexpr size_t BI_SIZE = 14;              // 4 bytes, size of the info header
constexpr size_t BI_WIDTH = 18;             // 4 bytes, signed
constexpr size_t BI_HEIGHT = 22;            // 4 bytes, signed; below zero: top row first
constexpr size_t BI_PLANES = 26;            // 2 bytes, always 1 when written
constexpr size_t BI_BIT_COUNT = 28;         // 2 bytes, bits per pixel
constexpr size_t BI_COMPRESSION = 30;       // 4 bytes, 0 for uncompressed
constexpr size_t BI_SIZE_IMAGE = 34;        // 4 bytes
constexpr size_t BI_X_PELS_PER_METER = 38;  // 4 bytes
constexpr size_t BI_Y_PELS_PER_METER = 42;  // 4 bytes
constexpr size_t BI_CLR_USED = 46;          // 4 bytes, palette entries; 0 means 256
constexpr size_t BI_CLR_IMPORTANT = 50;     // 4 bytes

constexpr size_t BMP_HEADERS_SIZE = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE;  // 54

// PaletteTable: blue, green, red, reserved per entry (RGBQUAD).
constexpr size_t PALETTE_ENTRIES = 256;
constexpr size_t PALETTE_ENTRY_SIZE = 4;
constexpr size_t PALETTE_TABLE_SIZE = PALETTE_ENTRIES * PALETTE_ENTRY_SIZE;  // 1024

// The unsigned little-endian value of `width` bytes (at most 4) at offset in the
// first `size` bytes of data. Bytes at or past `size` count as zero, so a header
// that its file cut short reads as if the missing bytes were zero, never as
// whatever memory lies beyond what was read.
inline uint32_t read_le(const uint8_t* data, size_t size, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width && i < 4; ++i) {
    if (offset + i < size) value |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  }
  return value;
}

// Stores the low `width` bytes (at most 4) of value at offset, little-endian.
inline void write_le(uint8_t* data, size_t offset, size_t width, uint32_t value) {
  for (size_t i = 0; i < width && i < 4; ++i) {
    data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace codecs

#endif  // TARNVOLE_CODECS_BMP_FORMAT_H_
