// Writing planned entries on several threads, with the files, the directories and
// what is left after a failure exactly those of one thread. The rules, kept by
// extract_entries:
//
//   - Work is handed out as runs of consecutive entries (in table order) that share
//     a parent directory, so that threads do not queue on one directory's lock. A
//     directory with more data than files to make is cut into several runs, which
//     that many threads may write at once.
//   - An entry is valid once its data is known good: a raw entry from the table
//     walk on, a compressed one once its stream has been checked or unpacked. The
//     frontier is the first entry not known valid. Entry i, its directories
//     included, is written only when the frontier has passed it, so a damaged
//     entry k leaves exactly the entries before it written.
//   - Of two entries with one path, the later is written only after the earlier.
//   - The first failure in table order is the one reported: no entry after it is
//     started, those before it go on. Entries after it that were started meanwhile
//     finish; one that fails too is removed, so that no file is left half-written
//     but the reported one's.
//   - A thread that would wait for the frontier unpacks pending streams meanwhile,
//     for their own threads to write, and helps unpack a large stream's segments,
//     which its own thread writes; a thread with no run left stays to help them.
//   - An entry's file is opened only once its data is known good, so that a
//     damaged stream costs what was unpacked of it in memory and nothing on disk.
//   - Memory is held to a budget of bytes: the program's allowance, each worker's
//     buffers, and the unpacked data of the entries in flight. Buffers given back are kept
//     for later entries while the run is within it. The first unwritten entry may
//     always go over it, so the run never stalls.
#ifndef TARNVOLE_EXTRACT_WORKERS_H_
#define TARNVOLE_EXTRACT_WORKERS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "extract/failure.h"
#include "extract/output.h"
#include "extract/plan.h"
#include "team/team.h"

namespace ypf {

struct WorkOptions {
  // Threads, a count that resolve_jobs gave (the command's one call of it); 1:
  // every entry on the calling thread.
  unsigned jobs = 1;
  // What is done with a file that already stands where an entry's goes.
  ExistingFile existing = ExistingFile::TRUNCATE;
  // Called for each file written whole, one call at a time and in table order: for
  // entry i once every entry before it is done.
  std::function<void(const PlannedEntry&)> written;
  // Called for a name that is not valid in the charset before its file is written, one
  // call at a time.
  std::function<void(const PlannedEntry&)> unconverted;
  // When set, the bytes of the files are added to it as they are written, a piece
  // at a time (at most PROGRESS_PIECE), from any thread and without a lock, for a
  // progress display that reads it on its own schedule.
  std::atomic<uint64_t>* bytes_written = nullptr;
  // When set, read before each entry is begun: once true, the run stops as at a
  // failure (CANCELLED) of the first entry not yet begun, so that what is left is
  // what a run killed between two files leaves, without a partial file.
  const std::atomic<bool>* stop = nullptr;
};

// Writes the entries, planned and selected, below the directory root. Returns
// true when every one was written; otherwise false with *failure the first
// failure in table order.
// REQUIRES: no path is a file in one entry and a directory in another
// (check_paths finds them), since what is left would then depend on the order in
// which the threads write the two.
// same_file is what link_same_files gives for entries. The entries are written
// on the members of *team, or, without one, on threads started for them.
bool extract_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                     std::vector<uint32_t> same_file, int root, const WorkOptions& options,
                     Failure* failure, Team* team = nullptr);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_WORKERS_H_
