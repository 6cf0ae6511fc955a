// The archive writer behind `ypf create`: walks the files below a directory,
// stores their names in Shift-JIS (or another charset), chooses raw or snappy for
// each, lays out the table with extract/archive_format and writes the archive to a
// temporary file that is renamed over the output only once it is whole. Nothing
// here prints or picks an exit status: every warning and error comes back as a
// PackProblem, and describe_pack_problem gives its line.
#ifndef TARNVOLE_PACK_PACK_H_
#define TARNVOLE_PACK_PACK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ypf {

enum class PackProblemKind {
  // Warnings: the run goes on without the file.
  SKIPPED_LINK,     // a symbolic link, in the tree or on a PATH's way
  SKIPPED_SPECIAL,  // a device, a FIFO or a socket
  EMPTY_DIRECTORY,  // a directory with nothing in it, which the format cannot hold
  SKIPPED_OUTPUT,   // the archive being written, found in the tree
  // A PATH operand that is absolute or climbs out with "..".
  BAD_PATH,
  // The names and the limits of the format: nothing is written.
  UNENCODABLE,       // not valid UTF-8, or not in the target charset
  NAME_TOO_LONG,     // the stored name is longer than 255 bytes
  NAME_READS_BACK,   // the stored bytes would be read as another path
  SAME_STORED_NAME,  // two files would be stored under one name
  FILE_TOO_LARGE,    // a file of 4 GiB or more
  TOO_LARGE,         // the archive, its table or its entry count past what 32 bits hold
  DAMAGED_TEMPLATE,  // the --like archive's header or table cannot be walked
  // The system.
  READ_TREE,        // a directory or a file's type cannot be read
  READ_FILE,        // a file cannot be opened or read
  CHANGED_SIZE,     // a file's size changed while it was read
  READ_TEMPLATE,    // the --like archive cannot be opened or read
  UNKNOWN_CHARSET,  // --encoding names a charset the system cannot convert to
  WRITE_OUTPUT,     // the temporary file cannot be made, written, synced or renamed
  CANCELLED,        // the caller asked the run to stop; path is the file not stored
};

struct PackProblem {
  PackProblemKind kind = PackProblemKind::READ_TREE;
  std::string path;  // the file, directory or archive, as messages show it (escaped)
  // SAME_STORED_NAME: the other file; NAME_READS_BACK: the path read; UNENCODABLE:
  // the charset; TOO_LARGE: what would be too large; the template's kinds: the
  // line that every command gives for such an archive.
  std::string other;
  int error = 0;        // the system's errno, where a call failed
  uint64_t figure = 0;  // a size or a count, where one matters
  uint64_t limit = 0;   // what the format allows of it
};

// The line, with its newline, that says what the problem is.
std::string describe_pack_problem(const PackProblem& problem);

// True for a name that cannot be stored, a limit of the format or a damaged
// template; false for the command line's operands and the system's failures.
bool is_pack_limit(PackProblemKind kind);

enum class CompressMode {
  AUTO,   // snappy when the stream is strictly smaller than the file
  NEVER,  // everything raw
  LIKE,   // as the template's entry of the same name; a new one as AUTO
};

// One file as it is written, for -v and the progress line.
struct PackedFile {
  std::string_view path;  // relative to the directory, '/'-separated, as on disk; for the call
  uint64_t size = 0;
  uint64_t stored_size = 0;
  bool compressed = false;
};

struct PackOptions {
  std::string output;              // the archive to write
  std::string directory = ".";     // what the paths are relative to
  std::vector<std::string> paths;  // files or directories below it
  std::string like;                // a template archive; empty: none
  bool raw_names = false;          // store the bytes of the names on disk
  std::string encoding = "CP932";  // the charset names are stored in
  CompressMode compress = CompressMode::AUTO;
  // The directory separator stored: '\\' or '/'; 0: '\\', or with a template the
  // one its names use.
  char separator = 0;
  unsigned jobs = 1;  // threads that read and compress, as resolve_jobs reads it
  // Bytes of file data the threads may hold besides the largest file.
  uint64_t budget = uint64_t{64} << 20;
  // The pieces that larger files are read and compressed in, one per thread at a
  // time; smaller only for the fuzz target, which must reach the joins of pieces
  // with small inputs. The archive is the same for every multiple of 64 KiB,
  // snappy's block.
  uint64_t piece_size = uint64_t{1} << 20;
  // Called once the tree has been walked and the names stored, with the files and
  // bytes to write.
  std::function<void(uint64_t files, uint64_t bytes)> planned;
  // Called for each file once its data is written, in the archive's order, on the
  // calling thread.
  std::function<void(const PackedFile&)> written;
  // When set, read before each file's data is written: once true, the run stops
  // there as at a failure (CANCELLED), OUTPUT left as it was.
  const std::atomic<bool>* stop = nullptr;
};

struct PackResult {
  std::vector<PackProblem> warnings;  // files left out, in the order met
  std::vector<PackProblem> errors;    // why nothing was written; empty on success
  uint64_t files = 0;                 // entries written
};

// Writes the archive. Returns true when OUTPUT now holds the whole archive; false
// with result->errors saying why, OUTPUT then being as it was and no temporary file
// left behind.
bool create_archive(const PackOptions& options, PackResult* result);

}  // namespace ypf

#endif  // TARNVOLE_PACK_PACK_H_
