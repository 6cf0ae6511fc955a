// make_archive: writes YPF archives for trying, testing and measuring tarnvole.
//
//   make_archive OUT --example            the example archive
//   make_archive OUT --from DIR [--snappy | --snappy-min SIZE]
//       every regular file below DIR, named by its path relative to DIR, in sorted
//       order; with --snappy each file is stored snappy-packed where that is smaller,
//       with --snappy-min only the files of at least SIZE bytes are, the rest raw.
#include <snappy.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/archive_writer.h"
#include "tools/file_tree.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

int usage() {
  std::fprintf(stderr,
               "usage: make_archive OUT --example\n"
               "       make_archive OUT --from DIR [--snappy | --snappy-min SIZE]\n");
  return 2;
}

// Fills an entry with the file's data, stored as its snappy stream when the file
// has at least pack_from bytes and the stream is smaller. Incompressible data
// stays raw, as a real archiver would leave it.
void load_file(const std::string& path, uint64_t pack_from, ypf::EntrySpec* entry) {
  entry->data = read_file(path);
  if (entry->data.size() < pack_from) return;
  std::string packed;
  snappy::Compress(entry->data.data(), entry->data.size(), &packed);
  if (packed.size() >= entry->data.size()) return;
  entry->compressed = true;
  entry->stored = std::move(packed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string out = argv[1];
  std::string mode = argv[2];
  bool ok = false;
  if (mode == "--example" && argc == 3) {
    std::string bytes = ypf::build_archive(ypf::example_archive());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ok = static_cast<bool>(file);
  } else if (mode == "--from" && argc >= 4 && argc <= 6) {
    // Without a packing option no file is packed, whatever its size.
    uint64_t pack_from = UINT64_MAX;
    if (argc == 5 && std::strcmp(argv[4], "--snappy") == 0) {
      pack_from = 0;
    } else if (argc == 6 && std::strcmp(argv[4], "--snappy-min") == 0) {
      char* end = nullptr;
      errno = 0;
      unsigned long long size = std::strtoull(argv[5], &end, 10);
      if (errno != 0 || end == argv[5] || *end != '\0' || argv[5][0] == '-') return usage();
      pack_from = size;
    } else if (argc != 4) {
      return usage();
    }
    std::string root = argv[3];
    std::vector<ypf::TreeItem> items;
    if (!ypf::list_tree(root, &items)) {
      std::fprintf(stderr, "make_archive: cannot read the tree %s (%s)\n", root.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::vector<std::string> names;
    for (const ypf::TreeItem& item : items) {
      if (!item.is_directory) names.push_back(item.path);
    }
    ok = ypf::write_archive_file(out, names, [&](size_t i, ypf::EntrySpec* entry) {
      entry->name = names[i];
      load_file(root + "/" + names[i], pack_from, entry);
    });
  } else {
    return usage();
  }
  if (!ok) {
    std::fprintf(stderr, "make_archive: could not write %s (%s)\n", out.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
