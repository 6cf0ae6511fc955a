// The bitmap reader: loads an uncompressed BMP file into a new pixel buffer, bottom
// row first, with its geometry and, for one byte per pixel, its palette. The pixel
// buffer passes to the caller; the palette is copied into the caller's buffer. It
// refuses only the colour depths the caller's flags name and images whose sizes do
// not fit 31 bits; either refusal, like a file it cannot open or read, ends the process.
#ifndef TARNVOLE_CODECS_BITMAP_READER_H_
#define TARNVOLE_CODECS_BITMAP_READER_H_

#include <cstdint>
#include <string>

namespace codecs {

// Flags of read_bitmap. Bits 5 to 31 are ignored.
constexpr uint32_t READ_REJECT_8BIT = 0x01;   // refuse a bit count of exactly 8
constexpr uint32_t READ_REJECT_16BIT = 0x02;  // refuse a bit count of exactly 16
constexpr uint32_t READ_REJECT_24BIT = 0x04;  // refuse a bit count of exactly 24
constexpr uint32_t READ_REJECT_32BIT = 0x08;  // refuse a bit count of exactly 32
// Expand one byte per pixel through the palette to 3 (blue, green, red), rows
// exactly width * 3 bytes long; no palette is handed out then.
constexpr uint32_t READ_EXPAND_PALETTE = 0x10;

// Reads the BMP file at path. On return *pixels holds a buffer of *length bytes,
// allocated with new[] and released by the caller with delete[]: *height rows of
// *stride bytes, row 0 the bottom row, each holding *width pixels of
// *bytes_per_pixel bytes as the file stores them (bit count / 8, so 0 below 8 bits)
// followed by the file's padding bytes. For one byte per pixel without
// READ_EXPAND_PALETTE, and a non-null palette, the file's palette entries (at most
// 256, 4 bytes each) are copied into the caller's 1024-byte buffer *palette and their
// count stored in *palette_count; otherwise neither is touched, and both may be null
// when palette is. What *pixels held before is overwritten, not released.
//
// Bytes that the file does not hold (it ends early, or the pixel array starts past
// its end) read as zero. A palette count above 256 is taken as 256. The palette is
// read right after the info header: from 54, or from 14 + biSize when a newer,
// larger info header stands there.
//
// Failures print one line on stderr and exit(-1): "Could not open %s (%s)\n" or
// "Could not read %s (%s)\n" with the system's reason, "%s: Unsupported color depth
// (%d-bit)\n" for a depth that flags refuse, and "%s: image too large (%u x %u
// pixels, %u-bit)\n" when a row, the buffer or the expanded buffer would exceed
// 2^31 - 1 bytes (the most that *stride and *length can hold). A failed allocation
// throws std::bad_alloc, which is not caught.
//
// Returns 0, or -1 when closing the file failed.
int read_bitmap(const std::string& path, uint8_t** pixels, int32_t* length, uint32_t* width,
                uint32_t* height, int32_t* bytes_per_pixel, int32_t* stride, uint32_t flags,
                int32_t* palette_count, uint8_t** palette);

// The type of an image reader in the codec registry.
typedef int (*ImageReadFn)(const std::string& path, uint8_t** pixels, int32_t* length,
                           uint32_t* width, uint32_t* height, int32_t* bytes_per_pixel,
                           int32_t* stride, uint32_t flags, int32_t* palette_count,
                           uint8_t** palette);

}  // namespace codecs

#endif  // TARNVOLE_CODECS_BITMAP_READER_H_
