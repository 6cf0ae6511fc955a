// Entry names: where a stored name's file goes below the output directory, and
// how a name is shown in a message. Archive names are Shift-JIS, in which both
// '/' and '\' separate directories and the byte after a lead byte is part of a
// two-byte character, never a separator.
#ifndef TARNVOLE_EXTRACT_NAMES_H_
#define TARNVOLE_EXTRACT_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ypf {

// A byte that begins a two-byte Shift-JIS character.
inline bool is_lead_byte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }

// Turns a decoded entry name into the path its file is written under, relative to
// the output directory. The name ends at its first zero byte, as every file call
// would end it. One scan decides the separators: each becomes '/', and the second
// byte of a two-byte character never is one (a 0x2F there, which Shift-JIS does not
// use, becomes 0x5C). Returns null, or the reason the name is refused because it
// would leave the output directory: a leading separator or a ".." component.
const char* output_path_for_name(const uint8_t* name, size_t n, std::string* path);

// The same path with each component converted from Windows code page 932 to UTF-8,
// split where output_path_for_name splits it; raw_path is what that routine gave
// for the same name. Returns false, leaving *path alone, when a component is not
// valid CP932.
bool utf8_path_for_name(const uint8_t* name, size_t n, const std::string& raw_path,
                        std::string* path);

// The first n bytes of a '/'-separated path as the file system walks them: its
// components joined by '/', without the empty and "." ones, which name the
// directory they are in. "a//./b" and "a/b" are one path.
std::string walked_path(const std::string& path, size_t n);
inline std::string walked_path(const std::string& path) { return walked_path(path, path.size()); }

// The bytes as a message shows them: each byte below 0x20 and 0x7F as a backslash
// and three octal digits, so that a name cannot drive the terminal; every other
// byte as it is.
std::string escape_for_message(const char* bytes, size_t n);
inline std::string escape_for_message(const std::string& bytes) {
  return escape_for_message(bytes.data(), bytes.size());
}

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_NAMES_H_
