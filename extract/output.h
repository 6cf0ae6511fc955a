// Writing entries' files below one output directory. Every directory on the way is
// opened, or made and opened, relative to the one before it, starting from a
// descriptor of the output directory, and no symbolic link below that directory is
// ever followed: a path through one is refused, and one standing where a file goes
// is replaced, as is anything else there that is not a single-link regular file.
#ifndef TARNVOLE_EXTRACT_OUTPUT_H_
#define TARNVOLE_EXTRACT_OUTPUT_H_

#include <string>
#include <vector>

namespace ypf {

// The directories of the last file opened, kept open for the next one: entries of
// one directory usually follow each other, and then nothing is looked up again.
// The output directory's own descriptor belongs to the caller and must outlive it.
struct OutputTree {
  int root = -1;
  std::vector<std::string> components;  // the last file's directories, outermost first
  std::vector<int> descriptors;         // descriptors[i] is components[0..i], open
  std::vector<bool> made;               // made[i]: this run made components[0..i]
  // The directory of the last file whose directories were walked, as split_path
  // gives it; descriptors.back() is that directory. Empty: none is kept.
  std::string last_prefix;
  int last_directory = -1;  // the directory of the last file opened

  explicit OutputTree(int root_directory) : root(root_directory) {}
  ~OutputTree();
  OutputTree(const OutputTree&) = delete;
  OutputTree& operator=(const OutputTree&) = delete;
};

enum class OutputStatus {
  OK,
  SYMLINK_IN_PATH,  // a directory on the way is a symbolic link
  FAILED,           // a directory or the file could not be made or opened; see *error
};

// Opens the file leaf inside directory for writing, making the directories on the
// way; directory and leaf are relative to the tree's root as split_path gives
// them, and an empty leaf (the path names a directory) fails with EISDIR. On OK
// *fd is an empty regular file with one link, which the caller writes and closes.
// On FAILED *error is the reason of the call that failed: the mkdir of a directory
// on the way, or the open or removal at the file's own place.
OutputStatus open_output_file(OutputTree* tree, const std::string& directory,
                              const std::string& leaf, int* fd, int* error);

// The same for a '/'-separated path, split by split_path; an empty path fails with
// ENOENT.
OutputStatus open_output_file(OutputTree* tree, const std::string& path, int* fd, int* error);

// The directory that the file last opened through the tree lies in, still open;
// valid until the next call on the tree.
inline int directory_of_last_file(const OutputTree& tree) { return tree.last_directory; }

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_OUTPUT_H_
