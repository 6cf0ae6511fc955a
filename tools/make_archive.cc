// make_archive: writes YPF archives for trying, testing and measuring tarnvole.
//
//   make_archive OUT --example            the example archive
//   make_archive OUT --from DIR [--snappy | --snappy-min SIZE]
//       every regular file below DIR, named by its path relative to DIR, in sorted
//       order; with --snappy each file is stored snappy-packed where that is smaller,
//       with --snappy-min only the files of at least SIZE bytes are, the rest raw.
//   make_archive OUT --empty COUNT
//       COUNT empty entries, d0000/e0000000 to ..., 1000 to a directory: a large
//       table with no data, for measuring what the table alone costs.
//
// Exits 1 with one line on stderr, and leaves no archive at OUT, when a file
// cannot be read or its name is longer than an archive can hold (255 bytes).
#include <snappy.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/archive_writer.h"
#include "tools/file_tree.h"

namespace {

// The whole file in *contents. Returns false, with errno set, when it cannot be
// opened or read: an entry must never silently come out empty.
bool read_file(const std::string& path, std::string* contents) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  contents->clear();
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) contents->append(buffer, got);
  const bool failed = std::ferror(in) != 0;
  const int reason = errno;
  std::fclose(in);
  errno = reason;
  return !failed;
}

int usage() {
  std::fprintf(stderr,
               "usage: make_archive OUT --example\n"
               "       make_archive OUT --from DIR [--snappy | --snappy-min SIZE]\n"
               "       make_archive OUT --empty COUNT\n");
  return 2;
}

// Fills an entry with the file's data, stored as its snappy stream when the file
// has at least pack_from bytes and the stream is smaller. Incompressible data
// stays raw, as a real archiver would leave it. Returns false, with errno set,
// when the file cannot be read.
bool load_file(const std::string& path, uint64_t pack_from, ypf::EntrySpec* entry) {
  if (!read_file(path, &entry->data)) return false;
  if (entry->data.size() < pack_from) return true;
  std::string packed;
  snappy::Compress(entry->data.data(), entry->data.size(), &packed);
  if (packed.size() >= entry->data.size()) return true;
  entry->compressed = true;
  entry->stored = std::move(packed);
  return true;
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
      if (item.is_directory) continue;
      // Checked before anything is written, so that no archive is begun at all.
      if (item.path.size() > ypf::MAX_NAME_LENGTH) {
        std::fprintf(stderr,
                     "make_archive: cannot store %s/%s: its name has %zu bytes, more than the "
                     "%zu that an archive can hold (%s)\n",
                     root.c_str(), item.path.c_str(), item.path.size(), ypf::MAX_NAME_LENGTH,
                     std::strerror(ENAMETOOLONG));
        return 1;
      }
      names.push_back(item.path);
    }
    std::string unreadable;  // the file whose read failed, if one did
    ok = ypf::write_archive_file(out, names, [&](size_t i, ypf::EntrySpec* entry) {
      entry->name = names[i];
      const std::string path = root + "/" + names[i];
      if (load_file(path, pack_from, entry)) return true;
      unreadable = path;
      return false;
    });
    if (!ok && !unreadable.empty()) {
      std::fprintf(stderr, "make_archive: cannot read %s (%s)\n", unreadable.c_str(),
                   std::strerror(errno));
      return 1;
    }
  } else if (mode == "--empty" && argc == 4) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long count = std::strtoull(argv[3], &end, 10);
    if (errno != 0 || end == argv[3] || *end != '\0' || argv[3][0] == '-' || count > UINT32_MAX) {
      return usage();
    }
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    char name[64];
    for (unsigned long long i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "d%04llu/e%07llu", i / 1000, i);
      names.push_back(name);
    }
    ok = ypf::write_archive_file(out, names, [&](size_t i, ypf::EntrySpec* entry) {
      *entry = ypf::raw_entry(names[i], "");
      return true;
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
