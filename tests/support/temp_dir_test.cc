// The scratch directories themselves: what a test leaves in one is removed with it,
// and nothing outside it is touched on the way, whatever links it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace testing_support {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Links to a file and a directory outside the scratch folder, planted both at its
// top and inside a directory without write permission: the clean-up gives
// directories their permission back, and must not do the same through a link.
TEST(TempDir, RemovingItLeavesWhatItsLinksPointToAsItWas) {
  TempDir outside;
  const std::string file = outside / "file.txt";
  const std::string dir = outside / "dir";
  write_file(file, "outside");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // whatever the umask took away
  write_file(dir + "/inner.txt", "inside the outside directory");

  std::string scratch_path;
  {
    TempDir scratch;
    scratch_path = scratch.path;
    const std::string locked = scratch / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    for (const std::string& at : {scratch.path, locked}) {
      ASSERT_EQ(symlink(file.c_str(), (at + "/to-file").c_str()), 0);
      ASSERT_EQ(symlink(dir.c_str(), (at + "/to-dir").c_str()), 0);
    }
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  }

  EXPECT_FALSE(exists(scratch_path));
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(read_file(file), "outside");
  EXPECT_EQ(read_file(dir + "/inner.txt"), "inside the outside directory");
}

}  // namespace
}  // namespace testing_support
