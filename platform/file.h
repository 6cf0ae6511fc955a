// The few file and process calls the program makes, over POSIX descriptors.
// Every routine reports failure through its result and leaves errno set, so that
// callers can print error_text(errno) in their one line.
#ifndef TARNVOLE_PLATFORM_FILE_H_
#define TARNVOLE_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Opens an existing file for reading only. Returns the descriptor, or -1.
int open_for_reading(const char* path);

// Creates or truncates a file for writing only, mode 0666 before the umask.
// Returns the descriptor, or -1.
int create_for_writing(const char* path);

// Size in bytes of what the descriptor can be read at offsets. A directory fails
// with EISDIR; a pipe fails with ESPIPE, since nothing can be read at an offset.
bool file_size(int fd, uint64_t* size);

// Reads up to n bytes at offset, retrying short reads until n bytes or the end of
// the file. *got receives the count read. Fails only on a read error.
bool read_at(int fd, uint64_t offset, void* buffer, size_t n, size_t* got);

// Writes all n bytes at the current position. A write that makes no progress
// fails with ENOSPC, so that a short file is never taken for a complete one.
bool write_all(int fd, const void* buffer, size_t n);

// Closes the descriptor. Fails when the system reports an error for the close,
// which for a file just written means its data may not have reached the disk.
bool close_file(int fd);

// Makes one directory, mode 0777 before the umask.
bool make_directory(const char* path);

// The system's text for an errno value.
const char* error_text(int error);

// Owns a descriptor and closes it when it goes out of scope, for the paths that
// leave early; the normal path closes explicitly and checks the result.
struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  explicit FileHandle(int descriptor) : fd(descriptor) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  // Gives up ownership and returns the descriptor.
  int release();
};

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_FILE_H_
