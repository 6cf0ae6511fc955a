// What already stands in the output tree: links, special files and directories at
// an entry's place or on its way. Nothing outside the output directory is ever
// written, truncated or created, and no other name's contents change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/extract/extract_fixture.h"

namespace ypf {
namespace {

using Tree = std::map<std::string, std::string>;

// The tree comparisons below match this text in full, so a victim that was emptied, shortened or
// overwritten fails them just as a missing one does.
const char* const kVictim = "outside, must not change";

// ROOT/outside/victim, a file that no extraction may touch.
void plant_victim(const std::string& root) {
  // An ASSERT returns from the function it stands in, which must therefore be void; if mkdir fails
  // here, the caller still goes on. The directory must not exist yet, so call this once for each
  // scratch root.
  ASSERT_EQ(mkdir((root + "/outside").c_str(), 0777), 0);
  testing_support::write_file(root + "/outside/victim", kVictim);
}

// The two programs that extract, each as a user runs it in ROOT/out on
// ../game.ypf, on this kernel and as on one without openat2, where only the walk
// of descriptors opens files: every case must come out the same all four ways.
struct Extractor {
  std::string what;
  std::string binary;
  std::vector<std::string> argv;  // before the archive's path
  std::string prefix;             // of every message
  bool names_by_path;             // shows a name as its path, with '/' for '\\'
  int refused_status;             // of a run that refuses an entry
  bool without_openat2;
};

// ypf runs on one thread: on several, an entry after a refused one may be
// written before the refusal, which is not what these cases are about.
std::vector<Extractor> extractors() {
  std::vector<Extractor> all;
  for (bool without : {false, true}) {
    const std::string kernel = without ? ", without openat2" : "";
    all.push_back({"tarnvole" + kernel,
                   testing_support::tarnvole_binary(),
                   {"tarnvole"},
                   "",
                   false,
                   255,
                   without});
    all.push_back({"ypf extract" + kernel,
                   YPF_BINARY_PATH,
                   {"ypf", "extract", "-j", "1"},
                   "ypf: ",
                   true,
                   2,
                   without});
  }
  return all;
}

testing_support::RunResult run_extractor(const Extractor& x, const std::string& root) {
  testing_support::RunOptions options;
  options.directory = root + "/out";
  options.without_openat2 = x.without_openat2;
  std::vector<std::string> argv = x.argv;
  argv.push_back("../game.ypf");
  return testing_support::run_program(x.binary, argv, options);
}

// The archive comes back as bytes, not as a file: the caller decides where it is written. The
// entry is stored raw, so the test does not depend on decompression.
std::string one_entry(const std::string& name, const std::string& data) {
  ArchiveSpec spec;
  spec.entries = {raw_entry(name, data)};
  return build_archive(spec);
}

TEST(ExistingTree, WhatStandsAtAFilesPlaceIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::string& out)> plant;  // given ROOT/out
    Tree outside;                                       // what ROOT holds besides out
    Tree out;                                           // what out holds afterwards
  };
  const Tree victim_only = {{"outside/", ""}, {"outside/victim", kVictim}};
  const std::vector<Case> cases = {
      {"a symbolic link to a file outside the tree",
       [](const std::string& out) {
         ASSERT_EQ(symlink("../outside/victim", (out + "/x.txt").c_str()), 0);
       },
       victim_only,
       {{"x.txt", "new"}}},
      {"a symbolic link to a file inside the tree",
       [](const std::string& out) {
         testing_support::write_file(out + "/other.txt", "other");
         ASSERT_EQ(symlink("other.txt", (out + "/x.txt").c_str()), 0);
       },
       victim_only,
       {{"other.txt", "other"}, {"x.txt", "new"}}},
      {"a dangling symbolic link that points outside",
       [](const std::string& out) {
         ASSERT_EQ(symlink("../outside/created", (out + "/x.txt").c_str()), 0);
       },
       victim_only,
       {{"x.txt", "new"}}},
      {"a symbolic link to a directory outside",
       [](const std::string& out) {
         ASSERT_EQ(symlink("../outside", (out + "/x.txt").c_str()), 0);
       },
       victim_only,
       {{"x.txt", "new"}}},
      {"a hard link to a file outside the tree",
       [](const std::string& out) {
         ASSERT_EQ(link((out + "/../outside/victim").c_str(), (out + "/x.txt").c_str()), 0);
       },
       victim_only,
       {{"x.txt", "new"}}},
      {"a hard link to another name inside the tree",
       [](const std::string& out) {
         testing_support::write_file(out + "/other.txt", "other");
         ASSERT_EQ(link((out + "/other.txt").c_str(), (out + "/x.txt").c_str()), 0);
       },
       victim_only,
       {{"other.txt", "other"}, {"x.txt", "new"}}},
      {"a FIFO, which would block an open for ever",
       [](const std::string& out) { ASSERT_EQ(mkfifo((out + "/x.txt").c_str(), 0666), 0); },
       victim_only,
       {{"x.txt", "new"}}},
      {"a socket",
       [](const std::string& out) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         std::string path = out + "/x.txt";
         // A scratch path too long for a socket address fails the case rather than
         // passing it untested.
         ASSERT_LT(path.size(), sizeof address.sun_path) << "set TMPDIR to a shorter path";
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(s);
       },
       victim_only,
       {{"x.txt", "new"}}},
      {"a longer regular file with one link, cut to length in place",
       [](const std::string& out) {
         testing_support::write_file(out + "/x.txt", std::string(5000, 'o'));
       },
       victim_only,
       {{"x.txt", "new"}}},
  };
  for (const Extractor& extractor : extractors()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(extractor.what + ": " + c.what);
      testing_support::TempDir root;
      testing_support::write_file(root / "game.ypf", one_entry("x.txt", "new"));
      mkdir((root / "out").c_str(), 0777);
      plant_victim(root.path);
      c.plant(root / "out");
      testing_support::RunResult run = run_extractor(extractor, root.path);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(testing_support::list_tree(root / "out"), c.out);
      EXPECT_EQ(testing_support::list_tree(root.path, {"game.ypf", "out"}), c.outside);
    }
  }
}

// Entries whose neighbours lie in other directories, as a table in no order of
// paths gives them: a directory reached earlier is gone back to from elsewhere and
// a new one made beside it, so a link standing there is met on every way to it.
TEST(ExistingTree, ALinkBesideDirectoriesWrittenBeforeIsRefusedOnTheWayBack) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // written first, in this order
    std::string name;                 // refused: a link stands on its way
    std::string link;                 // below out, to ../outside at its depth
  };
  const std::vector<Case> cases = {
      {"a link beside a directory two levels down",
       {"a/b/c/1.txt", "x/2.txt", "a/b/d/3.txt"},
       "a/b/link/evil.txt",
       "a/b/link"},
      {"a link below a directory reached only on the way",
       {"a/b/c/1.txt", "x/y/2.txt", "a/3.txt"},
       "a/b/link/deeper/evil.txt",
       "a/b/link"},
      {"a link at a file's directory, its parent reached only from others",
       {"p/q/1.txt", "r/2.txt", "p/s/3.txt"},
       "p/q/link/evil.txt",
       "p/q/link"},
  };
  for (const Extractor& extractor : extractors()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(extractor.what + ": " + c.what);
      ArchiveSpec spec;
      Tree expected;
      for (const std::string& name : c.before) {
        spec.entries.push_back(raw_entry(name, name));
        expected[name] = name;
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
          expected[name.substr(0, slash + 1)] = "";
        }
      }
      spec.entries.push_back(raw_entry(c.name, "evil"));
      spec.entries.push_back(raw_entry("after.txt", "never"));
      testing_support::TempDir root;
      testing_support::write_file(root / "game.ypf", build_archive(spec));
      mkdir((root / "out").c_str(), 0777);
      plant_victim(root.path);
      const std::string parent = c.link.substr(0, c.link.rfind('/'));
      std::string target = "../outside";
      for (size_t slash = parent.find('/'); slash != std::string::npos;
           slash = parent.find('/', slash + 1)) {
        target = "../" + target;
      }
      // The link is planted where the tree's own directories go, as a rival that
      // made the tree before the run would.
      for (size_t slash = 0; slash != std::string::npos;) {
        slash = parent.find('/', slash + 1);
        mkdir((root / "out/" + parent.substr(0, slash)).c_str(), 0777);
      }
      ASSERT_EQ(symlink(("../" + target).c_str(), (root / "out/" + c.link).c_str()), 0);
      testing_support::RunResult run = run_extractor(extractor, root.path);
      EXPECT_EQ(run.status, extractor.refused_status);
      EXPECT_EQ(run.err,
                extractor.prefix + "Refusing to write " + c.name + " (symbolic link in path)\n");
      Tree out = testing_support::list_tree(root / "out");
      out.erase(c.link);
      for (size_t slash = c.link.find('/'); slash != std::string::npos;
           slash = c.link.find('/', slash + 1)) {
        expected[c.link.substr(0, slash + 1)] = "";
      }
      EXPECT_EQ(out, expected);
      EXPECT_EQ(testing_support::list_tree(root / "outside"), (Tree{{"victim", kVictim}}));
    }
  }
}

// A tree extracted again over itself, its entries spread over directories as in
// the case above: every directory stands already, and every file is written anew.
TEST(ExistingTree, ATreeSpreadOverDirectoriesIsExtractedAgainOverItself) {
  ArchiveSpec spec;
  Tree expected;
  for (int k = 0; k < 60; ++k) {
    const std::string name = "d" + std::to_string(k % 3) + "/e" + std::to_string(k / 3 % 4) + "/f" +
                             std::to_string(k / 12) + "/" + std::to_string(k) + ".dat";
    spec.entries.push_back(raw_entry(name, name));
    expected[name] = name;
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      expected[name.substr(0, slash + 1)] = "";
    }
  }
  for (const Extractor& extractor : extractors()) {
    SCOPED_TRACE(extractor.what);
    testing_support::TempDir root;
    testing_support::write_file(root / "game.ypf", build_archive(spec));
    mkdir((root / "out").c_str(), 0777);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "into an empty directory" : "over the tree it made");
      testing_support::RunResult run = run_extractor(extractor, root.path);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(testing_support::list_tree(root / "out"), expected);
    }
  }
}

// The file that was truncated in place is the same file: a writer that holds it
// open, or a check of its inode, sees it rewritten rather than replaced.
TEST(ExistingTree, ASingleLinkRegularFileIsRewrittenInPlace) {
  // Extraction reports contents only, so this test lays out its own directory to compare inodes.
  // Archive and output share it.
  testing_support::TempDir root;
  testing_support::write_file(root / "game.ypf", one_entry("x.txt", "new"));
  testing_support::write_file(root / "x.txt", "old contents");
  struct stat before, after;
  // The inode has to be taken before the run; afterwards the old file could no longer be
  // identified.
  ASSERT_EQ(stat((root / "x.txt").c_str(), &before), 0);
  testing_support::RunResult run = testing_support::run_tarnvole(root.path, {"game.ypf"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(stat((root / "x.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(testing_support::read_file(root / "x.txt"), "new");
}

TEST(ExistingTree, AHardLinkedFileIsReplacedByANewFileOfItsOwn) {
  Extraction x = extract_bytes(one_entry("x.txt", "new"), [](const std::string& root) {
    testing_support::write_file(root + "/out/other.txt", "other");
    ASSERT_EQ(link((root + "/out/other.txt").c_str(), (root + "/out/x.txt").c_str()), 0);
  });
  ASSERT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.out, (Tree{{"other.txt", "other"}, {"x.txt", "new"}}));
}

TEST(ExistingTree, ALinkOnTheWayIsRefusedAndNothingIsWrittenThroughIt) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const std::string& out)> plant;
    std::string message;
    Tree out;                          // what out holds afterwards, besides good.txt
    std::string message_by_path = "";  // where a program that names by path shows another
  };
  const std::vector<Case> cases = {
      {"a link to a directory outside",
       "link/evil.txt",
       [](const std::string& out) { ASSERT_EQ(symlink("../outside", (out + "/link").c_str()), 0); },
       "Refusing to write link/evil.txt (symbolic link in path)\n",
       {{"link", "../outside"}}},
      {"a link to a directory inside the tree",
       "link\\x.txt",
       [](const std::string& out) {
         ASSERT_EQ(mkdir((out + "/real").c_str(), 0777), 0);
         ASSERT_EQ(symlink("real", (out + "/link").c_str()), 0);
       },
       "Refusing to write link\\x.txt (symbolic link in path)\n",
       {{"link", "real"}, {"real/", ""}},
       "Refusing to write link/x.txt (symbolic link in path)\n"},
      {"a link deeper down, below a real directory",
       "a/link/b/evil.txt",
       [](const std::string& out) {
         ASSERT_EQ(mkdir((out + "/a").c_str(), 0777), 0);
         ASSERT_EQ(symlink("../../outside", (out + "/a/link").c_str()), 0);
       },
       "Refusing to write a/link/b/evil.txt (symbolic link in path)\n",
       {{"a/", ""}, {"a/link", "../../outside"}}},
      {"a dangling link where a directory goes",
       "gone/evil.txt",
       [](const std::string& out) {
         ASSERT_EQ(symlink("../outside/made", (out + "/gone").c_str()), 0);
       },
       "Refusing to write gone/evil.txt (symbolic link in path)\n",
       {{"gone", "../outside/made"}}},
      // A directory at a file's place is left alone, as before.
      {"a directory where the file goes",
       "d",
       [](const std::string& out) { ASSERT_EQ(mkdir((out + "/d").c_str(), 0777), 0); },
       "Could not open d (Is a directory)\n",
       {{"d/", ""}}},
  };
  for (const Extractor& extractor : extractors()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(extractor.what + ": " + c.what);
      ArchiveSpec spec;
      spec.entries = {raw_entry("good.txt", "written"), raw_entry(c.name, "evil"),
                      raw_entry("after.txt", "never")};
      testing_support::TempDir root;
      testing_support::write_file(root / "game.ypf", build_archive(spec));
      mkdir((root / "out").c_str(), 0777);
      plant_victim(root.path);
      c.plant(root / "out");
      testing_support::RunResult run = run_extractor(extractor, root.path);
      EXPECT_EQ(run.status, extractor.refused_status);
      const bool by_path = extractor.names_by_path && !c.message_by_path.empty();
      EXPECT_EQ(run.err, extractor.prefix + (by_path ? c.message_by_path : c.message));
      // Links are listed by their targets, so that what they point at is not read.
      Tree out;
      for (auto& [path, contents] : testing_support::list_tree(root / "out")) {
        char target[4096];
        ssize_t n = readlink((root / "out/" + path).c_str(), target, sizeof target);
        out[path] = n >= 0 ? std::string(target, static_cast<size_t>(n)) : contents;
      }
      Tree expected = c.out;
      expected["good.txt"] = "written";
      EXPECT_EQ(out, expected);
      EXPECT_EQ(testing_support::list_tree(root / "outside"), (Tree{{"victim", kVictim}}));
    }
  }
}

// A raw escape byte in a message could drive the terminal that shows it. Control bytes are printed
// as a backslash and three octal digits: 0x1B is 27, hence \033, and 0x7F is 127, hence \177.
TEST(ExistingTree, ControlBytesInNamesAreShownAsOctalEscapes) {
  struct Case {
    const char* what;
    std::string archive_name;
    std::string archive;
    std::string message;
  };
  ArchiveSpec bad_stream;
  EntrySpec e = raw_entry("bad\r.txt\x1b[2J", "data");
  // Six stored bytes against four of data mark the entry as packed. A snappy stream opens with a
  // variable-length size, and each 0xFF says that another byte follows, so that size never ends
  // within the five bytes allowed.
  e.stored = "\xff\xff\xff\xff\xff\xff";
  bad_stream.entries = {e};
  // Each case reaches a different message that quotes a name or a path. Names ending in '/' are
  // accepted as paths but fail when opened as files, which brings them into the "Could not open"
  // message.
  const std::vector<Case> cases = {
      {"a refused name", "game.ypf", one_entry("\x1b]0;title\x07/../x", "x"),
       "Refusing to write \\033]0;title\\007/../x (\"..\" component)\n"},
      {"a damaged entry's name", "game.ypf", build_archive(bad_stream),
       "../game.ypf: entry 0 (bad\\015.txt\\033[2J): invalid snappy stream\n"},
      {"an archive path", "g\x01\x7f.ypf", std::string(3, '\0'),
       "../g\\001\\177.ypf: archive header cut short (3 of 32 bytes)\n"},
      {"a name that cannot be opened", "game.ypf", one_entry("tab\there/", "x"),
       "Could not open tab\\011here/ (Is a directory)\n"},
      // Every byte from 0x20 up but 0x7F, Shift-JIS included, prints as it is.
      {"a name without control bytes", "game.ypf", one_entry("\x95\x5C ~\\x/", "x"),
       "Could not open \x95\x5C ~\\x/ (Is a directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir root;
    testing_support::write_file(root / c.archive_name, c.archive);
    mkdir((root / "out").c_str(), 0777);
    testing_support::RunResult run =
        testing_support::run_tarnvole(root / "out", {"../" + c.archive_name});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.message);
  }
}

}  // namespace
}  // namespace ypf
