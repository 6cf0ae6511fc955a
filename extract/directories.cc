#include "extract/directories.h"

#include <cstring>

#include "platform/file.h"

namespace ypf {

namespace {

bool is_separator(uint8_t b) { return b == '/' || b == '\\'; }

bool is_dot_dot(const uint8_t* name, size_t start, size_t end) {
  return end - start == 2 && name[start] == '.' && name[start + 1] == '.';
}

}  // namespace

const char* output_path_for_name(const uint8_t* name, size_t n, std::string* path) {
  const void* zero = std::memchr(name, 0, n);
  if (zero != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - name);
  path->assign(reinterpret_cast<const char*>(name), n);
  if (n > 0 && is_separator(name[0])) return "absolute path";

  size_t component_start = 0;
  size_t i = 0;
  while (i < n) {
    uint8_t b = name[i];
    if (is_lead_byte(b)) {
      // The second byte may be 0x5C without being a separator; on Linux it must
      // not be a '/' either, or the file would land in a directory never made.
      if (i + 1 < n && name[i + 1] == '/') (*path)[i + 1] = '\\';
      i += 2;
      continue;
    }
    if (is_separator(b)) {
      if (is_dot_dot(name, component_start, i)) return "\"..\" component";
      (*path)[i] = '/';
      component_start = i + 1;
    }
    ++i;
  }
  if (is_dot_dot(name, component_start, n)) return "\"..\" component";
  return nullptr;
}

namespace {

// True when the directory path[0, end) is the directory made or one of its
// parents, so that a call for it has been made before.
bool made_before(const std::string& path, size_t end, const std::string& made) {
  if (end > made.size() || made.compare(0, end, path, 0, end) != 0) return false;
  return end == made.size() || made[end] == '/';
}

}  // namespace

void make_parent_directories(const std::string& path, std::string* made) {
  size_t directory_end = path.rfind('/');
  if (directory_end == std::string::npos) return;

  std::string prefix = path.substr(0, directory_end);
  for (size_t end = 0; end <= directory_end; ++end) {
    if (end < directory_end && prefix[end] != '/') continue;
    if (made != nullptr && made_before(path, end, *made)) continue;
    if (end < directory_end) prefix[end] = '\0';
    platform::make_directory(prefix.c_str());
    if (end < directory_end) prefix[end] = '/';
  }
  if (made != nullptr) *made = std::move(prefix);
}

}  // namespace ypf
