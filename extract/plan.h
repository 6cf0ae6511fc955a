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
#include <string_view>
#include <vector>

#include "extract/archive.h"
#include "extract/archive_format.h"
#include "extract/failure.h"
#include "platform/file.h"

namespace ypf {

struct Team;

// Where a plan keeps its entries' paths: blocks that never move once allocated,
// so that an entry can point into them however many follow it.
struct TextArena {
  std::vector<std::unique_ptr<char[]>> blocks;
  char* next = nullptr;
  size_t left = 0;
};

// Copies text, with the zero byte that ends it, into the arena; the copy lives as
// long as the arena.
const char* keep_text(TextArena* arena, const std::string& text);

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
  TextArena paths;      // the planned entries' paths
};

// Opens the archive and reads its header.
bool open_archive(const char* path, Archive* archive, Failure* failure);
// Takes over fd, an archive already open for reading at offsets (a copy of the
// standard input, say), and reads its header as open_archive does; the archive
// closes fd, also on failure.
bool open_archive_fd(int fd, Archive* archive, Failure* failure);
// Reads the whole entry table, checked against the file's size before its buffer
// is allocated. Reads nothing for an archive without entries.
// A large table is read on the members of *team, when there is one.
bool read_entry_table(Archive* archive, Failure* failure, Team* team = nullptr);

enum class NameStyle {
  RAW,   // the stored bytes, as tarnvole writes them
  UTF8,  // converted to UTF-8 from the plan's charset (CP932 unless another is
         // given), where the name is valid in it
};

struct NameConverter;

// One entry of the table as extraction sees it. A plan holds one for every
// entry of the table, so it is kept small: the record stays in the table, and
// the path, with its directory when that is not the path's own beginning,
// is one piece of text kept elsewhere (the archive's arena, or the caller's
// string for a single entry).
struct PlannedEntry {
  const uint8_t* name = nullptr;  // the stored name, decoded, inside its record
  const char* text = "";          // the path, terminated, then maybe the directory
  uint32_t index = 0;
  uint16_t directory_start = 0;  // in text
  uint16_t directory_length = 0;
  uint16_t leaf_start = 0;  // in text; at the path's end when the leaf is empty
  uint8_t name_length = 0;
  uint8_t flags = CONVERTED;
  // The upper half of the hash of the file's directory and leaf, or 0 when the
  // path names no file: set by the plan of a table, while the path is at hand, so
  // that link_same_files and check_paths need not hash every path again. It fills
  // what would be padding.
  uint32_t file_key = 0;

  // UTF8: clear when the path is raw, the name not being valid in the charset.
  static constexpr uint8_t CONVERTED = 1;
  // Messages show the stored name, as tarnvole's loop always does.
  static constexpr uint8_t SHOWN_STORED = 2;

  // The record's fields follow its name in the table, where they are read again
  // rather than kept twice.
  uint32_t unpacked_size() const { return read_u32_le(name + name_length + ENTRY_UNPACKED_SIZE); }
  uint32_t stored_size() const { return read_u32_le(name + name_length + ENTRY_STORED_SIZE); }
  uint32_t data_offset() const { return read_u32_le(name + name_length + ENTRY_DATA_OFFSET); }
  ArchiveEntry entry() const {
    return {name_length, name, unpacked_size(), stored_size(), data_offset()};
  }
  // Where its file goes, relative to the output directory, '/'-separated.
  std::string_view path() const { return text; }
  // The directories on the way, as split_path gives them.
  std::string_view directory() const { return {text + directory_start, directory_length}; }
  // The file's own name; empty when the path names a directory.
  const char* leaf() const { return text + leaf_start; }
  bool converted() const { return (flags & CONVERTED) != 0; }
};
static_assert(sizeof(PlannedEntry) == 2 * sizeof(void*) + 16, "a plan holds one per entry");

// The entry's stored name as messages show it: the bytes up to the first zero
// byte, like the path, escaped by escape.
std::string stored_display(const ArchiveEntry& entry, NameEscape escape = escape_for_message);

// The entry's name as messages name it, not yet escaped: its path, or its stored
// name (up to its first zero byte) where SHOWN_STORED says so. Failures hold it
// so; describe_failure escapes it as the program shows names.
std::string display(const PlannedEntry& planned);

// Plans the entry of the record *entry: its path in the given style, split into
// its directory and leaf, written to *text, at which planned then points (so
// *text must outlive that use of it). A converted name is split in its UTF-8
// text, a raw one by the lead-byte rule. Returns null, or the reason the name is
// refused because its path would leave the output directory. UTF8 converts with
// *names, or CP932 when that is null.
const char* plan_name(NameStyle style, const ArchiveEntry& entry, uint32_t index,
                      PlannedEntry* planned, std::string* text, NameConverter* names = nullptr);

// The name's problem under the system's rules (escape_on_system and
// unfit_on_system in names.h), for an entry planned in style whose path no rule
// of every system refuses: NONE, or REFUSED or UNFIT_NAME with *reason set.
FailureKind system_name_problem(platform::NameRules rules, NameStyle style,
                                const PlannedEntry& planned, const char** reason);

// Walks the whole table, decoding every record, and plans each entry in table
// order. Every problem found on the way is appended to *problems in table order,
// one per entry at most: a name that would leave the output directory or has a
// component too long for a file name, a data range past the end of the archive,
// and last a record that cannot be walked, which ends the walk. Returns false
// only for that record; the entries before it are planned.
// REQUIRES: read_entry_table has succeeded, and the table has not been walked
// before (names are decoded in place, so a second walk would read them twice).
// A table of PLAN_ON_TEAM_FROM entries or more is planned on the members of
// *team, when there is one, with the same result.
bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  std::vector<Failure>* problems, NameConverter* names = nullptr,
                  Team* team = nullptr);
// Below this many entries a plan is made on the calling thread: waking the team
// costs more than it saves.
constexpr size_t PLAN_ON_TEAM_FROM = 2048;

// Appends, for the names that extraction could never write, one problem each:
// an empty name, one that ends in a separator or in a "." component (a
// directory), and one whose file is a directory of another entry.
// A list of CHECK_ON_TEAM_FROM entries or more is checked on the members of *team,
// when there is one, with the same result.
void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems,
                 Team* team = nullptr);
constexpr size_t CHECK_ON_TEAM_FROM = 4096;

// Two entries with different stored names whose files are one, as CP932's
// 0x8754 and 0xFA4A (both U+2160) or "a\b" and "a/b" are: the later replaces
// the earlier's file.
struct Collision {
  uint32_t index = 0;  // the later entry
  uint32_t other = 0;  // the earlier one whose file it replaces
};

// Position of no entry in a list of entries, which holds at most 2^32 - 1.
constexpr uint32_t NO_ENTRY = UINT32_MAX;
// Sets (*earlier)[i], for each entry i of entries, to the position of the last
// entry before it whose file is the same (the same directory and leaf), or to
// NO_ENTRY; an entry that names no file has none. Where no entry has one, *earlier
// is left empty instead. The entries are as plan_entries made them, with their
// file keys; a large table is linked on the team's members, if any.
void link_same_files(const std::vector<PlannedEntry>& entries, std::vector<uint32_t>* earlier,
                     Team* team = nullptr);
// Appends one Collision for each entry whose file is the file of the entry of the
// same path before it, under another stored name, in table order of the later
// entry. Entries of the same stored name replace each other silently. earlier is
// what link_same_files gives for entries.
void find_collisions(const std::vector<PlannedEntry>& entries, const std::vector<uint32_t>& earlier,
                     std::vector<Collision>* collisions);
void find_collisions(const std::vector<PlannedEntry>& entries, std::vector<Collision>* collisions,
                     Team* team = nullptr);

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
