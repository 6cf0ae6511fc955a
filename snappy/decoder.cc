/*
 * Feeds the snappy library from a read callback through one reused piece buffer. The library
 * alternates Peek and Skip, and Peek refills the piece once it is used up. A failed refill is
 * recorded in the source, so check_stream and unpack_stream can tell it from damaged data.
 */
#include "snappy/decoder.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

namespace ypf {

namespace {

int read_memory(const void* context, uint64_t offset, uint8_t* out, size_t n, size_t* got) {
  const MemoryBytes* bytes = static_cast<const MemoryBytes*>(context);
  // Clamping first keeps the subtraction below from wrapping: offset 12 in 10 bytes gives from 10
  // and *got 0.
  const uint64_t from = std::min(offset, bytes->size);
  *got = static_cast<size_t>(std::min<uint64_t>(n, bytes->size - from));
  std::memcpy(out, bytes->data + from, *got);
  return 0;
}

}  // namespace

StoredReader memory_reader(const MemoryBytes* bytes) { return StoredReader{read_memory, bytes}; }

const char* StreamSource::Peek(size_t* len) {
  if (prefix_left_ > 0) {
    *len = prefix_left_;
    return reinterpret_cast<const char*>(prefix_);
  }
  if (start_ == end_ && left_ > 0 && !refill()) {
    *len = 0;
    return reinterpret_cast<const char*>(piece_);
  }
  *len = end_ - start_;
  return reinterpret_cast<const char*>(piece_ + start_);
}

void StreamSource::Skip(size_t n) {
  if (prefix_left_ > 0) {
    prefix_ += n;
    prefix_left_ -= n;
    return;
  }
  start_ += n;
  // Counts bytes skipped, not read, so Available still includes what waits in the piece.
  left_ -= n;
}

bool StreamSource::refill() {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, STREAM_PIECE));
  size_t got = 0;
  const int error = reader_.read(reader_.context, next_, piece_, want, &got);
  if (error != 0 || got != want) {
    // A short read: the bytes ended before the stream did (a file that shrank).
    result_.how = error != 0 ? Decoded::READ_FAILED : Decoded::CUT_SHORT;
    result_.error = error;
    // With nothing left, later Peeks yield an empty run instead of reading again.
    left_ = 0;
    return false;
  }
  next_ += got;
  start_ = 0;
  end_ = got;
  return true;
}

DecodeResult check_stream(StreamSource* source) {
  if (snappy::IsValidCompressed(source)) return DecodeResult{};
  // Asked first, because the library returns the same false for both failures.
  if (source->read_failed()) return source->result();
  return DecodeResult{Decoded::DAMAGED, 0};
}

DecodeResult unpack_stream(StreamSource* source, uint8_t* out) {
  // Success means exactly the declared length, which out holds.
  if (snappy::RawUncompress(source, reinterpret_cast<char*>(out))) return DecodeResult{};
  if (source->read_failed()) return source->result();
  return DecodeResult{Decoded::DAMAGED, 0};
}

size_t length_bytes(const uint8_t* head, size_t n) {
  size_t varint = 0;
  while (varint < n && (head[varint] & 0x80) != 0) ++varint;
  // Counts the final byte, whose high bit is clear: AC 02 gives 2.
  return varint + 1;
}

}  // namespace ypf
