#include "extract/entry_io.h"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

  // Bytes yielded before the stored ones: a segment's own length varint.
  void set_prefix(const uint8_t* prefix, size_t n) {
    prefix_ = prefix;
    prefix_left_ = n;
  }

  size_t Available() const override { return static_cast<size_t>(left_) + prefix_left_; }

  const char* Peek(size_t* len) override {
    if (prefix_left_ > 0) {
      *len = prefix_left_;
      return reinterpret_cast<const char*>(prefix_);
    }
    if (start_ == end_ && left_ > 0 && !Refill()) {
      *len = 0;
      return reinterpret_cast<const char*>(buffer_);
    }
    *len = end_ - start_;
    return reinterpret_cast<const char*>(buffer_ + start_);
  }

  void Skip(size_t n) override {
    if (prefix_left_ > 0) {
      prefix_ += n;
      prefix_left_ -= n;
      return;
    }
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
  const uint8_t* prefix_ = nullptr;
  size_t prefix_left_ = 0;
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
  ArchiveSource source(archive.file.fd, p.data_offset(), p.stored_size(), chunk->get());
  if (!check_declared(archive, p, &source, failure)) return false;
  if (snappy::IsValidCompressed(&source)) return true;
  if (source.read_failed()) {
    source_failure(source, p, failure);
  } else {
    *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  }
  return false;
}

namespace {

// A stream this large is unpacked in segments on several threads: below it the
// threads cost more than they save.
constexpr uint64_t SPLIT_FROM = uint64_t{64} << 20;
// The most threads one stream is unpacked on; each reads through a piece buffer
// of its own, READ_CHUNK bytes, which the memory budget must hold.
constexpr unsigned MOST_SEGMENT_THREADS = 16;

// Where a segment of a stream starts: the file offset of its first element and
// the offset in the output of the first byte it makes.
struct Segment {
  uint64_t in;
  uint64_t out;
};

// Reads a stream's elements through a piece buffer, a few header bytes at a time,
// stepping over literals' bytes without reading them.
struct ElementReader {
  int fd;
  uint64_t pos;  // file offset of the next element
  uint64_t end;
  uint8_t* buffer;
  uint64_t buffer_start = 0;
  size_t buffer_length = 0;

  // True when n bytes from pos are in the stream and in the buffer.
  bool ensure(size_t n) {
    if (n > end - pos) return false;
    if (pos >= buffer_start && pos + n <= buffer_start + buffer_length) return true;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, READ_CHUNK));
    size_t got = 0;
    if (!platform::read_at(fd, pos, buffer, want, &got) || got != want) return false;
    buffer_start = pos;
    buffer_length = got;
    return true;
  }
  uint8_t at(size_t k) const { return buffer[pos - buffer_start + k]; }
  uint32_t little_endian(size_t from, size_t n) const {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint32_t{at(from + k)} << (8 * k);
    return v;
  }
};

// What a tag byte says of its element, for all but the long literals: the bytes
// from the tag to the next element, the bytes it makes, and how its offset is
// taken from the little-endian word after the tag.
struct TagKind {
  uint8_t skip;
  uint8_t length;
  uint32_t mask;
  uint32_t high;
};

const TagKind* tag_kinds() {
  static const TagKind* const kinds = [] {
    static TagKind table[256];
    for (unsigned tag = 0; tag < 256; ++tag) {
      TagKind& k = table[tag];
      switch (tag & 3) {
        case 0:
          // Skip 0: a long literal, whose length follows the tag.
          k = (tag >> 2) >= 60 ? TagKind{0, 0, 0, 0}
                               : TagKind{static_cast<uint8_t>((tag >> 2) + 2),
                                         static_cast<uint8_t>((tag >> 2) + 1), 0, 0};
          break;
        case 1:
          k = TagKind{2, static_cast<uint8_t>(4 + ((tag >> 2) & 7)), 0xff, (tag >> 5) << 8};
          break;
        case 2:
          k = TagKind{3, static_cast<uint8_t>((tag >> 2) + 1), 0xffff, 0};
          break;
        default:
          k = TagKind{5, static_cast<uint8_t>((tag >> 2) + 1), 0xffffffff, 0};
          break;
      }
    }
    return table;
  }();
  return kinds;
}

// tag_kinds()'s skips alone, a byte each, for the walk's one dependent load.
const uint8_t* tag_skips() {
  static const uint8_t* const skips = [] {
    static uint8_t table[256];
    for (unsigned tag = 0; tag < 256; ++tag) table[tag] = tag_kinds()[tag].skip;
    return table;
  }();
  return skips;
}

// Walks the elements of the stream whose first element is at file offset `in`
// and which declares `declared` bytes, and cuts it into segments of about `size`
// output bytes that unpack on their own: none of a segment's copies reaches back
// before its first byte (a split that a later copy reaches over is taken back).
// False when the walk meets anything that is not a whole, well-formed stream, or
// a read fails: then the stream is unpacked in one piece, which reports it.
// With cuts, each new cut is told to it as it is found (cut() gets the segments
// so far, the new one last): false from it ends the walk.
struct CutListener {
  virtual bool cut(const std::vector<Segment>& segments) = 0;

 protected:
  ~CutListener() = default;
};

bool plan_segments(int fd, uint64_t in, uint64_t end, uint64_t declared, uint64_t size,
                   uint8_t* buffer, std::vector<Segment>* segments, CutListener* cuts = nullptr) {
  const TagKind* const kinds = tag_kinds();
  const uint8_t* const skips = tag_skips();
  ElementReader r{fd, in, end, buffer};
  uint64_t out = 0;
  uint64_t start = 0;  // where the last segment's output starts
  uint64_t next = size;
  segments->assign(1, Segment{in, 0});
  // A copy that reaches back before the last segment: false when it reaches
  // before the stream.
  auto reach_back = [&](uint64_t offset) {
    if (offset > out) return false;
    while (segments->size() > 1 && out - offset < segments->back().out) segments->pop_back();
    // Tried again at the next element: a writer that packs blocks of its own
    // leaves a split that holds at the next block's start.
    start = segments->back().out;
    next = start + size;
    return true;
  };
  while (r.pos < end) {
    // The common elements straight from the buffer while it holds a tag and the
    // word after it.
    if (r.pos >= r.buffer_start && r.pos + 9 <= r.buffer_start + r.buffer_length) {
      const uint8_t* b = r.buffer + (r.pos - r.buffer_start);
      const uint8_t* const last = r.buffer + r.buffer_length - 9;
      // The next tag is taken from the word already loaded when the element is
      // shorter than it, so that the walk waits on one load an element, not two.
      unsigned tag = b <= last ? b[0] : 0;
      while (b <= last && out < next) {
        const unsigned skip = skips[tag];
        if (skip == 0) break;  // a long literal
        const TagKind& k = kinds[tag];
        uint64_t word;
        std::memcpy(&word, b, sizeof word);
        // A copy of offset 0 fails its segment as it fails the one pass; no branch
        // on the kind of element here, whose kinds come in no order.
        const uint64_t offset = ((word >> 8) & k.mask) | k.high;
        if (offset > out - start && !reach_back(offset)) return false;
        b += skip;
        out += k.length;
        if (skip < sizeof word) {
          tag = static_cast<uint8_t>(word >> (8 * skip));
        } else {
          if (b > last) break;
          tag = b[0];
        }
      }
      r.pos = r.buffer_start + static_cast<uint64_t>(b - r.buffer);
      if (r.pos >= end || out > declared) break;
    }
    if (out >= next) {
      segments->push_back(Segment{r.pos, out});
      start = out;
      next = out + size;
      if (cuts != nullptr && !cuts->cut(*segments)) return false;
    }
    if (!r.ensure(1)) return false;
    const uint8_t tag = r.at(0);
    uint64_t length = 0;
    uint64_t offset = 0;
    size_t header = 0;
    switch (tag & 3) {
      case 0: {
        const uint32_t n = tag >> 2;
        if (n < 60) {
          length = n + 1;
          header = 1;
        } else {
          const size_t extra = n - 59;
          if (!r.ensure(1 + extra)) return false;
          length = uint64_t{r.little_endian(1, extra)} + 1;
          header = 1 + extra;
        }
        if (length > end - r.pos - header) return false;
        break;
      }
      case 1:
        if (!r.ensure(2)) return false;
        length = 4 + ((tag >> 2) & 7);
        offset = (static_cast<uint64_t>(tag >> 5) << 8) | r.at(1);
        header = 2;
        break;
      case 2:
        if (!r.ensure(3)) return false;
        length = (tag >> 2) + 1;
        offset = r.little_endian(1, 2);
        header = 3;
        break;
      default:
        if (!r.ensure(5)) return false;
        length = (tag >> 2) + 1;
        offset = r.little_endian(1, 4);
        header = 5;
        break;
    }
    if ((tag & 3) != 0) {
      if (offset == 0) return false;
      if (offset > out - start && !reach_back(offset)) return false;
    }
    r.pos += header + ((tag & 3) == 0 ? length : 0);
    out += length;
    if (out > declared) return false;
  }
  return r.pos == end && out == declared;
}

// Unpacks the stream from source in one pass.
bool unpack_whole(ArchiveSource& source, const PlannedEntry& p, uint8_t* out, Failure* failure) {
  // Success means exactly the declared length, checked before to be out's size.
  if (snappy::RawUncompress(&source, reinterpret_cast<char*>(out))) return true;
  if (source.read_failed()) {
    source_failure(source, p, failure);
  } else {
    *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  }
  return false;
}

// Unpacks the segment of a stream whose elements lie at file offsets [in, in_end)
// and make n bytes, into out, through a source that opens with a varint of the
// segment's own length, so that it reads as a stream of its own.
bool unpack_segment(const Archive& archive, const PlannedEntry& p, uint64_t in, uint64_t in_end,
                    uint64_t n, uint8_t* piece, uint8_t* out, Failure* failure) {
  uint8_t varint[5];
  size_t length = 0;
  for (uint64_t v = n;; v >>= 7) {
    varint[length++] = static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  ArchiveSource source(archive.file.fd, in, in_end - in, piece);
  source.set_prefix(varint, length);
  if (snappy::RawUncompress(&source, reinterpret_cast<char*>(out))) return true;
  if (source.read_failed()) {
    source_failure(source, p, failure);
  } else {
    *failure = entry_failure(FailureKind::INVALID_STREAM, p.index, display(p));
  }
  return false;
}

// The bytes of the varint that opens the stream, in the source's first piece,
// which check_declared has read and found whole.
size_t declared_length_bytes(ArchiveSource* source) {
  size_t got = 0;
  const char* head = source->Peek(&got);
  size_t varint = 0;
  while (varint < got && (static_cast<uint8_t>(head[varint]) & 0x80) != 0) ++varint;
  return varint + 1;
}

// Unpacks the segments on up to `threads` threads, each segment through a source
// that opens with a varint of its own length. The failure kept is the first
// segment's in stream order, as one pass would meet it.
bool unpack_segments(const Archive& archive, const PlannedEntry& p,
                     const std::vector<Segment>& segments, uint64_t declared, unsigned threads,
                     uint8_t* out, Failure* failure) {
  const uint64_t end = p.data_offset() + p.stored_size();
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failed{SIZE_MAX};
  std::vector<Failure> failures(segments.size());
  auto work = [&]() {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[READ_CHUNK]);
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= segments.size() || k > first_failed.load()) return;
      const Segment& s = segments[k];
      const uint64_t in_end = k + 1 < segments.size() ? segments[k + 1].in : end;
      const uint64_t out_end = k + 1 < segments.size() ? segments[k + 1].out : declared;
      if (unpack_segment(archive, p, s.in, in_end, out_end - s.out, buffer.get(), out + s.out,
                         &failures[k])) {
        continue;
      }
      for (size_t f = first_failed.load(); k < f && !first_failed.compare_exchange_weak(f, k);) {
      }
    }
  };
  std::vector<std::thread> started;
  try {
    for (unsigned t = 1; t < threads; ++t) started.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones there are take every segment.
  }
  work();
  for (std::thread& t : started) t.join();
  if (first_failed.load() == SIZE_MAX) return true;
  *failure = failures[first_failed.load()];
  return false;
}

}  // namespace

bool unpack_stream_at(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                      uint8_t* out, Failure* failure, unsigned threads) {
  ArchiveSource source(archive.file.fd, p.data_offset(), p.stored_size(), chunk->get());
  if (!check_declared(archive, p, &source, failure)) return false;
  threads = std::min(threads, MOST_SEGMENT_THREADS);
  if (threads > 1 && p.unpacked_size() >= SPLIT_FROM) {
    const size_t varint = declared_length_bytes(&source);
    const uint64_t end = p.data_offset() + p.stored_size();
    const uint64_t size = std::max<uint64_t>(uint64_t{4} << 20, p.unpacked_size() / (threads * 4));
    std::vector<Segment> segments;
    if (plan_segments(archive.file.fd, p.data_offset() + varint, end, p.unpacked_size(), size,
                      chunk->get(), &segments) &&
        segments.size() > 1) {
      return unpack_segments(archive, p, segments, p.unpacked_size(),
                             static_cast<unsigned>(std::min<size_t>(threads, segments.size())), out,
                             failure);
    }
    // The walk read over the source's piece: the stream starts again.
    ArchiveSource again(archive.file.fd, p.data_offset(), p.stored_size(), chunk->get());
    if (!check_declared(archive, p, &again, failure)) return false;
    return unpack_whole(again, p, out, failure);
  }
  return unpack_whole(source, p, out, failure);
}

namespace {

// A stream unpacked straight to its file is cut into segments of about this
// many output bytes: small enough that the last one, unpacked after the walk
// ends, costs little, large enough that handing one over costs nothing.
constexpr uint64_t FILE_SEGMENT = uint64_t{8} << 20;
// The most segments handed over and not yet written, per unpacking thread: the
// walk waits beyond it, which bounds the memory the segments hold.
constexpr size_t SEGMENTS_AHEAD = 3;
// See FilePipeline::cut.
constexpr size_t SEGMENTS_BEHIND = 4;

// One segment handed to the unpacking threads: its stored bytes, the output it
// makes, and where in that output its file's bytes start (a segment that a copy
// merged with one handed over before unpacks that one's bytes again, but only
// what comes after them is written).
struct Task {
  uint64_t in;
  uint64_t in_end;
  uint64_t out;
  uint64_t out_end;
  uint64_t write_from;
};

// The walk hands segments over as it cuts them; the threads unpack them in any
// order, each into a buffer of its own, and whoever finishes the next one to be
// written writes it and those after it that are ready, so that the file grows in
// order and is never longer than what is known of it.
struct FilePipeline final : CutListener {
  const Archive& archive;
  const PlannedEntry& p;
  int fd;
  uint64_t end;  // file offset where the stored bytes end
  uint64_t declared;
  std::atomic<uint64_t>* written;
  size_t ahead = 1;

  std::mutex mutex;  // guards all that follows
  std::condition_variable changed;
  std::vector<Task> tasks;
  std::vector<std::unique_ptr<platform::PageBuffer>> unpacked;  // by task, until written
  size_t next_take = 0;
  size_t next_write = 0;
  bool writing = false;
  bool walk_over = false;
  uint64_t sent_out = 0;  // output handed over so far
  size_t sent_cuts = 0;   // segments handed over by cut(), from the first
  bool crossed = false;   // a copy reached back over what cut() handed over
  size_t first_failed = SIZE_MAX;
  Failure stream_failure;
  bool write_failed = false;
  Failure write_failure;
  std::vector<std::unique_ptr<platform::PageBuffer>> spare;

  FilePipeline(const Archive& a, const PlannedEntry& entry, int out_fd,
               std::atomic<uint64_t>* counter)
      : archive(a),
        p(entry),
        fd(out_fd),
        end(entry.data_offset() + entry.stored_size()),
        declared(entry.unpacked_size()),
        written(counter) {}

  // REQUIRES: mutex held.
  void send(uint64_t in, uint64_t in_end, uint64_t out, uint64_t out_end) {
    tasks.push_back(Task{in, in_end, out, out_end, std::max(out, sent_out)});
    unpacked.emplace_back();
    sent_out = std::max(sent_out, out_end);
    changed.notify_all();
  }

  bool stopped() const { return first_failed != SIZE_MAX; }

  // A segment is handed over once the walk is SEGMENTS_BEHIND cuts past it, so
  // that a copy reaching back over a few cuts merges segments not yet handed
  // over. One that reaches back over a cut handed over ends the handing over
  // until the walk is done (finish), so that no stream makes its bytes unpacked
  // more than twice.
  bool cut(const std::vector<Segment>& segments) override {
    std::unique_lock<std::mutex> lock(mutex);
    if (!(sent_cuts < segments.size() && segments[sent_cuts].out == sent_out)) crossed = true;
    while (!crossed && segments.size() > sent_cuts + 1 + SEGMENTS_BEHIND) {
      send(segments[sent_cuts].in, segments[sent_cuts + 1].in, segments[sent_cuts].out,
           segments[sent_cuts + 1].out);
      ++sent_cuts;
    }
    throttle(&lock, ahead);
    return !stopped();
  }

  // Waits while `most` tasks or more are not yet written. REQUIRES: lock held.
  void throttle(std::unique_lock<std::mutex>* lock, size_t most) {
    while (!stopped() && tasks.size() - next_write >= most) {
      // Every thread busy or none there: the walk unpacks one itself.
      if (next_take < tasks.size()) {
        unpack_next(lock);
      } else {
        changed.wait(*lock);
      }
    }
  }

  // Hands over the rest once the walk is done, from the last cut at or before
  // what was handed over, to the stream's end. After a walk that found the
  // stream damaged, unpacking it is what reports the damage as one pass would.
  // A task that unpacks again what was handed over before is written alone, so
  // that the memory held stays within the entry's size. REQUIRES: lock held.
  void finish(const std::vector<Segment>& segments, std::unique_lock<std::mutex>* lock) {
    size_t j = 0;
    while (j + 1 < segments.size() && segments[j + 1].out <= sent_out) ++j;
    for (; j < segments.size() && !stopped(); ++j) {
      const bool last = j + 1 == segments.size();
      const Segment from = segments[j];
      const bool again = from.out < sent_out;
      send(from.in, last ? end : segments[j + 1].in, from.out,
           last ? declared : segments[j + 1].out);
      throttle(lock, again ? 1 : ahead);
    }
  }

  // Unpacks the next task not taken. REQUIRES: lock held, a task left.
  void unpack_next(std::unique_lock<std::mutex>* lock) {
    const size_t k = next_take++;
    const Task t = tasks[k];
    std::unique_ptr<platform::PageBuffer> buffer;
    const uint64_t n = t.out_end - t.out;
    if (!spare.empty() && spare.back()->size >= n) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    lock->unlock();
    Failure failure;
    if (!buffer) {
      buffer.reset(new platform::PageBuffer(static_cast<size_t>(std::max(n, FILE_SEGMENT * 2))));
      if (buffer->size >= (size_t{8} << 20))
        platform::advise_huge_pages(buffer->bytes, buffer->size);
    }
    std::unique_ptr<uint8_t[]> piece(new uint8_t[READ_CHUNK]);
    const bool ok =
        unpack_segment(archive, p, t.in, t.in_end, n, piece.get(), buffer->bytes, &failure);
    lock->lock();
    if (!ok) {
      if (k < first_failed) {
        first_failed = k;
        stream_failure = failure;
      }
      spare.push_back(std::move(buffer));
      changed.notify_all();
      return;
    }
    unpacked[k] = std::move(buffer);
    write_ready(lock);
    changed.notify_all();
  }

  // Writes the tasks ready in order, unless another thread is at it. REQUIRES:
  // lock held.
  void write_ready(std::unique_lock<std::mutex>* lock) {
    if (writing) return;
    writing = true;
    while (next_write < tasks.size() && next_write < first_failed && unpacked[next_write]) {
      const Task t = tasks[next_write];
      std::unique_ptr<platform::PageBuffer> buffer = std::move(unpacked[next_write]);
      const bool skip = write_failed;
      lock->unlock();
      const bool ok = skip || write_counted(fd, buffer->bytes + (t.write_from - t.out),
                                            t.out_end - t.write_from, written);
      const int error = errno;
      lock->lock();
      if (!ok) {
        write_failed = true;
        write_failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), error);
      }
      // A buffer larger than a segment's is one that unpacked merged segments:
      // freed, so that the memory held stays within the entry's size.
      if (buffer->size == FILE_SEGMENT * 2) spare.push_back(std::move(buffer));
      ++next_write;
      changed.notify_all();
    }
    writing = false;
  }

  // An unpacking thread's loop: tasks until the walk is over and none is left.
  void work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopped()) return;
      if (next_take < tasks.size()) {
        unpack_next(&lock);
        continue;
      }
      if (walk_over) return;
      changed.wait(lock);
    }
  }
};

}  // namespace

bool unpacks_to_file(const PlannedEntry& p, unsigned threads) {
  return threads > 1 && is_compressed(p.entry()) && p.unpacked_size() >= SPLIT_FROM;
}

bool unpack_stream_to_file(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                           int out_fd, unsigned threads, Failure* failure, bool* damaged,
                           std::atomic<uint64_t>* written) {
  *damaged = true;
  ArchiveSource source(archive.file.fd, p.data_offset(), p.stored_size(), chunk->get());
  if (!check_declared(archive, p, &source, failure)) return false;
  threads = std::min(threads, MOST_SEGMENT_THREADS);
  const size_t varint = declared_length_bytes(&source);
  FilePipeline pipe(archive, p, out_fd, written);
  pipe.ahead = SEGMENTS_AHEAD * threads;
  std::vector<std::thread> started;
  try {
    for (unsigned t = 1; t < threads; ++t) started.emplace_back([&pipe] { pipe.work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the walk unpacks what they cannot.
  }
  std::vector<Segment> segments;
  const uint64_t first = p.data_offset() + varint;
  plan_segments(archive.file.fd, first, pipe.end, pipe.declared, FILE_SEGMENT, chunk->get(),
                &segments, &pipe);
  {
    std::unique_lock<std::mutex> lock(pipe.mutex);
    if (!pipe.stopped()) pipe.finish(segments, &lock);
    pipe.walk_over = true;
    pipe.changed.notify_all();
  }
  pipe.work();
  for (std::thread& t : started) t.join();
  // Tasks that no thread took after a failure are not needed: the failure is the
  // first in stream order among those unpacked, and all before it were.
  if (pipe.stopped()) {
    *failure = pipe.stream_failure;
    return false;
  }
  if (pipe.write_failed) {
    *damaged = false;
    *failure = pipe.write_failure;
    return false;
  }
  return true;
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
