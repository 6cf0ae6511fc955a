// Fuzzes read_bitmap on a fuzzed file with fuzzed flags: the first input byte is
// the flags, the rest the file. The reader ends the process on a refused depth or
// an image too large for its 31-bit sizes, so those inputs are passed over here
// (a run that exits anyway is libFuzzer's finding); every other result must hand
// out a buffer of the size it reports, and a palette of at most 256 entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/bitmap_reader.h"
#include "codecs/bmp_format.h"
#include "fuzz/scratch.h"

namespace {

// Larger images are correct to read but slow to fuzz. Rows are counted as well as
// bytes: an image of rows without bytes (under 8 bits per pixel) is still walked
// row by row when it is stored top row first.
constexpr uint64_t MAX_PIXEL_BYTES = 1 << 20;
constexpr uint64_t MAX_ROWS = 1 << 16;

std::string scratch;

uint32_t magnitude(uint32_t field) {
  int32_t value = static_cast<int32_t>(field);
  return value < 0 ? 0u - field : field;
}

// True when the reader would go on past its refusals within the size limit.
bool readable(uint32_t flags, const uint8_t* file, size_t size) {
  using codecs::read_le;
  const uint32_t bits = read_le(file, size, codecs::BI_BIT_COUNT, 2);
  const uint32_t rejected =
      (bits == 8 ? codecs::READ_REJECT_8BIT : 0) | (bits == 16 ? codecs::READ_REJECT_16BIT : 0) |
      (bits == 24 ? codecs::READ_REJECT_24BIT : 0) | (bits == 32 ? codecs::READ_REJECT_32BIT : 0);
  if (flags & rejected) return false;
  const uint64_t width = magnitude(read_le(file, size, codecs::BI_WIDTH, 4));
  const uint64_t height = magnitude(read_le(file, size, codecs::BI_HEIGHT, 4));
  const uint64_t stride = (width * (bits / 8) + 3) & ~uint64_t{3};
  // A row too long is refused even when there are no rows.
  return height <= MAX_ROWS && stride <= MAX_PIXEL_BYTES && stride * height <= MAX_PIXEL_BYTES &&
         width * 3 <= MAX_PIXEL_BYTES && width * 3 * height <= MAX_PIXEL_BYTES;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = fuzz::make_scratch_directory() + "/image.bmp";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  // Bit 7 is spread over the upper bits, which the reader must ignore.
  const uint32_t flags = data[0] | (data[0] & 0x80 ? 0xFFFFFF00u : 0);
  if (!readable(flags, data + 1, size - 1)) return -1;
  fuzz::write_whole_file(scratch, data + 1, size - 1);

  uint8_t* pixels = nullptr;
  int32_t length = -1, bytes_per_pixel = -1, stride = -1, palette_count = -1;
  uint32_t width = 0, height = 0;
  std::unique_ptr<uint8_t[]> palette_buffer(new uint8_t[codecs::PALETTE_TABLE_SIZE]);
  uint8_t* palette = palette_buffer.get();
  codecs::read_bitmap(scratch, &pixels, &length, &width, &height, &bytes_per_pixel, &stride, flags,
                      &palette_count, &palette);
  std::unique_ptr<uint8_t[]> owned(pixels);

  if (length < 0 || stride < 0 || static_cast<uint64_t>(stride) * height != uint64_t(length) ||
      static_cast<uint64_t>(width) * bytes_per_pixel > static_cast<uint64_t>(stride) ||
      palette != palette_buffer.get() || palette_count > 256 ||
      (palette_count >= 0 && bytes_per_pixel != 1)) {
    std::abort();
  }
  // The whole buffer is copied, so one shorter than reported is caught.
  std::vector<uint8_t> copy(pixels, pixels + length);
  return 0;
}
