// Converting text between a named charset and UTF-8, for entry names stored in
// the charset of the archives' own platform or one the user names. A converter
// belongs to one thread at a time: it keeps the shift state of a conversion in
// progress. Which charsets exist and what each calls a character is the system's.
#ifndef TARNVOLE_PLATFORM_CHARSET_H_
#define TARNVOLE_PLATFORM_CHARSET_H_

#include <cstddef>
#include <string>

namespace platform {

enum class ConversionDirection {
  TO_UTF8,    // from the charset to UTF-8
  FROM_UTF8,  // from UTF-8 to the charset
};

// One open converter; closed when it goes out of scope.
struct CharsetConverter {
  void* handle = nullptr;  // the system's; null: not open
  CharsetConverter() = default;
  CharsetConverter(const CharsetConverter&) = delete;
  CharsetConverter& operator=(const CharsetConverter&) = delete;
  ~CharsetConverter();
};

// Opens converter, which must not be open, for charset by the name the system
// knows it under, in the given direction; an empty name is whatever the system
// makes of it (the locale's charset, for iconv), so a caller that wants a named
// charset refuses it first. False, with errno set and the converter left
// closed, when the system cannot convert that way.
bool open_charset_converter(const std::string& charset, ConversionDirection direction,
                            CharsetConverter* converter);

inline bool is_open(const CharsetConverter& converter) { return converter.handle != nullptr; }

enum class ConversionResult {
  OK,
  INVALID,  // a byte sequence that is not a character of the source, cut short,
            // or without an equivalent in the target
  NO_ROOM,  // the capacity given is too small for the text converted
};

// Converts all n bytes at in, from the initial shift state, into out, which has
// room for capacity bytes, ending with whatever returns the target to its
// initial state. On OK *written receives the length of the converted text; on
// anything else what out holds is of no use. REQUIRES: converter is open.
ConversionResult convert_text(CharsetConverter* converter, const char* in, size_t n, char* out,
                              size_t capacity, size_t* written);

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_CHARSET_H_
