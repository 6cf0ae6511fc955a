// A file of several chunks is written in the form its first chunk makes likelier
// and, when the other wins after all, made again from the file: the archive is
// the one a single pass in the winning form gives, at any jobs, and a file that
// changed before it is read again is refused, never stored torn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pack/chunks.h"
#include "pack/manifest.h"
#include "pack/pack.h"
#include "pack/tree.h"
#include "platform/file.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace ypf {
namespace {

using testing_support::TempDir;

// Rewrites path with data and moves its modification time away from the walk's,
// so that the change shows however coarse the file system's clock.
void rewrite(const std::string& path, const std::string& data) {
  testing_support::write_file(path, data);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Writer, TheFormNotWrittenFirstIsMadeAgainWhenItWins) {
  struct Case {
    const char* what;
    std::string data;
    uint64_t chunk_size;
    bool stream_wins;
  };
  const std::vector<Case> cases = {
      // Noise first: raw is written first, and the text after makes the stream win.
      {"noise, then text", random_bytes(64 << 10, 1) + text_like(640 << 10), 64 << 10, true},
      {"noise, then text, in chunks of no whole block", random_bytes(3000, 2) + text_like(60000),
       1024, true},
      // Text first: the stream is written first, and the noise after, a literal's
      // few bytes more in every chunk, makes it longer than the data.
      {"text, then noise", text_like(1024) + random_bytes(300 << 10, 3), 1024, false},
  };
  for (const Case& c : cases) {
    for (unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", jobs " + std::to_string(jobs));
      // The premises: the first chunk says the form that loses.
      const std::string first = c.data.substr(0, c.chunk_size);
      const bool first_packs = stream_in_blocks(first, c.chunk_size).size() * 8 < first.size() * 7;
      ASSERT_NE(first_packs, c.stream_wins);
      const std::string stream = stream_in_blocks(c.data, c.chunk_size);
      ASSERT_EQ(stream.size() < c.data.size(), c.stream_wins);

      TempDir root;
      mkdir((root / "work").c_str(), 0777);
      testing_support::write_file(root / "work/big.bin", c.data);
      PackOptions options;
      options.output = root / "out.ypf";
      options.directory = root / "work";
      options.paths = {"."};
      options.jobs = jobs;
      options.chunk_size = c.chunk_size;
      PackResult result;
      ASSERT_TRUE(create_archive(options, &result));
      ArchiveSpec spec;
      spec.entries = {c.stream_wins ? with_stored(packed_entry("big.bin", c.data), stream)
                                    : raw_entry("big.bin", c.data)};
      EXPECT_EQ(testing_support::read_file(options.output), build_archive(spec));
    }
  }
}

TEST(Writer, AFileReadAgainIsHeldToTheChecksOfItsFirstReading) {
  const std::string data = text_like(10000);
  enum class Change { NONE, OTHER_BYTES, REMOVED };
  for (Change change : {Change::NONE, Change::OTHER_BYTES, Change::REMOVED}) {
    SCOPED_TRACE(static_cast<int>(change));
    TempDir root;
    mkdir((root / "work").c_str(), 0777);
    testing_support::write_file(root / "work/a.txt", data);
    platform::FileHandle tree(platform::open_directory((root / "work").c_str()));
    ASSERT_GE(tree.fd, 0);
    TreeFiles files;
    std::vector<PackProblem> warnings;
    std::vector<PackProblem> errors;
    PackProblem failure;
    ASSERT_TRUE(walk_operands(tree.fd, {"."}, WalkRules(), &files, &warnings, &errors, &failure));
    PackOptions options;
    Manifest manifest;
    ASSERT_TRUE(make_manifest(options, nullptr, &files, &manifest, &warnings, &errors));
    ASSERT_EQ(manifest.entries.size(), 1u);
    ChunkQueue queue;
    queue.root = tree.fd;
    queue.manifest = &manifest;
    plan_chunks(&queue, 4096);
    if (change == Change::OTHER_BYTES) rewrite(root / "work/a.txt", std::string(data.size(), 'x'));
    if (change == Change::REMOVED) {
      ASSERT_EQ(unlink((root / "work/a.txt").c_str()), 0);
    }

    Chunk chunk;
    chunk.entry = 0;
    chunk.offset = 8192;  // the last, which also shows a file grown
    chunk.length = static_cast<uint32_t>(data.size() - 8192);
    const bool read = read_chunk_again(&queue, &chunk, &failure);
    if (change == Change::NONE) {
      ASSERT_TRUE(read) << failure.path;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.raw.data()), chunk.raw.size),
                data.substr(8192));
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(failure.kind, PackProblemKind::CHANGED);
      EXPECT_EQ(failure.path, "a.txt");
    }
  }
}

}  // namespace
}  // namespace ypf
