// Small archive fixtures that the tarnvole and ypf tests of damaged archives share.
#ifndef TARNVOLE_TESTS_SUPPORT_ARCHIVE_FIXTURES_H_
#define TARNVOLE_TESTS_SUPPORT_ARCHIVE_FIXTURES_H_

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "snappy/encoder.h"
#include "tools/archive_writer.h"

namespace ypf {

// n bytes of numbered lines, which snappy packs well.
inline std::string text_like(size_t n) {
  std::string text;
  for (size_t i = 0; text.size() < n; ++i) text += "line " + std::to_string(i % 97) + " of text\n";
  text.resize(n);
  return text;
}

// n bytes that snappy cannot pack, the same for the same seed.
inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// An archive whose first entry is sound and whose second is the damaged one.
inline ArchiveSpec after_a_good_entry(EntrySpec bad) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("good.txt", "written"), std::move(bad)};
  return spec;
}

// The entry with these bytes stored in place of what its data gives.
inline EntrySpec with_stored(EntrySpec entry, std::string stored) {
  entry.stored = std::move(stored);
  return entry;
}

// The raw snappy stream of data.
inline std::string packed(const std::string& data) { return stored_bytes(packed_entry("", data)); }

// Raw snappy streams of data that ypf's writer would not make, as another
// encoder might: the data as literals alone (a stream longer than the data), or
// compressed in blocks of block bytes rather than snappy's 64 KiB.
inline std::string literal_stream(const std::string& data) {
  std::string stream(MAX_LENGTH_BYTES, '\0');
  stream.resize(put_stream_length(reinterpret_cast<uint8_t*>(&stream[0]), data.size()));
  for (size_t at = 0; at < data.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    stream.push_back(static_cast<char>(61 << 2));  // a literal of a 2-byte length
    stream.push_back(static_cast<char>((n - 1) & 0xFF));
    stream.push_back(static_cast<char>((n - 1) >> 8));
    stream.append(data, at, n);
  }
  return stream;
}

inline std::string stream_in_blocks(const std::string& data, size_t block) {
  size_t capacity = MAX_LENGTH_BYTES;
  for (size_t at = 0; at < data.size(); at += block) {
    capacity += elements_capacity(std::min(block, data.size() - at));
  }
  std::string stream(capacity, '\0');
  auto* out = reinterpret_cast<uint8_t*>(&stream[0]);
  size_t size = put_stream_length(out, data.size());
  for (size_t at = 0; at < data.size(); at += block) {
    const size_t n = std::min(block, data.size() - at);
    size += append_elements(reinterpret_cast<const uint8_t*>(data.data()) + at, n, out + size);
  }
  stream.resize(size);
  return stream;
}

// A raw snappy stream written element by element, with the data it makes.
struct StreamBuilder {
  std::string elements;
  std::string data;

  // A literal of the bytes, in one element (up to 16 MiB).
  void literal(const std::string& bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size() - 1);
    elements += static_cast<char>(62 << 2);  // its length - 1 in the next 3 bytes
    for (int k = 0; k < 3; ++k) elements += static_cast<char>(n >> (8 * k));
    elements += bytes;
    data += bytes;
  }
  // A copy of length bytes (1 to 64) from offset bytes back, its offset in 4 bytes.
  void copy(uint32_t offset, size_t length) {
    elements += static_cast<char>(((length - 1) << 2) | 3);
    for (int k = 0; k < 4; ++k) elements += static_cast<char>(offset >> (8 * k));
    const size_t from = data.size() - offset;
    for (size_t k = 0; k < length; ++k) data += data[from + k];
  }
  // The stream: the varint of the data's length, then the elements.
  std::string stream() const {
    std::string s;
    for (uint64_t v = data.size();; v >>= 7) {
      s += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    return s + elements;
  }
};

}  // namespace ypf

#endif  // TARNVOLE_TESTS_SUPPORT_ARCHIVE_FIXTURES_H_
