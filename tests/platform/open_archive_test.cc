// An archive opened from a path or from the standard input: what can be read at
// offsets is used as it is, and a pipe, a FIFO or a character device is first
// copied whole into a file with no name, which leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::TempDir;

std::string pseudo_random_bytes(size_t n) {
  std::string bytes(n, '\0');
  uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245 + 12345;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Everything the descriptor holds, read at offsets from 0.
std::string read_all_at_offsets(int fd) {
  std::string out;
  char buffer[65536];
  size_t got = 0;
  do {
    EXPECT_TRUE(read_at(fd, out.size(), buffer, sizeof buffer, &got)) << error_text(errno);
    out.append(buffer, got);
  } while (got == sizeof buffer);
  return out;
}

struct stat stat_of(int fd) {
  struct stat st = {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st;
}

// Puts a descriptor on descriptor 0 for a test, and the real standard input back
// after it.
struct StdinReplaced {
  int saved;
  explicit StdinReplaced(int fd) : saved(dup(0)) {
    dup2(fd, 0);
    close(fd);
  }
  ~StdinReplaced() {
    dup2(saved, 0);
    close(saved);
  }
};

// Writes bytes into a pipe from a thread, as another program would, and closes it.
struct PipeWriter {
  int read_end = -1;
  std::thread writer;
  explicit PipeWriter(const std::string& bytes) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    const int write_end = ends[1];
    writer = std::thread([write_end, bytes] {
      write_all(write_end, bytes.data(), bytes.size());
      close(write_end);
    });
  }
  ~PipeWriter() {
    if (writer.joinable()) writer.join();
  }
};

void expect_unnamed_copy(int fd, const std::string& bytes, const char* what) {
  ASSERT_GE(fd, 0) << what << ": " << error_text(errno);
  EXPECT_NE(fd, 0) << what;
  const struct stat st = stat_of(fd);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
  EXPECT_EQ(st.st_nlink, 0u) << what << ": the copy has no name";
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), bytes.size()) << what;
  EXPECT_TRUE(read_all_at_offsets(fd) == bytes) << what;
}

TEST(OpenArchive, APipeOnStdinIsCopiedToAnUnnamedFile) {
  TempDir tmp;
  setenv("TMPDIR", tmp.path.c_str(), 1);
  // Empty, one byte, exactly the copy's buffer, and several buffers and a piece.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{3} << 20) + 17}) {
    const std::string bytes = pseudo_random_bytes(size);
    PipeWriter pipe(bytes);
    StdinReplaced stdin_is(pipe.read_end);
    ArchiveOpenStep failed = ArchiveOpenStep::OPEN;
    const int archive = open_archive_or_stdin("-", &failed);
    const std::string what = std::to_string(size) + " bytes";
    expect_unnamed_copy(archive, bytes, what.c_str());
    EXPECT_EQ(failed, ArchiveOpenStep::NONE);
    EXPECT_TRUE(close_file(archive));
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "closing the archive closed the standard input";
  }
  unsetenv("TMPDIR");
  EXPECT_TRUE(testing_support::list_tree(tmp.path).empty()) << "the copies leave no file behind";
}

TEST(OpenArchive, AFileOnStdinIsReadAsItIs) {
  TempDir dir;
  const std::string bytes = pseudo_random_bytes(100000);
  testing_support::write_file(dir / "game.ypf", bytes);
  const int file = open((dir / "game.ypf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const struct stat original = stat_of(file);
  StdinReplaced stdin_is(file);
  FileHandle archive(open_archive_or_stdin("-"));
  ASSERT_GE(archive.fd, 0) << error_text(errno);
  EXPECT_NE(archive.fd, 0);
  const struct stat st = stat_of(archive.fd);
  EXPECT_EQ(st.st_dev, original.st_dev);
  EXPECT_EQ(st.st_ino, original.st_ino) << "a file that can be read at offsets is not copied";
  EXPECT_TRUE(read_all_at_offsets(archive.fd) == bytes);
}

TEST(OpenArchive, AFileOnStdinLeftPastItsStartIsCopiedFromThere) {
  TempDir dir;
  setenv("TMPDIR", dir.path.c_str(), 1);
  const std::string bytes = pseudo_random_bytes(70000);
  testing_support::write_file(dir / "both.bin", "head" + bytes);
  const int file = open((dir / "both.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(lseek(file, 4, SEEK_SET), 4);
  StdinReplaced stdin_is(file);
  FileHandle archive(open_archive_or_stdin("-"));
  expect_unnamed_copy(archive.fd, bytes, "the rest of the file");
  unsetenv("TMPDIR");
}

TEST(OpenArchive, PathsThatCannotBeReadAtOffsetsAreCopied) {
  TempDir dir;
  setenv("TMPDIR", dir.path.c_str(), 1);
  const std::string bytes = pseudo_random_bytes(200000);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    write_all(fd, bytes.data(), bytes.size());
    close(fd);
  });
  {
    FileHandle archive(open_archive_or_stdin(fifo.c_str()));
    expect_unnamed_copy(archive.fd, bytes, "a FIFO");
  }
  writer.join();
  {
    FileHandle archive(open_archive_or_stdin("/dev/null"));
    expect_unnamed_copy(archive.fd, "", "a character device");
  }
  unsetenv("TMPDIR");
  // The FIFO itself is all the directory holds; list_tree would read it.
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  EXPECT_TRUE(testing_support::list_tree(dir.path).empty()) << "the copies leave no file behind";
}

TEST(OpenArchive, AFilePathIsOpenedAsItIs) {
  TempDir dir;
  const std::string bytes = pseudo_random_bytes(5000);
  testing_support::write_file(dir / "game.ypf", bytes);
  struct stat original = {};
  ASSERT_EQ(stat((dir / "game.ypf").c_str(), &original), 0);
  FileHandle archive(open_archive_or_stdin((dir / "game.ypf").c_str()));
  ASSERT_GE(archive.fd, 0) << error_text(errno);
  EXPECT_EQ(stat_of(archive.fd).st_ino, original.st_ino);
  EXPECT_TRUE(read_all_at_offsets(archive.fd) == bytes);
}

TEST(OpenArchive, FailuresSayWhichStep) {
  TempDir dir;
  ArchiveOpenStep failed = ArchiveOpenStep::NONE;
  errno = 0;
  EXPECT_EQ(open_archive_or_stdin((dir / "missing.ypf").c_str(), &failed), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(failed, ArchiveOpenStep::OPEN);

  // Less than a pipe holds, so that the writer ends though nothing reads; it has
  // ended before the read end is closed, which would kill it with SIGPIPE.
  PipeWriter pipe("a small archive");
  pipe.writer.join();
  StdinReplaced stdin_is(pipe.read_end);
  setenv("TMPDIR", (dir / "no such directory").c_str(), 1);
  failed = ArchiveOpenStep::NONE;
  errno = 0;
  EXPECT_EQ(open_archive_or_stdin("-", &failed), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(failed, ArchiveOpenStep::MAKE_COPY);
  unsetenv("TMPDIR");
}

TEST(UnnamedFile, BothWaysLeaveNoNameBehind) {
  struct Way {
    const char* what;
    int (*create)(const char*);
  };
  const Way ways[] = {{"O_TMPFILE", create_unnamed_file},
                      {"a name removed at once", create_named_then_unlinked_file}};
  for (const Way& way : ways) {
    TempDir dir;
    FileHandle file(way.create(dir.path.c_str()));
    ASSERT_GE(file.fd, 0) << way.what << ": " << error_text(errno);
    EXPECT_EQ(stat_of(file.fd).st_nlink, 0u) << way.what;
    EXPECT_EQ(stat_of(file.fd).st_mode & 0777, 0600u) << way.what;
    ASSERT_TRUE(write_all(file.fd, "data", 4)) << way.what;
    EXPECT_EQ(read_all_at_offsets(file.fd), "data") << way.what;
    EXPECT_TRUE(testing_support::list_tree(dir.path).empty()) << way.what;
    errno = 0;
    EXPECT_EQ(way.create((dir / "missing").c_str()), -1) << way.what;
    EXPECT_EQ(errno, ENOENT) << way.what;
  }
}

}  // namespace
}  // namespace platform
