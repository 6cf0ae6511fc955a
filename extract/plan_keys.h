// What the plan of the names and the checks made on it both read of a path: its
// file key and whether a part of it is too long for a file name. The library's
// own; no program includes it.
#ifndef TARNVOLE_EXTRACT_PLAN_KEYS_H_
#define TARNVOLE_EXTRACT_PLAN_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ypf {

// Converted names can grow past what a file name may hold: half-width katakana
// take one byte in CP932 and three in UTF-8.
inline bool has_long_component(std::string_view path) {
  if (path.size() <= 255) return false;  // most paths: no part can be longer than the whole
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > 255) return true;
    start = end + 1;
  }
  return false;
}

// The upper half of the hash of a file's directory and leaf, never 0, or 0 when
// the path names no file. A leaf holds no '/', so two paths walk to one file when
// both parts are equal.
inline uint32_t file_key(std::string_view directory, std::string_view leaf) {
  const size_t d = std::hash<std::string_view>()(directory);
  const size_t l = std::hash<std::string_view>()(leaf);
  const uint64_t h = d ^ (l + 0x9e3779b97f4a7c15u + (d << 6) + (d >> 2));
  const uint32_t key = static_cast<uint32_t>(h >> 32);
  return key == 0 ? 1 : key;
}

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_PLAN_KEYS_H_
