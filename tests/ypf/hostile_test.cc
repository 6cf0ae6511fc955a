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

#include "tests/support/archive_fixtures.h"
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

// A stream large enough to be unpacked on several threads straight into its file,
// which stands before the stream is known good: damaged anywhere, the run gives
// the damage's line and no file of the entry, as one thread unpacking it whole
// first does, also when the file system fills up before the damage is reached; a
// sound one that does not fit is a failed write, its file the start of the data.
TEST(Hostile, ALargeStreamWrittenAsItIsUnpackedLeavesWhatOnePassLeaves) {
  YpfScratch scratch(ArchiveSpec{});
  const std::string small = scratch.root / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0777), 0);
  const std::string why = mount_small_file_system(small, "size=32m");
  if (!why.empty()) GTEST_SKIP() << "cannot mount a small file system here: " << why;
  const EntrySpec sound = packed_entry("big.txt", text_like((size_t{72} << 20) + 123));
  const std::string stored = stored_bytes(sound);
  // Runs of 0xFF: copies whose 4-byte offsets reach before the stream, which the
  // walk that cuts it finds; runs of 0x03 0 0 0 0: copies of offset 0, which only
  // unpacking finds.
  auto overwritten = [&](size_t at, const std::string& unit) {
    std::string bytes = stored;
    for (size_t k = 0; k < (size_t{128} << 10); ++k) bytes[at + k] = unit[k % unit.size()];
    return bytes;
  };
  const std::string offset_zero("\x03\0\0\0\0", 5);
  struct Case {
    const char* what;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"sound", stored},
      {"reaching before the start in the middle", overwritten(stored.size() / 2, "\xFF")},
      {"reaching before the start near the end", overwritten(stored.size() - (200 << 10), "\xFF")},
      {"a copy of offset 0 in the middle", overwritten(stored.size() / 2, offset_zero)},
      {"a copy of offset 0 near the end", overwritten(stored.size() - (200 << 10), offset_zero)},
      {"cut short", stored.substr(0, stored.size() - 1000)},
  };
  const std::string damage = "ypf: game.ypf: entry 1 (big.txt): invalid snappy stream\n";
  for (const Case& c : cases) {
    EntrySpec e = sound;
    e.stored = c.stored;
    ArchiveSpec spec;
    spec.entries = {raw_entry("good.txt", "good"), e, raw_entry("after.txt", "after")};
    testing_support::write_file(scratch.root / "game.ypf", build_archive(spec));
    const bool damaged = c.stored != stored;
    for (const char* into : {"out", "small"}) {
      for (const char* jobs : {"1", "2", "15"}) {
        SCOPED_TRACE(std::string(c.what) + ", into " + into + ", -j " + jobs);
        const std::string dir = scratch.root / into;
        YpfRun x = scratch.run({"extract", "-j", jobs, "-C", into, "game.ypf"});
        EXPECT_EQ(testing_support::read_file(dir + "/good.txt"), "good");
        const std::string big = dir + "/big.txt";
        if (damaged) {
          EXPECT_EQ(x.run.status, 1);
          EXPECT_EQ(x.run.err, damage);
          EXPECT_FALSE(testing_support::exists(big));
          EXPECT_FALSE(testing_support::exists(dir + "/after.txt"));
        } else if (std::string(into) == "out") {
          EXPECT_EQ(x.run.status, 0) << x.run.err;
          EXPECT_TRUE(testing_support::read_file(big) == sound.data);
          EXPECT_EQ(testing_support::read_file(dir + "/after.txt"), "after");
        } else {
          EXPECT_EQ(x.run.status, 2);
          EXPECT_EQ(x.run.err, "ypf: Could not write big.txt (No space left on device)\n");
          const std::string left = testing_support::read_file(big);
          EXPECT_LT(left.size(), sound.data.size());
          EXPECT_TRUE(left == sound.data.substr(0, left.size()));
        }
        for (const char* name : {"good.txt", "big.txt", "after.txt"})
          unlink((dir + "/" + name).c_str());
      }
    }
  }
  umount2(small.c_str(), MNT_DETACH);
}

// A stream whose copies reach back megabytes, past any window that holds a part
// of the output (no writer of these archives makes one, but the format allows
// it): six MiB of random bytes, then copies of 64 bytes from as far back as they
// were. Copy k's element lies at copy_at(k) in the stream.
StreamBuilder far_reaching_stream() {
  StreamBuilder b;
  b.literal(random_bytes(size_t{6} << 20, 31));
  const uint32_t reaches[] = {6u << 20, (5u << 20) + 7, (3u << 20) + 1, 64, 1};
  for (size_t k = 0; b.data.size() < (size_t{40} << 20); ++k) b.copy(reaches[k % 5], 64);
  return b;
}

// The stream with copy k's offset replaced by one past everything made: damage
// found only once the output before it is written.
std::string with_damaged_copy(const StreamBuilder& b, size_t k) {
  std::string s = b.stream();
  const size_t at = s.size() - b.elements.size() + 4 + (size_t{6} << 20) + 5 * k;
  for (int byte = 1; byte <= 4; ++byte) s[at + byte] = '\x7F';
  return s;
}

// A large stream is unpacked into its file a window at a time: copies that reach
// back past the window read what was written, and damage found after windows were
// written leaves no file and the damage's line, at one thread or several. cat
// writes the stream as it is unpacked: for a damaged one the bytes before the
// damage, or some of them, then the line.
TEST(Hostile, ALargeStreamUnpackedInWindowsIsOnePassWhateverItReachesBackTo) {
  const StreamBuilder far = far_reaching_stream();
  const std::string text = text_like((size_t{40} << 20) + 5);
  std::string damaged_text = packed(text);
  for (size_t k = 0; k < (size_t{64} << 10); ++k)
    damaged_text[damaged_text.size() / 2 + k] = '\xFF';
  struct Case {
    const char* what;
    std::string stream;
    const std::string* data;
    // For a damaged stream, what cat has written at least and at most: the
    // bytes before the damage, some MiB of them held back at most. Zero if whole.
    size_t written_from;
    size_t written_below;
  };
  const size_t copy_k = ((size_t{30} << 20) - (size_t{6} << 20)) / 64;
  const std::vector<Case> cases = {
      {"far-reaching copies", far.stream(), &far.data, 0, 0},
      {"far-reaching copies, damaged at 30 MiB", with_damaged_copy(far, copy_k), &far.data,
       size_t{22} << 20, size_t{30} << 20},
      {"packed text, damaged in the middle", damaged_text, &text, text.size() / 4, text.size() - 1},
  };
  const std::string damage = "ypf: game.ypf: entry 1 (big.bin): invalid snappy stream\n";
  for (const Case& c : cases) {
    EntrySpec e = packed_entry("big.bin", "");
    e.stored = c.stream;
    e.unpacked_size = static_cast<uint32_t>(c.data->size());
    ArchiveSpec spec;
    spec.entries = {raw_entry("good.txt", "good"), e, raw_entry("after.txt", "after")};
    YpfScratch scratch(spec);
    const bool whole = c.written_below == 0;
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.what) + ", -j " + jobs);
      const std::string out = scratch.root / ("out" + std::string(jobs));
      YpfRun x = scratch.run({"extract", "-j", jobs, "-C", out, "game.ypf"});
      EXPECT_EQ(testing_support::read_file(out + "/good.txt"), "good");
      if (whole) {
        EXPECT_EQ(x.run.status, 0) << x.run.err;
        EXPECT_TRUE(testing_support::read_file(out + "/big.bin") == *c.data);
        EXPECT_EQ(testing_support::read_file(out + "/after.txt"), "after");
      } else {
        EXPECT_EQ(x.run.status, 1);
        EXPECT_EQ(x.run.err, damage);
        EXPECT_FALSE(testing_support::exists(out + "/big.bin"));
        EXPECT_FALSE(testing_support::exists(out + "/after.txt"));
      }
    }
    SCOPED_TRACE(std::string(c.what) + ", cat");
    YpfRun x = scratch.run({"cat", "game.ypf", "big.bin"});
    if (whole) {
      EXPECT_EQ(x.run.status, 0) << x.run.err;
      EXPECT_TRUE(x.run.out == *c.data);
    } else {
      EXPECT_EQ(x.run.status, 1);
      EXPECT_EQ(x.run.err, damage);
      EXPECT_GE(x.run.out.size(), c.written_from);
      EXPECT_LE(x.run.out.size(), c.written_below);
      EXPECT_TRUE(x.run.out == c.data->substr(0, x.run.out.size()));
    }
  }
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
