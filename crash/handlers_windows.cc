// The crash reporter on Windows: the process's top-level exception filter, which
// the system calls with the exception's code and address whenever an exception
// has found no handler, and a terminate handler for the C++ exceptions that
// nothing caught, which the C++ run-time ends itself rather than leave to the
// system.
#include <io.h>
#include <unwind.h>
#include <windows.h>

#include <cstdint>
#include <exception>

#include "crash/exception_name.h"
#include "crash/reporter.h"

// The C++ run-time's routines that raise an exception.
extern "C" void __cxa_throw(void*, void*, void (*)(void*));
extern "C" void __cxa_rethrow();

namespace crash {

namespace {

// Writes the line with one call on the handle behind descriptor 2, which takes no
// lock of the run-time's (a fault inside a write that holds one would wait for it
// forever), and ends the process at once: nothing at exit runs, and no library's
// detach routine, with status -2, 0xFFFFFFFE to the system.
[[noreturn]] void report_and_exit(uint32_t code, uint64_t address) {
  char line[REPORT_LINE_CAPACITY];
  const size_t length = format_report_line(code, address, line);
  HANDLE error = reinterpret_cast<HANDLE>(_get_osfhandle(2));
  if (error == INVALID_HANDLE_VALUE || error == nullptr) error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  WriteFile(error, line, static_cast<DWORD>(length), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(-2));
  for (;;) {
  }
}

LONG WINAPI report_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  report_and_exit(record->ExceptionCode, reinterpret_cast<uintptr_t>(record->ExceptionAddress));
}

// How far past its start a return address inside one of the raising routines may
// lie: each is a few calls long. With no symbol table at run time, a frame is
// known as theirs by its address alone.
constexpr uintptr_t RAISING_ROUTINE_SPAN = 512;

bool inside_raising_routine(uintptr_t address) {
  const uintptr_t starts[] = {reinterpret_cast<uintptr_t>(&__cxa_throw),
                              reinterpret_cast<uintptr_t>(&__cxa_rethrow)};
  for (uintptr_t start : starts) {
    if (address >= start && address - start < RAISING_ROUTINE_SPAN) return true;
  }
  return false;
}

struct ThrowSearch {
  bool inside_throw = false;
  uint64_t address = 0;
};

_Unwind_Reason_Code visit_frame(_Unwind_Context* context, void* argument) {
  ThrowSearch* search = static_cast<ThrowSearch*>(argument);
  int before_instruction = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  // The byte before a return address is inside the call, even when the call
  // never returns and is the caller's last instruction.
  const uintptr_t inside = before_instruction ? ip : ip - 1;
  if (inside_raising_routine(inside)) {
    search->inside_throw = true;
  } else if (search->inside_throw) {
    search->address = inside;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

}  // namespace

// The unwinder calls std::terminate when its search finds no handler, before it
// unwinds anything, so the frame that threw is still on the stack.
void report_uncaught_exception() {
  ThrowSearch search;
  _Unwind_Backtrace(visit_frame, &search);
  report_and_exit(CXX_EXCEPTION_CODE, search.address);
}

bool install_crash_reporter() {
  bool installed = true;
  // The filter of a stack overflow runs on what is left of the thread's stack;
  // this keeps 64 KiB of it for the filter, far more than it needs.
  ULONG guarantee = 64 * 1024;
  if (!SetThreadStackGuarantee(&guarantee)) installed = false;
  SetUnhandledExceptionFilter(report_unhandled_exception);
  // No dialog box asks the user about a crash: the line on stderr is the report.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  std::set_terminate(report_uncaught_exception);
  return installed;
}

}  // namespace crash
