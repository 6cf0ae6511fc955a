// Runs a program with its stderr on a pseudo-terminal, as a user's shell would,
// and its stdout on a pipe that the test may leave unread for a while: a child
// that prints more than the pipe holds then waits, which makes a run as long as
// the test wants without depending on the machine's speed.
#ifndef TARNVOLE_TESTS_YPF_TERMINAL_H_
#define TARNVOLE_TESTS_YPF_TERMINAL_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ypf {

struct TerminalOptions {
  std::string directory;  // the child's working directory
  // false: stderr goes to a file instead.
  bool stderr_on_terminal = true;
  // true: stdin is the terminal too, as in a shell where no input was redirected;
  // false: stdin reads /dev/null.
  bool stdin_on_terminal = false;
  // The stdout pipe, of 4 KiB, is left unread this long after the start.
  double hold_stdout_seconds = 0;
  // The child is stopped with SIGSTOP this long after the start, for stop_for_seconds.
  double stop_after_seconds = 0;
  double stop_for_seconds = 0;
  // When set, the child is stopped instead the first time this is true, checked
  // every millisecond with what the terminal has received so far.
  std::function<bool(const std::string& terminal)> stop_when;
  // While the child is stopped, the terminal is made this many columns wide, once
  // all the child wrote before the stop has been read; 0: left as it is.
  unsigned short resize_columns = 0;
  // Past this, the child is killed and the run reported as timed out.
  double timeout_seconds = 30;
};

struct TerminalRun {
  int status = -1;                        // the exit status, or -1
  bool timed_out = false;                 // killed for running past the time limit
  std::string terminal;                   // every byte the child wrote on the terminal, as written
  std::string out;                        // what it wrote on stdout
  std::string err;                        // what it wrote on stderr when that was a file
  double seconds = 0;                     // from the start to the child's end
  double first_terminal_byte = -1;        // seconds from the start to the first byte there
  bool running_when_stopped = false;      // the stop found the child still at work
  size_t resized_at = std::string::npos;  // bytes of terminal written before the resize
};

// args[0] is argv[0]. The terminal is raw (no output processing, so "\n" stays
// "\n") and 120 columns wide, unless resize_columns says otherwise.
TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const TerminalOptions& options);

}  // namespace ypf

#endif  // TARNVOLE_TESTS_YPF_TERMINAL_H_
