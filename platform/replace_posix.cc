#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/replace.h"

namespace platform {

namespace {

// The longest part of the target's name that a temporary's name repeats, so that
// the temporary's name stays within NAME_MAX.
constexpr size_t NAME_KEPT = 200;
constexpr size_t RANDOM_LETTERS = 6;

std::string temporary_prefix(const std::string& target_name) {
  return "." + target_name.substr(0, NAME_KEPT) + ".ypf-";
}

// The one name that INT, TERM and HUP remove before the process goes on as the
// signal says: the temporary that stands while it is armed. The handlers are in
// place only while it is armed, and hand the signal on to what was there before
// them, so that a program with handlers of its own (Python's, which raises
// KeyboardInterrupt) keeps them. Set only outside the handler, armed last, so
// that the handler never reads a name half written.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t SIGNAL_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];

struct SignalCleanup {
  std::atomic<int> armed{0};
  int directory = -1;
  char name[NAME_MAX + 1] = {};
  // What each signal did before, while installed[k] says the handler stands.
  struct sigaction previous[SIGNAL_COUNT] = {};
  std::atomic<int> installed[SIGNAL_COUNT] = {};
};
SignalCleanup cleanup;

void remove_and_hand_on(int signal_number, siginfo_t* info, void* context) {
  if (cleanup.armed.exchange(0) != 0) unlinkat(cleanup.directory, cleanup.name, 0);
  size_t k = 0;
  while (k < SIGNAL_COUNT && CLEANUP_SIGNALS[k] != signal_number) ++k;
  if (k == SIGNAL_COUNT) return;
  const struct sigaction& before = cleanup.previous[k];
  sigaction(signal_number, &before, nullptr);
  cleanup.installed[k].store(0);
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(signal_number, info, context);
  } else if (before.sa_handler == SIG_DFL) {
    // Ended by the signal itself once the handler returns, so that the caller's
    // shell sees it as such.
    raise(signal_number);
  } else if (before.sa_handler != SIG_IGN) {
    before.sa_handler(signal_number);
  }
}

// Puts the handler in place of what each signal does now, but for a signal
// ignored (nohup's HUP stays ignored).
void install_cleanup_handlers() {
  for (size_t k = 0; k < SIGNAL_COUNT; ++k) {
    if (cleanup.installed[k].load() != 0) continue;
    struct sigaction before = {};
    if (sigaction(CLEANUP_SIGNALS[k], nullptr, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) continue;
    cleanup.previous[k] = before;
    struct sigaction action = {};
    action.sa_sigaction = remove_and_hand_on;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int other : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, other);
    if (sigaction(CLEANUP_SIGNALS[k], &action, nullptr) == 0) cleanup.installed[k].store(1);
  }
}

// Gives each signal back what it did before the handler.
void remove_cleanup_handlers() {
  for (size_t k = 0; k < SIGNAL_COUNT; ++k) {
    if (cleanup.installed[k].exchange(0) != 0) {
      sigaction(CLEANUP_SIGNALS[k], &cleanup.previous[k], nullptr);
    }
  }
}

void arm(int directory, const std::string& name) {
  cleanup.armed.store(0);
  cleanup.directory = directory;
  std::snprintf(cleanup.name, sizeof cleanup.name, "%s", name.c_str());
  install_cleanup_handlers();
  cleanup.armed.store(1);
}

void disarm() {
  cleanup.armed.store(0);
  remove_cleanup_handlers();
}

// A fresh temporary name for the target: its own process's number, so that a
// later run can tell a leftover from the temporary of a run still going.
std::string fresh_name(const std::string& target_name) {
  static std::atomic<uint64_t> counter{0};
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                  (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = temporary_prefix(target_name) + std::to_string(getpid()) + "-";
  for (size_t i = 0; i < RANDOM_LETTERS; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    name.push_back(LETTERS[(seed >> 33) % (sizeof LETTERS - 1)]);
  }
  return name;
}

// The number of the process that made a temporary of this name, 0 for none.
long maker_of(const std::string& target_name, const std::string& name) {
  const std::string prefix = temporary_prefix(target_name);
  if (name.size() <= prefix.size() + 1 + RANDOM_LETTERS || name.compare(0, prefix.size(), prefix)) {
    return 0;
  }
  const size_t dash = name.size() - RANDOM_LETTERS - 1;
  if (name[dash] != '-' || dash == prefix.size() || dash - prefix.size() > 9) return 0;
  long pid = 0;
  for (size_t i = prefix.size(); i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  for (size_t i = dash + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
  }
  return pid;
}

// Removes the regular files in directory that an earlier run for the target left,
// whose process is gone; those of a run still going stay.
void remove_leftovers(int directory, const std::string& target_name) {
  const int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    close(listing_fd);
    return;
  }
  while (struct dirent* item = readdir(listing)) {
    const std::string name = item->d_name;
    const long pid = maker_of(target_name, name);
    if (pid == 0 || pid == getpid() || !(kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      continue;
    }
    struct stat st;
    if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(directory, name.c_str(), 0);
    }
  }
  closedir(listing);
}

void split_target(const std::string& path, std::string* directory, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *name = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// The new content of a file in the target's directory: unnamed where the file
// system can, or else under a temporary name that the signals remove.
bool make_content(Replacement* r) {
  r->fd = openat(r->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (r->fd >= 0) return true;
  // Older kernels and some file systems lack O_TMPFILE; they say so in one of
  // these ways. Any other error (no permission, no room) stays.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = fresh_name(r->name);
    arm(r->directory, name);
    r->fd = openat(r->directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666);
    if (r->fd >= 0) {
      r->temporary = name;
      return true;
    }
    disarm();
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the unnamed content a temporary name in the target's directory, armed
// for the signals, since a link cannot take the place of an existing name.
bool name_content(Replacement* r) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = fresh_name(r->name);
    arm(r->directory, name);
    // Linking a descriptor itself needs CAP_DAC_READ_SEARCH; its /proc entry
    // does not.
    if (linkat(r->fd, "", r->directory, name.c_str(), AT_EMPTY_PATH) == 0) {
      r->temporary = name;
      return true;
    }
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", r->fd);
    if (linkat(AT_FDCWD, proc_path, r->directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      r->temporary = name;
      return true;
    }
    disarm();
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

Replacement::~Replacement() { cancel_replacement(this); }

bool begin_replacement(const std::string& given, Replacement* r) {
  if (given == "-") {
    if (isatty(1)) {
      errno = ENOTTY;
      return false;
    }
    r->kind = TargetKind::STREAM;
    struct stat st;
    if (fstat(1, &st) == 0 && S_ISREG(st.st_mode)) {
      r->device = static_cast<uint64_t>(st.st_dev);
      r->inode = static_cast<uint64_t>(st.st_ino);
    }
    r->stream = fcntl(1, F_DUPFD_CLOEXEC, 0);
    if (r->stream < 0) return false;
  } else {
    std::string path = given;
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && S_ISLNK(st.st_mode)) {
      // Followed to the file it names, which is replaced; the link stays.
      char* resolved = realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return false;
      path = resolved;
      std::free(resolved);
      if (lstat(path.c_str(), &st) != 0) return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
      r->kind = TargetKind::STREAM;
      r->stream = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (r->stream < 0) return false;
    } else {
      std::string directory;
      split_target(path, &directory, &r->name);
      if (r->name.empty()) {
        errno = EISDIR;
        return false;
      }
      r->directory = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (r->directory < 0) return false;
      struct stat dir_st;
      if (fstat(r->directory, &dir_st) != 0) return false;
      r->directory_device = static_cast<uint64_t>(dir_st.st_dev);
      r->directory_inode = static_cast<uint64_t>(dir_st.st_ino);
      r->kind = exists ? TargetKind::REGULAR : TargetKind::NEW;
      if (exists) {
        r->mode = static_cast<uint32_t>(st.st_mode & 07777);
        r->owner = static_cast<uint32_t>(st.st_uid);
        r->group = static_cast<uint32_t>(st.st_gid);
        r->device = static_cast<uint64_t>(st.st_dev);
        r->inode = static_cast<uint64_t>(st.st_ino);
      }
      remove_leftovers(r->directory, r->name);
      return make_content(r);
    }
  }
  // A stream's archive is made whole first, since its table comes before its data.
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  r->fd = create_unnamed_file(directory);
  return r->fd >= 0;
}

bool finish_replacement(Replacement* r) {
  if (r->kind == TargetKind::STREAM) {
    if (!copy_file_to_stream(r->fd, r->stream)) return false;
    const int stream = r->stream;
    r->stream = -1;
    return close(stream) == 0;
  }
  if (r->kind == TargetKind::REGULAR) {
    // The owner first: a change of owner clears the set-id bits that the mode
    // then puts back. Only root may give a file away; another user keeps at
    // least the group where it is one of its own.
    if (fchown(r->fd, r->owner, r->group) != 0) fchown(r->fd, static_cast<uid_t>(-1), r->group);
    if (fchmod(r->fd, r->mode) != 0) return false;
  }
  if (!sync_file(r->fd)) return false;
  if (r->temporary.empty() && !name_content(r)) return false;
  if (renameat(r->directory, r->temporary.c_str(), r->directory, r->name.c_str()) != 0) {
    return false;
  }
  disarm();
  r->temporary.clear();
  const int saved = errno;
  const int sync_fd = openat(r->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_fd >= 0) {
    fsync(sync_fd);
    close(sync_fd);
  }
  errno = saved;
  return true;
}

void cancel_replacement(Replacement* r) {
  const int saved = errno;
  if (!r->temporary.empty()) {
    unlinkat(r->directory, r->temporary.c_str(), 0);
    disarm();
    r->temporary.clear();
  }
  for (int* fd : {&r->fd, &r->stream, &r->directory}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  errno = saved;
}

bool is_replacement_temporary(const std::string& target_name, const std::string& name) {
  return maker_of(target_name, name) != 0;
}

}  // namespace platform
