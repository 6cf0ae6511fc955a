// ypf diff: two sides, each an archive or a directory, compared by the paths that
// extract writes; a line for each path added, removed or changed, with -v also
// those stored differently; status 0 the same, 1 different, 2 trouble.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

std::string repetitive(size_t n, const std::string& seed) {
  std::string text;
  while (text.size() < n) text += seed + " packs well, line " + std::to_string(text.size()) + "\n";
  text.resize(n);
  return text;
}

// 表示/画面.txt in Shift-JIS: the first character's second byte is 0x5C.
const std::string HYOUJI = "\x95\x5C\x8E\xA6/\x89\xE6\x96\xCA.txt";

// The archive the others are compared with. Its entries cover a name that
// needs an escape on a terminal, one not valid CP932, and one that a later
// entry shadows.
ArchiveSpec old_archive() {
  ArchiveSpec spec;
  spec.entries = {
      raw_entry("readme.txt", "hello\n"),
      packed_entry("scripts\\intro.txt", repetitive(6000, "intro")),
      packed_entry("big.txt", repetitive(300000, "big")),
      packed_entry("stream.txt", repetitive(5000, "stream") + "A"),
      raw_entry("data\\one.dat", "1234"),
      packed_entry("data\\gone.txt", repetitive(3000, "gone")),
      raw_entry(HYOUJI, "A name in Shift-JIS.\n"),
      raw_entry("ctl\x01name", "c"),
      raw_entry("\xFF\xFE.bin", "not CP932"),
      raw_entry("twice.txt", "first"),
      raw_entry("twice.txt", "second"),
      raw_entry("empty.txt", ""),
  };
  return spec;
}

// The old archive edited: intro stored raw, stream.txt's last byte (the same
// stored size, other stored bytes), one.dat's bytes at the same size, 画面.txt's
// size and ctl's byte changed; gone.txt removed, new.txt added; twice.txt's
// earlier entry, which nothing extracts, changed.
ArchiveSpec new_archive() {
  ArchiveSpec spec;
  spec.entries = {
      raw_entry("readme.txt", "hello\n"),
      raw_entry("scripts\\intro.txt", repetitive(6000, "intro")),
      packed_entry("big.txt", repetitive(300000, "big")),
      packed_entry("stream.txt", repetitive(5000, "stream") + "B"),
      raw_entry("data\\one.dat", "1235"),
      raw_entry("data\\new.txt", "new\n"),
      raw_entry(HYOUJI, "A longer name in Shift-JIS.\n"),
      raw_entry("ctl\x01name", "d"),
      raw_entry("\xFF\xFE.bin", "not CP932"),
      raw_entry("twice.txt", "other"),
      raw_entry("twice.txt", "second"),
      raw_entry("empty.txt", ""),
  };
  return spec;
}

// The old archive with intro's stream damaged, its stored size kept.
ArchiveSpec broken_archive() {
  ArchiveSpec spec = old_archive();
  EntrySpec& intro = spec.entries[1];
  std::string stored = stored_bytes(intro);
  stored.replace(stored.size() / 2, 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF");
  intro.stored = stored;
  return spec;
}

const std::string CHANGES =
    "M ctl\\001name\n"
    "- data/gone.txt\n"
    "+ data/new.txt\n"
    "M data/one.dat\n"
    "M stream.txt\n"
    "M 表示/画面.txt\n";

// CHANGES with A and B swapped.
const std::string CHANGES_BACK =
    "M ctl\\001name\n"
    "+ data/gone.txt\n"
    "- data/new.txt\n"
    "M data/one.dat\n"
    "M stream.txt\n"
    "M 表示/画面.txt\n";

const std::string CHANGES_VERBOSE =
    "M ctl\\001name\n"
    "- data/gone.txt\n"
    "+ data/new.txt\n"
    "M data/one.dat\n"
    "= scripts/intro.txt\n"
    "M stream.txt\n"
    "M 表示/画面.txt\n";

// A scratch directory with old.ypf, new.ypf and broken.ypf, and old/ and new/ as
// ypf extract writes them; linked/ is old/ with a symbolic link besides.
struct DiffScratch {
  TempDir root;
  DiffScratch() {
    testing_support::write_file(root / "old.ypf", build_archive(old_archive()));
    testing_support::write_file(root / "new.ypf", build_archive(new_archive()));
    testing_support::write_file(root / "broken.ypf", build_archive(broken_archive()));
    testing_support::write_file(root / "short.ypf", std::string("YPF\0", 4));
    for (const char* name : {"old", "new", "linked"}) {
      const std::string archive = std::string(name) == "new" ? "new.ypf" : "old.ypf";
      RunResult x = run({"extract", "-C", name, archive});
      EXPECT_EQ(x.status, 0) << x.err;
    }
    EXPECT_EQ(symlink("readme.txt", (root / "linked/link").c_str()), 0);
  }

  RunResult run(const std::vector<std::string>& args, RunOptions options = RunOptions()) const {
    std::vector<std::string> argv = {"ypf"};
    argv.insert(argv.end(), args.begin(), args.end());
    options.directory = root.path;
    return testing_support::run_program(ypf_binary(), argv, options);
  }
};

struct DiffCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

void expect_diffs(const DiffScratch& scratch, const std::vector<DiffCase>& cases,
                  const RunOptions& options = RunOptions()) {
  for (const DiffCase& c : cases) {
    std::string what = "diff";
    for (const std::string& a : c.args) what += " " + a;
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult x = scratch.run(args, options);
    EXPECT_EQ(x.status, c.status) << what << ": " << x.err;
    EXPECT_EQ(x.out, c.out) << what;
    EXPECT_EQ(x.err, c.err) << what;
  }
}

TEST(Diff, ArchivesAndDirectoriesInEveryPairing) {
  DiffScratch scratch;
  expect_diffs(scratch, {
                            // archive and archive
                            {{"old.ypf", "old.ypf"}, "", "", 0},
                            {{"old.ypf", "new.ypf"}, CHANGES, "", 1},
                            {{"new.ypf", "old.ypf"}, CHANGES_BACK, "", 1},
                            {{"-v", "old.ypf", "new.ypf"}, CHANGES_VERBOSE, "", 1},
                            {{"-j", "1", "-v", "old.ypf", "new.ypf"}, CHANGES_VERBOSE, "", 1},
                            // archive and directory: no '=' where one side stores nothing
                            {{"old.ypf", "old"}, "", "", 0},
                            {{"-v", "old.ypf", "new"}, CHANGES, "", 1},
                            {{"new.ypf", "new"}, "", "", 0},
                            // directory and archive
                            {{"old", "old.ypf"}, "", "", 0},
                            {{"-v", "new", "old.ypf"}, CHANGES_BACK, "", 1},
                            // directory and directory
                            {{"old", "old"}, "", "", 0},
                            {{"-v", "old", "new"}, CHANGES, "", 1},
                            {{"new/", "./old"}, CHANGES_BACK, "", 1},
                        });
}

TEST(Diff, NamesAsExtractWritesThem) {
  DiffScratch scratch;
  // The stored bytes, escaped where they are no UTF-8, and each '\' a '/'.
  const std::string raw =
      "M ctl\\001name\n"
      "- data/gone.txt\n"
      "+ data/new.txt\n"
      "M data/one.dat\n"
      "M stream.txt\n"
      "M \\225\\\\\\216\\246/\\211\\346\\226\\312.txt\n";
  expect_diffs(scratch, {
                            {{"--raw-names", "old.ypf", "new.ypf"}, raw, "", 1},
                            // the tree's names are UTF-8: none matches a raw one
                            {{"--raw-names", "old.ypf", "old"},
                             "- \\225\\\\\\216\\246/\\211\\346\\226\\312.txt\n"
                             "+ 表示/画面.txt\n",
                             "",
                             1},
                            // ISO-8859-1 reads every byte, 0x5C a separator, the
                            // C1 controls escaped
                            {{"--encoding", "ISO-8859-1", "old.ypf", "new.ypf"},
                             "M ctl\\001name\n"
                             "- data/gone.txt\n"
                             "+ data/new.txt\n"
                             "M data/one.dat\n"
                             "M stream.txt\n"
                             "M \\u0095/\\u008e¦/\\u0089æ\\u0096Ê.txt\n",
                             "",
                             1},
                        });
}

TEST(Diff, TheStandardInputIsAnArchive) {
  DiffScratch scratch;
  RunOptions options;
  options.stdin_path = scratch.root / "old.ypf";
  expect_diffs(scratch, {{{"-", "new.ypf"}, CHANGES, "", 1}}, options);
  options.stdin_through_pipe = true;
  expect_diffs(scratch, {{{"new", "-"}, CHANGES_BACK, "", 1}}, options);
}

TEST(Diff, TroubleIsStatus2) {
  DiffScratch scratch;
  const std::string damaged =
      "ypf: broken.ypf: entry 1 (scripts/intro.txt): invalid snappy stream\n";
  expect_diffs(
      scratch,
      {
          // the same stored bytes need no decoding, so the damage goes unseen
          {{"broken.ypf", "broken.ypf"}, "", "", 0},
          // other stored bytes of the same size: both streams are decoded
          {{"old.ypf", "broken.ypf"}, "", damaged, 2},
          // a directory's file is compared with the unpacked bytes
          {{"broken.ypf", "old"}, "", damaged, 2},
          // the rest is compared all the same
          {{"broken.ypf", "new"}, CHANGES, damaged, 2},
          {{"short.ypf", "old"},
           "",
           "ypf: short.ypf: not a YPF archive, or a damaged one (archive header cut short (4 of "
           "32 bytes))\n",
           2},
          {{"old.ypf", "missing.ypf"},
           "",
           "ypf: Could not open missing.ypf (No such file or directory)\n",
           2},
          // a symbolic link is not followed, nor compared
          {{"old.ypf", "linked"},
           "",
           "ypf: warning: linked/link: a symbolic link, not compared\n",
           0},
      });
}

TEST(Diff, JsonGivesEachChangeWithBothSidesFiles) {
  DiffScratch scratch;
  RunResult x = scratch.run({"diff", "--json", "-v", "old.ypf", "new"});
  EXPECT_EQ(x.status, 1) << x.err;
  EXPECT_EQ(x.err, "");
  const nlohmann::json document = nlohmann::json::parse(x.out);
  EXPECT_EQ(document["a"], "old.ypf");
  EXPECT_EQ(document["b"], "new");
  std::string lines;
  for (const nlohmann::json& item : document["changes"]) {
    const std::string change = item["change"];
    const std::string mark = change == "added"     ? "+"
                             : change == "removed" ? "-"
                             : change == "changed" ? "M"
                                                   : "?" + change;
    lines +=
        mark + " " + (item["name"].is_null() ? "(null)" : item["name"].get<std::string>()) + "\n";
  }
  EXPECT_EQ(lines,
            "M ctl\001name\n- data/gone.txt\n+ data/new.txt\nM data/one.dat\n"
            "M stream.txt\nM 表示/画面.txt\n");
  // 画面.txt: an entry as list --json gives it, and a directory's file.
  const nlohmann::json& last = document["changes"].back();
  EXPECT_EQ(last["path_hex"], "e8a1a8e7a4ba2fe794bbe99da22e747874");
  EXPECT_EQ(last["a"]["index"], 6);
  EXPECT_EQ(last["a"]["name_hex"], "955c8ea62f89e696ca2e747874");
  EXPECT_EQ(last["a"]["size"], 21);
  EXPECT_EQ(last["a"]["compressed"], false);
  EXPECT_EQ(last["b"], nlohmann::json({{"size", 28}}));
  EXPECT_TRUE(document["changes"][1]["b"].is_null());
  EXPECT_TRUE(document["changes"][2]["a"].is_null());

  // Between two archives, -v adds what is stored differently; and a name that is
  // no UTF-8 is null, its bytes in path_hex.
  x = scratch.run({"diff", "--json", "-v", "--raw-names", "old.ypf", "new.ypf"});
  EXPECT_EQ(x.status, 1) << x.err;
  const nlohmann::json raw = nlohmann::json::parse(x.out);
  bool stored_differently = false;
  bool null_name = false;
  for (const nlohmann::json& item : raw["changes"]) {
    if (item["change"] == "stored_differently") {
      stored_differently = true;
      EXPECT_EQ(item["name"], "scripts/intro.txt");
      EXPECT_EQ(item["a"]["compressed"], true);
      EXPECT_EQ(item["b"]["compressed"], false);
    }
    if (item["name"].is_null()) {
      null_name = true;
      EXPECT_EQ(item["path_hex"], "955c8ea62f89e696ca2e747874");
    }
  }
  EXPECT_TRUE(stored_differently) << x.out;
  EXPECT_TRUE(null_name) << x.out;

  // The same: an empty list, status 0.
  x = scratch.run({"diff", "--json", "old", "old.ypf"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(nlohmann::json::parse(x.out)["changes"], nlohmann::json::array());
}

}  // namespace
}  // namespace ypf
