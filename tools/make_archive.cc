// make_archive: writes YPF archives for trying, testing and measuring tarnvole.
//
//   make_archive OUT --example            the example archive
//   make_archive OUT --from DIR [--snappy | --snappy-min SIZE]
//       every regular file below DIR, named by its path relative to DIR, in sorted
//       order; with --snappy each file is stored snappy-packed where that is smaller,
//       with --snappy-min only the files of at least SIZE bytes are, the rest raw.
#include <dirent.h>
#include <snappy.h>
#include <sys/stat.h>

#include <algorithm>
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

namespace {

void list_files(const std::string& root, const std::string& relative,
                std::vector<std::string>* names) {
  std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> children;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      children.push_back(d->d_name);
    }
  }
  closedir(dir);
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    std::string name = relative.empty() ? child : relative + "/" + child;
    struct stat st;
    if (stat((root + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, name, names);
    } else if (S_ISREG(st.st_mode)) {
      names->push_back(name);
    }
  }
}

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
    std::vector<std::string> names;
    list_files(root, "", &names);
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
