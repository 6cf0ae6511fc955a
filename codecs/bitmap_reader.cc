#include "codecs/bitmap_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/bmp_format.h"
#include "platform/file.h"

namespace codecs {

namespace {

// The most that the signed 32-bit *stride and *length can report.
constexpr uint64_t MAX_BUFFER_SIZE = 0x7FFFFFFF;

[[noreturn]] void fail_with_error(const char* format, const std::string& path, int error) {
  std::fprintf(stderr, format, path.c_str(), platform::error_text(error));
  std::exit(-1);
}

// Reads n bytes at offset into buffer; whatever lies past the end of the file
// becomes zero. Fails only on a read error, with errno set.
bool read_or_zero(int fd, uint64_t offset, uint8_t* buffer, size_t n) {
  size_t got = 0;
  if (!platform::read_at(fd, offset, buffer, n, &got)) return false;
  std::memset(buffer + got, 0, n - got);
  return true;
}

uint32_t magnitude(int32_t value) {
  // Negated in unsigned arithmetic, so that INT32_MIN gives 2^31 and not an overflow.
  return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

bool refused(uint32_t flags, uint32_t bit_count) {
  return ((flags & READ_REJECT_8BIT) && bit_count == 8) ||
         ((flags & READ_REJECT_16BIT) && bit_count == 16) ||
         ((flags & READ_REJECT_24BIT) && bit_count == 24) ||
         ((flags & READ_REJECT_32BIT) && bit_count == 32);
}

}  // namespace

int read_bitmap(const std::string& path, uint8_t** pixels, int32_t* length, uint32_t* width,
                uint32_t* height, int32_t* bytes_per_pixel, int32_t* stride, uint32_t flags,
                int32_t* palette_count, uint8_t** palette) {
  int fd = platform::open_for_reading(path.c_str());
  if (fd < 0) fail_with_error("Could not open %s (%s)\n", path, errno);

  uint8_t headers[BMP_HEADERS_SIZE];
  size_t header_bytes = 0;
  if (!platform::read_at(fd, 0, headers, sizeof headers, &header_bytes)) {
    fail_with_error("Could not read %s (%s)\n", path, errno);
  }
  const uint32_t bit_count = read_le(headers, header_bytes, BI_BIT_COUNT, 2);
  if (refused(flags, bit_count)) {
    std::fprintf(stderr, "%s: Unsupported color depth (%d-bit)\n", path.c_str(),
                 static_cast<int>(bit_count));
    std::exit(-1);
  }

  const int32_t file_height = static_cast<int32_t>(read_le(headers, header_bytes, BI_HEIGHT, 4));
  const uint32_t w = magnitude(static_cast<int32_t>(read_le(headers, header_bytes, BI_WIDTH, 4)));
  const uint32_t h = magnitude(file_height);
  const uint32_t bpp = bit_count / 8;
  const bool expand = bpp == 1 && (flags & READ_EXPAND_PALETTE);

  // Every size is checked in 64 bits before anything is allocated; the order of
  // the tests keeps each product within 64 bits.
  const uint64_t row_stride = (static_cast<uint64_t>(w) * bpp + 3) & ~uint64_t{3};
  const uint64_t expanded_stride = static_cast<uint64_t>(w) * 3;
  if (row_stride > MAX_BUFFER_SIZE || row_stride * h > MAX_BUFFER_SIZE ||
      (expand && (expanded_stride > MAX_BUFFER_SIZE || expanded_stride * h > MAX_BUFFER_SIZE))) {
    std::fprintf(stderr, "%s: image too large (%u x %u pixels, %u-bit)\n", path.c_str(), w, h,
                 bit_count);
    std::exit(-1);
  }
  const uint32_t buffer_length = static_cast<uint32_t>(row_stride * h);

  uint8_t table[PALETTE_TABLE_SIZE] = {};
  uint32_t count = 0;
  if (bpp == 1) {
    const uint32_t used = read_le(headers, header_bytes, BI_CLR_USED, 4);
    count = used == 0 || used > PALETTE_ENTRIES ? PALETTE_ENTRIES : used;
    // The palette follows the info header. The 40-byte header puts it at 54; the
    // newer headers (108 or 124 bytes) say how long they are, and so where it is.
    const uint32_t info_size = read_le(headers, header_bytes, BI_SIZE, 4);
    const uint64_t palette_at =
        BMP_FILE_HEADER_SIZE +
        static_cast<uint64_t>(info_size > BMP_INFO_HEADER_SIZE ? info_size : BMP_INFO_HEADER_SIZE);
    if (!read_or_zero(fd, palette_at, table, count * PALETTE_ENTRY_SIZE)) {
      fail_with_error("Could not read %s (%s)\n", path, errno);
    }
  }

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_length]);
  if (!read_or_zero(fd, read_le(headers, header_bytes, BF_OFF_BITS, 4), buffer.get(),
                    buffer_length)) {
    const int error = errno;
    buffer.reset();
    fail_with_error("Could not read %s (%s)\n", path, error);
  }

  // An empty buffer has nothing to reorder or expand, however many rows of
  // nothing the header claims; looping over them would only take time.
  if (file_height < 0 && buffer_length != 0) {
    std::unique_ptr<uint8_t[]> upright(new uint8_t[buffer_length]);
    for (uint32_t i = 0; i < h; ++i) {
      std::memcpy(upright.get() + i * row_stride, buffer.get() + (h - 1 - i) * row_stride,
                  row_stride);
    }
    buffer = std::move(upright);
  }

  uint32_t out_bpp = bpp;
  uint32_t out_stride = static_cast<uint32_t>(row_stride);
  uint32_t out_length = buffer_length;
  if (expand) {
    const uint32_t new_stride = static_cast<uint32_t>(expanded_stride);
    std::unique_ptr<uint8_t[]> expanded(new uint8_t[static_cast<size_t>(new_stride) * h]);
    for (uint32_t r = 0; new_stride != 0 && r < h; ++r) {
      const uint8_t* in = buffer.get() + r * row_stride;
      uint8_t* out = expanded.get() + static_cast<size_t>(r) * new_stride;
      for (uint32_t j = 0; j < w; ++j) {
        // An index is a byte, so it always lands inside the 256-entry table; the
        // entries past the file's count are zero.
        const uint8_t* entry = table + in[j] * PALETTE_ENTRY_SIZE;
        out[3 * j] = entry[0];
        out[3 * j + 1] = entry[1];
        out[3 * j + 2] = entry[2];
      }
    }
    buffer = std::move(expanded);
    out_bpp = 3;
    out_stride = new_stride;
    out_length = new_stride * h;
  } else if (bpp == 1 && palette != nullptr) {
    *palette_count = static_cast<int32_t>(count);
    std::memcpy(*palette, table, count * PALETTE_ENTRY_SIZE);
  }

  *pixels = buffer.release();
  *length = static_cast<int32_t>(out_length);
  *width = w;
  *height = h;
  *bytes_per_pixel = static_cast<int32_t>(out_bpp);
  *stride = static_cast<int32_t>(out_stride);
  return platform::close_file(fd) ? 0 : -1;
}

}  // namespace codecs
