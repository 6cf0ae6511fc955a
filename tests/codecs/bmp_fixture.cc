/*
 * Builds BMP files as byte strings, makes recognisable pixel and palette bytes, and runs the
 * reader on files. build_bmp fills its headers through the setters; the getters undo the same
 * low-byte-first encoding. read_bmp_bytes saves a string to disk and hands over to read_bmp_file,
 * which calls the codec and copies its results into a ReadResult.
 */
#include "tests/codecs/bmp_fixture.h"

#include <algorithm>

#include "codecs/bitmap_reader.h"
#include "tests/support/test_support.h"

namespace codecs_test {

// Overwrites bytes in place without a bounds check, so the string must already reach past offset +
// 1.
void set_u16(std::string* bytes, size_t offset, uint16_t value) {
  for (size_t i = 0; i < 2; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

void set_u32(std::string* bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

uint16_t get_u16(const std::string& bytes, size_t offset) {
  // The casts to uint8_t stop a byte such as 0xFF from being sign-extended to -1 and setting the
  // upper bits, where char is signed.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                               static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

uint32_t get_u32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

std::string build_bmp(const BmpSpec& spec) {
  // Never fewer than 54 zeroed bytes, even for a smaller info_size, because the last field set
  // below ends at byte 50.
  std::string file(14 + std::max<uint32_t>(spec.info_size, 40), '\0');
  const size_t pixels_at = file.size() + spec.palette.size();
  file[0] = 'B';
  file[1] = 'M';
  set_u32(&file, 2, static_cast<uint32_t>(pixels_at + spec.pixels.size()));
  set_u32(
      &file, 10,
      static_cast<uint32_t>(spec.off_bits < 0 ? pixels_at : static_cast<size_t>(spec.off_bits)));
  set_u32(&file, 14, spec.info_size);
  set_u32(&file, 18, static_cast<uint32_t>(spec.width));
  set_u32(&file, 22, static_cast<uint32_t>(spec.height));
  set_u16(&file, 26, 1);
  set_u16(&file, 28, spec.bit_count);
  set_u32(&file, 46, spec.clr_used);
  return file + spec.palette + spec.pixels;
}

std::string patterned_rows(uint32_t stride, uint32_t rows, uint8_t seed) {
  std::string bytes;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t i = 0; i < stride; ++i) bytes += static_cast<char>(r * 37 + i * 11 + seed);
  }
  return bytes;
}

std::string reversed_rows(const std::string& rows, uint32_t stride) {
  std::string out;
  // Walks back from the end one stride at a time. A remainder shorter than a stride, at the front,
  // is dropped, and a stride of 0 gives an empty string instead of an endless loop.
  for (size_t at = rows.size(); stride != 0 && at >= stride; at -= stride) {
    out += rows.substr(at - stride, stride);
  }
  return out;
}

std::string patterned_palette(uint32_t count) {
  std::string bytes;
  for (uint32_t i = 0; i < count; ++i) {
    bytes += static_cast<char>(i);
    bytes += static_cast<char>(255 - i);
    bytes += static_cast<char>(i * 7 + 3);
    bytes += static_cast<char>(i ^ 0x5A);
  }
  return bytes;
}

ReadResult read_bmp_file(const std::string& path, uint32_t flags, bool with_palette) {
  ReadResult result;
  result.palette.assign(1024, ReadResult::UNTOUCHED_BYTE);
  uint8_t* pixels = nullptr;
  // Points into the result's own string, so the reader fills it directly and bytes it leaves alone
  // keep the sentinel.
  uint8_t* palette = reinterpret_cast<uint8_t*>(&result.palette[0]);
  result.status = codecs::read_bitmap(path, &pixels, &result.length, &result.width, &result.height,
                                      &result.bytes_per_pixel, &result.stride, flags,
                                      with_palette ? &result.palette_count : nullptr,
                                      with_palette ? &palette : nullptr);
  if (result.length > 0) result.pixels.assign(reinterpret_cast<char*>(pixels), result.length);
  // The pixel array belongs to the caller after the read. If none was set, the pointer is still
  // null and delete[] does nothing.
  delete[] pixels;
  return result;
}

ReadResult read_bmp_bytes(const std::string& dir, const std::string& bytes, uint32_t flags,
                          bool with_palette) {
  const std::string path = dir + "/image.bmp";
  testing_support::write_file(path, bytes);
  return read_bmp_file(path, flags, with_palette);
}

}  // namespace codecs_test
