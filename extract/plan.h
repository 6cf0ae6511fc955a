// An archive opened for extraction and the plan of its entries: the header, the
// entry table read whole, and one PlannedEntry per record with the path its file
// goes under, split once into its directory and its own name. The archive owns
// the table; every plan points into it, so the archive must outlive its plan.
#ifndef TARNVOLE_EXTRACT_PLAN_H_
#define TARNVOLE_EXTRACT_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extract/archive.h"
#include "extract/failure.h"
#include "platform/file.h"

namespace ypf {

// An archive opened for reading with its header, and its entry table once
// read_entry_table has read it. Records are decoded in place in the table, as
// tarnvole's loop decodes them, so the table can be walked only once.
struct Archive {
  platform::FileHandle file;
  uint64_t size = 0;
  ArchiveHeader header = {0, 0};
  std::unique_ptr<uint8_t[]> table;
  size_t table_size = 0;
  bool walked = false;  // the table's records have been decoded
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
  ArchiveEntry entry = {};  // its name points into the archive's table
  std::string path;         // where its file goes, relative to the output directory, '/'-separated
  std::string directory;    // the directories on the way, as split_path gives them
  std::string leaf;         // the file's own name; empty when the path names a directory
  std::string display;      // the path as messages show it: escaped
  bool converted = true;    // UTF8: false when the name is not valid CP932 and path is raw
};

// The entry's stored name as messages show it: the bytes up to the first zero
// byte, like the path, with control bytes escaped.
std::string stored_display(const ArchiveEntry& entry);

// Fills planned's path, directory, leaf and converted from its entry's name in the
// given style. Returns null, or the reason the name is refused because it would
// leave the output directory; then only path is set, raw. display is the caller's.
const char* plan_name(NameStyle style, PlannedEntry* planned);

// Walks the whole table, decoding every record, and plans each entry in table
// order. Every problem found on the way is appended to *problems in table order,
// one per entry at most: a name that would leave the output directory or has a
// component too long for a file name, a data range past the end of the archive,
// and last a record that cannot be walked, which ends the walk. Returns false
// only for that record; the entries before it are planned.
// REQUIRES: read_entry_table has succeeded, and the table has not been walked
// before (names are decoded in place, so a second walk would read them twice).
bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  std::vector<Failure>* problems);

// Appends, for the names that extraction could never write, one problem each:
// an empty name, one that ends in a separator or in a "." component (a
// directory), and one whose file is a directory of another entry.
void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems);

// Two entries whose stored data share bytes of the archive: harmless to extract,
// but the way an archive can unpack to far more than its own size.
// `index` is the entry whose data starts later (or at the same place, later in the
// table); `other` the one reaching furthest among those whose data starts before it.
struct Overlap {
  uint32_t index = 0;
  uint32_t other = 0;
  uint64_t shared = 0;  // bytes the two share
};

// Appends one Overlap for each entry whose stored range overlaps an earlier-starting
// one's, in the order of their data in the archive. Empty ranges share nothing.
void find_overlaps(const std::vector<PlannedEntry>& entries, std::vector<Overlap>* overlaps);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_PLAN_H_
