// The writing of an archive. The threads and their rules:
//
//   - Each file is cut into pieces of piece_size bytes (one piece for a smaller
//     file); pieces are claimed in archive order by the workers, which read them
//     and compress them, and written in archive order by the calling thread. The
//     output depends only on the files, never on the threads.
//   - A raw snappy stream is the concatenation of its 64 KiB blocks, each
//     compressed on its own, after the length of the whole; so a piece's stream is
//     made without the others, and a large file is compressed on every thread.
//   - A file of one piece is decided by its worker: snappy or raw. A file of more
//     is written as its pieces come, as a stream or raw as its first piece
//     suggests, with the other form of each piece kept until its end; when the
//     other is the one to store, it is written over the first. So the kept bytes
//     are at most the largest file, or its stream when that is larger.
//   - Memory: `held` counts the bytes of claimed pieces not yet written and of the
//     kept raw bytes. A piece is claimed only while held stays within the budget
//     plus the largest file, but the piece the writer waits for may always be, so
//     the run never stalls.
//   - Shared::mutex guards every field of Shared and the `done` flag of every
//     piece; a piece's other fields belong to its worker until done is set, then
//     to the writer. A condition is signalled only when its waiter has said, under
//     the mutex, that it waits: workers on `claimable` for the budget or the
//     writer's next piece, the writer on `piece_done` for the piece it is at.
#include "pack/pack.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extract/failure.h"
#include "pack/layout.h"
#include "pack/like.h"
#include "pack/stored_name.h"
#include "pack/tree.h"
#include "platform/file.h"
#include "snappy/encoder.h"
#include "team/pages.h"
#include "team/team.h"

namespace ypf {

namespace {

// Files of less than this on average are read on at most SMALL_FILES_JOBS threads.
constexpr uint64_t SMALL_FILES_AVERAGE = 16 << 10;
constexpr unsigned SMALL_FILES_JOBS = 4;
// What of the budget is not for the data in flight: the program, its threads'
// stacks and heaps, the table, and the idle buffers of the page pool.
constexpr uint64_t PROGRAM_ALLOWANCE = 32 << 20;
// A worker claims a run of up to this many small pieces, of up to CLAIM_RUN_BYTES
// together, at once: a tree of small files then costs a lock and a wake-up per run
// rather than per file.
constexpr size_t CLAIM_RUN = 16;
constexpr uint64_t CLAIM_RUN_BYTES = 64 << 10;
// The data of consecutive entries is gathered up to this much and written in one
// call, rather than a call per small file.
constexpr size_t GATHER_SIZE = 1 << 20;

std::string with_error(const std::string& text, int error) {
  return text + " (" + platform::error_text(error) + ")\n";
}

}  // namespace

std::string describe_pack_problem(const PackProblem& p) {
  const std::string figure = std::to_string(p.figure);
  const std::string limit = std::to_string(p.limit);
  switch (p.kind) {
    case PackProblemKind::SKIPPED_LINK:
      return "warning: " + p.path + ": a symbolic link, not stored\n";
    case PackProblemKind::SKIPPED_SPECIAL:
      return "warning: " + p.path + ": not a regular file (a device, FIFO or socket), not stored\n";
    case PackProblemKind::EMPTY_DIRECTORY:
      return "warning: " + p.path + ": an empty directory, which an archive cannot hold\n";
    case PackProblemKind::SKIPPED_OUTPUT:
      return "warning: " + p.path + ": the archive being written, not stored\n";
    case PackProblemKind::BAD_PATH:
      return p.path + ": a path that is absolute or has a \"..\" component cannot be stored\n";
    case PackProblemKind::UNENCODABLE:
      return "cannot store " + p.path + ": its name is not valid UTF-8 or has a character that " +
             p.other + " cannot hold\n";
    case PackProblemKind::NAME_TOO_LONG:
      return "cannot store " + p.path + ": its stored name has " + figure +
             " bytes, more than the " + limit + " a record holds\n";
    case PackProblemKind::NAME_READS_BACK:
      return "cannot store " + p.path + ": its stored name would be read back as \"" + p.other +
             "\"\n";
    case PackProblemKind::SAME_STORED_NAME:
      return "cannot store both " + p.other + " and " + p.path + ": their stored names are one\n";
    case PackProblemKind::FILE_TOO_LARGE:
      return "cannot store " + p.path + ": its " + figure + " bytes are more than the " + limit +
             " an entry can hold\n";
    case PackProblemKind::TOO_LARGE:
      return p.other + " would be " + figure + ", more than the " + limit +
             " that the format's 32-bit fields can hold\n";
    case PackProblemKind::DAMAGED_TEMPLATE:
    case PackProblemKind::READ_TEMPLATE:
      return "--like: " + p.other;
    case PackProblemKind::READ_TREE:
    case PackProblemKind::READ_FILE:
      return with_error("cannot read " + p.path, p.error);
    case PackProblemKind::CHANGED_SIZE:
      return p.path + ": changed while it was read (" + figure + " bytes, then " + limit + ")\n";
    case PackProblemKind::UNKNOWN_CHARSET:
      return with_error("cannot convert names to " + p.path, p.error);
    case PackProblemKind::WRITE_OUTPUT:
      return with_error("could not write " + p.path, p.error);
    case PackProblemKind::CANCELLED:
      return "stopped before " + p.path + " was stored\n";
  }
  return p.path + "\n";
}

bool is_pack_limit(PackProblemKind kind) {
  switch (kind) {
    case PackProblemKind::UNENCODABLE:
    case PackProblemKind::NAME_TOO_LONG:
    case PackProblemKind::NAME_READS_BACK:
    case PackProblemKind::SAME_STORED_NAME:
    case PackProblemKind::FILE_TOO_LARGE:
    case PackProblemKind::TOO_LARGE:
    case PackProblemKind::DAMAGED_TEMPLATE:
      return true;
    default:
      return false;
  }
}

namespace {

// A buffer of file data, in pages taken from the shared pool.
struct Bytes {
  // Left unfilled: every byte used is read or compressed into first.
  std::unique_ptr<platform::PageBuffer> pages;
  size_t size = 0;

  void allocate(size_t capacity) {
    clear();
    pages = take_pages(capacity);
  }
  uint8_t* data() { return pages ? pages->bytes : nullptr; }
  const uint8_t* data() const { return pages ? pages->bytes : nullptr; }
  // What the budget counts of it: its pages, which once used are all held.
  uint64_t held() const { return pages ? pages->size : 0; }
  void clear() {
    if (pages) give_pages(std::move(pages));
    pages.reset();
    size = 0;
  }
  ~Bytes() { clear(); }
  Bytes() = default;
  Bytes(Bytes&&) = default;
  Bytes& operator=(Bytes&&) = default;
};

constexpr uint32_t NO_TEMPLATE = UINT32_MAX;

// One entry of the archive, its path and stored name kept in the Plan's blocks of
// chars: a tree of many small files costs this small record a file, not a heap
// block for each name.
struct Entry {
  uint64_t size = 0;
  uint64_t path_offset = 0;  // in Plan::paths, as on disk
  uint64_t name_offset = 0;  // in Plan::names, the stored bytes
  size_t first_piece = 0;
  uint32_t path_length = 0;
  uint32_t template_index = NO_TEMPLATE;
  uint32_t pieces = 0;
  // Filled in as it is written; the archive's offsets fit 32 bits once checked.
  uint32_t stored_size = 0;
  uint32_t data_offset = 0;
  uint8_t name_length = 0;
  bool try_stream = false;   // a snappy stream is made
  bool keep_stream = false;  // kept even when not smaller (--compress like)
  bool compressed = false;
  RecordExtra extra = default_record_extra();
};

struct Plan {
  std::string paths;            // the walk's paths, as on disk
  std::string names;            // the stored names
  std::vector<Entry> entries;   // in the walk's order
  std::vector<uint32_t> order;  // indices of entries, in the archive's order
  std::string_view path(const Entry& entry) const {
    return std::string_view(paths.data() + entry.path_offset, entry.path_length);
  }
  std::string_view name(const Entry& entry) const {
    return std::string_view(names.data() + entry.name_offset, entry.name_length);
  }
};

struct Piece {
  uint64_t offset = 0;  // in the file
  uint64_t cost = 0;    // bytes reserved for it while it is held
  uint32_t entry = 0;   // in Plan::entries
  uint32_t length = 0;
  bool whole = false;  // the entry's only piece: its worker decides raw or snappy
  // The worker's results.
  bool done = false;  // guarded by Shared::mutex
  bool failed = false;
  bool compressed = false;
  std::unique_ptr<PackProblem> problem;  // made only when it failed
  Bytes raw;
  Bytes packed;  // whole: the decided bytes; otherwise the piece's elements
};

struct Shared {
  std::mutex mutex;
  // Signalled only when someone waits on it, so that a run of small files is not
  // a wake-up per file.
  std::condition_variable claimable;   // workers wait on it for the budget
  std::condition_variable piece_done;  // the writer waits on it for its piece
  size_t next_claim = 0;               // the first piece not yet claimed
  size_t next_write = 0;               // the piece the writer waits for
  uint64_t held = 0;
  uint64_t limit = 0;
  unsigned workers_waiting = 0;
  bool writer_waiting = false;
  bool stopping = false;
};

struct Run {
  int root = -1;
  Plan* plan;
  std::vector<Piece>* pieces;
  Shared shared;
  unsigned workers = 0;         // threads started
  DirectoryCache writer_cache;  // for the writer, when it has no workers
};

// Reads the piece's bytes; on failure *problem says why, but for the path.
bool read_piece(const Run& run, Piece* piece, DirectoryCache* cache, PackProblem* problem) {
  const Entry& entry = run.plan->entries[piece->entry];
  platform::FileHandle file(open_tree_file(run.root, run.plan->path(entry), cache));
  platform::FileInfo info;
  if (file.fd < 0 || !platform::file_info(file.fd, &info)) {
    problem->kind = PackProblemKind::READ_FILE;
    problem->error = errno;
    return false;
  }
  problem->kind = PackProblemKind::CHANGED_SIZE;
  problem->figure = entry.size;
  if (info.kind != platform::FileKind::REGULAR || info.size != entry.size) {
    problem->limit = info.size;
    return false;
  }
  piece->raw.allocate(piece->length + 1);
  size_t got = 0;
  size_t more = 0;
  // One byte more than the piece at the file's end shows a file that has grown.
  const bool last = piece->offset + piece->length == entry.size;
  const size_t wanted = piece->length + (last ? 1 : 0);
  if (!platform::read_at_most(file.fd, piece->offset, piece->raw.data(), wanted, &got) ||
      (got < piece->length &&
       !platform::read_at(file.fd, piece->offset + got, piece->raw.data() + got,
                          piece->length - got, &more))) {
    problem->kind = PackProblemKind::READ_FILE;
    problem->error = errno;
    return false;
  }
  got += more;
  if (got != piece->length) {
    problem->limit = piece->offset + got;
    return false;
  }
  piece->raw.size = piece->length;
  return true;
}

void work_on(Run* run, Piece* piece, DirectoryCache* cache) {
  PackProblem problem;
  if (!read_piece(*run, piece, cache, &problem)) {
    const std::string_view path = run->plan->path(run->plan->entries[piece->entry]);
    problem.path = escape_for_message(path.data(), path.size());
    piece->problem.reset(new PackProblem(std::move(problem)));
    piece->failed = true;
    piece->raw.clear();
    return;
  }
  const Entry& entry = run->plan->entries[piece->entry];
  if (!entry.try_stream) return;
  const uint8_t* data = piece->raw.data();
  piece->packed.allocate(elements_capacity(piece->length));
  if (!piece->whole) {
    piece->packed.size = append_elements(data, piece->length, piece->packed.data());
    return;
  }
  piece->packed.size = put_stream_length(piece->packed.data(), entry.size);
  piece->packed.size +=
      append_elements(data, piece->length, piece->packed.data() + piece->packed.size);
  // Equal sizes mean raw data to every reader, so such a stream is never kept.
  const bool smaller = piece->packed.size < entry.size;
  piece->compressed = piece->packed.size != entry.size && (smaller || entry.keep_stream);
  if (piece->compressed) {
    piece->raw.clear();
  } else {
    piece->packed.clear();
  }
}

// Marks a piece made, under the mutex, and returns what of its reservation it
// does not hold, which the caller takes off Shared::held.
uint64_t mark_done(Piece* piece) {
  const uint64_t holds = piece->raw.held() + piece->packed.held();
  const uint64_t less = piece->cost - std::min(piece->cost, holds);
  piece->cost -= less;
  piece->done = true;
  return less;
}

void worker(Run* run) {
  Shared& shared = run->shared;
  std::vector<Piece>& pieces = *run->pieces;
  DirectoryCache cache;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    ++shared.workers_waiting;
    shared.claimable.wait(lock, [&] {
      if (shared.stopping || shared.next_claim == pieces.size()) return true;
      const size_t i = shared.next_claim;
      return i == shared.next_write || shared.held + pieces[i].cost <= shared.limit;
    });
    --shared.workers_waiting;
    if (shared.stopping || shared.next_claim == pieces.size()) return;
    const size_t first = shared.next_claim++;
    shared.held += pieces[first].cost;
    uint64_t run_bytes = pieces[first].length;
    while (shared.next_claim < pieces.size() && shared.next_claim - first < CLAIM_RUN &&
           run_bytes < CLAIM_RUN_BYTES) {
      const Piece& next = pieces[shared.next_claim];
      if (run_bytes + next.length > CLAIM_RUN_BYTES || shared.held + next.cost > shared.limit) {
        break;
      }
      shared.held += next.cost;
      run_bytes += next.length;
      ++shared.next_claim;
    }
    const size_t end = shared.next_claim;
    lock.unlock();
    for (size_t i = first; i < end; ++i) work_on(run, &pieces[i], &cache);
    lock.lock();
    uint64_t freed = 0;
    for (size_t i = first; i < end; ++i) freed += mark_done(&pieces[i]);
    shared.held -= freed;
    if (shared.writer_waiting) shared.piece_done.notify_one();
    // Less held may let a waiting worker claim.
    if (freed > 0 && shared.workers_waiting > 0) shared.claimable.notify_all();
  }
}

// Gives back bytes that a piece or the kept raw data held.
void release(Shared* shared, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->held -= std::min(shared->held, bytes);
  if (shared->workers_waiting > 0) shared->claimable.notify_all();
}

Piece* wait_for(Run* run, size_t i) {
  Shared& shared = run->shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.next_write = i;
  // The piece the writer waits for may always be claimed.
  if (shared.workers_waiting > 0) shared.claimable.notify_all();
  Piece* piece = &(*run->pieces)[i];
  if (run->workers == 0 && !piece->done) {
    // No worker thread could be started: the writer makes each piece itself, in
    // order, as the one worker there is.
    shared.next_claim = i + 1;
    shared.held += piece->cost;
    lock.unlock();
    work_on(run, piece, &run->writer_cache);
    lock.lock();
    shared.held -= mark_done(piece);
    return piece;
  }
  if (!piece->done) {
    shared.writer_waiting = true;
    shared.piece_done.wait(lock, [&] { return piece->done; });
    shared.writer_waiting = false;
  }
  return piece;
}

struct Output {
  int fd = -1;
  std::string display;  // the archive's name, as messages show it
  uint64_t offset = 0;  // where the next entry's data goes
  // Data gathered for one write, which belongs at gathered_at.
  std::vector<uint8_t> gathered;
  uint64_t gathered_at = 0;
};

// Writes what is gathered.
bool flush_gathered(Output* out) {
  const bool ok =
      out->gathered.empty() ||
      platform::write_all_at(out->fd, out->gathered_at, out->gathered.data(), out->gathered.size());
  out->gathered.clear();
  return ok;
}

// Writes n bytes at `at`, gathered with those before when they follow on and are
// small; what is gathered is written by flush_gathered.
bool write_gathered(Output* out, uint64_t at, const uint8_t* data, size_t n) {
  if (!out->gathered.empty() &&
      (at != out->gathered_at + out->gathered.size() || out->gathered.size() + n > GATHER_SIZE)) {
    if (!flush_gathered(out)) return false;
  }
  if (out->gathered.empty()) {
    if (n >= GATHER_SIZE / 4) return platform::write_all_at(out->fd, at, data, n);
    out->gathered_at = at;
  }
  out->gathered.insert(out->gathered.end(), data, data + n);
  return true;
}

bool write_failed(const Output& out, PackProblem* failure) {
  failure->kind = PackProblemKind::WRITE_OUTPUT;
  failure->path = out.display;
  failure->error = errno;
  return false;
}

bool too_large(const std::string& what, uint64_t figure, PackProblem* failure) {
  failure->kind = PackProblemKind::TOO_LARGE;
  failure->other = what;
  failure->figure = figure;
  failure->limit = MAX_FIELD;
  return false;
}

// Writes the buffers of kept pieces one after another from at; *end receives
// where they end.
bool write_kept(const Output& out, uint64_t at, const std::vector<Bytes*>& kept, uint64_t* end) {
  for (const Bytes* bytes : kept) {
    if (!platform::write_all_at(out.fd, at, bytes->data(), bytes->size)) return false;
    at += bytes->size;
  }
  *end = at;
  return true;
}

// Writes one entry's data at out->offset from its pieces, in order. A file of
// several pieces that gets a stream is written one way as its pieces come, the
// stream or the raw bytes, whichever its first piece says is likelier to win,
// with the other kept; at its end the other is written over it if it won.
bool write_entry(Run* run, Entry* entry, Output* out, PackProblem* failure) {
  const uint64_t start = out->offset;
  const bool streaming = entry->try_stream && entry->pieces > 1;
  uint8_t stream_head[MAX_LENGTH_BYTES];
  const size_t head_size = streaming ? put_stream_length(stream_head, entry->size) : 0;
  bool stream_first = true;  // streaming: the stream is what is written first
  uint64_t written = 0;      // bytes written from start
  uint64_t stream_size = head_size;
  std::vector<Bytes*> kept;  // the other of each piece, while streaming
  uint64_t kept_bytes = 0;
  // A stream may be written over or cut short, at offsets of its own.
  bool ok = !streaming || flush_gathered(out);
  if (!ok) return write_failed(*out, failure);
  for (size_t k = 0; ok && k < entry->pieces; ++k) {
    Piece* piece = wait_for(run, entry->first_piece + k);
    if (piece->failed) {
      *failure = *piece->problem;
      ok = false;
      break;
    }
    if (streaming && k == 0) {
      // Data that packs to under 7/8 in its first piece will most likely be
      // stored as a stream; other data, raw.
      stream_first = piece->packed.size * 8 < piece->raw.size * 7;
      if (stream_first) {
        ok = platform::write_all_at(out->fd, start, stream_head, head_size);
        if (!ok) ok = write_failed(*out, failure);
        written = head_size;
        if (!ok) break;
      }
    }
    Bytes* bytes = &piece->raw;
    Bytes* other = &piece->packed;
    if (piece->whole ? piece->compressed : streaming && stream_first) std::swap(bytes, other);
    if (streaming ? !platform::write_all_at(out->fd, start + written, bytes->data(), bytes->size)
                  : !write_gathered(out, start + written, bytes->data(), bytes->size)) {
      ok = write_failed(*out, failure);
      break;
    }
    written += bytes->size;
    stream_size += piece->packed.size;
    if (piece->whole) entry->compressed = piece->compressed;
    uint64_t freed = bytes->held();
    bytes->clear();
    if (streaming) {
      kept.push_back(other);
      kept_bytes += other->held();
    } else {
      freed += other->held();
      other->clear();
    }
    release(&run->shared, freed);
  }
  if (ok && streaming) {
    const bool smaller = stream_size < entry->size;
    entry->compressed = stream_size != entry->size && (smaller || entry->keep_stream);
    if (entry->compressed != stream_first) {
      // The kept bytes won: written over what was written first.
      uint64_t at = start;
      if (entry->compressed) {
        ok = platform::write_all_at(out->fd, start, stream_head, head_size);
        at += head_size;
      }
      uint64_t end = 0;
      ok = ok && write_kept(*out, at, kept, &end) && platform::truncate_file(out->fd, end);
      if (!ok) write_failed(*out, failure);
      written = end - start;
    }
  }
  for (Bytes* bytes : kept) bytes->clear();
  release(&run->shared, kept_bytes);
  if (!ok) return false;
  if (start + written > MAX_FIELD) return too_large("the archive", start + written, failure);
  entry->data_offset = static_cast<uint32_t>(start);
  entry->stored_size = static_cast<uint32_t>(written);
  out->offset = start + written;
  return true;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the data of every entry, then the header and the table, into out.
bool write_archive(int root, const PackOptions& options, const HeaderExtra& header_extra,
                   Plan* plan, Output* out, PackProblem* failure) {
  std::vector<Entry>& entries = plan->entries;
  uint64_t table_size = 0;
  for (const Entry& entry : entries) table_size += record_size(entry.name_length);

  std::vector<Piece> pieces;
  pieces.reserve(entries.size());
  uint64_t largest_kept = 0;
  const uint64_t piece_size = std::max<uint64_t>(1, options.piece_size);
  for (uint32_t e : plan->order) {
    Entry& entry = entries[e];
    entry.first_piece = pieces.size();
    uint64_t offset = 0;
    do {
      Piece piece;
      piece.entry = e;
      piece.offset = offset;
      piece.length = static_cast<uint32_t>(std::min(piece_size, entry.size - offset));
      piece.whole = entry.size <= piece_size;
      // The pages of its buffers, as the pool rounds them.
      piece.cost = pool_size(piece.length + size_t{1}) +
                   (entry.try_stream ? pool_size(elements_capacity(piece.length)) : 0);
      pieces.push_back(std::move(piece));
      offset += pieces.back().length;
    } while (offset < entry.size);
    entry.pieces = static_cast<uint32_t>(pieces.size() - entry.first_piece);
    if (entry.try_stream && entry.pieces > 1) largest_kept = std::max(largest_kept, entry.size);
  }

  Run run;
  run.root = root;
  run.plan = plan;
  run.pieces = &pieces;
  // The program itself, its threads' stacks and the table count in the budget too.
  run.shared.limit = options.budget - std::min(options.budget, PROGRAM_ALLOWANCE) + largest_kept;
  std::vector<std::thread> threads;
  // Reading a small file is all opening and closing, which threads of one process
  // queue for in the kernel; past a few threads a tree of small files only slows.
  uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
  unsigned jobs = resolve_jobs(options.jobs);
  if (!entries.empty() && total / entries.size() < SMALL_FILES_AVERAGE) {
    jobs = std::min(jobs, SMALL_FILES_JOBS);
  }
  try {
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker, &run);
  } catch (const std::system_error&) {
    // The system has no room for another thread (a limit on address space, say):
    // the ones started share the work, or the writer does it.
  }
  run.workers = static_cast<unsigned>(threads.size());

  out->offset = HEADER_SIZE + table_size;
  bool ok = true;
  for (uint32_t e : plan->order) {
    Entry& entry = entries[e];
    if (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) {
      failure->kind = PackProblemKind::CANCELLED;
      failure->path = escape_for_message(std::string(plan->path(entry)));
      ok = false;
      break;
    }
    if (!write_entry(&run, &entry, out, failure)) {
      ok = false;
      break;
    }
    if (options.written) {
      options.written(
          PackedFile{plan->path(entry), entry.size, entry.stored_size, entry.compressed});
    }
  }
  if (ok && !flush_gathered(out)) ok = write_failed(*out, failure);
  {
    std::lock_guard<std::mutex> lock(run.shared.mutex);
    run.shared.stopping = true;
    run.shared.claimable.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  if (!ok) return false;
  // Done with; the table below is made without them.
  std::vector<Piece>().swap(pieces);
  std::vector<uint8_t>().swap(out->gathered);

  // The header and the table, written as they are laid out, a megabyte at a time.
  std::string head(HEADER_SIZE, '\0');
  head.reserve(GATHER_SIZE + record_size(MAX_NAME_LENGTH));
  write_header(reinterpret_cast<uint8_t*>(&head[0]), static_cast<uint32_t>(entries.size()),
               static_cast<uint32_t>(table_size), header_extra);
  uint64_t at = 0;
  RecordFields record;
  for (uint32_t e : plan->order) {
    const Entry& entry = entries[e];
    const std::string_view name = plan->name(entry);
    record.name.assign(name.data(), name.size());
    record.name_length_code = encode_name_length(entry.name_length);
    record.unpacked_size = static_cast<uint32_t>(entry.size);
    record.stored_size = entry.stored_size;
    record.data_offset = entry.data_offset;
    record.extra = entry.extra;
    append_record(&head, record);
    if (head.size() >= GATHER_SIZE) {
      if (!platform::write_all_at(out->fd, at, head.data(), head.size())) {
        return write_failed(*out, failure);
      }
      at += head.size();
      head.clear();
    }
  }
  if (!platform::write_all_at(out->fd, at, head.data(), head.size())) {
    return write_failed(*out, failure);
  }
  // An empty archive's data ends where its table does; a truncation above may
  // have left nothing past it.
  if (!platform::truncate_file(out->fd, out->offset)) return write_failed(*out, failure);
  return true;
}

// The entries in the archive's order, each with its stored name, its template
// record and its choice of raw or snappy; the walk's files are taken, and freed.
// Appends every name that cannot be stored to result->errors.
bool plan_entries(const PackOptions& options, const ArchiveTemplate* like, TreeFiles* files,
                  Plan* plan, PackResult* result) {
  char separator = options.separator != 0 ? options.separator : like ? like->separator : '\\';
  NameEncoder encoder;
  if (!open_name_encoder(options.encoding, options.raw_names, separator, &encoder)) {
    PackProblem problem;
    problem.kind = PackProblemKind::UNKNOWN_CHARSET;
    problem.path = escape_for_message(options.encoding);
    problem.error = errno;
    result->errors.push_back(problem);
    return false;
  }
  // Entries are counted in 32 bits, as the format counts them.
  if (files->files.size() > MAX_FIELD) {
    PackProblem problem;
    too_large("the entry count", files->files.size(), &problem);
    result->errors.push_back(problem);
    return false;
  }
  // The template's entries that have a key, by key, as indices rather than copies
  // of the keys; of those that share a key, the last in the table is the one matched.
  std::vector<uint32_t> template_by_key;
  struct ByKey {
    const std::vector<TemplateEntry>* entries;
    bool operator()(uint32_t a, uint32_t b) const { return (*entries)[a].key < (*entries)[b].key; }
    bool operator()(uint32_t a, const std::string& key) const { return (*entries)[a].key < key; }
    bool operator()(const std::string& key, uint32_t b) const { return key < (*entries)[b].key; }
  };
  const ByKey by_key = {like != nullptr ? &like->entries : nullptr};
  if (like != nullptr) {
    for (size_t i = 0; i < like->entries.size(); ++i) {
      if (!like->entries[i].key.empty()) template_by_key.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(template_by_key.begin(), template_by_key.end(), by_key);
  }
  // The paths stay where the walk put them; its records go once the entries are made.
  plan->paths = std::move(files->paths);
  const std::vector<TreeFile> found = std::move(files->files);
  files->files.clear();
  plan->entries.reserve(found.size());
  // Each entry's key, for the check that no two share one: key e ends at
  // key_ends[e] and starts where key e - 1 ends.
  std::string keys;
  std::vector<uint64_t> key_ends;
  key_ends.reserve(found.size());
  std::string path;
  std::string stored;
  for (const TreeFile& file : found) {
    path.assign(plan->paths, file.path_offset, file.path_length);
    PackProblem problem;
    problem.other = options.encoding;
    if (!store_name(&encoder, path, &stored, &problem)) {
      problem.path = escape_for_message(path);
      result->errors.push_back(problem);
      continue;
    }
    if (file.size > MAX_FIELD) {
      problem.path = escape_for_message(path);
      problem.kind = PackProblemKind::FILE_TOO_LARGE;
      problem.figure = file.size;
      problem.limit = MAX_FIELD;
      result->errors.push_back(problem);
      continue;
    }
    Entry entry;
    entry.size = file.size;
    entry.path_offset = file.path_offset;
    entry.path_length = file.path_length;
    const std::string key = name_key(stored);
    const std::string* name = &stored;
    CompressMode mode = options.compress;
    const auto models =
        std::equal_range(template_by_key.begin(), template_by_key.end(), key, by_key);
    if (models.first != models.second) {
      const uint32_t index = *(models.second - 1);
      const TemplateEntry& model = like->entries[index];
      entry.template_index = index;
      entry.extra = model.extra;
      // The template's own bytes, which read back as the same path.
      name = &model.name;
      if (mode == CompressMode::LIKE) {
        entry.try_stream = model.compressed;
        entry.keep_stream = model.compressed;
      }
    }
    if (mode == CompressMode::AUTO ||
        (mode == CompressMode::LIKE && entry.template_index == NO_TEMPLATE)) {
      entry.try_stream = entry.size > 0;
    }
    entry.name_offset = plan->names.size();
    entry.name_length = static_cast<uint8_t>(name->size());
    plan->names += *name;
    keys += key;
    key_ends.push_back(keys.size());
    plan->entries.push_back(entry);
  }
  const std::vector<Entry>& entries = plan->entries;
  plan->order.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) plan->order[i] = static_cast<uint32_t>(i);
  const Plan& names = *plan;
  std::sort(plan->order.begin(), plan->order.end(), [&](uint32_t i, uint32_t j) {
    const Entry& a = entries[i];
    const Entry& b = entries[j];
    if (a.template_index != NO_TEMPLATE || b.template_index != NO_TEMPLATE) {
      return a.template_index < b.template_index;  // NO_TEMPLATE, the largest, last
    }
    return names.name(a) < names.name(b);
  });
  // Each key in a table of entry + 1 (0: free), met in the archive's order, so the
  // file named second of a pair is the one reported, beside the first.
  auto key_of = [&](uint32_t e) {
    const uint64_t start = e == 0 ? 0 : key_ends[e - 1];
    return std::string_view(keys.data() + start, key_ends[e] - start);
  };
  size_t slots_size = 1;
  while (slots_size < 2 * entries.size()) slots_size *= 2;
  std::vector<uint32_t> slots(slots_size, 0);
  const std::hash<std::string_view> hash;
  for (uint32_t e : plan->order) {
    const std::string_view key = key_of(e);
    size_t slot = hash(key) & (slots_size - 1);
    while (slots[slot] != 0 && key_of(slots[slot] - 1) != key) slot = (slot + 1) & (slots_size - 1);
    if (slots[slot] == 0) {
      slots[slot] = e + 1;
      continue;
    }
    const std::string_view first = plan->path(entries[slots[slot] - 1]);
    const std::string_view second = plan->path(entries[e]);
    PackProblem problem;
    problem.kind = PackProblemKind::SAME_STORED_NAME;
    problem.path = escape_for_message(second.data(), second.size());
    problem.other = escape_for_message(first.data(), first.size());
    result->errors.push_back(problem);
  }
  return result->errors.empty();
}

// The format's limits, on what is known before any data is read: the count, the
// table, and the archive's size when every entry is stored raw.
bool check_limits(const std::vector<Entry>& entries, PackProblem* failure) {
  if (entries.size() > MAX_FIELD) return too_large("the entry count", entries.size(), failure);
  uint64_t table_size = 0;
  uint64_t total = HEADER_SIZE;
  bool exact = true;
  for (const Entry& entry : entries) {
    table_size += record_size(entry.name_length);
    total += entry.size;
    exact = exact && !entry.try_stream;
  }
  if (HEADER_SIZE + table_size > MAX_FIELD) {
    return too_large("the entry table", table_size, failure);
  }
  total += table_size;
  // A snappy stream may make the archive fit; that is known only once written.
  if (exact && total > MAX_FIELD) return too_large("the archive", total, failure);
  return true;
}

}  // namespace

bool create_archive(const PackOptions& options, PackResult* result) {
  PackProblem failure;
  auto fail = [&]() {
    result->errors.push_back(failure);
    return false;
  };
  platform::FileHandle root(platform::open_directory(options.directory.c_str()));
  if (root.fd < 0) {
    failure.kind = PackProblemKind::READ_TREE;
    failure.path = escape_for_message(options.directory);
    failure.error = errno;
    return fail();
  }
  ArchiveTemplate like;
  if (!options.like.empty() && !read_template(options.like, &like, &failure)) return fail();

  // An archive written inside the tree must not take in its own earlier self.
  SkippedFile skip;
  const std::string output_directory = directory_of(options.output);
  {
    platform::FileHandle dir(platform::open_directory(output_directory.c_str()));
    const std::string base = options.output.substr(options.output.rfind('/') + 1);
    platform::FileInfo info;
    if (dir.fd >= 0 && platform::file_info_at(dir.fd, base.c_str(), &info) &&
        info.kind == platform::FileKind::REGULAR) {
      skip = SkippedFile{true, info.device, info.inode};
    }
  }
  Plan plan;
  {
    TreeFiles files;
    if (!walk_operands(root.fd, options.paths, skip, &files, &result->warnings, &failure)) {
      return fail();
    }
    if (!plan_entries(options, options.like.empty() ? nullptr : &like, &files, &plan, result)) {
      return false;
    }
  }
  // Of the template, only its header is wanted from here on.
  std::vector<TemplateEntry>().swap(like.entries);
  const std::vector<Entry>& entries = plan.entries;
  if (!check_limits(entries, &failure)) return fail();
  if (options.planned) {
    uint64_t bytes = 0;
    for (const Entry& entry : entries) bytes += entry.size;
    options.planned(entries.size(), bytes);
  }

  Output out;
  out.display = escape_for_message(options.output);
  std::string temporary;
  const std::string base = options.output.substr(options.output.rfind('/') + 1);
  platform::FileHandle file(platform::create_temporary(
      (output_directory == "." && options.output.find('/') == std::string::npos
           ? std::string()
           : output_directory + "/") +
          "." + base + ".",
      &temporary));
  if (file.fd < 0) {
    write_failed(out, &failure);
    return fail();
  }
  out.fd = file.fd;
  const HeaderExtra header = options.like.empty() ? default_header_extra() : like.header;
  bool ok = write_archive(root.fd, options, header, &plan, &out, &failure);
  if (ok && !platform::sync_file(file.fd)) ok = write_failed(out, &failure);
  if (ok && !platform::close_file(file.release())) ok = write_failed(out, &failure);
  if (ok && !platform::rename_over(temporary.c_str(), options.output.c_str())) {
    ok = write_failed(out, &failure);
  }
  if (!ok) {
    platform::remove_file(temporary.c_str());
    return fail();
  }
  result->files = entries.size();
  return true;
}

}  // namespace ypf
