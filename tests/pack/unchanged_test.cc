// A file kept as its template entry was is held to the same check as a file that
// is read: the writer's steps run one by one, with the file changed between them,
// so that a change after the walk, before or after the comparison, is never
// stored as kept.
#include "pack/unchanged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pack/like.h"
#include "pack/manifest.h"
#include "pack/tree.h"
#include "pack/writer.h"
#include "platform/file.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace ypf {
namespace {

using testing_support::TempDir;

enum class Change {
  NONE,
  SAME_BYTES_BEFORE_COMPARING,  // written again, as it was, after the walk
  OTHER_BYTES_AFTER_COMPARING,  // the comparison saw the template's bytes
};

// Rewrites path with data and moves its modification time away from the walk's,
// so that the change shows however coarse the file system's clock.
void rewrite(const std::string& path, const std::string& data) {
  testing_support::write_file(path, data);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Unchanged, AKeptFileChangedAfterTheWalkIsAnErrorNeverKept) {
  const std::string big = text_like(300 << 10);
  const std::string other = std::string(big.size(), 'x');
  ArchiveSpec spec;
  spec.entries = {raw_entry("a.txt", "alpha\n"), packed_entry("b.bin", big)};
  const std::string template_bytes = build_archive(spec);
  struct Case {
    Change change;
    uint64_t kept_after_comparing;  // of the two files
  };
  for (const Case& c : {Case{Change::NONE, 2}, Case{Change::SAME_BYTES_BEFORE_COMPARING, 1},
                        Case{Change::OTHER_BYTES_AFTER_COMPARING, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.change));
    TempDir root;
    testing_support::write_file(root / "t.ypf", template_bytes);
    mkdir((root / "work").c_str(), 0777);
    testing_support::write_file(root / "work/a.txt", "alpha\n");
    testing_support::write_file(root / "work/b.bin", big);

    PackOptions options;
    options.like = root / "t.ypf";
    options.output = root / "out.ypf";
    options.compress = CompressMode::LIKE;
    options.jobs = 2;
    ArchiveTemplate like;
    PackProblem failure;
    ASSERT_TRUE(read_template(options.like, options, &like, &failure)) << failure.path;
    platform::FileHandle tree(platform::open_directory((root / "work").c_str()));
    ASSERT_GE(tree.fd, 0);
    TreeFiles files;
    std::vector<PackProblem> warnings;
    std::vector<PackProblem> errors;
    ASSERT_TRUE(walk_operands(tree.fd, {"."}, WalkRules(), &files, &warnings, &errors, &failure));
    Manifest manifest;
    ASSERT_TRUE(make_manifest(options, &like, &files, &manifest, &warnings, &errors));
    if (c.change == Change::SAME_BYTES_BEFORE_COMPARING) rewrite(root / "work/b.bin", big);
    find_unchanged(tree.fd, like, options.jobs, &manifest);
    EXPECT_EQ(manifest.counts.kept, c.kept_after_comparing);
    if (c.change == Change::OTHER_BYTES_AFTER_COMPARING) rewrite(root / "work/b.bin", other);

    Output out;
    ASSERT_TRUE(open_output(options.output, &out, &failure));
    const bool written = write_archive(tree.fd, options, like.header, &manifest, &out, &failure);
    if (c.change == Change::NONE) {
      ASSERT_TRUE(written) << failure.path;
      ASSERT_TRUE(commit_output(&out, &failure));
      EXPECT_EQ(testing_support::read_file(options.output), template_bytes);
    } else {
      EXPECT_FALSE(written);
      EXPECT_EQ(failure.kind, PackProblemKind::CHANGED);
      EXPECT_EQ(failure.path, "b.bin");
      abandon_output(&out);
      EXPECT_FALSE(testing_support::exists(options.output));
    }
  }
}

}  // namespace
}  // namespace ypf
