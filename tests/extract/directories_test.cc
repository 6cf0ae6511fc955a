// Names turned into paths, and the directories made for them.
#include "extract/directories.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace ypf {
namespace {

using testing_support::list_tree;
using testing_support::TempDir;

const char* path_for(const std::string& name, std::string* path) {
  return output_path_for_name(reinterpret_cast<const uint8_t*>(name.data()), name.size(), path);
}

TEST(OutputPath, SeparatorsBecomeSlashesButNeverTheSecondByteOfACharacter) {
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"file.txt", "file.txt"},
      {"a/b\\c/d.txt", "a/b/c/d.txt"},
      {"a\\\\b", "a//b"},
      {"dir\\", "dir/"},
      {"\x95\x5C.txt", "\x95\x5C.txt"},  // 0x5C after a lead byte is part of it
      {"\x81\x5C\\x", "\x81\x5C/x"},     // the next backslash is a separator again
      {"\x9F\x5C"
       "a",
       "\x9F\x5C"
       "a"},  // top of the first lead range
      {"\xE0\x5C"
       "a",
       "\xE0\x5C"
       "a"},  // bottom of the second
      {"\xEF\x5C"
       "a",
       "\xEF\x5C"
       "a"},                  // top of the second
      {"\x80\\a", "\x80/a"},  // 0x80 is a single-byte character
      {"\xA0\\a", "\xA0/a"},  // so is 0xA0-0xDF
      {"\xDF\\a", "\xDF/a"},
      {"\xF0\\a", "\xF0/a"},  // and 0xF0-0xFF
      {"\xFC\\a", "\xFC/a"},
      {"\x81/a", "\x81\\a"},                 // a '/' after a lead byte stays in its name
      {"a/\x81", "a/\x81"},                  // a lead byte last: the scan ends there
      {"\x81\x81\\a", "\x81\x81/a"},         // a lead byte as second byte is passed over
      {std::string("abc\0/def", 8), "abc"},  // the name ends at a zero byte
      {std::string("\0", 1), ""},
      {"", ""},
      {"./a/.b/...", "./a/.b/..."},  // only ".." itself leaves a directory
      {"\x81/..", "\x81\\.."},       // ".." inside a character's component
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(path_for(c.name, &path), nullptr) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
  }
}

TEST(OutputPath, RefusesNamesThatLeaveTheWorkingDirectory) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {"/etc/passwd", "absolute path"},
      {"\\etc\\passwd", "absolute path"},
      {"/", "absolute path"},
      {"..", "\"..\" component"},
      {"../x", "\"..\" component"},
      {"..\\x", "\"..\" component"},
      {"a/../../x", "\"..\" component"},
      {"a\\..\\..\\x", "\"..\" component"},
      {"a/..", "\"..\" component"},
      {"a/b\\..", "\"..\" component"},
      {"\x95\x5C\\..\\x", "\"..\" component"},  // after a two-byte character
      {"ok/../x", "\"..\" component"},
  };
  for (const Case& c : cases) {
    std::string path;
    const char* reason = path_for(c.name, &path);
    ASSERT_NE(reason, nullptr) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  // After a zero byte nothing counts: the path is "ok".
  std::string path;
  EXPECT_EQ(path_for(std::string("ok\0/../x", 8), &path), nullptr);
  EXPECT_EQ(path, "ok");
}

// Skipping the directories that the previous entry already made must leave the
// same tree as making every one of them for every entry.
TEST(ParentDirectories, RememberingTheLastEntrysDirectoriesChangesNothing) {
  const std::vector<std::string> paths = {
      "top.txt", "a/b/c/x", "a/b/y", "a/bc/z",  "a/b/c/d/e", "ab/x", "a//b/x",
      "a/b/",    "z/y/x/w", "z/y/v", "a/b/c/q", "q/",        "a/b",  "a/b/c2/r",
  };
  TempDir plain;
  TempDir remembered;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(plain.path.c_str()), 0);
  for (const std::string& p : paths) make_parent_directories(p, nullptr);
  ASSERT_EQ(chdir(remembered.path.c_str()), 0);
  std::string made;
  for (const std::string& p : paths) make_parent_directories(p, &made);
  ASSERT_EQ(chdir(here), 0);

  auto tree = list_tree(plain.path);
  EXPECT_EQ(list_tree(remembered.path), tree);
  EXPECT_EQ(tree.count("a/b/c/d/"), 1u);
  EXPECT_EQ(tree.count("a/b/c2/"), 1u);
  EXPECT_EQ(tree.count("q/"), 1u);
  EXPECT_EQ(tree.count("top.txt/"), 0u);
}

}  // namespace
}  // namespace ypf
