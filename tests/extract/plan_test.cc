// The plan of a table: most names are their own paths and are planned in one
// scan of their own, and every name comes out as plan_name plans it alone (the
// plan_names fuzz target holds the two to each other on any input besides).
#include "extract/plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "extract/names.h"
#include "team/team.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

// Most names are their own paths, and are planned in one scan; every name, of
// those and of the rest, is planned as plan_name plans it alone, in both styles,
// on one thread and on a team.
TEST(Plan, EveryNameIsPlannedAsPlanNamePlansIt) {
  std::vector<std::string> names = {"a",
                                    "a/b",
                                    "a\\b\\c.txt",
                                    "d0/d1/file00001.dat",
                                    ".",
                                    "..",
                                    "a/..",
                                    "../a",
                                    "a/../b",
                                    "./a",
                                    "a/.",
                                    "a/./b",
                                    "a//b",
                                    "/a",
                                    "\\a",
                                    "a/",
                                    "a\\",
                                    ".a/..b/...",
                                    "..a",
                                    "a..",
                                    "",
                                    std::string("a\0b", 3),
                                    std::string("\0a", 2),
                                    "\x01\x1f\x7f",
                                    "\x82\xa0",
                                    "d/\x83\x5c"
                                    "b",
                                    "\x83/x",
                                    "k\xe9",
                                    std::string(255, 'x'),
                                    std::string(200, 'x') + "/" + std::string(54, 'y')};
  // And many made of the bytes that matter to a path.
  const std::string alphabet = std::string("ab./\\\x7f\x83\x5c", 8) + std::string(1, '\0');
  std::mt19937 random(11);
  while (names.size() < 4000) {
    std::string name(random() % 9, 'a');
    for (char& c : name) c = alphabet[random() % alphabet.size()];
    names.push_back(name);
  }
  ArchiveSpec spec;
  for (const std::string& name : names) spec.entries.push_back(raw_entry(name, ""));
  testing_support::TempDir root;
  const std::string path = root / "game.ypf";
  testing_support::write_file(path, build_archive(spec));
  NameConverter cp932;
  ASSERT_TRUE(open_name_converter("CP932", &cp932));
  for (NameStyle style : {NameStyle::RAW, NameStyle::UTF8}) {
    for (unsigned members : {0u, 4u}) {
      SCOPED_TRACE(std::to_string(members) + " members, style " +
                   std::to_string(static_cast<int>(style)));
      Archive archive;
      Failure failure;
      ASSERT_TRUE(open_archive(path.c_str(), &archive, &failure));
      Team team;
      start_team(&team, members);
      Team* on = members > 0 ? &team : nullptr;
      ASSERT_TRUE(read_entry_table(&archive, &failure, on));
      std::vector<PlannedEntry> entries;
      std::vector<Failure> problems;
      ASSERT_TRUE(plan_entries(&archive, style, &entries, &problems, &cp932, on));
      ASSERT_EQ(entries.size(), names.size());
      std::vector<std::string> refused(names.size());
      for (const Failure& f : problems) {
        if (f.kind == FailureKind::REFUSED) refused[f.index] = f.reason;
      }
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const ArchiveEntry entry = {static_cast<uint8_t>(name.size()),
                                    reinterpret_cast<const uint8_t*>(name.data()), 0, 0, 0};
        PlannedEntry expected;
        std::string text;
        const char* refusal =
            plan_name(style, entry, static_cast<uint32_t>(i), &expected, &text, &cp932);
        const PlannedEntry& got = entries[i];
        EXPECT_EQ(got.path(), expected.path()) << i;
        EXPECT_EQ(got.directory(), expected.directory()) << i;
        EXPECT_STREQ(got.leaf(), expected.leaf()) << i;
        EXPECT_EQ(got.flags, expected.flags) << i;
        EXPECT_EQ(refused[i], refusal != nullptr ? refusal : "") << i;
      }
    }
  }
}

// A planned name is held to the Windows rules as its path's bytes are: a raw
// name's second byte of a character is no character of its own, a converted
// name's UTF-8 is all characters; a name that does not convert keeps its bytes.
TEST(Plan, TheSystemsRulesReadAPathInTheCharsetItIsIn) {
  struct Case {
    std::string stored;
    NameStyle style;
    FailureKind problem;
  };
  const Case cases[] = {
      {"\x95\x7C", NameStyle::RAW, FailureKind::NONE},          // '|' inside a character
      {"\x95\x7C", NameStyle::UTF8, FailureKind::NONE},         // one kanji
      {"\x81\x41|", NameStyle::UTF8, FailureKind::UNFIT_NAME},  // E3 80 81 7C: 0x81, then a real |
      {"\x81\x7C\xFF", NameStyle::UTF8, FailureKind::NONE},     // not CP932: kept as bytes
      {"a:b", NameStyle::RAW, FailureKind::REFUSED},
      {"a:b", NameStyle::UTF8, FailureKind::REFUSED},
      {"d\\CON.txt", NameStyle::UTF8, FailureKind::UNFIT_NAME},
      {"d\\CON.txt", NameStyle::RAW, FailureKind::UNFIT_NAME},
  };
  for (const Case& c : cases) {
    ArchiveEntry entry = {};
    entry.name = reinterpret_cast<const uint8_t*>(c.stored.data());
    entry.name_length = static_cast<uint8_t>(c.stored.size());
    PlannedEntry planned;
    std::string text;
    ASSERT_EQ(plan_name(c.style, entry, 0, &planned, &text), nullptr) << c.stored;
    const char* reason = nullptr;
    EXPECT_EQ(system_name_problem(platform::NameRules::WINDOWS, c.style, planned, &reason),
              c.problem)
        << c.stored;
    EXPECT_EQ(reason == nullptr, c.problem == FailureKind::NONE) << c.stored;
    EXPECT_EQ(system_name_problem(platform::NameRules::POSIX, c.style, planned, &reason),
              FailureKind::NONE)
        << c.stored;
  }
}

}  // namespace
}  // namespace ypf
