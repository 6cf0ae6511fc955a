// The bitmap reader on files built in code: geometry, stride and padding for every
// bit count, row order, palettes handed out and expanded, refused depths, and
// damaged or hostile headers, none of which may make it touch memory it does not own.
#include "codecs/bitmap_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/codecs/bmp_fixture.h"
#include "tests/support/test_support.h"

namespace codecs_test {
namespace {

using codecs::READ_EXPAND_PALETTE;
using codecs::READ_REJECT_16BIT;
using codecs::READ_REJECT_24BIT;
using codecs::READ_REJECT_32BIT;
using codecs::READ_REJECT_8BIT;
using testing::Eq;
using testing::ExitedWithCode;

// What a caller's palette buffer still holds when the reader has not written to it: 256 entries of
// 4 bytes, all filler. Tests compare against the whole string, or append its tail to the entries
// they expect, so a single stray byte written past the last entry shows up.
const std::string UNTOUCHED_PALETTE(1024, ReadResult::UNTOUCHED_BYTE);

// Adding 3 and clearing the two low bits rounds a row up to a multiple of 4 bytes. Five 24-bit
// pixels take 15 bytes: 15 + 3 = 18, which becomes 16. With 0 bytes per pixel the result is 0,
// which is what the tests expect for depths below 8 bits.
uint32_t stride_of(uint32_t width, uint32_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 3) & ~3u;
}

// The expanded picture: each index byte of each row (bottom row first) replaced by
// the first three bytes of its palette entry, or by zeros past the palette's end.
std::string expand(const std::string& rows, uint32_t width, uint32_t height, uint32_t stride,
                   const std::string& palette) {
  std::string out;
  for (uint32_t r = 0; r < height; ++r) {
    // Stops at the width and not at the stride, so padding bytes are never looked up and the
    // result has no padding of its own: a row of 5 indices is stored in 8 bytes and expands to 15.
    for (uint32_t j = 0; j < width; ++j) {
      // Without the cast, a platform with signed char would turn index 0xFF into -1 and then into
      // a huge offset. With it, 0xFF gives 255 * 4 = 1020, the last entry of a full palette.
      const size_t entry = static_cast<uint8_t>(rows[r * stride + j]) * 4;
      out += entry < palette.size() ? palette.substr(entry, 3) : std::string(3, '\0');
    }
  }
  return out;
}

// Each picture is stored in both row orders and must come back as the same bytes, so one expected
// string, bottom_up, serves both files. The widths include multiples of 4 and values on either
// side of them, which gives rows with and without padding at the whole-byte depths.
TEST(BitmapReader, GeometryStridePaddingAndRowOrderForEveryBitCount) {
  testing_support::TempDir dir;
  for (uint16_t bits : {0, 1, 4, 8, 16, 24, 32}) {
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u}) {
      for (uint32_t height : {1u, 3u}) {
        for (bool top_down : {false, true}) {
          SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(width) + " x " +
                       std::to_string(height) + (top_down ? ", top-down" : ", bottom-up"));
          // Integer division leaves 0 for 0, 1 and 4 bits. The stride, the length and the pixels
          // expected below are then all zero or empty, although width and height are still
          // reported.
          const uint32_t bpp = bits / 8;
          const uint32_t stride = stride_of(width, bpp);
          // Sub-byte files still carry pixel bytes; the reader sees none of them.
          const uint32_t file_stride = bpp == 0 ? 4 : stride;
          const std::string bottom_up = patterned_rows(file_stride, height, bits);
          BmpSpec spec;
          spec.width = static_cast<int32_t>(width);
          // A negative height marks a file whose top row comes first; the reader must report the
          // height without its sign.
          spec.height = top_down ? -static_cast<int32_t>(height) : static_cast<int32_t>(height);
          spec.bit_count = bits;
          // The shallow depths get palettes too, of 1, 2 and 16 entries for 0, 1 and 4 bits. The
          // checks at the end of the loop require that the reader hands out none of them.
          if (bits <= 8) spec.palette = patterned_palette(bits == 8 ? 256 : 1u << bits);
          spec.pixels = top_down ? reversed_rows(bottom_up, file_stride) : bottom_up;

          ReadResult got = read_bmp_bytes(dir.path, build_bmp(spec), 0);
          EXPECT_EQ(got.status, 0);
          EXPECT_EQ(got.width, width);
          EXPECT_EQ(got.height, height);
          EXPECT_EQ(got.bytes_per_pixel, static_cast<int32_t>(bpp));
          EXPECT_EQ(got.stride, static_cast<int32_t>(stride));
          // The length counts padding: 5 pixels of 24 bits in 3 rows make 16 * 3 = 48 bytes, not
          // 45.
          EXPECT_EQ(got.length, static_cast<int32_t>(stride * height));
          // Row 0 is the bottom row, padding bytes included, whatever the file's order.
          EXPECT_EQ(got.pixels, bpp == 0 ? "" : bottom_up);
          // Only an 8-bit image fills in the palette and its count. For the other depths both must
          // keep the filler the fixture put there, which tells "not written" apart from "written
          // as zero".
          if (bits == 8) {
            EXPECT_EQ(got.palette_count, 256);
            EXPECT_EQ(got.palette, spec.palette);
          } else {
            EXPECT_EQ(got.palette_count, ReadResult::UNTOUCHED_COUNT);
            EXPECT_EQ(got.palette, UNTOUCHED_PALETTE);
          }
        }
      }
    }
  }
}

TEST(BitmapReader, PalettesOf16And256EntriesHandedOutOrExpanded) {
  testing_support::TempDir dir;
  for (uint32_t clr_used : {16u, 256u, 0u}) {
    for (uint32_t width : {1u, 3u, 4u, 5u}) {
      for (bool top_down : {false, true}) {
        SCOPED_TRACE("biClrUsed " + std::to_string(clr_used) + ", width " + std::to_string(width) +
                     (top_down ? ", top-down" : ", bottom-up"));
        const uint32_t height = 3;
        // A biClrUsed of 0 in an 8-bit file stands for the full 256 entries, so that file carries,
        // and the reader must report, 256.
        const uint32_t count = clr_used == 0 ? 256 : clr_used;
        const uint32_t stride = stride_of(width, 1);
        // Indices run over all byte values, so with 16 entries most lie past the palette.
        const std::string bottom_up = patterned_rows(stride, height, 5);
        BmpSpec spec;
        spec.width = static_cast<int32_t>(width);
        spec.height = top_down ? -static_cast<int32_t>(height) : static_cast<int32_t>(height);
        spec.bit_count = 8;
        spec.clr_used = clr_used;
        spec.palette = patterned_palette(count);
        spec.pixels = top_down ? reversed_rows(bottom_up, stride) : bottom_up;
        // Both reads below take these same bytes, so any difference between the two results comes
        // from the flag alone.
        const std::string file = build_bmp(spec);

        ReadResult indexed = read_bmp_bytes(dir.path, file, 0);
        EXPECT_EQ(indexed.bytes_per_pixel, 1);
        EXPECT_EQ(indexed.stride, static_cast<int32_t>(stride));
        EXPECT_EQ(indexed.pixels, bottom_up);
        EXPECT_EQ(indexed.palette_count, static_cast<int32_t>(count));
        // Only count entries are copied; the rest of the caller's buffer is left alone.
        EXPECT_EQ(indexed.palette, spec.palette + UNTOUCHED_PALETTE.substr(count * 4));

        // The rows are put bottom-first before they are expanded, so the expansion
        // of a top-down file is bottom-first as well.
        ReadResult expanded = read_bmp_bytes(dir.path, file, READ_EXPAND_PALETTE);
        EXPECT_EQ(expanded.bytes_per_pixel, 3);
        // Expanded rows are packed without padding: width 5 gives a stride of 15, where a 24-bit
        // file of that width would have 16.
        EXPECT_EQ(expanded.stride, static_cast<int32_t>(width * 3));
        EXPECT_EQ(expanded.length, static_cast<int32_t>(width * 3 * height));
        EXPECT_EQ(expanded.pixels, expand(bottom_up, width, height, stride, spec.palette));
        // Once the colours are in the pixels no palette is handed out, so the count and the buffer
        // both keep their filler.
        EXPECT_EQ(expanded.palette_count, ReadResult::UNTOUCHED_COUNT);
        EXPECT_EQ(expanded.palette, UNTOUCHED_PALETTE);
      }
    }
  }
}

TEST(BitmapReader, SixteenEntryPaletteExpandsHigherIndicesToZeros) {
  testing_support::TempDir dir;
  BmpSpec spec;
  spec.width = 4;
  spec.height = 1;
  spec.bit_count = 8;
  spec.clr_used = 16;
  spec.palette = patterned_palette(16);
  // Four one-byte indices fill a 4-byte row exactly, so there is no padding. The palette is 16 * 4
  // = 64 bytes: index 0x0f starts at byte 60 and is the last one inside, 0x10 starts at 64 and is
  // the first one outside, 0xff is far outside and 0x01 starts at byte 4. The result is three
  // colour bytes, six zeros and three colour bytes.
  spec.pixels = std::string("\x0f\x10\xff\x01", 4);
  ReadResult got = read_bmp_bytes(dir.path, build_bmp(spec), READ_EXPAND_PALETTE);
  EXPECT_EQ(got.pixels,
            spec.palette.substr(15 * 4, 3) + std::string(6, '\0') + spec.palette.substr(4, 3));
}

TEST(BitmapReader, NullPaletteLeavesTheCountAlone) {
  testing_support::TempDir dir;
  BmpSpec spec;
  spec.width = 5;
  spec.height = 2;
  spec.bit_count = 8;
  spec.palette = patterned_palette(256);
  // Five one-byte pixels are padded to 8 bytes, hence the row length used here and the stride
  // checked below.
  spec.pixels = patterned_rows(8, 2);
  // Both palette arguments are null: a write through either would crash here.
  ReadResult got = read_bmp_bytes(dir.path, build_bmp(spec), 0, /*with_palette=*/false);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.stride, 8);
  EXPECT_EQ(got.pixels, spec.pixels);
}

TEST(BitmapReader, SpecialGeometry) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    BmpSpec spec;
    uint32_t flags;
    uint32_t width, height;
    int32_t bytes_per_pixel, stride;
    std::string pixels;
  };
  // 24 bytes, enough for the largest case, two 12-byte rows. Smaller images take a prefix of it,
  // and the cases with a zero dimension keep all of it in the file to show that none of it is
  // returned.
  const std::string rows = patterned_rows(12, 2);
  // The inner braces give width, height, bit count, info header size, biClrUsed, palette and
  // pixels, in that order. The stride follows from width and depth even when there are no rows:
  // height 0 at 5 pixels of 24 bits still reports 16, and 15 when an 8-bit image is expanded. For
  // the odd depths, 12 / 8 = 1, 31 / 8 = 3 and 64 / 8 = 8 bytes per pixel.
  std::vector<Case> cases = {
      // The width's sign means nothing: no row is mirrored.
      {"a negative width", {-3, 2, 24, 40, 0, "", rows}, 0, 3, 2, 3, 12, rows},
      {"height 0", {5, 0, 24, 40, 0, "", rows}, 0, 5, 0, 3, 16, ""},
      {"height 0, expanded",
       {5, 0, 8, 40, 0, patterned_palette(256), rows},
       READ_EXPAND_PALETTE,
       5,
       0,
       3,
       15,
       ""},
      {"width 0", {0, 4, 32, 40, 0, "", rows}, 0, 0, 4, 4, 0, ""},
      // Bit counts that are not multiples of 8 are cut down to whole bytes.
      {"a 12-bit count",
       {3, 2, 12, 40, 0, patterned_palette(256), rows.substr(0, 8)},
       0,
       3,
       2,
       1,
       4,
       rows.substr(0, 8)},
      {"a 31-bit count",
       {3, 1, 31, 40, 0, "", rows.substr(0, 12)},
       0,
       3,
       1,
       3,
       12,
       rows.substr(0, 12)},
      {"a 64-bit count",
       {1, 1, 64, 40, 0, "", rows.substr(0, 8)},
       0,
       1,
       1,
       8,
       8,
       rows.substr(0, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult got = read_bmp_bytes(dir.path, build_bmp(c.spec), c.flags);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.bytes_per_pixel, c.bytes_per_pixel);
    EXPECT_EQ(got.stride, c.stride);
    EXPECT_EQ(got.length, static_cast<int32_t>(c.pixels.size()));
    EXPECT_EQ(got.pixels, c.pixels);
  }
}

TEST(BitmapReader, PixelArrayMayStartInsideTheHeaders) {
  testing_support::TempDir dir;
  BmpSpec spec;
  spec.width = 2;
  spec.height = 2;
  spec.off_bits = 0;  // the pixel array is the file from its first byte
  spec.pixels = patterned_rows(8, 2);
  const std::string file = build_bmp(spec);
  // The expected pixels are the file's own first 16 bytes, two 8-byte rows of header data. The
  // offset is taken literally, not moved up to the end of the headers.
  EXPECT_EQ(read_bmp_bytes(dir.path, file, 0).pixels, file.substr(0, 16));
  // Offset 50 is 4 short of the 54 bytes that a 14-byte file header and a 40-byte info header
  // occupy, so the pixel array straddles the boundary.
  spec.off_bits = 50;
  const std::string moved = build_bmp(spec);
  EXPECT_EQ(read_bmp_bytes(dir.path, moved, 0).pixels, moved.substr(50, 16));
}

TEST(BitmapReader, OnlyFlagBitsZeroToFourCount) {
  testing_support::TempDir dir;
  BmpSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.bit_count = 8;
  spec.palette = patterned_palette(256);
  spec.pixels = patterned_rows(4, 2);
  const std::string file = build_bmp(spec);
  ReadResult plain = read_bmp_bytes(dir.path, file, 0);
  // Every bit except the lowest five. Had one of these acted as a refusal the run would have ended
  // here, and had one acted as the expansion the next check would see 3 bytes per pixel.
  ReadResult high = read_bmp_bytes(dir.path, file, 0xFFFFFFE0u);
  EXPECT_EQ(high.bytes_per_pixel, 1);
  EXPECT_EQ(high.pixels, plain.pixels);
  EXPECT_EQ(high.palette, plain.palette);
}

TEST(BitmapReaderDeathTest, RefusedDepthsEndTheRunWithOneLine) {
  testing_support::TempDir dir;
  struct Case {
    uint16_t bits;
    uint32_t flags;
  };
  const std::vector<Case> refused = {
      {8, READ_REJECT_8BIT},
      {16, READ_REJECT_16BIT},
      {24, READ_REJECT_24BIT},
      {32, READ_REJECT_32BIT},
      {24, READ_REJECT_8BIT | READ_REJECT_24BIT},
      // Refusal comes before expansion.
      {8, READ_REJECT_8BIT | READ_EXPAND_PALETTE},
      {32, 0xFFFFFFFFu},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, flags " + std::to_string(c.flags));
    BmpSpec spec;
    spec.width = 2;
    spec.height = 2;
    spec.bit_count = c.bits;
    const std::string path = dir / "deep.bmp";
    testing_support::write_file(path, build_bmp(spec));
    // The matcher is applied to everything the child process writes to stderr, so Eq demands
    // exactly this one line, with the path first and nothing before or after it.
    EXPECT_EXIT(read_bmp_file(path, c.flags), ExitedWithCode(255),
                Eq(path + ": Unsupported color depth (" + std::to_string(c.bits) + "-bit)\n"));
  }
}

TEST(BitmapReader, DepthsTheFlagsDoNotNameAreRead) {
  testing_support::TempDir dir;
  const uint32_t all_refusals =
      READ_REJECT_8BIT | READ_REJECT_16BIT | READ_REJECT_24BIT | READ_REJECT_32BIT;
  struct Case {
    uint16_t bits;
    uint32_t flags;
  };
  // The first four pair a depth with a refusal of another depth; the rest set every refusal for
  // depths that no flag names. The 12-bit case shows that the bit count itself is compared: its
  // pixels are cut down to 1 byte, like 8-bit ones, yet READ_REJECT_8BIT does not stop it.
  const std::vector<Case> accepted = {
      {24, READ_REJECT_32BIT}, {8, READ_REJECT_16BIT}, {16, READ_REJECT_8BIT},
      {32, READ_REJECT_24BIT}, {4, all_refusals},      {1, all_refusals},
      {0, all_refusals},       {12, all_refusals},     {48, all_refusals},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(std::to_string(c.bits) + "-bit, flags " + std::to_string(c.flags));
    BmpSpec spec;
    spec.width = 2;
    spec.height = 1;
    spec.bit_count = c.bits;
    // One row of the deepest case, 2 pixels of 48 bits, takes exactly these 12 bytes; the other
    // depths use fewer.
    spec.pixels = patterned_rows(12, 1);
    ReadResult got = read_bmp_bytes(dir.path, build_bmp(spec), c.flags);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.bytes_per_pixel, c.bits / 8);
  }
}

TEST(BitmapReaderDeathTest, AFileThatCannotBeOpenedEndsTheRun) {
  testing_support::TempDir dir;
  // The parent directory does not exist either, so the open fails with the system error quoted in
  // the message.
  const std::string path = dir / "missing/image.bmp";
  EXPECT_EXIT(read_bmp_file(path, 0), ExitedWithCode(255),
              Eq("Could not open " + path + " (No such file or directory)\n"));
}

TEST(BitmapReaderDeathTest, ADirectoryCannotBeRead) {
  testing_support::TempDir dir;
  // A directory can be opened for reading on Linux and only the read itself fails, so this reaches
  // the read error and not the open error above.
  EXPECT_EXIT(read_bmp_file(dir.path, 0), ExitedWithCode(255),
              Eq("Could not read " + dir.path + " (Is a directory)\n"));
}

// Headers that are wrong in one way each; the reader must stay inside its
// buffers and yield what is stated.
TEST(BitmapReader, HostileHeadersStayInsideTheBuffers) {
  testing_support::TempDir dir;
  // Longer than the 256 entries a reader may use, so entries past the limit really exist in the
  // file and would be noticed if they were copied.
  const std::string palette300 = patterned_palette(300);
  const std::string rows = patterned_rows(4, 2, 9);
  struct Case {
    const char* what;
    std::string file;
    uint32_t flags;
    int32_t palette_count;
    std::string palette;  // expected palette buffer
    std::string pixels;
  };
  // Builds a 3 x 2 image of 8 bits, whose rows are 4 bytes each with padding, and leaves open only
  // what the cases vary: the claimed palette size, the claimed header size and the palette.
  auto eight_bit = [&](uint32_t clr_used, uint32_t info_size, std::string palette) {
    BmpSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.bit_count = 8;
    spec.clr_used = clr_used;
    spec.info_size = info_size;
    spec.palette = std::move(palette);
    spec.pixels = rows;
    return spec;
  };
  const std::string p16 = patterned_palette(16);
  // In the cases with too many entries the rows must still come back intact, so their position
  // cannot be worked out from the count after it is cut to 256.
  const std::vector<Case> cases = {
      // More palette entries than the table holds: the first 256 are used.
      {"biClrUsed 300", build_bmp(eight_bit(300, 40, palette300)), 0, 256,
       palette300.substr(0, 1024), rows},
      {"biClrUsed 0xFFFFFFFF", build_bmp(eight_bit(0xFFFFFFFF, 40, palette300)), 0, 256,
       palette300.substr(0, 1024), rows},
      {"biClrUsed 300, expanded", build_bmp(eight_bit(300, 40, palette300)), READ_EXPAND_PALETTE,
       ReadResult::UNTOUCHED_COUNT, UNTOUCHED_PALETTE,
       expand(rows, 3, 2, 4, palette300.substr(0, 1024))},
      // A 124-byte info header puts the palette at 138, not 54.
      {"a version 5 info header", build_bmp(eight_bit(16, 124, p16)), 0, 16,
       p16 + UNTOUCHED_PALETTE.substr(64), rows},
      {"a version 4 info header", build_bmp(eight_bit(16, 108, p16)), 0, 16,
       p16 + UNTOUCHED_PALETTE.substr(64), rows},
      // An info header that claims to be short is still taken as 40 bytes.
      {"biSize 12", build_bmp(eight_bit(16, 12, p16)), 0, 16, p16 + UNTOUCHED_PALETTE.substr(64),
       rows},
      {"biSize 0", build_bmp(eight_bit(16, 0, p16)), 0, 16, p16 + UNTOUCHED_PALETTE.substr(64),
       rows},
      // The palette would lie past the end of the file: it reads as zeros.
      {"biSize 0xFFFFFFF0",
       [&] {
         std::string file = build_bmp(eight_bit(16, 40, p16));
         // Patches biSize in the finished file, so the real palette stays at 54 and must not be
         // the one returned. The claimed position is 14 + 0xFFFFFFF0 = 0xFFFFFFFE; reading 64
         // bytes from there in 32-bit arithmetic would wrap round to the start of the file.
         set_u32(&file, 14, 0xFFFFFFF0);
         return file;
       }(),
       0, 16, std::string(64, '\0') + UNTOUCHED_PALETTE.substr(64), rows},
      {"bfOffBits past the end",
       [&] {
         std::string file = build_bmp(eight_bit(16, 40, p16));
         // Patches bfOffBits only. The palette is located without it and is still read correctly,
         // while both 4-byte rows come back as zeros.
         set_u32(&file, 10, 0xFFFFFFF0);
         return file;
       }(),
       0, 16, p16 + UNTOUCHED_PALETTE.substr(64), std::string(8, '\0')},
      {"the file ends inside the pixel rows",
       [&] {
         std::string file = build_bmp(eight_bit(16, 40, p16));
         // Of the 8 pixel bytes 3 remain; the missing 5 read as zeros and the status is still 0.
         return file.substr(0, file.size() - 5);
       }(),
       0, 16, p16 + UNTOUCHED_PALETTE.substr(64), rows.substr(0, 3) + std::string(5, '\0')},
      {"the file ends inside the palette", build_bmp(eight_bit(16, 40, p16)).substr(0, 54 + 10), 0,
       16, p16.substr(0, 10) + std::string(54, '\0') + UNTOUCHED_PALETTE.substr(64),
       std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult got = read_bmp_bytes(dir.path, c.file, c.flags);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.palette_count, c.palette_count);
    EXPECT_EQ(got.palette, c.palette);
    EXPECT_EQ(got.pixels, c.pixels);
  }
}

TEST(BitmapReader, AnEmptyFileReadsAsAllZeroHeaders) {
  testing_support::TempDir dir;
  // A bit count of zero is not 8, so the expansion flag has no effect and bytes per pixel stays 0
  // instead of becoming 3.
  ReadResult got = read_bmp_bytes(dir.path, "", READ_EXPAND_PALETTE);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.width, 0u);
  EXPECT_EQ(got.height, 0u);
  EXPECT_EQ(got.bytes_per_pixel, 0);
  EXPECT_EQ(got.stride, 0);
  EXPECT_EQ(got.length, 0);
}

// Cut anywhere, a file reads exactly as the same file with its missing tail made of
// zeros: nothing of the reader's own memory shows through.
TEST(BitmapReader, EveryTruncationReadsAsZeros) {
  testing_support::TempDir dir;
  BmpSpec palette_image;
  palette_image.width = 5;
  palette_image.height = 3;
  palette_image.bit_count = 8;
  palette_image.clr_used = 16;
  palette_image.palette = patterned_palette(16);
  palette_image.pixels = patterned_rows(8, 3);
  // The second image adds the reordering of rows, which must also work when one of them is partly
  // or wholly missing.
  BmpSpec top_down;
  top_down.width = 3;
  top_down.height = -2;
  top_down.pixels = patterned_rows(12, 2);
  for (const BmpSpec& spec : {palette_image, top_down}) {
    const std::string file = build_bmp(spec);
    // The bounds take in both the empty file and the complete one.
    for (size_t n = 0; n <= file.size(); ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(file.size()));
      const std::string cut = file.substr(0, n);
      const std::string padded = cut + std::string(file.size() - n, '\0');
      for (uint32_t flags : {0u, READ_EXPAND_PALETTE}) {
        // The padded copy supplies the expected values because a cut inside the headers changes
        // the geometry itself. With the height -2 stored from byte 22 as FE FF FF FF, a cut at 23
        // leaves FE 00 00 00, a height of 254.
        ReadResult a = read_bmp_bytes(dir.path, cut, flags);
        ReadResult b = read_bmp_bytes(dir.path, padded, flags);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.bytes_per_pixel, b.bytes_per_pixel);
        EXPECT_EQ(a.stride, b.stride);
        EXPECT_EQ(a.pixels, b.pixels);
        EXPECT_EQ(a.palette_count, b.palette_count);
        EXPECT_EQ(a.palette, b.palette);
      }
    }
  }
}

TEST(BitmapReaderDeathTest, SizesBeyondThirtyOneBitsAreRefusedBeforeAllocating) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    int32_t width, height;
    uint16_t bits;
    uint32_t flags;
    const char* message;
  };
  // Several of these would slip through 32-bit arithmetic. 0x40000 pixels of 4 bytes times 0x4000
  // rows is 2^34, which wraps to 0, as does a 4-byte row times 2^31 rows. INT32_MIN has no
  // positive counterpart in 32 signed bits, yet the message must show 2147483648. The 64-bit row
  // is 2^31 bytes, one more than the limit. The last image fits as stored, at 2^30 bytes, and
  // exceeds the limit only when expanded to 3 * 2^30.
  const std::vector<Case> cases = {
      {"one row too long", 0x7FFFFFFF, 1, 24, 0, "(2147483647 x 1 pixels, 24-bit)"},
      {"rows times height", 0x40000, 0x4000, 32, 0, "(262144 x 16384 pixels, 32-bit)"},
      {"the most negative height", 1, INT32_MIN, 8, 0, "(1 x 2147483648 pixels, 8-bit)"},
      {"the most negative width", INT32_MIN, 1, 8, 0, "(2147483648 x 1 pixels, 8-bit)"},
      {"a 64-bit row", 0x10000000, 1, 64, 0, "(268435456 x 1 pixels, 64-bit)"},
      // Only the expansion would be too large; without it the image has no rows.
      {"an expanded row", 0x30000000, 0, 8, READ_EXPAND_PALETTE, "(805306368 x 0 pixels, 8-bit)"},
      {"an expanded image", 0x10000, 0x4000, 8, READ_EXPAND_PALETTE,
       "(65536 x 16384 pixels, 8-bit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No pixels are set, so the refusal has to come from the header values alone.
    BmpSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.bit_count = c.bits;
    const std::string path = dir / "huge.bmp";
    testing_support::write_file(path, build_bmp(spec));
    EXPECT_EXIT(read_bmp_file(path, c.flags), ExitedWithCode(255),
                Eq(path + ": image too large " + c.message + "\n"));
  }
}

TEST(BitmapReader, HugeDimensionsWithoutPixelBytesAreNotRefused) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    int32_t width, height;
    uint16_t bits;
    uint32_t flags;
  };
  // The limit applies to the computed sizes, not to the dimensions. 0x1FFFFFFF pixels of 4 bytes
  // give a stride of 0x7FFFFFFC, the largest multiple of 4 below 2^31; one more pixel would reach
  // 2^31. The last three cases have zero-byte rows, so a loop that visited each row to swap or
  // expand it would not give a wrong answer but would make the test crawl.
  const std::vector<Case> cases = {
      {"4 bits per pixel", 0x7FFFFFFF, 0x7FFFFFFF, 4, 0},
      {"no rows", 0x7FFFFFFC, 0, 8, 0},
      {"the largest buffer", 0x1FFFFFFF, 0, 32, 0},
      // Billions of empty rows, top row first or expanded, are no work at all.
      {"2^31 empty rows, top row first", 1, INT32_MIN, 1, 0},
      {"2^31 - 1 empty rows, expanded", 0, 0x7FFFFFFF, 8, READ_EXPAND_PALETTE},
      {"2^31 - 1 empty rows of 0 pixels, top row first", 0, -0x7FFFFFFF, 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.bit_count = c.bits;
    ReadResult got = read_bmp_bytes(dir.path, build_bmp(spec), c.flags);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.length, 0);
  }
}

}  // namespace
}  // namespace codecs_test
