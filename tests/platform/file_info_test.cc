// What file_info, file_info_at and path_info tell of a file: its kind and its
// times to the nanosecond, before 1970 too, and path_info following links where
// file_info_at shows the link itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::TempDir;

// Seconds are signed and nanoseconds count forward from them, so {-1, 1} is one nanosecond after
// 23:59:59 on 31 December 1969, not before it.
void expect_time(const FileTime& got, const struct timespec& want, const char* which) {
  EXPECT_EQ(got.seconds, static_cast<int64_t>(want.tv_sec)) << which;
  EXPECT_EQ(got.nanoseconds, static_cast<uint32_t>(want.tv_nsec)) << which;
}

// The change time cannot be set through utimensat, so it is compared with what stat reports now.
// The file must therefore stay untouched between filling info and this call.
void expect_times_of(const FileInfo& info, const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  expect_time(info.modified, st.st_mtim, "modified");
  expect_time(info.accessed, st.st_atim, "accessed");
  expect_time(info.changed, st.st_ctim, "changed");
}

TEST(FileInfo, GivesTheTimesToTheNanosecond) {
  TempDir dir;
  const std::string path = dir / "file";
  testing_support::write_file(path, "twelve bytes");
  struct Case {
    struct timespec accessed;
    struct timespec modified;
  };
  // The two times in a row always differ, so a mix-up of accessed and modified would show.
  // 999999999 is the largest nanosecond value that still belongs to its second.
  const Case cases[] = {
      {{1700000000, 123456789}, {1600000000, 987654321}},
      {{0, 0}, {0, 999999999}},
      {{-86400, 500000000}, {-1, 1}},  // before 1970
  };
  for (const Case& c : cases) {
    // utimensat takes the access time first, then the modification time.
    const struct timespec times[2] = {c.accessed, c.modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileInfo by_descriptor;
    ASSERT_TRUE(file_info(fd, &by_descriptor));
    close(fd);
    FileInfo by_name;
    // file_info_at looks the name up relative to this directory, so the bare "file" is enough.
    const int at = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    ASSERT_TRUE(file_info_at(at, "file", &by_name));
    close(at);
    FileInfo by_path;
    ASSERT_TRUE(path_info(path.c_str(), &by_path));
    for (const FileInfo* info : {&by_descriptor, &by_name, &by_path}) {
      EXPECT_EQ(info->kind, FileKind::REGULAR);
      EXPECT_EQ(info->size, 12u);
      // Checked against the value set as well as against stat, so the test needs a file system
      // that keeps nanoseconds and times before 1970.
      expect_time(info->modified, c.modified, "modified as set");
      expect_times_of(*info, path);
    }
  }
}

TEST(FileInfo, PathInfoFollowsLinks) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "directory").c_str(), 0755), 0);
  testing_support::write_file(dir / "file", "");
  // A relative target is resolved from the directory that holds the link, so this works whatever
  // the working directory is.
  ASSERT_EQ(symlink("directory", (dir / "to-directory").c_str()), 0);
  // symlink does not look at its target, so making a link to a missing name succeeds.
  ASSERT_EQ(symlink("nothing", (dir / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    FileKind kind;
  };
  for (const Case& c : {Case{"directory", FileKind::DIRECTORY}, Case{"file", FileKind::REGULAR},
                        Case{"to-directory", FileKind::DIRECTORY}}) {
    FileInfo info;
    ASSERT_TRUE(path_info((dir / c.name).c_str(), &info)) << c.name;
    EXPECT_EQ(info.kind, c.kind) << c.name;
  }
  FileInfo info;
  // Cleared first, so that a value left by an earlier call cannot pass for the one expected.
  errno = 0;
  EXPECT_FALSE(path_info((dir / "dangling").c_str(), &info));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A regular file used as a directory gives ENOTDIR, which keeps this case apart from the missing
  // target above.
  EXPECT_FALSE(path_info((dir / "file/below").c_str(), &info));
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace platform
