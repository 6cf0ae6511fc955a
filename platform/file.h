// The few file and process calls the program makes, over POSIX descriptors.
// Every routine reports failure through its result and leaves errno set, so that
// callers can print error_text(errno) in their one line.
#ifndef TARNVOLE_PLATFORM_FILE_H_
#define TARNVOLE_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later is given one of them and takes the messages
// meant for stderr. Where /dev/null cannot be opened, a descriptor that refuses
// every read and write holds the place instead. False when one stays closed.
bool ensure_standard_descriptors();

// Ignores SIGXFSZ, so that a write past the file size limit fails with EFBIG and
// is reported like any failed write, instead of ending the process unannounced.
bool ignore_file_size_signal();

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

// Reads up to n bytes at offset with one call, retried only when interrupted; a
// regular file gives fewer only at its end. *got receives the count.
bool read_at_most(int fd, uint64_t offset, void* buffer, size_t n, size_t* got);

// Asks for huge pages for the 2 MiB-aligned interior of a buffer just allocated
// and not yet touched, which a large read or decompression is about to fill: each
// of its 4 KiB pages would cost a fault, where a huge page costs one per 2 MiB and
// spares the TLB. Nothing outside the buffer is made resident; a hint only.
void advise_huge_pages(void* buffer, size_t n);

// Makes the whole pages inside the n bytes at buffer resident and writable now,
// leaving their contents as they are, so that the thread that fills them later
// takes no fault for each; several threads can do it for one buffer at once. A
// hint only: where the system cannot, the pages fault in as they are touched.
void populate_pages(void* buffer, size_t n);

// Writes all n bytes at the current position. A write that makes no progress
// fails with ENOSPC, so that a short file is never taken for a complete one.
bool write_all(int fd, const void* buffer, size_t n);
// Copies what the file fd holds, from its start to its end, into stream, which
// is written in order (a pipe, a device, a terminal). False with errno set.
bool copy_file_to_stream(int fd, int stream);

// Closes the descriptor. Fails when the system reports an error for the close,
// which for a file just written means its data may not have reached the disk.
bool close_file(int fd);

// Makes one directory, mode 0777 before the umask.
bool make_directory(const char* path);

// Opens a directory that the user named, following links, for the calls below.
// Returns the descriptor, or -1.
int open_directory(const char* path);

// The charset of the names given to the calls below that work inside an open
// directory, and of the names list_directory gives: Shift-JIS (code page 932),
// as archives store them, unless the program says otherwise. Where the system's
// names are bytes it changes nothing; where they are UTF-16 (Windows), each name
// is converted from it, a byte that begins no character in it kept in the name
// as a character of its own (platform/file_windows.cc), so that the file is
// made under a name that reads back as the same bytes.
enum class NameCharset { SHIFT_JIS, UTF8 };
void set_tree_name_charset(NameCharset charset);
NameCharset tree_name_charset();

// Which names the system's files can hold, beyond the '/' and the zero byte that
// none can: on POSIX any other bytes; on Windows a ':' names a drive or a stream
// of another file, and device names, a trailing dot or space and a few
// characters do not name the file they spell. extract/names.h keeps each rule.
enum class NameRules { POSIX, WINDOWS };
NameRules system_name_rules();

// The calls that build the output tree, each relative to an open directory and
// none following a symbolic link in name, so that nothing is ever reached through
// one. Each returns -1 or false with errno set.

// Opens the directory name inside dir; a link there fails with ENOTDIR.
int open_directory_at(int dir, const char* name);
// Makes the directory name inside dir, mode 0777 before the umask.
bool make_directory_at(int dir, const char* name);
// Creates the file name inside dir for writing and reading, mode 0666 before the
// umask; fails with EEXIST when anything at all stands there, a dangling link
// included.
int create_file_at(int dir, const char* name);
// Opens whatever stands at name inside dir for writing without truncating it.
// Never blocks (a FIFO without a reader fails with ENXIO) and never follows a link
// (ELOOP); the caller checks with file_info what it got before writing.
int open_existing_for_writing_at(int dir, const char* name);
// Removes the non-directory name inside dir.
bool remove_file_at(int dir, const char* name);
// The same two opens as create_file_at and open_file_for_reading_at, of a whole
// relative path below dir, resolved in one call that fails with ELOOP on any
// symbolic link on the way or at the end and with EXDEV on any way out of dir
// (platform/walk.h's fast way). Where the system has no such call they fail with
// ENOSYS, at once after the first time.
int create_file_beneath(int dir, const char* path);
int open_file_for_reading_beneath(int dir, const char* path);
// The same of a directory, as open_directory_at opens one.
int open_directory_beneath(int dir, const char* path);
// False once the system has said that it has no such call.
bool one_call_open_available();
// Makes an open file size bytes long, cutting or extending it.
bool truncate_file(int fd, uint64_t size);

enum class FileKind { REGULAR, DIRECTORY, SYMLINK, OTHER };

// A moment as a file system keeps it: whole seconds since 1970-01-01 00:00 UTC
// (before it, negative) and the nanoseconds past them, below 1000000000.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

struct FileInfo {
  FileKind kind = FileKind::OTHER;
  uint64_t links = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;  // bytes, for a regular file
  FileTime modified;  // its data last written
  FileTime accessed;  // its data last read, as far as the file system keeps it
  FileTime changed;   // its data or what is known of it last changed
};

// Copies up to n bytes from in at offset to the current position of out inside the
// kernel. *copied receives the count; 0 with a true result means the end of in.
// Fails with EXDEV, EINVAL or ENOSYS where the two files cannot be copied between.
bool copy_range(int in, uint64_t offset, int out, size_t n, size_t* copied);

// Copies n bytes of in at in_offset to out at out_offset, whatever either file's
// position: inside the kernel where the system and the two file systems allow it,
// else read and written through a buffer. Returns false with errno set when a read
// or a write fails, *in_failed saying which; or with *in_failed set and errno 0
// when in ends before n bytes.
bool copy_all_at(int in, uint64_t in_offset, int out, uint64_t out_offset, uint64_t n,
                 bool* in_failed);

// A second descriptor for what fd refers to; -1 on failure.
int duplicate_descriptor(int fd);

// A file with no name in directory, open for reading and writing, mode 0600, gone
// once its last descriptor is closed: made with O_TMPFILE, or where the file
// system cannot do that, created under a fresh name that is removed at once.
// Returns the descriptor, or -1.
int create_unnamed_file(const char* directory);
// The fallback alone: created under a fresh name in directory and unlinked.
int create_named_then_unlinked_file(const char* directory);

// No archive reaches past 8 GiB: its offsets and sizes are 32-bit. A copy of an
// archive stops there, so that an endless input cannot fill the disk.
constexpr uint64_t ARCHIVE_COPY_LIMIT = uint64_t{8} << 30;

// Which step of open_archive_or_stdin failed, for the caller's message.
enum class ArchiveOpenStep { NONE, OPEN, READ_INPUT, MAKE_COPY, WRITE_COPY };

// Opens the archive named on the command line so that it can be read at offsets.
// "-" is the standard input. What cannot be read at offsets (a pipe, a FIFO, a
// socket, a terminal or another character device), and a standard input left at
// an offset past 0 by whoever ran the program, is first copied, from where it
// stands to its end, into an unnamed file under $TMPDIR (or /tmp), and that file
// is returned; a copy past ARCHIVE_COPY_LIMIT bytes fails with EFBIG. Returns the
// descriptor, never descriptor 0 itself, so that closing it leaves the standard
// input open; or -1 with errno set and, when failed is given, the step in it.
int open_archive_or_stdin(const char* path, ArchiveOpenStep* failed = nullptr);

// The number of processors this process may run on, or fewer where a CPU quota of
// its control group allows less time than that (a container given two cores of a
// larger machine); at least 1. Read at the first call, for the whole run.
unsigned available_cores();

// The whole processors that a control group's CPU quota allows, rounded up: the
// text of a cgroup v2 "cpu.max" ("200000 100000"; "max 100000" for none), or a v1
// quota and period in microseconds ("-1" for none). 0 where there is no quota or
// the text is not one.
unsigned cores_in_quota(const std::string& cpu_max);
unsigned cores_in_quota(const std::string& quota, const std::string& period);

// How many threads the process's limit on address space (RLIMIT_AS) leaves room
// for when each needs per_thread bytes of it; at least 1, and UINT32_MAX when
// there is no limit.
unsigned threads_address_space_allows(uint64_t per_thread);

// Gives the calling thread a descriptor table of its own, a copy of the one it
// shared, so that its opens and closes no longer take the lock that every thread
// of the process takes on a shared table. From then on a descriptor it opens is
// unknown to the other threads, and theirs to it, but those open before stay open
// in both. False, with the table still shared, where the system refuses, and
// always in the thread sanitizer's build (TARNVOLE_TSAN), which can follow the
// descriptors of one table only.
bool own_descriptor_table();

// What stands at name inside dir, a link itself rather than its target.
bool file_info_at(int dir, const char* name, FileInfo* info);
// What an open descriptor refers to.
bool file_info(int fd, FileInfo* info);
// What path names, following symbolic links to what they point at: a dangling
// one fails with ENOENT.
bool path_info(const char* path, FileInfo* info);

// The user and the group the process runs as, which own what it shows as its
// own; 0 for each where the system numbers no users.
struct ProcessOwner {
  uint32_t user = 0;
  uint32_t group = 0;
};
ProcessOwner process_owner();

// The calls that read a tree to be archived, none following a symbolic link in
// name. Each returns -1 or false with errno set.

// Opens the directory name inside dir for listing; a link there fails (ELOOP or
// ENOTDIR).
int open_directory_for_listing_at(int dir, const char* name);
// Appends the names in an open directory, "." and ".." left out, in no particular
// order. The descriptor stays open, for the calls on what the directory holds.
bool list_directory(int fd, std::vector<std::string>* names);
// Opens the file name inside dir for reading. Never blocks on a FIFO and never
// follows a link; the caller checks with file_info what it got.
int open_file_for_reading_at(int dir, const char* name);

// The calls that make a file whole or not at all.

// Creates a new file of a unique name beginning with prefix (a path) for reading
// and writing, mode 0666 less the umask; *path receives its name.
int create_temporary(const std::string& prefix, std::string* path);
// Writes all n bytes at offset, whatever the file position; a write that makes no
// progress fails with ENOSPC.
bool write_all_at(int fd, uint64_t offset, const void* buffer, size_t n);
// Flushes the file's data and size to the disk.
bool sync_file(int fd);
// Renames from over to, in one step, then syncs the directory of to so that the
// new name lasts; fails only when the rename does.
bool rename_over(const char* from, const char* to);
// Removes the file at path.
bool remove_file(const char* path);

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

// An archive that arrives through a pipe, copied into an unnamed file only as far
// as its reader has needed it so far, so that a reader that has what it needs, or
// has found the archive to be none, stops reading the pipe there.
struct ArrivingCopy {
  FileHandle input;     // what is still to be copied; -1 when nothing is
  FileHandle copy;      // the unnamed file, written at the offset copied
  uint64_t copied = 0;  // bytes in the copy
};

// open_archive_or_stdin, but a copy is only begun: its unnamed file is made and
// returned (a second descriptor of it, readable at offsets), and *arriving keeps
// the input for copy_arrived. An archive readable where it stands is returned as
// it is, with arriving->input left at -1.
int open_archive_arriving(const char* path, ArrivingCopy* arriving,
                          ArchiveOpenStep* failed = nullptr);

// Copies the input until the copy holds at least `end` bytes or the input has
// ended (then its descriptor is closed), a step of at most 1 MiB past `end`.
// False with errno and *failed as open_archive_or_stdin has them.
bool copy_arrived(ArrivingCopy* arriving, uint64_t end, ArchiveOpenStep* failed);

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_FILE_H_
