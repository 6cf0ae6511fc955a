/*
 * Manages scratch directories on disk and reads whole trees back into memory for comparison. Each
 * directory made is recorded in a process-wide list, and an exit handler removes those still
 * listed. Removal walks a tree bottom-up, while listing recurses top-down and builds a map from
 * relative path to contents.
 */
#include "fuzz/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

namespace {

std::vector<std::string>* scratch_directories() {
  // Never deleted, so the list is still valid when the exit handler reads it.
  static auto* directories = new std::vector<std::string>;
  return directories;
}

void remove_scratch_directories() {
  for (const std::string& path : *scratch_directories()) remove_tree(path, false);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW* walk) {
  // The root (level 0) is left to the caller, who may want to keep it.
  if (walk->level == 0) return 0;
  // A nonzero result stops the walk, leaving the remaining entries in place.
  return remove(path);
}

void list_files(const std::string& root, const std::string& relative,
                std::map<std::string, std::string>* files) {
  std::string directory = relative.empty() ? root : root + "/" + relative;
  for (const std::string& name : directory_names(directory)) {
    // With relative "a" and name "b", the key is "a/b" and the file is opened at root + "/a/b".
    std::string child = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + child;
    struct stat st;
    // lstat does not follow links, so a link to a directory is not descended into and cannot cause
    // a loop.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, child, files);
      continue;
    }
    (*files)[child] = read_whole_file(full);
  }
}

}  // namespace

std::string make_scratch_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnvole-fuzz-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // Tested before the push below, so the handler is registered once however many directories
  // follow.
  if (scratch_directories()->empty()) std::atexit(remove_scratch_directories);
  scratch_directories()->push_back(buffer.data());
  return buffer.data();
}

void remove_tree(const std::string& path, bool keep_root) {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps links from leading outside the tree.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (!keep_root) rmdir(path.c_str());
}

void write_whole_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string read_whole_file(const std::string& path) {
  std::string contents;
  if (FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) contents.append(buffer, got);
    std::fclose(in);
  }
  return contents;
}

std::set<std::string> directory_names(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      names.insert(d->d_name);
    }
  }
  closedir(dir);
  return names;
}

std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> files;
  list_files(root, "", &files);
  return files;
}

}  // namespace fuzz
