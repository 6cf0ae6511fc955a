// bench_timed_run: runs one command and reports its wall time, CPU time and peak
// resident memory. The benchmark's script starts every measured program through
// it, because a program's peak resident size includes the process it was started
// from, and this small one adds about a MiB where the script would add its own.
//
//   bench_timed_run REPORT COMMAND [ARG...]   writes "wall_seconds S", "cpu_seconds S",
//                                       "peak_rss_kib K" and "status N" to REPORT
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_timed_run REPORT COMMAND [ARG...]\n");
    return 2;
  }
  FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::fprintf(stderr, "bench_timed_run: cannot write %s (%s)\n", argv[1], std::strerror(errno));
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "bench_timed_run: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench_timed_run: cannot run %s (%s)\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_timed_run: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(report, "wall_seconds %.6f\ncpu_seconds %.6f\npeak_rss_kib %ld\nstatus %d\n",
               wall.count(), cpu, usage.ru_maxrss, code);
  return std::fclose(report) == 0 ? 0 : 2;
}
