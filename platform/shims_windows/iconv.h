// iconv's three calls over the Win32 code-page functions, for the Windows build
// until the conversion of names moves behind platform/: the charsets are named as
// iconv names them (or as code page numbers, "932", "CP932", "windows-1252"), and
// each call converts the whole input at once through UTF-16, which is all the
// callers ask of it.
#ifndef TARNVOLE_PLATFORM_SHIMS_WINDOWS_ICONV_H_
#define TARNVOLE_PLATFORM_SHIMS_WINDOWS_ICONV_H_

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

struct tarnvole_iconv {
  UINT from;
  UINT to;
};
typedef tarnvole_iconv* iconv_t;

// The code page of a charset's name, or 0 for one Windows does not know.
inline UINT tarnvole_code_page(const char* charset) {
  std::string name;
  for (const char* c = charset; *c != '\0'; ++c) {
    if (*c != '-' && *c != '_') name.push_back(static_cast<char>(std::toupper(*c)));
  }
  struct Alias {
    const char* name;
    UINT code_page;
  };
  static const Alias ALIASES[] = {
      {"UTF8", CP_UTF8},   {"SHIFTJIS", 932},   {"SJIS", 932},     {"MS932", 932},
      {"WINDOWS31J", 932}, {"CP932", 932},      {"GBK", 936},      {"GB2312", 936},
      {"EUCCN", 936},      {"BIG5", 950},       {"EUCKR", 949},    {"UHC", 949},
      {"EUCJP", 20932},    {"ISO88591", 28591}, {"LATIN1", 28591}, {"ASCII", 20127},
      {"USASCII", 20127},  {"GB18030", 54936},  {"KOI8R", 20866},  {"ISO88592", 28592},
  };
  for (const Alias& alias : ALIASES) {
    if (name == alias.name) return alias.code_page;
  }
  const char* digits = name.c_str();
  if (name.compare(0, 2, "CP") == 0) digits += 2;
  if (name.compare(0, 7, "WINDOWS") == 0) digits += 7;
  if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return 0;
  const unsigned long number = std::strtoul(digits, nullptr, 10);
  if (number == 0 || number > 65535 || !IsValidCodePage(static_cast<UINT>(number))) return 0;
  return static_cast<UINT>(number);
}

inline iconv_t iconv_open(const char* to, const char* from) {
  const UINT to_page = tarnvole_code_page(to);
  const UINT from_page = tarnvole_code_page(from);
  if (to_page == 0 || from_page == 0) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  return new tarnvole_iconv{from_page, to_page};
}

inline int iconv_close(iconv_t converter) {
  delete converter;
  return 0;
}

inline size_t iconv(iconv_t converter, char** in, size_t* in_left, char** out, size_t* out_left) {
  // No state is kept between calls, so a reset or a flush has nothing to do.
  if (in == nullptr || *in == nullptr || *in_left == 0) return 0;
  const int length = static_cast<int>(*in_left);
  const DWORD strict = MB_ERR_INVALID_CHARS;
  const int wide_length = MultiByteToWideChar(converter->from, strict, *in, length, nullptr, 0);
  if (wide_length <= 0) {
    errno = EILSEQ;
    return static_cast<size_t>(-1);
  }
  std::wstring wide(static_cast<size_t>(wide_length), L'\0');
  MultiByteToWideChar(converter->from, strict, *in, length, &wide[0], wide_length);
  BOOL lost = FALSE;
  const bool utf8 = converter->to == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  const int needed = WideCharToMultiByte(converter->to, flags, wide.data(), wide_length, nullptr, 0,
                                         nullptr, utf8 ? nullptr : &lost);
  if (needed <= 0 || lost) {
    errno = EILSEQ;
    return static_cast<size_t>(-1);
  }
  if (static_cast<size_t>(needed) > *out_left) {
    errno = E2BIG;
    return static_cast<size_t>(-1);
  }
  WideCharToMultiByte(converter->to, flags, wide.data(), wide_length, *out, needed, nullptr,
                      nullptr);
  *in += *in_left;
  *in_left = 0;
  *out += needed;
  *out_left -= static_cast<size_t>(needed);
  return 0;
}

#endif  // TARNVOLE_PLATFORM_SHIMS_WINDOWS_ICONV_H_
