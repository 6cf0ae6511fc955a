#include "crash/reporter.h"

#include "crash/exception_name.h"

namespace crash {

namespace {

char* append_text(char* out, char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

char* append_hex(char* out, char* end, uint64_t value, int digits) {
  static const char HEX_DIGITS[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0 && out < end; shift -= 4) {
    *out++ = HEX_DIGITS[(value >> shift) & 0xF];
  }
  return out;
}

}  // namespace

size_t format_report_line(uint32_t code, uint64_t address, char (&line)[REPORT_LINE_CAPACITY]) {
  char* out = line;
  char* const end = line + REPORT_LINE_CAPACITY;
  out = append_text(out, end, "Unhandled exception 0x");
  out = append_hex(out, end, code, 8);
  out = append_text(out, end, " at 0x");
  out = append_hex(out, end, address, address > 0xFFFFFFFF ? 16 : 8);
  out = append_text(out, end, " (");
  out = append_text(out, end, exception_name(code));
  out = append_text(out, end, ")\n");
  return static_cast<size_t>(out - line);
}

}  // namespace crash
