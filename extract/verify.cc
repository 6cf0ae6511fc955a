#include "extract/verify.h"

#include <algorithm>

#include "extract/entry_io.h"
#include "extract/team.h"
#include "extract/workers.h"

namespace ypf {

void verify_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                    unsigned requested_jobs, std::vector<Failure>* problems, Team* team) {
  const size_t n = entries.size();
  Team own;
  if (team == nullptr) {
    team = &own;
    start_team(team, static_cast<unsigned>(std::min<size_t>(resolve_jobs(requested_jobs), n)));
  }
  // Each member keeps what it finds, few in any archive, and the lists are put in
  // table order at the end.
  std::vector<std::vector<Failure>> found(team->size);
  Claims claims(n);
  run_on_team(team, [&](unsigned member) {
    ChunkBuffer chunk;
    size_t i = 0;
    while (claims.take(&i)) {
      const PlannedEntry& p = entries[i];
      if (!stored_data_in_bounds(p.entry(), archive.size)) continue;  // the walk reported it
      if (!is_compressed(p.entry())) continue;
      Failure failure;
      check_stream_at(archive, p, &chunk, &failure);
      if (failure.kind != FailureKind::NONE) found[member].push_back(std::move(failure));
    }
  });
  const size_t first = problems->size();
  for (std::vector<Failure>& mine : found) {
    for (Failure& f : mine) problems->push_back(std::move(f));
  }
  std::sort(problems->begin() + first, problems->end(),
            [](const Failure& a, const Failure& b) { return a.index < b.index; });
}

}  // namespace ypf
