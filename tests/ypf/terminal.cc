/*
 * Starts a program under a new pseudo-terminal and gathers what it writes there, on a stdout pipe
 * and, if asked, in a stderr file. The child rearranges its descriptors between the fork and
 * execv, while the parent runs one polling loop that reads, stops, resizes, resumes and reaps it.
 * The loop ends once both streams are at their end and the child is reaped, or at the time limit.
 */
#include "tests/ypf/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace ypf {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads what is there; false at the end or on an error other than a retry.
bool drain(int fd, std::string* into) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }
  // A terminal whose other side has all been closed reads as EIO.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const TerminalOptions& options) {
  testing_support::TempDir capture;
  const std::string err_path = capture / "stderr";
  int out_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  fcntl(out_pipe[0], F_SETPIPE_SZ, 4096);
  struct termios mode;
  std::memset(&mode, 0, sizeof mode);
  cfmakeraw(&mode);
  struct winsize size;
  std::memset(&size, 0, sizeof size);
  size.ws_row = 24;
  size.ws_col = 120;
  int master = -1;
  const Clock::time_point start = Clock::now();
  // forkpty puts the terminal on the child's descriptors 0, 1 and 2; the child then replaces those
  // meant to go elsewhere.
  pid_t pid = forkpty(&master, nullptr, &mode, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (!options.stdin_on_terminal) {
      int in = open("/dev/null", O_RDONLY);
      // The setup failures exit with 120, 121 or 123, which reach the test as run.status.
      if (in < 0) _exit(120);
      dup2(in, 0);
    }
    if (!options.stderr_on_terminal) {
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0) _exit(120);
      dup2(err, 2);
    }
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(121);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(123);
  }
  // While the parent held this write end, the pipe would never read as ended and the loop would
  // run to the time limit.
  close(out_pipe[1]);
  TerminalRun run;
  bool terminal_open = true;
  bool out_open = true;
  bool ended = false;
  bool stopped = false;
  bool resumed = false;
  double stopped_at = 0;
  int wstatus = 0;
  while (terminal_open || out_open || !ended) {
    const double now = since(start);
    if (now > options.timeout_seconds) {
      kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    const bool stop_now =
        options.stop_when ? options.stop_when(run.terminal) : now >= options.stop_after_seconds;
    if (options.stop_for_seconds > 0 && !stopped && stop_now) {
      stopped = true;
      stopped_at = now;
      // A result of 0 means still running. If the child has ended, this call reaps it and fills
      // wstatus, so the else branch below must record the end.
      run.running_when_stopped = !ended && waitpid(pid, &wstatus, WNOHANG) == 0;
      if (run.running_when_stopped) {
        kill(pid, SIGSTOP);
        // Stopped for sure before anything is read or resized.
        siginfo_t info;
        // WNOWAIT leaves an exit unreaped, so if the child ended before the stop took hold, the
        // waitpid below still gets its status.
        waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT);
        if (options.resize_columns > 0) {
          while (terminal_open) {
            struct pollfd ready = {master, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0) break;
            terminal_open = drain(master, &run.terminal);
          }
          run.resized_at = run.terminal.size();
          struct winsize narrow;
          std::memset(&narrow, 0, sizeof narrow);
          narrow.ws_row = 24;
          narrow.ws_col = options.resize_columns;
          ioctl(master, TIOCSWINSZ, &narrow);
        }
      } else if (!ended) {
        ended = true;
        run.seconds = since(start);
      }
    }
    if (run.running_when_stopped && !resumed && now >= stopped_at + options.stop_for_seconds) {
      resumed = true;
      kill(pid, SIGCONT);
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    // A stream at its end is left out, or poll would return at once on every pass.
    if (terminal_open) fds[count++] = {master, POLLIN, 0};
    // An unread pipe still counts as open: with a hold of 1 s, a child that ends at 0.1 s keeps
    // the loop going until 1 s, though run.seconds stays near 0.1.
    const bool read_out = out_open && now >= options.hold_stdout_seconds;
    if (read_out) fds[count++] = {out_pipe[0], POLLIN, 0};
    // The short timeout keeps the clock and the child's state checked even when nothing is
    // written.
    poll(fds, count, options.stop_when && !stopped ? 1 : 20);
    for (nfds_t i = 0; i < count; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (fds[i].fd == master) {
        // Sizes are compared because drain also returns true for a retry that read nothing.
        const size_t before = run.terminal.size();
        terminal_open = drain(master, &run.terminal);
        if (run.terminal.size() > before && run.first_terminal_byte < 0) {
          run.first_terminal_byte = since(start);
        }
      } else {
        out_open = drain(out_pipe[0], &run.out);
      }
    }
    if (!ended && waitpid(pid, &wstatus, WNOHANG) == pid) {
      ended = true;
      run.seconds = since(start);
    }
  }
  // Only the time limit leads here with the child unreaped; SIGKILL ends even a stopped child, so
  // this wait returns.
  if (!ended) waitpid(pid, &wstatus, 0);
  // A child ended by a signal leaves status at -1.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  close(master);
  close(out_pipe[0]);
  if (!options.stderr_on_terminal) run.err = testing_support::read_file(err_path);
  return run;
}

}  // namespace ypf
