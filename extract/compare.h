// Comparing the files of two sides, each an archive or a directory tree, that
// have the same path: sizes first, then the bytes, on the members of a team of
// the run's own. Stored bytes are compared before any stream is unpacked, so that
// two archives that store a file alike cost a read of each and no decoding.
// Nothing here prints.
#ifndef TARNVOLE_EXTRACT_COMPARE_H_
#define TARNVOLE_EXTRACT_COMPARE_H_

#include <cstdint>
#include <functional>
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
  // following a link; -1 with errno set. Called on several threads at once.
  std::function<int(std::string_view path)> open_file;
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

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_COMPARE_H_
