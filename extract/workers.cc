#include "extract/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "extract/entry_io.h"
#include "extract/extraction_state.h"
#include "extract/output.h"
#include "extract/runs.h"
#include "platform/file.h"
#include "snappy/segments.h"
#include "team/pages.h"

namespace ypf {

namespace {

// The state the workers share, and the rules they keep, are extraction_state.h's.
using namespace extraction;

void advance_frontier(ExtractionState* s) {
  const size_t from = s->frontier.load();
  size_t f = from;
  while (f < s->entries.size() && s->validity[f].load() == VALID) ++f;
  // One store, not one an entry: a table of raw entries is passed whole at once.
  if (f != from) s->frontier.store(f);
}

void mark_valid(ExtractionState* s, size_t i) {
  s->validity[i].store(VALID);
  std::lock_guard<std::mutex> lock(s->mutex);
  advance_frontier(s);
  s->changed.notify_all();
}

// Records a failure of entry i. The first in table order is kept; a later one's
// partial file, if it left one (in directory, the worker's own descriptor), is
// removed, and so is the one it replaces, once the workers are done.
void record_failure(ExtractionState* s, size_t i, const Failure& failure, int directory = -1,
                    const std::string& file = "") {
  std::lock_guard<std::mutex> lock(s->mutex);
  if (i < s->bound) {
    if (s->failed_partial) s->superseded.push_back(s->bound);
    s->bound = i;
    s->bound_hint.store(i);
    s->failure = failure;
    s->failed_partial = directory >= 0;
  } else if (directory >= 0) {
    platform::remove_file_at(directory, file.c_str());
  }
  s->changed.notify_all();
}

// Removes entry i's partial file on the calling thread, reaching its directory
// from the root without following a link, as the output tree does.
void remove_partial_file(const ExtractionState& s, size_t i) {
  const PlannedEntry& p = s.entries[i];
  platform::DirectoryWalk walk(s.root);
  int dir = -1;
  int error = 0;
  // Gone, or no longer a directory: nothing of ours is there.
  if (platform::walk_to_directory(&walk, p.directory(), false, &dir, &error) !=
      platform::WalkStatus::OK) {
    return;
  }
  platform::remove_file_at(dir, p.leaf());
}

void mark_invalid(ExtractionState* s, size_t i, const Failure& failure) {
  s->validity[i].store(INVALID);
  record_failure(s, i, failure);
}

void mark_entry_done(ExtractionState* s, size_t i) {
  s->done[i].store(true);
  // Nobody waits for it, and lowest_pending is below it: whoever moves
  // lowest_pending up to i will see done[i] (see Atomics).
  if (!s->awaited[i] && s->lowest_pending.load() != i) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  for (size_t l = s->lowest_pending.load(); l < s->entries.size() && s->done[l].load();) {
    s->lowest_pending.store(++l);
  }
  s->changed.notify_all();
}

// Takes bytes from the budget for entry i, freeing spare buffers to make room; the
// first entry not yet done always gets them. False when the entry is not to be
// written after all, or, unless may_wait, when the bytes are not there now.
bool take_budget(ExtractionState* s, size_t i, uint64_t bytes, bool may_wait) {
  std::vector<std::unique_ptr<platform::PageBuffer>> freed;  // unmapped after the lock
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (i >= s->bound) return false;
    while (s->in_flight + bytes > s->budget && !s->spare.empty()) {
      s->in_flight -= s->spare.back()->size;
      freed.push_back(std::move(s->spare.back()));
      s->spare.pop_back();
    }
    if (s->in_flight + bytes <= s->budget || i == s->lowest_pending) {
      s->in_flight += bytes;
      return true;
    }
    if (!may_wait) return false;
    if (!freed.empty()) {
      // The spares freed here are out of the count already: a thread that waited
      // holding them would keep memory that the budget no longer sees.
      lock.unlock();
      freed.clear();
      lock.lock();
      continue;
    }
    s->changed.wait(lock);
  }
}

// A buffer of at least n bytes for entry i: the smallest spare one that is large
// enough, or a new one taken from the budget. Null when the entry is not to be
// written after all, or, unless may_wait, when the budget cannot hold it now.
std::unique_ptr<platform::PageBuffer> take_buffer(ExtractionState* s, size_t i, uint64_t n,
                                                  bool may_wait = true) {
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (i >= s->bound) return nullptr;
    size_t best = NONE;
    for (size_t k = 0; k < s->spare.size(); ++k) {
      if (s->spare[k]->size >= n && (best == NONE || s->spare[k]->size < s->spare[best]->size)) {
        best = k;
      }
    }
    if (best != NONE) {
      std::unique_ptr<platform::PageBuffer> buffer = std::move(s->spare[best]);
      s->spare.erase(s->spare.begin() + static_cast<std::ptrdiff_t>(best));
      return buffer;
    }
  }
  if (!take_budget(s, i, n, may_wait)) return nullptr;
  std::unique_ptr<platform::PageBuffer> made(new platform::PageBuffer(static_cast<size_t>(n)));
  if (n >= HUGE_PAGES_FROM && n <= s->budget) platform::advise_huge_pages(made->bytes, made->size);
  return made;
}

// Gives a buffer back: kept as a spare while the run is within its budget, freed
// otherwise (after the first unwritten entry went over it).
void give_buffer(ExtractionState* s, std::unique_ptr<platform::PageBuffer> buffer) {
  if (!buffer) return;
  std::unique_ptr<platform::PageBuffer> freed;  // unmapped after the lock
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->in_flight <= s->budget) {
    s->spare.push_back(std::move(buffer));
  } else {
    s->in_flight -= buffer->size;
    freed = std::move(buffer);
  }
  s->changed.notify_all();
}

// An unpacking buffer borrowed for one entry, given back when it goes out of scope.
struct Borrowed {
  ExtractionState* s;
  std::unique_ptr<platform::PageBuffer> buffer;
  explicit Borrowed(ExtractionState* shared) : s(shared) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() { give_buffer(s, std::move(buffer)); }
};

// Does a piece of the work of a large stream being unpacked in segments, if one
// has some: a step of its walk, or a segment to unpack. REQUIRES: lock held on
// mutex; it is let go meanwhile.
bool help_segments(ExtractionState* s, Worker* w, std::unique_lock<std::mutex>* lock) {
  for (SegmentPipeline* pipeline : s->segmented) {
    // The pipeline's owner waits for those inside it before it withdraws it, so
    // it stands while this thread works on it.
    if (pipeline->help(lock, w->chunk.get())) return true;
  }
  return false;
}

// Unpacks the next stream that nobody has looked at yet, in table order, into a
// buffer left in `ready` for its worker; one that the budget cannot hold now is
// checked only. False when there is none left.
bool help_unpack(ExtractionState* s, Worker* w) {
  for (;;) {
    const size_t v = s->next_check.fetch_add(1);
    if (v >= s->entries.size() || v >= s->bound_hint.load()) return false;
    const PlannedEntry& p = s->entries[v];
    // Left to its own worker, which writes it as it unpacks it.
    if (unpacks_to_file(p, s->threads)) continue;
    uint8_t expected = UNKNOWN;
    if (!s->validity[v].compare_exchange_strong(expected, CHECKING)) continue;
    Failure failure;
    // The size comes from the archive: what the stream declares is checked before
    // a buffer of it is asked for.
    if (p.unpacked_size() > KEPT_BUFFER && !check_declared_at(s->archive, p, &failure)) {
      mark_invalid(s, v, failure);
      return true;
    }
    std::unique_ptr<platform::PageBuffer> buffer =
        take_buffer(s, v, p.unpacked_size(), /*may_wait=*/false);
    if (!buffer) {
      if (check_stream_at(s->archive, p, &w->chunk, &failure)) {
        mark_valid(s, v);
      } else {
        mark_invalid(s, v, failure);
      }
      return true;
    }
    if (!unpack_stream_at(s->archive, p, &w->chunk, buffer->bytes, &failure)) {
      give_buffer(s, std::move(buffer));
      mark_invalid(s, v, failure);
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->ready.emplace_back(v, std::move(buffer));
    }
    mark_valid(s, v);
    return true;
  }
}

// Waits until a helper that claimed entry i's stream has settled it, unpacking
// other streams meanwhile so that no thread sits idle. Returns what the helper
// found, VALID or INVALID, with *buffer the unpacked data if it left it; or
// CHECKING when the entry is not to be written after all.
uint8_t wait_for_helper(ExtractionState* s, Worker* w, size_t i,
                        std::unique_ptr<platform::PageBuffer>* buffer) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (bool may_help = true;;) {
    const uint8_t state = s->validity[i].load();
    if (state == VALID || state == INVALID) {
      for (size_t k = 0; k < s->ready.size(); ++k) {
        if (s->ready[k].first != i) continue;
        *buffer = std::move(s->ready[k].second);
        s->ready[k] = std::move(s->ready.back());
        s->ready.pop_back();
        break;
      }
      return state;
    }
    if (i >= s->bound) return CHECKING;
    if (help_segments(s, w, &lock)) continue;
    if (may_help) {
      lock.unlock();
      may_help = help_unpack(s, w);
      lock.lock();
      continue;
    }
    s->changed.wait(lock);
  }
}

// Waits until entry i may be written: it and every entry before it valid (with
// unchecked, every entry before it only), and an earlier entry of the same path
// done. False when it is not to be written at all.
bool wait_to_write(ExtractionState* s, Worker* w, size_t i, bool unchecked = false) {
  const uint32_t previous = s->previous_of(i);
  const size_t needed = unchecked ? i : i + 1;
  auto ready = [&] {
    return s->frontier.load() >= needed && (previous == NO_ENTRY || s->done[previous].load());
  };
  if (i < s->bound_hint.load() && ready()) return true;
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (i >= s->bound) return false;
    if (ready()) return true;
    // A stream in segments is the one that holds the frontier up, mostly.
    if (help_segments(s, w, &lock)) continue;
    lock.unlock();
    const bool helped = help_unpack(s, w);
    lock.lock();
    if (helped) continue;
    if (i >= s->bound) return false;
    if (ready()) return true;
    s->changed.wait(lock);
  }
}

void warn_unconverted(ExtractionState* s, const PlannedEntry& p) {
  if (p.converted() || !s->options.unconverted) return;
  std::lock_guard<std::mutex> lock(s->callback_mutex);
  s->options.unconverted(p);
}

// Opens entry i's file; a failure is recorded, and ends the entry.
bool open_file(ExtractionState* s, Worker* w, size_t i, platform::FileHandle* file) {
  Failure failure;
  if (open_entry_file(&w->tree, s->entries[i], file, &failure)) return true;
  record_failure(s, i, failure);
  return false;
}

// Closes entry i's file and records how the entry ended: written whole, or with
// failure, whose partial file record_failure removes unless it is the one to be
// reported.
void finish(ExtractionState* s, Worker* w, size_t i, platform::FileHandle* file, bool wrote,
            Failure failure) {
  const PlannedEntry& p = s->entries[i];
  Failure closing;
  if (!close_entry_file(file, p, &closing) && wrote) {
    failure = closing;
    wrote = false;
  }
  if (wrote) {
    s->written[i].store(true);
    return;
  }
  record_failure(s, i, failure, directory_of_last_file(w->tree), p.leaf());
}

// Step 1 of process: a compressed entry's stream unpacked into memory, which
// settles whether it is valid, into the worker's own buffer or one borrowed for
// the entry (own). What the stream declares is checked before a buffer of the
// entry's size is asked for: the size comes from the archive. Nothing is written
// before the whole stream is known good, so a damaged one costs only what was
// unpacked of it, and never a file. False when the entry has ended: invalid, or
// left out. *data is the unpacked bytes, or null for a raw entry, which is copied
// from the archive as it is written.
bool get_data(ExtractionState* s, Worker* w, size_t i, Borrowed* own, const uint8_t** data) {
  const PlannedEntry& p = s->entries[i];
  const ArchiveEntry e = p.entry();
  if (!is_compressed(e)) return true;
  uint8_t expected = UNKNOWN;
  if (!s->validity[i].compare_exchange_strong(expected, CHECKING)) {
    const uint8_t found = wait_for_helper(s, w, i, &own->buffer);
    if (found != VALID) return false;  // a failure the helper recorded, or left out
    if (own->buffer) {
      *data = own->buffer->bytes;
      return true;
    }
  }
  Failure failure;
  uint8_t* out = nullptr;
  if (e.unpacked_size <= KEPT_BUFFER) {
    if (!w->kept) w->kept.reset(new uint8_t[KEPT_BUFFER]);
    out = w->kept.get();
  } else {
    if (s->validity[i].load() != VALID && !check_declared_at(s->archive, p, &failure)) {
      mark_invalid(s, i, failure);
      return false;
    }
    own->buffer = take_buffer(s, i, e.unpacked_size);
    if (!own->buffer) return false;
    out = own->buffer->bytes;
  }
  if (!unpack_stream_at(s->archive, p, &w->chunk, out, &failure)) {
    mark_invalid(s, i, failure);
    return false;
  }
  mark_valid(s, i);
  *data = out;
  return true;
}

// Step 4 of process: the entry's bytes into its open file.
bool write_data(ExtractionState* s, Worker* w, size_t i, const uint8_t* data, int fd,
                Failure* failure) {
  const PlannedEntry& p = s->entries[i];
  std::atomic<uint64_t>* counter = s->options.bytes_written;
  if (data == nullptr) {
    const uint8_t* ahead = raw_bytes_ahead(s->archive, s->entries, i, w->run_end, &w->window);
    if (ahead == nullptr) return copy_raw_at(s->archive, p, fd, &w->chunk, failure, counter);
    if (write_counted(fd, ahead, p.entry().stored_size, counter)) return true;
  } else if (write_counted(fd, data, p.unpacked_size(), counter)) {
    return true;
  }
  *failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), errno);
  return false;
}

// Writes entry i, whose stream the worker has claimed, while it unpacks it on
// every thread, so that its file stands before the stream is known good: what is
// left and reported is what unpacking first would leave. A damaged stream removes
// the file and outranks a file that cannot be opened or written, and the warning
// for an unconverted name comes only for a good one.
void process_to_file(ExtractionState* s, Worker* w, size_t i) {
  const PlannedEntry& p = s->entries[i];
  Failure failure;
  if (!check_declared_at(s->archive, p, &failure)) {
    mark_invalid(s, i, failure);
    return;
  }
  if (!wait_to_write(s, w, i, /*unchecked=*/true)) return;
  platform::FileHandle file;
  const bool opened = open_entry_file(&w->tree, p, &file, &failure);
  if (!opened || file.fd < 0) {
    Failure damage;
    if (!check_stream_at(s->archive, p, &w->chunk, &damage)) {
      mark_invalid(s, i, damage);
      return;
    }
    mark_valid(s, i);
    warn_unconverted(s, p);
    if (!opened) record_failure(s, i, failure);
    return;  // a file that stands is left alone: nothing written
  }
  bool damaged = false;
  const bool wrote = unpack_stream_to_file(s->archive, p, &w->chunk, file.fd, s->threads, &failure,
                                           &damaged, s->options.bytes_written, &s->segment_help);
  if (!wrote && damaged) {
    platform::close_file(file.release());
    platform::remove_file_at(directory_of_last_file(w->tree), p.leaf());
    mark_invalid(s, i, failure);
    return;
  }
  mark_valid(s, i);
  warn_unconverted(s, p);
  finish(s, w, i, &file, wrote, failure);
}

// Writes entry i, or records why it is not written. REQUIRES: no other worker
// processes entry i. The caller marks it done afterwards, whatever happened.
void process(ExtractionState* s, Worker* w, size_t i) {
  if (i >= s->bound_hint.load()) return;
  const PlannedEntry& p = s->entries[i];
  if (s->options.stop != nullptr && s->options.stop->load(std::memory_order_relaxed)) {
    record_failure(s, i, entry_failure(FailureKind::CANCELLED, p.index, display(p)));
    return;
  }
  if (unpacks_to_file(p, s->threads)) {
    uint8_t expected = UNKNOWN;
    if (s->validity[i].compare_exchange_strong(expected, CHECKING)) {
      process_to_file(s, w, i);
      return;
    }
  }
  Borrowed own(s);
  const uint8_t* data = nullptr;
  if (!get_data(s, w, i, &own, &data)) return;
  if (!wait_to_write(s, w, i)) return;
  warn_unconverted(s, p);
  platform::FileHandle file;
  if (!open_file(s, w, i, &file)) return;
  if (file.fd < 0) return;  // a file that stands is left alone: nothing written
  Failure failure;
  const bool wrote = write_data(s, w, i, data, file.fd, &failure);
  finish(s, w, i, &file, wrote, failure);
}

// Makes the written callback for the entries done so far, in table order, so that
// -v's names and the progress come in the order of the table at any thread count.
// A worker leaves it to the thread already making them, which delivers the rest
// later (or the calling thread, after the join): no thread queues for the callbacks.
void deliver_written(ExtractionState* s, bool wait) {
  if (!s->options.written) return;
  if (!wait && s->lowest_pending.load() <= s->delivered.load()) return;
  std::unique_lock<std::mutex> callbacks(s->callback_mutex, std::defer_lock);
  if (wait) {
    callbacks.lock();
  } else if (!callbacks.try_lock()) {
    return;
  }
  const size_t upto = s->lowest_pending.load();
  for (size_t k = s->delivered.load(); k < upto; ++k) {
    if (s->written[k].load()) s->options.written(s->entries[k]);
    s->delivered.store(k + 1);
  }
}

// own_table: the thread is a member of the run's team, and takes a descriptor
// table of its own first, so that the opens and closes of the threads do not
// contend for one lock. Nothing it opens is handed to another thread: its output
// tree, its files and the partial file it may leave are opened, used and closed
// by itself, and the descriptors it shares (the archive's, the root's) were open
// before the writing began. Where the system refuses, the threads share the table
// as before.
// A member with no run left stays while large streams are not done, and helps
// unpack their segments: they are pieces of work like the runs, which a member
// that would otherwise end takes.
void work(ExtractionState* s, bool own_table) {
  if (own_table) platform::own_descriptor_table();
  Worker w(s->root, s->options.existing);
  for (;;) {
    const size_t r = s->next_run.fetch_add(1);
    if (r >= s->runs.size()) break;
    w.run_end = s->runs[r].end;
    for (size_t i = s->runs[r].begin; i < s->runs[r].end; ++i) {
      process(s, &w, i);
      mark_entry_done(s, i);
      if (unpacks_to_file(s->entries[i], s->threads)) {
        std::lock_guard<std::mutex> lock(s->mutex);
        --s->large_left;
        s->changed.notify_all();
      }
      deliver_written(s, false);
    }
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (help_segments(s, &w, &lock)) continue;
    if (s->large_left == 0) return;
    s->changed.wait(lock);
  }
}

// Sets each entry's state, and cuts the entries into runs (runs.h).
void plan_work(ExtractionState* s, unsigned threads, Team* team) {
  const size_t n = s->entries.size();
  s->validity.reset(new std::atomic<uint8_t>[n]);
  s->done.reset(new std::atomic<bool>[n]);
  s->written.reset(new std::atomic<bool>[n]);
  RunPlan plan;
  plan_runs(s->entries, s->previous_same, threads, team, &plan, [s](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // No worker runs yet, and the end of this step and the handing of the
      // writing to the team, both under its lock, order these stores before every
      // later load, so they need not be the fenced stores of every later change.
      s->validity[i].store(is_compressed(s->entries[i].entry()) ? UNKNOWN : VALID,
                           std::memory_order_relaxed);
      s->done[i].store(false, std::memory_order_relaxed);
      s->written[i].store(false, std::memory_order_relaxed);
    }
  });
  s->runs = std::move(plan.runs);
  s->awaited = std::move(plan.awaited);
  s->large_left = plan.large;
}

}  // namespace

bool extract_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                     std::vector<uint32_t> same_file, int root, const WorkOptions& options,
                     Failure* failure, Team* team) {
  ExtractionState state(archive, entries, root, options);
  state.previous_same = std::move(same_file);
  const unsigned threads = std::max(1u, options.jobs);
  plan_work(&state, threads, team);
  advance_frontier(&state);
  state.threads = threads;
  state.segment_help.mutex = &state.mutex;
  state.segment_help.changed = &state.changed;
  state.segment_help.offer = [&state](SegmentPipeline* p) { state.segmented.push_back(p); };
  state.segment_help.withdraw = [&state](SegmentPipeline* p) {
    state.segmented.erase(std::find(state.segmented.begin(), state.segmented.end(), p));
  };
  // A large stream's segments are work for more members than there are runs.
  const size_t work_for = state.large_left > 0 ? threads : state.runs.size();
  Team own;
  if (team == nullptr) {
    team = &own;
    start_team(team, static_cast<unsigned>(std::min<size_t>(threads, work_for)));
  }
  const unsigned jobs =
      static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(team->size, work_for)));
  // Every worker keeps a piece buffer, an unpacking buffer and a read-ahead
  // window for as long as it runs; what is left of the budget is for the entries in flight.
  const uint64_t fixed =
      CODE_AND_TABLE_BYTES + uint64_t{jobs} * (READ_CHUNK + KEPT_BUFFER + RAW_WINDOW);
  state.budget = MEMORY_BUDGET > fixed ? MEMORY_BUDGET - fixed : 0;

  // The calling thread is one of the workers, keeping the table it has, which no
  // other member then uses: one thread more than the cores would leave one of
  // them waiting for a core.
  // The writing is the team's last step: nothing else is handed to it.
  run_on_team(
      team, [&](unsigned member) { work(&state, member != 0); }, true);
  for (size_t i : state.superseded) remove_partial_file(state, i);
  deliver_written(&state, true);
  if (state.bound != NONE) {
    *failure = state.failure;
    return false;
  }
  return true;
}

}  // namespace ypf
