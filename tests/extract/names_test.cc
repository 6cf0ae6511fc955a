// Names turned into paths, and the directories made for them.
#include "extract/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extract/output.h"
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

// The Windows rules hold on every build, chosen by hand here; the POSIX rules,
// Linux's, add nothing to the refusals above.
TEST(SystemNames, WindowsRefusesDrivesStreamsDevicesAndWhatItWouldDrop) {
  struct Case {
    std::string path;  // as planned: '/' separates
    bool lead_bytes;   // Shift-JIS bytes, as stored; else UTF-8
    const char* escape;
    const char* unfit;
  };
  const char* colon = "\":\" names a drive or a stream";
  const char* device = "a part of the name is a device name";
  const char* trailing = "a part of the name ends in a dot or a space";
  const char* control = "the name holds a control character, which no file name can";
  const Case cases[] = {
      {"file.txt", true, nullptr, nullptr},
      {"a/./b", true, nullptr, nullptr},        // "." is the directory it is in
      {".hidden/x", true, nullptr, nullptr},    // a leading dot is a name
      {"CONSOLE.txt", true, nullptr, nullptr},  // longer than a device name
      {"COM0", true, nullptr, nullptr},         // only ports 1 to 9
      {"COM10.txt", true, nullptr, nullptr},
      {"LPT", true, nullptr, nullptr},
      {"x.CON", true, nullptr, nullptr},         // the extension is not the name
      {"\x95\x7C", true, nullptr, nullptr},      // '|' second byte of a character
      {"\x81\x40.txt", true, nullptr, nullptr},  // a full-width space inside
      {"C:x", true, colon, nullptr},             // the current directory of drive C
      {"C:/Windows/x", true, colon, nullptr},
      {"a/b:stream", true, colon, nullptr},  // a stream of the file a/b
      {"a:", true, colon, nullptr},
      {"\x95\x5C:x", true, colon, nullptr},  // no second byte is a ':'
      {"CON", true, nullptr, device},
      {"con.txt", true, nullptr, device},
      {"Nul.tar.gz", true, nullptr, device},
      {"CON .txt", true, nullptr, device},  // spaces before the dot are dropped
      {"aux", true, nullptr, device},
      {"dir/PRN/file", true, nullptr, device},  // a directory of the name too
      {"COM1", true, nullptr, device},
      {"lpt9.log", true, nullptr, device},
      {"CONIN$", true, nullptr, device},
      {"conout$.x", true, nullptr, device},
      {"COM\xC2\xB9", false, nullptr, device},  // superscript one
      {"x.", true, nullptr, trailing},
      {"x ", true, nullptr, trailing},
      {"dir./file", true, nullptr, trailing},
      {"...", true, nullptr, trailing},
      {"a<b", true, nullptr, "the name holds '<', which no file name can"},
      {"a>b", true, nullptr, "the name holds '>', which no file name can"},
      {"a\"b", true, nullptr, "the name holds '\"', which no file name can"},
      {"a|b", true, nullptr, "the name holds '|', which no file name can"},
      {"a?b", true, nullptr, "the name holds '?', which no file name can"},
      {"dir/*", true, nullptr, "the name holds '*', which no file name can"},
      {"\xE8\xA1\xA8|", false, nullptr, "the name holds '|', which no file name can"},
      {"a\x01b", true, nullptr, control},
      {"a\x1F", true, nullptr, control},
      {"tab\there", true, nullptr, control},
  };
  for (const Case& c : cases) {
    const char* escape = escape_on_system(platform::NameRules::WINDOWS, c.path);
    const char* unfit = unfit_on_system(platform::NameRules::WINDOWS, c.path, c.lead_bytes);
    EXPECT_STREQ(escape, c.escape) << c.path;
    if (c.escape == nullptr) {
      EXPECT_STREQ(unfit, c.unfit) << c.path;
    }
    EXPECT_EQ(escape_on_system(platform::NameRules::POSIX, c.path), nullptr) << c.path;
    EXPECT_EQ(unfit_on_system(platform::NameRules::POSIX, c.path, c.lead_bytes), nullptr) << c.path;
  }
  // The prefixes of UNC paths and devices begin with a separator, refused as any
  // absolute path is by every system's rules.
  for (const char* name : {"\\\\server\\share\\x", "\\\\?\\C:\\x", "\\\\.\\PhysicalDrive0"}) {
    std::string path;
    EXPECT_STREQ(path_for(name, &path), "absolute path") << name;
  }
}

// The split read off the path itself must be split_path's wherever it is given.
TEST(SplitPath, InPlaceAgreesWithTheSplitWheneverItAnswers) {
  struct Case {
    std::string path;
    bool in_place;
  };
  const Case cases[] = {
      {"", true},       {"a", true},         {"a/b", true},    {"a/b/c.txt", true},
      {"a/", true},     {"a/.", true},       {".", true},      {"..a/.b/c", true},
      {"a/./b", false}, {"./a", false},      {"a//b", false},  {"/a", false},
      {"a/b//", false}, {"a//./b/c", false}, {"a/../b", true}, {"a/.../b", true},
  };
  for (const Case& c : cases) {
    std::string directory;
    std::string leaf;
    split_path(c.path, &directory, &leaf);
    size_t directory_length = 99;
    size_t leaf_start = 99;
    ASSERT_EQ(split_in_place(c.path, &directory_length, &leaf_start), c.in_place) << c.path;
    if (!c.in_place) continue;
    EXPECT_EQ(c.path.substr(0, directory_length), directory) << c.path;
    EXPECT_EQ(c.path.substr(leaf_start), leaf) << c.path;
  }
}

// A name of ASCII alone skips the conversion only where the charset maps ASCII
// to itself; elsewhere the converter's answer stands.
TEST(NameConverter, AsciiPassesUnconvertedOnlyWhereTheCharsetKeepsIt) {
  struct Case {
    const char* charset;
    bool ascii_same;
    std::string name;  // ASCII
    std::string path;  // what the conversion gives
  };
  const Case cases[] = {
      {"CP932", true, "dir\\file~.txt", "dir/file~.txt"},
      {"UTF-8", true, "a\\b", "a/b"},
      {"SHIFT_JIS", false, "a\\b",
       "a\xC2\xA5"
       "b"},                          // 0x5C is a yen sign there
      {"UTF-16LE", false, "ab", ""},  // odd bytes: not a valid name there
  };
  for (const Case& c : cases) {
    NameConverter converter;
    ASSERT_TRUE(open_name_converter(c.charset, &converter)) << c.charset;
    EXPECT_EQ(converter.ascii_same, c.ascii_same) << c.charset;
    std::string path;
    const char* refusal = nullptr;
    const bool converted =
        utf8_path_for_name(&converter, reinterpret_cast<const uint8_t*>(c.name.data()),
                           c.name.size(), &path, &refusal);
    if (c.path.empty()) {
      EXPECT_FALSE(converted && path == c.name) << c.charset;
      continue;
    }
    ASSERT_TRUE(converted) << c.charset;
    EXPECT_EQ(path, c.path) << c.charset;
  }
}

// Opens the file at a '/'-separated path, split as a plan splits it.
OutputStatus open_output_file(OutputTree* tree, const std::string& path, int* fd, int* error) {
  std::string directory;
  std::string leaf;
  split_path(path, &directory, &leaf);
  return open_output_file(tree, directory, leaf.c_str(), fd, error);
}

// Keeping the last entry's directories open must leave the same tree as walking
// every path from the top for every entry.
TEST(OutputTree, KeepingTheLastEntrysDirectoriesChangesNothing) {
  const std::vector<std::string> paths = {
      "top.txt", "a/b/c/x", "a/b/y", "a/bc/z",  "a/b/c/d/e", "ab/x",     "a//b/x", "a/./b/w",
      "z/y/x/w", "z/y/v",   "top2",  "a/b/c/q", "q/r",       "a/b/c2/r", "./s",
  };
  TempDir fresh;
  TempDir kept;
  int fresh_root = open(fresh.path.c_str(), O_PATH | O_DIRECTORY);
  int kept_root = open(kept.path.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fresh_root, 0);
  ASSERT_GE(kept_root, 0);
  {
    OutputTree tree(kept_root);
    for (const std::string& p : paths) {
      OutputTree once(fresh_root);
      int fd = -1;
      int error = 0;
      ASSERT_EQ(open_output_file(&once, p, &fd, &error), OutputStatus::OK) << p;
      ASSERT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
      close(fd);
      ASSERT_EQ(open_output_file(&tree, p, &fd, &error), OutputStatus::OK) << p;
      ASSERT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
      close(fd);
    }
  }
  close(fresh_root);
  close(kept_root);

  auto tree = list_tree(fresh.path);
  EXPECT_EQ(list_tree(kept.path), tree);
  EXPECT_EQ(tree["a/b/c/d/e"], "a/b/c/d/e");
  EXPECT_EQ(tree["a/b/w"], "a/./b/w");
  EXPECT_EQ(tree["s"], "./s");
  EXPECT_EQ(tree.count("a/b/c2/"), 1u);
}

}  // namespace
}  // namespace ypf
