// The bitmap writer, checked byte for byte: the headers it fills, the palette table,
// each conversion flag alone and together, packed and padded rows, empty images,
// and the failures that end the run. Every call reads the caller's bytes from
// buffers of exactly the size passed, so the sanitizers see any read past them.
#include "codecs/bitmap_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/codecs/bmp_fixture.h"
#include "tests/support/test_support.h"

namespace codecs_test {
namespace {

using codecs::WRITE_FLIP_ROWS;
using codecs::WRITE_PACKED_ROWS;
using codecs::WRITE_REVERSE_BYTES;
using codecs::WRITE_SWAP_RED_BLUE;
using testing::Eq;
using testing::ExitedWithCode;

// Holds the arguments of one write_bitmap call as plain values. The defaults describe 3-byte
// pixels with no palette and no flags, so a test sets the size, the pixels and whatever it is
// about.
struct WriteArgs {
  std::string pixels;   // the caller's buffer
  // Wider than the writer's 32-bit length, so that -1 can't collide with a real one: tests here
  // pass lengths up to 0xFFFFFFF0.
  int64_t length = -1;  // -1: the buffer's size
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 3;
  uint32_t palette_count = 0;
  // Kept apart from palette so that a test can pass a non-null pointer to an empty table, where
  // reading even one entry would be out of bounds.
  bool has_palette = false;
  std::string palette;
  uint32_t flags = 0;
};

// A std::string keeps a terminating null and perhaps spare capacity behind its bytes, which would
// hide a read just past the end. A heap array of the exact size has neither. For an empty string,
// new[] still gives a non-null pointer, but none of its bytes may be read.
std::unique_ptr<uint8_t[]> exact_copy(const std::string& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

// Runs the writer on exact copies of both buffers, then compares the copies with the originals, so
// a conversion done in place in the caller's memory fails the test. In the death tests the process
// ends inside write_bitmap and the comparisons are not reached.
int call_writer(const std::string& path, const WriteArgs& a) {
  std::unique_ptr<uint8_t[]> pixels = exact_copy(a.pixels);
  std::unique_ptr<uint8_t[]> palette = exact_copy(a.palette);
  // Only a negative length falls back to the buffer's size. An explicit one, 0 included, is passed
  // on even when it disagrees with the buffer.
  const int status = codecs::write_bitmap(
      path, pixels.get(), a.length < 0 ? a.pixels.size() : static_cast<uint32_t>(a.length), a.width,
      a.height, a.bytes_per_pixel, a.palette_count, a.has_palette ? palette.get() : nullptr,
      a.flags);
  EXPECT_EQ(std::string(pixels.get(), pixels.get() + a.pixels.size()), a.pixels)
      << "the caller's pixels changed";
  EXPECT_EQ(std::string(palette.get(), palette.get() + a.palette.size()), a.palette)
      << "the caller's palette changed";
  return status;
}

// Writes into dir and returns the file's bytes.
std::string write_to(const testing_support::TempDir& dir, const WriteArgs& a) {
  const std::string path = dir / "out.bmp";
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and can't be used in a
  // function that returns a string.
  EXPECT_EQ(call_writer(path, a), 0);
  return testing_support::read_file(path);
}

uint32_t pixel_offset(const std::string& file) { return get_u32(file, 10); }
// The palette is whatever lies between the 54 header bytes (14 + 40) and the pixel offset, so a
// file without one gives an empty string. The offset must be at least 54, or the unsigned
// subtraction wraps.
std::string palette_of(const std::string& file) { return file.substr(54, pixel_offset(file) - 54); }
std::string block_of(const std::string& file) { return file.substr(pixel_offset(file)); }

// Entry i is i, i, i, 0: equal blue, green and red, then a zero reserved byte. Entry 255 is FF FF
// FF 00.
std::string grey_ramp(uint32_t entries) {
  std::string bytes;
  for (uint32_t i = 0; i < entries; ++i) bytes += std::string(3, static_cast<char>(i)) + '\0';
  return bytes;
}

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes, at which a
// string built from a plain literal would stop.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(BitmapWriter, WithoutFlagsTheFileIsTheHeadersAndTheCallersBytes) {
  testing_support::TempDir dir;
  WriteArgs a;
  // Three pixels of 3 bytes make 9, padded to a stride of 12, so the two rows take 24 bytes.
  a.width = 3;
  a.height = 2;
  a.pixels = patterned_rows(12, 2);
  const std::string file = write_to(dir, a);
  // Fatal on a mismatch, because the field reads below index into the file without a bounds check.
  ASSERT_EQ(file.size(), 54u + 24);
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(get_u32(file, 2), 54u + 24);  // bfSize
  EXPECT_EQ(get_u16(file, 6), 0u);        // bfReserved1
  EXPECT_EQ(get_u16(file, 8), 0u);        // bfReserved2
  EXPECT_EQ(get_u32(file, 10), 54u);      // bfOffBits
  EXPECT_EQ(get_u32(file, 14), 40u);      // biSize
  EXPECT_EQ(get_u32(file, 18), 3u);       // biWidth
  EXPECT_EQ(get_u32(file, 22), 2u);       // biHeight, never negated
  EXPECT_EQ(get_u16(file, 26), 1u);       // biPlanes
  EXPECT_EQ(get_u16(file, 28), 24u);      // biBitCount
  // These are the compression, image size, two resolution and two colour count fields. All stay 0,
  // the image size included, though the block holds 24 bytes.
  for (size_t field : {30, 34, 38, 42, 46, 50}) {
    EXPECT_EQ(get_u32(file, field), 0u) << "field at " << field;
  }
  EXPECT_EQ(file.substr(54), a.pixels);
}

// The lengths are chosen to disagree with the picture: 3 x 2 pixels of 3 bytes need 24 bytes, yet
// 31 or 5 are passed. With no conversion to do, the writer must go by length alone and neither
// cut, pad nor compute rows.
TEST(BitmapWriter, WithoutAConversionExactlyLengthBytesAreWritten) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel, width, height, flags, length;
  };
  const std::vector<Case> cases = {
      {"more bytes than the rows", 3, 3, 2, 0, 31},
      {"fewer bytes than the rows", 3, 3, 2, 0, 5},
      {"height 0", 3, 3, 0, 0, 7},
      // A red/blue swap is not honoured below 3 bytes, so it makes no copy.
      {"a swap with 1 byte per pixel", 1, 3, 2, WRITE_SWAP_RED_BLUE, 11},
      {"a swap with 2 bytes per pixel", 2, 3, 2, WRITE_SWAP_RED_BLUE, 19},
      // Only bits 0 to 3 are flags.
      {"every ignored flag bit", 4, 2, 2, 0xFFFFFFF0u, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArgs a;
    a.bytes_per_pixel = c.bytes_per_pixel;
    a.width = c.width;
    a.height = c.height;
    a.flags = c.flags;
    // One long row of exactly the case's length. Seed 3 makes the first byte nonzero, so it can't
    // pass for padding.
    a.pixels = patterned_rows(c.length, 1, 3);
    const std::string file = write_to(dir, a);
    // A palette count of 0 stands for the full table, 256 entries of 4 bytes. The 11-byte swap
    // case therefore has a size field of 54 + 1024 + 11 = 1089.
    const uint32_t palette_bytes = c.bytes_per_pixel == 1 ? 1024 : 0;
    EXPECT_EQ(get_u32(file, 2), 54 + palette_bytes + c.length);
    EXPECT_EQ(get_u16(file, 28), 8 * c.bytes_per_pixel);
    EXPECT_EQ(block_of(file), a.pixels);
  }
}

// Checks which entries reach the file, where they come from and in what byte order. The count sets
// the table's length up to 256, and the pixel offset moves with it: 16 entries take 64 bytes and
// put the pixels at 118.
TEST(BitmapWriter, PaletteTable) {
  testing_support::TempDir dir;
  const std::string given256 = patterned_palette(256);
  const std::string given16 = patterned_palette(16);
  // Takes its argument by value, so the given table stays as it was for the other cases. The first
  // patterned entry, 0 255 3 90, becomes 90 3 255 0.
  auto each_entry_reversed = [](std::string entries) {
    for (size_t i = 0; i < entries.size(); i += 4) {
      std::reverse(entries.begin() + i, entries.begin() + i + 4);
    }
    return entries;
  };
  // Spelled out instead of passed through the lambda, so this expectation doesn't depend on it.
  // The reserved zero now leads each entry: 5 5 5 0 turns into 0 5 5 5.
  std::string reversed_grey;
  for (int i = 0; i < 256; ++i) reversed_grey += bytes({0, i, i, i});
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel, palette_count;
    bool has_palette;
    std::string palette;
    uint32_t flags;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"count 0, no palette: the grey ramp", 1, 0, false, "", 0, grey_ramp(256)},
      {"count 16, no palette: 16 grey entries", 1, 16, false, "", 0, grey_ramp(16)},
      {"count 16 given", 1, 16, true, given16, 0, given16},
      {"count 0 given: 256 entries from the caller", 1, 0, true, given256, 0, given256},
      {"count 256 given", 1, 256, true, given256, 0, given256},
      {"count 1 given", 1, 1, true, given16.substr(0, 4), 0, given16.substr(0, 4)},
      // Past the table's 256 entries nothing is read or written.
      {"count 300", 1, 300, true, given256, 0, given256},
      {"count 0xFFFFFFFF", 1, 0xFFFFFFFF, true, given256, 0, given256},
      {"reversed grey ramp", 1, 0, false, "", WRITE_REVERSE_BYTES, reversed_grey},
      {"reversed given entries", 1, 0, true, given256, WRITE_REVERSE_BYTES,
       each_entry_reversed(given256)},
      {"reversed, 16 entries", 1, 16, true, given16, WRITE_REVERSE_BYTES,
       each_entry_reversed(given16)},
      // Only one-byte pixels have a palette; the arguments are not even read.
      {"3 bytes per pixel", 3, 16, true, "", 0, ""},
      {"2 bytes per pixel", 2, 0, true, "", 0, ""},
      {"4 bytes per pixel", 4, 256, true, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArgs a;
    a.bytes_per_pixel = c.bytes_per_pixel;
    a.width = 4;
    a.height = 2;
    a.palette_count = c.palette_count;
    a.has_palette = c.has_palette;
    a.palette = c.palette;
    a.flags = c.flags;
    // Four pixels of any size fill a multiple of 4 bytes, so the rows have no padding. Since
    // reversal is used only with 1-byte pixels here, the block must equal the source in every
    // case.
    a.pixels = patterned_rows(4 * c.bytes_per_pixel, 2);
    const std::string file = write_to(dir, a);
    EXPECT_EQ(palette_of(file), c.expected);
    EXPECT_EQ(pixel_offset(file), 54 + c.expected.size());
    EXPECT_EQ(get_u32(file, 2), 54 + c.expected.size() + a.pixels.size());
    EXPECT_EQ(get_u32(file, 46), 0u) << "biClrUsed stays 0";
    EXPECT_EQ(block_of(file), a.pixels);
  }
}

// The pixel block after each conversion, from source bytes small enough to state.
TEST(BitmapWriter, Conversions) {
  // Each case compares the whole block, pad bytes included, so a wrong stride shows as well as a
  // wrong pixel.
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel, width, height, flags;
    std::string source;
    std::string block;
  };
  // Twelve bytes are a multiple of 4, so this row is the same packed or padded.
  const std::string a3 = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // one row, 4 pixels
  // The combined cases fix the order of the steps: reversal comes before the swap. 1 2 3 4
  // reversed is 4 3 2 1, and swapping its first and third bytes gives 2 3 4 1; the other order
  // would give 4 1 2 3. On 3-byte pixels the two cancel out, so with all four flags only the flip
  // and the padding remain visible.
  const std::vector<Case> cases = {
      {"flip three rows", 1, 3, 3, WRITE_FLIP_ROWS, bytes({1, 2, 3, 90, 4, 5, 6, 91, 7, 8, 9, 92}),
       bytes({7, 8, 9, 92, 4, 5, 6, 91, 1, 2, 3, 90})},
      {"swap, 3 bytes", 3, 4, 1, WRITE_SWAP_RED_BLUE, a3,
       bytes({3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10})},
      {"swap, 4 bytes", 4, 2, 1, WRITE_SWAP_RED_BLUE, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       bytes({3, 2, 1, 4, 7, 6, 5, 8})},
      {"reverse, 4 bytes", 4, 2, 1, WRITE_REVERSE_BYTES, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       bytes({4, 3, 2, 1, 8, 7, 6, 5})},
      {"reverse and swap, 4 bytes", 4, 2, 1, WRITE_REVERSE_BYTES | WRITE_SWAP_RED_BLUE,
       bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({2, 3, 4, 1, 6, 7, 8, 5})},
      // Beyond 4 bytes only the first 4 of each pixel turn.
      {"reverse, 5 bytes", 5, 1, 1, WRITE_REVERSE_BYTES, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       bytes({4, 3, 2, 1, 5, 6, 7, 8})},
      // 2- and 3-byte pixels are each reversed within themselves; pad bytes stay.
      {"reverse, 3 bytes", 3, 4, 1, WRITE_REVERSE_BYTES, a3,
       bytes({3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10})},
      {"reverse, 3 bytes, padded row", 3, 1, 2, WRITE_REVERSE_BYTES,
       bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({3, 2, 1, 4, 7, 6, 5, 8})},
      {"reverse and swap, 3 bytes", 3, 4, 1, WRITE_REVERSE_BYTES | WRITE_SWAP_RED_BLUE, a3, a3},
      {"reverse, 2 bytes", 2, 3, 1, WRITE_REVERSE_BYTES, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       bytes({2, 1, 4, 3, 6, 5, 7, 8})},
      {"reverse, 1 byte", 1, 3, 2, WRITE_REVERSE_BYTES, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      // Packed source rows are padded with zeros in the file.
      {"packed, 3 bytes, width 5", 3, 5, 2, WRITE_PACKED_ROWS, patterned_rows(30, 1, 1),
       patterned_rows(30, 1, 1).substr(0, 15) + '\0' + patterned_rows(30, 1, 1).substr(15) + '\0'},
      {"packed, 1 byte, width 1", 1, 1, 3, WRITE_PACKED_ROWS, bytes({7, 8, 9}),
       bytes({7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0})},
      {"packed and flipped, 1 byte, width 2", 1, 2, 3, WRITE_PACKED_ROWS | WRITE_FLIP_ROWS,
       bytes({1, 2, 3, 4, 5, 6}), bytes({5, 6, 0, 0, 3, 4, 0, 0, 1, 2, 0, 0})},
      {"packed rows with no padding", 3, 4, 2, WRITE_PACKED_ROWS, a3 + a3, a3 + a3},
      // Not packed, the source's own pad bytes are copied.
      {"flip, 2 bytes, width 3", 2, 3, 2, WRITE_FLIP_ROWS,
       bytes({1, 2, 3, 4, 5, 6, 70, 71, 8, 9, 10, 11, 12, 13, 72, 73}),
       bytes({8, 9, 10, 11, 12, 13, 72, 73, 1, 2, 3, 4, 5, 6, 70, 71})},
      {"flip, packed, swap, reverse, 3 bytes", 3, 1, 2, 0xF, bytes({1, 2, 3, 4, 5, 6}),
       bytes({4, 5, 6, 0, 1, 2, 3, 0})},
      {"flip, packed, swap, reverse, 4 bytes", 4, 1, 2, 0xF, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       bytes({6, 7, 8, 5, 2, 3, 4, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArgs a;
    a.bytes_per_pixel = c.bytes_per_pixel;
    a.width = c.width;
    a.height = c.height;
    a.flags = c.flags;
    a.pixels = c.source;
    const std::string file = write_to(dir, a);
    EXPECT_EQ(block_of(file), c.block);
    EXPECT_EQ(get_u32(file, 2), file.size());
  }
}

// Once a conversion is asked for, the size of the block comes from the picture, height times
// stride, and length only limits how much of the source is read.
TEST(BitmapWriter, AConversionWritesHeightRowsOfStrideWhateverLengthSays) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel, width, height, flags;
    std::string source;
    // -1 passes the whole source. The case with 6 of 8 bytes shows that length is the limit, not
    // the buffer: bytes 7 and 8 exist, yet come out as zeros.
    int64_t length;
    std::string block;
  };
  // In the short buffer case the stride is 12 and the 10 bytes cover only part of the first row.
  // The flip puts the second row, missing entirely, in front: 12 zeros, then the 10 bytes, then 2
  // zeros to finish the row.
  const std::vector<Case> cases = {
      // Reversal turns nothing in 1-byte pixels but still goes through the copy.
      {"1 byte, reversed, buffer longer than the rows", 1, 3, 2, WRITE_REVERSE_BYTES,
       bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9}), -1, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"one row, flipped", 3, 1, 1, WRITE_FLIP_ROWS, bytes({1, 2, 3, 4, 5, 6}), -1,
       bytes({1, 2, 3, 4})},
      // A buffer shorter than the rows: the missing bytes are zeros, never read.
      {"a short buffer", 3, 3, 2, WRITE_FLIP_ROWS, patterned_rows(10, 1), -1,
       std::string(12, '\0') + patterned_rows(10, 1) + std::string(2, '\0')},
      {"an empty buffer", 4, 2, 2, WRITE_SWAP_RED_BLUE, "", -1, std::string(16, '\0')},
      {"length below the buffer", 1, 4, 2, WRITE_PACKED_ROWS, bytes({1, 2, 3, 4, 5, 6, 7, 8}), 6,
       bytes({1, 2, 3, 4, 5, 6, 0, 0})},
      {"height 0", 3, 3, 0, WRITE_FLIP_ROWS, bytes({1, 2, 3}), -1, ""},
      {"width 0", 3, 0, 5, WRITE_PACKED_ROWS, bytes({1, 2, 3}), -1, ""},
      {"0 bytes per pixel", 0, 9, 5, WRITE_REVERSE_BYTES, bytes({1, 2, 3}), -1, ""},
      // Rows of no bytes are no work, however many or however wide they are.
      {"0 bytes per pixel, 2^48 pixels", 0, 0xFFFFFFFF, 65536, WRITE_REVERSE_BYTES, "", -1, ""},
      {"width 0, 2^32 - 1 rows", 3, 0, 0xFFFFFFFF, WRITE_FLIP_ROWS, "", -1, ""},
      // No row is touched, so any width will do.
      {"height 0, a row too wide for the format", 4, 0x40000000, 0, WRITE_FLIP_ROWS, "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArgs a;
    a.bytes_per_pixel = c.bytes_per_pixel;
    a.width = c.width;
    a.height = c.height;
    a.flags = c.flags;
    a.pixels = c.source;
    a.length = c.length;
    const std::string file = write_to(dir, a);
    const size_t palette_bytes = c.bytes_per_pixel == 1 ? 1024 : 0;
    EXPECT_EQ(file.size(), 54 + palette_bytes + c.block.size());
    EXPECT_EQ(get_u32(file, 2), file.size());
    // The header repeats the caller's width and height even when the block is empty, so a 54-byte
    // file may claim 0xFFFFFFFF rows.
    EXPECT_EQ(get_u32(file, 18), c.width);
    EXPECT_EQ(get_u32(file, 22), c.height);
    EXPECT_EQ(block_of(file), c.block);
  }
}

TEST(BitmapWriter, AnExistingFileIsReplacedAndAMissingOneCreated) {
  testing_support::TempDir dir;
  const std::string path = dir / "picture.bmp";
  // Far longer than the new image, so a writer that overwrote without truncating would leave a
  // file of 5000 bytes instead of 58.
  testing_support::write_file(path, std::string(5000, 'x'));
  WriteArgs a;
  a.width = 1;
  a.height = 1;
  // One 3-byte pixel and its pad byte, which makes the 4 bytes behind the 54 of headers.
  a.pixels = bytes({1, 2, 3, 0});
  EXPECT_EQ(call_writer(path, a), 0);
  EXPECT_EQ(testing_support::read_file(path).size(), 58u);
  const std::string fresh = dir / "fresh.bmp";
  EXPECT_EQ(call_writer(fresh, a), 0);
  // Equal files show that nothing of the old content survives in the replaced one.
  EXPECT_EQ(testing_support::read_file(fresh), testing_support::read_file(path));
}

TEST(BitmapWriterDeathTest, AFileThatCannotBeOpenedEndsTheRun) {
  testing_support::TempDir dir;
  const std::string path = dir / "no-such-directory/out.bmp";
  WriteArgs a;
  a.width = 2;
  a.height = 2;
  a.flags = WRITE_FLIP_ROWS;  // so that a converted copy exists when the open fails
  a.pixels = patterned_rows(8, 2);
  // The call runs in a child process. Eq compares its entire stderr, so an extra line of output
  // fails the test too.
  EXPECT_EXIT(call_writer(path, a), ExitedWithCode(255),
              Eq("Could not open " + path + " (No such file or directory)\n"));
  // The parent can check this because the file system, unlike memory, is shared with the child.
  EXPECT_FALSE(testing_support::exists(path));
}

// On Linux, /dev/full opens normally and fails every write for lack of space. The image is only 70
// bytes, so a buffered writer may see the error only when it flushes; it must be reported even
// then.
TEST(BitmapWriterDeathTest, AFailedWriteEndsTheRun) {
  if (!testing_support::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Flags 0 writes the caller's bytes directly, while the flip writes a converted copy. Both must
  // report the failure.
  for (uint32_t flags : {0u, WRITE_FLIP_ROWS}) {
    WriteArgs a;
    a.width = 2;
    a.height = 2;
    a.flags = flags;
    a.pixels = patterned_rows(8, 2);
    EXPECT_EXIT(call_writer("/dev/full", a), ExitedWithCode(255),
                Eq("Could not write /dev/full (No space left on device)\n"));
  }
}

// The size field has 32 bits, so headers, palette and pixels together may not pass 0xFFFFFFFF. The
// sums must be made in a wider type, since several cases wrap to a small number in 32 bits.
TEST(BitmapWriterDeathTest, AFileBeyondFourGigabytesIsRefusedBeforeAllocating) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    uint32_t bytes_per_pixel, width, height, flags, length;
    const char* message;
  };
  // The first two cases both reach 2^32 pixel bytes: 4 x 0x40000000 in one row, and 0x4000 rows of
  // 0x40000. The length 0xFFFFFFF0 fits until the 54 header bytes are added. The last case is the
  // tightest: 0xFFFFFFFF - 1077 plus 54 plus 1024 is 2^32, one more than the field can hold.
  const std::vector<Case> cases = {
      {"one converted row", 4, 0x40000000, 1, WRITE_FLIP_ROWS, 0,
       "(1073741824 x 1 pixels, 4 bytes per pixel)"},
      {"converted rows", 4, 0x10000, 0x4000, WRITE_PACKED_ROWS, 0,
       "(65536 x 16384 pixels, 4 bytes per pixel)"},
      {"the widest row of the largest pixels", 0xFFFFFFFF, 0xFFFFFFFF, 1, WRITE_FLIP_ROWS, 0,
       "(4294967295 x 1 pixels, 4294967295 bytes per pixel)"},
      // The caller's length alone, unconverted, would pass the size field.
      {"a length near 4 GiB", 3, 1, 1, 0, 0xFFFFFFF0, "(1 x 1 pixels, 3 bytes per pixel)"},
      {"a length and a palette", 1, 1, 1, 0, 0xFFFFFFFF - 1077,
       "(1 x 1 pixels, 1 bytes per pixel)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArgs a;
    a.bytes_per_pixel = c.bytes_per_pixel;
    a.width = c.width;
    a.height = c.height;
    a.flags = c.flags;
    a.length = c.length;  // the buffer is empty: a refusal must come before any read
    const std::string path = dir / "huge.bmp";
    EXPECT_EXIT(call_writer(path, a), ExitedWithCode(255),
                Eq(path + ": image too large " + c.message + "\n"));
    // The refusal must also come before the file is opened, or an empty one would be left behind.
    EXPECT_FALSE(testing_support::exists(path));
  }
}

}  // namespace
}  // namespace codecs_test
