// make_seeds: writes the seed corpora of the fuzz targets with the project's own
// archive and image writers, a few small inputs that reach every branch a sound
// file takes.
//
//   make_seeds archive DIR        archives for the table walk and the extraction
//   make_seeds read_bitmap DIR    a flags byte, then a BMP file written by write_bitmap
//   make_seeds write_bitmap DIR   the 16 parameter bytes of write_bitmap_fuzzer, then pixels
//   make_seeds create DIR         the flags and piece bytes of create_fuzzer, then files
//   make_seeds ypf_text DIR       a member pattern, a zero byte, then an entry path
//   make_seeds plan_names DIR     stored names, one a line
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/bitmap_reader.h"
#include "codecs/bitmap_writer.h"
#include "codecs/bmp_format.h"
#include "fuzz/scratch.h"
#include "tools/archive_writer.h"

namespace {

struct Seed {
  std::string name;
  std::string bytes;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Seed> archive_seeds() {
  using ypf::packed_entry;
  using ypf::raw_entry;
  ypf::ArchiveSpec nested;
  nested.entries = {raw_entry("a/b\\c/d.txt", "deep"), raw_entry("a/b/e.txt", "sibling"),
                    raw_entry("a/b/e.txt", "the later one wins")};
  ypf::ArchiveSpec packed;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a script\n";
  packed.entries = {packed_entry("script.txt", text),
                    packed_entry("zeros.bin", std::string(300, '\0'))};
  ypf::ArchiveSpec names;
  names.entries = {raw_entry(std::string(255, 'n'), "longest"), raw_entry("", "an empty name")};
  ypf::ArchiveSpec hostile;
  hostile.entries = {raw_entry("../up.txt", "x"), raw_entry("/abs.txt", "y")};
  ypf::ArchiveSpec empty;
  return {
      {"example.ypf", ypf::build_archive(ypf::example_archive())},
      {"nested.ypf", ypf::build_archive(nested)},
      {"packed.ypf", ypf::build_archive(packed)},
      {"names.ypf", ypf::build_archive(names)},
      {"hostile.ypf", ypf::build_archive(hostile)},
      {"empty.ypf", ypf::build_archive(empty)},
  };
}

struct Image {
  const char* name;
  uint32_t width, height, bytes_per_pixel, palette_count, flags;
};

// Pixels for an image of n bytes: a pattern that tells rows and bytes apart.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + i / 7);
  return bytes;
}

const Image kImages[] = {
    {"grey8", 5, 3, 1, 0, 0},
    {"palette16", 3, 2, 1, 16, 0},
    {"rgb24", 3, 4, 3, 0, 0},
    {"rgba32", 2, 2, 4, 0, codecs::WRITE_REVERSE_BYTES},
    {"rgb16", 3, 2, 2, 0, codecs::WRITE_FLIP_ROWS},
    {"packed24", 5, 2, 3, 0, codecs::WRITE_PACKED_ROWS | codecs::WRITE_SWAP_RED_BLUE},
};

std::vector<Seed> read_bitmap_seeds(const std::string& scratch) {
  std::vector<Seed> seeds;
  std::string palette = pattern(1024);
  for (const Image& image : kImages) {
    std::string path = scratch + "/seed.bmp";
    uint32_t stride = (image.width * image.bytes_per_pixel + 3) & ~3u;
    std::string pixels = pattern(static_cast<size_t>(stride) * image.height);
    codecs::write_bitmap(path, reinterpret_cast<const uint8_t*>(pixels.data()),
                         static_cast<uint32_t>(pixels.size()), image.width, image.height,
                         image.bytes_per_pixel, image.palette_count,
                         reinterpret_cast<const uint8_t*>(palette.data()), 0);
    std::string file = read_all(path);
    std::remove(path.c_str());
    const std::string no_flags(1, '\0');
    seeds.push_back({image.name, no_flags + file});
    if (image.bytes_per_pixel == 1) {
      seeds.push_back({std::string(image.name) + "-expanded",
                       std::string(1, static_cast<char>(codecs::READ_EXPAND_PALETTE)) + file});
    }
    // The same picture stored top row first.
    std::string top_down = file;
    codecs::write_le(reinterpret_cast<uint8_t*>(&top_down[0]), codecs::BI_HEIGHT, 4,
                     0u - image.height);
    seeds.push_back({std::string(image.name) + "-top-down", no_flags + top_down});
  }
  return seeds;
}

std::vector<Seed> write_bitmap_seeds() {
  std::vector<Seed> seeds;
  for (const Image& image : kImages) {
    uint8_t parameters[16] = {};
    uint32_t stride = (image.width * image.bytes_per_pixel + 3) & ~3u;
    codecs::write_le(parameters, 0, 4, image.width);
    codecs::write_le(parameters, 4, 2, image.height);
    parameters[6] = static_cast<uint8_t>(image.bytes_per_pixel);
    parameters[7] = static_cast<uint8_t>(image.flags);
    codecs::write_le(parameters, 10, 2, image.palette_count);
    parameters[12] = image.palette_count != 0;
    codecs::write_le(parameters, 13, 3, stride * image.height);
    seeds.push_back({image.name, std::string(reinterpret_cast<char*>(parameters), 16) +
                                     pattern(static_cast<size_t>(stride) * image.height)});
  }
  return seeds;
}

// create_fuzzer's input: flags, the piece size's byte, then per file the path's
// length and its letters (indexes into the target's alphabet: 0 'a', 1 'b', 8 a
// kanji, 9 a katakana whose second byte is 0x5C, 11 a half-width one, 15 '/'),
// the data's length, its repeat count and the data.
std::vector<Seed> create_seeds() {
  auto file = [](std::vector<uint8_t> letters, const std::string& data, uint8_t repeat) {
    std::string bytes(1, static_cast<char>(letters.size() - 1));
    for (uint8_t letter : letters) bytes.push_back(static_cast<char>(letter));
    bytes.push_back(static_cast<char>(data.size()));
    bytes.push_back(static_cast<char>(repeat));
    return bytes + data;
  };
  const std::string text = "line of text, line of text, line of text\n";
  const std::string tree = file({0, 15, 8, 9}, text, 40) + file({1, 11}, "raw", 0) +
                           file({0, 15, 1}, "", 0) + file({9, 9}, text, 63);
  return {
      {"auto", std::string("\x00\x03", 2) + tree},
      {"raw-names-slash-jobs", std::string("\x1B\x00", 2) + tree},
      {"never", std::string("\x04\x01", 2) + tree},
  };
}

// Patterns and paths of the kinds ypf meets: kanji, kana, half-width katakana,
// brackets, quoting, a stray byte and characters a terminal would act on.
std::vector<Seed> ypf_text_seeds() {
  const char* const pairs[][3] = {
      {"kanji", "ソース/??表_0001.ks", "ソース/能力表_0001.ks"},
      {"kana-range", "[ぁ-ゖ]*.txt", "かな.txt"},
      {"half-width", "[!ｦ-ﾟ]?", "ｱｲ"},
      {"classes", "[[:digit:]][[:alpha:]]*", "7q/readme"},
      {"quoted", "\\[能]\\*", "[能]*"},
      {"directory", "data/", "data/levels/one.dat"},
      {"stray-byte", "bad?.bin", "bad\xFF.bin"},
      {"controls", "*", "\x1B[31mred\x07\xC2\x9B\xE2\x80\xAE.txt"},
  };
  std::vector<Seed> seeds;
  for (const auto& pair : pairs) {
    seeds.push_back({pair[0], std::string(pair[1]) + std::string(1, '\0') + pair[2]});
  }
  return seeds;
}

// Names that the plan takes straight into a path and names that it leaves to
// plan_name, side by side, some of them the same file.
std::vector<Seed> plan_names_seeds() {
  return {
      {"own-paths", "a\na/b\na\\b\\c.txt\nd0/d1/file00001.dat\n.a/..b/...\n..a\na..\n"},
      {"dots", ".\n..\na/..\n../a\na/../b\n./a\na/.\na/./b\na//b\n/a\n\\a\na/\na\\\n"},
      {"same-file", "dup//./z\ndup/z\ndup\\z\na/b\na/b/c\na//./b/c\n"},
      {"bytes", std::string("a\0b\n\0a\n\x01\x1f\x7f\n\x82\xa0\nd/\x83\x5c"
                            "b\n\x83/x\nk\xe9",
                            26)},
      {"long", std::string(255, 'x') + "\n" + std::string(200, 'x') + "/" + std::string(54, 'y')},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[1] : "";
  std::vector<Seed> seeds;
  if (kind == "archive") {
    seeds = archive_seeds();
  } else if (kind == "read_bitmap") {
    seeds = read_bitmap_seeds(argv[2]);
  } else if (kind == "write_bitmap") {
    seeds = write_bitmap_seeds();
  } else if (kind == "create") {
    seeds = create_seeds();
  } else if (kind == "ypf_text") {
    seeds = ypf_text_seeds();
  } else if (kind == "plan_names") {
    seeds = plan_names_seeds();
  } else {
    std::fprintf(stderr,
                 "usage: %s archive|read_bitmap|write_bitmap|create|ypf_text|plan_names DIR\n",
                 argv[0]);
    return 2;
  }
  for (const Seed& seed : seeds) {
    std::string path = std::string(argv[2]) + "/" + seed.name;
    fuzz::write_whole_file(path, reinterpret_cast<const uint8_t*>(seed.bytes.data()),
                           seed.bytes.size());
  }
  return 0;
}
