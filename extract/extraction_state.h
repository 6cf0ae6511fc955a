// The state that the workers of one ypf extraction share, and the rules by which
// they keep what workers.h promises. The library's own: only workers.cc and its
// tests include it.
//
// Indexes. ExtractionState::entries holds the selected entries only, in table order; i and
// v are positions among them, and so is every index into the arrays below.
// PlannedEntry::index is the entry's place in the archive's table, which only
// messages use.
//
// Work. The entries are cut into runs of consecutive entries that share a
// directory, a directory of large files into several (runs.h); a worker claims
// the next run with next_run and processes its entries in order, each by
// process(): get the data, wait until the entry may be written, open its file,
// write it, finish. Runs are claimed in table order and a worker waits only on
// entries before its own, so the first entry not done always has a worker that
// can go on. A worker that would wait unpacks the next stream nobody has claimed
// (next_check, help_unpack) into a buffer taken from the budget and leaves it in
// `ready` for the entry's own worker, so that unpacking runs ahead of writing and
// no stream is walked twice; a stream that the budget cannot hold ahead is only
// checked, and unpacked again by its worker.
//
// Large streams. A stream that unpacks_to_file is written by its worker as it is
// unpacked, in a pipeline of segments (snappy/segments.h) that the worker offers
// in `segmented` while it runs. A worker that would wait takes a piece of it
// first (help_segments), and a member with no run left stays for as long as
// large_left says that such streams are still to come, so that a large stream is
// unpacked on every member, and no thread but the team's takes part. Only the
// pipeline's own worker writes its file: the descriptor is in its table alone.
//
// Descriptors. Each member of the team but the caller takes a descriptor table of
// its own as it starts to write (work), and the calling thread, a worker too,
// keeps the process's; so a descriptor never passes from one thread to another:
// the archive's and the root's were open before the writing began and are in
// every copy; a worker's directories and files are opened and closed by that
// worker; a partial file that an earlier failure overtakes is removed after the
// step by the calling thread, which reaches it by name from the root (superseded).
//
// Locks. `mutex` guards bound, failure, failed_partial, superseded, budget,
// in_flight, spare, ready, segmented, large_left and the pipelines in segmented,
// and the stores of frontier and lowest_pending; every
// change that a waiter waits for is made under it and followed by a notify_all of
// `changed`. `callback_mutex` guards the stores of delivered and makes the
// callbacks one at a time. Nothing takes one of the two while it holds the other.
//
// Atomics, all with the default sequentially consistent order (but for the
// set-up before the writing starts). frontier and lowest_pending are stored only
// under mutex, lowest_pending one step at a time, and read anywhere. validity[i]
// is stored before mark_valid takes mutex to move frontier past it. done[i] is
// stored before mark_entry_done reads lowest_pending: mark_entry_done takes mutex to move it
// only when it stands at i, or when a later entry of the same path may wait for i
// (awaited); otherwise the thread that moves lowest_pending up to i
// stores it there before it reads done[i], and so sees it (each side stores, then
// reads the other's). written[i] is stored before done[i], and deliver_written
// reads it only below lowest_pending. A worker whose entry is past frontier, its
// earlier entry of the same path done and below bound_hint, writes it without
// taking mutex: that order of loads is the one a locked check would see. bound_hint
// is bound, stored under mutex whenever bound changes, for the checks that take no
// lock: an entry started while a failure before it is being recorded is one
// started meanwhile, as the rules allow. The counters that threads claim from and
// the values read by every entry lie on cache lines of their own, apart from
// mutex's.
//
// Validity of entry i, in validity[i]: UNKNOWN -> CHECKING -> VALID or INVALID.
// A raw entry starts VALID (its range was checked by the plan); a compressed one
// UNKNOWN. Whoever moves it from UNKNOWN to CHECKING by compare-exchange, the
// entry's worker or a helper, walks the stream, and nobody else does. A helper
// that unpacked it puts the buffer in `ready` before mark_valid, under mutex; the
// entry's worker, finding the entry claimed, waits under mutex until it is VALID
// or INVALID and then takes the buffer from `ready`, or unpacks the stream itself
// when the helper only checked it. Unpacking again after a check can still fail
// (the archive shrank meanwhile): then the entry is marked INVALID after VALID,
// and record_failure orders the failure as any other.
#ifndef TARNVOLE_EXTRACT_EXTRACTION_STATE_H_
#define TARNVOLE_EXTRACT_EXTRACTION_STATE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "extract/archive.h"
#include "extract/entry_io.h"
#include "extract/failure.h"
#include "extract/output.h"
#include "extract/plan.h"
#include "extract/runs.h"
#include "extract/workers.h"
#include "platform/file.h"

namespace ypf {
namespace extraction {

constexpr size_t NONE = SIZE_MAX;
// An unpacking buffer this large is asked to sit on huge pages where the budget
// can keep it as a spare: refilled by later entries, it faults in once, in 2 MiB
// pieces rather than 4 KiB ones. One beyond the budget serves its entry alone and
// keeps small pages, as tarnvole's does: a 1 GiB one on huge pages made the run up
// to a third slower, the kernel then taking longer over the file's page cache.
constexpr uint64_t HUGE_PAGES_FROM = uint64_t{8} << 20;
// A worker keeps its unpacking buffer for the next entry up to this size, so that
// small entries cost no allocation and no fresh page faults; a larger one is given
// back after its entry, so that memory stays within the budget.
constexpr size_t KEPT_BUFFER = size_t{256} << 10;
// What of the run's memory budget (MEMORY_BUDGET) extraction needs besides the
// workers' buffers and the entries in flight: its code, the entry table and the
// plan of the entries.
constexpr uint64_t CODE_AND_TABLE_BYTES = uint64_t{16} << 20;

enum Validity : uint8_t { UNKNOWN, CHECKING, VALID, INVALID };

struct ExtractionState {
  const Archive& archive;
  const std::vector<PlannedEntry>& entries;
  int root;
  const WorkOptions& options;
  unsigned threads = 1;  // for one large stream, however many runs there are

  std::vector<EntryRun> runs;
  // The last earlier entry with the same file, or NO_ENTRY; positions fit 32 bits.
  // Empty when no entry has one (link_same_files).
  std::vector<uint32_t> previous_same;
  uint32_t previous_of(size_t i) const {
    return previous_same.empty() ? NO_ENTRY : previous_same[i];
  }
  std::unique_ptr<std::atomic<uint8_t>[]> validity;
  std::unique_ptr<std::atomic<bool>[]> done;     // written, failed or left out
  std::unique_ptr<std::atomic<bool>[]> written;  // written whole
  std::vector<bool> awaited;                     // a later entry of the same path waits for it
  alignas(64) std::atomic<size_t> next_run{0};
  std::atomic<size_t> next_check{0};
  alignas(64) std::atomic<size_t> bound_hint{NONE};  // bound, for checks that take no lock
  alignas(64) std::atomic<size_t> frontier{0};       // every entry before it is valid
  std::atomic<size_t> lowest_pending{0};             // every entry before it is done

  alignas(64) std::mutex mutex;  // guards what follows, and every change that a waiter waits for
  std::condition_variable changed;
  size_t bound = NONE;  // the first failure: no entry from here on is started
  Failure failure;
  bool failed_partial = false;  // the failure at bound left a partial file
  // Entries whose failures an earlier one overtook, with partial files that the
  // calling thread removes once the workers are done: each worker's descriptors
  // are its own (own_descriptor_table), so no other thread could use them.
  std::vector<size_t> superseded;
  uint64_t budget = 0;     // bytes that the entries in flight may hold
  uint64_t in_flight = 0;  // budgeted bytes held, the spare buffers' included
  // Unpacking buffers given back, kept for later entries while the run is within
  // its budget: their pages are in memory already and fault in no more. They are
  // kept here rather than in the run's page pool (team/pages.h): a spare serves
  // any entry that it is large enough for, where the pool hands out a buffer only
  // for its own size class, and the pool keeps 8 MiB of idle buffers where these
  // are held up to the budget, so entries of mixed sizes would fault in fresh
  // pages for most of them.
  std::vector<std::unique_ptr<platform::PageBuffer>> spare;
  // Large streams being unpacked in segments, each into its file by the worker
  // that owns it, which others help while they would wait (help_segments); and
  // the large streams of the run not yet done, for which members with nothing
  // else to do stay to help.
  std::vector<SegmentPipeline*> segmented;
  size_t large_left = 0;
  SegmentHelp segment_help;
  // Streams unpacked by helpers, by entry, until their workers take them; held in
  // in_flight like any borrowed buffer.
  std::vector<std::pair<size_t, std::unique_ptr<platform::PageBuffer>>> ready;

  alignas(64) std::mutex callback_mutex;  // guards delivered, and makes the callbacks one at a time
  // The written callback has been made for every entry before it; stored under
  // callback_mutex, read by workers to see whether there is anything to deliver.
  std::atomic<size_t> delivered{0};

  ExtractionState(const Archive& a, const std::vector<PlannedEntry>& e, int r, const WorkOptions& o)
      : archive(a), entries(e), root(r), options(o) {}
};

struct Worker {
  OutputTree tree;
  ChunkBuffer chunk;
  std::unique_ptr<uint8_t[]> kept;  // KEPT_BUFFER bytes once the first small stream comes
  RawWindow window;
  size_t run_end = 0;  // the end of the run being written
  Worker(int root, ExistingFile existing) : tree(root) { tree.existing = existing; }
};

}  // namespace extraction
}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_EXTRACTION_STATE_H_
