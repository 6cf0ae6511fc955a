// The archive writer and the real make_archive binary on what they cannot store: a
// name longer than a record can hold, and a file that cannot be read. Each is
// refused with the system's reason, and no archive is left behind as if it were
// whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extract/archive_format.h"
#include "tests/faults/fault_fixture.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;

// A name of exactly length bytes below a directory d: no path component is longer
// than a file system allows.
std::string name_of_length(size_t length) { return "d/" + std::string(length - 2, 'n'); }

TEST(ArchiveWriter, ANameLongerThanARecordHoldsIsRefused) {
  ArchiveSpec archive;
  archive.entries = {raw_entry(std::string(MAX_NAME_LENGTH + 1, 'n'), "x")};
  EXPECT_THROW(build_archive(archive), std::invalid_argument);

  // A wrong length code is how a damaged archive is built on purpose: that stays.
  archive.entries = {raw_entry(std::string(MAX_NAME_LENGTH, 'n'), "x")};
  archive.entries[0].name_length_code = encode_name_length(10);
  EXPECT_NO_THROW(build_archive(archive));

  testing_support::TempDir dir;
  bool loaded = false;
  errno = 0;
  EXPECT_FALSE(write_archive_file(dir / "a.ypf", {name_of_length(MAX_NAME_LENGTH + 1)},
                                  [&](size_t, EntrySpec*) { return loaded = true; }));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(testing_support::exists(dir / "a.ypf"));
}

RunResult make_archive(const std::string& program, const std::string& out, const std::string& tree,
                       const RunOptions& options = {}) {
  return testing_support::run_program(program, {"make_archive", out, "--from", tree}, options);
}

TEST(MakeArchive, ANameOf255BytesIsStored) {
  testing_support::TempDir root;
  const std::string name = name_of_length(MAX_NAME_LENGTH);
  ASSERT_EQ(mkdir((root / "tree").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((root / "tree/d").c_str(), 0777), 0);
  testing_support::write_file(root / "tree" + "/" + name, "the longest name");
  RunResult run = make_archive(TARNVOLE_MAKE_ARCHIVE_PATH, root / "out.ypf", root / "tree");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ArchiveSpec archive;
  archive.entries = {raw_entry(name, "the longest name")};
  EXPECT_EQ(testing_support::read_file(root / "out.ypf"), build_archive(archive));
}

// --empty writes the table of that many empty entries, 1000 to a directory, which
// is what the benchmark measures the table's memory on.
TEST(MakeArchive, EmptyEntriesOfTheCountGiven) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{2500}}) {
    SCOPED_TRACE(count);
    testing_support::TempDir root;
    RunResult run = testing_support::run_program(
        TARNVOLE_MAKE_ARCHIVE_PATH,
        {"make_archive", root / "out.ypf", "--empty", std::to_string(count)});
    EXPECT_EQ(run.status, 0) << run.err;
    ArchiveSpec archive;
    for (size_t i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "d%04zu/e%07zu", i / 1000, i);
      archive.entries.push_back(raw_entry(name, ""));
    }
    EXPECT_EQ(testing_support::read_file(root / "out.ypf"), build_archive(archive));
  }
  for (const char* wrong : {"-1", "x", "", "4294967296"}) {
    testing_support::TempDir root;
    RunResult run = testing_support::run_program(
        TARNVOLE_MAKE_ARCHIVE_PATH, {"make_archive", root / "out.ypf", "--empty", wrong});
    EXPECT_EQ(run.status, 2) << wrong;
    EXPECT_FALSE(testing_support::exists(root / "out.ypf")) << wrong;
  }
}

TEST(MakeArchive, WhatCannotBeStoredEndsTheRunWithTheReasonAndNoArchive) {
  struct Case {
    const char* what;
    // Lays out root/tree, with good.txt already in it; returns the file to blame.
    std::function<std::string(const std::string& tree)> prepare;
    bool needs_permissions;  // root reads every file: run as an unprivileged user
    std::string verb;        // what make_archive could not do to the blamed file
    std::string reason;      // what follows the blamed file
  };
  const std::vector<Case> cases = {
      {"a name of 256 bytes",
       [](const std::string& tree) {
         const std::string name = name_of_length(MAX_NAME_LENGTH + 1);
         testing_support::write_file(tree + "/" + name, "too long a name");
         return tree + "/" + name;
       },
       false, "cannot store",
       ": its name has 256 bytes, more than the 255 that an archive can hold (File name too "
       "long)\n"},
      {"a file without read permission",
       [](const std::string& tree) {
         testing_support::write_file(tree + "/secret.txt", "unread");
         return tree + "/secret.txt";
       },
       true, "cannot read", " (Permission denied)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir root;
    const std::string tree = root / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tree + "/d").c_str(), 0777), 0);
    testing_support::write_file(tree + "/d/good.txt", "readable");
    const std::string blamed = c.prepare(tree);
    std::string program = TARNVOLE_MAKE_ARCHIVE_PATH;
    RunOptions options;
    if (c.needs_permissions && geteuid() == 0) {
      const std::string cannot = hand_to_unprivileged(root.path, program, &program);
      if (!cannot.empty()) {
        GTEST_SKIP() << "cannot run make_archive as an unprivileged user: " << cannot;
      }
      options.uid = UNPRIVILEGED_UID;
    }
    if (c.needs_permissions) {
      ASSERT_EQ(chmod(blamed.c_str(), 0000), 0);
    }
    RunResult run = make_archive(program, root / "out.ypf", tree, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "make_archive: " + c.verb + " " + blamed + c.reason);
    EXPECT_FALSE(testing_support::exists(root / "out.ypf"));
  }
}

}  // namespace
}  // namespace ypf
