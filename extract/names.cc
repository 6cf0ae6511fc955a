#include "extract/names.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// One converter per thread, opened on first use and kept: opening one costs more
// than converting a name. glibc's CP932 keeps 0x5C a backslash and 0x7E a tilde,
// where its SHIFT_JIS would make them a yen sign and an overline.
iconv_t cp932_converter() {
  thread_local iconv_t converter = iconv_open("UTF-8", "CP932");
  return converter;
}

bool append_utf8(const uint8_t* bytes, size_t n, std::string* out) {
  iconv_t converter = cp932_converter();
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  size_t in_left = n;
  // No CP932 character takes more than 3 bytes in UTF-8.
  std::string buffer(3 * n + 1, '\0');
  char* dest = &buffer[0];
  size_t dest_left = buffer.size();
  if (iconv(converter, &in, &in_left, &dest, &dest_left) == static_cast<size_t>(-1) ||
      in_left != 0) {
    return false;
  }
  out->append(buffer.data(), buffer.size() - dest_left);
  return true;
}

}  // namespace

bool utf8_path_for_name(const uint8_t* name, size_t n, const std::string& raw_path,
                        std::string* path) {
  // The raw path has a '/' exactly where the name has a separator and is as long
  // as the name up to its first zero byte, so the components are taken from the
  // stored bytes between those places.
  if (raw_path.size() > n) return false;
  std::string out;
  size_t start = 0;
  while (start <= raw_path.size()) {
    size_t end = raw_path.find('/', start);
    if (end == std::string::npos) end = raw_path.size();
    if (!append_utf8(name + start, end - start, &out)) return false;
    if (end < raw_path.size()) out.push_back('/');
    start = end + 1;
  }
  *path = std::move(out);
  return true;
}

void split_path(const std::string& path, std::string* directory, std::string* leaf) {
  directory->clear();
  const size_t last = path.rfind('/');
  const size_t end = last == std::string::npos ? 0 : last;
  for (size_t start = 0; start < end;) {
    const size_t slash = std::min(path.find('/', start), end);
    const size_t length = slash - start;
    if (length > 0 && !(length == 1 && path[start] == '.')) {
      if (!directory->empty()) directory->push_back('/');
      directory->append(path, start, length);
    }
    start = slash + 1;
  }
  if (last == std::string::npos) {
    leaf->assign(path);
  } else {
    leaf->assign(path, last + 1, std::string::npos);
  }
  if (*leaf == ".") leaf->clear();
}

}  // namespace ypf
