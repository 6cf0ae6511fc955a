// Outputs that cannot be written: a full disk, a file size limit, directories and
// files without write permission. Each run ends at the failing entry with one line
// and status 255; what the entries before it wrote stays intact, and no entry
// after it is written.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/faults/fault_fixture.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using Tree = std::map<std::string, std::string>;

// good.txt is written first, then bad, then after.txt, which must never appear.
std::string around(EntrySpec bad) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("good.txt", "written before the fault"), std::move(bad),
                  raw_entry("after.txt", "never written")};
  return build_archive(spec);
}

const std::string kGood = "written before the fault";

TEST(OutputFaults, AWriteThatFailsIsReportedAndEndsTheRun) {
  struct Case {
    const char* what;
    std::function<void(const FaultScratch&, RunOptions*)> prepare;
    std::string message;
    size_t bad_size;  // what the failing entry leaves behind, in bytes
  };
  const std::vector<Case> cases = {
      {"a file size limit below the entry's size, which cuts the write short",
       [](const FaultScratch&, RunOptions* options) { options->file_size_limit = 4096; },
       "Could not write x.bin (File too large)\n", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultScratch scratch;
    testing_support::write_file(scratch.archive,
                                around(raw_entry("x.bin", std::string(65536, 'x'))));
    RunOptions options;
    c.prepare(scratch, &options);
    RunResult run = run_in(scratch, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(testing_support::read_file(scratch.out + "/good.txt"), kGood);
    EXPECT_FALSE(testing_support::exists(scratch.out + "/after.txt"));
    struct stat st;
    ASSERT_EQ(lstat((scratch.out + "/x.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.bad_size);
  }
}

// A real full file system: a 64 KiB tmpfs over the output directory, mounted in
// a mount namespace of this test's own so that it goes away with the process.
// Needs the right to mount; elsewhere the test is skipped.
TEST(OutputFaults, AFileSystemThatFillsUpIsReportedAndEndsTheRun) {
  FaultScratch scratch;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tarnvole-test", scratch.out.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  // Packed, a mebibyte of zeros is small in the archive, which lies outside the tmpfs.
  testing_support::write_file(scratch.archive,
                              around(packed_entry("big.bin", std::string(1 << 20, '\0'))));
  RunResult run = run_in(scratch);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Could not write big.bin (No space left on device)\n");
  EXPECT_EQ(testing_support::read_file(scratch.out + "/good.txt"), kGood);
  EXPECT_FALSE(testing_support::exists(scratch.out + "/after.txt"));
  umount2(scratch.out.c_str(), MNT_DETACH);
}

TEST(OutputFaults, WhatCannotBeOpenedForWritingIsNamedWithTheSystemsReason) {
  struct Case {
    const char* what;
    const char* bad_name;
    std::function<void(const FaultScratch&)> lock;  // runs after the scratch is given away
    std::string message;
    Tree written;
  };
  const Tree good = {{"good.txt", kGood}};
  const std::vector<Case> cases = {
      {"a directory without write permission", "locked/x.txt",
       [](const FaultScratch& s) { chmod((s.out + "/locked").c_str(), 0555); },
       "Could not open locked/x.txt (Permission denied)\n", good},
      // The directory cannot be made inside the locked one; the line names the file
      // with the failing mkdir's reason, not that of an open that could only follow.
      {"a directory that cannot be made", "locked/sub/x.txt",
       [](const FaultScratch& s) { chmod((s.out + "/locked").c_str(), 0555); },
       "Could not open locked/sub/x.txt (Permission denied)\n", good},
      {"an existing file without write permission",
       "x.txt",
       [](const FaultScratch& s) {
         testing_support::write_file(s.out + "/x.txt", "kept");
         chmod((s.out + "/x.txt").c_str(), 0444);
       },
       "Could not open x.txt (Permission denied)\n",
       {{"good.txt", kGood}, {"x.txt", "kept"}}},
      {"an output directory without write permission",
       "x.txt",
       [](const FaultScratch& s) { chmod(s.out.c_str(), 0555); },
       "Could not open good.txt (Permission denied)\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultScratch scratch;
    testing_support::write_file(scratch.archive, around(raw_entry(c.bad_name, "refused")));
    mkdir((scratch.out + "/locked").c_str(), 0777);
    RunOptions options;
    const std::string cannot = permissions_hold_for(&scratch, &options);
    if (!cannot.empty()) {
      GTEST_SKIP() << "cannot run the binary as an unprivileged user: " << cannot;
    }
    c.lock(scratch);
    RunResult run = run_in(scratch, options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
    Tree written = c.written;
    written["locked/"] = "";
    EXPECT_EQ(testing_support::list_tree(scratch.out), written);
  }
}

}  // namespace
}  // namespace ypf
