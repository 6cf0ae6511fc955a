// make_seeds: writes the seed corpora of the fuzz targets with the project's own
// archive writer, a few small inputs that reach every branch a sound file takes.
//
//   make_seeds archive DIR     archives for the table walk and the extraction
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch.h"
#include "tools/archive_writer.h"

namespace {

struct Seed {
  const char* name;
  std::string bytes;
};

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "archive") != 0) {
    std::fprintf(stderr, "usage: %s archive DIR\n", argv[0]);
    return 2;
  }
  for (const Seed& seed : archive_seeds()) {
    std::string path = std::string(argv[2]) + "/" + seed.name;
    fuzz::write_whole_file(path, reinterpret_cast<const uint8_t*>(seed.bytes.data()),
                           seed.bytes.size());
  }
  return 0;
}
