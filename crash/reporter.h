// The crash reporter, the process's handler of last resort. Once installed, a fault
// or a C++ exception that nothing catches ends the process with one line on stderr,
// naming the exception code, the address it was raised at and the code's name, and
// _exit(-2), which runs no at-exit handler. It never resumes the faulting code and
// never calls an earlier handler. The line is formatted here, without the system;
// a fault is caught and the terminate handler installed by crash's one platform
// file: handlers_posix.cc (the fatal signals, on a static alternate signal stack)
// or handlers_windows.cc (the top-level exception filter).
#ifndef TARNVOLE_CRASH_REPORTER_H_
#define TARNVOLE_CRASH_REPORTER_H_

#include <cstddef>
#include <cstdint>

namespace crash {

// Room for the longest line: the fixed text, a 16-digit address and the longest name.
constexpr size_t REPORT_LINE_CAPACITY = 128;

// Writes "Unhandled exception 0x%08X at 0x%08X (%s)\n" for code, address and the
// code's name into line, without a terminating zero, and returns its length. An
// address that does not fit in 32 bits gets 16 digits. Safe in a signal handler.
size_t format_report_line(uint32_t code, uint64_t address, char (&line)[REPORT_LINE_CAPACITY]);

// The std::terminate handler: reports a C++ exception that nothing caught with
// CXX_EXCEPTION_CODE, at the call that threw it where that can be found, else at
// 0, and ends the process. Never returns.
[[noreturn]] void report_uncaught_exception();

// Installs the reporter for the whole process: what catches the faults (on POSIX
// the alternate signal stack and the handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGTRAP, each named with an exception code; on Windows the top-level exception
// filter, with the system's own codes), the line written with one call, and the
// terminate handler. Whatever was installed before is dropped. Returns true when
// every part was installed; a part that fails leaves the others in force.
bool install_crash_reporter();

}  // namespace crash

#endif  // TARNVOLE_CRASH_REPORTER_H_
