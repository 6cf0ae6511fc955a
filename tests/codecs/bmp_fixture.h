// BMP files built in code for the codec tests, a decoder of the headers that the
// writer fills, and thin wrappers that run the codecs on temporary files and hand
// back every output as plain values.
#ifndef TARNVOLE_TESTS_CODECS_BMP_FIXTURE_H_
#define TARNVOLE_TESTS_CODECS_BMP_FIXTURE_H_

#include <cstdint>
#include <string>

namespace codecs_test {

// A file's fields as written; every default gives a sound 24-bit file once width,
// height and the bytes are set.
struct BmpSpec {
  int32_t width = 0;
  int32_t height = 0;  // below zero: top row first
  uint16_t bit_count = 24;
  uint32_t info_size = 40;  // biSize; this many info-header bytes are written
  uint32_t clr_used = 0;
  std::string palette;    // written right after the info header
  std::string pixels;     // written right after the palette
  int64_t off_bits = -1;  // bfOffBits; -1 points at the pixels
};

std::string build_bmp(const BmpSpec& spec);

// `rows` rows of `stride` bytes each, every byte a different value where it can be
// (row r, byte i: r * 37 + i * 11 + seed), so a misplaced byte shows.
std::string patterned_rows(uint32_t stride, uint32_t rows, uint8_t seed = 0);

// The same rows in the opposite order.
std::string reversed_rows(const std::string& rows, uint32_t stride);

// `count` palette entries of 4 bytes each, all different.
std::string patterned_palette(uint32_t count);

void set_u16(std::string* bytes, size_t offset, uint16_t value);
void set_u32(std::string* bytes, size_t offset, uint32_t value);
uint32_t get_u32(const std::string& bytes, size_t offset);
uint16_t get_u16(const std::string& bytes, size_t offset);

// Every output of one read_bitmap call. The out-arguments start as sentinels, so a
// test sees which ones the call left alone.
struct ReadResult {
  static constexpr int32_t UNTOUCHED_COUNT = -7;
  static constexpr char UNTOUCHED_BYTE = '\xEE';
  int status = 99;
  std::string pixels;
  int32_t length = -1;
  uint32_t width = 0xDEAD;
  uint32_t height = 0xDEAD;
  int32_t bytes_per_pixel = -1;
  int32_t stride = -1;
  int32_t palette_count = UNTOUCHED_COUNT;
  std::string palette;  // the caller's whole 1024-byte buffer after the call
};

// Reads path; with_palette false passes null for both palette arguments.
ReadResult read_bmp_file(const std::string& path, uint32_t flags, bool with_palette = true);

// Writes bytes to a file in dir and reads it back.
ReadResult read_bmp_bytes(const std::string& dir, const std::string& bytes, uint32_t flags,
                          bool with_palette = true);

}  // namespace codecs_test

#endif  // TARNVOLE_TESTS_CODECS_BMP_FIXTURE_H_
