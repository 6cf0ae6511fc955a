#include "extract/runs.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "extract/entry_io.h"

namespace ypf {

namespace {

constexpr size_t NONE = SIZE_MAX;
// See writers_for. Bytes written that cost about as much as making a file; and
// the least work (data_work) a run of a directory cut in several holds, since
// each worker that takes one walks to the directory again.
constexpr uint64_t CREATE_BYTES = uint64_t{16} << 10;
constexpr uint64_t MIN_RUN_BYTES = uint64_t{4} << 20;
constexpr uint64_t RUNS_PER_THREAD = 8;
// Unpacking a byte costs about as much as writing this many.
constexpr uint64_t UNPACKING_COST = 4;

// The work of writing an entry's data, in bytes written: unpacking a byte costs
// UNPACKING_COST of them. Its file's making costs CREATE_BYTES more. Sums of it
// are kept as doubles, which no table's sizes can overflow.
double data_work(const PlannedEntry& p) {
  return double(p.unpacked_size()) * (is_compressed(p.entry()) ? UNPACKING_COST : 1);
}

// How many workers may write into a directory of `files` files and `data` work at
// a time: files are made in a directory one at a time (the kernel locks it), so
// only writing their data goes on side by side, and a directory of small files is
// left to one worker.
uint64_t writers_for(double data, size_t files, unsigned threads) {
  const double most =
      std::min({double(threads), data / MIN_RUN_BYTES, 1 + data / double(files) / CREATE_BYTES});
  return most < 2 ? 1 : static_cast<uint64_t>(most);
}

// Cuts the directory of entries [begin, end), of `data` work, into runs.
void add_directory_runs(const std::vector<PlannedEntry>& entries, size_t begin, size_t end,
                        double data, unsigned threads, std::vector<EntryRun>* runs) {
  uint64_t k = threads > 1 ? writers_for(data, end - begin, threads) : 1;
  const double total = data + double(end - begin) * CREATE_BYTES;  // its files' making included
  // Where every worker may write here, shorter runs keep them near table order,
  // where the streams before theirs are checked and no one waits.
  if (k == threads && k > 1) {
    k = std::max(
        k, static_cast<uint64_t>(std::min(total / MIN_RUN_BYTES, double(k * RUNS_PER_THREAD))));
  }
  runs->push_back({begin, end});
  if (k == 1) return;
  double work = 0;
  uint64_t cut = 1;  // runs of the directory begun so far
  for (size_t i = begin; i < end; ++i) {
    // The j-th run of k ends once the directory's work before it reaches j / k of it.
    if (i > runs->back().begin && work * double(k) >= total * double(cut)) {
      runs->back().end = i;
      runs->push_back({i, end});
      ++cut;
    }
    work += data_work(entries[i]) + CREATE_BYTES;
  }
}

// Entries looked at as one piece of work by plan_runs.
constexpr size_t RUN_PIECE = 4096;

// What a piece of the entries holds of their directories: the work of the
// directory it begins in where that began in an earlier piece, and the first
// entry and the work of each directory that begins in it.
struct DirectoriesOfPiece {
  double lead = 0;
  std::vector<std::pair<size_t, double>> begun;
  size_t large = 0;  // streams that unpack to their files in segments
};

}  // namespace

void plan_runs(const std::vector<PlannedEntry>& entries, const std::vector<uint32_t>& previous_same,
               unsigned threads, Team* team, RunPlan* plan,
               const std::function<void(size_t begin, size_t end)>& each_piece) {
  const size_t n = entries.size();
  const size_t pieces = (n + RUN_PIECE - 1) / RUN_PIECE;
  std::vector<DirectoriesOfPiece> found(pieces);
  run_pieces(team, pieces, [&](unsigned, size_t piece) {
    const size_t begin = piece * RUN_PIECE;
    const size_t end = std::min(n, begin + RUN_PIECE);
    DirectoriesOfPiece& f = found[piece];
    for (size_t i = begin; i < end; ++i) {
      const PlannedEntry& e = entries[i];
      if (i == 0 || e.directory() != entries[i - 1].directory()) f.begun.emplace_back(i, 0);
      (f.begun.empty() ? f.lead : f.begun.back().second) += data_work(e);
      if (unpacks_to_file(e, threads)) ++f.large;
    }
    each_piece(begin, end);
  });
  // A directory ends where the next begins, and its work is summed over the pieces
  // it spans.
  size_t open = NONE;  // the first entry of the directory not yet ended
  double data = 0;
  for (DirectoriesOfPiece& f : found) {
    plan->large += f.large;
    data += f.lead;
    for (const auto& [begin, work] : f.begun) {
      if (open != NONE) add_directory_runs(entries, open, begin, data, threads, &plan->runs);
      open = begin;
      data = work;
    }
    f.begun = {};
  }
  if (open != NONE) add_directory_runs(entries, open, n, data, threads, &plan->runs);
  plan->awaited.assign(n, false);
  // Most tables name every file once, and then no entry waits for another.
  if (previous_same.empty()) return;
  for (size_t i = 0; i < n; ++i) {
    if (previous_same[i] != NO_ENTRY) plan->awaited[previous_same[i]] = true;
  }
}

}  // namespace ypf
