// How many processors a control group's CPU quota allows, read off the text of
// its files, and what a limit on address space leaves for threads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace {

TEST(Cores, AQuotaAllowsItsProcessorsRoundedUp) {
  struct Case {
    const char* cpu_max;
    unsigned cores;
  };
  const Case cases[] = {
      {"200000 100000\n", 2}, {"150000 100000", 2},
      {"100000 100000\n", 1}, {"50000 100000\n", 1},
      {"1 100000\n", 1},      {"6400000 100000\n", 64},
      {"max 100000\n", 0},    {"", 0},
      {"200000\n", 0},        {"0 100000\n", 0},
      {"200000 0\n", 0},      {"-1 100000\n", 0},
      {"2e5 100000\n", 0},    {"200000 100000 7\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::cores_in_quota(c.cpu_max), c.cores) << c.cpu_max;
  }
  // A v1 group gives the quota and the period in two files; -1 is no quota.
  EXPECT_EQ(platform::cores_in_quota("300000\n", "100000\n"), 3u);
  EXPECT_EQ(platform::cores_in_quota("-1\n", "100000\n"), 0u);
}

// Run in a child, since the limit stays with the process that sets it.
TEST(Cores, ALimitOnAddressSpaceAllowsOneThreadPerShareOfIt) {
  struct Case {
    rlim_t limit;
    uint64_t per_thread;
    unsigned threads;
  };
  const Case cases[] = {
      {rlim_t{256} << 20, uint64_t{128} << 20, 2},
      {rlim_t{1} << 30, uint64_t{128} << 20, 8},
      {rlim_t{100} << 20, uint64_t{128} << 20, 1},
      {RLIM_INFINITY, uint64_t{128} << 20, UINT32_MAX},
  };
  for (const Case& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit limit;
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = c.limit;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
      _exit(platform::threads_address_space_allows(c.per_thread) == c.threads ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.limit;
  }
}

}  // namespace
