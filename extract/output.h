// Writing entries' files below one output directory. Every directory on the way is
// opened, or made and opened, relative to the one before it, starting from a
// descriptor of the output directory, or the file is opened in one call that the
// system resolves alike; no symbolic link below that directory is ever followed:
// a path through one is refused, and one standing where a file goes is replaced,
// as is anything else there that is not a single-link regular file.
#ifndef TARNVOLE_EXTRACT_OUTPUT_H_
#define TARNVOLE_EXTRACT_OUTPUT_H_

#include <string>
#include <string_view>

#include "platform/walk.h"

namespace ypf {

// What opening a file does with what already stands at its place.
enum class ExistingFile {
  // A single-link regular file is truncated in place; anything else is removed and
  // replaced, and a file that cannot be opened for writing is an error.
  TRUNCATE,
  // The same, but a regular file that cannot be opened for writing (read-only) is
  // removed and made anew, as tar replaces it.
  REPLACE,
  KEEP,  // anything there is an error (EEXIST), and stays as it is
  SKIP,  // anything there is left as it is, and the file is not opened (EXISTS)
};

// The directories of the last file opened, kept open for the next one, as the
// platform's walk holds them. The output directory's own descriptor belongs to
// the caller and must outlive it.
struct OutputTree {
  platform::DirectoryWalk walk;
  // The directory of the last file opened, when it was walked to; -1 when the
  // file was opened in one call beneath the root, or failed.
  int last_directory = -1;
  std::string last_prefix;  // the last file's directory, as split_path gives it
  ExistingFile existing = ExistingFile::TRUNCATE;

  explicit OutputTree(int root_directory) : walk(root_directory) {}
};

enum class OutputStatus {
  OK,
  SYMLINK_IN_PATH,  // a directory on the way is a symbolic link
  FAILED,           // a directory or the file could not be made or opened; see *error
  EXISTS,           // ExistingFile::SKIP: something stands at the file's place
};

// Opens the file leaf inside directory for writing, making the directories on the
// way; directory and leaf are relative to the tree's root as split_path gives
// them, and an empty leaf (the path names a directory) fails with EISDIR. On OK
// *fd is an empty regular file with one link, which the caller writes and closes.
// On FAILED *error is the reason of the call that failed: the mkdir of a directory
// on the way, or the open or removal at the file's own place.
OutputStatus open_output_file(OutputTree* tree, std::string_view directory, const char* leaf,
                              int* fd, int* error);

// The directory that the file last opened through the tree lies in, open, or -1
// when it can no longer be reached; valid until the next call on the tree. A file
// opened in one call has its directory walked to here, on the rare path that needs
// it, without making anything.
int directory_of_last_file(OutputTree& tree);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_OUTPUT_H_
