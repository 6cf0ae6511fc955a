/*
 * Conversion through iconv: the descriptor opened for one direction stays in the converter's
 * handle, serves each convert_text call in turn, and is closed by the destructor.
 */
#include <iconv.h>

#include <cerrno>

#include "platform/charset.h"

namespace platform {

namespace {

iconv_t descriptor_of(const CharsetConverter& converter) {
  return static_cast<iconv_t>(converter.handle);
}

}  // namespace

CharsetConverter::~CharsetConverter() {
  if (handle != nullptr) iconv_close(descriptor_of(*this));
}

bool open_charset_converter(const std::string& charset, ConversionDirection direction,
                            CharsetConverter* converter) {
  // iconv_open takes the target charset first, then the source.
  const iconv_t opened = direction == ConversionDirection::TO_UTF8
                             ? iconv_open("UTF-8", charset.c_str())
                             : iconv_open(charset.c_str(), "UTF-8");
  // Failure is (iconv_t)-1, not null, so it must not reach handle, where is_open would take it for
  // a converter.
  if (opened == reinterpret_cast<iconv_t>(-1)) return false;
  converter->handle = opened;
  return true;
}

ConversionResult convert_text(CharsetConverter* converter, const char* in, size_t n, char* out,
                              size_t capacity, size_t* written) {
  const iconv_t cd = descriptor_of(*converter);
  // Drops any shift state that an earlier conversion, perhaps one that failed midway, left in the
  // descriptor.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* from = const_cast<char*>(in);
  size_t from_left = n;
  char* to = out;
  size_t to_left = capacity;
  // The second call, without input, writes what returns a stateful target to its initial state
  // (ESC ( B in ISO-2022-JP); that needs room too, so it can also end in E2BIG.
  if (iconv(cd, &from, &from_left, &to, &to_left) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &to, &to_left) == static_cast<size_t>(-1)) {
    return errno == E2BIG ? ConversionResult::NO_ROOM : ConversionResult::INVALID;
  }
  if (from_left != 0) return ConversionResult::INVALID;
  *written = capacity - to_left;
  return ConversionResult::OK;
}

}  // namespace platform
