// Extraction on several threads: whatever the thread count, the files, the
// directories and what a damaged entry leaves written are those of one thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace ypf {
namespace {

using Tree = std::map<std::string, std::string>;

const unsigned kJobs[] = {1, 2, 16};

std::string text_like(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < n) text += "word" + std::to_string(random() % 50) + " ";
  text.resize(n);
  return text;
}

// Many directories of a few entries each, raw and packed, with a path written
// twice far apart in the table and a directory revisited after others.
ArchiveSpec busy_archive() {
  ArchiveSpec spec;
  std::mt19937 random(7);
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 6; ++f) {
      std::string name = "d" + std::to_string(d % 13) + "\\sub" + std::to_string(d) + "/f" +
                         std::to_string(f) + ".txt";
      std::string data = text_like(random() % 30000, d * 10 + f);
      spec.entries.push_back(f % 2 ? raw_entry(name, data) : packed_entry(name, data));
    }
    if (d == 3) spec.entries.push_back(packed_entry("twice.txt", text_like(5000, 1)));
  }
  spec.entries.push_back(raw_entry("twice.txt", "the later one"));
  spec.entries.push_back(packed_entry("d0/sub0/f1.txt", text_like(70000, 99)));
  return spec;
}

struct Outcome {
  bool ok;
  Failure failure;
  Tree tree;
};

// Extracts root/game.ypf into root/out, as ypf extract -j jobs does, telling
// planned what is to be written.
Outcome extract_below(const testing_support::TempDir& root, unsigned jobs,
                      decltype(ExtractOptions::planned) planned = nullptr) {
  std::string archive_path = root / "game.ypf";
  std::string out = root / "out";
  ExtractOptions options;
  options.archive_path = archive_path.c_str();
  options.directory = out.c_str();
  options.work.jobs = jobs;
  options.planned = std::move(planned);
  Outcome outcome;
  outcome.ok = extract_planned(options, &outcome.failure);
  outcome.tree = testing_support::list_tree(out);
  return outcome;
}

Outcome run_extraction(const std::string& archive, unsigned jobs) {
  testing_support::TempDir root;
  testing_support::write_file(root / "game.ypf", archive);
  return extract_below(root, jobs);
}

TEST(Workers, EveryThreadCountWritesTheTreeOfOne) {
  const std::string archive = build_archive(busy_archive());
  const Outcome one = run_extraction(archive, 1);
  ASSERT_TRUE(one.ok) << describe_failure(one.failure, "game.ypf");
  EXPECT_EQ(one.tree.at("twice.txt"), "the later one");
  EXPECT_EQ(one.tree.at("d0/sub0/f1.txt"), text_like(70000, 99));
  for (unsigned jobs : kJobs) {
    for (int round = 0; round < 5; ++round) {
      const Outcome many = run_extraction(archive, jobs);
      ASSERT_TRUE(many.ok) << jobs << ": " << describe_failure(many.failure, "game.ypf");
      EXPECT_EQ(many.tree, one.tree) << jobs << " threads, round " << round;
    }
  }
}

// Each damage is put at several places; the entries before it, and only they,
// are written, and the failure names it.
TEST(Workers, ADamagedEntryLeavesExactlyTheEntriesBeforeItWritten) {
  struct Damage {
    const char* what;
    FailureKind kind;
    std::function<void(EntrySpec*)> apply;
  };
  const std::vector<Damage> damages = {
      {"a stream that is no snappy stream", FailureKind::INVALID_STREAM,
       [](EntrySpec* e) { e->stored = std::string(40, '\xff'); }},
      {"a stream that declares another length", FailureKind::WRONG_LENGTH,
       [](EntrySpec* e) { e->unpacked_size = static_cast<uint32_t>(e->data.size() + 1); }},
      {"a stream cut short", FailureKind::INVALID_STREAM,
       [](EntrySpec* e) {
         std::string whole = stored_bytes(*e);
         e->stored = whole.substr(0, whole.size() - 7);
       }},
  };
  const ArchiveSpec sound = busy_archive();
  for (const Damage& damage : damages) {
    for (size_t k : {size_t{0}, size_t{17}, size_t{120}, sound.entries.size() - 3}) {
      ArchiveSpec spec = sound;
      spec.entries[k] = packed_entry(spec.entries[k].name, text_like(20000, 5));
      damage.apply(&spec.entries[k]);
      ArchiveSpec before;
      before.entries.assign(spec.entries.begin(), spec.entries.begin() + k);
      const Outcome expected = run_extraction(build_archive(before), 1);
      const std::string archive = build_archive(spec);
      for (unsigned jobs : kJobs) {
        SCOPED_TRACE(std::string(damage.what) + " at entry " + std::to_string(k) + ", " +
                     std::to_string(jobs) + " threads");
        const Outcome x = run_extraction(archive, jobs);
        EXPECT_FALSE(x.ok);
        EXPECT_EQ(x.failure.kind, damage.kind);
        EXPECT_EQ(x.failure.index, k);
        EXPECT_EQ(x.tree, expected.tree);
      }
    }
  }
}

// A path that is a file in one entry and a directory in another is the archive's
// fault, found before anything is written, at any number of threads.
TEST(Workers, AFileThatIsAlsoADirectoryIsRefusedBeforeAnythingIsWritten) {
  ArchiveSpec spec;
  for (int i = 0; i < 30; ++i)
    spec.entries.push_back(raw_entry("a" + std::to_string(i) + "/x", "x"));
  spec.entries.push_back(raw_entry("clash", "a file"));
  for (int i = 0; i < 30; ++i)
    spec.entries.push_back(raw_entry("b" + std::to_string(i) + "/x", "x"));
  spec.entries.push_back(raw_entry("clash/inside", "in a directory"));
  const std::string archive = build_archive(spec);
  for (unsigned jobs : kJobs) {
    const Outcome x = run_extraction(archive, jobs);
    EXPECT_FALSE(x.ok) << jobs;
    EXPECT_EQ(x.failure.kind, FailureKind::PATH_CLASH) << jobs;
    EXPECT_EQ(x.failure.index, 30u) << jobs;
    EXPECT_EQ(x.failure.other_index, 61u) << jobs;
    EXPECT_TRUE(x.tree.empty()) << jobs;
  }
}

// A file that cannot be opened (a directory stands at its place): the first such
// entry in table order is reported, and no other file is left half-written.
TEST(Workers, TheFirstFailingEntryInTableOrderIsTheOneReported) {
  ArchiveSpec spec = busy_archive();
  spec.entries.push_back(raw_entry("late/blocked", "x"));
  spec.entries.insert(spec.entries.begin() + 50, raw_entry("early/blocked", "x"));
  const std::string archive = build_archive(spec);
  for (unsigned jobs : kJobs) {
    testing_support::TempDir root;
    testing_support::write_file(root / "game.ypf", archive);
    ASSERT_EQ(mkdir((root / "out").c_str(), 0777), 0);
    for (const char* d : {"out/early", "out/early/blocked", "out/late", "out/late/blocked"}) {
      ASSERT_EQ(mkdir((root / d).c_str(), 0777), 0);
    }
    const Outcome x = extract_below(root, jobs);
    EXPECT_FALSE(x.ok) << jobs;
    EXPECT_EQ(x.failure.kind, FailureKind::OPEN_OUTPUT) << jobs;
    EXPECT_EQ(x.failure.index, 50u) << jobs;
    EXPECT_EQ(x.failure.error, EISDIR) << jobs;
    // Every entry before it is written whole; those after it may be, whole.
    const Tree& tree = x.tree;
    for (size_t i = 0; i < spec.entries.size(); ++i) {
      const EntrySpec& e = spec.entries[i];
      if (i == 50 || e.name == "late/blocked") continue;
      std::string path = e.name;
      std::replace(path.begin(), path.end(), '\\', '/');
      auto found = tree.find(path);
      if (i < 50) {
        ASSERT_NE(found, tree.end()) << jobs << ": " << path;
      }
      if (found == tree.end()) continue;
      // A path written twice holds one of its entries whole.
      bool whole = false;
      for (const EntrySpec& other : spec.entries) {
        std::string other_path = other.name;
        std::replace(other_path.begin(), other_path.end(), '\\', '/');
        if (other_path == path && other.data == found->second) whole = true;
      }
      EXPECT_TRUE(whole) << jobs << ": " << path;
    }
  }
}

// A compressed entry of 16 MiB or more is unpacked straight into its file: fresh,
// over a file that is there already (open for writing only, so not mapped), and
// damaged, which leaves no file of its own.
TEST(Workers, ALargeCompressedEntryIsUnpackedIntoItsFile) {
  const std::string big = text_like((size_t{17} << 20) + 12345, 3);
  ArchiveSpec spec;
  spec.entries = {raw_entry("small.txt", "small"), packed_entry("big.txt", big),
                  raw_entry("after.txt", "after")};
  const std::string archive = build_archive(spec);
  ArchiveSpec damaged = spec;
  damaged.entries[1].stored = stored_bytes(spec.entries[1]).substr(0, 1 << 20);
  const std::string damaged_archive = build_archive(damaged);
  for (unsigned jobs : kJobs) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    Outcome x = run_extraction(archive, jobs);
    ASSERT_TRUE(x.ok) << describe_failure(x.failure, "game.ypf");
    EXPECT_TRUE(x.tree.at("big.txt") == big);
    EXPECT_EQ(x.tree.size(), 3u);

    testing_support::TempDir root;
    testing_support::write_file(root / "game.ypf", archive);
    ASSERT_EQ(mkdir((root / "out").c_str(), 0777), 0);
    testing_support::write_file(root / "out/big.txt", std::string(100, 'o'));
    const Outcome over = extract_below(root, jobs);
    ASSERT_TRUE(over.ok) << describe_failure(over.failure, "game.ypf");
    EXPECT_TRUE(testing_support::read_file(root / "out/big.txt") == big);

    Outcome bad = run_extraction(damaged_archive, jobs);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.failure.kind, FailureKind::INVALID_STREAM);
    EXPECT_EQ(bad.failure.index, 1u);
    EXPECT_EQ(bad.tree, (Tree{{"small.txt", "small"}}));

    // The directories made for a damaged large entry are taken back with its file,
    // and those that stood before are kept.
    ArchiveSpec deeper = damaged;
    deeper.entries[0].name = "old/small.txt";
    deeper.entries[1].name = "old\\new\\newer\\big.txt";
    Outcome deep = run_extraction(build_archive(deeper), jobs);
    EXPECT_EQ(deep.failure.kind, FailureKind::INVALID_STREAM);
    EXPECT_EQ(deep.tree, (Tree{{"old/", ""}, {"old/small.txt", "small"}}));
  }
}

// The threads of this process, as /proc/self/task lists them.
size_t threads_now() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(tasks);
  return n;
}

// Large streams are unpacked in segments on the run's team and no other thread:
// at -j 4 the process never holds more than the team, the thread that starts its
// members (which does no work and ends) and the one that counts them here.
TEST(Workers, LargeStreamsAreUnpackedOnTheTeamAlone) {
  ArchiveSpec spec;
  spec.entries = {packed_entry("one.txt", text_like((size_t{66} << 20) + 1, 4)),
                  packed_entry("two.txt", text_like((size_t{66} << 20) + 2, 5)),
                  raw_entry("small.txt", "small")};
  const std::string archive = build_archive(spec);
  const size_t before = threads_now();
  std::atomic<bool> over{false};
  std::atomic<size_t> most{0};
  std::thread counter([&] {
    while (!over.load()) {
      most.store(std::max(most.load(), threads_now()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const Outcome x = run_extraction(archive, 4);
  over.store(true);
  counter.join();
  ASSERT_TRUE(x.ok) << describe_failure(x.failure, "game.ypf");
  EXPECT_TRUE(x.tree.at("two.txt") == spec.entries[1].data);
  EXPECT_LE(most.load(), before + 1 + 3 + 1);
}

// A raw snappy stream of a 64-byte literal and then copies of 64 bytes at the
// given offsets (multiples of 64, within what is made): the literal repeated.
std::string copies_stream(const std::string& literal, const std::vector<uint32_t>& offsets) {
  const uint64_t n = literal.size() * (offsets.size() + 1);
  std::string s;
  for (uint64_t v = n;; v >>= 7) {
    s += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  s += static_cast<char>(60 << 2);  // a literal whose length - 1 is in the next byte
  s += static_cast<char>(literal.size() - 1);
  s += literal;
  for (uint32_t offset : offsets) {
    s += static_cast<char>(((literal.size() - 1) << 2) | 3);
    for (int k = 0; k < 4; ++k) s += static_cast<char>(offset >> (8 * k));
  }
  return s;
}

// A stream large enough to be unpacked in segments gives the bytes and the
// failures of one pass at every thread count: packed in blocks, with copies that
// reach back over many segments or to the start, and damaged anywhere.
TEST(Workers, AStreamUnpackedInSegmentsIsTheStreamOfOnePass) {
  struct Case {
    std::string what;
    EntrySpec entry;
  };
  std::vector<Case> cases;
  const std::string big = text_like((size_t{70} << 20) + 4321, 8);
  cases.push_back({"packed in blocks", packed_entry("big.txt", big)});
  const std::string literal = text_like(64, 2);
  const size_t copies = (size_t{72} << 20) / 64;
  // Every 5000th copy reaches back far: 20 MiB, to the very start, or (once, near
  // the end) 64 bytes before it, which no stream may do.
  const char* const reaches[] = {"20 MiB", "to the start", "before the start"};
  for (int r = 0; r < 3; ++r) {
    std::vector<uint32_t> offsets(copies, 64);
    std::string data = literal;
    for (size_t k = 0; k < copies; ++k) {
      const uint32_t made = static_cast<uint32_t>(64 * (k + 1));
      if (r == 0 && k % 5000 == 4999 && made >= (uint32_t{20} << 20))
        offsets[k] = uint32_t{20} << 20;
      if (r == 1 && k % 5000 == 4999) offsets[k] = made;
      if (r == 2 && k == copies - 10) offsets[k] = made + 64;
      data += literal;
    }
    EntrySpec e = packed_entry("big.txt", data);
    e.stored = copies_stream(literal, offsets);
    cases.push_back({std::string("copies reaching back ") + reaches[r], e});
  }
  for (size_t c : {size_t{0}, size_t{2}}) {
    const std::string whole = stored_bytes(cases[c].entry);
    for (size_t at : {whole.size() / 3, whole.size() - 3}) {
      for (char flip : {'\x01'}) {
        EntrySpec e = cases[c].entry;
        std::string damaged = whole;
        damaged[at] = static_cast<char>(damaged[at] ^ flip);
        e.stored = damaged;
        cases.push_back({cases[c].what + ", byte " + std::to_string(at) + " flipped", e});
      }
    }
    EntrySpec cut = cases[c].entry;
    cut.stored = whole.substr(0, whole.size() - 100);
    cases.push_back({cases[c].what + ", cut short", cut});
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    ArchiveSpec spec;
    spec.entries = {raw_entry("small.txt", "small"), c.entry, raw_entry("after.txt", "after")};
    const std::string archive = build_archive(spec);
    const Outcome one = run_extraction(archive, 1);
    // The sound streams are written whole; the one reaching before its start is not.
    if (k < 3) {
      EXPECT_TRUE(one.ok) << c.what;
      EXPECT_TRUE(one.tree.at("big.txt") == c.entry.data) << c.what;
    }
    if (k == 3) {
      EXPECT_EQ(one.failure.kind, FailureKind::INVALID_STREAM);
    }
    for (unsigned jobs : {2u, 16u}) {
      SCOPED_TRACE(c.what + ", " + std::to_string(jobs) + " threads");
      const Outcome x = run_extraction(archive, jobs);
      EXPECT_EQ(x.ok, one.ok);
      EXPECT_EQ(x.failure.kind, one.failure.kind);
      EXPECT_EQ(x.failure.index, one.failure.index);
      EXPECT_TRUE(x.tree == one.tree);
    }
  }
}

// Streams of more than a worker keeps, in more directories than threads, and more
// bytes than the memory budget holds ahead: the waiting threads unpack what they
// can for the others, check what they cannot, and the tree is that of one thread,
// also when one of the streams is damaged.
TEST(Workers, StreamsUnpackedAheadGiveTheTreeOfOneThread) {
  ArchiveSpec spec;
  for (int d = 0; d < 24; ++d) {
    for (int f = 0; f < 3; ++f) {
      const std::string name = "dir" + std::to_string(d) + "/f" + std::to_string(f);
      spec.entries.push_back(packed_entry(name, text_like((size_t{1} << 20) + d * 1000 + f, d)));
    }
  }
  ArchiveSpec damaged = spec;
  const std::string stored = stored_bytes(spec.entries[50]);
  damaged.entries[50].stored = stored.substr(0, stored.size() / 2);
  ArchiveSpec before;
  before.entries.assign(spec.entries.begin(), spec.entries.begin() + 50);
  const Outcome whole = run_extraction(build_archive(spec), 1);
  ASSERT_TRUE(whole.ok) << describe_failure(whole.failure, "game.ypf");
  const Outcome partial = run_extraction(build_archive(before), 1);
  const std::string damaged_archive = build_archive(damaged);
  const std::string archive = build_archive(spec);
  for (unsigned jobs : kJobs) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    const Outcome x = run_extraction(archive, jobs);
    ASSERT_TRUE(x.ok) << describe_failure(x.failure, "game.ypf");
    EXPECT_TRUE(x.tree == whole.tree);
    const Outcome bad = run_extraction(damaged_archive, jobs);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.failure.kind, FailureKind::INVALID_STREAM);
    EXPECT_EQ(bad.failure.index, 50u);
    EXPECT_TRUE(bad.tree == partial.tree);
  }
}

// One directory of many large entries is cut into runs that several workers write
// side by side: the tree, and what a damaged entry leaves, are still those of one
// thread, with a path written twice in runs far apart.
TEST(Workers, ADirectoryOfManyLargeEntriesIsWrittenAsByOneThread) {
  ArchiveSpec spec;
  for (int f = 0; f < 240; ++f) {
    const std::string name = "voice/v" + std::to_string(f) + ".ogg";
    const std::string data = text_like((size_t{64} << 10) + f * 37, f);
    spec.entries.push_back(f % 3 ? packed_entry(name, data) : raw_entry(name, data));
    if (f == 10) spec.entries.push_back(packed_entry("voice/twice.ogg", text_like(90000, 3)));
  }
  spec.entries.push_back(raw_entry("voice/twice.ogg", "the later one"));
  spec.entries.push_back(raw_entry("after.txt", "after"));
  const Outcome whole = run_extraction(build_archive(spec), 1);
  ASSERT_TRUE(whole.ok) << describe_failure(whole.failure, "game.ypf");
  ASSERT_EQ(whole.tree.at("voice/twice.ogg"), "the later one");
  const size_t none = SIZE_MAX;
  for (size_t d : {size_t{1}, size_t{6}, size_t{151}, size_t{239}, none}) {
    ArchiveSpec damaged = spec;
    Outcome expected = whole;
    if (d != none) {
      damaged.entries[d] = packed_entry(spec.entries[d].name, text_like(70000, 9));
      damaged.entries[d].stored = stored_bytes(damaged.entries[d]).substr(0, 900);
      ArchiveSpec before;
      before.entries.assign(spec.entries.begin(), spec.entries.begin() + d);
      expected = run_extraction(build_archive(before), 1);
    }
    const std::string archive = build_archive(damaged);
    for (unsigned jobs : kJobs) {
      SCOPED_TRACE("damage at entry " + std::to_string(d) + ", " + std::to_string(jobs) +
                   " threads");
      for (int round = 0; round < 3; ++round) {
        const Outcome x = run_extraction(archive, jobs);
        EXPECT_EQ(x.ok, d == none);
        if (!x.ok) {
          EXPECT_EQ(x.failure.kind, FailureKind::INVALID_STREAM);
          EXPECT_EQ(x.failure.index, d);
        }
        EXPECT_TRUE(x.tree == expected.tree) << "round " << round;
      }
    }
  }
}

// A table of thousands of entries is planned in pieces, with directories, a
// directory cut into runs and a path written twice each lying across the pieces'
// ends: the tree, the totals and what a damage leaves are still those of one
// thread.
TEST(Workers, ATableOfManyPiecesIsPlannedAsAWhole) {
  ArchiveSpec spec;
  uint64_t bytes = 0;
  auto add = [&](EntrySpec e) {
    bytes += e.data.size();
    spec.entries.push_back(std::move(e));
  };
  auto small_directories = [&](int first, int count) {
    for (int d = first; d < first + count; ++d) {
      for (int f = 0; f < 37; ++f) {
        const std::string name = "a" + std::to_string(d) + "/f" + std::to_string(f);
        add(raw_entry(name, name + std::string(size_t(f), 'x')));
      }
    }
  };
  small_directories(0, 110);  // 4,070 entries
  for (int f = 0; f < 40; ++f) {
    const std::string name = "big/v" + std::to_string(f);
    add(packed_entry(name, text_like(size_t{256} << 10, unsigned(f))));
  }
  small_directories(110, 130);
  add(raw_entry("a3/f5", "the later one"));
  ASSERT_GT(spec.entries.size(), size_t{8192});
  const std::string archive = build_archive(spec);

  testing_support::TempDir root;
  testing_support::write_file(root / "game.ypf", archive);
  Outcome one = extract_below(root, 1);
  ASSERT_TRUE(one.ok) << describe_failure(one.failure, "game.ypf");
  ASSERT_EQ(one.tree.at("a3/f5"), "the later one");
  for (unsigned jobs : kJobs) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    testing_support::TempDir many_root;
    testing_support::write_file(many_root / "game.ypf", archive);
    uint64_t planned_files = 0;
    uint64_t planned_bytes = 0;
    const Outcome many =
        extract_below(many_root, jobs, [&](uint64_t files, uint64_t total, uint64_t) {
          planned_files = files;
          planned_bytes = total;
        });
    ASSERT_TRUE(many.ok) << describe_failure(many.failure, "game.ypf");
    EXPECT_EQ(planned_files, spec.entries.size());
    EXPECT_EQ(planned_bytes, bytes);
    EXPECT_TRUE(many.tree == one.tree);
  }
  // In the cut directory just past the first piece, and far into the last one.
  for (size_t d : {size_t{4100}, spec.entries.size() - 300}) {
    ArchiveSpec damaged = spec;
    damaged.entries[d] = packed_entry(spec.entries[d].name, text_like(70000, 9));
    damaged.entries[d].stored = stored_bytes(damaged.entries[d]).substr(0, 900);
    ArchiveSpec before;
    before.entries.assign(spec.entries.begin(), spec.entries.begin() + d);
    const Outcome expected = run_extraction(build_archive(before), 1);
    const std::string bad = build_archive(damaged);
    for (unsigned jobs : kJobs) {
      SCOPED_TRACE("damage at entry " + std::to_string(d) + ", " + std::to_string(jobs) +
                   " threads");
      const Outcome x = run_extraction(bad, jobs);
      EXPECT_FALSE(x.ok);
      EXPECT_EQ(x.failure.kind, FailureKind::INVALID_STREAM);
      EXPECT_EQ(x.failure.index, d);
      EXPECT_TRUE(x.tree == expected.tree);
    }
  }
}

// Small raw entries that follow each other are read together; those whose bytes
// lie elsewhere (before, on top of or far past the one before them, or in the
// table) are each still their own bytes, and an archive cut short under the
// reading is the failure of the entry it cuts.
TEST(Workers, RawEntriesReadTogetherAreEachTheirOwnBytes) {
  const size_t sizes[] = {1, 100, 4096, 4097, 16383, 16384, 16385, 0, 3000, 70000};
  ArchiveSpec spec;
  for (size_t i = 0; i < 300; ++i) {
    const std::string name = "w/f" + std::to_string(i);
    const size_t n = sizes[i % (sizeof sizes / sizeof sizes[0])];
    // Unique bytes, so that each entry's place in the archive can be found.
    std::string data = (name + ":" + random_bytes(n, unsigned(i))).substr(0, n);
    spec.entries.push_back(i == 200 ? packed_entry(name, text_like(5000, 3))
                                    : raw_entry(name, std::move(data)));
  }
  std::vector<uint64_t> at(spec.entries.size());
  {
    const std::string plain = build_archive(spec);
    for (size_t i = 0; i < at.size(); ++i) {
      if (spec.entries[i].data.empty() || i == 200) continue;
      at[i] = plain.find(spec.entries[i].data);
      ASSERT_NE(at[i], std::string::npos);
    }
  }
  // Each moved to the bytes of entries of 4,096 bytes or more, which are unique.
  const std::vector<std::pair<size_t, uint64_t>> moved = {
      {50, at[12]},                   // back to an earlier entry's bytes
      {51, at[12]},                   // the same bytes again
      {84, at[83] + 10},              // into the bytes of the one before
      {124, at[126] + 5000},          // past the bytes of the next ones
      {152, 0},                       // the header and the table
      {155, at[154] + 16383 + 4096},  // a page after the end of the one before
  };
  for (const auto& [i, offset] : moved) {
    spec.entries[i].data_offset = static_cast<uint32_t>(offset);
    at[i] = offset;
  }
  const std::string archive = build_archive(spec);
  Tree expected = {{"w/", ""}};
  for (size_t i = 0; i < spec.entries.size(); ++i) {
    const EntrySpec& e = spec.entries[i];
    expected[e.name] = i == 200 ? e.data : archive.substr(at[i], e.data.size());
  }
  for (unsigned jobs : kJobs) {
    const Outcome x = run_extraction(archive, jobs);
    ASSERT_TRUE(x.ok) << jobs << ": " << describe_failure(x.failure, "game.ypf");
    EXPECT_TRUE(x.tree == expected) << jobs << " threads";
  }

  // The archive cut short after the plan, inside an entry read with the ones
  // before it: those are written, and the cut one is the failure, as when each
  // entry is read alone.
  const size_t cut = 34;
  for (unsigned jobs : kJobs) {
    SCOPED_TRACE(std::to_string(jobs) + " threads");
    testing_support::TempDir root;
    const std::string path = root / "game.ypf";
    testing_support::write_file(path, archive);
    const Outcome x = extract_below(root, jobs, [&](uint64_t, uint64_t, uint64_t) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(at[cut] + 100)), 0);
    });
    EXPECT_FALSE(x.ok);
    EXPECT_EQ(x.failure.kind, FailureKind::DATA_PAST_END);
    EXPECT_EQ(x.failure.index, cut);
    for (size_t i = 0; i < cut; ++i) {
      const std::string& name = spec.entries[i].name;
      EXPECT_TRUE(x.tree.count(name) && x.tree.at(name) == expected.at(name)) << name;
    }
    // The reported file may stand, holding a first part of its bytes at most.
    const std::string& name = spec.entries[cut].name;
    if (x.tree.count(name)) {
      EXPECT_EQ(expected.at(name).find(x.tree.at(name)), 0u);
    }
    if (jobs == 1) {
      EXPECT_LE(x.tree.size(), cut + 2) << "nothing after the cut";
    }
  }
}

}  // namespace
}  // namespace ypf
