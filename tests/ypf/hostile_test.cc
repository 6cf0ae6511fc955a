// ypf extract where the archive or the system works against it: a damaged large
// stream into a file system too small for what the entry declares, and a file that
// another process cuts short while ypf writes it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

// Mounts a tmpfs of the given size over path, in a mount namespace of this test
// process's own, so that it goes away with the process. "" on success, else why not.
std::string mount_small_file_system(const std::string& path, const char* size) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("ypf-test", path.c_str(), "tmpfs", 0, size) != 0) {
    return std::strerror(errno);
  }
  return "";
}

// A stream that declares 64 MiB, packs to a few MiB, and is damaged a little way in:
// plausible by what it declares, wrong only once it is read.
EntrySpec damaged_large_entry(const std::string& name) {
  std::string data(size_t{64} << 20, '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  EntrySpec e = packed_entry(name, data);
  std::string stored = stored_bytes(e);
  // 0xFF is a copy with a 4-byte offset; the offset that follows reaches before the
  // start of the output.
  stored[64 << 10] = '\xFF';
  for (int k = 1; k <= 4; ++k) stored[(64 << 10) + k] = '\x7F';
  e.stored = stored;
  e.data.clear();
  e.unpacked_size = 64u << 20;
  return e;
}

TEST(Hostile, ADamagedLargeStreamIsDamageWhateverTheFreeSpace) {
  YpfScratch scratch(ArchiveSpec{});
  const std::string out = scratch.root / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  const std::string why = mount_small_file_system(out, "size=32m");
  if (!why.empty()) GTEST_SKIP() << "cannot mount a small file system here: " << why;
  ArchiveSpec spec;
  spec.entries = {raw_entry("good.txt", "good"), damaged_large_entry("big.bin"),
                  raw_entry("after.txt", "after")};
  testing_support::write_file(scratch.root / "game.ypf", build_archive(spec));
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    YpfRun x = scratch.run({"extract", "-j", jobs, "-C", "out", "game.ypf"});
    EXPECT_EQ(x.run.status, 1);
    EXPECT_EQ(x.run.err, "ypf: game.ypf: entry 1 (big.bin): invalid snappy stream\n");
    EXPECT_EQ(x.tree, (Tree{{"out/", ""}, {"out/good.txt", "good"}}));
    ASSERT_EQ(unlink((out + "/good.txt").c_str()), 0);
  }
  umount2(out.c_str(), MNT_DETACH);
}

// Another process cuts the large files short again and again while ypf writes
// them: whatever the outcome of each run, ypf reports it in its own words and never
// dies of a fault.
TEST(Hostile, AFileCutShortByAnotherProcessIsNoCrash) {
  ArchiveSpec spec;
  std::string data(size_t{40} << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 1000) data[i] = static_cast<char>('a' + i % 26);
  for (int k = 0; k < 3; ++k) spec.entries.push_back(packed_entry("big" + std::to_string(k), data));
  YpfScratch scratch(spec);
  const std::string out = scratch.root / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  pid_t cutter = fork();
  ASSERT_GE(cutter, 0);
  if (cutter == 0) {
    alarm(60);  // never outlives the test
    for (;;) {
      for (int k = 0; k < 3; ++k) truncate((out + "/big" + std::to_string(k)).c_str(), 0);
    }
  }
  for (const char* jobs : {"1", "3"}) {
    for (int round = 0; round < 3; ++round) {
      YpfRun x = scratch.run({"extract", "-j", jobs, "-C", "out", "game.ypf"});
      EXPECT_TRUE(x.run.status == 0 || x.run.status == 2) << x.run.status << ": " << x.run.err;
      EXPECT_EQ(x.run.err.find("Unhandled exception"), std::string::npos) << x.run.err;
    }
  }
  kill(cutter, SIGKILL);
  waitpid(cutter, nullptr, 0);
}

}  // namespace
}  // namespace ypf
