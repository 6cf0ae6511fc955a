// The parts of file.h that are the same on every system: reading a quota's text,
// the charset of the names in a tree, and a file copied into a stream.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file.h"

namespace platform {

namespace {

NameCharset tree_charset = NameCharset::SHIFT_JIS;

// A count of microseconds as a quota file gives it; false for anything else.
bool parse_microseconds(const std::string& text, uint64_t* value) {
  size_t end = text.find_last_not_of(" \n");
  if (end == std::string::npos) return false;
  const std::string digits = text.substr(0, end + 1);
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::strtoull(digits.c_str(), nullptr, 10);
  return true;
}

}  // namespace

void set_tree_name_charset(NameCharset charset) { tree_charset = charset; }

NameCharset tree_name_charset() { return tree_charset; }

unsigned cores_in_quota(const std::string& quota, const std::string& period) {
  uint64_t q = 0;
  uint64_t p = 0;
  if (!parse_microseconds(quota, &q) || !parse_microseconds(period, &p) || q == 0 || p == 0)
    return 0;
  const uint64_t cores = q / p + (q % p != 0 ? 1 : 0);
  return cores > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(cores);
}

unsigned cores_in_quota(const std::string& cpu_max) {
  const size_t space = cpu_max.find(' ');
  if (space == std::string::npos) return 0;
  return cores_in_quota(cpu_max.substr(0, space), cpu_max.substr(space + 1));
}

bool copy_file_to_stream(int fd, int stream) {
  constexpr size_t BUFFER_SIZE = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (!read_at_most(fd, offset, buffer.get(), BUFFER_SIZE, &got)) return false;
    if (got == 0) return true;
    if (!write_all(stream, buffer.get(), got)) return false;
    offset += got;
  }
}

}  // namespace platform
