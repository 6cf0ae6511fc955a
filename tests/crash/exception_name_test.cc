// The exception name table: every named code, the codes around them, and values
// that only look like a named code once bits are masked.
#include "crash/exception_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace {

const char* const UNKNOWN = "Unknown exception";

const std::map<uint32_t, std::string> NAMED = {
    {0x80000001, "EXCEPTION_GUARD_PAGE"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xE06D7363, "C++ exception"},
};

std::string hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

TEST(ExceptionName, NamedCodesTheirNeighboursAndLookAlikes) {
  std::map<uint32_t, std::string> expected = NAMED;
  // One above and one below each named code, where that is not itself named.
  for (const auto& row : NAMED) {
    expected.emplace(row.first - 1, UNKNOWN);
    expected.emplace(row.first + 1, UNKNOWN);
  }
  const uint32_t unknown[] = {
      0x00000000,  // no code at all
      0xC0000007,  // the gap between the in-page error and the invalid handle
      0xFFFFFFFF,  // the largest code
      0x00000005,  // the access violation without its severity and facility bits
      0x40000005,  // ... with a warning's severity in place of an error's
      0xD0000005,  // ... with the customer bit set
      0xC0010005,  // ... with a facility
      0x80000000,  // the severity bits of the first named code alone
      0xC0000000,  // ... and of the rest
      0xE06D7300,  // the C++ code with its last byte cleared
      0x006D7363,  // ... with its severity byte cleared
      0xC000008B,  // just before the run of 11 consecutive codes 0xC000008C-0xC0000096
      0xC0000097,  // just after it
  };
  for (uint32_t code : unknown) {
    ASSERT_EQ(NAMED.count(code), 0u) << hex(code);
    expected.emplace(code, UNKNOWN);
  }

  for (const auto& row : expected) {
    const char* text = crash::exception_name(row.first);
    ASSERT_NE(text, nullptr) << hex(row.first);
    EXPECT_EQ(text, row.second) << hex(row.first);
  }
}

}  // namespace
