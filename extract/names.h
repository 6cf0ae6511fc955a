// Entry names: where a stored name's file goes below the output directory.
// Archive names are Shift-JIS, in which both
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

// Splits a '/'-separated path into where its file goes: the directories on its
// way as the file system walks them, joined by '/' without the empty and "."
// components, which name the directory they are in ("a//./b/c" gives "a/b"), and
// the file's own name after the last '/', empty when the path names a directory
// (it ends in '/' or in a "." component). The one rule for a path's directories.
void split_path(const std::string& path, std::string* directory, std::string* leaf);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_NAMES_H_
