#include "pack/writer.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "pack/chunks.h"
#include "platform/file.h"
#include "snappy/encoder.h"
#include "team/team.h"

namespace ypf {

namespace {

// Files of less than this on average are read on at most SMALL_FILES_JOBS threads.
constexpr uint64_t SMALL_FILES_AVERAGE = 16 << 10;
constexpr unsigned SMALL_FILES_JOBS = 4;
// The data of consecutive entries is gathered up to this much and written in one
// call, rather than a call per small file.
constexpr size_t GATHER_SIZE = 1 << 20;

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

// Writes the entry's data again from start, in the form that won over the one
// written first: its file read again chunk by chunk, cut and compressed as the
// readers cut and compress it, so the bytes are those a first pass in that form
// gives, without either form of a large file held whole. A file changed since is
// refused as at its first reading. *written receives the bytes from start.
bool write_again(ChunkQueue* queue, const ManifestEntry& entry, uint32_t index, uint64_t start,
                 const uint8_t* stream_head, size_t head_size, Output* out, uint64_t* written,
                 PackProblem* failure) {
  const bool stream = entry.compressed();
  uint64_t at = start;
  if (stream) {
    if (!platform::write_all_at(out->fd, at, stream_head, head_size)) {
      return write_failed(*out, failure);
    }
    at += head_size;
  }
  Chunk chunk;
  chunk.entry = index;
  for (uint64_t offset = 0; offset < entry.size; offset += queue->chunk_size) {
    chunk.offset = offset;
    chunk.length = static_cast<uint32_t>(std::min(queue->chunk_size, entry.size - offset));
    if (!read_chunk_again(queue, &chunk, failure)) return false;
    const Bytes* bytes = &chunk.raw;
    if (stream) {
      chunk.packed.allocate(elements_capacity(chunk.length));
      chunk.packed.size = append_elements(chunk.raw.data(), chunk.length, chunk.packed.data());
      bytes = &chunk.packed;
    }
    if (!platform::write_all_at(out->fd, at, bytes->data(), bytes->size)) {
      return write_failed(*out, failure);
    }
    at += bytes->size;
  }
  if (!platform::truncate_file(out->fd, at)) return write_failed(*out, failure);
  *written = at - start;
  return true;
}

// Writes one entry's data at out->offset from its chunks, in order. A file of
// several chunks that gets a stream is written one way as its chunks come, the
// stream or the raw bytes, whichever its first chunk says is likelier to win,
// and nothing of the other is kept; at its end, if the other won after all, it
// is made again from the file and written over the first (write_again).
bool write_entry(ChunkQueue* queue, ManifestEntry* entry, size_t first_chunk, Output* out,
                 PackProblem* failure) {
  const uint64_t start = out->offset;
  const uint64_t chunks = chunks_of(*entry, queue->chunk_size);
  const bool streaming = entry->try_stream() && chunks > 1;
  uint8_t stream_head[MAX_LENGTH_BYTES];
  const size_t head_size = streaming ? put_stream_length(stream_head, entry->size) : 0;
  bool stream_first = true;  // streaming: the stream is what is written first
  uint64_t written = 0;      // bytes written from start
  uint64_t stream_size = head_size;
  uint32_t index = 0;  // the entry's, in Manifest::entries
  // A stream may be written over or cut short, at offsets of its own.
  bool ok = !streaming || flush_gathered(out);
  if (!ok) return write_failed(*out, failure);
  for (size_t k = 0; ok && k < chunks; ++k) {
    Chunk* chunk = take_chunk(queue, first_chunk + k, first_chunk + k);
    if (chunk->failed) {
      *failure = *chunk->problem;
      ok = false;
      break;
    }
    if (streaming && k == 0) {
      index = chunk->entry;
      // Data that packs to under 7/8 in its first chunk will most likely be
      // stored as a stream; other data, raw.
      stream_first = chunk->packed.size * 8 < chunk->raw.size * 7;
      if (stream_first) {
        ok = platform::write_all_at(out->fd, start, stream_head, head_size);
        if (!ok) ok = write_failed(*out, failure);
        written = head_size;
        if (!ok) break;
      }
    }
    Bytes* bytes = &chunk->raw;
    Bytes* other = &chunk->packed;
    if (chunk->whole ? chunk->compressed : streaming && stream_first) std::swap(bytes, other);
    if (streaming ? !platform::write_all_at(out->fd, start + written, bytes->data(), bytes->size)
                  : !write_gathered(out, start + written, bytes->data(), bytes->size)) {
      ok = write_failed(*out, failure);
      break;
    }
    written += bytes->size;
    stream_size += chunk->packed.size;
    if (chunk->whole) entry->set(ManifestEntry::COMPRESSED, chunk->compressed);
    const uint64_t freed = bytes->held() + other->held();
    bytes->clear();
    other->clear();
    release_held(queue, freed);
  }
  if (ok && streaming) {
    const bool smaller = stream_size < entry->size;
    entry->set(ManifestEntry::COMPRESSED,
               stream_size != entry->size && (smaller || entry->keep_stream()));
    if (entry->compressed() != stream_first) {
      ok = write_again(queue, *entry, index, start, stream_head, head_size, out, &written, failure);
    }
  }
  if (!ok) return false;
  if (start + written > MAX_FIELD) {
    *failure = too_large("the archive", start + written, MAX_FIELD);
    return false;
  }
  entry->stored_size = static_cast<uint32_t>(written);
  out->offset = start + written;
  return true;
}

// Copies a kept entry's stored bytes from the template to out->offset: a small
// one through the gathered data, a larger one by the system's copy between the
// files, where it has one.
bool copy_kept_entry(const Manifest& manifest, const ManifestEntry& entry, Output* out,
                     std::vector<uint8_t>* buffer, PackProblem* failure) {
  const ArchiveTemplate& like = *manifest.like;
  const PlannedEntry& model = like.planned.entries[entry.template_index];
  const int in = like.planned.archive.file.fd;
  const uint64_t start = out->offset;
  const uint32_t size = entry.stored_size;
  const uint64_t from = model.data_offset();
  if (start + size > MAX_FIELD) {
    *failure = too_large("the archive", start + size, MAX_FIELD);
    return false;
  }
  bool in_failed = false;
  bool ok = true;
  if (size < GATHER_SIZE / 4) {
    buffer->resize(size);
    size_t got = 0;
    if (!platform::read_at(in, from, buffer->data(), size, &got)) {
      in_failed = true;
    } else if (got != size) {
      in_failed = true;
      errno = 0;
    }
    ok = !in_failed && write_gathered(out, start, buffer->data(), size);
  } else {
    ok = flush_gathered(out) && platform::copy_all_at(in, from, out->fd, start, size, &in_failed);
  }
  if (!ok) {
    if (!in_failed) return write_failed(*out, failure);
    const std::string name(manifest.name(entry));
    *failure = template_problem(
        like.path, errno != 0 ? archive_failure(FailureKind::READ_ARCHIVE, errno)
                              : entry_failure(FailureKind::DATA_PAST_END, model.index, name));
    return false;
  }
  out->offset = start + size;
  return true;
}

// The readers are stopped however the writer leaves its step, so that the step,
// which waits for them, ends even when the writer throws.
struct StopReaders {
  ChunkQueue* queue;
  ~StopReaders() { stop_readers(queue); }
};

// Writes the data of every entry in the order of the data; the writer's part of
// the team's step.
bool write_entries(const PackOptions& options, Manifest* manifest, ChunkQueue* queue, Output* out,
                   PackProblem* failure) {
  StopReaders stop = {queue};
  std::vector<uint8_t> buffer;  // a small kept entry's bytes on their way
  size_t first_chunk = 0;
  for (uint32_t e : manifest->data_in_order()) {
    ManifestEntry& entry = manifest->entries[e];
    if (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) {
      *failure = cancelled(std::string(manifest->path(entry)));
      return false;
    }
    if (entry.kept()) {
      // A file's check chunk first: its file is still what was compared.
      if (!entry.template_only()) {
        const Chunk* check = take_chunk(queue, first_chunk, first_chunk);
        if (check->failed) {
          *failure = *check->problem;
          return false;
        }
      }
      if (!copy_kept_entry(*manifest, entry, out, &buffer, failure)) return false;
    } else if (!write_entry(queue, &entry, first_chunk, out, failure)) {
      return false;
    }
    first_chunk += chunks_of(entry, queue->chunk_size);
    if (entry.template_only()) continue;
    if (options.written) {
      options.written(
          PackedFile{manifest->path(entry), entry.size, entry.stored_size, entry.compressed()});
    }
  }
  return flush_gathered(out) || write_failed(*out, failure);
}

}  // namespace

bool write_failed(const Output& out, PackProblem* failure) {
  *failure = write_problem(out.path, errno);
  return false;
}

bool open_output(const std::string& path, Output* out, PackProblem* failure) {
  out->path = path;
  if (!platform::begin_replacement(path, &out->replacement)) return write_failed(*out, failure);
  out->fd = out->replacement.fd;
  return true;
}

bool commit_output(Output* out, PackProblem* failure) {
  if (!platform::finish_replacement(&out->replacement)) return write_failed(*out, failure);
  return true;
}

void abandon_output(Output* out) {
  platform::cancel_replacement(&out->replacement);
  out->fd = -1;
}

void leave_out_output(const Output& out, WalkRules* rules) {
  const platform::Replacement& r = out.replacement;
  rules->skip_output = r.kind == platform::TargetKind::REGULAR || r.inode != 0;
  rules->output_device = r.device;
  rules->output_inode = r.inode;
  if (r.kind != platform::TargetKind::STREAM) {
    rules->output_directory_device = r.directory_device;
    rules->output_directory_inode = r.directory_inode;
    rules->output_name = r.name;
  }
}

bool write_archive(int root, const PackOptions& options, const HeaderExtra& header_extra,
                   Manifest* manifest, Output* out, PackProblem* failure) {
  std::vector<ManifestEntry>& entries = manifest->entries;
  uint64_t table_size = 0;
  for (const ManifestEntry& entry : entries) table_size += record_size(entry.name_length);

  ChunkQueue queue;
  queue.root = root;
  queue.manifest = manifest;
  plan_chunks(&queue, options.chunk_size);
  queue.limit = options.budget - std::min(options.budget, WRITER_RESERVE);
  // Reading a small file is all opening and closing, which threads of one process
  // queue for in the kernel; past a few threads a tree of small files only slows.
  uint64_t total = 0;
  for (const ManifestEntry& entry : entries) total += entry.kept() ? 0 : entry.size;
  unsigned jobs = std::max(options.jobs, 1u);
  if (!entries.empty() && total / entries.size() < SMALL_FILES_AVERAGE) {
    jobs = std::min(jobs, SMALL_FILES_JOBS);
  }
  // The calling thread writes, and reads and compresses while the chunk it is at
  // is not made; the other members only read and compress.
  Team team;
  start_team(&team, jobs);
  out->offset = HEADER_SIZE + table_size;
  bool ok = false;
  run_on_team(
      &team,
      [&](unsigned member) {
        if (member == 0) {
          ok = write_entries(options, manifest, &queue, out, failure);
        } else {
          read_chunks(&queue);
        }
      },
      true);
  if (!ok) return false;
  // Done with; the table below is made without them.
  std::vector<Chunk>().swap(queue.chunks);
  std::vector<uint8_t>().swap(out->gathered);

  // The header and the table, written as they are laid out, a megabyte at a time.
  std::string head(HEADER_SIZE, '\0');
  head.reserve(GATHER_SIZE + record_size(MAX_NAME_LENGTH));
  write_header(reinterpret_cast<uint8_t*>(&head[0]), static_cast<uint32_t>(entries.size()),
               static_cast<uint32_t>(table_size), header_extra);
  uint64_t at = 0;
  // The data lies in its order, each entry's after the one before: in the table's
  // order that is a running sum; in a template's, each entry's offset is worked
  // out before, 4 bytes an entry only for the length of the table.
  uint64_t data_offset = HEADER_SIZE + table_size;
  std::vector<uint32_t> offsets;
  if (!manifest->data_order.empty()) {
    offsets.resize(entries.size());
    for (uint32_t e : manifest->data_order) {
      offsets[e] = static_cast<uint32_t>(data_offset);
      data_offset += entries[e].stored_size;
    }
    std::vector<uint32_t>().swap(manifest->data_order);
  }
  RecordFields record;
  for (uint32_t e : manifest->order) {
    const ManifestEntry& entry = entries[e];
    const std::string_view name = manifest->name(entry);
    record.name.assign(name.data(), name.size());
    record.name_length_code = encode_name_length(entry.name_length);
    record.unpacked_size = static_cast<uint32_t>(entry.size);
    record.stored_size = entry.stored_size;
    if (offsets.empty()) {
      record.data_offset = static_cast<uint32_t>(data_offset);
      data_offset += entry.stored_size;
    } else {
      record.data_offset = offsets[e];
    }
    record.extra = manifest->extra(entry);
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

}  // namespace ypf
