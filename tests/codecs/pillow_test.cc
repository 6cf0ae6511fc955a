// Pillow, a BMP implementation from outside the project, is the judge of the format:
// it must open every file that write_bitmap writes and see the picture the caller
// meant, and read_bitmap must read the files that Pillow writes to the pixels that
// Pillow itself reports. Pillow runs as Debian's /usr/bin/python3 with python3-pil.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/bitmap_reader.h"
#include "codecs/bitmap_writer.h"
#include "tests/codecs/bmp_fixture.h"
#include "tests/support/test_support.h"

namespace codecs_test {
namespace {

const char* const PYTHON = "/usr/bin/python3";

bool pillow_available() {
  static const bool available =
      testing_support::run_program(PYTHON, {"python3", "-c", "import PIL"}).status == 0;
  return available;
}

const char* const PILLOW_MISSING =
    "/usr/bin/python3 cannot import PIL: install Debian's python3-pil to run the BMP format "
    "checks";

using Report = std::map<std::string, std::map<std::string, std::string>>;

// Runs the Pillow script and gathers its "file PATH" blocks of "key value" lines.
Report run_pillow(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", TARNVOLE_PILLOW_SCRIPT});
  testing_support::RunResult run = testing_support::run_program(PYTHON, args);
  EXPECT_EQ(run.status, 0) << run.err;
  Report report;
  std::istringstream lines(run.out);
  std::string line;
  std::string file;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "file") {
      file = value;
    } else {
      report[file][key] = value;
    }
  }
  return report;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// --- write_bitmap, judged by Pillow -------------------------------------------------

enum class PaletteChoice { GREY_RAMP, GIVEN_16, GIVEN_256, GREY_16 };

struct WrittenPicture {
  std::string path;
  std::string what;
  std::string mode;  // what Pillow should report
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgb;  // top row first, as Pillow reports it
};

uint8_t expand5(unsigned v) { return static_cast<uint8_t>(v * 255 / 31); }

// What the caller means by its bytes, given the flags: the picture as RGB, top row
// first. A file row is bottom-up; the caller's first row is the top one only when
// it asks for the flip.
std::string intended_rgb(const std::string& source, uint32_t width, uint32_t height, uint32_t bpp,
                         uint32_t flags, const std::string& table) {
  const uint32_t row_bytes = width * bpp;
  const uint32_t stride = (row_bytes + 3) & ~3u;
  const uint32_t step = (flags & codecs::WRITE_PACKED_ROWS) ? row_bytes : stride;
  std::string rgb;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t file_row = height - 1 - y;
    const uint32_t source_row =
        (flags & codecs::WRITE_FLIP_ROWS) ? height - 1 - file_row : file_row;
    for (uint32_t x = 0; x < width; ++x) {
      std::string p = source.substr(source_row * step + x * bpp, bpp);
      if (flags & codecs::WRITE_REVERSE_BYTES) {
        std::reverse(p.begin(), p.begin() + std::min(bpp, 4u));
      }
      if ((flags & codecs::WRITE_SWAP_RED_BLUE) && bpp >= 3) std::swap(p[0], p[2]);
      const auto b = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
      if (bpp == 1) {
        const std::string entry = table.substr(b(0) * 4, 4);  // blue, green, red, reserved
        rgb += {entry[2], entry[1], entry[0]};
      } else if (bpp == 2) {
        // 5 bits each of red, green and blue, blue lowest.
        const unsigned v = b(0) | b(1) << 8;
        rgb += {static_cast<char>(expand5((v >> 10) & 31)),
                static_cast<char>(expand5((v >> 5) & 31)), static_cast<char>(expand5(v & 31))};
      } else {
        rgb += {p[2], p[1], p[0]};
      }
    }
  }
  return rgb;
}

TEST(PillowJudgesTheWriter, EveryFlagCombinationOnEveryPixelSize) {
  if (!pillow_available()) GTEST_SKIP() << PILLOW_MISSING;
  testing_support::TempDir dir;
  std::vector<WrittenPicture> pictures;
  for (uint32_t bpp : {1u, 2u, 3u, 4u}) {
    std::vector<PaletteChoice> palettes = {PaletteChoice::GREY_RAMP};
    if (bpp == 1) {
      palettes = {PaletteChoice::GREY_RAMP, PaletteChoice::GIVEN_16, PaletteChoice::GIVEN_256,
                  PaletteChoice::GREY_16};
    }
    for (PaletteChoice palette : palettes) {
      for (uint32_t width : {1u, 3u, 4u, 5u}) {
        for (uint32_t height : {1u, 3u}) {
          for (uint32_t flags = 0; flags < 16; ++flags) {
            const bool sixteen =
                palette == PaletteChoice::GIVEN_16 || palette == PaletteChoice::GREY_16;
            const uint32_t row_bytes = width * bpp;
            const uint32_t step =
                (flags & codecs::WRITE_PACKED_ROWS) ? row_bytes : (row_bytes + 3) & ~3u;
            std::string source = patterned_rows(step, height, static_cast<uint8_t>(flags));
            // With 16 entries, indices past them would show Pillow's view of the bytes
            // that follow the palette, which means nothing.
            if (sixteen) {
              for (char& c : source) c = static_cast<char>(c & 15);
            }
            std::string given;
            uint32_t count = 0;
            if (palette == PaletteChoice::GIVEN_16) given = patterned_palette(16);
            if (palette == PaletteChoice::GIVEN_256) given = patterned_palette(256);
            if (sixteen) count = 16;

            // The table the file must carry: grey ramp, overlaid with what was given,
            // each entry reversed under WRITE_REVERSE_BYTES.
            std::string table;
            for (int i = 0; i < 256; ++i) table += std::string(3, static_cast<char>(i)) + '\0';
            table.replace(0, given.size(), given);
            if (flags & codecs::WRITE_REVERSE_BYTES) {
              for (size_t i = 0; i < table.size(); i += 4) {
                std::reverse(table.begin() + i, table.begin() + i + 4);
              }
            }

            WrittenPicture picture;
            picture.what = std::to_string(bpp) + " bytes per pixel, palette " +
                           std::to_string(static_cast<int>(palette)) + ", " +
                           std::to_string(width) + " x " + std::to_string(height) + ", flags " +
                           std::to_string(flags);
            picture.path = dir / ("w" + std::to_string(pictures.size()) + ".bmp");
            picture.width = width;
            picture.height = height;
            picture.rgb = intended_rgb(source, width, height, bpp, flags, table);
            // Pillow calls an image with the full plain grey ramp "L".
            std::string ramp;
            for (int i = 0; i < 256; ++i) ramp += std::string(3, static_cast<char>(i)) + '\0';
            picture.mode = bpp != 1 ? "RGB" : (count == 0 && table == ramp ? "L" : "P");

            std::unique_ptr<uint8_t[]> pixels(new uint8_t[source.size()]);
            std::copy(source.begin(), source.end(), pixels.get());
            EXPECT_EQ(codecs::write_bitmap(
                          picture.path, pixels.get(), static_cast<uint32_t>(source.size()), width,
                          height, bpp, count,
                          given.empty() ? nullptr : reinterpret_cast<const uint8_t*>(given.data()),
                          flags),
                      0);
            pictures.push_back(picture);
          }
        }
      }
    }
  }

  std::vector<std::string> args = {"describe"};
  for (const WrittenPicture& picture : pictures) args.push_back(picture.path);
  Report report = run_pillow(args);
  for (const WrittenPicture& picture : pictures) {
    SCOPED_TRACE(picture.what);
    std::map<std::string, std::string>& seen = report[picture.path];
    ASSERT_EQ(seen.count("error"), 0u) << seen["error"];
    EXPECT_EQ(seen["size"], std::to_string(picture.width) + " " + std::to_string(picture.height));
    EXPECT_EQ(seen["mode"], picture.mode);
    EXPECT_EQ(seen["rgb"], to_hex(picture.rgb));
  }
}

// --- read_bitmap on files that Pillow wrote ------------------------------------------

TEST(PillowJudgesTheReader, PaletteGreyTwentyFourAndThirtyTwoBitInBothRowOrders) {
  if (!pillow_available()) GTEST_SKIP() << PILLOW_MISSING;
  testing_support::TempDir dir;
  std::vector<std::string> make = {"make", dir.path};
  for (const char* kind : {"p16", "p256", "grey", "rgb", "rgba"}) {
    for (int width : {1, 2, 3, 5, 8}) {
      for (int height : {1, 3}) {
        for (const char* order : {"bottom-up", "top-down"}) {
          make.push_back(std::string(kind) + ":" + std::to_string(width) + ":" +
                         std::to_string(height) + ":" + order);
        }
      }
    }
  }
  Report made = run_pillow(make);
  ASSERT_EQ(made.size(), make.size() - 2);
  std::vector<std::string> describe = {"describe"};
  for (const auto& file : made) describe.push_back(file.first);
  Report seen = run_pillow(describe);

  for (const auto& file : made) {
    const std::string& path = file.first;
    SCOPED_TRACE(path);
    std::map<std::string, std::string>& pillow = seen[path];
    ASSERT_EQ(pillow.count("error"), 0u) << pillow["error"];
    const std::string rgb = from_hex(pillow["rgb"]);
    const std::string rgba = from_hex(made[path]["source"]);
    std::istringstream size(pillow["size"]);
    uint32_t width = 0, height = 0;
    size >> width >> height;
    // The file's name starts with the kind of picture Pillow was asked to store.
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string kind = name.substr(0, name.find('-'));
    const bool indexed = kind == "p16" || kind == "p256" || kind == "grey";
    const bool alpha = kind == "rgba";

    ReadResult plain = read_bmp_file(path, 0);
    ReadResult expanded = read_bmp_file(path, codecs::READ_EXPAND_PALETTE);
    if (!indexed) {
      EXPECT_EQ(expanded.pixels, plain.pixels);
    }
    EXPECT_EQ(plain.width, width);
    EXPECT_EQ(plain.height, height);
    const int32_t bpp = indexed ? 1 : alpha ? 4 : 3;
    EXPECT_EQ(plain.bytes_per_pixel, bpp);
    EXPECT_EQ(plain.stride, static_cast<int32_t>((width * bpp + 3) & ~3u));
    if (indexed) {
      EXPECT_EQ(expanded.bytes_per_pixel, 3);
      EXPECT_EQ(expanded.stride, static_cast<int32_t>(width * 3));
      EXPECT_GT(plain.palette_count, 0);
      EXPECT_LE(plain.palette_count, 256);
    }

    for (uint32_t y = 0; y < height; ++y) {
      const uint32_t row = height - 1 - y;  // the reader's rows are bottom-first
      for (uint32_t x = 0; x < width; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + ", " + std::to_string(y));
        const std::string want = rgb.substr((y * width + x) * 3, 3);
        std::string bgr = plain.pixels.substr(row * plain.stride + x * bpp, 3);
        if (indexed) {
          const uint8_t index = static_cast<uint8_t>(bgr[0]);
          ASSERT_LT(index, plain.palette_count);
          bgr = plain.palette.substr(index * 4, 3);
        }
        EXPECT_EQ(to_hex({bgr[2], bgr[1], bgr[0]}), to_hex(want));
        // Expansion concerns palette images only; other depths read as without it.
        const std::string out =
            expanded.pixels.substr(row * expanded.stride + x * expanded.bytes_per_pixel, 3);
        EXPECT_EQ(to_hex({out[2], out[1], out[0]}), to_hex(want));
        if (alpha) {
          // Pillow reads 32-bit files without their fourth byte; it is what Pillow
          // was given to store.
          EXPECT_EQ(plain.pixels[row * plain.stride + x * 4 + 3], rgba[(y * width + x) * 4 + 3]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace codecs_test
