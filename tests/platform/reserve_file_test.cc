// reserve_file when posix_fallocate is interrupted by a signal, as allocating a
// large file can be: the reservation is asked for again, not reported as failed.
// This binary defines posix_fallocate itself, which the platform library, linked
// into it, calls in place of the C library's; it fails with EINTR as many times
// as the test asks, then passes the call on.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace {

int interruptions_left = 0;
int calls = 0;

using Fallocate = int (*)(int, off_t, off_t);

// With 64-bit offsets the header gives the call the C library's name
// posix_fallocate64, the name that the definition below takes too.
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
constexpr char REAL_NAME[] = "posix_fallocate64";
#else
constexpr char REAL_NAME[] = "posix_fallocate";
#endif

}  // namespace

extern "C" int posix_fallocate(int fd, off_t offset, off_t length) {
  ++calls;
  if (interruptions_left > 0) {
    --interruptions_left;
    return EINTR;
  }
  Fallocate real = reinterpret_cast<Fallocate>(dlsym(RTLD_NEXT, REAL_NAME));
  return real == nullptr ? ENOSYS : real(fd, offset, length);
}

namespace {

TEST(ReserveFile, AnInterruptedReservationIsAskedForAgain) {
  struct Case {
    const char* what;
    int interruptions;
  };
  const Case cases[] = {
      {"not interrupted", 0},
      {"interrupted once", 1},
      {"interrupted many times", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    const std::string path = dir / "reserved";
    platform::FileHandle file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.fd, 0);
    interruptions_left = c.interruptions;
    calls = 0;
    const bool reserved = platform::reserve_file(file.fd, 1 << 20);
    const int error = errno;
    if (!reserved && error == EOPNOTSUPP) GTEST_SKIP() << "the file system cannot reserve space";
    EXPECT_TRUE(reserved) << platform::error_text(error);
    EXPECT_EQ(calls, c.interruptions + 1);
    struct stat st;
    ASSERT_EQ(fstat(file.fd, &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
  }
}

}  // namespace
