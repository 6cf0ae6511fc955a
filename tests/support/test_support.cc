#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  // Tests take write permission away from directories; give it back first. Only a
  // directory gets the chmod: the walk does not follow links (FTW_PHYS), but chmod
  // would, and a link to /dev/null must not change /dev/null.
  if (type == FTW_D || type == FTW_DP || type == FTW_DNR) chmod(path, 0700);
  return remove(path);
}

// Gives write and search permission back to root and every directory below it,
// before the walk that removes them; links are looked at, never followed.
void make_writable(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  chmod(root.c_str(), 0700);
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    make_writable(root + "/" + d->d_name);
  }
  closedir(dir);
}

}  // namespace

bool wait_until(pid_t pid, double seconds, int* wstatus, long* peak_kib) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  // Short naps at first, as most children end within milliseconds; longer ones
  // later, so that a slow child costs little processor time.
  std::chrono::microseconds nap(100);
  for (;;) {
    struct rusage usage;
    const pid_t done = wait4(pid, wstatus, WNOHANG, &usage);
    if (done == pid) {
      if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
      return true;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(20000));
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnvole-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = buffer.data();
}

TempDir::~TempDir() {
  make_writable(path);
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {

// Makes every later openat2 of this process and what it execs fail with ENOSYS,
// as on a kernel before it, by a seccomp filter; any other call goes on.
bool refuse_openat2() {
#if defined(__x86_64__)
  constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  TempDir capture;
  std::string out_path = capture / "stdout";
  std::string err_path = capture / "stderr";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own, which a kill at the time limit ends together with any
    // process the child started.
    setpgid(0, 0);
    // Only the copies on 0, 1 and 2 reach the program: a descriptor left over, from
    // here or from whatever started the test, would hide which one its first open
    // is given. The three are opened close-on-exec, and all others closed below.
    int input = -1;
    if (options.stdin_path.empty()) {
      input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (!options.stdin_through_pipe) {
      input = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) _exit(125);
      const pid_t writer = fork();
      if (writer < 0) _exit(125);
      if (writer == 0) {
        // The writer stays in the child's group, so a kill at the time limit ends
        // it too; a reader that stops early ends it with SIGPIPE.
        close(ends[0]);
        const int from = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0) _exit(125);
        char buffer[65536];
        for (;;) {
          const ssize_t got = read(from, buffer, sizeof buffer);
          if (got <= 0) _exit(got == 0 ? 0 : 125);
          for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(ends[1], buffer + done, static_cast<size_t>(got - done));
            if (put <= 0) _exit(125);
            done += put;
          }
        }
      }
      close(ends[1]);
      input = ends[0];
    }
    const int standard[3] = {
        input, open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
        open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    for (int fd = 0; fd <= 2; ++fd) {
      if (standard[fd] < 0) _exit(120);
      const bool closed =
          std::find(options.closed_descriptors.begin(), options.closed_descriptors.end(), fd) !=
          options.closed_descriptors.end();
      // dup2 onto itself keeps close-on-exec set, which then closes it at the exec.
      if (standard[fd] == fd) {
        if (!closed) fcntl(fd, F_SETFD, 0);
      } else if (closed) {
        close(fd);
      } else if (dup2(standard[fd], fd) != fd) {
        _exit(120);
      }
    }
    if (close_range(3, ~0U, 0) != 0) {
      for (long fd = 3, limit = sysconf(_SC_OPEN_MAX); fd < limit; ++fd)
        close(static_cast<int>(fd));
    }
    if (options.uid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0)) {
      _exit(124);
    }
    // Out of the test's group, the child would outlive a test killed from outside;
    // this dies with it. Set after the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(121);
    for (const std::string& setting : options.environment) putenv(strdup(setting.c_str()));
    if (options.address_space_limit > 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_limit);
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(122);
    }
    if (options.stack_limit > 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.stack_limit);
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(122);
    }
    if (options.file_size_limit > 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
    }
    // An ignored signal stays ignored across exec: a test process that ignores one,
    // as the program's own start-up steps linked into a test do with SIGXFSZ, would
    // otherwise pass that on and hide what the program does without it.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      signal(signal_number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (options.without_openat2 && !refuse_openat2()) _exit(124);
    execv(program.c_str(), argv.data());
    _exit(123);
  }
  // Also here, so that the group exists before the kill below whichever process
  // runs first.
  setpgid(pid, pid);
  RunResult result;
  int wstatus = 0;
  if (!wait_until(pid, options.timeout_seconds, &wstatus, &result.peak_kib)) {
    // The child is not reaped yet, so its id still names its group.
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.timed_out = true;
    std::fprintf(stderr, "run_program: %s ran past its limit of %d s and was killed\n",
                 program.c_str(), options.timeout_seconds);
  }
  if (WIFEXITED(wstatus) && !result.timed_out) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string tarnvole_binary() {
  const char* override_path = std::getenv("TARNVOLE_BINARY");
  return override_path && *override_path ? override_path : TARNVOLE_BINARY_PATH;
}

RunResult run_tarnvole(const std::string& directory, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tarnvole"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.directory = directory;
  return run_program(tarnvole_binary(), argv, options);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("could not write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

void list_into(const std::string& root, const std::string& relative,
               const std::set<std::string>& skip, std::map<std::string, std::string>* tree) {
  std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    std::string name = relative.empty() ? d->d_name : relative + "/" + d->d_name;
    if (skip.count(name) != 0) continue;
    if (is_directory(root + "/" + name)) {
      (*tree)[name + "/"] = "";
      list_into(root, name, skip, tree);
    } else {
      (*tree)[name] = read_file(root + "/" + name);
    }
  }
  closedir(dir);
}

}  // namespace

std::map<std::string, std::string> list_tree(const std::string& root,
                                             const std::set<std::string>& skip) {
  std::map<std::string, std::string> tree;
  list_into(root, "", skip, &tree);
  return tree;
}

}  // namespace testing_support
