/*
 * Produces a raw snappy stream's length and its elements separately. Each block is compressed as a
 * stream of its own and loses its length, so the elements can be joined behind one from
 * put_stream_length.
 */
#include "snappy/encoder.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

namespace ypf {

size_t put_stream_length(uint8_t* out, uint64_t length) {
  size_t n = 0;
  while (length >= 0x80) {
    // Low seven bits first, the high bit marking more to come: 300 becomes AC 02.
    out[n++] = static_cast<uint8_t>(length | 0x80);
    length >>= 7;
  }
  out[n++] = static_cast<uint8_t>(length);
  return n;
}

size_t elements_capacity(size_t n) {
  const size_t blocks = n / SNAPPY_BLOCK_SIZE + 1;
  return MAX_LENGTH_BYTES +
         blocks * (snappy::MaxCompressedLength(SNAPPY_BLOCK_SIZE) - SNAPPY_BLOCK_SIZE) + n + n / 6 +
         64;
}

size_t append_elements(const uint8_t* data, size_t n, uint8_t* out) {
  size_t size = 0;
  for (size_t start = 0; start < n; start += SNAPPY_BLOCK_SIZE) {
    const size_t length = std::min(SNAPPY_BLOCK_SIZE, n - start);
    char* at = reinterpret_cast<char*>(out + size);
    size_t packed = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(data) + start, length, at, &packed);
    // The block's own length leads its stream: one byte below 128, two below
    // 16384, three for a whole block.
    const size_t prefix = length < 0x80 ? 1 : length < 0x4000 ? 2 : 3;
    // The ranges overlap, so memcpy would not do here.
    std::memmove(at, at + prefix, packed - prefix);
    size += packed - prefix;
  }
  return size;
}

}  // namespace ypf
