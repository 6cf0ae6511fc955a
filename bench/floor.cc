// bench_floor: the least file-system work that extracting a tree takes, to measure
// the extractor against. It reads every regular file below TREE into memory first,
// then, timed, makes the same directories below the working directory, each once,
// and the same files, each with one open, one write and one close.
//
//   bench_floor TREE        run in an empty directory; prints "floor_seconds S", the
//                           timed part, and "load_seconds S", the reading before it,
//                           so that the process's time less the reading can be taken
//                           too, for the start and end of a process that the
//                           extractor pays and the timed part leaves out
//   bench_floor -t T -m MODE TREE
//                           the same on T workers, which claim runs of consecutive
//                           files that share a directory, as ypf's workers do: each
//                           directory is made once, by the first run below it, and
//                           opened once per run; each file is one openat with the
//                           extractor's flags, one write and one close. MODE says
//                           what the workers are: "threads" sharing one descriptor
//                           table, "unshare", threads that each take a table of
//                           their own first (unshare(CLONE_FILES)), or "processes".
//                           Also prints "floor_cpu_seconds S", the CPU time of the
//                           timed part, all workers together
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tools/file_tree.h"

namespace {

struct FloorItem {
  std::string path;  // relative to the tree's root
  bool is_directory;
  std::string data;  // a file's contents, read before the timing starts
};

bool read_whole_file(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) data->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (ok && done < data->size()) {
    ssize_t r = read(fd, &(*data)[done], data->size() - done);
    if (r <= 0) ok = false;
    if (r > 0) done += static_cast<size_t>(r);
  }
  close(fd);
  return ok;
}

// Writes n bytes in as many calls as the system takes (one call writes at most
// about 2 GiB); false with errno set when one fails, EIO when one writes nothing.
bool write_whole(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, data, n);
    if (done <= 0) {
      if (done < 0 && errno == EINTR) continue;
      if (done == 0) errno = EIO;
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// One sequential pass: every directory with one mkdir, every file with one open of
// its whole path, one write and one close.
int run_sequential(const std::vector<FloorItem>& items) {
  for (const FloorItem& item : items) {
    if (item.is_directory) {
      if (mkdir(item.path.c_str(), 0777) != 0) {
        std::fprintf(stderr, "bench_floor: mkdir %s: %s\n", item.path.c_str(),
                     std::strerror(errno));
        return 1;
      }
      continue;
    }
    int fd = open(item.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !write_whole(fd, item.data.data(), item.data.size()) || close(fd) != 0) {
      std::fprintf(stderr, "bench_floor: writing %s: %s\n", item.path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- on T workers

enum class Mode { THREADS, UNSHARE, PROCESSES };

struct FloorDirectory {
  std::string path;
  long parent;  // index of the enclosing directory, or -1 for the root
};

// Consecutive files of one directory, and the directories that this run is the
// first to need, outermost first: it makes them.
struct FloorRun {
  long directory;  // -1: the root
  std::vector<size_t> files;
  std::vector<size_t> makes;
};

struct FloorPlan {
  std::vector<FloorDirectory> directories;
  std::vector<FloorRun> runs;
  std::vector<std::string> leaves;  // each file's name inside its directory
};

// Shared between the workers, in memory that stays shared across fork.
struct Control {
  std::atomic<size_t> next_run;
  std::atomic<unsigned> ready;
  std::atomic<int> error;
};

struct WorkerContext {
  const std::vector<FloorItem>* items;
  const FloorPlan* plan;
  Control* control;
  std::atomic<unsigned char>* made;  // one flag a directory
  double* cpu_seconds;               // one slot a worker
  int root;
  int go;  // read end of the pipe whose closing starts the timed part
  int go_write;
  Mode mode;
};

FloorPlan make_plan(const std::vector<FloorItem>& items) {
  FloorPlan plan;
  std::map<std::string, long> index;
  for (const FloorItem& item : items) {
    if (!item.is_directory) continue;
    const size_t slash = item.path.rfind('/');
    long parent = -1;
    if (slash != std::string::npos) parent = index.at(item.path.substr(0, slash));
    index[item.path] = static_cast<long>(plan.directories.size());
    plan.directories.push_back({item.path, parent});
  }
  std::vector<bool> owned(plan.directories.size(), false);
  auto take = [&](FloorRun* run, long d) {
    std::vector<size_t> chain;
    for (; d >= 0 && !owned[static_cast<size_t>(d)]; d = plan.directories[d].parent) {
      owned[static_cast<size_t>(d)] = true;
      chain.push_back(static_cast<size_t>(d));
    }
    run->makes.insert(run->makes.end(), chain.rbegin(), chain.rend());
  };
  plan.leaves.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_directory) continue;
    const size_t slash = items[i].path.rfind('/');
    const long d = slash == std::string::npos ? -1 : index.at(items[i].path.substr(0, slash));
    plan.leaves[i] = slash == std::string::npos ? items[i].path : items[i].path.substr(slash + 1);
    if (plan.runs.empty() || plan.runs.back().directory != d) {
      plan.runs.push_back({d, {}, {}});
      take(&plan.runs.back(), d);
    }
    plan.runs.back().files.push_back(i);
  }
  // Directories that hold no file anywhere below them: one last run makes them.
  FloorRun rest{-1, {}, {}};
  for (size_t d = 0; d < plan.directories.size(); ++d) take(&rest, static_cast<long>(d));
  if (!rest.makes.empty()) plan.runs.push_back(rest);
  return plan;
}

double cpu_of(int who) {
  struct rusage usage;
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Waits until directory d is made by the run that makes it; false when a worker
// failed meanwhile, which may have been that run.
bool wait_made(const WorkerContext& c, long d) {
  while (d >= 0 && c.made[d].load(std::memory_order_acquire) == 0) {
    if (c.control->error.load() != 0) return false;
    sched_yield();
  }
  return true;
}

bool fail(Control* control, int error) {
  int none = 0;
  control->error.compare_exchange_strong(none, error == 0 ? EIO : error);
  return false;
}

bool do_runs(const WorkerContext& c) {
  const std::vector<FloorItem>& items = *c.items;
  const FloorPlan& plan = *c.plan;
  for (;;) {
    const size_t r = c.control->next_run.fetch_add(1);
    if (r >= plan.runs.size() || c.control->error.load() != 0) return true;
    const FloorRun& run = plan.runs[r];
    for (size_t d : run.makes) {
      if (!wait_made(c, plan.directories[d].parent)) return false;
      if (mkdirat(c.root, plan.directories[d].path.c_str(), 0777) != 0) {
        return fail(c.control, errno);
      }
      c.made[d].store(1, std::memory_order_release);
    }
    if (run.files.empty()) continue;
    int dir = c.root;
    if (run.directory >= 0) {
      if (!wait_made(c, run.directory)) return false;
      dir = openat(c.root, plan.directories[run.directory].path.c_str(),
                   O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return fail(c.control, errno);
    }
    for (size_t i : run.files) {
      const std::string& data = items[i].data;
      // The extractor's flags for a file it creates.
      int fd = openat(dir, plan.leaves[i].c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return fail(c.control, errno);
      if (!write_whole(fd, data.data(), data.size())) {
        fail(c.control, errno);
        close(fd);
        return false;
      }
      if (close(fd) != 0) return fail(c.control, errno);
    }
    if (dir != c.root) close(dir);
  }
}

// A worker: gets ready (with a descriptor table of its own where asked), waits for
// the start, works, and reports the CPU time of its work.
void worker(WorkerContext c, unsigned slot) {
  if (c.mode == Mode::UNSHARE) {
    // The own table's copy of the start pipe's write end would keep the start from
    // ever coming; without an own table it is the one the start closes.
    if (unshare(CLONE_FILES) != 0) {
      fail(c.control, errno);
    } else {
      close(c.go_write);
    }
  }
  c.control->ready.fetch_add(1);
  char byte;
  while (read(c.go, &byte, 1) < 0 && errno == EINTR) {
  }
  // A process counts its own; the threads are counted together by the process.
  const double before = c.mode == Mode::PROCESSES ? cpu_of(RUSAGE_SELF) : 0;
  do_runs(c);
  if (c.mode == Mode::PROCESSES) c.cpu_seconds[slot] = cpu_of(RUSAGE_SELF) - before;
}

int run_parallel(const std::vector<FloorItem>& items, unsigned workers, Mode mode, double* seconds,
                 double* cpu_seconds, unsigned* used) {
  const FloorPlan plan = make_plan(items);
  if (workers > plan.runs.size())
    workers = static_cast<unsigned>(std::max<size_t>(1, plan.runs.size()));
  *used = workers;
  const size_t bytes = sizeof(Control) + plan.directories.size() + sizeof(double) * workers + 64;
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int go[2];
  int root = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (shared == MAP_FAILED || pipe2(go, O_CLOEXEC) != 0 || root < 0) {
    std::fprintf(stderr, "bench_floor: cannot set up the workers: %s\n", std::strerror(errno));
    return 1;
  }
  auto* control = new (shared) Control();
  control->next_run.store(0);
  control->ready.store(0);
  control->error.store(0);
  auto* cpu = reinterpret_cast<double*>(static_cast<char*>(shared) + sizeof(Control));
  auto* made = reinterpret_cast<std::atomic<unsigned char>*>(cpu + workers);
  for (size_t d = 0; d < plan.directories.size(); ++d) new (&made[d]) std::atomic<unsigned char>(0);
  WorkerContext context{&items, &plan, control, made, cpu, root, go[0], go[1], mode};

  std::vector<std::thread> threads;
  std::vector<pid_t> children;
  for (unsigned t = 0; t < workers; ++t) {
    if (mode != Mode::PROCESSES) {
      threads.emplace_back(worker, context, t);
      continue;
    }
    pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "bench_floor: fork: %s\n", std::strerror(errno));
      return 1;
    }
    if (child == 0) {
      close(go[1]);
      worker(context, t);
      _exit(control->error.load() == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  while (control->ready.load() < workers) sched_yield();
  // Every thread is waiting in read now, so the process's own CPU time from here on
  // is the threads' work.
  const double cpu_before = cpu_of(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  close(go[1]);
  for (std::thread& t : threads) t.join();
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    ok = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  *seconds = elapsed.count();
  *cpu_seconds = 0;
  for (unsigned t = 0; t < workers; ++t) *cpu_seconds += cpu[t];
  if (mode != Mode::PROCESSES) *cpu_seconds = cpu_of(RUSAGE_SELF) - cpu_before;
  if (control->error.load() != 0 || !ok) {
    std::fprintf(stderr, "bench_floor: a worker failed: %s\n",
                 std::strerror(control->error.load() != 0 ? control->error.load() : EIO));
    return 1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: bench_floor [-t T -m threads|unshare|processes] TREE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto entered = std::chrono::steady_clock::now();
  unsigned workers = 0;
  Mode mode = Mode::THREADS;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (std::strcmp(argv[arg], "-t") == 0) {
      workers = static_cast<unsigned>(std::atoi(argv[arg + 1]));
      if (workers == 0) return usage();
    } else if (std::strcmp(argv[arg], "-m") == 0) {
      const std::string m = argv[arg + 1];
      if (m == "threads") {
        mode = Mode::THREADS;
      } else if (m == "unshare") {
        mode = Mode::UNSHARE;
      } else if (m == "processes") {
        mode = Mode::PROCESSES;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (arg + 1 != argc) return usage();
  const char* root = argv[arg];
  std::vector<ypf::TreeItem> tree;
  std::vector<FloorItem> items;
  bool read = ypf::list_tree(root, &tree);
  for (size_t i = 0; read && i < tree.size(); ++i) {
    items.push_back({tree[i].path, tree[i].is_directory, std::string()});
    if (!tree[i].is_directory) {
      read = read_whole_file(std::string(root) + "/" + tree[i].path, &items.back().data);
    }
  }
  if (!read) {
    std::fprintf(stderr, "bench_floor: cannot read the tree %s (%s)\n", root, std::strerror(errno));
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> loading = start - entered;
  double seconds = 0;
  double cpu_seconds = 0;
  unsigned used = 1;
  if (workers == 0) {
    const double cpu_before = cpu_of(RUSAGE_SELF);
    if (run_sequential(items) != 0) return 1;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    seconds = elapsed.count();
    cpu_seconds = cpu_of(RUSAGE_SELF) - cpu_before;
  } else if (run_parallel(items, workers, mode, &seconds, &cpu_seconds, &used) != 0) {
    return 1;
  }
  std::printf("floor_seconds %.6f\nload_seconds %.6f\nfloor_cpu_seconds %.6f\nworkers %u\n",
              seconds, loading.count(), cpu_seconds, used);
  // The data read in is not freed one file at a time: the extractor never holds
  // it all, so that cost is not part of the floor.
  std::fflush(stdout);
  _exit(0);
}
