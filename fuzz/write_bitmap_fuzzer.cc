// Fuzzes write_bitmap with fuzzed geometry, flags and palette count: the first 16
// input bytes choose them, the rest fill the pixels. The pixel and palette buffers
// are exactly as large as the writer's callers must make them, so any read past
// them is caught; the file must then be as large as its header says, and its
// pixel bytes those of a plain model of the conversions.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/bitmap_writer.h"
#include "codecs/bmp_format.h"
#include "fuzz/scratch.h"

namespace {

// Images whose converted copy would be larger are passed over, as slow to fuzz.
constexpr uint64_t MAX_PIXEL_BYTES = 256 << 10;

std::string scratch;

// The file row d of a converted image, as the flags describe it; the pad bytes
// are left out, since nothing gives them a meaning.
std::string expected_row(const std::vector<uint8_t>& source, uint64_t r, uint64_t step,
                         uint32_t width, uint32_t bpp, uint32_t flags) {
  std::string row(static_cast<size_t>(width) * bpp, '\0');
  for (size_t i = 0; i < row.size() && r * step + i < source.size(); ++i) {
    row[i] = static_cast<char>(source[r * step + i]);
  }
  for (size_t j = 0; j < width; ++j) {
    char* pixel = &row[j * bpp];
    if (flags & codecs::WRITE_REVERSE_BYTES) std::reverse(pixel, pixel + std::min(bpp, 4u));
    if ((flags & codecs::WRITE_SWAP_RED_BLUE) && bpp >= 3) std::swap(pixel[0], pixel[2]);
  }
  return row;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = fuzz::make_scratch_directory() + "/image.bmp";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return -1;
  using codecs::read_le;
  const uint32_t width = read_le(data, size, 0, 4);
  const uint32_t height = read_le(data, size, 4, 2);
  const uint32_t bpp = data[6] % 9;
  const uint32_t flags = data[7] | read_le(data, size, 8, 2) << 16;  // bits 4 to 31 ignored
  const uint32_t palette_count = read_le(data, size, 10, 2) % 320;
  const bool with_palette = data[12] & 1;
  const uint32_t length = read_le(data, size, 13, 3);
  const bool convert = (flags & 0xD) || ((flags & 2) && bpp >= 3);
  const uint64_t row_bytes = uint64_t{width} * bpp;
  const uint64_t stride = (row_bytes + 3) & ~uint64_t{3};
  const uint64_t step = (flags & codecs::WRITE_PACKED_ROWS) ? row_bytes : stride;
  // Pixels are counted as well as bytes: with 0 bytes per pixel a wide image has
  // no bytes but still a loop over its pixels.
  if (stride * height > MAX_PIXEL_BYTES || uint64_t{width} * height > MAX_PIXEL_BYTES ||
      (!convert && length > MAX_PIXEL_BYTES)) {
    return -1;
  }

  // With a conversion the caller gives height rows a step apart, else length bytes;
  // length is passed as fuzzed either way.
  std::vector<uint8_t> pixels(convert ? step * height : length);
  for (size_t i = 0; i < pixels.size() && size > 16; i += size - 16) {
    std::memcpy(&pixels[i], data + 16, std::min(size - 16, pixels.size() - i));
  }
  const size_t palette_bytes = palette_count == 0 ? 1024 : 4 * palette_count;
  std::unique_ptr<uint8_t[]> palette(new uint8_t[palette_bytes]);
  for (size_t i = 0; i < palette_bytes; ++i) palette[i] = static_cast<uint8_t>(i * 7);
  codecs::write_bitmap(scratch, pixels.data(), length, width, height, bpp, palette_count,
                       with_palette ? palette.get() : nullptr, flags);

  const std::string contents = fuzz::read_whole_file(scratch);
  const std::vector<uint8_t> file(contents.begin(), contents.end());
  const size_t pixel_offset = read_le(file.data(), file.size(), codecs::BF_OFF_BITS, 4);
  const uint64_t written_palette = bpp == 1 ? std::min<size_t>(palette_bytes, 1024) : 0;
  const uint64_t block = convert ? stride * height : length;
  if (file.size() != read_le(file.data(), file.size(), codecs::BF_SIZE, 4) ||
      pixel_offset != codecs::BMP_HEADERS_SIZE + written_palette ||
      file.size() != pixel_offset + block) {
    std::abort();
  }
  for (size_t i = 0; i < written_palette; ++i) {
    const size_t entry = i / 4, byte = i % 4;
    const size_t from = (flags & codecs::WRITE_REVERSE_BYTES) ? entry * 4 + 3 - byte : i;
    const uint8_t grey = from % 4 == 3 ? 0 : static_cast<uint8_t>(entry);
    if (file[codecs::BMP_HEADERS_SIZE + i] != (with_palette ? palette[from] : grey)) std::abort();
  }
  // The rows are compared only where length covers the source rows: below that the
  // writer reads zeros past length, where a caller may expect its rows.
  for (uint64_t r = 0; convert && length >= pixels.size() && r < height; ++r) {
    const uint64_t d = (flags & codecs::WRITE_FLIP_ROWS) ? height - 1 - r : r;
    std::string want = expected_row(pixels, r, step, width, bpp, flags);
    if (want.compare(0, want.size(),
                     reinterpret_cast<const char*>(&file[pixel_offset + d * stride]),
                     want.size()) != 0) {
      std::abort();
    }
  }
  if (!convert && !std::equal(pixels.begin(), pixels.end(), file.begin() + pixel_offset)) {
    std::abort();
  }
  return 0;
}
