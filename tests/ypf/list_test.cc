// ypf list: one line per entry in table order, or one JSON document checked by
// parsing it (with nlohmann json here, and with Debian's Python json module, which
// also rejects text that is not UTF-8); member operands filter; only the header
// and the table are read.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "extract/archive_format.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

using nlohmann::json;

std::string line_for(const EntrySpec& entry, const std::string& shown) {
  const std::string stored = stored_bytes(entry);
  char line[512];
  std::snprintf(line, sizeof line, "%10zu %10zu %-6s %s\n", entry.data.size(), stored.size(),
                stored.size() != entry.data.size() ? "snappy" : "raw", shown.c_str());
  return line;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

TEST(List, EachEntryInTableOrderWithItsSizesAndName) {
  const ArchiveSpec spec = example_archive();
  YpfRun x = run_ypf(spec, {"list", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err, "");
  const std::vector<std::string> shown = {"readme.txt", "scripts/intro.txt", "data/levels/one.dat",
                                          "表示/画面.txt", "empty.txt"};
  std::string expected;
  for (size_t i = 0; i < spec.entries.size(); ++i) expected += line_for(spec.entries[i], shown[i]);
  EXPECT_EQ(x.run.out, expected);
  EXPECT_NE(x.run.out.find(" snappy scripts/intro.txt\n"), std::string::npos);
  EXPECT_TRUE(x.tree.empty());
}

TEST(List, RawNamesShowTheStoredBytes) {
  const ArchiveSpec spec = example_archive();
  YpfRun x = run_ypf(spec, {"list", "--raw-names", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err, "");
  // Shift-JIS is no UTF-8: its bytes are shown as \ooo, its 0x5C as a doubled
  // backslash.
  const std::vector<std::string> shown = {"readme.txt", "scripts/intro.txt", "data/levels/one.dat",
                                          "\\225\\\\\\216\\246/\\211\\346\\226\\312.txt",
                                          "empty.txt"};
  std::string expected;
  for (size_t i = 0; i < spec.entries.size(); ++i) expected += line_for(spec.entries[i], shown[i]);
  EXPECT_EQ(x.run.out, expected);
}

TEST(List, ControlBytesInNamesAreEscaped) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("bell\x07\\tab\x09.txt", "x"), raw_entry("esc\x1b[2J", "y")};
  YpfRun x = run_ypf(spec, {"list", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, line_for(spec.entries[0], "bell\\007/tab\\011.txt") +
                           line_for(spec.entries[1], "esc\\033[2J"));
}

// An archive with every kind of name the JSON has to carry: converted, plain,
// not valid CP932, cut at a zero byte, with a control byte, packed and raw.
ArchiveSpec json_archive() {
  ArchiveSpec spec = example_archive();
  spec.entries.push_back(raw_entry("bad\\\xFF\xFE.bin", "not CP932"));
  spec.entries.push_back(raw_entry(std::string("cut\0after", 9), "zero byte"));
  spec.entries.push_back(packed_entry("ctl\x01name", std::string(3000, 'z')));
  return spec;
}

TEST(List, JsonHasEveryEntryWithItsFields) {
  const ArchiveSpec spec = json_archive();
  const std::string archive = build_archive(spec);
  YpfRun x = run_ypf_bytes(archive, {"list", "--json", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err, "");
  json document = json::parse(x.run.out);
  const std::vector<json> names = {"readme.txt",    "scripts/intro.txt", "data/levels/one.dat",
                                   "表示/画面.txt", "empty.txt",         nullptr,
                                   "cut",           "ctl\x01name"};
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.size(), 2u);
  EXPECT_EQ(document["entry_count"], spec.entries.size());
  const json& entries = document["entries"];
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), spec.entries.size());
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const EntrySpec& want = spec.entries[i];
    const json& got = entries[i];
    const std::string stored = stored_bytes(want);
    EXPECT_EQ(got.size(), 7u) << i;
    EXPECT_EQ(got["index"], i);
    EXPECT_EQ(got["name"], names[i]) << i;
    EXPECT_EQ(got["name_hex"], hex(want.name)) << i;
    EXPECT_EQ(got["size"], want.data.size()) << i;
    EXPECT_EQ(got["stored_size"], stored.size()) << i;
    EXPECT_EQ(got["compressed"], stored.size() != want.data.size()) << i;
    ASSERT_TRUE(got["offset"].is_number_unsigned()) << i;
    EXPECT_EQ(archive.substr(got["offset"].get<size_t>(), stored.size()), stored) << i;
  }
}

TEST(List, JsonWithRawNamesGivesANameOnlyWhereItIsUtf8) {
  const ArchiveSpec spec = json_archive();
  YpfRun x = run_ypf(spec, {"list", "--json", "--raw-names", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  json document = json::parse(x.run.out);
  const std::vector<json> names = {"readme.txt", "scripts/intro.txt", "data/levels/one.dat",
                                   nullptr,      "empty.txt",         nullptr,
                                   "cut",        "ctl\x01name"};
  ASSERT_EQ(document["entries"].size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(document["entries"][i]["name"], names[i]) << i;
    EXPECT_EQ(document["entries"][i]["name_hex"], hex(spec.entries[i].name)) << i;
  }
}

TEST(List, JsonParsesWithDebiansPython) {
  YpfScratch scratch(json_archive());
  YpfRun x = scratch.run({"list", "--json", "game.ypf"});
  ASSERT_EQ(x.run.status, 0);
  testing_support::write_file(scratch.root / "listing.json", x.run.out);
  // json.load on a file opened as strict UTF-8 fails on any byte that is not.
  const char* script =
      "import json, sys\n"
      "doc = json.load(open(sys.argv[1], encoding='utf-8', errors='strict'))\n"
      "assert set(doc) == {'entry_count', 'entries'}, doc.keys()\n"
      "print(doc['entry_count'])\n"
      "for e in doc['entries']:\n"
      "    assert list(e) == ['index', 'name', 'name_hex', 'size', 'stored_size',\n"
      "                       'compressed', 'offset'], list(e)\n"
      "    print(e['index'], repr(e['name']), e['name_hex'], e['size'], e['compressed'])\n";
  testing_support::RunResult python = testing_support::run_program(
      "/usr/bin/python3", {"python3", "-c", script, scratch.root / "listing.json"});
  EXPECT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.err, "");
  EXPECT_EQ(python.out,
            "8\n"
            "0 'readme.txt' 726561646d652e747874 65 False\n"
            "1 'scripts/intro.txt' 736372697074735c696e74726f2e747874 5690 True\n"
            "2 'data/levels/one.dat' 646174612f6c6576656c732f6f6e652e646174 4 False\n"
            "3 '表示/画面.txt' 955c8ea62f89e696ca2e747874 21 False\n"
            "4 'empty.txt' 656d7074792e747874 0 False\n"
            "5 None 6261645cfffe2e62696e 9 False\n"
            "6 'cut' 637574006166746572 9 False\n"
            "7 'ctl\\x01name' 63746c016e616d65 3000 True\n");
}

TEST(List, MembersFilterTheListing) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("readme.txt", "r"),
                  raw_entry("scripts\\intro.txt", "i"),
                  raw_entry("scripts\\end.txt", "e"),
                  raw_entry("scripts.txt", "s"),
                  raw_entry("data\\levels\\one.dat", "1"),
                  raw_entry("\x95\x5C\\a.txt", "a")};
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string> listed;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{},
       {"readme.txt", "scripts/intro.txt", "scripts/end.txt", "scripts.txt", "data/levels/one.dat",
        "表/a.txt"},
       "",
       0},
      {{"readme.txt"}, {"readme.txt"}, "", 0},
      {{"scripts"}, {"scripts/intro.txt", "scripts/end.txt"}, "", 0},
      {{"scripts/"}, {"scripts/intro.txt", "scripts/end.txt"}, "", 0},
      {{"data/levels"}, {"data/levels/one.dat"}, "", 0},
      {{"*.txt"},
       {"readme.txt", "scripts/intro.txt", "scripts/end.txt", "scripts.txt", "表/a.txt"},
       "",
       0},
      {{"scripts/[ie]*"}, {"scripts/intro.txt", "scripts/end.txt"}, "", 0},
      {{"表"}, {"表/a.txt"}, "", 0},
      {{"表/?.txt", "readme.txt"}, {"readme.txt", "表/a.txt"}, "", 0},
      {{"script"}, {}, "ypf: script: not found in archive\n", 1},
      {{"readme.txt", "nope", "data/*/two.dat"},
       {"readme.txt"},
       "ypf: nope: not found in archive\nypf: data/*/two.dat: not found in archive\n",
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", "game.ypf"};
    args.insert(args.end(), c.members.begin(), c.members.end());
    YpfRun x = run_ypf(spec, args);
    std::string what = c.members.empty() ? "(none)" : c.members[0];
    EXPECT_EQ(x.run.status, c.status) << what;
    EXPECT_EQ(x.run.err, c.err) << what;
    std::string names;
    for (size_t start = 0; start < x.run.out.size();) {
      size_t end = x.run.out.find('\n', start);
      names += x.run.out.substr(start + 29, end - start - 29) + "|";
      start = end + 1;
    }
    std::string expected;
    for (const std::string& name : c.listed) expected += name + "|";
    EXPECT_EQ(names, expected) << what;

    args[0] = "--json";
    args.insert(args.begin(), "list");
    YpfRun j = run_ypf(spec, args);
    EXPECT_EQ(j.run.status, c.status) << what;
    EXPECT_EQ(j.run.err, c.err) << what;
    json document = json::parse(j.run.out);
    EXPECT_EQ(document["entry_count"], 6) << what;
    std::vector<std::string> listed;
    for (const json& entry : document["entries"]) listed.push_back(entry["name"]);
    EXPECT_EQ(listed, c.listed) << what;
  }
}

// '?' and [...] take one UTF-8 character of the name as written to disk, in any
// locale: a kanji is three bytes, which fnmatch in the C locale would take as
// three characters.
TEST(List, GlobsTakeWholeUtf8Characters) {
  ArchiveSpec spec;
  // 能力表_0001.ks below ソース, ｱｲｳ.txt in half-width katakana, and かな.txt.
  spec.entries = {raw_entry("\x83\x5C\x81\x5B\x83\x58\\\x94\x5C\x97\xCD\x95\x5C_0001.ks", "k"),
                  raw_entry("\xB1\xB2\xB3.txt", "h"), raw_entry("\x82\xA9\x82\xC8.txt", "a"),
                  raw_entry("readme.txt", "r")};
  struct Case {
    std::vector<std::string> members;
    std::string listed;  // the names, each ended by '|'
    int status;
  };
  const std::vector<Case> cases = {
      {{"ソース/??表_0001.ks"}, "ソース/能力表_0001.ks|", 0},
      {{"??\?/[能]*"}, "ソース/能力表_0001.ks|", 0},
      {{"???.txt"}, "ｱｲｳ.txt|", 0},
      {{"[ぁ-ゖ]*"}, "かな.txt|", 0},
      {{"[!ぁ-ゖ]?.txt"}, "", 1},
      {{"[!ぁ-ゖ]??.txt"}, "ｱｲｳ.txt|", 0},
      {{"??.txt", "*_????.ks"}, "ソース/能力表_0001.ks|かな.txt|", 0},
      // A word that is one bracket whole is a pattern, not a list of values.
      {{"[ｱかr]*[t]"}, "ｱｲｳ.txt|かな.txt|readme.txt|", 0},
      {{"[ｱ,か]*[t]"}, "ｱｲｳ.txt|かな.txt|", 0},
      {{"[readme.txt]"}, "", 1},
      // Counted in bytes, as a byte matcher would: nothing.
      {{"????????\?/*"}, "", 1},
  };
  YpfScratch scratch(spec);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", "game.ypf"};
    args.insert(args.end(), c.members.begin(), c.members.end());
    YpfRun x = scratch.run(args);
    EXPECT_EQ(x.run.status, c.status) << c.members[0] << ": " << x.run.err;
    std::string names;
    for (size_t start = 0; start < x.run.out.size();) {
      size_t end = x.run.out.find('\n', start);
      names += x.run.out.substr(start + 29, end - start - 29) + "|";
      start = end + 1;
    }
    EXPECT_EQ(names, c.listed) << c.members[0];
  }
}

// --exclude leaves out, after the operands have selected, every entry whose name
// is the pattern, lies below it or matches it as a glob, by UTF-8 character; an
// exclude that matches nothing is no error, and an operand whose entries are all
// excluded was still found, as tar has it.
TEST(List, ExcludeLeavesEntriesOut) {
  ArchiveSpec spec;
  // ソース/能力表_0001.ks, ｱｲｳ.txt in half-width katakana, かな.txt, readme.txt.
  spec.entries = {raw_entry("\x83\x5C\x81\x5B\x83\x58\\\x94\x5C\x97\xCD\x95\x5C_0001.ks", "k"),
                  raw_entry("\xB1\xB2\xB3.txt", "h"), raw_entry("\x82\xA9\x82\xC8.txt", "a"),
                  raw_entry("readme.txt", "r")};
  struct Case {
    std::vector<std::string> args;  // operands and options after the archive
    std::string listed;             // the names, each ended by '|'
    std::string err;
    int status;
  };
  const std::string all = "ソース/能力表_0001.ks|ｱｲｳ.txt|かな.txt|readme.txt|";
  const std::vector<Case> cases = {
      {{"--exclude", "ソース"}, "ｱｲｳ.txt|かな.txt|readme.txt|", "", 0},
      {{"--exclude", "ソース/"}, "ｱｲｳ.txt|かな.txt|readme.txt|", "", 0},
      {{"--exclude=*/??表_????.ks"}, "ｱｲｳ.txt|かな.txt|readme.txt|", "", 0},
      {{"--exclude", "??.txt"}, "ソース/能力表_0001.ks|ｱｲｳ.txt|readme.txt|", "", 0},
      {{"--exclude", "???.txt"}, "ソース/能力表_0001.ks|かな.txt|readme.txt|", "", 0},
      {{"--exclude", "[ｱ-ｵ]*", "--exclude", "[ぁ-ゖ]*"},
       "ソース/能力表_0001.ks|readme.txt|",
       "",
       0},
      {{"--exclude", "[!ぁ-ゖ]*"}, "かな.txt|", "", 0},
      // A word that is one bracket whole is one pattern, not a list of values.
      {{"--exclude", "[ｱ,か]*[t]"}, "ソース/能力表_0001.ks|readme.txt|", "", 0},
      {{"*.txt", "--exclude", "[ｱ]*"}, "かな.txt|readme.txt|", "", 0},
      {{"--exclude", "readme.txt", "ｱｲｳ.txt", "readme.txt"}, "ｱｲｳ.txt|", "", 0},
      {{"--exclude", "nothing-here", "--exclude", "[ー]"}, all, "", 0},
      {{"ｱｲｳ.txt", "--exclude", "*"}, "", "", 0},
      {{"nope", "--exclude", "*"}, "", "ypf: nope: not found in archive\n", 1},
  };
  YpfScratch scratch(spec);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", "game.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    YpfRun x = scratch.run(args);
    EXPECT_EQ(x.run.status, c.status) << c.args[1] << ": " << x.run.err;
    EXPECT_EQ(x.run.err, c.err) << c.args[1];
    std::string names;
    for (size_t start = 0; start < x.run.out.size();) {
      size_t end = x.run.out.find('\n', start);
      names += x.run.out.substr(start + 29, end - start - 29) + "|";
      start = end + 1;
    }
    EXPECT_EQ(names, c.listed) << c.args[1];

    args.insert(args.begin() + 1, "--json");
    YpfRun j = scratch.run(args);
    EXPECT_EQ(j.run.status, c.status) << c.args[1];
    std::string json_names;
    const json document = json::parse(j.run.out);
    for (const json& entry : document["entries"]) {
      json_names += entry["name"].get<std::string>() + "|";
    }
    EXPECT_EQ(json_names, c.listed) << c.args[1];
  }
  YpfRun missing = scratch.run({"list", "game.ypf", "--exclude"});
  EXPECT_EQ(missing.run.status, 2);
  EXPECT_EQ(missing.run.out, "");
}

// --index N selects the entry at table index N besides what the operands select,
// one that a later entry of its name shadows or whose name is not CP932 too;
// an index past the table is an error, as an operand that selects nothing.
TEST(List, IndexSelectsAnEntryByItsPlace) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("a.txt", "first"), raw_entry("dir\\b.txt", "b"),
                  raw_entry("a.txt", "second"), raw_entry("\xFF\xFE.bin", "ff"),
                  raw_entry("c.txt", "c")};
  struct Case {
    std::vector<std::string> args;
    std::vector<int> listed;  // the indexes in the JSON
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--index", "2"}, {2}, "", 0},
      {{"--index", "3", "--index", "0"}, {0, 3}, "", 0},
      {{"--index=4", "--index", "0", "c.txt"}, {0, 4}, "", 0},
      {{"dir", "--index", "1"}, {1}, "", 0},
      {{"--index", "0", "--index", "0"}, {0}, "", 0},
      {{"a.txt", "--index", "4"}, {0, 2, 4}, "", 0},
      {{"--index", "2", "--exclude", "a.txt"}, {}, "", 0},
      {{"--index", "5"}, {}, "ypf: --index 5: no such entry (the archive has 5)\n", 1},
      {{"--index", "2", "nope", "--index", "4294967296"},
       {2},
       "ypf: nope: not found in archive\n"
       "ypf: --index 4294967296: no such entry (the archive has 5)\n",
       1},
  };
  YpfScratch scratch(spec);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", "--json", "game.ypf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    YpfRun x = scratch.run(args);
    EXPECT_EQ(x.run.status, c.status) << c.args[1];
    EXPECT_EQ(x.run.err, c.err) << c.args[1];
    const json document = json::parse(x.run.out);
    std::vector<int> listed;
    for (const json& entry : document["entries"]) listed.push_back(entry["index"]);
    EXPECT_EQ(listed, c.listed) << c.args[1];
  }
  YpfRun lines = scratch.run({"list", "game.ypf", "--index", "3", "--index", "2"});
  EXPECT_EQ(lines.run.status, 0);
  EXPECT_EQ(lines.run.out,
            line_for(spec.entries[2], "a.txt") + line_for(spec.entries[3], "\\377\\376.bin"));
  for (const char* wrong : {"-1", "+1", "x", "1e3", "", "99999999999999999999"}) {
    YpfRun x = scratch.run({"list", "game.ypf", "--index", wrong});
    EXPECT_EQ(x.run.status, 2) << wrong;
    EXPECT_EQ(x.run.out, "") << wrong;
  }
}

TEST(List, ReadsNoEntryData) {
  // Data past the end, a broken stream and a refused name do not stop a listing:
  // only the header and the table are read.
  ArchiveSpec spec;
  EntrySpec past_end = raw_entry("past-end.bin", "data");
  past_end.data_offset = 1000000;
  EntrySpec broken = raw_entry("broken.bin", "data");
  broken.stored = "\xff\xff\xff\xff\xff";
  spec.entries = {raw_entry("good.txt", "good"), past_end, broken, raw_entry("../up.txt", "up")};
  YpfRun x = run_ypf(spec, {"list", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.err, "");
  EXPECT_EQ(x.run.out,
            "         4          4 raw    good.txt\n"
            "         4          4 raw    past-end.bin\n"
            "         4          5 snappy broken.bin\n"
            "         2          2 raw    ../up.txt\n");
}

TEST(List, ADamagedHeaderOrTableIsStatus1) {
  ArchiveSpec past_table;
  past_table.entries = {raw_entry("one.txt", "1"), raw_entry("two.txt", "2")};
  past_table.entry_count = 3;
  ArchiveSpec long_table;
  long_table.entries = {raw_entry("a", "1")};
  long_table.entry_table_size = 1000;
  struct Case {
    const char* what;
    std::string archive;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a header cut short", std::string(20, '\0'), "",
       "ypf: game.ypf: not a YPF archive, or a damaged one (archive header cut short (20 of 32 "
       "bytes))\n"},
      {"a table larger than the file", build_archive(long_table), "",
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry table cut short (25 of 1000 "
       "bytes))\n"},
      // The whole table is walked before the first line: the entries before the
      // record that cannot be walked are not listed either.
      {"more records than the table holds", build_archive(past_table), "",
       "ypf: game.ypf: not a YPF archive, or a damaged one (entry 2: record runs past the entry "
       "table)\n"},
  };
  for (const Case& c : cases) {
    YpfRun x = run_ypf_bytes(c.archive, {"list", "game.ypf"});
    EXPECT_EQ(x.run.status, 1) << c.what;
    EXPECT_EQ(x.run.out, c.out) << c.what;
    EXPECT_EQ(x.run.err, c.err) << c.what;
  }
}

TEST(List, TotalEndsWithTheListedEntriesSizesAndCount) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("a.txt", "alpha"), packed_entry("big/text.txt", std::string(9000, 'x')),
                  raw_entry("big/one.bin", "1")};
  struct Sums {
    std::vector<std::string> members;
    uint64_t entries;
    uint64_t size;
    uint64_t stored;
    int status;
    std::string err;
  };
  const uint64_t packed = stored_bytes(spec.entries[1]).size();
  const std::vector<Sums> sums = {
      {{}, 3, 9006, 6 + packed, 0, ""},
      {{"big"}, 2, 9001, 1 + packed, 0, ""},
      {{"a.txt"}, 1, 5, 5, 0, ""},
      // Totals of what was listed, then the operand that selected nothing.
      {{"a.txt", "none"}, 1, 5, 5, 1, "ypf: none: not found in archive\n"},
      {{"none"}, 0, 0, 0, 1, "ypf: none: not found in archive\n"},
  };
  YpfScratch scratch(spec);
  for (const Sums& c : sums) {
    std::string what = "--total";
    for (const std::string& m : c.members) what += " " + m;
    SCOPED_TRACE(what);
    std::vector<std::string> args = {"list", "--total", "game.ypf"};
    args.insert(args.end(), c.members.begin(), c.members.end());
    YpfRun x = scratch.run(args);
    EXPECT_EQ(x.run.status, c.status);
    EXPECT_EQ(x.run.err, c.err);
    // The entries' lines are those without --total, and one line follows them.
    std::vector<std::string> plain_args = {"list", "game.ypf"};
    plain_args.insert(plain_args.end(), c.members.begin(), c.members.end());
    const std::string plain = scratch.run(plain_args).run.out;
    char line[128];
    std::snprintf(line, sizeof line, "%10llu %10llu total  %llu %s\n",
                  static_cast<unsigned long long>(c.size),
                  static_cast<unsigned long long>(c.stored),
                  static_cast<unsigned long long>(c.entries), c.entries == 1 ? "entry" : "entries");
    EXPECT_EQ(x.run.out, plain + line);

    // With --json the totals are a member of the one document, after the entries.
    args.insert(args.begin() + 1, "--json");
    YpfRun j = scratch.run(args);
    EXPECT_EQ(j.run.status, c.status);
    EXPECT_EQ(j.run.err, c.err);
    json document = json::parse(j.run.out);
    plain_args.insert(plain_args.begin() + 1, "--json");
    json expected = json::parse(scratch.run(plain_args).run.out);
    expected["total"] = {{"entries", c.entries}, {"size", c.size}, {"stored_size", c.stored}};
    EXPECT_EQ(document, expected);
    // Laid out as the rest of the document, one dump's indentation.
    EXPECT_NE(
        j.run.out.find("\n  \"total\": {\n    \"entries\": " + std::to_string(c.entries) + ",\n"),
        std::string::npos)
        << j.run.out;
    EXPECT_EQ(j.run.out.substr(j.run.out.size() - 7), "\n  }\n}\n") << j.run.out;
  }
}

TEST(List, AnEmptyArchiveListsNothing) {
  YpfRun x = run_ypf(ArchiveSpec(), {"list", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err, "");
  YpfRun j = run_ypf(ArchiveSpec(), {"list", "--json", "game.ypf"});
  EXPECT_EQ(j.run.status, 0);
  EXPECT_EQ(json::parse(j.run.out), json::parse(R"({"entry_count": 0, "entries": []})"));
}

// Many entries, each a few bytes, under short names in a few directories.
ArchiveSpec many_small_entries(int count) {
  ArchiveSpec spec;
  spec.entries.reserve(count);
  for (int i = 0; i < count; ++i) {
    spec.entries.push_back(raw_entry("d" + std::to_string(i % 50) + "\\f" + std::to_string(i), ""));
  }
  return spec;
}

// A standard output that fills up gives the system's reason, whether the listing is
// lines or one long JSON document.
TEST(List, AFullStandardOutputIsReportedWithItsReason) {
  YpfScratch scratch(many_small_entries(20000));
  for (const char* json : {"", "--json"}) {
    testing_support::RunOptions options;
    options.directory = scratch.root.path;
    testing_support::RunResult full = testing_support::run_program(
        "/bin/sh", {"sh", "-c", "exec \"$0\" list $1 game.ypf >/dev/full", ypf_binary(), json},
        options);
    EXPECT_EQ(full.status, 2) << json;
    EXPECT_EQ(full.err, "ypf: Could not write standard output (No space left on device)\n") << json;
  }
}

// The JSON document is written entry by entry: a listing far larger than the
// memory the process may have still comes out whole and parses.
TEST(List, AJsonListingLargerThanMemoryIsWrittenWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
  const int count = 300000;
  YpfScratch scratch(many_small_entries(count));
  testing_support::RunOptions options;
  options.directory = scratch.root.path;
  options.address_space_limit = 256L << 20;  // the document alone takes about 70 MiB more
  options.timeout_seconds = 60;
  testing_support::RunResult run = testing_support::run_program(
      "/bin/sh", {"sh", "-c", "exec \"$0\" list --json game.ypf >listing.json", ypf_binary()},
      options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string text = testing_support::read_file(scratch.root / "listing.json");
  EXPECT_GT(text.size(), size_t{count} * 150);
  const nlohmann::json document = nlohmann::json::parse(text);
  ASSERT_EQ(document["entries"].size(), static_cast<size_t>(count));
  EXPECT_EQ(document["entries"][count - 1]["name"], "d49/f299999");
#endif
}

}  // namespace
}  // namespace ypf
