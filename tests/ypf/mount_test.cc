// ypf mount on a real FUSE mount: the files read through cat, cp -r, preads and
// mmap are what ypf extract writes; a stack is its archives extracted in order;
// refused names, collisions and damaged streams; many readers at once; a mount
// that cannot be written; and a mount point that stays usable after an unmount
// with open files and after the mounting process is killed. Skipped, with the
// reason, where /dev/fuse is absent or the system refuses the mount. Every mount
// is undone by fusermount3 -u -z when its test ends, however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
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

std::string fusermount() {
  for (const char* path : {"/usr/bin/fusermount3", "/bin/fusermount3"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// Why no mount can be tried here; empty when one can.
std::string why_no_fuse() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is absent or not usable";
  if (fusermount().empty()) return "fusermount3 is not installed";
  return "";
}

bool is_mounted(const std::string& point) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // The fifth field is the mount point.
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at);
    if (line.compare(at, end - at, point) == 0) return true;
  }
  return false;
}

RunResult run_tool(const std::vector<std::string>& args, int timeout = 10) {
  RunOptions options;
  options.timeout_seconds = timeout;
  return testing_support::run_program(args[0], args, options);
}

// "ypf mount -f ARGS... POINT" running in the background of the test, in a
// process group of its own. The destructor unmounts lazily and waits for the
// process, killing it if it does not end within its time.
struct Mounted {
  TempDir scratch;  // the child's stderr
  std::string point;
  pid_t pid = -1;
  bool mounted = false;
  int wstatus = 0;
  bool ended = false;

  Mounted(const std::string& directory, std::vector<std::string> args, const std::string& at)
      : point(at) {
    args.insert(args.begin(), {"ypf", "mount", "-f"});
    args.push_back(point);
    const std::string err = scratch / "stderr";
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        _exit(120);
      }
      if (chdir(directory.c_str()) != 0) _exit(121);
      // As a terminal would deliver Ctrl-C, whatever the test's own dispositions.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(ypf_binary().c_str(), argv.data());
      _exit(123);
    }
    setpgid(pid, pid);
    // Ready once the kernel lists the mount; a process that ends first failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (is_mounted(point)) {
        mounted = true;
        return;
      }
      if (testing_support::wait_until(pid, 0.01, &wstatus)) {
        ended = true;
        return;
      }
    }
  }

  std::string err() const { return testing_support::read_file(scratch / "stderr"); }

  // Unmounts, lazily so that open files do not keep it, and waits for the
  // process to end on its own; true when it ended with status 0.
  bool unmount() {
    if (mounted) run_tool({fusermount(), "-u", "-z", point});
    mounted = false;
    if (ended) return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    ended = testing_support::wait_until(pid, 20, &wstatus);
    if (!ended) {
      kill(-pid, SIGKILL);
      testing_support::wait_until(pid, 20, &wstatus);
      ended = true;
      return false;
    }
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }

  ~Mounted() { unmount(); }
};

// Skips the test, with why, where no mount can be made; fails it where ypf
// itself failed.
#define MOUNT_OR_SKIP(m)                                            \
  do {                                                              \
    if (!(m).mounted) {                                             \
      const std::string err = (m).err();                            \
      if (err.find("could not mount there") != std::string::npos || \
          err.find("fuse:") != std::string::npos) {                 \
        GTEST_SKIP() << "the system refused the mount: " << err;    \
      }                                                             \
      FAIL() << "ypf mount did not mount: " << err;                 \
    }                                                               \
  } while (0)

#define SKIP_WITHOUT_FUSE()                                    \
  do {                                                         \
    const std::string why = why_no_fuse();                     \
    if (!why.empty()) GTEST_SKIP() << "no FUSE here: " << why; \
  } while (0)

std::string repetitive(size_t n) {
  std::string text;
  while (text.size() < n) text += "a line that snappy packs well, " + std::to_string(text.size());
  text.resize(n);
  return text;
}

ArchiveSpec mixed_archive() {
  ArchiveSpec spec = example_archive();
  spec.entries.push_back(raw_entry("bin\\random.bin", random_bytes(1 << 20, 7)));
  spec.entries.push_back(packed_entry("bin\\packed.txt", repetitive(3 << 20)));
  spec.entries.push_back(packed_entry("deep\\er\\still\\small.txt", text_like(70001)));
  spec.entries.push_back(raw_entry("twice.txt", "first"));
  spec.entries.push_back(raw_entry("twice.txt", "second"));
  return spec;
}

// A scratch directory with archives in it by name, and a mount point.
struct MountScratch {
  TempDir root;
  std::string point;
  MountScratch() : point(root / "mnt") { mkdir(point.c_str(), 0755); }
  void add(const std::string& name, const ArchiveSpec& spec) {
    testing_support::write_file(root / name, build_archive(spec));
  }
  RunResult ypf(std::vector<std::string> args, int timeout = 10) const {
    args.insert(args.begin(), "ypf");
    RunOptions options;
    options.directory = root.path;
    options.timeout_seconds = timeout;
    return testing_support::run_program(ypf_binary(), args, options);
  }
  // What ypf extract writes of the archives, one after another, into a fresh
  // directory of the scratch.
  Tree extracted(const std::vector<std::string>& archives, const std::string& into) const {
    for (const std::string& archive : archives) {
      RunResult x = ypf({"extract", "-q", "-C", into, archive});
      EXPECT_EQ(x.status, 0) << x.err;
    }
    return testing_support::list_tree(root / into);
  }
};

std::vector<std::string> files_of(const Tree& tree) {
  std::vector<std::string> files;
  for (const auto& [name, data] : tree) {
    if (name.back() != '/') files.push_back(name);
  }
  return files;
}

TEST(Mount, EveryFileIsWhatExtractWrites) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  s.add("game.ypf", mixed_archive());
  const Tree expected = s.extracted({"game.ypf"}, "out");
  ASSERT_EQ(expected.count("twice.txt"), 1u);
  // The default cache, and one too small for any entry, which unpacks on each open.
  for (const char* cache : {"256M", "1K"}) {
    SCOPED_TRACE(cache);
    Mounted m(s.root.path, {"--cache-size", cache, "game.ypf"}, s.point);
    MOUNT_OR_SKIP(m);
    EXPECT_EQ(testing_support::list_tree(s.point), expected);

    for (const std::string& file : files_of(expected)) {
      RunResult cat = run_tool({"/bin/cat", s.point + "/" + file});
      EXPECT_EQ(cat.status, 0) << file << ": " << cat.err;
      EXPECT_TRUE(cat.out == expected.at(file)) << file;
    }
    const std::string copy = s.root / (std::string("copy-") + cache);
    RunResult cp = run_tool({"/bin/cp", "-r", s.point, copy});
    EXPECT_EQ(cp.status, 0) << cp.err;
    run_tool({"/bin/chmod", "-R", "u+w", copy});
    EXPECT_EQ(testing_support::list_tree(copy), expected);

    // Reads at odd offsets and of odd sizes, past the end too, and a mapping.
    std::mt19937 random(11);
    for (const std::string& file : files_of(expected)) {
      const std::string& want = expected.at(file);
      const int fd = open((s.point + "/" + file).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << file;
      for (int i = 0; i < 40; ++i) {
        const size_t offset = random() % (want.size() + 100);
        const size_t size = 1 + random() % 200000;
        std::string got(size, '\0');
        const ssize_t n = pread(fd, &got[0], size, static_cast<off_t>(offset));
        const std::string part = offset >= want.size() ? "" : want.substr(offset, size);
        ASSERT_EQ(n, static_cast<ssize_t>(part.size())) << file << " at " << offset;
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == part) << file << " at " << offset << ", " << size << " bytes";
      }
      if (!want.empty()) {
        void* map = mmap(nullptr, want.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        ASSERT_NE(map, MAP_FAILED) << file << ": " << std::strerror(errno);
        EXPECT_EQ(std::memcmp(map, want.data(), want.size()), 0) << file;
        munmap(map, want.size());
      }
      close(fd);
    }
    struct stat st;
    ASSERT_EQ(stat((s.point + "/bin/packed.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_size, 3 << 20);
    struct stat archive;
    ASSERT_EQ(stat((s.root / "game.ypf").c_str(), &archive), 0);
    EXPECT_EQ(st.st_mtime, archive.st_mtime);
    ASSERT_EQ(stat((s.point + "/deep/er").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
    EXPECT_TRUE(m.unmount()) << m.err();
    EXPECT_EQ(m.err(), "");
  }
}

// Three archives, each overriding some of the files before it and adding its own;
// the mount equals the three extracted in order, and list --stack names for each
// file the archive it comes from.
struct ThreeArchives {
  ArchiveSpec base = example_archive();
  ArchiveSpec patch1;
  ArchiveSpec patch2;
  ThreeArchives() {
    base.entries.push_back(packed_entry("data\\levels\\two.dat", repetitive(90000)));
    base.entries.push_back(raw_entry("data\\base-only.txt", "base"));
    patch1.entries = {raw_entry("readme.txt", "patched once"),
                      packed_entry("data\\levels\\two.dat", repetitive(120000)),
                      raw_entry("new\\one.txt", "new in patch 1")};
    patch2.entries = {packed_entry("readme.txt", repetitive(5000)),
                      raw_entry("new\\two.txt", "new in patch 2")};
  }
  void add_to(MountScratch* s) const {
    s->add("base.ypf", base);
    s->add("patch1.ypf", patch1);
    s->add("patch2.ypf", patch2);
  }
};

TEST(Mount, AStackIsItsArchivesExtractedInOrder) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  ThreeArchives().add_to(&s);
  const Tree expected = s.extracted({"base.ypf", "patch1.ypf", "patch2.ypf"}, "out");
  EXPECT_EQ(expected.at("readme.txt"), repetitive(5000));

  Mounted m(s.root.path, {"base.ypf", "patch1.ypf", "patch2.ypf"}, s.point);
  MOUNT_OR_SKIP(m);
  EXPECT_EQ(testing_support::list_tree(s.point), expected);
  EXPECT_TRUE(m.unmount()) << m.err();
  EXPECT_EQ(m.err(), "");
}

// list --stack shows what the mount of the same archives shows, each entry with
// the archive it comes from, in lines and in JSON.
TEST(ListStack, EachEntryWithItsArchive) {
  MountScratch s;
  const ThreeArchives three;
  three.add_to(&s);
  const ArchiveSpec& base = three.base;
  const ArchiveSpec& patch1 = three.patch1;
  const ArchiveSpec& patch2 = three.patch2;
  RunResult list = s.ypf({"list", "--stack", "base.ypf", "patch1.ypf", "patch2.ypf"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  auto line = [](const std::string& archive, const EntrySpec& entry, const char* name) {
    char sizes[40];
    std::snprintf(sizes, sizeof sizes, "%10zu %10zu %-6s ", entry.data.size(),
                  stored_bytes(entry).size(), entry.compressed ? "snappy" : "raw");
    return sizes + archive + std::string(11 - archive.size(), ' ') + name + "\n";
  };
  const std::string listed = line("base.ypf", base.entries[1], "scripts/intro.txt") +
                             line("base.ypf", base.entries[2], "data/levels/one.dat") +
                             line("base.ypf", base.entries[3], "表示/画面.txt") +
                             line("base.ypf", base.entries[4], "empty.txt") +
                             line("base.ypf", base.entries[6], "data/base-only.txt") +
                             line("patch1.ypf", patch1.entries[1], "data/levels/two.dat") +
                             line("patch1.ypf", patch1.entries[2], "new/one.txt") +
                             line("patch2.ypf", patch2.entries[0], "readme.txt") +
                             line("patch2.ypf", patch2.entries[1], "new/two.txt");
  EXPECT_EQ(list.out, listed);
  RunResult json = s.ypf({"list", "--stack", "--json", "base.ypf", "patch2.ypf"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"archives\": [\"base.ypf\",\"patch2.ypf\"]"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"archive\": \"patch2.ypf\",\n      \"index\": 1,\n      \"name\": "
                          "\"new/two.txt\""),
            std::string::npos)
      << json.out;
  RunResult total = s.ypf({"list", "--stack", "--total", "base.ypf", "patch2.ypf"});
  EXPECT_EQ(total.status, 0) << total.err;
  EXPECT_NE(total.out.find(" total  8 entries\n"), std::string::npos) << total.out;
  RunResult excluded = s.ypf({"list", "--stack", "--exclude", "*.txt", "base.ypf", "patch1.ypf"});
  EXPECT_EQ(excluded.status, 0) << excluded.err;
  EXPECT_NE(excluded.out.find(" raw    base.ypf   data/levels/one.dat\n"), std::string::npos)
      << excluded.out;
  EXPECT_NE(excluded.out.find(" snappy patch1.ypf data/levels/two.dat\n"), std::string::npos)
      << excluded.out;
  EXPECT_EQ(std::count(excluded.out.begin(), excluded.out.end(), '\n'), 2) << excluded.out;
  RunResult indexed = s.ypf({"list", "--stack", "--index", "1", "base.ypf"});
  EXPECT_EQ(indexed.status, 2);
  EXPECT_EQ(indexed.err.substr(0, indexed.err.find('\n') + 1),
            "ypf: --index cannot be given with --stack\n");
}

// What the mount leaves out, list --stack leaves out with the same warnings.
TEST(ListStack, LeavesOutWhatTheMountLeavesOut) {
  MountScratch s;
  ArchiveSpec base;
  base.entries = {raw_entry("a", "a file in the base"), raw_entry("keep.txt", "kept")};
  ArchiveSpec patch;
  patch.entries = {raw_entry("a\\b.txt", "a file where the base has one named a"),
                   raw_entry("..\\up.txt", "out")};
  s.add("base.ypf", base);
  s.add("patch.ypf", patch);
  RunResult list = s.ypf({"list", "--stack", "base.ypf", "patch.ypf"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "         4          4 raw    base.ypf  keep.txt\n"
            "        37         37 raw    patch.ypf a/b.txt\n");
  EXPECT_NE(list.err.find("ypf: warning: base.ypf: entry 0 (a): "), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("ypf: warning: patch.ypf: entry 1 (../up.txt): would be refused"),
            std::string::npos)
      << list.err;
}

// A name that would leave the directory is left out with one warning, two stored
// names of one file leave the later with one warning, and a damaged stream is an
// I/O error for its readers, told once, while the rest reads on.
TEST(Mount, RefusedNamesCollisionsAndDamage) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  ArchiveSpec spec;
  spec.entries = {raw_entry("good.txt", "good"),
                  raw_entry("..\\escape.txt", "out"),
                  raw_entry("a\\b.txt", "first"),
                  raw_entry("a/b.txt", "second"),
                  with_stored(packed_entry("broken.txt", repetitive(10000)), "\x90\x4e\xff\xff"),
                  packed_entry("fine.txt", repetitive(20000))};
  s.add("game.ypf", spec);
  Mounted m(s.root.path, {"game.ypf"}, s.point);
  MOUNT_OR_SKIP(m);
  EXPECT_EQ(m.err(),
            "ypf: warning: game.ypf: entry 1 (../escape.txt): would be refused (\"..\" "
            "component); left out\n"
            "ypf: warning: game.ypf: entry 3 (stored a/b.txt) and entry 2 (stored a\\\\b.txt) are "
            "both written as a/b.txt; the later replaces the earlier\n");
  const Tree tree = testing_support::list_tree(s.point, {"broken.txt"});
  EXPECT_EQ(tree, (Tree{{"good.txt", "good"},
                        {"a/", ""},
                        {"a/b.txt", "second"},
                        {"fine.txt", repetitive(20000)}}));
  for (int i = 0; i < 2; ++i) {
    const int fd = open((s.point + "/broken.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char byte;
    errno = 0;
    EXPECT_EQ(read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
  }
  RunResult cat = run_tool({"/bin/cat", s.point + "/fine.txt"});
  EXPECT_TRUE(cat.out == repetitive(20000));
  EXPECT_TRUE(m.unmount());
  const std::string err = m.err();
  const std::string damage = "ypf: game.ypf: entry 4 (broken.txt): ";
  ASSERT_NE(err.find(damage), std::string::npos) << err;
  EXPECT_EQ(err.find(damage), err.rfind(damage)) << "told more than once: " << err;
}

// A table that cannot be walked refuses the mount with the line and status of
// ypf list, and mounts nothing.
TEST(Mount, ADamagedTableIsRefusedAsListRefusesIt) {
  MountScratch s;
  ArchiveSpec spec = example_archive();
  spec.entries[2].name_length_code = 250;
  s.add("bad.ypf", spec);
  s.add("good.ypf", example_archive());
  RunResult list = s.ypf({"list", "bad.ypf"});
  ASSERT_EQ(list.status, 1);
  for (const std::vector<std::string>& archives :
       {std::vector<std::string>{"bad.ypf"}, {"good.ypf", "bad.ypf"}}) {
    std::vector<std::string> args = {"mount", "-f"};
    args.insert(args.end(), archives.begin(), archives.end());
    args.push_back("mnt");
    RunResult x = s.ypf(args);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, list.err);
    EXPECT_FALSE(is_mounted(s.point));
    std::vector<std::string> stacked = {"list", "--stack"};
    stacked.insert(stacked.end(), archives.begin(), archives.end());
    RunResult y = s.ypf(stacked);
    EXPECT_EQ(y.status, 1);
    EXPECT_EQ(y.err, list.err);
    EXPECT_EQ(y.out, "");
  }
}

TEST(Mount, AWrongCommandLineIsStatus2) {
  MountScratch s;
  s.add("game.ypf", example_archive());
  testing_support::write_file(s.root / "file", "");
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"mount"}, "ypf: ARCHIVE and MOUNTPOINT are required\n"},
      {{"mount", "game.ypf"}, "ypf: MOUNTPOINT is required\n"},
      {{"mount", "--cache-size", "lots", "game.ypf", "mnt"},
       "ypf: --cache-size lots: not a size such as 256M\n"},
      {{"mount", "game.ypf", "nowhere"},
       "ypf: nowhere: cannot mount there (No such file or "
       "directory)\n"},
      {{"mount", "game.ypf", "file"}, "ypf: file: cannot mount there (Not a directory)\n"},
      {{"mount", "--raw-names", "--encoding", "CP932", "game.ypf", "mnt"}, ""},
  };
  for (const Case& c : cases) {
    RunResult x = s.ypf(c.args);
    EXPECT_EQ(x.status, 2) << c.args.back();
    EXPECT_EQ(x.out, "");
    if (!c.first_line.empty()) {
      EXPECT_EQ(x.err.substr(0, x.err.find('\n') + 1), c.first_line);
    }
    EXPECT_FALSE(is_mounted(s.point));
  }
}

// Sixteen processes read the same entries and different ones at once.
TEST(Mount, SixteenReadersAtOnce) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  ArchiveSpec spec;
  std::vector<std::string> data;
  for (int i = 0; i < 16; ++i) {
    data.push_back(i % 2 == 0 ? repetitive(300000 + 1000 * i) : random_bytes(200000 + i, i));
    spec.entries.push_back(i % 2 == 0 ? packed_entry("f" + std::to_string(i), data.back())
                                      : raw_entry("f" + std::to_string(i), data.back()));
  }
  s.add("game.ypf", spec);
  Mounted m(s.root.path, {"--cache-size", "1M", "game.ypf"}, s.point);
  MOUNT_OR_SKIP(m);
  std::vector<pid_t> readers;
  for (int r = 0; r < 16; ++r) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each reads the shared entries 0 and 1, then its own, then all the others.
      alarm(60);
      int bad = 0;
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 16; ++k) {
          const int i = k < 2 ? k : (k + r) % 16;
          std::ifstream in(s.point + "/f" + std::to_string(i), std::ios::binary);
          std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (got != data[i]) ++bad;
        }
      }
      _exit(bad == 0 ? 0 : 1);
    }
    readers.push_back(pid);
  }
  for (pid_t pid : readers) {
    int wstatus = 0;
    if (!testing_support::wait_until(pid, 90, &wstatus)) {
      kill(pid, SIGKILL);
      testing_support::wait_until(pid, 10, &wstatus);
      ADD_FAILURE() << "a reader did not end";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "a reader got wrong bytes";
  }
  EXPECT_TRUE(m.unmount()) << m.err();
}

TEST(Mount, NothingCanBeWritten) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  s.add("game.ypf", example_archive());
  Mounted m(s.root.path, {"game.ypf"}, s.point);
  MOUNT_OR_SKIP(m);
  const std::string p = s.point;
  struct Case {
    const char* what;
    int result;
  };
  const Case calls[] = {
      {"create", open((p + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644)},
      {"write", open((p + "/readme.txt").c_str(), O_WRONLY)},
      {"truncate", truncate((p + "/readme.txt").c_str(), 0)},
      {"unlink", unlink((p + "/readme.txt").c_str())},
      {"mkdir", mkdir((p + "/new").c_str(), 0755)},
      {"rmdir", rmdir((p + "/scripts").c_str())},
      {"rename", rename((p + "/readme.txt").c_str(), (p + "/other.txt").c_str())},
      {"chmod", chmod((p + "/readme.txt").c_str(), 0644)},
  };
  for (const Case& c : calls) {
    EXPECT_EQ(c.result, -1) << c.what;
  }
  // errno of each, one at a time.
  errno = 0;
  EXPECT_EQ(mkdir((p + "/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(unlink((p + "/readme.txt").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(open((p + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/usr/bin/touch", p + "/readme.txt"},
        {"/usr/bin/touch", p + "/new.txt"},
        {"/bin/rm", "-f", p + "/readme.txt"},
        {"/bin/mkdir", p + "/new"}}) {
    RunResult x = run_tool(args);
    EXPECT_NE(x.status, 0) << args[0];
    EXPECT_NE(x.err.find("Read-only file system"), std::string::npos) << args[0] << ": " << x.err;
  }
  EXPECT_EQ(testing_support::list_tree(p), example_tree());
}

// Where a file is open, the mount goes with a lazy unmount and the process ends
// once the file is closed; where the process is killed, fusermount3 -u clears the
// mount. Either way the directory can be mounted on again.
TEST(Mount, TheMountPointStaysUsable) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  s.add("game.ypf", example_archive());
  {
    Mounted m(s.root.path, {"game.ypf"}, s.point);
    MOUNT_OR_SKIP(m);
    const int fd = open((s.point + "/scripts/intro.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RunResult busy = run_tool({fusermount(), "-u", s.point});
    if (busy.status == 0) m.mounted = false;
    RunResult lazy = run_tool({fusermount(), "-u", "-z", s.point});
    EXPECT_FALSE(is_mounted(s.point)) << busy.err << lazy.err;
    m.mounted = false;
    // The open file still reads.
    char head[4] = {};
    EXPECT_EQ(pread(fd, head, 3, 0), 3);
    EXPECT_STREQ(head, "say");
    close(fd);
    EXPECT_TRUE(m.unmount()) << m.err();
  }
  struct stat st;
  ASSERT_EQ(stat(s.point.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  {
    Mounted m(s.root.path, {"game.ypf"}, s.point);
    MOUNT_OR_SKIP(m);
    EXPECT_EQ(testing_support::read_file(s.point + "/readme.txt"), example_tree().at("readme.txt"));
    kill(m.pid, SIGKILL);
    ASSERT_TRUE(testing_support::wait_until(m.pid, 10, &m.wstatus));
    m.ended = true;
    // A name the kernel has not cached must ask the process that is gone.
    errno = 0;
    EXPECT_NE(stat((s.point + "/never-looked-up").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);
    RunResult cleared = run_tool({fusermount(), "-u", s.point});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    m.mounted = false;
  }
  ASSERT_EQ(stat(s.point.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  Mounted again(s.root.path, {"game.ypf"}, s.point);
  MOUNT_OR_SKIP(again);
  EXPECT_EQ(testing_support::list_tree(s.point), example_tree());
}

// Ctrl-C or SIGTERM unmounts a mount in the foreground, which ends with status 0.
TEST(Mount, CtrlCEndsAForegroundMount) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  s.add("game.ypf", example_archive());
  for (int signal_number : {SIGINT, SIGTERM}) {
    Mounted m(s.root.path, {"game.ypf"}, s.point);
    MOUNT_OR_SKIP(m);
    EXPECT_EQ(testing_support::read_file(s.point + "/readme.txt"), example_tree().at("readme.txt"));
    kill(m.pid, signal_number);
    ASSERT_TRUE(testing_support::wait_until(m.pid, 20, &m.wstatus)) << signal_number;
    m.ended = true;
    m.mounted = is_mounted(s.point);
    EXPECT_FALSE(m.mounted) << signal_number;
    EXPECT_TRUE(WIFEXITED(m.wstatus) && WEXITSTATUS(m.wstatus) == 0)
        << signal_number << ": " << m.err();
    EXPECT_EQ(m.err(), "");
  }
}

// Without -f the command returns once the mount is ready, and the mount serves
// on until it is unmounted.
TEST(Mount, InTheBackgroundOnceReady) {
  SKIP_WITHOUT_FUSE();
  MountScratch s;
  s.add("game.ypf", example_archive());
  RunResult x = s.ypf({"mount", "game.ypf", "mnt"});
  if (x.status != 0 && x.err.find("could not mount there") != std::string::npos) {
    GTEST_SKIP() << "the system refused the mount: " << x.err;
  }
  struct Unmount {
    std::string point;
    ~Unmount() { run_tool({fusermount(), "-u", "-z", point}); }
  } unmount{s.point};
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  EXPECT_TRUE(is_mounted(s.point));
  EXPECT_EQ(testing_support::list_tree(s.point), example_tree());
  RunResult off = run_tool({fusermount(), "-u", s.point});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(is_mounted(s.point));
}

}  // namespace
}  // namespace ypf
