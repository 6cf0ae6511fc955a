// Checking every planned entry's data as extraction would meet it, with nothing
// written: the stored range and each compressed entry's whole stream, read in
// pieces on several threads.
#ifndef TARNVOLE_EXTRACT_VERIFY_H_
#define TARNVOLE_EXTRACT_VERIFY_H_

#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"
#include "team/team.h"

namespace ypf {

// Checks every entry's data as extraction would meet it, on the members of *team,
// or without one on jobs threads (a count that resolve_jobs gave), and appends one
// problem per damaged entry to *problems, in table order.
void verify_entries(const Archive& archive, const std::vector<PlannedEntry>& entries, unsigned jobs,
                    std::vector<Failure>* problems, Team* team = nullptr);

// Every problem that a test of the planned archive finds, in table order (of one
// entry, the plan's first, then its path's, then its stream's): planned, as
// plan_entries gave them, the names that extraction could never write
// (check_paths) and the damaged streams (verify_entries, on the team when it has
// more than one member, else on jobs threads). Returns false with *failure when a
// read of the archive fails, which is the system's trouble and not a problem of
// the archive: the test stops there.
bool test_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                  const std::vector<Failure>& planned, unsigned jobs, Team* team,
                  std::vector<Failure>* problems, Failure* failure);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_VERIFY_H_
