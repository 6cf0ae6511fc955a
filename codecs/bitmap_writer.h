// The bitmap writer: stores one image held in memory as an uncompressed BMP file,
// converting rows on the way when flags ask for it. The caller's pixels and palette
// are only read; the converted copy belongs to the call. It refuses an image whose
// file would exceed the format's 32-bit size, and ends the process on that, as on a
// file it cannot open or write.
#ifndef TARNVOLE_CODECS_BITMAP_WRITER_H_
#define TARNVOLE_CODECS_BITMAP_WRITER_H_

#include <cstdint>
#include <string>

namespace codecs {

// Flags of write_bitmap. Bits 4 to 31 are ignored.
// Source row r becomes row height - 1 - r of the file, for callers whose first row
// is the top one.
constexpr uint32_t WRITE_FLIP_ROWS = 0x01;
// Exchange bytes 0 and 2 of every pixel, for red-first callers; honoured only with 3
// or more bytes per pixel.
constexpr uint32_t WRITE_SWAP_RED_BLUE = 0x02;
// Source rows lie width * bytes_per_pixel bytes apart; the file's rows are padded.
constexpr uint32_t WRITE_PACKED_ROWS = 0x04;
// Reverse the 4 bytes of every palette entry, and the first min(bytes_per_pixel, 4)
// bytes of every pixel: 4-byte pixels a, b, c, d become d, c, b, a; 3-byte pixels
// a, b, c become c, b, a; 2-byte pixels a, b become b, a; 1-byte pixels stay.
constexpr uint32_t WRITE_REVERSE_BYTES = 0x08;

// Writes path (created, or truncated when it exists) as a BMP of width x height
// pixels of bytes_per_pixel bytes, bottom row first, with a palette of
// palette_count entries (0 or more than 256: 256) when bytes_per_pixel is 1, taken
// from palette or, where palette is null, from a grey ramp.
//
// Any flag but a red/blue swap on pixels of 1 or 2 bytes makes a converted copy of
// height rows, each the row bytes rounded up to a multiple of 4; the source rows
// are read from the first `length` bytes of pixels, and what lies past them reads as
// zero, as do the pad bytes of packed rows. Without a conversion exactly `length`
// bytes of pixels are written unchanged.
//
// Failures print one line on stderr and exit(-1): "Could not open %s (%s)\n" and
// "Could not write %s (%s)\n" with the system's reason, and "%s: image too large
// (%u x %u pixels, %u bytes per pixel)\n" when the file would pass 2^32 - 1 bytes.
// A failed allocation throws std::bad_alloc, which is not caught.
//
// Returns 0, or -1 when closing the file failed.
int write_bitmap(const std::string& path, const uint8_t* pixels, uint32_t length, uint32_t width,
                 uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
                 const uint8_t* palette, uint32_t flags);

// The type of an image writer in the codec registry.
typedef int (*ImageWriteFn)(const std::string& path, const uint8_t* pixels, uint32_t length,
                            uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                            uint32_t palette_count, const uint8_t* palette, uint32_t flags);

}  // namespace codecs

#endif  // TARNVOLE_CODECS_BITMAP_WRITER_H_
