/*
 * Turns an exception code into the text shown in parentheses on the crash line, by scanning one
 * constant table from the top.
 */
#include "crash/exception_name.h"

namespace crash {

namespace {

// Holds only constants, so the table is initialised before any start-up code runs and serves a
// crash there too.
struct ExceptionName {
  uint32_t code;
  // At most 72 characters fit: with a 16-digit address the rest of the line takes 56 of its 128,
  // and a longer name would cut off the closing newline.
  const char* text;
};

// The system's own names for its exception codes, and the one code of our own
// making: what an uncaught C++ exception is reported as.
const ExceptionName EXCEPTION_NAMES[] = {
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
    {CXX_EXCEPTION_CODE, "C++ exception"},
};

}  // namespace

const char* exception_name(uint32_t code) {
  // The first match wins, so a second row for the same code would never be reached.
  for (const ExceptionName& row : EXCEPTION_NAMES) {
    if (row.code == code) return row.text;
  }
  // Code 0, given for a signal outside the handled five, ends here.
  return "Unknown exception";
}

}  // namespace crash
