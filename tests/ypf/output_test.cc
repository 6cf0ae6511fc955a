// ypf create's promises on what it writes, with the real binary: a run ended by a
// signal (of create, or of update, which rewrites its archive) leaves the old
// archive and nothing beside it; a device, a FIFO and the
// standard output are written to, never replaced; a replaced archive keeps its
// mode and owner; a leftover of an earlier run is removed and never packed; a
// file rewritten while it is read is never stored torn; and a tree deeper than
// any stored name can go is refused without a crash, on a small stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

RunResult run_in(const std::string& directory, const std::vector<std::string>& args,
                 RunOptions options = RunOptions()) {
  std::vector<std::string> argv = {"ypf"};
  argv.insert(argv.end(), args.begin(), args.end());
  options.directory = directory;
  options.timeout_seconds = 120;
  return testing_support::run_program(ypf_binary(), argv, options);
}

void plant(const std::string& root, const Tree& tree) {
  mkdir(root.c_str(), 0777);
  for (const auto& [path, data] : tree) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir((root + "/" + path.substr(0, slash)).c_str(), 0777);
    }
    testing_support::write_file(root + "/" + path, data);
  }
}

const Tree SMALL_TREE = {{"a.txt", "alpha\n"}, {"d/b.txt", std::string(5000, 'b')}};

// The archive of SMALL_TREE as written to a new regular file.
std::string regular_archive() {
  TempDir root;
  plant(root / "work", SMALL_TREE);
  RunResult run = run_in(root.path, {"create", "-C", "work", "out.ypf", "."});
  EXPECT_EQ(run.status, 0) << run.err;
  return testing_support::read_file(root / "out.ypf");
}

// True once the process has a descriptor on a file without a name (the unnamed
// archive being written); false when it ended or the deadline passed first.
bool writes_unnamed_file(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    for (int fd = 3; fd < 64; ++fd) {
      char target[4096];
      const ssize_t n =
          readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strstr(target, "(deleted)") != nullptr) return true;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Output, ASignalOrAKillDuringCreateOrUpdateLeavesTheOldArchiveAndNothingBesideIt) {
  TempDir root;
  Tree tree;
  for (int i = 0; i < 300; ++i)
    tree["d" + std::to_string(i % 10) + "/f" + std::to_string(i)] =
        random_bytes(512 << 10, static_cast<unsigned>(i));
  plant(root / "work", tree);
  tree.clear();
  struct Case {
    const char* command;
    std::string old;  // what out.ypf holds before the run
  };
  // update keeps the small archive's entries and adds every file of the tree,
  // with the small archive open as its template until the end.
  const Case cases[] = {{"create", "the old archive"}, {"update", regular_archive()}};
  for (const Case& c : cases) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      SCOPED_TRACE(std::string(c.command) + " " + strsignal(signal_number));
      testing_support::write_file(root / "out.ypf", c.old);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(root.path.c_str()) != 0) _exit(125);
        execl(ypf_binary().c_str(), "ypf", c.command, "-j", "1", "-C", "work", "out.ypf", ".",
              static_cast<char*>(nullptr));
        _exit(126);
      }
      const bool writing = writes_unnamed_file(pid, 60);
      if (writing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, signal_number);
      }
      int wstatus = 0;
      if (!testing_support::wait_until(pid, 60, &wstatus)) {
        kill(-pid, SIGKILL);
        testing_support::wait_until(pid, 10, &wstatus);
        FAIL() << "the run did not end";
      }
      ASSERT_TRUE(writing) << "the run ended before the signal";
      ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
      EXPECT_EQ(WTERMSIG(wstatus), signal_number);
      EXPECT_EQ(testing_support::list_tree(root.path, {"work"}), (Tree{{"out.ypf", c.old}}));
    }
  }
}

TEST(Output, DevicesFifosAndStandardOutputAreWrittenNotReplaced) {
  const std::string expected = regular_archive();
  TempDir root;
  plant(root / "work", SMALL_TREE);

  // "-": the archive on stdout, the bytes of a regular output; -v's names on stderr.
  RunResult out = run_in(root.path, {"create", "-v", "-C", "work", "-", "."});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, expected);
  EXPECT_EQ(without_summary(out.err), "a.txt\nd/b.txt\n");

  // A FIFO with a reader gets the same bytes and stays a FIFO.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0666), 0);
  std::string read_back;
  std::thread reader([&] {
    int fd = open((root / "pipe").c_str(), O_RDONLY);
    if (fd < 0) return;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) read_back.append(buffer, n);
    close(fd);
  });
  RunResult fifo = run_in(root.path, {"create", "-C", "work", "pipe", "."});
  reader.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(read_back, expected);
  struct stat st;
  ASSERT_EQ(lstat((root / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A symbolic link is followed: the file it names is replaced, the link stays.
  testing_support::write_file(root / "real.ypf", "the old archive");
  ASSERT_EQ(symlink("real.ypf", (root / "link.ypf").c_str()), 0);
  RunResult link = run_in(root.path, {"create", "-C", "work", "link.ypf", "."});
  EXPECT_EQ(link.status, 0) << link.err;
  ASSERT_EQ(lstat((root / "link.ypf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing_support::read_file(root / "real.ypf"), expected);

  // Character devices: written to, never replaced by a file.
  if (mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod((root / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
  }
  RunResult null = run_in(root.path, {"create", "-C", "work", "null", "."});
  EXPECT_EQ(null.status, 0) << null.err;
  RunResult full = run_in(root.path, {"create", "-C", "work", "full", "."});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "ypf: could not write full (No space left on device)\n");
  for (const char* device : {"null", "full"}) {
    ASSERT_EQ(lstat((root / device).c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
  }
  // Nothing was left beside any of them.
  Tree left = testing_support::list_tree(root.path, {"work", "pipe", "null", "full", "link.ypf"});
  EXPECT_EQ(left, (Tree{{"real.ypf", expected}}));
}

TEST(Output, AReplacedArchiveKeepsItsModeAndOwnerAndANewOneTakesTheUmask) {
  TempDir root;
  plant(root / "work", SMALL_TREE);
  plant(root / "more", {{"c.txt", "gamma\n"}});
  const std::string small = regular_archive();
  struct Case {
    mode_t mode;
    bool give_away;  // owned by another user and group, which only root can set
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {0600, true, {"create", "-C", "work", "out.ypf", "."}},
      {0444, false, {"create", "-C", "work", "out.ypf", "."}},
      {0640, true, {"create", "-C", "work", "out.ypf", "."}},
      // The archive that update and delete rewrite is replaced as create's output.
      {0600, true, {"update", "-C", "more", "out.ypf", "c.txt"}},
      {0444, false, {"delete", "out.ypf", "a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.mode));
    const std::string old = c.args[0] == "create" ? "the old archive" : small;
    testing_support::write_file(root / "out.ypf", old);
    ASSERT_EQ(chmod((root / "out.ypf").c_str(), c.mode), 0);
    bool given = c.give_away && chown((root / "out.ypf").c_str(), 4321, 4322) == 0;
    RunResult run = run_in(root.path, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat((root / "out.ypf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (given) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_NE(testing_support::read_file(root / "out.ypf"), old);
    EXPECT_EQ(testing_support::list_tree(root.path, {"work", "more"}).size(), 1u);
  }
  const mode_t mask = umask(0);
  umask(mask);
  RunResult run = run_in(root.path, {"create", "-C", "work", "new.ypf", "."});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(stat((root / "new.ypf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST(Output, LeftoversOfAnEarlierRunAreRemovedAndNeverPacked) {
  TempDir root;
  plant(root / "work", SMALL_TREE);
  // No process has a number this large; the test's own is alive.
  const std::string gone = ".out.ypf.ypf-99999999-AbCd12";
  const std::string alive = ".out.ypf.ypf-" + std::to_string(getpid()) + "-XyZ789";
  testing_support::write_file(root / ("work/" + gone), "a killed run's archive");
  testing_support::write_file(root / ("work/" + alive), "a running one's");
  RunResult run = run_in(root.path, {"create", "-C", "work", "work/out.ypf", "."});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(testing_support::exists(root / ("work/" + gone)));
  EXPECT_TRUE(testing_support::exists(root / ("work/" + alive)));
  RunResult list = run_in(root.path, {"list", "--total", "work/out.ypf"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find(".ypf-"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("total  2 entries\n"), std::string::npos) << list.out;
}

TEST(Output, AFileRewrittenWhileItIsReadIsNeverStoredTorn) {
  TempDir root;
  mkdir((root / "work").c_str(), 0777);
  const size_t size = size_t{64} << 20;
  const std::string path = root / "work/big.bin";
  testing_support::write_file(path, std::string(size, 'a'));
  std::atomic<bool> stop{false};
  // Rewritten in place, wholly, again and again, as one version and then the other.
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    for (unsigned round = 0; !stop.load(); ++round) {
      const std::string& piece = round % 2 == 0 ? b : a;
      for (size_t at = 0; at < size && !stop.load(); at += piece.size()) {
        if (pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) < 0) break;
      }
    }
    close(fd);
  });
  int stored = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    RunResult run =
        run_in(root.path, {"create", "--compress", "never", "-C", "work", "out.ypf", "."});
    if (run.status == 1) {
      EXPECT_EQ(run.err, "ypf: big.bin: changed while it was read\n");
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    ++stored;
    RunResult cat = run_in(root.path, {"cat", "out.ypf", "big.bin"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    ASSERT_EQ(cat.out.size(), size);
    const bool whole = cat.out.find_first_not_of(cat.out[0]) == std::string::npos;
    EXPECT_TRUE(whole) << "stored torn";
  }
  stop.store(true);
  writer.join();
  RecordProperty("stored", stored);
}

TEST(Output, ATreeDeeperThanAnyStoredNameIsRefusedOnASmallStack) {
  TempDir root;
  mkdir((root / "work").c_str(), 0777);
  int dir = open((root / "work").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int depth = 0; depth < 5000; ++depth) {
    ASSERT_EQ(mkdirat(dir, "d", 0777), 0) << depth;
    int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  int fd = openat(dir, "f.txt", O_WRONLY | O_CREAT, 0666);
  close(fd);
  close(dir);
  testing_support::write_file(root / "out.ypf", "the old archive");
  RunOptions options;
  options.stack_limit = 256 << 10;
  RunResult run = run_in(root.path, {"create", "-C", "work", "out.ypf", "."}, options);
  // "d" and "/d" 127 times: 255 bytes, where a separator and a name would pass
  // them; one level less leaves room for a name of one byte.
  std::string deepest = "d";
  for (int i = 0; i < 127; ++i) deepest += "/d";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "ypf: cannot store what is in " + deepest +
                         ": its stored name has 255 bytes, which leaves no room for a file's "
                         "name in the 255 a record holds\n");
  EXPECT_EQ(testing_support::read_file(root / "out.ypf"), "the old archive");
}

TEST(Output, AnEntryGoneDuringTheWalkIsAWarningAndStatus1) {
  // A listing of /proc/self/fd names the descriptor that lists it, which is
  // closed by the time its entry is looked at.
  TempDir root;
  RunResult run = run_in(root.path, {"create", "-q", "-C", "/proc/self/fd", "out.ypf", "."});
  EXPECT_EQ(run.status, 1) << run.err;
  RunResult loud = run_in(root.path, {"create", "-C", "/proc/self/fd", "out.ypf", "."});
  EXPECT_EQ(loud.status, 1);
  EXPECT_NE(loud.err.find(": removed while the tree was walked, not stored\n"), std::string::npos)
      << loud.err;
  EXPECT_TRUE(testing_support::exists(root / "out.ypf"));
}

}  // namespace
}  // namespace ypf
