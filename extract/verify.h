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

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_VERIFY_H_
