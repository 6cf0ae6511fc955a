#include "extract/entry_io.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "snappy/decoder.h"
#include "snappy/segments.h"

namespace ypf {

bool stream_failure(UnpackStatus status, uint64_t declared, const PlannedEntry& p,
                    Failure* failure) {
  if (status == UnpackStatus::OK) return true;
  if (status == UnpackStatus::WRONG_LENGTH) {
    *failure = wrong_length(p.index, display(p), declared, p.unpacked_size());
  } else {
    *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  }
  return false;
}

namespace {

int read_archive(const void* context, uint64_t offset, uint8_t* out, size_t n, size_t* got) {
  const int fd = *static_cast<const int*>(context);
  if (platform::read_at(fd, offset, out, n, got)) return 0;
  return errno != 0 ? errno : EIO;
}

// The archive's bytes, for the decoders, which read them a piece at a time.
StoredReader archive_reader(const Archive& archive) {
  return StoredReader{read_archive, &archive.file.fd};
}

// What a decode that did not end well means for the entry: the archive could not
// be read, the data is no longer all there, or the stream is damaged.
bool decoded(const DecodeResult& result, const PlannedEntry& p, Failure* failure) {
  switch (result.how) {
    case Decoded::OK:
      return true;
    case Decoded::READ_FAILED:
      *failure = archive_failure(FailureKind::READ_ARCHIVE, result.error);
      return false;
    case Decoded::CUT_SHORT:
      *failure = entry_failure(FailureKind::DATA_PAST_END, p.index, display(p));
      return false;
    case Decoded::DAMAGED:
      break;
  }
  *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  return false;
}

Failure past_end(const PlannedEntry& p) {
  return entry_failure(FailureKind::DATA_PAST_END, p.index, display(p));
}

// A large buffer is filled by one read or one decompression just after it is
// allocated, so each of its pages faults in once; huge pages make that several
// times cheaper.
constexpr size_t HUGE_PAGES_FROM = size_t{8} << 20;

std::unique_ptr<uint8_t[]> entry_buffer(size_t n) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[n]);
  if (n >= HUGE_PAGES_FROM) platform::advise_huge_pages(buffer.get(), n);
  return buffer;
}

bool read_stored(const Archive& archive, const PlannedEntry& p, std::unique_ptr<uint8_t[]>* stored,
                 Failure* failure) {
  const ArchiveEntry entry = p.entry();
  if (!stored_data_in_bounds(entry, archive.size)) {
    *failure = past_end(p);
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer = entry_buffer(entry.stored_size);
  size_t got = 0;
  if (!platform::read_at(archive.file.fd, entry.data_offset, buffer.get(), entry.stored_size,
                         &got)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  if (got != entry.stored_size) {
    // The file shrank since its size was taken.
    *failure = past_end(p);
    return false;
  }
  *stored = std::move(buffer);
  return true;
}

// The checks made before the stream is read whole: its range, and its declared
// length from the varint that opens it, read from the source's first piece, which
// the stream then goes on from.
bool check_declared(const Archive& archive, const PlannedEntry& p, StreamSource* source,
                    Failure* failure) {
  const ArchiveEntry entry = p.entry();
  if (!stored_data_in_bounds(entry, archive.size)) {
    *failure = past_end(p);
    return false;
  }
  size_t got = 0;
  const char* head = source->Peek(&got);
  if (!decoded(source->result(), p, failure)) return false;
  // A piece holds the whole varint (5 bytes at most) unless the stream is shorter.
  uint64_t declared = 0;
  UnpackStatus status =
      check_declared_length(reinterpret_cast<const uint8_t*>(head), std::min<size_t>(got, 5),
                            entry.stored_size, entry.unpacked_size, &declared);
  return stream_failure(status, declared, p, failure);
}

}  // namespace

bool load_entry(const Archive& archive, const PlannedEntry& p, std::unique_ptr<uint8_t[]>* data,
                uint32_t* size, Failure* failure) {
  const ArchiveEntry entry = p.entry();
  std::unique_ptr<uint8_t[]> stored;
  if (!read_stored(archive, p, &stored, failure)) return false;
  if (!is_compressed(entry)) {
    *data = std::move(stored);
    *size = entry.stored_size;
    return true;
  }
  std::unique_ptr<uint8_t[]> unpacked;
  uint64_t declared = 0;
  UnpackStatus status =
      unpack_entry(stored.get(), entry.stored_size, entry.unpacked_size, &unpacked, &declared);
  if (!stream_failure(status, declared, p, failure)) return false;
  *data = std::move(unpacked);
  *size = entry.unpacked_size;
  return true;
}

bool read_raw_range(const Archive& archive, const PlannedEntry& p, uint64_t from, uint8_t* out,
                    size_t n, Failure* failure) {
  if (!stored_data_in_bounds(p.entry(), archive.size)) {
    *failure = past_end(p);
    return false;
  }
  size_t got = 0;
  if (!platform::read_at(archive.file.fd, uint64_t{p.data_offset()} + from, out, n, &got)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  if (got != n) {
    // The file shrank since its size was taken.
    *failure = past_end(p);
    return false;
  }
  return true;
}

bool load_entry_into(const Archive& archive, const PlannedEntry& p, uint8_t* out,
                     ChunkBuffer* chunk, Failure* failure) {
  if (!is_compressed(p.entry()))
    return read_raw_range(archive, p, 0, out, p.stored_size(), failure);
  return unpack_stream_at(archive, p, chunk, out, failure);
}

bool check_declared_at(const Archive& archive, const PlannedEntry& p, Failure* failure) {
  const ArchiveEntry entry = p.entry();
  if (!stored_data_in_bounds(entry, archive.size)) {
    *failure = past_end(p);
    return false;
  }
  uint8_t head[5];  // a varint of 32 bits takes 5 bytes at most
  const size_t want = std::min<size_t>(sizeof head, entry.stored_size);
  size_t got = 0;
  if (!platform::read_at(archive.file.fd, entry.data_offset, head, want, &got)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  if (got != want) {
    *failure = past_end(p);
    return false;
  }
  uint64_t declared = 0;
  UnpackStatus status =
      check_declared_length(head, got, entry.stored_size, entry.unpacked_size, &declared);
  return stream_failure(status, declared, p, failure);
}

bool check_stream_at(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                     Failure* failure) {
  StreamSource source(archive_reader(archive), p.data_offset(), p.stored_size(), chunk->get());
  if (!check_declared(archive, p, &source, failure)) return false;
  return decoded(check_stream(&source), p, failure);
}

bool unpack_stream_at(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                      uint8_t* out, Failure* failure) {
  StreamSource source(archive_reader(archive), p.data_offset(), p.stored_size(), chunk->get());
  if (!check_declared(archive, p, &source, failure)) return false;
  return decoded(unpack_stream(&source, out), p, failure);
}

namespace {

// A stream this large is unpacked in segments as it is written, on as many
// threads as there are (one too): below it, its whole output in memory stays
// within the run's budget, and the walk of its elements would cost more than it
// saves.
constexpr uint64_t SPLIT_FROM = uint64_t{32} << 20;
// The most threads one stream is unpacked on, which sets how far its walk runs
// ahead of its writing and so the memory its segments hold.
constexpr unsigned MOST_SEGMENT_THREADS = 16;

// The entry's file, as a pipeline's sink, which reads back what it wrote from the
// file's start where the descriptor allows it.
struct FileSink {
  int fd;
  std::atomic<uint64_t>* written;
};

int write_to_file(void* context, const uint8_t* data, size_t n) {
  const FileSink* file = static_cast<const FileSink*>(context);
  if (write_counted(file->fd, data, n, file->written)) return 0;
  return errno != 0 ? errno : EIO;
}

int read_back_file(void* context, uint64_t offset, uint8_t* out, size_t n) {
  const FileSink* file = static_cast<const FileSink*>(context);
  size_t got = 0;
  if (!platform::read_at(file->fd, offset, out, n, &got)) return errno != 0 ? errno : EIO;
  return got == n ? 0 : EIO;
}

// An EntrySink as a pipeline's sink, which cannot read back.
int write_to_byte_sink(void* context, const uint8_t* data, size_t n) {
  const EntrySink* sink = static_cast<const EntrySink*>(context);
  errno = 0;
  if ((*sink)(data, n)) return 0;
  return errno != 0 ? errno : EIO;
}

// The entry's stream unpacked into sink by a pipeline; as unpack_stream_to_file.
bool unpack_stream_to_sink(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                           OrderedSink sink, unsigned threads, Failure* failure, bool* damaged,
                           int* write_error, const SegmentHelp* help) {
  *damaged = true;
  *write_error = 0;
  const StoredReader reader = archive_reader(archive);
  StreamSource source(reader, p.data_offset(), p.stored_size(), chunk->get());
  if (!check_declared(archive, p, &source, failure)) return false;
  size_t got = 0;
  const char* head = source.Peek(&got);
  const size_t varint = length_bytes(reinterpret_cast<const uint8_t*>(head), got);
  // Without other threads to help, the pipeline is driven by this one alone.
  std::mutex own_mutex;
  std::condition_variable own_changed;
  std::mutex* mutex = help != nullptr ? help->mutex : &own_mutex;
  std::condition_variable* changed = help != nullptr ? help->changed : &own_changed;
  SegmentPipeline pipe(reader, p.data_offset() + varint, p.data_offset() + p.stored_size(),
                       p.unpacked_size(), sink, std::min(threads, MOST_SEGMENT_THREADS), mutex,
                       changed);
  DecodeResult result;
  {
    std::unique_lock<std::mutex> lock(*mutex);
    if (help != nullptr) {
      help->offer(&pipe);
      changed->notify_all();
    }
    result = pipe.run(&lock, chunk->get(), write_error);
    if (help != nullptr) help->withdraw(&pipe);
  }
  if (!decoded(result, p, failure)) return false;
  *damaged = false;
  return *write_error == 0;
}

}  // namespace

bool unpacks_to_file(const PlannedEntry& p, unsigned) {
  return is_compressed(p.entry()) && p.unpacked_size() >= SPLIT_FROM;
}

bool may_unpack_to_file(uint64_t archive_size) {
  // The densest stream is copies of 64 bytes in 3.
  return archive_size >= SPLIT_FROM / 64 * 3;
}

bool unpack_stream_to_file(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                           int out_fd, unsigned threads, Failure* failure, bool* damaged,
                           std::atomic<uint64_t>* written, const SegmentHelp* help) {
  FileSink file{out_fd, written};
  OrderedSink sink{write_to_file, &file};
  // A file opened for writing only (one that stood, and is written in place)
  // cannot be read back: a stream that needs it then unpacks in memory.
  // The file is new or emptied: a read of one byte finds its end, or fails.
  uint8_t probe = 0;
  size_t got = 0;
  if (platform::read_at(out_fd, 0, &probe, 1, &got)) sink.read_back = read_back_file;
  int write_error = 0;
  if (unpack_stream_to_sink(archive, p, chunk, sink, threads, failure, damaged, &write_error,
                            help)) {
    return true;
  }
  if (*damaged) return false;
  *failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), write_error);
  return false;
}

bool deliver_stream(const Archive& archive, const PlannedEntry& p, const EntrySink& sink,
                    Failure* failure, bool* sink_stopped) {
  *sink_stopped = false;
  ChunkBuffer chunk;
  if (!is_compressed(p.entry())) {
    for (uint64_t at = 0; at < p.stored_size();) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, p.stored_size() - at));
      if (!read_raw_range(archive, p, at, chunk.get(), n, failure)) return false;
      errno = 0;
      if (!sink(chunk.get(), n)) {
        *sink_stopped = true;
        return false;
      }
      at += n;
    }
    return true;
  }
  if (!unpacks_to_file(p, 1)) {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    if (!load_entry(archive, p, &data, &size, failure)) return false;
    errno = 0;
    if (!sink(data.get(), size)) {
      *sink_stopped = true;
      return false;
    }
    return true;
  }
  bool damaged = false;
  int write_error = 0;
  OrderedSink out{write_to_byte_sink, const_cast<EntrySink*>(&sink)};
  if (unpack_stream_to_sink(archive, p, &chunk, out, 1, failure, &damaged, &write_error, nullptr)) {
    return true;
  }
  if (damaged) return false;
  errno = write_error;
  *sink_stopped = true;
  return false;
}

bool write_counted(int fd, const uint8_t* data, uint64_t size, std::atomic<uint64_t>* written) {
  // Counted, the bytes go in pieces, so that a large file's progress is seen.
  const uint64_t piece = written != nullptr ? PROGRESS_PIECE : size;
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min(piece, size - at));
    if (!platform::write_all(fd, data + at, n)) return false;
    if (written != nullptr) written->fetch_add(n, std::memory_order_relaxed);
    at += n;
  }
  return true;
}

namespace {

// A raw entry read ahead with its neighbours: small enough that a window holds
// several, and in the archive's bounds.
bool reads_ahead(const ArchiveEntry& entry, uint64_t archive_size) {
  return !is_compressed(entry) && entry.stored_size > 0 && entry.stored_size <= RAW_WINDOW / 4 &&
         stored_data_in_bounds(entry, archive_size);
}

// The most of unused bytes between two entries that a window reads over.
constexpr uint64_t RAW_WINDOW_GAP = 4096;

}  // namespace

const uint8_t* raw_bytes_ahead(const Archive& archive, const std::vector<PlannedEntry>& entries,
                               size_t i, size_t end, RawWindow* window) {
  const ArchiveEntry entry = entries[i].entry();
  if (!reads_ahead(entry, archive.size)) return nullptr;
  const uint64_t from = entry.data_offset;
  const uint64_t past = from + entry.stored_size;
  if (window->length > 0 && from >= window->offset && past <= window->offset + window->length) {
    return window->bytes.get() + (from - window->offset);
  }
  window->length = 0;
  uint64_t to = past;
  for (size_t j = i + 1; j < end; ++j) {
    const ArchiveEntry next = entries[j].entry();
    if (!is_compressed(next) && next.stored_size == 0) continue;  // nothing to read
    const uint64_t start = next.data_offset;
    const uint64_t stop = start + next.stored_size;
    if (!reads_ahead(next, archive.size) || start < to || start - to > RAW_WINDOW_GAP ||
        stop - from > RAW_WINDOW) {
      break;
    }
    to = stop;
  }
  if (to == past) return nullptr;  // alone: one read either way
  if (!window->bytes) window->bytes.reset(new uint8_t[RAW_WINDOW]);
  const size_t want = static_cast<size_t>(to - from);
  size_t got = 0;
  if (!platform::read_at(archive.file.fd, from, window->bytes.get(), want, &got) || got != want) {
    return nullptr;
  }
  window->offset = from;
  window->length = want;
  return window->bytes.get();
}

bool copy_raw_at(const Archive& archive, const PlannedEntry& p, int out_fd, ChunkBuffer* chunk,
                 Failure* failure, std::atomic<uint64_t>* written) {
  const ArchiveEntry entry = p.entry();
  if (!stored_data_in_bounds(entry, archive.size)) {
    *failure = past_end(p);
    return false;
  }
  uint64_t offset = entry.data_offset;
  uint64_t left = entry.stored_size;
  // A small entry is one read and one write, as tarnvole makes them; the copy in
  // the kernel pays for a large one.
  bool in_kernel = left > READ_CHUNK;
  while (left > 0) {
    const uint64_t most = written != nullptr ? PROGRESS_PIECE : uint64_t{1} << 30;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, most));
    size_t done = 0;
    if (in_kernel) {
      if (platform::copy_range(archive.file.fd, offset, out_fd, want, &done)) {
        if (done == 0) {
          *failure = past_end(p);
          return false;
        }
        offset += done;
        left -= done;
        if (written != nullptr) written->fetch_add(done, std::memory_order_relaxed);
        continue;
      }
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        // Which side failed is not told; a copy into a file fails on its side.
        *failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), errno);
        return false;
      }
      in_kernel = false;
    }
    const size_t piece = std::min(want, READ_CHUNK);
    if (!platform::read_at(archive.file.fd, offset, chunk->get(), piece, &done)) {
      *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
      return false;
    }
    if (done != piece) {
      *failure = past_end(p);
      return false;
    }
    if (!platform::write_all(out_fd, chunk->get(), piece)) {
      *failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), errno);
      return false;
    }
    offset += piece;
    left -= piece;
    if (written != nullptr) written->fetch_add(piece, std::memory_order_relaxed);
  }
  return true;
}

bool open_entry_file(OutputTree* tree, const PlannedEntry& p, platform::FileHandle* file,
                     Failure* failure) {
  int fd = -1;
  int error = ENOENT;  // an empty name has no place at all
  OutputStatus status = p.path().empty()
                            ? OutputStatus::FAILED
                            : open_output_file(tree, p.directory(), p.leaf(), &fd, &error);
  switch (status) {
    case OutputStatus::OK:
      file->fd = fd;
      return true;
    case OutputStatus::EXISTS:
      file->reset();  // left as it stands
      return true;
    case OutputStatus::SYMLINK_IN_PATH:
      *failure = entry_failure(FailureKind::LINK_IN_PATH, p.index, display(p));
      return false;
    case OutputStatus::FAILED:
      break;
  }
  *failure = entry_failure(FailureKind::OPEN_OUTPUT, p.index, display(p), error);
  return false;
}

bool close_entry_file(platform::FileHandle* file, const PlannedEntry& p, Failure* failure) {
  if (platform::close_file(file->release())) return true;
  *failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), errno);
  return false;
}

}  // namespace ypf
