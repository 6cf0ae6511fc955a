// Making a file whole or not at all: the new content of a path is written into a
// file that has no name, or one that nothing takes for the target, and only once
// it is complete does it become the target, in one step. A regular file (or a
// new one) is replaced by a rename that keeps its mode and owner; a device, a
// FIFO or the standard output is written to, never replaced. What an interrupted
// run leaves is nothing (an unnamed file goes with its last descriptor) or, where
// the file system has no unnamed files, a temporary of a name that the signals
// INT, TERM and HUP remove, and that the next run for the same target removes.
#ifndef TARNVOLE_PLATFORM_REPLACE_H_
#define TARNVOLE_PLATFORM_REPLACE_H_

#include <cstdint>
#include <string>

namespace platform {

enum class TargetKind {
  NEW,      // nothing stands there: the file is made, mode 0666 less the umask
  REGULAR,  // a regular file, replaced with its mode and owner
  STREAM,   // a device, a FIFO or the standard output, written to at the end
};

struct Replacement {
  TargetKind kind = TargetKind::NEW;
  int fd = -1;         // the new content, open for reading and writing at offsets
  int directory = -1;  // NEW, REGULAR: the target's directory
  std::string name;    // NEW, REGULAR: the target's name in it
  // The fallback's name in directory while it stands; empty for an unnamed file.
  std::string temporary;
  int stream = -1;  // STREAM: the target, open for writing
  // REGULAR: what the target was, for the new file to keep and the walk to skip.
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  // NEW, REGULAR: the directory's identity, where a leftover of an earlier run
  // for the same target could stand.
  uint64_t directory_device = 0;
  uint64_t directory_inode = 0;
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();
};

// Starts the new content of path: "-" is the standard output (refused with ENOTTY
// on a terminal). A symbolic link is followed to the file it names, which is the
// one replaced; one that names nothing fails with ENOENT. A FIFO's open waits for
// its reader. A leftover of an earlier run for the same target, whose process is
// gone, is removed. False, with errno set and nothing made, when the target cannot
// be opened or its directory takes no new file.
bool begin_replacement(const std::string& path, Replacement* replacement);

// Makes the written content the target's: synced, then renamed over a file (with
// the mode and owner it had; the owner only where the system allows it, which
// for a user other than root is its own) or copied into a stream. False, with
// errno set and the target as it was (a stream: as far as written), on failure;
// cancel_replacement then removes what was made.
bool finish_replacement(Replacement* replacement);

// Removes what was made, leaving the target as it was.
void cancel_replacement(Replacement* replacement);

// True when name, in the target's directory, is what a replacement of the target
// named target_name makes there while it runs: the walk of a tree never takes
// one in.
bool is_replacement_temporary(const std::string& target_name, const std::string& name);

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_REPLACE_H_
