#include "extract/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "extract/entry_io.h"
#include "extract/names.h"
#include "extract/output.h"
#include "platform/file.h"

namespace ypf {

namespace {

constexpr size_t NONE = SIZE_MAX;
// A compressed entry this large is unpacked straight into its file's mapping, with
// no buffer of its own, once its stream has been checked.
constexpr uint64_t MAPPED_FROM = uint64_t{16} << 20;
// A worker keeps its unpacking buffer for the next entry up to this size, so that
// small entries cost no allocation and no fresh page faults; a larger one is given
// back after its entry, so that memory stays within the budget.
constexpr size_t KEPT_BUFFER = size_t{256} << 10;
// More threads than this are not started: past it the buffers that each one keeps
// would leave too little of the budget for the entries themselves.
constexpr unsigned MAX_THREADS = 64;
// What of the budget the program needs besides the workers' buffers and the
// entries in flight: its code, the entry table and the plan of the entries.
constexpr uint64_t PROGRAM_ALLOWANCE = uint64_t{16} << 20;

enum Validity : uint8_t { UNKNOWN, CHECKING, VALID, INVALID };

struct Run {
  size_t begin;
  size_t end;
};

// The directory part and the file part of a path as the file system walks them:
// empty and "." components name the directory they are in.
void split_path(const std::string& path, std::string* directory, std::string* file) {
  const size_t last = path.rfind('/');
  *directory = last == std::string::npos ? std::string() : walked_path(path, last);
  *file = last == std::string::npos ? path : path.substr(last + 1);
  if (*file == ".") file->clear();
}
struct Shared {
  const Archive& archive;
  const std::vector<PlannedEntry>& entries;
  int root;
  const WorkOptions& options;

  std::vector<Run> runs;
  std::vector<size_t> previous_same;  // the last earlier entry with the same file, or NONE
  std::unique_ptr<std::atomic<uint8_t>[]> validity;
  std::unique_ptr<std::atomic<bool>[]> done;     // written, failed or left out
  std::unique_ptr<std::atomic<bool>[]> written;  // written whole
  std::atomic<size_t> next_run{0};
  std::atomic<size_t> next_check{0};
  std::atomic<size_t> bound_hint{NONE};  // bound, for checks that take no lock

  std::mutex mutex;  // guards what follows, and every change that a waiter waits for
  std::condition_variable changed;
  size_t frontier = 0;        // every entry before it is valid
  size_t lowest_pending = 0;  // every entry before it is done
  size_t bound = NONE;        // the first failure: no entry from here on is started
  Failure failure;
  int failed_directory = -1;  // where the partial file of the failure at bound lies
  std::string failed_file;
  uint64_t budget = 0;     // bytes that the entries in flight may hold
  uint64_t in_flight = 0;  // budgeted bytes held, the spare buffers' included
  // Unpacking buffers given back, kept for later entries while the run is within
  // its budget: their pages are in memory already and fault in no more.
  std::vector<std::unique_ptr<platform::PageBuffer>> spare;

  std::mutex callback_mutex;  // guards delivered, and makes the callbacks one at a time
  size_t delivered = 0;       // the written callback has been made for every entry before it

  Shared(const Archive& a, const std::vector<PlannedEntry>& e, int r, const WorkOptions& o)
      : archive(a), entries(e), root(r), options(o) {}
};

struct Worker {
  OutputTree tree;
  ChunkBuffer chunk;
  std::unique_ptr<uint8_t[]> kept;  // KEPT_BUFFER bytes once the first small stream comes
  explicit Worker(int root) : tree(root) {}
};

void advance_frontier(Shared* s) {
  while (s->frontier < s->entries.size() && s->validity[s->frontier].load() == VALID) {
    ++s->frontier;
  }
}

void mark_valid(Shared* s, size_t i) {
  s->validity[i].store(VALID);
  std::lock_guard<std::mutex> lock(s->mutex);
  advance_frontier(s);
  s->changed.notify_all();
}

// Records a failure of entry i. The first in table order is kept; a later one's
// partial file, if it left one, is removed, and so is the one it replaces.
void record_failure(Shared* s, size_t i, const Failure& failure, int directory = -1,
                    const std::string& file = "") {
  std::lock_guard<std::mutex> lock(s->mutex);
  if (i < s->bound) {
    if (s->failed_directory >= 0) {
      platform::remove_file_at(s->failed_directory, s->failed_file.c_str());
      platform::close_file(s->failed_directory);
    }
    s->bound = i;
    s->bound_hint.store(i);
    s->failure = failure;
    s->failed_directory = directory >= 0 ? platform::duplicate_descriptor(directory) : -1;
    s->failed_file = file;
  } else if (directory >= 0) {
    platform::remove_file_at(directory, file.c_str());
  }
  s->changed.notify_all();
}

void mark_invalid(Shared* s, size_t i, const Failure& failure) {
  s->validity[i].store(INVALID);
  record_failure(s, i, failure);
}

void mark_done(Shared* s, size_t i) {
  s->done[i].store(true);
  std::lock_guard<std::mutex> lock(s->mutex);
  while (s->lowest_pending < s->entries.size() && s->done[s->lowest_pending].load()) {
    ++s->lowest_pending;
  }
  s->changed.notify_all();
}

// Takes bytes from the budget for entry i, freeing spare buffers to make room; the
// first entry not yet done always gets them. False when the entry is not to be
// written after all.
bool take_budget(Shared* s, size_t i, uint64_t bytes) {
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
    s->changed.wait(lock);
  }
}

void give_budget(Shared* s, uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  s->in_flight -= bytes;
  s->changed.notify_all();
}

// A buffer of at least n bytes for entry i: the smallest spare one that is large
// enough, or a new one taken from the budget. Null when the entry is not to be
// written after all.
std::unique_ptr<platform::PageBuffer> take_buffer(Shared* s, size_t i, uint64_t n) {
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
  if (!take_budget(s, i, n)) return nullptr;
  return std::unique_ptr<platform::PageBuffer>(new platform::PageBuffer(static_cast<size_t>(n)));
}

// Gives a buffer back: kept as a spare while the run is within its budget, freed
// otherwise (after the first unwritten entry went over it).
void give_buffer(Shared* s, std::unique_ptr<platform::PageBuffer> buffer) {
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
  Shared* s;
  std::unique_ptr<platform::PageBuffer> buffer;
  explicit Borrowed(Shared* shared) : s(shared) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() { give_buffer(s, std::move(buffer)); }
};

// Bytes taken from the budget for one entry, given back when it goes out of scope.
struct Held {
  Shared* s;
  uint64_t bytes = 0;
  explicit Held(Shared* shared) : s(shared) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { give_budget(s, bytes); }
  bool take(size_t i, uint64_t n) {
    if (!take_budget(s, i, n)) return false;
    bytes = n;
    return true;
  }
};

// Checks the next stream that nobody has looked at yet, in table order. False when
// there is none left to check.
bool help_check(Shared* s, Worker* w) {
  for (;;) {
    const size_t v = s->next_check.fetch_add(1);
    if (v >= s->entries.size() || v >= s->bound_hint.load()) return false;
    uint8_t expected = UNKNOWN;
    if (!s->validity[v].compare_exchange_strong(expected, CHECKING)) continue;
    const PlannedEntry& p = s->entries[v];
    Failure failure;
    if (check_stream_at(s->archive, p.entry, p.index, p.display, &w->chunk, &failure)) {
      mark_valid(s, v);
    } else {
      mark_invalid(s, v, failure);
    }
    return true;
  }
}

// Waits until entry i may be written: every entry before it valid, and an earlier
// entry of the same path done. False when it is not to be written at all.
// With itself_unknown, entry i need not be valid yet, only every entry before it.
bool wait_to_write(Shared* s, Worker* w, size_t i, bool itself_unknown = false) {
  const size_t previous = s->previous_same[i];
  const size_t needed = itself_unknown ? i : i + 1;
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (i >= s->bound) return false;
    if (s->frontier >= needed && (previous == NONE || s->done[previous].load())) return true;
    lock.unlock();
    const bool helped = help_check(s, w);
    lock.lock();
    if (helped) continue;
    if (i >= s->bound) return false;
    if (s->frontier >= needed && (previous == NONE || s->done[previous].load())) return true;
    s->changed.wait(lock);
  }
}

Failure named(FailureKind kind, const PlannedEntry& p, int error) {
  return entry_failure(kind, p.index, p.display, error);
}

enum class Wrote { OK, FAILED };

// A large compressed entry, its size taken from the budget by the caller (its
// mapped pages count as much as a buffer would): the file is given its whole size
// first, so that a full disk shows here and never as a fault while the mapping is
// written, and the stream is unpacked into the mapping. Where the file system
// cannot reserve space, it is unpacked into memory and written.
Wrote write_mapped(Shared* s, Worker* w, size_t i, int fd, Failure* failure) {
  const PlannedEntry& p = s->entries[i];
  const uint64_t size = p.entry.unpacked_size;
  if (!platform::reserve_file(fd, size)) {
    if (errno != EOPNOTSUPP) {
      *failure = named(FailureKind::WRITE_OUTPUT, p, errno);
      return Wrote::FAILED;
    }
  } else if (void* map = platform::map_for_writing(fd, size)) {
    const bool ok = unpack_stream_at(s->archive, p.entry, p.index, p.display, &w->chunk,
                                     static_cast<uint8_t*>(map), failure);
    platform::unmap(map, size);
    return ok ? Wrote::OK : Wrote::FAILED;
  }
  // No mapping: a file that was there already is open for writing only, or the
  // file system cannot map it. The reserved length is kept as it is written.
  platform::PageBuffer buffer(size);
  if (!unpack_stream_at(s->archive, p.entry, p.index, p.display, &w->chunk, buffer.bytes,
                        failure)) {
    return Wrote::FAILED;
  }
  if (!platform::write_all(fd, buffer.bytes, size)) {
    *failure = named(FailureKind::WRITE_OUTPUT, p, errno);
    return Wrote::FAILED;
  }
  return Wrote::OK;
}

enum class Tried { DONE, NOT_FRESH, LEFT_OUT };

// A large compressed entry whose stream is not known good yet, once every entry
// before it is: checking the stream costs as much as unpacking it, so it is
// unpacked into a fresh file straight away, and the file and the directories
// made for it are taken back if the stream fails. Where something stands at the
// file's place already, nothing is touched, and the stream is checked first.
Tried write_mapped_unchecked(Shared* s, Worker* w, size_t i) {
  const PlannedEntry& p = s->entries[i];
  if (!wait_to_write(s, w, i, true)) return Tried::LEFT_OUT;
  Held held(s);
  if (!held.take(i, p.entry.unpacked_size)) return Tried::LEFT_OUT;
  FreshFile fresh;
  fresh.required = true;
  int fd = -1;
  int error = 0;
  Failure failure;
  switch (open_output_file(&w->tree, p.path, &fd, &error, &fresh)) {
    case OutputStatus::OK:
      break;
    case OutputStatus::NOT_FRESH:
      return Tried::NOT_FRESH;
    case OutputStatus::SYMLINK_IN_PATH:
      record_failure(s, i, named(FailureKind::LINK_IN_PATH, p, 0));
      return Tried::DONE;
    case OutputStatus::FAILED:
      record_failure(s, i, named(FailureKind::OPEN_OUTPUT, p, error));
      return Tried::DONE;
  }
  Wrote wrote = write_mapped(s, w, i, fd, &failure);
  if (!platform::close_file(fd) && wrote == Wrote::OK) {
    failure = named(FailureKind::WRITE_OUTPUT, p, errno);
    wrote = Wrote::FAILED;
  }
  if (wrote == Wrote::OK) {
    mark_valid(s, i);
    s->written[i].store(true);
    return Tried::DONE;
  }
  const bool damaged = is_damage(failure.kind);
  if (damaged) {
    take_back_fresh_file(&w->tree, p.path, fresh);
    mark_invalid(s, i, failure);
  } else {
    const size_t slash = p.path.rfind('/');
    record_failure(s, i, failure, directory_of_last_file(w->tree),
                   slash == std::string::npos ? p.path : p.path.substr(slash + 1));
  }
  return Tried::DONE;
}

void process(Shared* s, Worker* w, size_t i) {
  if (i >= s->bound_hint.load()) return;
  const PlannedEntry& p = s->entries[i];
  const ArchiveEntry& e = p.entry;
  const bool compressed = is_compressed(e);
  const bool mapped = compressed && e.unpacked_size >= MAPPED_FROM;
  Failure failure;

  // The data first, which for a compressed entry settles whether it is valid.
  Held held(s);
  Borrowed own(s);
  const uint8_t* data = nullptr;
  if (compressed) {
    uint8_t expected = UNKNOWN;
    s->validity[i].compare_exchange_strong(expected, CHECKING);
    // What the stream declares is checked before a buffer or a file of the
    // entry's size is asked for: the size comes from the archive.
    if (e.unpacked_size > KEPT_BUFFER && s->validity[i].load() != VALID &&
        !check_declared_at(s->archive, e, p.index, p.display, &failure)) {
      mark_invalid(s, i, failure);
      return;
    }
    if (mapped) {
      if (s->validity[i].load() != VALID) {
        Tried tried = write_mapped_unchecked(s, w, i);
        if (tried != Tried::NOT_FRESH) return;
      }
      if (s->validity[i].load() != VALID) {
        if (!check_stream_at(s->archive, e, p.index, p.display, &w->chunk, &failure)) {
          mark_invalid(s, i, failure);
          return;
        }
        mark_valid(s, i);
      }
    } else {
      uint8_t* out = nullptr;
      if (e.unpacked_size <= KEPT_BUFFER) {
        if (!w->kept) w->kept.reset(new uint8_t[KEPT_BUFFER]);
        out = w->kept.get();
      } else {
        own.buffer = take_buffer(s, i, e.unpacked_size);
        if (!own.buffer) return;
        out = own.buffer->bytes;
      }
      if (!unpack_stream_at(s->archive, e, p.index, p.display, &w->chunk, out, &failure)) {
        mark_invalid(s, i, failure);
        return;
      }
      mark_valid(s, i);
      data = out;
    }
  }

  if (!wait_to_write(s, w, i)) return;
  // Taken before the file is opened, so that a file that stood there is never cut
  // short for an entry that is then left out.
  if (mapped && !held.take(i, e.unpacked_size)) return;
  if (!p.converted && s->options.unconverted) {
    std::lock_guard<std::mutex> lock(s->callback_mutex);
    s->options.unconverted(p);
  }

  int fd = -1;
  int error = 0;
  switch (open_output_file(&w->tree, p.path, &fd, &error)) {
    case OutputStatus::OK:
      break;
    case OutputStatus::SYMLINK_IN_PATH:
      record_failure(s, i, named(FailureKind::LINK_IN_PATH, p, 0));
      return;
    case OutputStatus::NOT_FRESH:  // only when a fresh file is asked for
    case OutputStatus::FAILED:
      record_failure(s, i, named(FailureKind::OPEN_OUTPUT, p, error));
      return;
  }
  Wrote wrote = Wrote::OK;
  if (mapped) {
    wrote = write_mapped(s, w, i, fd, &failure);
  } else if (compressed) {
    if (!platform::write_all(fd, data, e.unpacked_size)) {
      failure = named(FailureKind::WRITE_OUTPUT, p, errno);
      wrote = Wrote::FAILED;
    }
  } else if (!copy_raw_at(s->archive, e, p.index, p.display, fd, &w->chunk, &failure)) {
    wrote = Wrote::FAILED;
  }
  if (!platform::close_file(fd) && wrote == Wrote::OK) {
    failure = named(FailureKind::WRITE_OUTPUT, p, errno);
    wrote = Wrote::FAILED;
  }
  if (wrote == Wrote::FAILED) {
    const size_t slash = p.path.rfind('/');
    record_failure(s, i, failure, directory_of_last_file(w->tree),
                   slash == std::string::npos ? p.path : p.path.substr(slash + 1));
    return;
  }
  s->written[i].store(true);
}

// Makes the written callback for the entries done so far, in table order, so that
// -v's names and the progress come in the order of the table at any thread count.
void deliver_written(Shared* s) {
  if (!s->options.written) return;
  std::lock_guard<std::mutex> callbacks(s->callback_mutex);
  size_t upto = 0;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    upto = s->lowest_pending;
  }
  for (; s->delivered < upto; ++s->delivered) {
    if (s->written[s->delivered].load()) s->options.written(s->entries[s->delivered]);
  }
}

void work(Shared* s) {
  Worker w(s->root);
  for (;;) {
    const size_t r = s->next_run.fetch_add(1);
    if (r >= s->runs.size()) break;
    for (size_t i = s->runs[r].begin; i < s->runs[r].end; ++i) {
      process(s, &w, i);
      mark_done(s, i);
      deliver_written(s);
    }
  }
}

// Splits the entries into runs that share a directory, finds each one's earlier
// entry of the same path, and tells whether some path is a file in one entry and a
// directory in another: what then happens depends on the order in which the two
// are written, so such an archive is written on one thread.
bool plan_runs(Shared* s) {
  const size_t n = s->entries.size();
  s->previous_same.assign(n, NONE);
  std::unordered_map<std::string, size_t> last_of_file;
  std::unordered_set<std::string> directories;
  last_of_file.reserve(n);
  std::string directory;
  std::string previous_directory;
  std::string file;
  for (size_t i = 0; i < n; ++i) {
    split_path(s->entries[i].path, &directory, &file);
    if (i == 0 || directory != previous_directory) {
      s->runs.push_back({i, i});
      // A run's entries share their directories, so one entry's are enough.
      for (size_t slash = 0; slash != std::string::npos && !directory.empty();) {
        slash = directory.find('/', slash + 1);
        directories.insert(directory.substr(0, slash));
      }
      previous_directory = directory;
    }
    s->runs.back().end = i + 1;
    if (file.empty()) continue;
    std::string whole = directory.empty() ? file : directory + "/" + file;
    auto inserted = last_of_file.emplace(std::move(whole), i);
    if (!inserted.second) {
      s->previous_same[i] = inserted.first->second;
      inserted.first->second = i;
    }
  }
  for (const auto& entry : last_of_file) {
    if (directories.count(entry.first) != 0) return false;
  }
  return true;
}

}  // namespace

unsigned default_jobs() { return platform::available_cores(); }

bool extract_entries(const Archive& archive, const std::vector<PlannedEntry>& entries, int root,
                     const WorkOptions& options, Failure* failure) {
  Shared shared(archive, entries, root, options);
  const size_t n = entries.size();
  shared.validity.reset(new std::atomic<uint8_t>[n]);
  shared.done.reset(new std::atomic<bool>[n]);
  shared.written.reset(new std::atomic<bool>[n]);
  for (size_t i = 0; i < n; ++i) {
    shared.validity[i].store(is_compressed(entries[i].entry) ? UNKNOWN : VALID);
    shared.done[i].store(false);
    shared.written[i].store(false);
  }
  advance_frontier(&shared);
  unsigned jobs = std::min(options.jobs == 0 ? 1 : options.jobs, MAX_THREADS);
  if (!plan_runs(&shared)) jobs = 1;
  if (jobs > shared.runs.size())
    jobs = static_cast<unsigned>(std::max<size_t>(1, shared.runs.size()));
  // Every worker keeps a piece buffer and an unpacking buffer for as long as it
  // runs; what is left of the budget is for the entries in flight.
  const uint64_t fixed = PROGRAM_ALLOWANCE + uint64_t{jobs} * (READ_CHUNK + KEPT_BUFFER);
  shared.budget = options.budget > fixed ? options.budget - fixed : 0;

  if (jobs == 1) {
    work(&shared);
  } else {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(work, &shared);
    for (std::thread& t : threads) t.join();
  }
  deliver_written(&shared);
  if (shared.failed_directory >= 0) platform::close_file(shared.failed_directory);
  if (shared.bound != NONE) {
    *failure = shared.failure;
    return false;
  }
  return true;
}

void verify_entries(const Archive& archive, const std::vector<PlannedEntry>& entries, unsigned jobs,
                    std::vector<Failure>* problems) {
  const size_t n = entries.size();
  std::vector<Failure> found(n);
  std::atomic<size_t> next{0};
  auto check = [&] {
    ChunkBuffer chunk;
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      const PlannedEntry& p = entries[i];
      if (!stored_data_in_bounds(p.entry, archive.size)) continue;  // the walk reported it
      if (is_compressed(p.entry)) {
        check_stream_at(archive, p.entry, p.index, p.display, &chunk, &found[i]);
      }
    }
  };
  if (jobs <= 1 || n < 2) {
    check();
  } else {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs && t < n; ++t) threads.emplace_back(check);
    for (std::thread& t : threads) t.join();
  }
  for (const Failure& f : found) {
    if (f.kind != FailureKind::NONE) problems->push_back(f);
  }
}

}  // namespace ypf
