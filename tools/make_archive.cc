// make_archive: writes YPF archives for trying, testing and measuring tarnvole.
//
//   make_archive OUT --example            the example archive
//   make_archive OUT --from DIR [--snappy]
//       every regular file below DIR, named by its path relative to DIR, in sorted
//       order; with --snappy each file is stored snappy-packed where that is smaller.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
  std::fprintf(stderr, "usage: make_archive OUT --example\n"
                       "       make_archive OUT --from DIR [--snappy]\n");
  return 2;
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
  } else if (mode == "--from" && (argc == 4 || argc == 5)) {
    bool snappy = argc == 5 && std::strcmp(argv[4], "--snappy") == 0;
    if (argc == 5 && !snappy) return usage();
    std::string root = argv[3];
    std::vector<std::string> names;
    list_files(root, "", &names);
    ok = ypf::write_archive_file(out, names, [&](size_t i, ypf::EntrySpec* entry) {
      entry->name = names[i];
      entry->data = read_file(root + "/" + names[i]);
      entry->compressed = snappy;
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
