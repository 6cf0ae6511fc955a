// Both programs started with some of the descriptors 0, 1 and 2 closed, as a
// careless service manager or shell may start them: every file they write holds
// its entry's data and nothing else, and what they print on a closed descriptor
// (ypf's warnings, -v's names, a failure's line) is lost, not written into a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/faults/fault_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tools/archive_writer.h"
#include "ypf/terminal_text.h"

namespace ypf {
namespace {

using testing_support::RunOptions;
using testing_support::RunResult;
using Tree = std::map<std::string, std::string>;

// Plain names and names that are not valid CP932, which ypf warns about as it
// writes them; raw and packed entries in a few directories, and one packed entry
// of 16 MiB, which ypf unpacks into a buffer of its own. 0xFD, 0xFE and 0xFF are no
// lead bytes, so both programs write every name under the same path.
ArchiveSpec mixed_archive() {
  ArchiveSpec spec;
  spec.entries.push_back(raw_entry("\xFF\xFF.bin", "first, under a name ypf warns about"));
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 4; ++f) {
      const std::string name = "dir" + std::to_string(d) + "\\" + std::to_string(f) + ".txt";
      const std::string data = text_like(500 + 7000 * f + d);
      spec.entries.push_back(f % 2 ? raw_entry(name, data) : packed_entry(name, data));
    }
    spec.entries.push_back(raw_entry("dir" + std::to_string(d) + "\\\xFE" + std::to_string(d),
                                     "warned about in dir" + std::to_string(d)));
  }
  spec.entries.push_back(packed_entry("large.bin", text_like(16 << 20)));
  spec.entries.push_back(packed_entry("last\xFD.txt", text_like(3000)));
  return spec;
}

// The tree the entries write: each name with its separators made slashes, and the
// directories on the way.
Tree tree_of(const std::vector<EntrySpec>& entries) {
  Tree tree;
  for (const EntrySpec& e : entries) {
    std::string path = e.name;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      tree[path.substr(0, slash + 1)] = "";
    }
    tree[path] = e.data;
  }
  return tree;
}

struct Program {
  const char* what;
  std::string jobs;  // ypf extract's -j, or empty for tarnvole
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {{"tarnvole", ""}, {"ypf -j 1", "1"}, {"ypf -j 4", "4"}};
  return all;
}

RunResult run(const Program& program, const FaultScratch& scratch, const RunOptions& options) {
  return program.jobs.empty() ? run_in(scratch, options)
                              : run_ypf_extract_in(scratch, program.jobs, options);
}

bool has(const std::vector<int>& closed, int fd) {
  for (int c : closed) {
    if (c == fd) return true;
  }
  return false;
}

// The lines of text in sorted order: with more than one thread, ypf's warnings
// come in the order the threads reach their entries.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What ypf prints on stderr and, with -v, on stdout for the entries written.
std::string warnings_for(const std::vector<EntrySpec>& entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    if (name.find_first_of("\xFD\xFE\xFF") == std::string::npos) continue;
    text += "ypf: warning: entry " + std::to_string(i) +
            ": name is not valid CP932, written as stored: " + ypf_cli::escape_for_terminal(name) +
            "\n";
  }
  return text;
}

std::string names_for(const std::vector<EntrySpec>& entries) {
  std::string text;
  for (const EntrySpec& e : entries) {
    std::string path = e.name;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    text += ypf_cli::escape_for_terminal(path) + "\n";
  }
  return text;
}

const std::vector<std::vector<int>> kClosedSets = {{0, 1, 2}, {2}, {1}, {0}, {1, 2}};

std::string describe(const std::vector<int>& closed) {
  std::string text = "closed:";
  for (int fd : closed) text += " " + std::to_string(fd);
  return text;
}

TEST(StandardDescriptors, WithAnyOfThemClosedEachFileHoldsOnlyItsData) {
  const ArchiveSpec spec = mixed_archive();
  const std::string archive = build_archive(spec);
  const Tree expected = tree_of(spec.entries);
  for (const Program& program : programs()) {
    for (const std::vector<int>& closed : kClosedSets) {
      SCOPED_TRACE(std::string(program.what) + ", " + describe(closed));
      FaultScratch scratch;
      testing_support::write_file(scratch.archive, archive);
      RunOptions options;
      options.closed_descriptors = closed;
      options.timeout_seconds = 60;
      RunResult result = run(program, scratch, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(testing_support::list_tree(scratch.out), expected);
      const bool ypf = !program.jobs.empty();
      // -v's summary ends stderr; its seconds vary.
      std::string err = result.err;
      if (ypf && !has(closed, 2)) {
        const size_t at = err.rfind("ypf: 18 files, 16.1 MiB in ");
        EXPECT_NE(at, std::string::npos) << err;
        if (at != std::string::npos && err.find('\n', at) == err.size() - 1) err.erase(at);
      }
      EXPECT_EQ(sorted_lines(err),
                sorted_lines(ypf && !has(closed, 2) ? warnings_for(spec.entries) : ""));
      EXPECT_EQ(result.out, ypf && !has(closed, 1) ? names_for(spec.entries) : "");
    }
  }
}

// A damaged stream after the sound entries: the run fails as it does with every
// descriptor open, and its line goes nowhere rather than into a file.
TEST(StandardDescriptors, WithThemClosedAFailuresLineGoesIntoNoFile) {
  ArchiveSpec spec = mixed_archive();
  const std::vector<EntrySpec> sound = spec.entries;
  EntrySpec bad = packed_entry("bad.txt", text_like(9000));
  bad.unpacked_size = 9001;
  spec.entries.push_back(bad);
  const std::string archive = build_archive(spec);
  const Tree expected = tree_of(sound);
  const std::string index = std::to_string(sound.size());
  for (const Program& program : programs()) {
    for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1}}) {
      SCOPED_TRACE(std::string(program.what) + ", " + describe(closed));
      FaultScratch scratch;
      testing_support::write_file(scratch.archive, archive);
      RunOptions options;
      options.closed_descriptors = closed;
      options.timeout_seconds = 60;
      RunResult result = run(program, scratch, options);
      const bool ypf = !program.jobs.empty();
      EXPECT_EQ(result.status, ypf ? 1 : 255);
      EXPECT_EQ(testing_support::list_tree(scratch.out), expected);
      const std::string line = "../game.ypf: entry " + index +
                               " (bad.txt): snappy stream declares 9000 bytes, not 9001\n";
      std::string err;
      if (!has(closed, 2)) err = ypf ? warnings_for(sound) + "ypf: " + line : line;
      EXPECT_EQ(sorted_lines(result.err), sorted_lines(err));
      // The failure's line comes last, after every warning.
      const std::string last = ypf ? "ypf: " + line : line;
      if (!has(closed, 2) && result.err.size() >= last.size()) {
        EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
      }
    }
  }
}

}  // namespace
}  // namespace ypf
