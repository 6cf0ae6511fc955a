// How extraction hands its entries out to its workers: in runs of consecutive
// entries, in table order, that share a directory, so that workers do not queue
// on one directory's lock; a directory with more data than files to make is cut
// into several runs of equal work, which that many workers may write at once.
#ifndef TARNVOLE_EXTRACT_RUNS_H_
#define TARNVOLE_EXTRACT_RUNS_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "extract/plan.h"
#include "team/team.h"

namespace ypf {

// Entries [begin, end) of the selected ones.
struct EntryRun {
  size_t begin;
  size_t end;
};

struct RunPlan {
  std::vector<EntryRun> runs;
  std::vector<bool> awaited;  // a later entry of the same path waits for it
  size_t large = 0;           // streams that unpack into their files (unpacks_to_file)
};

// Cuts the entries into runs for `threads` workers, marks the entries that a
// later one of the same path waits for (previous_same: the last earlier entry of
// each one's file, or NO_ENTRY; empty when there is none at all) and counts the
// large streams. The entries are looked at in pieces, on the team's members where
// there is a team: on a table of 100,000 entries one thread took milliseconds,
// which every worker would wait for. Each piece [begin, end) is also handed to
// each_piece, on the member that looked at it, for the caller's own state.
void plan_runs(const std::vector<PlannedEntry>& entries, const std::vector<uint32_t>& previous_same,
               unsigned threads, Team* team, RunPlan* plan,
               const std::function<void(size_t begin, size_t end)>& each_piece);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_RUNS_H_
