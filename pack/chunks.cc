#include "pack/chunks.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "snappy/encoder.h"
#include "team/pages.h"

namespace ypf {

namespace {

// A member claims a run of up to this many small chunks, of up to CLAIM_RUN_BYTES
// together, at once: a tree of small files then costs a lock and a wake-up per run
// rather than per file.
constexpr size_t CLAIM_RUN = 16;
constexpr uint64_t CLAIM_RUN_BYTES = 64 << 10;
// The ring's slots: chunks enough in flight for every thread while the writer is
// at one.
constexpr size_t RING_SLOTS = 4096;

// True when the open file is still the one the walk found, as it is now.
bool unchanged(int fd, const ManifestEntry& entry, platform::FileInfo* info) {
  return platform::file_info(fd, info) && info->kind == platform::FileKind::REGULAR &&
         file_stamp(*info) == entry.stamp;
}

// Opens the entry's file into *file and checks it is still the one the walk
// found; on failure *problem says why.
bool open_unchanged(const ChunkQueue& queue, const ManifestEntry& entry, DirectoryCache* cache,
                    platform::FileHandle* file, PackProblem* problem) {
  const std::string_view path = queue.manifest->path(entry);
  file->reset(open_tree_file(queue.root, path, cache));
  platform::FileInfo info;
  if (file->fd < 0) {
    // Gone, or a link or another kind of file in its place.
    if (errno == ENOENT)
      *problem = changed(std::string(path), entry.size, entry.size, ENOENT);
    else if (errno == ELOOP || errno == ENOTDIR)
      *problem = changed(std::string(path), entry.size, entry.size);
    else
      *problem = unreadable(PackProblemKind::READ_FILE, std::string(path), errno);
    return false;
  }
  if (!unchanged(file->fd, entry, &info)) {
    *problem = changed(std::string(path), entry.size, info.size);
    return false;
  }
  return true;
}

// Reads the chunk's bytes; on failure *problem says why. The file's size, times
// and inode are compared with the walk's before and after, so that a file written
// to, replaced or cut meanwhile is never stored torn.
bool read_chunk(const ChunkQueue& queue, Chunk* chunk, DirectoryCache* cache,
                PackProblem* problem) {
  const ManifestEntry& entry = queue.manifest->entries[chunk->entry];
  const std::string_view path = queue.manifest->path(entry);
  platform::FileHandle file;
  if (!open_unchanged(queue, entry, cache, &file, problem)) return false;
  platform::FileInfo info;
  chunk->raw.allocate(chunk->length + 1);
  size_t got = 0;
  size_t more = 0;
  // One byte more than the chunk at the file's end shows a file that has grown.
  const bool last = chunk->offset + chunk->length == entry.size;
  const size_t wanted = chunk->length + (last ? 1 : 0);
  if (!platform::read_at_most(file.fd, chunk->offset, chunk->raw.data(), wanted, &got) ||
      (got < chunk->length &&
       !platform::read_at(file.fd, chunk->offset + got, chunk->raw.data() + got,
                          chunk->length - got, &more))) {
    *problem = unreadable(PackProblemKind::READ_FILE, std::string(path), errno);
    return false;
  }
  got += more;
  if (got != chunk->length) {
    *problem = changed(std::string(path), entry.size, chunk->offset + got);
    return false;
  }
  if (!unchanged(file.fd, entry, &info)) {
    *problem = changed(std::string(path), entry.size, info.size);
    return false;
  }
  chunk->raw.size = chunk->length;
  return true;
}

// Reads the chunk and, where its entry gets a stream, compresses it; of a kept
// entry, only checks that its file is the one that was compared with the
// template, since a file changed after that must not be stored as it was.
void make_chunk(const ChunkQueue& queue, Chunk* chunk, DirectoryCache* cache) {
  PackProblem problem;
  const bool kept = queue.manifest->entries[chunk->entry].kept();
  platform::FileHandle file;
  if (kept ? !open_unchanged(queue, queue.manifest->entries[chunk->entry], cache, &file, &problem)
           : !read_chunk(queue, chunk, cache, &problem)) {
    chunk->problem.reset(new PackProblem(std::move(problem)));
    chunk->failed = true;
    chunk->raw.clear();
    return;
  }
  const ManifestEntry& entry = queue.manifest->entries[chunk->entry];
  if (kept || !entry.try_stream()) return;
  const uint8_t* data = chunk->raw.data();
  chunk->packed.allocate(elements_capacity(chunk->length));
  if (!chunk->whole) {
    chunk->packed.size = append_elements(data, chunk->length, chunk->packed.data());
    return;
  }
  chunk->packed.size = put_stream_length(chunk->packed.data(), entry.size);
  chunk->packed.size +=
      append_elements(data, chunk->length, chunk->packed.data() + chunk->packed.size);
  // Equal sizes mean raw data to every reader, so such a stream is never kept.
  const bool smaller = chunk->packed.size < entry.size;
  chunk->compressed = chunk->packed.size != entry.size && (smaller || entry.keep_stream());
  if (chunk->compressed) {
    chunk->raw.clear();
  } else {
    chunk->packed.clear();
  }
}

// What the next chunk to be claimed is, from the claim's place and offset.
Chunk next_chunk(const ChunkQueue& queue) {
  Chunk chunk;
  chunk.entry = queue.manifest->data_in_order()[queue.claim_place];
  const ManifestEntry& entry = queue.manifest->entries[chunk.entry];
  chunk.offset = queue.claim_offset;
  chunk.whole = true;
  // A kept entry's chunk reads nothing and holds nothing.
  if (entry.kept()) return chunk;
  chunk.length = static_cast<uint32_t>(std::min(queue.chunk_size, entry.size - chunk.offset));
  chunk.whole = entry.size <= queue.chunk_size;
  // The pages of its buffers, as the pool rounds them.
  chunk.cost = pool_size(chunk.length + size_t{1}) +
               (entry.try_stream() ? pool_size(elements_capacity(chunk.length)) : 0);
  return chunk;
}

// Moves the claim's place past the entries that have no chunk.
void skip_chunkless(ChunkQueue* queue) {
  const std::vector<uint32_t>& places = queue->manifest->data_in_order();
  while (queue->claim_place < places.size() &&
         chunks_of(queue->manifest->entries[places[queue->claim_place]], queue->chunk_size) == 0) {
    ++queue->claim_place;
  }
}

// True when the next chunk may be claimed now, under the mutex: its slot is free
// and the budget allows it, or it is the one the writer is at.
bool can_claim(const ChunkQueue& queue) {
  const size_t i = queue.next_claim;
  if (i >= queue.total || i >= queue.keep_from + queue.chunks.size()) return false;
  return i == queue.next_write || queue.held + next_chunk(queue).cost <= queue.limit;
}

// Takes the next chunk into its slot, under the mutex.
void claim_one(ChunkQueue* queue, Chunk&& chunk) {
  const ManifestEntry& entry = queue->manifest->entries[chunk.entry];
  queue->held += chunk.cost;
  queue->claim_offset += chunk.length;
  if (entry.kept() || queue->claim_offset >= entry.size) {
    ++queue->claim_place;
    queue->claim_offset = 0;
    skip_chunkless(queue);
  }
  queue->slot(queue->next_claim++) = std::move(chunk);
}

// Claims the next chunk, and the small ones after it that fit the run and the
// limit, under the mutex; REQUIRES: can_claim. Returns the end of the run.
size_t claim_run(ChunkQueue* queue) {
  const size_t first = queue->next_claim;
  Chunk chunk = next_chunk(*queue);
  uint64_t run_bytes = chunk.length;
  claim_one(queue, std::move(chunk));
  while (queue->next_claim < queue->total && queue->next_claim - first < CLAIM_RUN &&
         queue->next_claim < queue->keep_from + queue->chunks.size() &&
         run_bytes < CLAIM_RUN_BYTES) {
    Chunk next = next_chunk(*queue);
    if (run_bytes + next.length > CLAIM_RUN_BYTES || queue->held + next.cost > queue->limit) {
      break;
    }
    run_bytes += next.length;
    claim_one(queue, std::move(next));
  }
  return queue->next_claim;
}

// Makes the chunks first to end, claimed by this thread: the lock is let go
// meanwhile. Then marks them done, gives back what of their reservations they do
// not hold, and wakes whoever waits for that.
void make_run(ChunkQueue* queue, size_t first, size_t end, DirectoryCache* cache,
              std::unique_lock<std::mutex>* lock) {
  lock->unlock();
  for (size_t i = first; i < end; ++i) make_chunk(*queue, &queue->slot(i), cache);
  lock->lock();
  uint64_t freed = 0;
  for (size_t i = first; i < end; ++i) {
    Chunk& chunk = queue->slot(i);
    const uint64_t holds = chunk.raw.held() + chunk.packed.held();
    const uint64_t less = chunk.cost - std::min(chunk.cost, holds);
    chunk.cost -= less;
    chunk.done = true;
    freed += less;
  }
  queue->held -= freed;
  if (queue->writer_waiting) queue->chunk_done.notify_one();
  // Less held may let a waiting reader claim.
  if (freed > 0 && queue->readers_waiting > 0) queue->claimable.notify_all();
}

}  // namespace

void Bytes::allocate(size_t capacity) {
  clear();
  pages = take_pages(capacity);
}

void Bytes::clear() {
  if (pages) give_pages(std::move(pages));
  pages.reset();
  size = 0;
}

uint64_t chunks_of(const ManifestEntry& entry, uint64_t chunk_size) {
  if (entry.kept()) return entry.template_only() ? 0 : 1;
  return entry.size == 0 ? 1 : (entry.size + chunk_size - 1) / chunk_size;
}

void plan_chunks(ChunkQueue* queue, uint64_t chunk_size) {
  queue->chunk_size = std::max<uint64_t>(1, chunk_size);
  queue->total = 0;
  for (uint32_t e : queue->manifest->data_in_order()) {
    queue->total += chunks_of(queue->manifest->entries[e], queue->chunk_size);
  }
  queue->chunks.clear();
  queue->chunks.resize(RING_SLOTS);
  queue->claim_place = 0;
  queue->claim_offset = 0;
  skip_chunkless(queue);
}

void read_chunks(ChunkQueue* queue) {
  DirectoryCache cache;
  std::unique_lock<std::mutex> lock(queue->mutex);
  for (;;) {
    ++queue->readers_waiting;
    queue->claimable.wait(lock, [&] {
      return queue->stopping || queue->next_claim == queue->total || can_claim(*queue);
    });
    --queue->readers_waiting;
    if (queue->stopping || queue->next_claim == queue->total) return;
    const size_t first = queue->next_claim;
    const size_t end = claim_run(queue);
    make_run(queue, first, end, &cache, &lock);
  }
}

Chunk* take_chunk(ChunkQueue* queue, size_t i, size_t keep_from) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->next_write = i;
  queue->keep_from = keep_from;
  // The chunk the writer is at may always be claimed.
  if (queue->readers_waiting > 0) queue->claimable.notify_all();
  // Claimed by now, or claimable: every chunk before it is.
  while (queue->next_claim <= i) {
    const size_t first = queue->next_claim;
    make_run(queue, first, claim_run(queue), &queue->writer_cache, &lock);
  }
  Chunk* chunk = &queue->slot(i);
  while (!chunk->done) {
    if (can_claim(*queue)) {
      const size_t first = queue->next_claim;
      make_run(queue, first, claim_run(queue), &queue->writer_cache, &lock);
      continue;
    }
    queue->writer_waiting = true;
    queue->chunk_done.wait(lock, [&] { return chunk->done || can_claim(*queue); });
    queue->writer_waiting = false;
  }
  return chunk;
}

bool read_chunk_again(ChunkQueue* queue, Chunk* chunk, PackProblem* problem) {
  return read_chunk(*queue, chunk, &queue->writer_cache, problem);
}

void release_held(ChunkQueue* queue, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->held -= std::min(queue->held, bytes);
  if (queue->readers_waiting > 0) queue->claimable.notify_all();
}

void stop_readers(ChunkQueue* queue) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->stopping = true;
  queue->claimable.notify_all();
}

}  // namespace ypf
