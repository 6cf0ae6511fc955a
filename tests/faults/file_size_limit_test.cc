// Both programs under a file size limit (RLIMIT_FSIZE) below an entry's size,
// with SIGXFSZ at its default action, which would end them unannounced: the write
// past the limit fails instead, with the failed write's line and status, and the
// entries before it stay written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/faults/fault_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;

constexpr long kLimit = 1 << 20;

TEST(FileSizeLimit, AnEntryPastTheLimitIsAFailedWriteNotASilentEnd) {
  struct Case {
    const char* what;
    EntrySpec big;
  };
  const std::vector<Case> cases = {
      {"a raw entry of 2 MiB", raw_entry("big.bin", text_like(2 << 20))},
      {"a packed entry of 2 MiB", packed_entry("big.bin", text_like(2 << 20))},
      // Past the buffer a thread keeps: ypf unpacks it into one of its own, on huge
      // pages, before its file is opened.
      {"a packed entry of 16 MiB", packed_entry("big.bin", text_like(16 << 20))},
  };
  struct Program {
    const char* what;
    std::string jobs;  // ypf extract's -j, or empty for tarnvole
    int status;
    std::string message;
  };
  const std::vector<Program> programs = {
      {"tarnvole", "", 255, "Could not write big.bin (File too large)\n"},
      {"ypf -j 1", "1", 2, "ypf: Could not write big.bin (File too large)\n"},
      {"ypf -j 4", "4", 2, "ypf: Could not write big.bin (File too large)\n"},
  };
  for (const Case& c : cases) {
    ArchiveSpec spec;
    spec.entries = {raw_entry("good.txt", "written before the limit"), c.big,
                    raw_entry("after.txt", "after the entry past the limit")};
    const std::string archive = build_archive(spec);
    for (const Program& program : programs) {
      SCOPED_TRACE(std::string(c.what) + ", " + program.what);
      FaultScratch scratch;
      testing_support::write_file(scratch.archive, archive);
      RunOptions options;
      options.file_size_limit = kLimit;
      options.timeout_seconds = 60;
      RunResult run = program.jobs.empty() ? run_in(scratch, options)
                                           : run_ypf_extract_in(scratch, program.jobs, options);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, program.status);
      EXPECT_EQ(run.err, program.message);
      EXPECT_EQ(testing_support::read_file(scratch.out + "/good.txt"), "written before the limit");
      // What the failed write left is the start of the data, no longer than the limit.
      const std::string path = scratch.out + "/big.bin";
      if (testing_support::exists(path)) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_LE(st.st_size, kLimit);
        const std::string left = testing_support::read_file(path);
        EXPECT_EQ(left, c.big.data.substr(0, left.size()));
      }
      // One thread stops at the failure; more may have written the entry after it
      // already, whole.
      const std::string after = scratch.out + "/after.txt";
      if (program.jobs != "4") {
        EXPECT_FALSE(testing_support::exists(after));
        EXPECT_EQ(run.out, program.jobs.empty() ? "" : "good.txt\n");
      } else if (testing_support::exists(after)) {
        EXPECT_EQ(testing_support::read_file(after), "after the entry past the limit");
      }
    }
  }
}

}  // namespace
}  // namespace ypf
