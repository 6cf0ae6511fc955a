// ypf extract -j N as a user runs it: at 1, 2 and 16 threads the same files, the
// same names on stdout in the same order, and the same outcome of a damaged entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

const char* const kJobs[] = {"1", "2", "16"};

std::string words(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < n) text += "kotoba" + std::to_string(random() % 40) + " ";
  text.resize(n);
  return text;
}

// Directories of Japanese and plain names, raw and packed entries, one path twice.
ArchiveSpec many_directories() {
  ArchiveSpec spec;
  for (int d = 0; d < 24; ++d) {
    // "\x83\x66\x81\x5B\x83\x5E" is デ, ー, タ: the ー's second byte is 0x5B.
    std::string dir = (d % 3 == 0 ? "\x83\x66\x81\x5B\x83\x5E" : "dir") + std::to_string(d);
    for (int f = 0; f < 5; ++f) {
      std::string name = dir + "\\" + std::to_string(f) + ".txt";
      std::string data = words(1000 + 3000 * f, d * 5 + f);
      spec.entries.push_back(f % 2 ? raw_entry(name, data) : packed_entry(name, data));
    }
  }
  spec.entries.push_back(raw_entry("dir1\\0.txt", "the later one"));
  return spec;
}

TEST(Jobs, EveryThreadCountWritesTheSameFilesAndNamesInTableOrder) {
  const ArchiveSpec spec = many_directories();
  YpfRun one = run_ypf(spec, {"extract", "-v", "-j", "1", "-C", "out", "game.ypf"});
  ASSERT_EQ(one.run.status, 0) << one.run.err;
  EXPECT_EQ(one.tree.at("out/dir1/0.txt"), "the later one");
  EXPECT_EQ(one.tree.count("out/データ0/"), 1u);
  for (const char* jobs : kJobs) {
    for (int round = 0; round < 3; ++round) {
      YpfRun x = run_ypf(spec, {"extract", "-v", "-j", jobs, "-C", "out", "game.ypf"});
      EXPECT_EQ(x.run.status, 0) << jobs << ": " << x.run.err;
      EXPECT_EQ(without_summary(x.run.err), "") << jobs;
      EXPECT_EQ(x.run.out, one.run.out) << jobs;
      EXPECT_EQ(x.tree, one.tree) << jobs;
    }
  }
}

TEST(Jobs, ADamagedEntryLeavesExactlyTheEntriesBeforeIt) {
  const ArchiveSpec sound = many_directories();
  for (size_t k : {size_t{0}, size_t{41}, sound.entries.size() - 2}) {
    ArchiveSpec spec = sound;
    spec.entries[k] = packed_entry("bad.txt", words(9000, 1));
    spec.entries[k].unpacked_size = 9001;
    ArchiveSpec before;
    before.entries.assign(spec.entries.begin(), spec.entries.begin() + k);
    YpfRun expected = run_ypf(before, {"extract", "-j", "1", "-C", "out", "game.ypf"});
    for (const char* jobs : kJobs) {
      SCOPED_TRACE("entry " + std::to_string(k) + ", -j " + jobs);
      YpfRun x = run_ypf(spec, {"extract", "-j", jobs, "-C", "out", "game.ypf"});
      EXPECT_EQ(x.run.status, 1);
      EXPECT_EQ(x.run.err, "ypf: game.ypf: entry " + std::to_string(k) +
                               " (bad.txt): snappy stream declares 9000 bytes, not 9001\n");
      // An empty output directory is made before the first entry fails.
      Tree written = expected.tree.empty() ? below("out", {}) : expected.tree;
      EXPECT_EQ(x.tree, written);
    }
  }
}

// A directory where a file should go: the open fails, status 2, and the first such
// entry in table order is the one named.
TEST(Jobs, AFileThatCannotBeOpenedIsReportedForTheFirstSuchEntry) {
  ArchiveSpec spec = many_directories();
  spec.entries.insert(spec.entries.begin() + 30, raw_entry("blocked", "x"));
  spec.entries.push_back(raw_entry("blocked2", "x"));
  for (const char* jobs : kJobs) {
    YpfScratch scratch(spec);
    for (const char* d : {"out", "out/blocked", "out/blocked2"}) {
      ASSERT_EQ(mkdir((scratch.root / d).c_str(), 0777), 0);
    }
    YpfRun x = scratch.run({"extract", "-j", jobs, "-C", "out", "game.ypf"});
    EXPECT_EQ(x.run.status, 2) << jobs;
    EXPECT_EQ(x.run.err, "ypf: Could not open blocked (Is a directory)\n") << jobs;
  }
}

// Memory stays within the largest entry's stored and unpacked bytes and 64 MiB
// at any thread count: many large packed entries on as many threads, and two that
// are unpacked into their files' mappings. A sanitizer shadows all memory and
// keeps what is freed in quarantine, so its build is not measured.
TEST(Jobs, PeakMemoryStaysWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine count in the peak";
#else
  // Repeated text packs to a twentieth, so that the archive, which this process
  // holds while it writes it, stays far below the budget itself.
  std::string block = words(3000, 7);
  auto packed = [&](size_t size) {
    std::string data;
    while (data.size() < size) data += block;
    data.resize(size);
    return stored_bytes(packed_entry("x", data));
  };
  const uint32_t small = 4u << 20;
  const uint32_t large = 20u << 20;
  const std::string small_stream = packed(small);
  const std::string large_stream = packed(large);
  ArchiveSpec spec;
  for (int d = 0; d < 34; ++d) {
    EntrySpec e;
    e.name = "d" + std::to_string(d) + "\\big.bin";
    e.compressed = true;
    const bool is_large = d % 17 == 8;
    e.stored = is_large ? large_stream : small_stream;
    e.unpacked_size = is_large ? large : small;
    spec.entries.push_back(std::move(e));
  }
  YpfScratch scratch(spec);
  spec.entries.clear();
  const long limit_kib = static_cast<long>((large_stream.size() + large) / 1024) + 64 * 1024;
  for (const char* jobs : kJobs) {
    testing_support::RunOptions options;
    options.directory = scratch.root.path;
    options.timeout_seconds = 60;
    testing_support::RunResult run = testing_support::run_program(
        ypf_binary(), {"ypf", "extract", "-j", jobs, "-C", std::string("out") + jobs, "game.ypf"},
        options);
    ASSERT_EQ(run.status, 0) << jobs << ": " << run.err;
    EXPECT_LE(run.peak_kib, limit_kib) << jobs;
    struct stat st;
    ASSERT_EQ(stat((scratch.root / (std::string("out") + jobs + "/d8/big.bin")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, large) << jobs;
    ASSERT_EQ(stat((scratch.root / (std::string("out") + jobs + "/d33/big.bin")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, small) << jobs;
  }
#endif
}

// A packed entry whose size claims far more than its stream holds is refused before
// a buffer or a file of that size is asked for: under a limit of 1 GiB of address
// space the run ends with the stream's line, not with a failed allocation.
// Many entries of every size up to a few MiB on many threads: a worker that needs
// a larger buffer than those given back frees them to make room and may then wait
// for more. What it freed must be gone by then, or the run holds memory that the
// budget no longer counts.
TEST(Jobs, BuffersFreedToMakeRoomAreGoneBeforeAWorkerWaits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine count in the peak";
#else
  // Written entry by entry, so that this process, whose memory counts in the
  // child's peak until the exec, never holds the archive.
  const std::string block = words(3000, 11);
  std::mt19937 random(5);
  std::vector<std::string> names;
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 1500; ++i) {
    names.push_back("d" + std::to_string(i / 20) + "\\f" + std::to_string(i) + ".txt");
    sizes.push_back(
        static_cast<uint32_t>(std::exp2(std::uniform_real_distribution<double>(10, 22)(random))));
  }
  testing_support::TempDir root;
  size_t largest_stored = 0;
  ASSERT_TRUE(write_archive_file(root / "game.ypf", names, [&](size_t i, EntrySpec* e) {
    std::string data;
    while (data.size() < sizes[i]) data += block;
    data.resize(sizes[i]);
    *e = packed_entry(names[i], data);
    largest_stored = std::max(largest_stored, stored_bytes(*e).size());
    return true;
  }));
  const uint32_t largest = *std::max_element(sizes.begin(), sizes.end());
  const long limit_kib = static_cast<long>((largest_stored + largest) / 1024) + 64 * 1024;
  testing_support::RunOptions options;
  options.directory = root.path;
  options.timeout_seconds = 120;
  testing_support::RunResult run = testing_support::run_program(
      ypf_binary(), {"ypf", "extract", "-j", "32", "-C", "out", "game.ypf"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LE(run.peak_kib, limit_kib);
#endif
}

TEST(Jobs, AClaimedSizeIsCheckedBeforeAnythingOfThatSizeIsAllocated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
  ArchiveSpec spec = many_directories();
  EntrySpec huge = packed_entry("huge.bin", "abc");
  huge.unpacked_size = 0xFFFFFFF0u;
  spec.entries.insert(spec.entries.begin() + 40, huge);
  for (const char* jobs : kJobs) {
    testing_support::RunOptions options;
    options.address_space_limit = long{1} << 30;
    YpfRun x = YpfScratch(spec).run({"extract", "-j", jobs, "-C", "out", "game.ypf"}, options);
    EXPECT_EQ(x.run.status, 1) << jobs;
    // The 4 GiB it declares is warned of first, as any archive that claims to
    // unpack to far more than its size is.
    EXPECT_EQ(
        x.run.err,
        "ypf: warning: game.ypf: writing 4295807293 bytes, more than 1000 times the "
        "archive's size\n"
        "ypf: game.ypf: entry 40 (huge.bin): snappy stream declares 3 bytes, not 4294967280\n")
        << jobs;
    EXPECT_EQ(x.tree.count("out/huge.bin"), 0u) << jobs;
  }
#endif
}

TEST(Jobs, ANumberOfThreadsThatIsNoNumberIsAWrongCommandLine) {
  for (const char* jobs : {"0", "x", "-3"}) {
    YpfRun x = run_ypf(many_directories(), {"extract", "-j", jobs, "game.ypf"});
    EXPECT_EQ(x.run.status, 2) << jobs;
    EXPECT_NE(x.run.err.find(TRY_LINE), std::string::npos) << jobs << ": " << x.run.err;
    EXPECT_TRUE(x.tree.empty()) << jobs;
  }
}

// -j takes digits only, 1 to 1024: anything else, an archive's name after -j
// above all, is a wrong command line in ypf's words, with nothing read or written.
TEST(Jobs, ACountOfThreadsThatIsNoneIsAWrongCommandLine) {
  const std::string range = "a number of threads from 1 to 1024\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"test", "-j", "abc", "game.ypf"}, "ypf: -j abc: not " + range},
      {{"test", "-j", "game.ypf"}, "ypf: -j game.ypf: not " + range},
      {{"extract", "-j", "game.ypf"}, "ypf: -j game.ypf: not " + range},
      {{"extract", "-j", "0", "game.ypf"}, "ypf: -j 0: not " + range},
      {{"extract", "-j", "1025", "game.ypf"}, "ypf: -j 1025: not " + range},
      {{"extract", "--jobs=-1", "game.ypf"}, "ypf: -j -1: not " + range},
      {{"x", "-j", "+4", "game.ypf"}, "ypf: -j +4: not " + range},
      {{"x", "-j", " 4", "game.ypf"}, "ypf: -j  4: not " + range},
      {{"x", "-j", "0x10", "game.ypf"}, "ypf: -j 0x10: not " + range},
      {{"test", "game.ypf", "-j"}, "ypf: -j: needs " + range},
      {{"x", "-j", "2", "-j", "3", "game.ypf"}, "ypf: -j: given more than once\n"},
      {{"create", "-j", "many", "out.ypf", "."}, "ypf: -j many: not " + range},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += " " + arg;
    SCOPED_TRACE(what);
    YpfRun x = run_ypf(example_archive(), c.args);
    EXPECT_EQ(x.run.status, 2);
    EXPECT_EQ(x.run.out, "");
    EXPECT_TRUE(x.tree.empty());
    const size_t first_end = x.run.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << x.run.err;
    EXPECT_EQ(x.run.err.substr(0, first_end + 1), c.first_line);
    const size_t usage =
        x.run.err.find("usage: ypf " + std::string(c.args[0] == "x" ? "extract" : c.args[0]));
    EXPECT_EQ(usage, first_end + 1) << x.run.err;
    EXPECT_EQ(x.run.err.substr(x.run.err.size() - std::string(TRY_LINE).size()), TRY_LINE);
  }
}

TEST(Jobs, ACountOfThreadsAtTheLimitsRuns) {
  YpfScratch scratch(example_archive());
  for (const char* jobs : {"1", "1024", "08"}) {
    YpfRun x = scratch.run({"test", "-j", jobs, "game.ypf"});
    EXPECT_EQ(x.run.status, 0) << jobs << ": " << x.run.err;
    EXPECT_EQ(x.run.err, "5 entries, 0 problems, 5780 bytes to write\n") << jobs;
  }
}

// Thousands of entries, enough that the plan is made on several threads, with
// what a plan finds spread across them.
// What of a scratch directory's tree lies in its directory dir, by paths from there.
Tree inside(const std::string& dir, const Tree& tree) {
  Tree found;
  for (const auto& [path, data] : tree) {
    if (path.rfind(dir + "/", 0) == 0) found[path.substr(dir.size() + 1)] = data;
  }
  return found;
}

ArchiveSpec thousands_of_entries(int count) {
  ArchiveSpec spec;
  for (int i = 0; i < count; ++i) {
    spec.entries.push_back(
        raw_entry("d" + std::to_string(i % 40) + "\\f" + std::to_string(i), std::to_string(i)));
  }
  return spec;
}

// The plan of a large table is the same on any number of threads: the same
// files, warnings, messages and status, and the problem found first in table
// order is the one reported, wherever it lies.
TEST(Jobs, ALargeTableIsPlannedAlikeOnEveryThreadCount) {
  const int count = 20000;
  struct Case {
    const char* what;
    std::function<void(ArchiveSpec*)> change;
    int status;
    std::string first_line;  // of stderr
  };
  const Case cases[] = {
      {"names that cannot be converted, and two that make one file",
       [](ArchiveSpec* spec) {
         spec->entries[3000].name =
             "bad\x85\x40"
             "1";
         spec->entries[15000].name =
             "bad\x85\x40"
             "2";
         spec->entries[9000].name = "\x87\x54";
         spec->entries[18000].name = "\xFA\x4A";
       },
       0,
       "ypf: warning: entry 18000 (stored \\372J) and entry 9000 (stored \\207T) are both "
       "written as \xE2\x85\xA0; the later replaces the earlier"},
      {"names that leave the directory, in two threads' parts of the table",
       [](ArchiveSpec* spec) {
         spec->entries[6000].name = "..\\x";
         spec->entries[17000].name = "\\abs";
       },
       1, "ypf: Refusing to write ../x (\"..\" component)"},
      {"a component too long once converted",
       [](ArchiveSpec* spec) { spec->entries[12000].name = std::string(90, '\xB1'); }, 1, ""},
      {"a file where another entry's directory is",
       [](ArchiveSpec* spec) { spec->entries[16000].name = "d3"; }, 1, ""},
      {"a table cut short in its last records",
       [](ArchiveSpec* spec) {
         const std::string whole = build_archive(*spec);
         spec->entry_table_size = static_cast<uint32_t>(read_u32_le(
                                      reinterpret_cast<const uint8_t*>(whole.data()) + 12)) -
                                  100;
       },
       1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSpec spec = thousands_of_entries(count);
    c.change(&spec);
    YpfScratch scratch(spec);
    YpfRun one = scratch.run({"extract", "-v", "-j", "1", "-C", "out1", "game.ypf"});
    EXPECT_EQ(one.run.status, c.status) << one.run.err;
    if (!c.first_line.empty()) {
      EXPECT_EQ(one.run.err.substr(0, one.run.err.find('\n')), c.first_line);
    }
    YpfRun listed_one = scratch.run({"list", "game.ypf"});
    YpfRun tested_one = scratch.run({"test", "-j", "1", "game.ypf"});
    for (const char* jobs : {"16"}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      const std::string out = std::string("out") + jobs;
      YpfRun x = scratch.run({"extract", "-v", "-j", jobs, "-C", out, "game.ypf"});
      EXPECT_EQ(x.run.status, one.run.status);
      EXPECT_EQ(without_summary(x.run.err), without_summary(one.run.err));
      EXPECT_EQ(x.run.out, one.run.out);
      EXPECT_EQ(inside(out, x.tree), inside("out1", x.tree));
      YpfRun tested = scratch.run({"test", "-j", jobs, "game.ypf"});
      EXPECT_EQ(tested.run.status, tested_one.run.status);
      EXPECT_EQ(tested.run.out, tested_one.run.out);
      EXPECT_EQ(tested.run.err, tested_one.run.err);
    }
    YpfRun listed = scratch.run({"list", "game.ypf"});
    EXPECT_EQ(listed.run.out, listed_one.run.out);
    EXPECT_EQ(listed.run.err, listed_one.run.err);
  }
}

// Under a limit on address space, threads that start take room the run needs,
// and where not even one more can start (each thread's stack as large as the
// limit on the stack says), the calling thread does the work: every command ends
// as it does on one thread, and ypf create's archive is as sound.
TEST(Jobs, WhereTheSystemStartsFewThreadsOrNoneEveryCommandFinishesAsOnOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
  // Enough entries that the plan is made on threads too.
  ArchiveSpec spec = thousands_of_entries(17000);
  for (int k = 0; k < 4; ++k) {
    spec.entries.push_back(packed_entry("big\\" + std::to_string(k), words((3 << 20) + k, k)));
  }
  YpfScratch scratch(spec);
  // Each run without the tree listed after it, which takes longer than the run.
  auto run = [&scratch](std::vector<std::string> args, testing_support::RunOptions options) {
    args.insert(args.begin(), "ypf");
    options.directory = scratch.root.path;
    return testing_support::run_program(ypf_binary(), args, options);
  };
  auto tree_of = [&scratch](const std::string& dir) {
    return testing_support::list_tree(scratch.root / dir);
  };
  const testing_support::RunOptions unlimited;
  ASSERT_EQ(run({"extract", "-j", "1", "-C", "one", "game.ypf"}, unlimited).status, 0);
  const Tree reference = tree_of("one");
  const testing_support::RunResult listed = run({"list", "--json", "game.ypf"}, unlimited);
  const testing_support::RunResult tested = run({"test", "-j", "1", "game.ypf"}, unlimited);
  ASSERT_EQ(tested.status, 0) << tested.err;

  struct Case {
    const char* what;
    long address_space;
    long stack;
  };
  const Case cases[] = {
      {"room for a few threads", 256L << 20, 0},
      {"room for none", 512L << 20, 1L << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::RunOptions limited;
    limited.address_space_limit = c.address_space;
    limited.stack_limit = c.stack;
    for (const char* jobs : {"64", ""}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      std::vector<std::string> job_args;
      if (*jobs != '\0') job_args = {"-j", jobs};
      auto with_jobs = [&job_args](std::vector<std::string> args) {
        args.insert(args.begin() + 1, job_args.begin(), job_args.end());
        return args;
      };
      const std::string out = std::string(c.stack != 0 ? "none" : "few") + jobs;
      const testing_support::RunResult x =
          run(with_jobs({"extract", "-C", out, "game.ypf"}), limited);
      EXPECT_EQ(x.status, 0) << x.err;
      EXPECT_EQ(x.err, "");
      EXPECT_TRUE(tree_of(out) == reference);
      const testing_support::RunResult t = run(with_jobs({"test", "game.ypf"}), limited);
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_EQ(t.out, tested.out);
      const testing_support::RunResult l = run({"list", "--json", "game.ypf"}, limited);
      EXPECT_EQ(l.status, 0) << l.err;
      EXPECT_TRUE(l.out == listed.out);
      const std::string made = out + ".ypf";
      const testing_support::RunResult packed =
          run(with_jobs({"create", "-C", out, made, "."}), limited);
      EXPECT_EQ(packed.status, 0) << packed.err;
      const testing_support::RunResult back = run({"extract", "-C", out + "back", made}, unlimited);
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_TRUE(tree_of(out + "back") == reference);
    }
  }
#endif
}
}  // namespace
}  // namespace ypf
