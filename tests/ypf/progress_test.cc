// The progress line, checked in a real pseudo-terminal: a run longer than half a
// second shows it, redrawn at most ten times a second, cut to the terminal's width
// as it is at each drawing and cleared at the end; a short run, --no-progress, -q,
// -v with its names on a pipe and a stderr that is not a terminal show nothing;
// --progress shows it from the start and clears it before any other line, and
// where stderr is not a terminal writes plain lines instead. The bytes move within
// one large entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// 20000 files of one byte: a run that is still at work a few milliseconds in, when
// the test stops it for as long as it wants the run to last.
ArchiveSpec many_files() {
  ArchiveSpec spec;
  for (int i = 0; i < 20000; ++i) spec.entries.push_back(raw_entry(std::to_string(i), "x"));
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

// The figures after the files and bytes: the share, the rate once measured, the
// elapsed time and the time left.
const char TAIL[] = " \\([0-9]+%\\)(, [0-9.]+ (B|KiB|MiB|GiB)/s)?, 0:0[0-9](, [0-9:]+ left)?";

const std::regex LINE(std::string("\rypf: [0-9]+/([0-9]+) files, [0-9.]+ (B|KiB|MiB)/([0-9.]+ "
                                  "(B|KiB|MiB))") +
                      TAIL + " *");

const std::regex PLAIN(std::string("ypf: [0-9]+/([0-9]+) files, [0-9.]+ (B|KiB|MiB)/([0-9.]+ "
                                   "(B|KiB|MiB))") +
                       TAIL);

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

// The lines of a stream; a last one without its newline is kept too.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The erase sequence ypf writes where a drawing may leave more than one row.
const char ERASE_BELOW[] = "\033[J";

// The rows a terminal shows after the terminal's bytes, with its width changed at
// resized_at. Two kinds: one that cuts every row to the new width (xterm), and one
// that rewraps each line onto as many rows as the new width needs, the cursor
// keeping its place in the line (tmux, and most terminals that reflow). Each line
// is kept whole, the cursor an offset into it; a character past the last column
// goes on the next row, and the erase sequence blanks from the cursor to the end.
std::vector<std::string> emulate(const std::string& terminal, size_t columns, size_t resized_at,
                                 size_t new_columns, bool reflow) {
  std::vector<std::string> lines(1);
  size_t line = 0;
  size_t at = 0;         // the cursor's offset into its line
  bool pending = false;  // the last column was written: the cursor still shows on its row
  for (size_t i = 0; i <= terminal.size(); ++i) {
    if (i == resized_at) {
      if (!reflow) {
        // Each row of each line cut to the new width.
        for (std::string& l : lines) {
          std::string cut;
          for (size_t row = 0; row * columns < l.size(); ++row) {
            std::string piece = l.substr(row * columns, columns);
            piece.resize(new_columns, ' ');
            cut += piece.substr(0, new_columns);
          }
          l = cut;
        }
        const size_t row = pending ? at / columns - 1 : at / columns;
        at = row * new_columns + std::min(at - row * columns, new_columns - 1);
      }
      columns = new_columns;
      pending = false;
    }
    if (i == terminal.size()) break;
    if (terminal.compare(i, sizeof ERASE_BELOW - 1, ERASE_BELOW) == 0) {
      if (lines[line].size() > at) lines[line].resize(at);
      lines.resize(line + 1);
      i += sizeof ERASE_BELOW - 2;
      continue;
    }
    const char c = terminal[i];
    if (c == '\r') {
      at = (pending ? at / columns - 1 : at / columns) * columns;
      pending = false;
    } else if (c == '\n') {
      ++line;
      if (lines.size() <= line) lines.emplace_back();
      at = 0;
      pending = false;
    } else {
      if (lines[line].size() <= at) lines[line].resize(at + 1, ' ');
      lines[line][at++] = c;
      pending = at % columns == 0;
    }
  }
  std::vector<std::string> rows;
  for (const std::string& l : lines) {
    for (size_t row = 0; row == 0 || row * columns < l.size(); ++row) {
      rows.push_back(row * columns < l.size() ? l.substr(row * columns, columns) : "");
    }
  }
  return rows;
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
  YpfScratch scratch(many_files());
  TerminalOptions options;
  options.directory = scratch.root.path;
  options.stop_after_seconds = 0.05;
  options.stop_for_seconds = 1.0;
  TerminalRun run =
      run_on_terminal(ypf_binary(), ypf_args({"x", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.running_when_stopped) << "the run ended within " << run.seconds << " s";
  // Nothing shows in the first half second.
  EXPECT_GE(run.first_terminal_byte, 0.5);
  size_t drawings = check_drawn_and_cleared(run.terminal, "20000", "19.5 KiB");
  EXPECT_GE(drawings, 1u);
  EXPECT_LE(drawings, static_cast<size_t>(run.seconds * 10) + 1) << run.terminal;
  // The line was drawn while ypf was at work, with some files done, not all.
  EXPECT_EQ(run.terminal.find("\rypf: 20000/20000"), std::string::npos) << run.terminal;
  EXPECT_EQ(testing_support::list_tree(scratch.root / "out").size(), 20000u);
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

// -v's names on a pipe and the line on the terminal would meet in its scrollback:
// then -v turns the line off. What shows is -v's summary only.
TEST(Progress, NoProgressVerboseNamesOnAPipeOrAStderrThatIsNoTerminalShowNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool on_terminal;
  };
  const std::vector<Case> cases = {
      {"--no-progress", {"x", "-v", "--no-progress", "-C", "out", "game.ypf"}, true},
      {"-v, stdout a pipe", {"x", "-v", "-C", "out", "game.ypf"}, true},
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
    const std::string& err = c.on_terminal ? run.terminal : run.err;
    EXPECT_EQ(without_summary(err), "") << c.what;
    EXPECT_EQ(err.rfind("ypf: 400 files, 800.0 KiB in ", 0), 0u) << c.what << ": " << err;
    EXPECT_EQ(c.on_terminal ? run.err : run.terminal, "") << c.what;
    EXPECT_EQ(run.out, all_names()) << c.what;
  }
}

TEST(Progress, QuietShowsNothingEvenInALongRun) {
  // -q prints no names, so the run is made long by stopping ypf part way.
  const ArchiveSpec spec = many_files();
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

// Where stderr is no terminal, --progress writes whole lines, for a log: the
// first once the table has been walked, then one a second at most, and the last
// figures at the end.
TEST(Progress, ForcedWhereStderrIsAFileItWritesPlainLines) {
  YpfRun x = run_ypf(example_archive(), {"x", "--progress", "-C", "out", "game.ypf"});
  EXPECT_EQ(x.run.status, 0);
  EXPECT_EQ(x.run.out, "");
  EXPECT_EQ(x.run.err.find('\r'), std::string::npos) << x.run.err;
  std::vector<std::string> written = lines(x.run.err);
  ASSERT_GE(written.size(), 2u) << x.run.err;
  EXPECT_EQ(x.run.err.back(), '\n');
  EXPECT_EQ(written.front(), "ypf: 0/5 files, 0 B/5.6 KiB (0%), 0:00");
  EXPECT_EQ(written.back().rfind("ypf: 5/5 files, 5.6 KiB/5.6 KiB (100%), ", 0), 0u)
      << written.back();
  for (const std::string& line : written) EXPECT_TRUE(std::regex_match(line, PLAIN)) << line;
  EXPECT_EQ(x.tree, below("out", example_tree()));

  YpfRun selected = run_ypf(example_archive(), {"x", "--progress", "-C", "out", "game.ypf", "da*"});
  EXPECT_EQ(selected.run.err.rfind("ypf: 0/1 files, 0 B/4 B (0%), 0:", 0), 0u) << selected.run.err;

  // A run of more than a second: still a few lines, each another.
  YpfScratch scratch(many_files());
  TerminalOptions options;
  options.directory = scratch.root.path;
  options.stderr_on_terminal = false;
  options.stop_after_seconds = 0.05;
  options.stop_for_seconds = 1.5;
  TerminalRun run = run_on_terminal(
      ypf_binary(), ypf_args({"x", "--progress", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.running_when_stopped);
  EXPECT_EQ(run.terminal, "");
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  written = lines(run.err);
  EXPECT_GE(written.size(), 2u) << run.err;
  EXPECT_LE(written.size(), static_cast<size_t>(run.seconds) + 2) << run.err;
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_TRUE(std::regex_match(written[i], PLAIN)) << written[i];
    if (i > 0) {
      EXPECT_NE(written[i], written[i - 1]);
    }
  }
  EXPECT_EQ(written.back().rfind("ypf: 20000/20000 files, 19.5 KiB/19.5 KiB (100%), ", 0), 0u)
      << run.err;
}

TEST(Progress, TheLineIsClearedBeforeAnyOtherLine) {
  ArchiveSpec spec;
  spec.entries = {raw_entry("ok.txt", "ok"), raw_entry("\xFF.bin", "not CP932")};
  TerminalOptions options;
  YpfScratch scratch(spec);
  options.directory = scratch.root.path;
  TerminalRun x = run_on_terminal(ypf_binary(),
                                  ypf_args({"x", "--progress", "-C", "out", "game.ypf"}), options);
  EXPECT_EQ(x.status, 0);
  const std::string warning =
      "ypf: warning: entry 1: name is not valid CP932, written as stored: \\377.bin\n";
  size_t at = x.terminal.find(warning);
  ASSERT_NE(at, std::string::npos) << x.terminal;
  // Before the warning: drawings, then the clearing, which ends in a return.
  std::string before = x.terminal.substr(0, at);
  check_drawn_and_cleared(before, "2", "11 B");
  // After it, the line may be drawn again, and is cleared at the end.
  std::string after = x.terminal.substr(at + warning.size());
  if (!after.empty()) check_drawn_and_cleared(after, "2", "11 B");

  // An error at the end comes after the clearing too.
  EntrySpec broken = raw_entry("broken.bin", "data");
  broken.stored = "\xff\xff\xff\xff\xff";
  spec.entries = {raw_entry("ok.txt", "ok"), broken};
  YpfScratch damaged(spec);
  options.directory = damaged.root.path;
  TerminalRun failed = run_on_terminal(
      ypf_binary(), ypf_args({"x", "--progress", "-C", "out", "game.ypf"}), options);
  EXPECT_EQ(failed.status, 1);
  const std::string error = "ypf: game.ypf: entry 1 (broken.bin): invalid snappy stream\n";
  ASSERT_GE(failed.terminal.size(), error.size());
  EXPECT_EQ(failed.terminal.substr(failed.terminal.size() - error.size()), error);
  check_drawn_and_cleared(failed.terminal.substr(0, failed.terminal.size() - error.size()), "2",
                          "6 B");
}

// A terminal made narrow mid-run, one that cuts its rows and one that rewraps
// them: the next drawing fits the new width and keeps the bytes, the share and
// the elapsed time; the old line is erased from the cursor, which each drawing
// leaves at the line's start, so that no row is left with a piece of it.
TEST(Progress, ATerminalMadeNarrowerMidRunIsLeftWithNoStaleRow) {
  constexpr size_t NARROW = 30;
  YpfScratch scratch(many_files());
  TerminalOptions options;
  options.directory = scratch.root.path;
  // Stopped once the first drawing, made at 120 columns, has come.
  options.stop_when = [](const std::string& terminal) {
    return terminal.find("files") != std::string::npos;
  };
  options.stop_for_seconds = 0.6;
  options.resize_columns = NARROW;
  TerminalRun run = run_on_terminal(
      ypf_binary(), ypf_args({"x", "--progress", "-C", "out", "game.ypf"}), options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.running_when_stopped) << run.terminal;
  ASSERT_NE(run.resized_at, std::string::npos);
  const std::string wide = run.terminal.substr(0, run.resized_at);
  const std::string narrow = run.terminal.substr(run.resized_at);
  ASSERT_GT(wide.size(), NARROW) << wide;
  // Every drawing leaves the cursor at the line's start.
  EXPECT_EQ(wide.back(), '\r') << wide;

  // The first drawing after the resize erases below the cursor; every piece fits
  // in one column less than the width and keeps the moving figures.
  ASSERT_EQ(narrow.compare(0, sizeof ERASE_BELOW - 1, ERASE_BELOW), 0) << narrow;
  const std::regex CUT(std::string("\r?(ypf: )?[0-9.]+ (B|KiB)(/19\\.5 KiB)?") +
                       " \\([0-9]+%\\), 0:0[0-9] *");
  std::vector<std::string> drawn = pieces(narrow.substr(sizeof ERASE_BELOW - 1));
  ASSERT_GE(drawn.size(), 3u) << narrow;
  for (size_t i = 0; i < drawn.size(); ++i) {
    EXPECT_LE(drawn[i].size(), NARROW) << drawn[i];
    if (i + 2 < drawn.size()) {
      EXPECT_TRUE(std::regex_match(drawn[i], CUT)) << drawn[i];
    }
  }
  // What either kind of terminal shows at the end: one row, blank.
  for (const bool reflow : {false, true}) {
    std::vector<std::string> rows = emulate(run.terminal, 120, run.resized_at, NARROW, reflow);
    ASSERT_EQ(rows.size(), 1u) << (reflow ? "rewrapped: " : "cut: ") << rows[0] << " | " << rows[1];
    EXPECT_EQ(rows[0].find_first_not_of(' '), std::string::npos)
        << (reflow ? "rewrapped: " : "cut: ") << rows[0];
  }
}

// Once create has written every file, the line says what the end waits on, the
// sync of the archive or its copy into the standard output, before it is cleared;
// where stderr is no terminal the log has that line, and its last line waits on
// nothing.
TEST(Progress, CreateSaysWhatItsEndWaitsOn) {
  struct Case {
    std::string output;
    bool on_terminal;
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {"out.ypf", true, "syncing"},
      {"-", true, "copying out"},
      {"out.ypf", false, "syncing"},
  };
  for (const Case& c : cases) {
    const std::string what = c.output + (c.on_terminal ? " on a terminal" : " to a log");
    testing_support::TempDir root;
    mkdir((root / "tree").c_str(), 0755);
    testing_support::write_file(root / "tree/a.txt", "alpha");
    testing_support::write_file(root / "tree/b.bin", std::string(3000, 'b'));
    TerminalOptions options;
    options.directory = root.path;
    options.stderr_on_terminal = c.on_terminal;
    TerminalRun run = run_on_terminal(
        ypf_binary(), ypf_args({"c", "--progress", "-C", "tree", c.output, "."}), options);
    ASSERT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.status, 0) << what << ": " << run.terminal << run.err;
    const std::string end = "ypf: 2/2 files, 2.9 KiB/2.9 KiB (100%), " + c.waiting + ", 0:0";
    if (c.on_terminal) {
      std::vector<std::string> drawn = pieces(run.terminal);
      ASSERT_GE(drawn.size(), 3u) << what << ": " << run.terminal;
      // The last drawing before the clearing.
      EXPECT_EQ(drawn[drawn.size() - 3].rfind("\r" + end, 0), 0u) << what << ": " << run.terminal;
      EXPECT_EQ(drawn[drawn.size() - 2],
                "\r" + std::string(drawn[drawn.size() - 3].size() - 1, ' '))
          << what;
      EXPECT_EQ(drawn.back(), "\r") << what;
    } else {
      std::vector<std::string> written = lines(run.err);
      ASSERT_GE(written.size(), 3u) << what << ": " << run.err;
      EXPECT_EQ(written[written.size() - 2].rfind(end, 0), 0u) << what << ": " << run.err;
      EXPECT_EQ(written.back().rfind("ypf: 2/2 files, 2.9 KiB/2.9 KiB (100%), 0:0", 0), 0u)
          << what << ": " << run.err;
    }
    if (c.output == "-") {
      EXPECT_EQ(run.out.substr(0, 4), std::string("YPF\0", 4)) << what;
    } else {
      EXPECT_TRUE(testing_support::exists(root / "out.ypf")) << what;
    }
  }
}

// One entry of 64 MiB: stopped while its file is partly written, the run's next
// drawing shows part of its bytes, though no file is done.
TEST(Progress, TheBytesMoveWithinOneLargeEntry) {
  constexpr off_t SIZE = off_t{64} << 20;
  for (const bool packed : {false, true}) {
    const std::string what = packed ? "packed" : "raw";
    ArchiveSpec spec;
    std::string data(static_cast<size_t>(SIZE), 'y');
    spec.entries = {packed ? packed_entry("big.bin", data) : raw_entry("big.bin", data)};
    data.clear();
    YpfScratch scratch(spec);
    spec.entries.clear();
    const std::string file = scratch.root / "out/big.bin";
    TerminalOptions options;
    options.directory = scratch.root.path;
    options.stop_when = [&](const std::string&) {
      struct stat info;
      return stat(file.c_str(), &info) == 0 && info.st_size > SIZE / 4 &&
             info.st_size < SIZE / 4 * 3;
    };
    options.stop_for_seconds = 0.7;
    TerminalRun run =
        run_on_terminal(ypf_binary(), ypf_args({"x", "-C", "out", "game.ypf"}), options);
    ASSERT_FALSE(run.timed_out) << what;
    EXPECT_EQ(run.status, 0) << what;
    ASSERT_TRUE(run.running_when_stopped) << what << ": never seen part written";
    const std::regex PART("\rypf: 0/1 files, ([0-9.]+) MiB/64\\.0 MiB \\(([0-9]+)%\\).*");
    bool seen = false;
    for (const std::string& piece : pieces(run.terminal)) {
      std::smatch match;
      if (!std::regex_match(piece, match, PART)) continue;
      const double mib = std::stod(match[1].str());
      if (mib > 0 && mib < 64) seen = true;
    }
    EXPECT_TRUE(seen) << what << ": " << run.terminal;
    check_drawn_and_cleared(run.terminal, "1", "64.0 MiB");
  }
}

}  // namespace
}  // namespace ypf
