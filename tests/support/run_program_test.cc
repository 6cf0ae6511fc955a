// The child processes that tests start: each one is killed, with whatever it
// started, once it runs past its time limit, and the run says so.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace testing_support
