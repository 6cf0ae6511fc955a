// Archives that are not regular files, or cannot be read: each run ends with one
// line naming the archive and the system's reason, status 255, and nothing written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/faults/fault_fixture.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;

std::string sound_archive() { return build_archive(example_archive()); }

TEST(ArchiveFaults, AnArchiveThatCannotBeReadIsNamedWithTheSystemsReason) {
  struct Case {
    const char* what;
    // Puts the archive in place; may return a descriptor to hold open during the run.
    std::function<int(const FaultScratch&)> place;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a directory",
       [](const FaultScratch& s) {
         EXPECT_EQ(mkdir(s.archive.c_str(), 0777), 0);
         return -1;
       },
       "Could not read ../game.ypf (Is a directory)\n"},
      // A writer holds the FIFO open with a whole archive in it, so the open does
      // not wait; the archive's data is there, but nothing can be read at an offset.
      {"a FIFO fed with a sound archive",
       [](const FaultScratch& s) {
         EXPECT_EQ(mkfifo(s.archive.c_str(), 0666), 0);
         int fd = open(s.archive.c_str(), O_RDWR | O_NONBLOCK);
         std::string bytes = sound_archive();
         if (fd < 0 ||
             write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
           ADD_FAILURE() << "could not feed the FIFO";
         }
         return fd;
       },
       "Could not read ../game.ypf (Illegal seek)\n"},
      {"a character device that reads as empty",
       [](const FaultScratch& s) {
         EXPECT_EQ(symlink("/dev/null", s.archive.c_str()), 0);
         return -1;
       },
       "../game.ypf: archive header cut short (0 of 32 bytes)\n"},
      {"a link to nothing",
       [](const FaultScratch& s) {
         EXPECT_EQ(symlink("missing.ypf", s.archive.c_str()), 0);
         return -1;
       },
       "Could not open ../game.ypf (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultScratch scratch;
    int held = c.place(scratch);
    RunResult run = run_in(scratch);
    if (held >= 0) close(held);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
    EXPECT_TRUE(testing_support::list_tree(scratch.out).empty());
  }
}

// Root reads any file, so as root the binary runs as an unprivileged user.
TEST(ArchiveFaults, AnArchiveWithoutReadPermissionIsNamedWithTheSystemsReason) {
  FaultScratch scratch;
  testing_support::write_file(scratch.archive, sound_archive());
  RunOptions options;
  const std::string cannot = permissions_hold_for(&scratch, &options);
  if (!cannot.empty()) GTEST_SKIP() << "cannot run the binary as an unprivileged user: " << cannot;
  chmod(scratch.archive.c_str(), 0200);
  RunResult run = run_in(scratch, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Could not open ../game.ypf (Permission denied)\n");
  EXPECT_TRUE(testing_support::list_tree(scratch.out).empty());
}

}  // namespace
}  // namespace ypf
