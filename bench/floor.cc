// bench_floor: the least file-system work that extracting a tree takes, to measure
// the extractor against. It reads every regular file below TREE into memory first,
// then, timed, makes the same directories below the working directory, each once,
// and the same files, each with one open, one write and one close.
//
//   bench_floor TREE        run in an empty directory; prints "floor_seconds S", the
//                           timed part, and "load_seconds S", the reading before it,
//                           so that the process's time less the reading can be taken
//                           too, for the start and end of a process that the
//                           extractor pays and the timed part leaves out
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/file_tree.h"

namespace {

struct FloorItem {
  std::string path;  // relative to the tree's root
  bool is_directory;
  std::string data;  // a file's contents, read before the timing starts
};

bool read_whole_file(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) data->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (ok && done < data->size()) {
    ssize_t r = read(fd, &(*data)[done], data->size() - done);
    if (r <= 0) ok = false;
    if (r > 0) done += static_cast<size_t>(r);
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  auto entered = std::chrono::steady_clock::now();
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_floor TREE\n");
    return 2;
  }
  std::vector<ypf::TreeItem> tree;
  std::vector<FloorItem> items;
  bool read = ypf::list_tree(argv[1], &tree);
  for (size_t i = 0; read && i < tree.size(); ++i) {
    items.push_back({tree[i].path, tree[i].is_directory, std::string()});
    if (!tree[i].is_directory) {
      read = read_whole_file(std::string(argv[1]) + "/" + tree[i].path, &items.back().data);
    }
  }
  if (!read) {
    std::fprintf(stderr, "bench_floor: cannot read the tree %s (%s)\n", argv[1],
                 std::strerror(errno));
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  for (const FloorItem& item : items) {
    if (item.is_directory) {
      if (mkdir(item.path.c_str(), 0777) != 0) {
        std::fprintf(stderr, "bench_floor: mkdir %s: %s\n", item.path.c_str(),
                     std::strerror(errno));
        return 1;
      }
      continue;
    }
    int fd = open(item.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 ||
        write(fd, item.data.data(), item.data.size()) != static_cast<ssize_t>(item.data.size()) ||
        close(fd) != 0) {
      std::fprintf(stderr, "bench_floor: writing %s: %s\n", item.path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::chrono::duration<double> loading = start - entered;
  std::printf("floor_seconds %.6f\nload_seconds %.6f\n", elapsed.count(), loading.count());
  // The data read in is not freed one file at a time: the extractor never holds
  // it all, so that cost is not part of the floor.
  std::fflush(stdout);
  _exit(0);
}
