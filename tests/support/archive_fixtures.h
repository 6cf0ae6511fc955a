// Small archive fixtures that the tarnvole and ypf tests of damaged archives share.
#ifndef TARNVOLE_TESTS_SUPPORT_ARCHIVE_FIXTURES_H_
#define TARNVOLE_TESTS_SUPPORT_ARCHIVE_FIXTURES_H_

#include <random>
#include <string>
#include <utility>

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

}  // namespace ypf

#endif  // TARNVOLE_TESTS_SUPPORT_ARCHIVE_FIXTURES_H_
