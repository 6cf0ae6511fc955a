// Comparing the files of two sides, each an archive or a directory tree, that
// have the same path: sizes first, then the bytes, on the members of a team of
// the run's own. Stored bytes are compared before any stream is unpacked, so that
// two archives that store a file alike cost a read of each and no decoding.
// Above that, the diff of two sides as ypf diff and the Python module give it:
// each side's files listed by the path extract writes, the two lists merged, and
// what differs. An archive side is listed here; a directory side by the walk of
// the writer's tree (pack/compare_tree.h), which this library does not reach.
// Nothing here prints.
#ifndef TARNVOLE_EXTRACT_COMPARE_H_
#define TARNVOLE_EXTRACT_COMPARE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"
#include "extract/planned_archive.h"

namespace ypf {

// One side of a comparison: a planned archive, or a directory whose files are
// opened by the caller, who knows how the tree was walked.
struct CompareSide {
  const PlannedArchive* archive = nullptr;  // null for a directory
  // A directory's file at path, as the pair has it, opened for reading without
  // following a link; -1 with errno set. Called on several threads at once, each
  // with its member's number, below the jobs given to compare_pairs, so that the
  // caller can keep what each member opened for the next call.
  std::function<int(unsigned member, std::string_view path)> open_file;
};

// One file of one side: an archive's entry, or a directory's file.
struct CompareFile {
  uint32_t entry = NO_ENTRY;  // an archive's: its position in the plan's entries
  std::string_view path;      // a directory's: relative to it, '/'-separated
  uint64_t size = 0;          // the unpacked size; a directory's as the walk found it
};

enum class CompareResult {
  SAME,                // the same bytes, stored alike
  STORED_DIFFERENTLY,  // two archives' entries of the same bytes, stored apart
  CHANGED,             // other bytes, or another size
  TROUBLE,             // a side could not be read, or its stream is damaged
};

struct ComparePair {
  CompareFile a;
  CompareFile b;
  CompareResult result = CompareResult::SAME;
  // TROUBLE: which side (false: a), and for an archive the failure as the other
  // commands report it, for a directory the errno of the open or the read.
  bool trouble_in_b = false;
  Failure failure;
  int error = 0;
};

// Decides each pair's result; a pair whose sizes differ is CHANGED without a
// read. A directory's file that ends before its size is CHANGED too: it changed
// while the tree was compared. Works on at most jobs threads, the count that the
// command resolved with resolve_jobs.
void compare_pairs(const CompareSide& a, const CompareSide& b, std::vector<ComparePair>* pairs,
                   unsigned jobs);

// One file of a side of a diff, under the path that extract writes for it.
struct ListedFile {
  std::string path;  // '/'-separated
  CompareFile file;  // a directory's file.path views path
};

// A side of a diff: how its files are read, and its files sorted by path. It
// is not copied or moved once listed, as its files view their own paths.
struct DiffSide {
  CompareSide compare;
  std::vector<ListedFile> files;
  DiffSide() = default;
  DiffSide(const DiffSide&) = delete;
  DiffSide& operator=(const DiffSide&) = delete;
};

// Lists the planned archive's files into *side, which starts empty: for each path
// that extract writes, the last entry that gives its file. A table that extract
// would refuse to write is a damaged archive: false then, with *failure the
// problem that extract and list report first. Uses the archive's team, which no
// other call may use meanwhile; the archive must outlive the side.
bool list_archive_side(PlannedArchive* planned, DiffSide* side, Failure* failure);

enum class DiffChange {
  ADDED,               // only in b
  REMOVED,             // only in a
  CHANGED,             // other bytes
  STORED_DIFFERENTLY,  // the same bytes in two archives, stored apart
  TROUBLE,             // a side's file could not be read: see the row's pair
};

// The change's name in a document or a script: "added", "removed", "changed",
// "stored_differently" or "trouble".
const char* diff_change_name(DiffChange change);

// A path that differs or could not be compared, with its file on each side
// (null where it has none).
struct DiffRow {
  DiffChange change = DiffChange::CHANGED;
  const ListedFile* a = nullptr;
  const ListedFile* b = nullptr;
  // TROUBLE: which side and why, as compare_pairs found it.
  bool trouble_in_b = false;
  Failure failure;
  int error = 0;
};

// Merges the two sides' paths and compares the files of the paths they share on
// at most jobs threads; *rows gets, in path order, every path but those the same.
void diff_sides(const DiffSide& a, const DiffSide& b, unsigned jobs, std::vector<DiffRow>* rows);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_COMPARE_H_
