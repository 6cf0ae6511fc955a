#include "extract/names.h"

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

namespace {

// The name's bytes before its first zero, if any.
size_t cut_at_zero(const uint8_t* name, size_t n) {
  const void* zero = std::memchr(name, 0, n);
  return zero == nullptr ? n : static_cast<size_t>(static_cast<const uint8_t*>(zero) - name);
}

bool all_ascii(const uint8_t* name, size_t n) {
  return std::all_of(name, name + n, [](uint8_t b) { return b < 0x80; });
}

// The one scan of a name for its separators, of a name already cut at its first
// zero (a table's names are each cut once, where they are converted). With
// lead_bytes the Shift-JIS rule holds, and the byte after a lead byte is never a
// separator; without, every '/' and '\' is one, as in UTF-8 text, whose
// multi-byte characters hold no ASCII byte.
const char* scan_cut_path(const uint8_t* name, size_t n, bool lead_bytes, std::string* path) {
  path->assign(reinterpret_cast<const char*>(name), n);
  // The scan goes on past the reason a name is refused, so that a refused path
  // is shown with every separator made '/', like any other.
  const char* refusal = n > 0 && is_separator(name[0]) ? "absolute path" : nullptr;
  size_t component_start = 0;
  size_t i = 0;
  while (i < n) {
    uint8_t b = name[i];
    if (lead_bytes && is_lead_byte(b)) {
      // The second byte may be 0x5C without being a separator; on Linux it must
      // not be a '/' either, or the file would land in a directory never made.
      if (i + 1 < n && name[i + 1] == '/') (*path)[i + 1] = '\\';
      i += 2;
      continue;
    }
    if (is_separator(b)) {
      if (refusal == nullptr && is_dot_dot(name, component_start, i)) refusal = "\"..\" component";
      (*path)[i] = '/';
      component_start = i + 1;
    }
    ++i;
  }
  if (refusal == nullptr && is_dot_dot(name, component_start, n)) refusal = "\"..\" component";
  return refusal;
}

// The same of a name that may hold a zero, which ends it.
const char* scan_path(const uint8_t* name, size_t n, bool lead_bytes, std::string* path) {
  return scan_cut_path(name, cut_at_zero(name, n), lead_bytes, path);
}

}  // namespace

const char* output_path_for_name(const uint8_t* name, size_t n, std::string* path) {
  return scan_path(name, n, true, path);
}

bool open_name_converter(const std::string& charset, NameConverter* converter) {
  converter->charset = charset;
  // iconv takes an empty name for the locale's charset, which no archive is in.
  if (charset.empty()) {
    errno = EINVAL;
    return false;
  }
  if (!platform::open_charset_converter(charset, platform::ConversionDirection::TO_UTF8,
                                        &converter->converter)) {
    return false;
  }
  // All of them at once, so that a charset where some ASCII byte shifts state or
  // begins a longer character fails the test.
  char ascii[127];
  for (int b = 1; b < 128; ++b) ascii[b - 1] = static_cast<char>(b);
  char converted[4 * sizeof ascii];
  size_t length = 0;
  converter->ascii_same =
      platform::convert_text(&converter->converter, ascii, sizeof ascii, converted,
                             sizeof converted, &length) == platform::ConversionResult::OK &&
      length == sizeof ascii && std::memcmp(ascii, converted, sizeof ascii) == 0;
  return true;
}

NameConverter* cp932_names() {
  // glibc's CP932 keeps 0x5C a backslash and 0x7E a tilde, where its SHIFT_JIS
  // would make them a yen sign and an overline.
  thread_local NameConverter names;
  thread_local bool opened = open_name_converter("CP932", &names);
  (void)opened;
  return &names;
}

bool converts_as_ascii(const NameConverter& converter, const uint8_t* name, size_t n) {
  if (!platform::is_open(converter.converter) || !converter.ascii_same) return false;
  return all_ascii(name, cut_at_zero(name, n));
}

bool utf8_path_for_name(NameConverter* converter, const uint8_t* name, size_t n, std::string* path,
                        const char** refusal) {
  if (!platform::is_open(converter->converter)) return false;
  n = cut_at_zero(name, n);
  if (converter->ascii_same && all_ascii(name, n)) {
    *refusal = scan_cut_path(name, n, false, path);
    return true;
  }
  // Room for far more than any charset gives a name of at most 255 bytes (CP932
  // takes 3 UTF-8 bytes a byte at most); one that would take more is taken as not
  // valid, so that a path always fits the plan's 16-bit offsets.
  char buffer[16 * 256];
  size_t length = 0;
  if (platform::convert_text(&converter->converter, reinterpret_cast<const char*>(name), n, buffer,
                             n <= 255 ? 16 * n + 16 : 0,
                             &length) != platform::ConversionResult::OK) {
    return false;
  }
  // A zero in the converted text would end the path where no file call could see.
  if (std::memchr(buffer, 0, length) != nullptr) return false;
  *refusal = scan_cut_path(reinterpret_cast<const uint8_t*>(buffer), length, false, path);
  return true;
}

const char* escape_on_system(platform::NameRules rules, std::string_view path) {
  if (rules != platform::NameRules::WINDOWS) return nullptr;
  // No second byte of a Shift-JIS character is a ':', so one is always one.
  return path.find(':') != std::string_view::npos ? "\":\" names a drive or a stream" : nullptr;
}

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_letters(std::string_view text, const char* word) {
  const size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (upper(text[i]) != word[i]) return false;
  }
  return true;
}

// Whether a component is a device's name to Windows: what comes before its first
// dot, trailing spaces dropped, is one of the names, whatever follows.
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (same_letters(base, device)) return true;
  }
  if (base.size() < 4 ||
      (!same_letters(base.substr(0, 3), "COM") && !same_letters(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // The superscript digits one to three, in UTF-8, are ports too.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// One reason per character, so that the message names the one found.
const char* reserved_character(uint8_t b) {
  switch (b) {
    case '<':
      return "the name holds '<', which no file name can";
    case '>':
      return "the name holds '>', which no file name can";
    case '"':
      return "the name holds '\"', which no file name can";
    case '|':
      return "the name holds '|', which no file name can";
    case '?':
      return "the name holds '?', which no file name can";
    case '*':
      return "the name holds '*', which no file name can";
    default:
      return b >= 1 && b <= 31 ? "the name holds a control character, which no file name can"
                               : nullptr;
  }
}

}  // namespace

const char* unfit_on_system(platform::NameRules rules, std::string_view path, bool lead_bytes) {
  if (rules != platform::NameRules::WINDOWS) return nullptr;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<uint8_t>(path[i]);
    if (lead_bytes && is_lead_byte(b)) {
      ++i;
      continue;
    }
    if (const char* reason = reserved_character(b)) return reason;
  }
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    // An empty or "." component names the directory it is in.
    if (component.empty() || component == ".") continue;
    if (is_device_name(component)) return "a part of the name is a device name";
    // Neither byte is ever the second of a Shift-JIS character.
    if (component.back() == '.' || component.back() == ' ')
      return "a part of the name ends in a dot or a space";
  }
  return nullptr;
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

bool split_in_place(std::string_view path, size_t* directory_length, size_t* leaf_start) {
  const size_t last = path.rfind('/');
  size_t leaf = 0;
  if (last != std::string_view::npos) {
    for (size_t start = 0; start <= last;) {
      const size_t slash = path.find('/', start);
      const size_t length = slash - start;
      if (length == 0 || (length == 1 && path[start] == '.')) return false;
      start = slash + 1;
    }
    leaf = last + 1;
  }
  *directory_length = last == std::string_view::npos ? 0 : last;
  *leaf_start = path.substr(leaf) == "." ? path.size() : leaf;
  return true;
}

}  // namespace ypf
