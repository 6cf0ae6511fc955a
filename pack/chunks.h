// The reading and compressing of a new archive's data, on the members of a team.
// The rules:
//
//   - Each file is cut into chunks of chunk_size bytes (one chunk for a smaller
//     file); chunks are claimed in the order of the data by the readers, which
//     read them and compress them, and taken in that order by the writer. The
//     output depends only on the files, never on the threads.
//   - A file kept as its template entry was (ManifestEntry::KEPT) has one chunk
//     of no bytes, whose reader only checks that the file is still the one the
//     walk found and compared; the writer then copies the template's bytes. An
//     entry of the template alone has none.
//   - The chunks in flight sit in a ring of slots, chunk i in slot i modulo its
//     size: a chunk is claimed only once the writer is done with the one before
//     it in its slot, so that a tree of a million files costs the ring's slots,
//     not a chunk each. The writer holds no chunk past writing it, of a large
//     file either, so the ring need not fit any file's chunks.
//   - A raw snappy stream is the concatenation of its 64 KiB blocks, each
//     compressed on its own, after the length of the whole; so a chunk's stream is
//     made without the others, and a large file is compressed on every thread.
//   - A file of one chunk is decided by its reader: snappy or raw. A file of more
//     is decided by the writer (writer.cc), which reads the file again when the
//     form it did not write first wins.
//   - The writer is a reader too: while the chunk it is at is not made, it claims
//     and makes chunks itself, so that every thread of the team works and a team
//     of one, or one whose other members the system never started, still ends.
//   - Memory: `held` counts the bytes of claimed chunks not yet written. A chunk
//     is claimed only while held stays within the limit, but the chunk the
//     writer is at may always be, so the run never stalls.
//   - ChunkQueue::mutex guards the queue's counters and the `done` flag of every
//     chunk; a chunk's other fields belong to its reader until done is set, then
//     to the writer. A condition is signalled only when its waiter has said, under
//     the mutex, that it waits: readers on `claimable` for the budget or the
//     writer's next chunk, the writer on `chunk_done` for a chunk made.
#ifndef TARNVOLE_PACK_CHUNKS_H_
#define TARNVOLE_PACK_CHUNKS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pack/manifest.h"
#include "pack/problem.h"
#include "pack/tree.h"
#include "platform/file.h"

namespace ypf {

// A buffer of file data, in pages taken from the shared pool.
struct Bytes {
  // Left unfilled: every byte used is read or compressed into first.
  std::unique_ptr<platform::PageBuffer> pages;
  size_t size = 0;

  void allocate(size_t capacity);
  uint8_t* data() { return pages ? pages->bytes : nullptr; }
  const uint8_t* data() const { return pages ? pages->bytes : nullptr; }
  // What the budget counts of it: its pages, which once used are all held.
  uint64_t held() const { return pages ? pages->size : 0; }
  // Gives the pages back to the pool.
  void clear();
  ~Bytes() { clear(); }
  Bytes() = default;
  Bytes(Bytes&&) = default;
  Bytes& operator=(Bytes&&) = default;
};

// A stretch of one file, read and compressed on its own.
struct Chunk {
  uint64_t offset = 0;  // in the file
  uint64_t cost = 0;    // bytes reserved for it while it is held
  uint32_t entry = 0;   // in Manifest::entries
  uint32_t length = 0;
  bool whole = false;  // the entry's only chunk: its reader decides raw or snappy
  // The reader's results.
  bool done = false;  // guarded by ChunkQueue::mutex
  bool failed = false;
  bool compressed = false;
  std::unique_ptr<PackProblem> problem;  // made only when it failed
  Bytes raw;
  Bytes packed;  // whole: the decided bytes; otherwise the chunk's elements
};

struct ChunkQueue {
  int root = -1;  // the directory the manifest's paths are relative to
  const Manifest* manifest = nullptr;
  uint64_t chunk_size = 1;
  std::vector<Chunk> chunks;  // the ring; its size a power of two
  size_t total = 0;           // chunks of every entry, in the order of the data
  Chunk& slot(size_t i) { return chunks[i & (chunks.size() - 1)]; }

  std::mutex mutex;
  // Signalled only when someone waits on it, so that a run of small files is not
  // a wake-up per file.
  std::condition_variable claimable;   // readers wait on it for the budget
  std::condition_variable chunk_done;  // the writer waits on it for a chunk made
  size_t next_claim = 0;               // the first chunk not yet claimed
  size_t claim_place = 0;              // its entry, in Manifest::data_in_order()
  uint64_t claim_offset = 0;           // its offset in that entry's file
  size_t next_write = 0;               // the chunk the writer is at
  size_t keep_from = 0;                // the first chunk whose buffers the writer holds
  uint64_t held = 0;
  uint64_t limit = 0;
  unsigned readers_waiting = 0;
  bool writer_waiting = false;
  bool stopping = false;
  DirectoryCache writer_cache;  // for the chunks the writer makes itself
};

// The chunks of chunk_size bytes that entry's file is cut into: one for an empty
// file, and for a kept one, whose file is only checked unchanged; none for an
// entry of the template alone.
uint64_t chunks_of(const ManifestEntry& entry, uint64_t chunk_size);

// Readies the queue to cut every entry of its manifest into chunks of chunk_size
// bytes, in the order of the data.
void plan_chunks(ChunkQueue* queue, uint64_t chunk_size);

// A team member's step: claims chunks and makes them until every chunk is
// claimed or the queue is stopped.
void read_chunks(ChunkQueue* queue);

// The writer's way to chunk i, the one after the last it took, holding the
// buffers of the chunks from keep_from on: returns it made, making chunks itself
// while it is not.
Chunk* take_chunk(ChunkQueue* queue, size_t i, size_t keep_from);

// The writer's way to read a chunk of a file once more, chunk->entry, offset and
// length set, into chunk->raw, with the checks of its first reading: false with
// *problem set when the file cannot be read or is no longer the one the walk
// found. Its buffers, one chunk's at a time, are the writer's, outside `held`.
bool read_chunk_again(ChunkQueue* queue, Chunk* chunk, PackProblem* problem);

// Gives back bytes that a chunk held.
void release_held(ChunkQueue* queue, uint64_t bytes);

// Tells the readers to stop once out of their chunks; the writer calls it when
// done, or failed.
void stop_readers(ChunkQueue* queue);

}  // namespace ypf

#endif  // TARNVOLE_PACK_CHUNKS_H_
