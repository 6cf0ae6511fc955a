// Making raw snappy streams in pieces: a stream is its length as a varint, then
// the elements of its 64 KiB blocks, each block compressed on its own, so a
// piece of a file (a whole number of blocks) is compressed without the others
// and the pieces' elements, put one after another behind the length, are the
// stream of the whole. Works on memory only; the caller owns every buffer.
#ifndef TARNVOLE_SNAPPY_ENCODER_H_
#define TARNVOLE_SNAPPY_ENCODER_H_

#include <cstddef>
#include <cstdint>

namespace ypf {

// snappy compresses its input in blocks of this size.
constexpr size_t SNAPPY_BLOCK_SIZE = 65536;

// The longest varint of a 64-bit length.
constexpr size_t MAX_LENGTH_BYTES = 10;

// Writes the length that leads a raw snappy stream, as a varint, at out, which
// holds MAX_LENGTH_BYTES; returns its size in bytes.
size_t put_stream_length(uint8_t* out, uint64_t length);

// The most that append_elements can write for n bytes of data, with the stream's
// length in front of them.
size_t elements_capacity(size_t n);

// Writes the elements of a raw snappy stream of data at out, without the length
// that leads a stream, and returns how many bytes they take. out holds
// elements_capacity(n) bytes.
size_t append_elements(const uint8_t* data, size_t n, uint8_t* out);

}  // namespace ypf

#endif  // TARNVOLE_SNAPPY_ENCODER_H_
