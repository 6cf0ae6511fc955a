// The child processes that tests start: each one is killed, with whatever it
// started, once it runs past its time limit, and the run says so; each starts
// with only the standard descriptors that the test leaves open and with no signal
// ignored or blocked.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {
namespace {

// Whether the process has ended: gone, or a zombie that no one has reaped yet.
bool has_ended(long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

TEST(RunProgram, AChildPastItsTimeLimitIsKilledWithWhatItStarted) {
  struct Case {
    const char* what;
    const char* script;  // for /bin/sh -c; prints the id of a process it started, or 0
    int timeout_seconds;
    bool timed_out;
    int status;
  };
  const std::vector<Case> cases = {
      {"a child that ends within its limit", "echo 0; exit 7", 5, false, 7},
      {"a child that never ends", "echo 0; exec sleep 600", 1, true, -1},
      {"a child that waits for a grandchild that never ends", "sleep 600 & echo $!; wait", 1, true,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.timeout_seconds = c.timeout_seconds;
    const auto start = std::chrono::steady_clock::now();
    RunResult run = run_program("/bin/sh", {"sh", "-c", c.script}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.timed_out, c.timed_out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.signal, c.timed_out ? SIGKILL : 0);
    EXPECT_LT(took, std::chrono::seconds(c.timeout_seconds + 3));
    const long left_running = std::strtol(run.out.c_str(), nullptr, 10);
    if (left_running > 0) {
      // Killed processes are reaped by whoever adopted them, which may take a moment.
      bool ended = false;
      for (int look = 0; look < 300 && !ended; ++look) {
        ended = has_ended(left_running);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(ended) << "process " << left_running << " still runs";
      if (!ended) kill(static_cast<pid_t>(left_running), SIGKILL);
    }
  }
}

// The lines of text, each without its newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// readlink names what each of its descriptors 0 to 5 refers to, skipping those
// that are not open: stdin is /dev/null, stdout and stderr the capture files, and
// nothing else is open; a closed one is not.
TEST(RunProgram, AChildHasOnlyTheStandardDescriptorsOpenLessThoseClosed) {
  struct Case {
    std::vector<int> closed;
    std::vector<std::string> shown;  // the end of each line readlink prints
  };
  const std::vector<Case> cases = {
      {{}, {"/dev/null", "/stdout", "/stderr"}},
      {{2}, {"/dev/null", "/stdout"}},
      {{0}, {"/stdout", "/stderr"}},
      {{0, 2}, {"/stdout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.back());
    RunOptions options;
    options.closed_descriptors = c.closed;
    std::vector<std::string> args = {"readlink"};
    for (int fd = 0; fd <= 5; ++fd) args.push_back("/proc/self/fd/" + std::to_string(fd));
    RunResult run = run_program("/bin/readlink", args, options);
    EXPECT_EQ(run.status, 1);  // for the descriptors that are not open
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), c.shown.size()) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(ends_with(lines[i], c.shown[i])) << lines[i];
    }
  }
}

// What the test process ignores or blocks, the child does not.
TEST(RunProgram, AChildStartsWithEverySignalAtItsDefaultActionAndUnblocked) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_action;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action), 0);
  sigset_t usr1, saved_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask), 0);
  RunResult run = run_program("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGXFSZ, &saved_action, nullptr);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace testing_support
