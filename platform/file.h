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

// Asks for huge pages for the 2 MiB-aligned interior of a buffer just allocated
// and not yet touched, which a large read or decompression is about to fill: each
// of its 4 KiB pages would cost a fault, where a huge page costs one per 2 MiB and
// spares the TLB. Nothing outside the buffer is made resident; a hint only.
void advise_huge_pages(void* buffer, size_t n);

// Writes all n bytes at the current position. A write that makes no progress
// fails with ENOSPC, so that a short file is never taken for a complete one.
bool write_all(int fd, const void* buffer, size_t n);

// Closes the descriptor. Fails when the system reports an error for the close,
// which for a file just written means its data may not have reached the disk.
bool close_file(int fd);

// Makes one directory, mode 0777 before the umask.
bool make_directory(const char* path);

// Opens a directory that the user named, following links, for the calls below.
// Returns the descriptor, or -1.
int open_directory(const char* path);

// The calls that build the output tree, each relative to an open directory and
// none following a symbolic link in name, so that nothing is ever reached through
// one. Each returns -1 or false with errno set.

// Opens the directory name inside dir; a link there fails with ENOTDIR.
int open_directory_at(int dir, const char* name);
// Makes the directory name inside dir, mode 0777 before the umask.
bool make_directory_at(int dir, const char* name);
// Creates the file name inside dir for reading and writing, mode 0666 before the
// umask; fails with EEXIST when anything at all stands there, a dangling link
// included.
int create_file_at(int dir, const char* name);
// Opens whatever stands at name inside dir for writing without truncating it.
// Never blocks (a FIFO without a reader fails with ENXIO) and never follows a link
// (ELOOP); the caller checks with file_info what it got before writing.
int open_existing_for_writing_at(int dir, const char* name);
// Removes the empty directory name inside dir.
bool remove_directory_at(int dir, const char* name);
// Removes the non-directory name inside dir.
bool remove_file_at(int dir, const char* name);
// Cuts an open file to length 0.
bool truncate_file(int fd);

enum class FileKind { REGULAR, DIRECTORY, SYMLINK, OTHER };

struct FileInfo {
  FileKind kind = FileKind::OTHER;
  uint64_t links = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Copies up to n bytes from in at offset to the current position of out inside the
// kernel. *copied receives the count; 0 with a true result means the end of in.
// Fails with EXDEV, EINVAL or ENOSYS where the two files cannot be copied between.
bool copy_range(int in, uint64_t offset, int out, size_t n, size_t* copied);

// A second descriptor for what fd refers to; -1 on failure.
int duplicate_descriptor(int fd);

// The number of processors this process may run on; at least 1.
unsigned available_cores();

// What stands at name inside dir, a link itself rather than its target.
bool file_info_at(int dir, const char* name, FileInfo* info);
// What an open descriptor refers to.
bool file_info(int fd, FileInfo* info);

// The system's text for an errno value.
const char* error_text(int error);

// Memory on pages of its own, given back to the system when released, so that a
// buffer's pages no longer count against the process once it is gone (the heap
// would keep them for later). Throws std::bad_alloc when there is none.
struct PageBuffer {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  explicit PageBuffer(size_t n);
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();
};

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
  // Closes the descriptor held, if any, and takes descriptor in its place.
  void reset(int descriptor = -1);
};

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_FILE_H_
