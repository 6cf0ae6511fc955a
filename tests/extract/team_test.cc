// The team that plans, checks and writes a run: every piece of a step is done
// once, a step sees what the one before it did, and a large table planned and
// checked on a team gives the entries and problems of one thread.
#include "team/team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "extract/names.h"
#include "extract/plan.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

TEST(Team, EveryPieceIsDoneOnceAndEachStepSeesTheStepBefore) {
  for (unsigned size : {1u, 2u, 16u}) {
    SCOPED_TRACE(std::to_string(size) + " members");
    Team team;
    start_team(&team, size);
    std::vector<uint64_t> values(1000, 0);
    for (int step = 0; step < 200; ++step) {
      const size_t count = step % 7 == 0 ? 1 : values.size();
      std::vector<std::atomic<int>> visits(count);
      for (auto& v : visits) v.store(0);
      // Each piece adds one to its value, and to its neighbour's value of the last
      // step, which another member may have written.
      std::vector<uint64_t> before = values;
      run_pieces(&team, count, [&](unsigned member, size_t i) {
        ASSERT_LT(member, size);
        visits[i].fetch_add(1);
        values[i] = before[i] + before[(i + 1) % values.size()] % 3 + 1;
      });
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(visits[i].load(), 1) << "step " << step << ", piece " << i;
        ASSERT_EQ(values[i], before[i] + before[(i + 1) % values.size()] % 3 + 1);
      }
    }
  }
}

// A step that throws on the calling thread (an allocation that fails, say) lets
// the members that joined it finish before the exception leaves, since they use
// what the step refers to; the team then takes the next step as before.
TEST(Team, AStepThatThrowsOnTheCallerWaitsForTheMembersThatJoined) {
  Team team;
  start_team(&team, 8);
  std::atomic<int> joined{0};
  std::atomic<int> finished{0};
  EXPECT_THROW(
      run_on_team(&team,
                  [&](unsigned member) {
                    if (member != 0) {
                      joined.fetch_add(1);
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      finished.fetch_add(1);
                      return;
                    }
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (joined.load() == 0 && std::chrono::steady_clock::now() < until) {
                      std::this_thread::yield();
                    }
                    throw std::runtime_error("the caller's share failed");
                  }),
      std::runtime_error);
  EXPECT_GE(joined.load(), 1);
  EXPECT_EQ(finished.load(), joined.load());
  std::vector<std::atomic<int>> visits(100);
  run_pieces(&team, visits.size(), [&](unsigned, size_t i) { visits[i].fetch_add(1); });
  for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
}

// A run that ends early (a table that cannot be read) takes its team down while
// the threads are still starting, or before any step: it ends, and at once.
TEST(Team, ATeamTakenDownWhileItsThreadsStartEnds) {
  for (int round = 0; round < 50; ++round) {
    Team team;
    start_team(&team, 16);
    if (round % 2 == 0) {
      std::atomic<int> ran{0};
      run_on_team(&team, [&](unsigned) { ran.fetch_add(1); });
      EXPECT_GE(ran.load(), 1);
    }
  }
}

// A table of several pieces' worth (2 MB, read in pieces too), with problems of every kind the plan
// and the check find, near the pieces' edges and far apart: a directory needed first in one piece
// and a file of that path in another, before it and after it.
ArchiveSpec troubled_table() {
  ArchiveSpec spec;
  const std::string kanji = "\x95\x5c";  // a kanji whose second byte is '\'
  for (int i = 0; i < 40000; ++i) {
    std::string name = "d" + std::to_string(i / 300) + "\\" + kanji + std::to_string(i % 7) + "/f" +
                       std::to_string(i);
    if (i == 3) name = "..\\up";
    if (i == 511) name = "\\absolute";
    if (i == 512) name = "clash1";  // a file, and a directory from entry 9000 on
    if (i == 1023) name = "d1\\x\\.";
    if (i == 1024) name = std::string(100, '\xb1');  // long once converted
    if (i == 2047) name = "";
    if (i == 5000) name = "clash2/inside";  // a directory, and a file at entry 11000
    if (i == 6000) name = "a//./b/c";
    if (i == 6001) name = "a/b";  // the file that is the directory a/b of entry 6000
    if (i == 9000) name = "clash1/late";
    if (i == 11000) name = "clash2";
    if (i == 10500) name = "clash1/later";
    if (i == 30000 || i == 35000) name = "d0\\" + kanji + "2/f100";  // entry 100's file
    if (i == 39000) name = "dup//./z";
    if (i == 39001) name = "dup/z";     // the file of entry 39000
    if (i == 39999) name = "\x82\xa0";  // a hiragana alone
    EntrySpec entry = raw_entry(name, std::to_string(i));
    if (i == 4095) entry.data_offset = 0xFFFFFF00u;
    spec.entries.push_back(entry);
  }
  return spec;
}

struct Planned {
  std::vector<std::string> entries;
  std::vector<std::string> problems;
  // PATH_CLASH: the entry whose file is a directory, and the first entry that
  // needs that directory.
  std::vector<std::pair<uint32_t, uint32_t>> clashes;
  // Each entry whose file an earlier entry writes too, and the last such entry.
  std::vector<std::pair<uint32_t, uint32_t>> links;
};

std::string describe(const Failure& f) {
  return std::to_string(static_cast<int>(f.kind)) + " " + std::to_string(f.index) + " " +
         std::to_string(f.other_index) + " " + f.name + " " + (f.reason ? f.reason : "");
}

Planned plan_and_check(const std::string& path, NameStyle style, bool own_converter,
                       unsigned members) {
  Archive archive;
  Failure failure;
  EXPECT_TRUE(open_archive(path.c_str(), &archive, &failure));
  std::unique_ptr<Team> team;
  if (members > 0) {
    team.reset(new Team);
    start_team(team.get(), members);
  }
  EXPECT_TRUE(read_entry_table(&archive, &failure, team.get()));
  NameConverter converter;
  if (own_converter) {
    EXPECT_TRUE(open_name_converter("CP932", &converter));
  }
  std::vector<PlannedEntry> entries;
  std::vector<Failure> problems;
  EXPECT_TRUE(plan_entries(&archive, style, &entries, &problems,
                           own_converter ? &converter : nullptr, team.get()));
  check_paths(entries, &problems, team.get());
  std::vector<uint32_t> earlier;
  link_same_files(entries, &earlier, team.get());
  Planned planned;
  for (size_t i = 0; i < earlier.size(); ++i) {
    if (earlier[i] != NO_ENTRY)
      planned.links.emplace_back(entries[i].index, entries[earlier[i]].index);
  }
  for (const PlannedEntry& e : entries) {
    planned.entries.push_back(std::to_string(e.index) + " " + std::string(e.path()) + " | " +
                              std::string(e.directory()) + " | " + e.leaf() + " " +
                              std::to_string(e.flags));
  }
  for (const Failure& f : problems) {
    planned.problems.push_back(describe(f));
    if (f.kind == FailureKind::PATH_CLASH) planned.clashes.emplace_back(f.index, f.other_index);
  }
  return planned;
}

TEST(Team, ALargeTableIsPlannedCheckedAndLinkedAsOnOneThread) {
  testing_support::TempDir root;
  const std::string path = root / "game.ypf";
  testing_support::write_file(path, build_archive(troubled_table()));
  struct Case {
    NameStyle style;
    bool own_converter;
  };
  for (const Case& c :
       {Case{NameStyle::RAW, false}, Case{NameStyle::UTF8, false}, Case{NameStyle::UTF8, true}}) {
    const Planned alone = plan_and_check(path, c.style, c.own_converter, 0);
    ASSERT_EQ(alone.entries.size(), 40000u);
    // Every kind of problem is there, the clashes included, so the comparison
    // below compares something.
    ASSERT_GE(alone.problems.size(), c.style == NameStyle::RAW ? 8u : 9u);
    const std::vector<std::pair<uint32_t, uint32_t>> clashes = {
        {512, 9000}, {6001, 6000}, {11000, 5000}};
    ASSERT_EQ(alone.clashes, clashes);
    const std::vector<std::pair<uint32_t, uint32_t>> links = {
        {30000, 100}, {35000, 30000}, {39001, 39000}};
    ASSERT_EQ(alone.links, links);
    for (unsigned members : {1u, 3u, 16u}) {
      SCOPED_TRACE(std::to_string(members) + " members, style " +
                   std::to_string(static_cast<int>(c.style)) +
                   (c.own_converter ? ", a converter opened" : ""));
      const Planned team = plan_and_check(path, c.style, c.own_converter, members);
      EXPECT_EQ(team.entries, alone.entries);
      EXPECT_EQ(team.problems, alone.problems);
      EXPECT_EQ(team.links, alone.links);
    }
  }
}

// A team links each region of the file keys on one member; keys that all fall in
// one region, more files than its slots, are linked as on one thread instead.
TEST(Team, FilesWhoseKeysFillOneRegionAreLinkedAsOnOneThread) {
  testing_support::TempDir root;
  const std::string path = root / "game.ypf";
  ArchiveSpec spec;
  for (int i = 0; i < 9000; ++i) {
    std::string name = "d" + std::to_string(i / 100) + "\\f" + std::to_string(i);
    if (i == 8000) name = "d0\\f5";
    if (i == 8500) name = "d0/f5";
    spec.entries.push_back(raw_entry(name, ""));
  }
  testing_support::write_file(path, build_archive(spec));
  Archive archive;
  Failure failure;
  ASSERT_TRUE(open_archive(path.c_str(), &archive, &failure));
  Team team;
  start_team(&team, 4);
  ASSERT_TRUE(read_entry_table(&archive, &failure, &team));
  std::vector<PlannedEntry> entries;
  std::vector<Failure> problems;
  ASSERT_TRUE(plan_entries(&archive, NameStyle::UTF8, &entries, &problems, nullptr, &team));
  // Small keys, equal for the entries of one file, all in the lowest region.
  for (PlannedEntry& e : entries) {
    if (e.file_key != 0) e.file_key = e.file_key % 997 + 1;
  }
  const std::vector<uint32_t> expected = [&] {
    std::vector<uint32_t> earlier(9000, NO_ENTRY);
    earlier[8000] = 5;
    earlier[8500] = 8000;
    return earlier;
  }();
  std::vector<uint32_t> on_team;
  link_same_files(entries, &on_team, &team);
  EXPECT_EQ(on_team, expected);
  std::vector<uint32_t> alone;
  link_same_files(entries, &alone);
  EXPECT_EQ(alone, expected);
}

}  // namespace
}  // namespace ypf
