// The extraction library that both programs link: open an archive, walk and check
// its entries, read or unpack one entry, and the extraction loop itself. Nothing
// here prints or picks an exit status: each routine returns what happened as a
// Failure record, and the programs say it (describe_failure gives the one line).
// An allocation that fails throws std::bad_alloc, which nothing here catches.
#ifndef TARNVOLE_EXTRACT_EXTRACT_H_
#define TARNVOLE_EXTRACT_EXTRACT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extract/archive.h"
#include "platform/file.h"

namespace ypf {

enum class FailureKind {
  NONE,
  OPEN_ARCHIVE,       // the archive cannot be opened
  READ_ARCHIVE,       // the archive cannot be read at an offset
  HEADER_SHORT,       // the file is shorter than the header
  TABLE_SHORT,        // the file is shorter than the header and its table
  RECORD_PAST_TABLE,  // a record runs past the end of the table
  DATA_PAST_END,      // an entry's stored data runs past the end of the archive
  INVALID_STREAM,     // a compressed entry's bytes are no raw snappy stream
  WRONG_LENGTH,       // a stream declares another length than the entry's size
  REFUSED,            // the name would leave the output directory
  LINK_IN_PATH,       // a directory on the name's way is a symbolic link, not followed
  EMPTY_NAME,         // only the checks report these two; extraction meets them as
  DIRECTORY_NAME,     //   an open failure: a name that is empty, or ends in a separator
  PATH_CLASH,         // the name is a file of one entry and a directory of another
  LONG_COMPONENT,     // a component of the path is longer than a file name can be
  OPEN_DIRECTORY,     // the output directory cannot be made or opened
  OPEN_OUTPUT,        // an entry's file or a directory on its way cannot be made or opened
  WRITE_OUTPUT,       // an entry's file cannot be written or closed whole
};

struct Failure {
  FailureKind kind = FailureKind::NONE;
  uint32_t index = 0;            // the entry, counted from 0
  std::string name;              // the entry's name as messages show it (escaped), or the directory
  const char* reason = nullptr;  // REFUSED: why
  int error = 0;                 // the system's errno, where a call failed
  uint64_t got = 0;              // HEADER_SHORT, TABLE_SHORT: bytes there; WRONG_LENGTH: declared
  uint64_t expected = 0;         // bytes needed; WRONG_LENGTH: the entry's size
  uint32_t other_index = 0;      // PATH_CLASH: the entry that uses the path the other way
};

// The one line, with its newline, that says what failed; archive_path is shown as
// messages show every name, with control bytes escaped.
std::string describe_failure(const Failure& failure, const char* archive_path);

// The line for a problem that a check of the archive found, naming the entry as
// every such line does; for all but a refused name it is describe_failure's.
std::string describe_problem(const Failure& failure, const char* archive_path);

// True for a damaged archive or a name that cannot be written as it stands; false
// for a failure of the system: an open, a read or a write.
bool is_damage(FailureKind kind);

// An archive opened for reading with its header, and its entry table once
// read_entry_table has read it. Records are decoded in place in the table.
struct Archive {
  platform::FileHandle file;
  uint64_t size = 0;
  ArchiveHeader header = {0, 0};
  std::unique_ptr<uint8_t[]> table;
  size_t table_size = 0;
};

// Opens the archive and reads its header.
bool open_archive(const char* path, Archive* archive, Failure* failure);
// Reads the whole entry table, checked against the file's size before its buffer
// is allocated. Reads nothing for an archive without entries.
bool read_entry_table(Archive* archive, Failure* failure);

enum class NameStyle {
  RAW,   // the stored bytes, as tarnvole writes them
  UTF8,  // converted from code page 932, where the name is valid in it
};

// One entry of the table as extraction sees it.
struct PlannedEntry {
  uint32_t index = 0;
  ArchiveEntry entry = {};
  std::string path;       // where its file goes, relative to the output directory, '/'-separated
  std::string display;    // the path as messages show it: escaped
  bool converted = true;  // UTF8: false when the name is not valid CP932 and path is raw
};

// Walks the whole table, decoding every record, and plans each entry. With
// problems null it stops at the first record that cannot be walked, the first
// name that would leave the output directory or has a component too long for a
// file name, and the first data range past the end of the archive, and returns false with *failure
// set; otherwise every such problem is appended to *problems (but for a record that cannot be
// walked, which ends the walk) and the walk goes on. Call read_entry_table first.
bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  Failure* failure, std::vector<Failure>* problems = nullptr);

// Appends, for the names that extraction could never write, one problem each:
// an empty name, one that ends in a separator or in a "." component (a
// directory), and one whose file is a directory of another entry.
void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems);

// Reads one entry's stored bytes and unpacks them when they are compressed; *data
// holds the file's contents, *size bytes. display names the entry in a failure.
bool load_entry(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                const std::string& display, std::unique_ptr<uint8_t[]>* data, uint32_t* size,
                Failure* failure);

// Checks one entry's data as extraction would meet it, without keeping it: the
// range, and for a compressed entry the stream, down to its length.
bool verify_entry(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                  const std::string& display, Failure* failure);

// What the extraction loop is to do. The defaults are tarnvole's: below the working
// directory, raw names, every entry, each checked as it is reached.
struct ExtractOptions {
  const char* archive_path = nullptr;
  // The output directory, made with its parents when missing; null: the working one.
  const char* directory = nullptr;
  NameStyle names = NameStyle::RAW;
  // Walk the whole table before writing anything, so that a damaged table, an
  // escaping name or a data range past the end stops the run with nothing written.
  bool check_first = false;
  // Which entries to write; null: all. Needs check_first.
  std::function<bool(const PlannedEntry&)> selected;
  // Called once the table has been walked with the files and bytes to write; needs
  // check_first.
  std::function<void(uint64_t files, uint64_t bytes)> planned;
  // Called after each file has been written and closed, in table order.
  std::function<void(const PlannedEntry&)> written;
  // Called for each name that is not valid CP932, before its file is written under
  // its stored bytes.
  std::function<void(const PlannedEntry&)> unconverted;
  // Threads that write the entries, with check_first; 0: one per processor. The
  // callbacks are then made from them, one call at a time.
  unsigned jobs = 1;
};

// Writes the archive's entries in table order. Returns true after a complete run;
// otherwise false with *failure set, after writing the entries before the failing
// one.
bool extract_archive(const ExtractOptions& options, Failure* failure);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_EXTRACT_H_
