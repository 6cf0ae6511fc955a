// The crash line as the reporter formats it: padding of small values, the switch
// from 8 to 16 address digits, and the name looked up for the code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crash/reporter.h"

namespace {

struct LineCase {
  uint32_t code;
  uint64_t address;
  const char* line;
};

const LineCase LINES[] = {
    // Small values are padded to eight digits, the code and the address alike.
    {0x00000000, 0x0, "Unhandled exception 0x00000000 at 0x00000000 (Unknown exception)\n"},
    {0x00000001, 0x1, "Unhandled exception 0x00000001 at 0x00000001 (Unknown exception)\n"},
    {0xC0000005, 0x401A2C,
     "Unhandled exception 0xC0000005 at 0x00401A2C (EXCEPTION_ACCESS_VIOLATION)\n"},
    // Every digit is upper case.
    {0xC0000094, 0xABCDEF,
     "Unhandled exception 0xC0000094 at 0x00ABCDEF (EXCEPTION_INT_DIVIDE_BY_ZERO)\n"},
    // The largest address that fits in 32 bits still has eight digits ...
    {0x80000003, 0xFFFFFFFF,
     "Unhandled exception 0x80000003 at 0xFFFFFFFF (EXCEPTION_BREAKPOINT)\n"},
    // ... and the next one has sixteen.
    {0x80000004, 0x100000000,
     "Unhandled exception 0x80000004 at 0x0000000100000000 (EXCEPTION_SINGLE_STEP)\n"},
    {0xE06D7363, 0x7F3A12345678,
     "Unhandled exception 0xE06D7363 at 0x00007F3A12345678 (C++ exception)\n"},
    {0xC00000FD, 0xFFFFFFFFFFFFFFFF,
     "Unhandled exception 0xC00000FD at 0xFFFFFFFFFFFFFFFF (EXCEPTION_STACK_OVERFLOW)\n"},
    // The longest name, with the longest address.
    {0xC0000025, 0x8000000000000000,
     "Unhandled exception 0xC0000025 at 0x8000000000000000 "
     "(EXCEPTION_NONCONTINUABLE_EXCEPTION)\n"},
};

TEST(ReportLine, CodeAddressAndNameInTheFixedFormat) {
  for (const LineCase& c : LINES) {
    SCOPED_TRACE(c.line);
    char line[crash::REPORT_LINE_CAPACITY];
    const size_t length = crash::format_report_line(c.code, c.address, line);
    EXPECT_EQ(std::string(line, length), c.line);
  }
}

}  // namespace
