#include "extract/verify.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "extract/entry_io.h"
#include "extract/workers.h"
#include "team/team.h"

namespace ypf {

namespace {

// Entries checked as one piece of work: a piece ends at this many entries or once
// its streams reach this many bytes. One counter taken an entry at a time kept the
// members of a table of small entries waiting on its cache line.
constexpr size_t VERIFY_PIECE_ENTRIES = 256;
constexpr uint64_t VERIFY_PIECE_BYTES = uint64_t{1} << 20;

}  // namespace

void verify_entries(const Archive& archive, const std::vector<PlannedEntry>& entries, unsigned jobs,
                    std::vector<Failure>* problems, Team* team) {
  const size_t n = entries.size();
  Team own;
  if (team == nullptr) {
    team = &own;
    start_team(team, static_cast<unsigned>(std::min<size_t>(jobs, n)));
  }
  // Each member keeps what it finds, few in any archive, and the lists are put in
  // table order at the end.
  std::vector<std::vector<Failure>> found(team->size);
  // Only the streams are checked; a range past the end is the walk's to report.
  auto checked = [&](const PlannedEntry& p) {
    return stored_data_in_bounds(p.entry(), archive.size) && is_compressed(p.entry());
  };
  std::vector<size_t> starts{0};
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (checked(entries[i])) bytes += entries[i].stored_size();
    if (i + 1 - starts.back() == VERIFY_PIECE_ENTRIES || bytes >= VERIFY_PIECE_BYTES) {
      starts.push_back(i + 1);
      bytes = 0;
    }
  }
  if (starts.back() != n) starts.push_back(n);
  Claims claims(starts.size() - 1);
  run_on_team(team, [&](unsigned member) {
    ChunkBuffer chunk;
    size_t piece = 0;
    while (claims.take(&piece)) {
      for (size_t i = starts[piece]; i < starts[piece + 1]; ++i) {
        if (!checked(entries[i])) continue;
        Failure failure;
        check_stream_at(archive, entries[i], &chunk, &failure);
        if (failure.kind != FailureKind::NONE) found[member].push_back(std::move(failure));
      }
    }
  });
  const size_t first = problems->size();
  for (std::vector<Failure>& mine : found) {
    for (Failure& f : mine) problems->push_back(std::move(f));
  }
  std::sort(problems->begin() + first, problems->end(),
            [](const Failure& a, const Failure& b) { return a.index < b.index; });
}

bool test_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                  const std::vector<Failure>& planned, unsigned jobs, Team* team,
                  std::vector<Failure>* problems, Failure* failure) {
  std::vector<Failure> found = planned;
  check_paths(entries, &found, team);
  // A range past the end is among the plan's problems already.
  std::vector<Failure> streams;
  verify_entries(archive, entries, jobs, &streams,
                 team != nullptr && team->size > 1 ? team : nullptr);
  for (Failure& stream : streams) {
    if (!is_damage(stream.kind)) {
      *failure = stream;
      return false;
    }
    found.push_back(std::move(stream));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Failure& a, const Failure& b) { return a.index < b.index; });
  for (Failure& f : found) problems->push_back(std::move(f));
  return true;
}

}  // namespace ypf
