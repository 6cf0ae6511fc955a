#include "extract/entry_io.h"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <algorithm>
#include <cerrno>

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

// A snappy Source over the entry's stored bytes in the archive, read a piece at a
// time. A read that fails or comes up short ends the source early, which the
// decompressor takes for a stream cut short; the reason is kept for the caller.
class ArchiveSource : public snappy::Source {
 public:
  ArchiveSource(int fd, uint64_t offset, uint64_t length, uint8_t* buffer)
      : fd_(fd), next_(offset), left_(length), buffer_(buffer) {}

  size_t Available() const override { return static_cast<size_t>(left_); }

  const char* Peek(size_t* len) override {
    if (start_ == end_ && left_ > 0 && !Refill()) {
      *len = 0;
      return reinterpret_cast<const char*>(buffer_);
    }
    *len = end_ - start_;
    return reinterpret_cast<const char*>(buffer_ + start_);
  }

  void Skip(size_t n) override {
    start_ += n;
    left_ -= n;
  }

  bool read_failed() const { return read_error_ != 0 || cut_short_; }
  int read_error() const { return read_error_; }

 private:
  bool Refill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, READ_CHUNK));
    size_t got = 0;
    if (!platform::read_at(fd_, next_, buffer_, want, &got)) {
      read_error_ = errno;
      left_ = 0;
      return false;
    }
    if (got != want) {
      // The file shrank since its size was taken.
      cut_short_ = true;
      left_ = 0;
      return false;
    }
    next_ += got;
    start_ = 0;
    end_ = got;
    return true;
  }

  int fd_;
  uint64_t next_;  // file offset of the next piece
  uint64_t left_;  // stored bytes not yet skipped
  uint8_t* buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  int read_error_ = 0;
  bool cut_short_ = false;
};

// What a source that stopped early means: the archive could not be read, or the
// data is no longer all there.
void source_failure(const ArchiveSource& source, const PlannedEntry& p, Failure* failure) {
  if (source.read_error() != 0) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, source.read_error());
  } else {
    *failure = entry_failure(FailureKind::DATA_PAST_END, p.index, display(p));
  }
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
bool check_declared(const Archive& archive, const PlannedEntry& p, ArchiveSource* source,
                    Failure* failure) {
  const ArchiveEntry entry = p.entry();
  if (!stored_data_in_bounds(entry, archive.size)) {
    *failure = past_end(p);
    return false;
  }
  size_t got = 0;
  const char* head = source->Peek(&got);
  if (source->read_failed()) {
    source_failure(*source, p, failure);
    return false;
  }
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
  ArchiveSource source(archive.file.fd, p.data_offset(), p.stored_size(), chunk->bytes.get());
  if (!check_declared(archive, p, &source, failure)) return false;
  if (snappy::IsValidCompressed(&source)) return true;
  if (source.read_failed()) {
    source_failure(source, p, failure);
  } else {
    *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  }
  return false;
}

bool unpack_stream_at(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                      uint8_t* out, Failure* failure) {
  ArchiveSource source(archive.file.fd, p.data_offset(), p.stored_size(), chunk->bytes.get());
  if (!check_declared(archive, p, &source, failure)) return false;
  // Success means exactly the declared length, checked above to be out's size.
  if (snappy::RawUncompress(&source, reinterpret_cast<char*>(out))) return true;
  if (source.read_failed()) {
    source_failure(source, p, failure);
  } else {
    *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  }
  return false;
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
    if (!platform::read_at(archive.file.fd, offset, chunk->bytes.get(), piece, &done)) {
      *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
      return false;
    }
    if (done != piece) {
      *failure = past_end(p);
      return false;
    }
    if (!platform::write_all(out_fd, chunk->bytes.get(), piece)) {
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
