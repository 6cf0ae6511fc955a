// The progress line, checked in a real pseudo-terminal: a run longer than half a
// second shows it, redrawn at most ten times a second and cleared at the end; a
// short run, --no-progress, -q and a stderr that is not a terminal show nothing;
// --progress shows it anywhere and clears it before any other line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/ypf/terminal.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

constexpr size_t LONG_ENTRIES = 400;

// 400 names of about 100 bytes: -v's 40 KiB fill the 4 KiB pipe ten times over,
// so ypf waits on its stdout for as long as the test holds the pipe.
ArchiveSpec long_archive() {
  ArchiveSpec spec;
  for (size_t i = 0; i < LONG_ENTRIES; ++i) {
    std::string name = "dir-" + std::to_string(i % 7) + "\\file-" + std::to_string(i) + "-";
    name.resize(100, 'x');
    spec.entries.push_back(raw_entry(name, std::string(2048, static_cast<char>('a' + i % 26))));
  }
  return spec;
}

// The pieces between carriage returns: each a drawing of the line, and, at the end,
// the spaces that clear it.
std::vector<std::string> pieces(const std::string& terminal) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < terminal.size()) {
    size_t end = terminal.find('\r', start + 1);
    if (end == std::string::npos) end = terminal.size();
    out.push_back(terminal.substr(start, end - start));
    start = end;
  }
  return out;
}

const std::regex LINE(
    "\rypf: [0-9]+/([0-9]+) files, [0-9.]+ (B|KiB|MiB)/([0-9.]+ (B|KiB|MiB)), 0:0[0-9] *");

// Checks that the terminal got drawings of the line, then its clearing, and nothing
// else; returns how many drawings.
size_t check_drawn_and_cleared(const std::string& terminal, const std::string& files,
                               const std::string& bytes) {
  std::vector<std::string> drawn = pieces(terminal);
  EXPECT_GE(drawn.size(), 3u) << terminal;
  if (drawn.size() < 3) return 0;
  EXPECT_EQ(terminal.find('\n'), std::string::npos) << terminal;
  for (size_t i = 0; i + 2 < drawn.size(); ++i) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(drawn[i], match, LINE)) << drawn[i];
    EXPECT_EQ(match[1].str(), files) << drawn[i];
    EXPECT_EQ(match[3].str(), bytes) << drawn[i];
  }
  // Cleared: as many spaces as the last drawing had characters, and back.
  EXPECT_EQ(drawn[drawn.size() - 2], "\r" + std::string(drawn[drawn.size() - 3].size() - 1, ' '))
      << terminal;
  EXPECT_EQ(drawn.back(), "\r") << terminal;
  return drawn.size() - 2;
}

std::vector<std::string> ypf_args(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ypf"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string all_names() {
  std::string names;
  for (const EntrySpec& entry : long_archive().entries) {
    std::string name = entry.name;
    name[name.find('\\')] = '/';
    names += name + "\n";
  }
  return names;
}

TEST(Progress, OnATerminalALongRunShowsTheLineAndClearsIt) {
  YpfScratch scratch(long_archive());
  TerminalOptions options;
  options.directory = scratch.root.path;
  options.hold_stdout_seconds = 1.5;
  TerminalRun run =
      run_on_terminal(ypf_binary(), ypf_args({"x", "-v", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, all_names());
  EXPECT_GE(run.seconds, 1.5);
  // Nothing shows in the first half second.
  EXPECT_GE(run.first_terminal_byte, 0.5);
  size_t drawings = check_drawn_and_cleared(run.terminal, "400", "800.0 KiB");
  EXPECT_GE(drawings, 1u);
  EXPECT_LE(drawings, static_cast<size_t>(run.seconds * 10) + 1) << run.terminal;
  // The line was drawn while ypf waited, with some files done, not all.
  EXPECT_EQ(run.terminal.find("\rypf: 400/400"), std::string::npos) << run.terminal;
  EXPECT_EQ(testing_support::list_tree(scratch.root / "out").size(), LONG_ENTRIES + 7);
}

TEST(Progress, OnATerminalAShortRunShowsNothing) {
  YpfScratch scratch(example_archive());
  TerminalOptions options;
  options.directory = scratch.root.path;
  TerminalRun run =
      run_on_terminal(ypf_binary(), ypf_args({"x", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.terminal, "");
  EXPECT_EQ(testing_support::list_tree(scratch.root / "out"), example_tree());
}

TEST(Progress, NoProgressOrAStderrThatIsNoTerminalShowsNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool on_terminal;
  };
  const std::vector<Case> cases = {
      {"--no-progress", {"x", "-v", "--no-progress", "-C", "out", "game.ypf"}, true},
      {"stderr on a file", {"x", "-v", "-C", "out", "game.ypf"}, false},
  };
  for (const Case& c : cases) {
    YpfScratch scratch(long_archive());
    TerminalOptions options;
    options.directory = scratch.root.path;
    options.hold_stdout_seconds = 1.0;
    options.stderr_on_terminal = c.on_terminal;
    TerminalRun run = run_on_terminal(ypf_binary(), ypf_args(c.args), options);
    ASSERT_FALSE(run.timed_out) << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_GE(run.seconds, 1.0) << c.what;
    EXPECT_EQ(run.terminal, "") << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(run.out, all_names()) << c.what;
  }
}

TEST(Progress, QuietShowsNothingEvenInALongRun) {
  // -q prints no names, so the run is made long by stopping ypf part way.
  ArchiveSpec spec;
  for (int i = 0; i < 20000; ++i) spec.entries.push_back(raw_entry(std::to_string(i), "x"));
  YpfScratch scratch(spec);
  TerminalOptions options;
  options.directory = scratch.root.path;
  options.stop_after_seconds = 0.05;
  options.stop_for_seconds = 1.0;
  TerminalRun run =
      run_on_terminal(ypf_binary(), ypf_args({"x", "-q", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.running_when_stopped) << "the run ended within " << run.seconds << " s";
  EXPECT_EQ(run.terminal, "");
  EXPECT_EQ(testing_support::list_tree(scratch.root / "out").size(), 20000u);

  // The same run without -q shows the line.
  YpfScratch again(spec);
  options.directory = again.root.path;
  TerminalRun shown =
      run_on_terminal(ypf_binary(), ypf_args({"x", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(shown.running_when_stopped);
  check_drawn_and_cleared(shown.terminal, "20000", "19.5 KiB");
}

TEST(Progress, ForcedItShowsWhereStderrIsAFileAndIsCleared) {
  YpfRun x = run_ypf(example_archive(), {"x", "--progress", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, "");
  // Drawn once the table has been walked, before any file is written.
  const std::string first = "\rypf: 0/5 files, 0 B/5.6 KiB, 0:00";
  EXPECT_EQ(x.run.err.compare(0, first.size(), first), 0) << x.run.err;
  check_drawn_and_cleared(x.run.err, "5", "5.6 KiB");
  EXPECT_EQ(x.tree, below("out", example_tree()));

  YpfRun selected = run_ypf(example_archive(), {"x", "--progress", "-C", "out", "game.ypf", "da*"});
  const std::string one = "\rypf: 0/1 files, 0 B/4 B, 0:";
  EXPECT_EQ(selected.run.err.compare(0, one.size(), one), 0) << selected.run.err;
}

TEST(Progress, TheLineIsClearedBeforeAnyOtherLine) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("ok.txt", "ok"), raw_entry("\xFF.bin", "not CP932")};
  YpfRun x = run_ypf(spec, {"x", "--progress", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  const std::string warning =
      "ypf: warning: entry 1: name is not valid CP932, written as stored: \\377.bin\n";
  size_t at = x.run.err.find(warning);
  ASSERT_NE(at, std::string::npos) << x.run.err;
  // Before the warning: drawings, then the clearing, which ends in a return.
  std::string before = x.run.err.substr(0, at);
  check_drawn_and_cleared(before, "2", "11 B");
  // After it, the line may be drawn again, and is cleared at the end.
  std::string after = x.run.err.substr(at + warning.size());
  if (!after.empty()) check_drawn_and_cleared(after, "2", "11 B");

  // An error at the end comes after the clearing too.
  EntrySpec broken = raw_entry("broken.bin", "data");
  broken.stored = "\xff\xff\xff\xff\xff";
  spec.entries = {raw_entry("ok.txt", "ok"), broken};
  YpfRun failed = run_ypf(spec, {"x", "--progress", "-C", "out", "game.ypf"});
  EXPECT_EQ(failed.run.status, 1);
  const std::string error = "ypf: game.ypf: entry 1 (broken.bin): invalid snappy stream\n";
  ASSERT_GE(failed.run.err.size(), error.size());
  EXPECT_EQ(failed.run.err.substr(failed.run.err.size() - error.size()), error);
  check_drawn_and_cleared(failed.run.err.substr(0, failed.run.err.size() - error.size()), "2",
                          "6 B");
}

}  // namespace
}  // namespace ypf
