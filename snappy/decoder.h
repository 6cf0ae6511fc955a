// Reading raw snappy streams whose bytes come from a read callback, a piece at a
// time, so that a stream is checked or unpacked without a buffer of its stored
// size: the callback may read a file, or copy from memory. Nothing here opens a
// file or knows what an archive is; a decode says how it ended, and the caller
// tells it in its own words.
#ifndef TARNVOLE_SNAPPY_DECODER_H_
#define TARNVOLE_SNAPPY_DECODER_H_

#include <snappy-sinksource.h>

#include <cstddef>
#include <cstdint>

namespace ypf {

// The size of the piece buffer through which every decoder here reads: large
// enough that a read costs nothing next to its bytes, small enough to sit in the
// cache beside the output.
constexpr size_t STREAM_PIECE = size_t{256} << 10;

// Where the stored bytes come from: read(context, offset, out, n, &got) puts up
// to n bytes from offset at out and sets *got; fewer than n means the bytes end
// there. It returns 0, or a nonzero code of its own for a read that failed,
// which the decode hands back as it is.
struct StoredReader {
  int (*read)(const void* context, uint64_t offset, uint8_t* out, size_t n, size_t* got);
  const void* context;
};

// Bytes in memory as a StoredReader, offsets counting from data[0].
struct MemoryBytes {
  const uint8_t* data;
  uint64_t size;
};
StoredReader memory_reader(const MemoryBytes* bytes);

// How a decode ended: the stream was whole and sound, or damaged, or its bytes
// could not all be read (the read failed, with the reader's code, or came short).
enum class Decoded : uint8_t { OK, DAMAGED, READ_FAILED, CUT_SHORT };
struct DecodeResult {
  Decoded how = Decoded::OK;
  int error = 0;  // READ_FAILED's code from the reader
};

// A snappy Source over `length` stored bytes from `offset`, read a piece at a
// time into piece (STREAM_PIECE bytes). A read that fails or comes short ends the
// source early, which the decompressor takes for a stream cut short; result()
// tells the reason.
class StreamSource : public snappy::Source {
 public:
  StreamSource(StoredReader reader, uint64_t offset, uint64_t length, uint8_t* piece)
      : reader_(reader), next_(offset), left_(length), piece_(piece) {}

  // Bytes yielded before the stored ones: a segment's own length varint.
  void set_prefix(const uint8_t* prefix, size_t n) {
    prefix_ = prefix;
    prefix_left_ = n;
  }

  size_t Available() const override { return static_cast<size_t>(left_) + prefix_left_; }
  const char* Peek(size_t* len) override;
  void Skip(size_t n) override;

  bool read_failed() const { return result_.how != Decoded::OK; }
  // READ_FAILED or CUT_SHORT once a read stopped the source; else OK.
  DecodeResult result() const { return result_; }

 private:
  bool refill();

  StoredReader reader_;
  uint64_t next_;  // offset of the next piece
  uint64_t left_;  // stored bytes not yet skipped
  uint8_t* piece_;
  size_t start_ = 0;
  size_t end_ = 0;
  DecodeResult result_;
  const uint8_t* prefix_ = nullptr;
  size_t prefix_left_ = 0;
};

// Checks the stream from source as unpacking would, down to its declared length
// and its last element, without unpacking it.
DecodeResult check_stream(StreamSource* source);

// Unpacks the stream from source into out, which holds the length the stream
// declares (the caller checked it before making out).
DecodeResult unpack_stream(StreamSource* source, uint8_t* out);

// The bytes of the varint that opens a stream, from its first n bytes, which hold
// it whole.
size_t length_bytes(const uint8_t* head, size_t n);

}  // namespace ypf

#endif  // TARNVOLE_SNAPPY_DECODER_H_
