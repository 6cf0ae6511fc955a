// A service started in the background: the starter learns that it is ready, or
// the status it ended with before that, or that a signal ended it; once ready the
// service holds no terminal, no working directory and no session of the
// starter's. Every service here ends itself within its alarm's time.
#include "platform/background.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {
namespace {

// The service's next steps, then its end with _exit.
enum class Then { ANNOUNCE, EXIT_7, EXIT_0, KILLED };

// What the service checks once it has announced that it is ready: 0 when all is
// as promised, else which check failed.
int detached_status() {
  char directory[PATH_MAX];
  if (getcwd(directory, sizeof directory) == nullptr || std::strcmp(directory, "/") != 0) return 1;
  struct stat null;
  if (stat("/dev/null", &null) != 0) return 2;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_rdev != null.st_rdev || !S_ISCHR(st.st_mode)) return 3 + fd;
  }
  if (getsid(0) != getpid()) return 6;
  return 0;
}

// Starts a service that does `then`; returns what the starter saw. A service
// that ended before it was ready the starter has reaped; one that announced it is
// reaped here, with *detached its status.
BackgroundStart start_one(Then then, int* detached) {
  const pid_t test = getpid();
  BackgroundStart start;
  EXPECT_TRUE(start_in_background(&start)) << std::strerror(errno);
  if (start.in_service) {
    alarm(10);
    switch (then) {
      case Then::ANNOUNCE:
        announce_ready(&start.service);
        _exit(detached_status());
      case Then::EXIT_7:
        _exit(7);
      case Then::EXIT_0:
        _exit(0);
      case Then::KILLED:
        raise(SIGKILL);
    }
    _exit(100);
  }
  EXPECT_EQ(getpid(), test);
  *detached = -1;
  if (start.outcome == ServiceOutcome::READY) {
    int wstatus = 0;
    pid_t reaped = 0;
    do {
      reaped = waitpid(-1, &wstatus, 0);
    } while (reaped < 0 && errno == EINTR);
    EXPECT_GT(reaped, 0);
    *detached = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  }
  return start;
}

TEST(Background, TheStarterLearnsWhatBecameOfTheService) {
  struct Case {
    Then then;
    ServiceOutcome outcome;
    int exit_status;  // as the starter saw it, for EXITED
  };
  const Case cases[] = {
      {Then::ANNOUNCE, ServiceOutcome::READY, 0},
      {Then::EXIT_7, ServiceOutcome::EXITED, 7},
      {Then::EXIT_0, ServiceOutcome::EXITED, 0},
      {Then::KILLED, ServiceOutcome::KILLED, 0},
  };
  for (const Case& c : cases) {
    int detached = 0;
    const BackgroundStart start = start_one(c.then, &detached);
    const int k = static_cast<int>(&c - cases);
    EXPECT_FALSE(start.in_service) << k;
    EXPECT_EQ(start.outcome, c.outcome) << k;
    if (c.outcome == ServiceOutcome::EXITED) {
      EXPECT_EQ(start.exit_status, c.exit_status) << k;
    }
    // 0: detached from the terminal, the working directory and the session.
    if (c.outcome == ServiceOutcome::READY) {
      EXPECT_EQ(detached, 0);
    }
  }
}

}  // namespace
}  // namespace platform
