#include "pack/stored_name.h"

#include <cerrno>

#include "extract/names.h"
#include "pack/layout.h"

namespace ypf {

bool open_name_encoder(const std::string& charset, bool raw, char separator, NameEncoder* encoder) {
  encoder->raw = raw;
  encoder->separator = separator;
  encoder->charset = charset;
  if (raw) return true;
  if (!platform::open_charset_converter(charset, platform::ConversionDirection::FROM_UTF8,
                                        &encoder->converter)) {
    return false;
  }
  // Extraction converts names back from the same charset; a name that comes back
  // as another is refused here rather than found out after the repack.
  open_name_converter(charset, &encoder->back);
  return true;
}

namespace {

bool convert(platform::CharsetConverter* converter, const std::string& in, std::string* out) {
  // Every charset the system knows takes at most 8 bytes per UTF-8 byte here; the
  // result is refused later when longer than a record holds.
  std::string buffer(8 * in.size() + 16, '\0');
  size_t length = 0;
  if (platform::convert_text(converter, in.data(), in.size(), &buffer[0], buffer.size(), &length) !=
      platform::ConversionResult::OK) {
    return false;
  }
  out->append(buffer.data(), length);
  return true;
}

}  // namespace

bool store_name(NameEncoder* encoder, const std::string& path, std::string* stored,
                PackProblem* problem) {
  std::string out;
  std::string expected;  // the stored bytes with '/' where a separator was put
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    const size_t before = out.size();
    if (encoder->raw) {
      out += component;
    } else if (!convert(&encoder->converter, component, &out)) {
      *problem = unencodable(path, encoder->charset);
      return false;
    }
    expected.append(out, before, out.size() - before);
    if (end < path.size()) {
      out.push_back(encoder->separator);
      expected.push_back('/');
    }
    start = end + 1;
  }
  if (out.size() > MAX_NAME_LENGTH) {
    *problem = name_too_long(path, out.size(), MAX_NAME_LENGTH);
    return false;
  }
  // A zero byte, a backslash inside a component or a lead byte before a
  // separator would make extraction split or end the name elsewhere.
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
  std::string raw_path;
  if (output_path_for_name(bytes, out.size(), &raw_path) != nullptr || raw_path != expected) {
    *problem = name_reads_back(path, raw_path);
    *stored = std::move(out);
    return false;
  }
  if (platform::is_open(encoder->back.converter)) {
    std::string back;
    const char* refusal = nullptr;
    if (!utf8_path_for_name(&encoder->back, bytes, out.size(), &back, &refusal) ||
        refusal != nullptr || back != path) {
      *problem = name_reads_back(path, back);
      *stored = std::move(out);
      return false;
    }
  }
  *stored = std::move(out);
  return true;
}

std::string name_key(const std::string& stored) {
  std::string raw_path;
  if (output_path_for_name(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                           &raw_path) != nullptr) {
    return "";
  }
  // Joined as the file system walks the path, so that "a//b" and "a/b" match.
  std::string directory;
  std::string leaf;
  split_path(raw_path, &directory, &leaf);
  if (!directory.empty() && !leaf.empty()) directory.push_back('/');
  return directory + leaf;
}

}  // namespace ypf
