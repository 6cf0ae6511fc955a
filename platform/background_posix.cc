#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/background.h"

namespace platform {

bool start_in_background(BackgroundStart* start) {
  // The pipe's ends are closed on exec, so that a helper the service runs (as
  // libfuse runs fusermount3) keeps no end open and the starter still sees an end.
  int ends[2];
  std::fflush(stdout);
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    errno = error;
    return false;
  }
  if (child == 0) {
    close(ends[0]);
    setsid();
    start->in_service = true;
    start->service.ready = ends[1];
    return true;
  }
  close(ends[1]);
  start->in_service = false;
  char byte = 0;
  ssize_t got = 0;
  do {
    got = read(ends[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  close(ends[0]);
  if (got == 1) {
    start->outcome = ServiceOutcome::READY;
    return true;
  }
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    start->outcome = ServiceOutcome::EXITED;
    start->exit_status = WEXITSTATUS(wstatus);
  } else {
    start->outcome = ServiceOutcome::KILLED;
  }
  return true;
}

void announce_ready(BackgroundService* service) {
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  if (chdir("/") != 0) {
    // Nothing needs the working directory; it is let go only so that it can be
    // unmounted.
  }
  if (service->ready < 0) return;
  const char byte = 0;
  if (write(service->ready, &byte, 1) != 1) {
    // The starter is gone: the service serves on all the same.
  }
  close(service->ready);
  service->ready = -1;
}

void open_system_log(const char* name) { openlog(name, LOG_PID, LOG_USER); }

void log_error(const std::string& line) { syslog(LOG_ERR, "%s", line.c_str()); }

}  // namespace platform
