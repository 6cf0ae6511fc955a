// The archives that ypf list --stack and ypf mount take, opened, planned and
// stacked the one way for both: later archives over earlier ones, entry by entry,
// and the entries that extraction would refuse left out with a warning each.
#ifndef TARNVOLE_YPF_STACKED_H_
#define TARNVOLE_YPF_STACKED_H_

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "extract/names.h"
#include "extract/plan.h"
#include "extract/planned_archive.h"
#include "extract/stack.h"

namespace ypf_cli {

struct StackedArchives {
  // One per operand, in order; the stack's entries point into their tables, and
  // their own lists of entries are empty once stacked.
  std::vector<std::unique_ptr<ypf::PlannedArchive>> archives;
  std::vector<std::string> labels;  // as messages name them
  std::vector<struct stat> status;  // each archive file's, for its times
  ypf::Stack stack;
};

// How the warnings of a stack are told.
struct StackWarnings {
  bool quiet = false;   // told none
  std::string charset;  // for a name not valid in it; empty: raw names
};

// Opens every operand ("-" being the standard input), reads and plans its table on
// up to `jobs` threads (those of a large table's PlannedArchive), and stacks the
// archives in order into *out, printing a warning for each entry left out, each
// name not valid in the charset and each collision inside one archive. False with
// *status after printing the line that ypf list prints for the first archive that
// cannot be opened, or whose table cannot be read or walked whole.
bool open_stack(const std::vector<std::string>& operands, ypf::NameStyle style,
                ypf::NameConverter* names, const StackWarnings& warnings, unsigned jobs,
                StackedArchives* out, int* status);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_STACKED_H_
