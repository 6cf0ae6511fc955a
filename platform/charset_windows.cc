// Charsets are Windows code pages, converted through UTF-16 with the Win32
// code-page calls. A charset is named by its code page's number ("932", "CP932")
// or by one of the names below, in any case; Shift-JIS in all its spellings is
// code page 932, which keeps 0x5C a backslash and 0x7E a tilde.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/charset.h"

namespace platform {

namespace {

struct Converter {
  UINT code_page;
  ConversionDirection direction;
};

struct NamedCodePage {
  const char* name;
  UINT code_page;
};

// The names other systems know these code pages by, upper case.
constexpr NamedCodePage NAMED_CODE_PAGES[] = {
    {"SHIFT_JIS", 932},   {"SHIFT-JIS", 932},    {"SJIS", 932},         {"MS_KANJI", 932},
    {"WINDOWS-31J", 932}, {"UTF-8", CP_UTF8},    {"UTF8", CP_UTF8},     {"EUC-JP", 20932},
    {"GBK", 936},         {"GB2312", 936},       {"BIG5", 950},         {"EUC-KR", 949},
    {"UHC", 949},         {"ISO-8859-1", 28591}, {"LATIN1", 28591},     {"ASCII", 20127},
    {"US-ASCII", 20127},  {"KOI8-R", 20866},     {"ISO-8859-15", 28605}};

// The code page of a charset's name; 0 when it names none.
UINT code_page_of(const std::string& charset) {
  std::string name;
  for (char c : charset) name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  for (const NamedCodePage& named : NAMED_CODE_PAGES) {
    if (name == named.name) return named.code_page;
  }
  std::string digits = name;
  for (const char* prefix : {"CP", "WINDOWS-", "IBM"}) {
    const size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) == 0) {
      digits = name.substr(length);
      break;
    }
  }
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const unsigned long number = std::strtoul(digits.c_str(), nullptr, 10);
  return number == 0 || number > 65535 ? 0 : static_cast<UINT>(number);
}

// The code pages that take no flags: their calls fail outright when given any.
bool takes_no_flags(UINT code_page) {
  return code_page == 42 || code_page == 65000 || (code_page >= 50220 && code_page <= 50229) ||
         (code_page >= 57002 && code_page <= 57011);
}

bool to_wide(UINT code_page, const char* in, size_t n, std::wstring* wide) {
  wide->clear();
  if (n == 0) return true;
  if (n > INT32_MAX) return false;
  const DWORD flags = takes_no_flags(code_page) ? 0 : MB_ERR_INVALID_CHARS;
  const int needed = MultiByteToWideChar(code_page, flags, in, static_cast<int>(n), nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(code_page, flags, in, static_cast<int>(n), &(*wide)[0], needed) ==
         needed;
}

// Converts wide into out; INVALID where a character has no form in the code
// page (no best fit stands in for it).
ConversionResult from_wide(UINT code_page, const std::wstring& wide, char* out, size_t capacity,
                           size_t* written) {
  if (wide.empty()) {
    *written = 0;
    return ConversionResult::OK;
  }
  const bool unicode = code_page == CP_UTF8 || code_page == 65000;
  DWORD flags = 0;
  if (code_page == CP_UTF8) {
    flags = WC_ERR_INVALID_CHARS;
  } else if (!unicode && !takes_no_flags(code_page)) {
    flags = WC_NO_BEST_FIT_CHARS;
  }
  BOOL lost = FALSE;
  const int needed =
      WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                          nullptr, unicode ? nullptr : &lost);
  if (needed <= 0 || lost) return ConversionResult::INVALID;
  if (static_cast<size_t>(needed) > capacity) return ConversionResult::NO_ROOM;
  WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), out, needed,
                      nullptr, nullptr);
  *written = static_cast<size_t>(needed);
  return ConversionResult::OK;
}

}  // namespace

CharsetConverter::~CharsetConverter() { delete static_cast<Converter*>(handle); }

bool open_charset_converter(const std::string& charset, ConversionDirection direction,
                            CharsetConverter* converter) {
  // An empty name is the system's own ANSI code page.
  const UINT code_page = charset.empty() ? GetACP() : code_page_of(charset);
  if (code_page == 0 || !IsValidCodePage(code_page)) {
    errno = EINVAL;
    return false;
  }
  converter->handle = new Converter{code_page, direction};
  return true;
}

ConversionResult convert_text(CharsetConverter* converter, const char* in, size_t n, char* out,
                              size_t capacity, size_t* written) {
  const Converter* c = static_cast<const Converter*>(converter->handle);
  const UINT from = c->direction == ConversionDirection::TO_UTF8 ? c->code_page : CP_UTF8;
  const UINT to = c->direction == ConversionDirection::TO_UTF8 ? CP_UTF8 : c->code_page;
  std::wstring wide;
  if (!to_wide(from, in, n, &wide)) return ConversionResult::INVALID;
  return from_wide(to, wide, out, capacity, written);
}

}  // namespace platform
