// Where an entry's file goes: its name turned into a path below the working
// directory, and the directories on the way to it. Archive names are Shift-JIS, in
// which both '/' and '\' separate directories and the byte after a lead byte is
// part of a two-byte character, never a separator.
#ifndef TARNVOLE_EXTRACT_DIRECTORIES_H_
#define TARNVOLE_EXTRACT_DIRECTORIES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ypf {

// A byte that begins a two-byte Shift-JIS character.
inline bool is_lead_byte(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }

// Turns a decoded entry name into the path its file is opened under. The name ends
// at its first zero byte, as every file call would end it. One scan decides the
// separators: each becomes '/', and the second byte of a two-byte character never
// is one (a 0x2F there, which Shift-JIS does not use, becomes 0x5C). Returns null,
// or the reason the name is refused because it would leave the working directory:
// a leading separator or a ".." component.
const char* output_path_for_name(const uint8_t* name, size_t n, std::string* path);

// Makes, outermost first, every directory that path names before one of its '/'
// separators; path comes from output_path_for_name. Failures are passed over: the
// open of the file that follows is what reports a real one. With made non-null,
// the directories of the previous call, kept there, are not made again, which
// saves a system call per directory level of every entry in a sorted archive.
void make_parent_directories(const std::string& path, std::string* made);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_DIRECTORIES_H_
