// Real faults in child processes, each of which must end with the one crash line on
// stderr (redirected to a file) and status 254: first in crash_child, which starts
// up as the program does, then in the tarnvole binary itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef UNDER_ADDRESS_SANITIZER
#define UNDER_ADDRESS_SANITIZER 0
#endif

namespace {

using testing_support::RunResult;

struct Report {
  bool well_formed = false;
  uint32_t code = 0;
  uint64_t address = 0;
  std::string name;
};

// The run of upper-case hex digits at text[*at], stepped over; its value in *value.
size_t read_hex(const std::string& text, size_t* at, uint64_t* value) {
  size_t digits = 0;
  *value = 0;
  for (; *at < text.size(); ++*at, ++digits) {
    const char c = text[*at];
    if (c >= '0' && c <= '9') {
      *value = *value * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      *value = *value * 16 + static_cast<uint64_t>(c - 'A' + 10);
    } else {
      break;
    }
  }
  return digits;
}

bool skip(const std::string& text, size_t* at, const std::string& expected) {
  if (text.compare(*at, expected.size(), expected) != 0) return false;
  *at += expected.size();
  return true;
}

// Reads the crash line, which must be all that stderr holds: code and address as
// 0x and upper-case hex digits, eight of them, or sixteen for an address that does
// not fit in 32 bits.
Report parse_report(const std::string& err) {
  Report report;
  size_t at = 0;
  uint64_t code = 0;
  if (!skip(err, &at, "Unhandled exception 0x") || read_hex(err, &at, &code) != 8) return report;
  if (!skip(err, &at, " at 0x")) return report;
  const size_t address_digits = read_hex(err, &at, &report.address);
  if (address_digits != (report.address > 0xFFFFFFFF ? 16u : 8u)) return report;
  if (!skip(err, &at, " (")) return report;
  const size_t name_end = err.find(')', at);
  if (name_end == std::string::npos || err.compare(name_end, std::string::npos, ")\n") != 0) {
    return report;
  }
  report.code = static_cast<uint32_t>(code);
  report.name = err.substr(at, name_end - at);
  report.well_formed = !report.name.empty();
  return report;
}

// The site that crash_child printed before faulting, or 0.
uint64_t printed_site(const std::string& out) {
  unsigned long long site = 0;
  return std::sscanf(out.c_str(), "site %llx", &site) == 1 ? site : 0;
}

RunResult run_child(const std::string& fault, const std::string& scratch) {
  return testing_support::run_program(CRASH_CHILD_PATH, {"crash_child", fault, scratch});
}

enum class Place {
  EXACTLY_AT_SITE,     // the printed site is the instruction that raised the fault
  INSIDE_THE_ROUTINE,  // somewhere in the small routine that starts at the site
  ANYWHERE,            // in the run-time, where the child cannot name the place
};

struct FaultCase {
  const char* fault;
  uint32_t code;
  const char* name;
  Place place;
  bool needs_x86_64;
  // Under AddressSanitizer, operator new reports a failed allocation itself and
  // never throws, so there is no exception for the reporter to see.
  bool needs_plain_allocator;
};

const FaultCase FAULTS[] = {
    {"null-write", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", Place::INSIDE_THE_ROUTINE, false,
     false},
    {"divide-by-zero", 0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", Place::INSIDE_THE_ROUTINE, false,
     false},
    {"stack-overflow", 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", Place::INSIDE_THE_ROUTINE, false,
     false},
    {"uncaught-exception", 0xE06D7363, "C++ exception", Place::INSIDE_THE_ROUTINE, false, false},
    {"failed-allocation", 0xE06D7363, "C++ exception", Place::ANYWHERE, false, true},
    {"breakpoint", 0x80000003, "EXCEPTION_BREAKPOINT", Place::EXACTLY_AT_SITE, true, false},
    {"single-step", 0x80000004, "EXCEPTION_SINGLE_STEP", Place::EXACTLY_AT_SITE, true, false},
    {"illegal-instruction", 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", Place::EXACTLY_AT_SITE,
     true, false},
    {"privileged-instruction", 0xC0000096, "EXCEPTION_PRIV_INSTRUCTION", Place::EXACTLY_AT_SITE,
     true, false},
    {"misaligned", 0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT", Place::EXACTLY_AT_SITE, true,
     false},
    {"bus-error", 0xC0000006, "EXCEPTION_IN_PAGE_ERROR", Place::EXACTLY_AT_SITE, true, false},
};

#if defined(__x86_64__)
const bool ON_X86_64 = true;
#else
const bool ON_X86_64 = false;
#endif

TEST(CrashChild, EachFaultIsReportedWithItsCodeAndPlace) {
  for (const FaultCase& c : FAULTS) {
    SCOPED_TRACE(c.fault);
    if (c.needs_x86_64 && !ON_X86_64) continue;
    if (c.needs_plain_allocator && UNDER_ADDRESS_SANITIZER) continue;
    testing_support::TempDir dir;
    RunResult run = run_child(c.fault, dir / "scratch");
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 254);
    Report report = parse_report(run.err);
    ASSERT_TRUE(report.well_formed) << run.err;
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.name, c.name);

    const uint64_t site = printed_site(run.out);
    switch (c.place) {
      case Place::EXACTLY_AT_SITE:
        EXPECT_EQ(report.address, site) << run.out;
        break;
      case Place::INSIDE_THE_ROUTINE:
        ASSERT_NE(site, 0u) << run.out;
        EXPECT_GE(report.address, site) << run.out;
        EXPECT_LT(report.address, site + 256) << run.out;
        break;
      case Place::ANYWHERE:
        EXPECT_NE(report.address, 0u);
        break;
    }
  }
  if (UNDER_ADDRESS_SANITIZER) {
    std::printf("failed-allocation skipped: the sanitizer's operator new never throws\n");
  }
}

TEST(CrashChild, NoAtExitHandlerRunsAfterAReport) {
  testing_support::TempDir dir;
  const std::string marker = dir / "marker";
  // The handler does run when the child ends normally, so its absence below means
  // something.
  RunResult normal = run_child("exit-normally", marker);
  EXPECT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(testing_support::read_file(marker), "at-exit handler ran\n");
  ASSERT_EQ(unlink(marker.c_str()), 0);

  RunResult crashed = run_child("null-write-after-atexit", marker);
  EXPECT_EQ(crashed.status, 254);
  Report report = parse_report(crashed.err);
  EXPECT_TRUE(report.well_formed) << crashed.err;
  EXPECT_EQ(report.code, 0xC0000005u);
  EXPECT_FALSE(testing_support::exists(marker));
}

// A valid archive whose one entry, 64 MiB stored raw, needs a buffer that an
// address-space limit of 48 MiB cannot give, while the program itself starts well
// within it. The failed allocation throws, nothing catches it, and the reporter
// installed before main turns it into the line.
TEST(TarnvoleCrash, AFailedAllocationForALargeEntryIsReportedAsACxxException) {
  if (UNDER_ADDRESS_SANITIZER) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory, so the program "
                    "cannot start under an address-space limit; and its operator new reports "
                    "a failed allocation itself instead of throwing";
  }
  testing_support::TempDir dir;
  const uint32_t entry_size = 64 << 20;
  ypf::ArchiveSpec archive;
  archive.entries.push_back(ypf::raw_entry("large.bin", std::string(entry_size, 'x')));
  testing_support::write_file(dir / "large.ypf", ypf::build_archive(archive));

  // Without a limit the archive extracts, so what follows is the limit's doing.
  {
    testing_support::TempDir out;
    RunResult run = testing_support::run_tarnvole(out.path, {dir / "large.ypf"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat((out / "large.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), entry_size);
  }

  testing_support::TempDir out;
  testing_support::RunOptions options;
  options.directory = out.path;
  options.address_space_limit = 48L << 20;
  RunResult run = testing_support::run_program(testing_support::tarnvole_binary(),
                                               {"tarnvole", dir / "large.ypf"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, "");
  Report report = parse_report(run.err);
  ASSERT_TRUE(report.well_formed) << run.err;
  EXPECT_EQ(report.code, 0xE06D7363u);
  EXPECT_EQ(report.name, "C++ exception");
  EXPECT_NE(report.address, 0u) << "the throw's frame was not found";
  EXPECT_FALSE(testing_support::exists(out / "large.bin"));
}

// A started tarnvole, killed and reaped on the way out unless it was reaped already,
// so that a failed check leaves no process waiting on a FIFO forever.
struct StartedTarnvole {
  pid_t pid = -1;
  StartedTarnvole(const std::string& path, const std::string& err_path) {
    pid = fork();
    if (pid == 0) {
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0) _exit(120);
      dup2(err, 2);
      const std::string binary = testing_support::tarnvole_binary();
      execl(binary.c_str(), "tarnvole", path.c_str(), static_cast<char*>(nullptr));
      _exit(123);
    }
  }
  ~StartedTarnvole() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Waits for the process to end and returns its wait status. One that is still
  // running after ten seconds will not end by itself: it is killed, and the test
  // fails instead of waiting for ever.
  int wait() {
    int wstatus = 0;
    if (!testing_support::wait_until(pid, 10, &wstatus)) {
      ADD_FAILURE() << "tarnvole was still running 10 s after the signal";
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    return wstatus;
  }
};

// The system call that /proc shows the process blocked in, or -1 when it is running
// or /proc does not say.
long blocked_system_call(pid_t pid) {
  const std::string calls = testing_support::read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (calls.empty() || calls[0] < '0' || calls[0] > '9') return -1;
  return std::strtol(calls.c_str(), nullptr, 10);
}

// tarnvole waits in main to open a FIFO that no one writes; each of the five fatal
// signals sent to it then must reach the reporter, not the default action. This runs
// in every build, the sanitizer build included, and shows that the reporter is in
// force in the shipped binary: start-up steps from a library that nothing refers to
// would have been dropped by the linker.
TEST(TarnvoleCrash, EachFatalSignalReachesTheReporterInTheRealBinary) {
  if (testing_support::read_file("/proc/self/syscall").empty()) {
    GTEST_SKIP() << "/proc does not show which system call a process is blocked in";
  }
  struct SignalCase {
    int signal_number;
    uint32_t code;
    const char* name;
  };
  const SignalCase cases[] = {
      {SIGSEGV, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {SIGBUS, 0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
      {SIGFPE, 0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
      {SIGILL, 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {SIGTRAP, 0x80000003, "EXCEPTION_BREAKPOINT"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string fifo = dir / "never-written.ypf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    StartedTarnvole tarnvole(fifo, dir / "stderr");
    ASSERT_GT(tarnvole.pid, 0);

    // Only opening the FIFO blocks for long, so several looks in a row that find the
    // process in openat mean that main has reached it.
    int looks_in_open = 0;
    for (int attempt = 0; attempt < 1000 && looks_in_open < 5; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      looks_in_open = blocked_system_call(tarnvole.pid) == SYS_openat ? looks_in_open + 1 : 0;
    }
    ASSERT_EQ(looks_in_open, 5) << "tarnvole never blocked opening the FIFO";

    ASSERT_EQ(kill(tarnvole.pid, c.signal_number), 0);
    const int wstatus = tarnvole.wait();
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 254);
    const std::string err = testing_support::read_file(dir / "stderr");
    Report report = parse_report(err);
    ASSERT_TRUE(report.well_formed) << err;
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.name, c.name);
    // Where the signal found it: inside the C library's open, never 0.
    EXPECT_NE(report.address, 0u);
  }
}

}  // namespace
