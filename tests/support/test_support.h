// Helpers for tests that run the real tarnvole binary as a user would: a fresh
// temporary directory, a child process with its stderr and stdout captured, and
// small file utilities.
#ifndef TARNVOLE_TESTS_SUPPORT_TEST_SUPPORT_H_
#define TARNVOLE_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A directory made fresh under $TMPDIR (or /tmp), removed with all it holds when
// the object goes out of scope.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct RunResult {
  int status = -1;         // exit status 0-255, or -1 when the child did not exit
  int signal = 0;          // the signal that ended the child, if one did
  bool timed_out = false;  // killed, with SIGKILL, for running past its time limit
  long peak_kib = 0;       // the child's peak resident memory, in KiB (ru_maxrss)
  std::string out;         // what it wrote on stdout
  std::string err;         // what it wrote on stderr
};

struct RunOptions {
  std::string directory;                 // working directory of the child; empty: inherit
  std::vector<std::string> environment;  // extra NAME=VALUE settings
  long address_space_limit = 0;          // RLIMIT_AS in bytes, 0 for none
  // RLIMIT_STACK in bytes, 0 to inherit; also the size of each new thread's stack.
  long stack_limit = 0;
  // RLIMIT_FSIZE in bytes, 0 for none. The child starts with SIGXFSZ at its
  // default action, which ends a process that writes past the limit, so what it
  // does about the signal is its own.
  long file_size_limit = 0;
  // Which of the descriptors 0, 1 and 2 the child starts with closed, instead of
  // stdin on /dev/null and stdout and stderr on files; what is closed captures
  // nothing.
  std::vector<int> closed_descriptors;
  // A file, by absolute path, to be the child's stdin in place of /dev/null; with
  // stdin_through_pipe its bytes come through a pipe instead, written by a process
  // of the child's group, so that the child cannot read them at offsets.
  std::string stdin_path;
  bool stdin_through_pipe = false;
  // Runs the child as this user and group, with no supplementary groups; -1 keeps
  // the caller's. Root ignores file permissions, so tests that need them to hold
  // drop to an unprivileged id; only root can set one.
  int uid = -1;
  // Wall-clock seconds the child may run before it and every process it started
  // are killed, so that a run that hangs fails its test instead of stopping the
  // suite. Ten seconds is far beyond any run's time, the sanitizer build's
  // included; a case that runs for long on purpose raises it.
  int timeout_seconds = 10;
  // Runs the child as on a kernel without openat2: a seccomp filter, installed just
  // before the exec, makes that call fail with ENOSYS, so that the programs' walk
  // of descriptors does all the work. A child where no filter can be installed
  // exits with status 124.
  bool without_openat2 = false;
};

// Runs program with args (args[0] is argv[0]), stdin from /dev/null, stdout and
// stderr each redirected to a file, no other descriptor open and every signal at
// its default action and unblocked, in a process group of its own, and waits for
// it, for at most options.timeout_seconds; past that the whole group is killed.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = RunOptions());

// Waits at most seconds for the child pid to end. True, with it reaped and its wait
// status in *wstatus (and its peak resident memory in KiB in *peak_kib, if given),
// when it ended; false when it still runs at the deadline.
bool wait_until(pid_t pid, double seconds, int* wstatus, long* peak_kib = nullptr);

// Path of the tarnvole binary under test.
std::string tarnvole_binary();

// Runs tarnvole with one argument in the given directory.
RunResult run_tarnvole(const std::string& directory, const std::vector<std::string>& args);

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
bool is_directory(const std::string& path);

// Every path below root, relative to it, each directory with a trailing '/',
// mapped to the file's contents (empty for directories). The relative paths in
// skip are left out, unread.
std::map<std::string, std::string> list_tree(const std::string& root,
                                             const std::set<std::string>& skip = {});

}  // namespace testing_support

#endif  // TARNVOLE_TESTS_SUPPORT_TEST_SUPPORT_H_
