#include "codecs/bitmap_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/bmp_format.h"
#include "platform/file.h"

namespace codecs {

namespace {

constexpr uint64_t MAX_FILE_SIZE = 0xFFFFFFFF;  // what bfSize can hold

[[noreturn]] void fail_with_error(const char* format, const std::string& path, int error) {
  std::fprintf(stderr, format, path.c_str(), platform::error_text(error));
  std::exit(-1);
}

void reverse_bytes(uint8_t* bytes, size_t n) { std::reverse(bytes, bytes + n); }

void fill_headers(uint8_t* headers, uint32_t file_size, uint32_t pixel_offset, uint32_t width,
                  uint32_t height, uint32_t bytes_per_pixel) {
  std::memset(headers, 0, BMP_HEADERS_SIZE);
  headers[BF_TYPE] = 'B';
  headers[BF_TYPE + 1] = 'M';
  write_le(headers, BF_SIZE, 4, file_size);
  write_le(headers, BF_OFF_BITS, 4, pixel_offset);
  write_le(headers, BI_SIZE, 4, BMP_INFO_HEADER_SIZE);
  write_le(headers, BI_WIDTH, 4, width);
  write_le(headers, BI_HEIGHT, 4, height);  // never negated: the file is bottom row first
  write_le(headers, BI_PLANES, 2, 1);
  write_le(headers, BI_BIT_COUNT, 2, 8 * bytes_per_pixel);
  // Compression, image size, resolution and both colour counts stay 0; a 0 colour
  // count is written even when fewer than 256 entries follow.
}

}  // namespace

int write_bitmap(const std::string& path, const uint8_t* pixels, uint32_t length, uint32_t width,
                 uint32_t height, uint32_t bytes_per_pixel, uint32_t palette_count,
                 const uint8_t* palette, uint32_t flags) {
  const bool flip = flags & WRITE_FLIP_ROWS;
  const bool swap_red_blue = (flags & WRITE_SWAP_RED_BLUE) && bytes_per_pixel >= 3;
  const bool packed = flags & WRITE_PACKED_ROWS;
  const bool reverse = flags & WRITE_REVERSE_BYTES;
  const bool convert = flip || packed || reverse || swap_red_blue;

  uint8_t table[PALETTE_TABLE_SIZE];
  for (size_t i = 0; i < PALETTE_ENTRIES; ++i) {
    uint8_t* entry = table + i * PALETTE_ENTRY_SIZE;
    entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
    entry[3] = 0;
  }
  uint32_t palette_bytes = 0;
  if (bytes_per_pixel == 1) {
    // The table holds 256 entries; a larger count is taken as the whole table.
    const uint32_t entries =
        palette_count == 0 || palette_count > PALETTE_ENTRIES ? PALETTE_ENTRIES : palette_count;
    palette_bytes = entries * PALETTE_ENTRY_SIZE;
    if (palette != nullptr) std::memcpy(table, palette, palette_bytes);
  }
  if (reverse) {
    // All 256 entries, so the grey ones past the caller's count turn too.
    for (size_t i = 0; i < PALETTE_ENTRIES; ++i) {
      reverse_bytes(table + i * PALETTE_ENTRY_SIZE, PALETTE_ENTRY_SIZE);
    }
  }

  // Sizes in 64 bits: width * bytes_per_pixel and stride * height may pass 32.
  const uint64_t row_bytes = static_cast<uint64_t>(width) * bytes_per_pixel;
  const uint64_t stride = (row_bytes + 3) & ~uint64_t{3};
  const uint64_t step = packed ? row_bytes : stride;
  bool too_large = false;
  uint64_t block_size = length;
  if (convert) {
    too_large = height != 0 && stride > MAX_FILE_SIZE;
    block_size = too_large ? 0 : stride * height;
  }
  const uint64_t file_size = BMP_HEADERS_SIZE + palette_bytes + block_size;
  if (too_large || file_size > MAX_FILE_SIZE) {
    std::fprintf(stderr, "%s: image too large (%u x %u pixels, %u bytes per pixel)\n", path.c_str(),
                 width, height, bytes_per_pixel);
    std::exit(-1);
  }

  std::unique_ptr<uint8_t[]> copy;
  // Rows of no bytes need no copying, however many of them or however wide, so a
  // 0 stride or pixel size skips the loops instead of spinning through them.
  if (convert) {
    copy.reset(new uint8_t[block_size]);
    const uint64_t rows = stride == 0 ? 0 : height;
    const uint64_t columns = bytes_per_pixel == 0 ? 0 : width;
    // Each pixel is touched from its own first byte, so nothing past the row's
    // pixel bytes changes, whatever the pixel size.
    const size_t reversed = std::min<uint32_t>(bytes_per_pixel, 4);
    for (uint64_t r = 0; r < rows; ++r) {
      uint8_t* row = copy.get() + (flip ? height - 1 - r : r) * stride;
      // The caller's buffer is `length` bytes; a row that reaches past it is
      // completed with zeros rather than read from beyond it.
      const uint64_t from = r * step;
      const uint64_t available = from < length ? std::min<uint64_t>(step, length - from) : 0;
      if (available != 0) std::memcpy(row, pixels + from, available);
      std::memset(row + available, 0, stride - available);
      if (reverse) {
        for (uint64_t j = 0; j < columns; ++j) reverse_bytes(row + j * bytes_per_pixel, reversed);
      }
      if (swap_red_blue) {
        for (uint64_t j = 0; j < columns; ++j)
          std::swap(row[j * bytes_per_pixel], row[j * bytes_per_pixel + 2]);
      }
    }
  }
  const uint8_t* block = convert ? copy.get() : pixels;

  uint8_t headers[BMP_HEADERS_SIZE];
  fill_headers(headers, static_cast<uint32_t>(file_size),
               static_cast<uint32_t>(BMP_HEADERS_SIZE + palette_bytes), width, height,
               bytes_per_pixel);

  int fd = platform::create_for_writing(path.c_str());
  if (fd < 0) {
    const int error = errno;
    copy.reset();
    fail_with_error("Could not open %s (%s)\n", path, error);
  }
  if (!platform::write_all(fd, headers, BMP_FILE_HEADER_SIZE) ||
      !platform::write_all(fd, headers + BMP_FILE_HEADER_SIZE, BMP_INFO_HEADER_SIZE) ||
      !platform::write_all(fd, table, palette_bytes) ||
      !platform::write_all(fd, block, static_cast<size_t>(block_size))) {
    const int error = errno;
    copy.reset();
    fail_with_error("Could not write %s (%s)\n", path, error);
  }
  copy.reset();
  return platform::close_file(fd) ? 0 : -1;
}

}  // namespace codecs
