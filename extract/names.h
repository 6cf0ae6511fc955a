// Entry names: where a stored name's file goes below the output directory.
// Archive names are Shift-JIS as stored, in which both '/' and '\' separate
// directories and the byte after a lead byte is part of a two-byte character,
// never a separator; a name converted to UTF-8 is split in the converted text.
#ifndef TARNVOLE_EXTRACT_NAMES_H_
#define TARNVOLE_EXTRACT_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/charset.h"
#include "platform/file.h"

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

// Converts entry names from one charset to UTF-8. Opened once for a plan, since
// opening a converter costs more than converting a name; used on one thread.
struct NameConverter {
  platform::CharsetConverter converter;  // to UTF-8; closed when the charset is unknown
  std::string charset;                   // as the user named it, for messages
  // Every ASCII byte but zero converts to itself, so a name of ASCII alone needs
  // no conversion: found by converting them all once, when the converter opens.
  bool ascii_same = false;
  NameConverter() = default;
  NameConverter(const NameConverter&) = delete;
  NameConverter& operator=(const NameConverter&) = delete;
};

// Readies the converter for names stored in charset, any that the system knows.
// Returns false, with errno set, when the system cannot convert it to UTF-8.
bool open_name_converter(const std::string& charset, NameConverter* converter);

// The converter for CP932, the charset of the archives' own platform: one per
// thread, opened on first use and kept.
NameConverter* cp932_names();

// True when the name, up to its first zero byte, is ASCII alone and the
// converter's charset keeps every ASCII byte as it is: then utf8_path_for_name
// needs nothing more of the converter and changes nothing in it, so threads may
// share one converter for such names.
bool converts_as_ascii(const NameConverter& converter, const uint8_t* name, size_t n);

// The path of the name converted whole to UTF-8 (up to its first zero byte) and
// split in the converted text, where a '/' or '\' can only be a real separator,
// so that no two-byte character is ever cut. Returns false, leaving *path alone,
// when the name is not valid in the converter's charset; otherwise *refusal is
// null or the reason the path is refused, as output_path_for_name has it.
bool utf8_path_for_name(NameConverter* converter, const uint8_t* name, size_t n, std::string* path,
                        const char** refusal);

// What the rules of the system that holds the files add to those above, for a
// path as output_path_for_name or utf8_path_for_name gives it. Under WINDOWS a
// ':' anywhere names a drive ("C:x") or a stream of another file ("a:b"), so the
// path is refused as one that leaves the output directory; the reason, or null.
// Under POSIX, always null.
const char* escape_on_system(platform::NameRules rules, std::string_view path);

// Why a component of the path cannot be the file it spells under the rules, or
// null. Under WINDOWS: a device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1-COM9, LPT1-LPT9, in any case, with any extension), a component that ends
// in a dot or a space (the system drops them), and the characters <>"|?* and
// bytes 1 to 31. With lead_bytes the path is Shift-JIS, whose second byte of a
// character is no character of its own. Under POSIX, always null.
const char* unfit_on_system(platform::NameRules rules, std::string_view path, bool lead_bytes);

// Splits a '/'-separated path into where its file goes: the directories on its
// way as the file system walks them, joined by '/' without the empty and "."
// components, which name the directory they are in ("a//./b/c" gives "a/b"), and
// the file's own name after the last '/', empty when the path names a directory
// (it ends in '/' or in a "." component). The one rule for a path's directories.
void split_path(const std::string& path, std::string* directory, std::string* leaf);
// Where split_path's directory and leaf lie in the path itself when the directory
// is the path's own beginning, as it is unless a component before the leaf is
// empty or ".": returns false then. An empty leaf starts at the path's end.
bool split_in_place(std::string_view path, size_t* directory_length, size_t* leaf_start);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_NAMES_H_
