// "-" as the archive: ypf reads the standard input, through a pipe (copied first
// to an unnamed temporary file) or redirected from a file (read in place), and
// does with it what it does with the same archive named by its path; messages
// call it "standard input".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/ypf/terminal.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

using testing_support::RunOptions;

// The example and an entry larger than a pipe holds at once, so that the copy
// takes many reads.
ArchiveSpec large_example() {
  ArchiveSpec spec = example_archive();
  spec.entries.push_back(packed_entry("big/text.txt", text_like(700000)));
  spec.entries.push_back(raw_entry("big/noise.bin", random_bytes(300000, 7)));
  return spec;
}

RunOptions from_stdin(const YpfScratch& scratch, bool through_pipe) {
  RunOptions options;
  options.stdin_path = scratch.root / "game.ypf";
  options.stdin_through_pipe = through_pipe;
  return options;
}

// The same arguments with the archive named by its path instead of "-".
std::vector<std::string> by_path(std::vector<std::string> args) {
  for (std::string& arg : args) {
    if (arg == "-") arg = "game.ypf";
  }
  return args;
}

TEST(Stdin, EachCommandReadsAnArchiveOnStdinAsFromItsPath) {
  const std::vector<std::vector<std::string>> commands = {
      {"list", "-"},
      {"list", "--json", "-", "big"},
      {"test", "-"},
      {"test", "-j", "3", "-"},
      {"cat", "-", "big/text.txt"},
      {"cat", "-", "big/noise.bin"},
      {"extract", "-C", "out", "-"},
      {"x", "-v", "-j", "2", "-C", "out", "-", "big", "readme.txt"},
  };
  for (const std::vector<std::string>& args : commands) {
    const YpfRun expected = YpfScratch(large_example()).run(by_path(args));
    ASSERT_EQ(expected.run.status, 0) << expected.run.err;
    for (bool through_pipe : {true, false}) {
      std::string what = through_pipe ? "piped:" : "redirected:";
      for (const std::string& arg : args) what += " " + arg;
      SCOPED_TRACE(what);
      YpfScratch scratch(large_example());
      // A pipe is copied under $TMPDIR, which is left as it was: nothing named.
      testing_support::TempDir temporary;
      RunOptions options = from_stdin(scratch, through_pipe);
      options.environment = {"TMPDIR=" + temporary.path};
      YpfRun x = scratch.run(args, options);
      EXPECT_EQ(x.run.status, 0) << x.run.err;
      EXPECT_EQ(without_summary(x.run.err), without_summary(expected.run.err));
      EXPECT_EQ(x.run.out, expected.run.out);
      EXPECT_EQ(x.tree, expected.tree);
      EXPECT_TRUE(testing_support::list_tree(temporary.path).empty());
    }
  }
}

TEST(Stdin, MessagesCallItStandardInput) {
  const std::string bad_stream = build_archive(
      after_a_good_entry(with_stored(raw_entry("bad.txt", "data"), std::string(6, '\xff'))));
  ArchiveSpec past_end = after_a_good_entry(raw_entry("far.txt", "data"));
  past_end.entries[1].data_offset = 100000;
  struct Case {
    std::string archive;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {bad_stream,
       {"test", "-"},
       1,
       "ypf: standard input: entry 1 (bad.txt): invalid snappy stream\n"
       "2 entries, 1 problem, 11 bytes to write\n"},
      {bad_stream,
       {"cat", "-", "bad.txt"},
       1,
       "ypf: standard input: entry 1 (bad.txt): invalid snappy stream\n"},
      {build_archive(past_end),
       {"x", "-C", "out", "-"},
       1,
       "ypf: standard input: entry 1 (far.txt): stored data runs past the end of the archive\n"},
      {bad_stream, {"cat", "-", "none.txt"}, 1, "ypf: none.txt: not found in archive\n"},
  };
  for (const Case& c : cases) {
    for (bool through_pipe : {true, false}) {
      SCOPED_TRACE(c.args[0] + (through_pipe ? " piped" : " redirected"));
      YpfScratch scratch(c.archive);
      YpfRun x = scratch.run(c.args, from_stdin(scratch, through_pipe));
      EXPECT_EQ(x.run.status, c.status);
      EXPECT_EQ(x.run.err, c.err);
      EXPECT_EQ(x.run.out, "");
      EXPECT_TRUE(x.tree.empty());
    }
  }
}

TEST(Stdin, AnEmptyStdinIsNoArchive) {
  // The harness's stdin is /dev/null, a character device: copied, it holds nothing.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list", "-"}, {"cat", "-", "x"}, {"x", "-"}}) {
    YpfRun x = run_ypf(example_archive(), args);
    EXPECT_EQ(x.run.status, 1) << args[0];
    EXPECT_EQ(x.run.err,
              "ypf: standard input: not a YPF archive, or a damaged one (archive header cut short "
              "(0 of 32 bytes))\n")
        << args[0];
    EXPECT_EQ(x.run.out, "") << args[0];
    EXPECT_TRUE(x.tree.empty()) << args[0];
  }
}

TEST(Stdin, APipeThatCannotBeCopiedIsStatus2AndAFileNeedsNoCopy) {
  YpfScratch scratch(example_archive());
  const std::string missing = scratch.root / "no such directory";
  RunOptions piped = from_stdin(scratch, true);
  piped.environment = {"TMPDIR=" + missing};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "-"}, {"test", "-"}, {"cat", "-", "readme.txt"}, {"x", "-C", "out", "-"}}) {
    YpfRun x = scratch.run(args, piped);
    EXPECT_EQ(x.run.status, 2) << args[0];
    EXPECT_EQ(x.run.err, "ypf: Could not make the temporary copy of standard input in " + missing +
                             " (No such file or directory)\n")
        << args[0];
    EXPECT_EQ(x.run.out, "") << args[0];
    EXPECT_TRUE(x.tree.empty()) << args[0];
  }
  // A redirected file is read where it stands, so $TMPDIR does not matter.
  RunOptions redirected = from_stdin(scratch, false);
  redirected.environment = {"TMPDIR=" + missing};
  YpfRun x = scratch.run({"cat", "-", "readme.txt"}, redirected);
  EXPECT_EQ(x.run.status, 0) << x.run.err;
  EXPECT_EQ(x.run.out, example_tree().at("readme.txt"));
}

// A pipe whose writer would go on for gigabytes: the prefix, then zeros up to
// total bytes. The writer stops at total or once nobody reads the pipe, and
// counts what it wrote.
struct Generator {
  int read_end = -1;
  std::atomic<uint64_t> written{0};
  std::thread writer;
  void (*old_handler)(int) = nullptr;

  Generator(const std::string& prefix, uint64_t total) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    // The write after the reader is gone then fails with EPIPE, ending the writer.
    old_handler = signal(SIGPIPE, SIG_IGN);
    writer = std::thread([this, prefix, total, out = ends[1]] {
      const std::string zeros(size_t{1} << 16, '\0');
      while (written.load() < total) {
        const uint64_t at = written.load();
        const char* from = at < prefix.size() ? prefix.data() + at : zeros.data();
        const uint64_t left = at < prefix.size() ? prefix.size() - at : zeros.size();
        const ssize_t put = write(out, from, std::min<uint64_t>(left, total - at));
        if (put <= 0 && errno == EINTR) continue;
        if (put <= 0) break;
        written += static_cast<uint64_t>(put);
      }
      close(out);
    });
  }
  // The child's standard input: the child opens the pipe anew through its own
  // descriptor table, where the fork has left the read end open.
  testing_support::RunOptions stdin_options() const {
    testing_support::RunOptions options;
    options.stdin_path = "/proc/self/fd/" + std::to_string(read_end);
    return options;
  }
  // Closes the last read end, so that a writer still at work stops; what it wrote.
  uint64_t finish() {
    close(read_end);
    writer.join();
    signal(SIGPIPE, old_handler);
    return written.load();
  }
};

constexpr uint64_t GIB = uint64_t{1} << 30;
// What a reader that stops where it should has taken, with its pipe's buffer and
// its read's step, by far: a hundredth of the gigabytes behind it.
constexpr uint64_t READ_AT_MOST = uint64_t{64} << 20;

TEST(Stdin, AHeaderNoTableCouldFitIsRefusedAsSoonAsItIsIn) {
  // 2^32 - 1 entries in a table of 16 bytes, then gigabytes more than any archive.
  ArchiveSpec spec;
  spec.entry_count = 0xFFFFFFFF;
  spec.entry_table_size = 16;
  const std::string header = build_archive(spec).substr(0, 32) + std::string(16, '\x01');
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "-"}, {"test", "-"}, {"cat", "-", "x"}, {"x", "-C", "out", "-"}}) {
    SCOPED_TRACE(args[0]);
    testing_support::TempDir directory;
    Generator input(header, 12 * GIB);
    testing_support::RunOptions options = input.stdin_options();
    options.directory = directory.path;
    std::vector<std::string> argv = {"ypf"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing_support::RunResult run =
        testing_support::run_program(ypf_binary(), argv, options);
    const uint64_t written = input.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "ypf: standard input: not a YPF archive, or a damaged one (archive header counts "
              "4294967295 entries, more than an entry table of 16 bytes holds)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(testing_support::list_tree(directory.path).empty());
    EXPECT_LT(written, READ_AT_MOST);
  }
}

TEST(Stdin, ListAndCatOfAnEarlyEntryReadAPipeNoFurtherThanTheyNeed) {
  // A sound archive whose last entry's 3 GiB follow the first ones' data.
  ArchiveSpec spec;
  spec.entries = {raw_entry("readme.txt", "first\n"), packed_entry("notes.txt", text_like(5000)),
                  raw_entry("movie.bin", "")};
  spec.entries[2].unpacked_size = static_cast<uint32_t>(3 * GIB);
  spec.entries[2].stored_size = static_cast<uint32_t>(3 * GIB);
  const std::string start = build_archive(spec);
  struct Case {
    std::vector<std::string> args;
    std::string out;  // empty: that of the same command on the archive's start as a file
  };
  const std::vector<Case> cases = {
      {{"list", "-"}, ""},
      {{"list", "--json", "-", "notes.txt"}, ""},
      {{"cat", "-", "readme.txt", "notes.txt"}, "first\n" + text_like(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    YpfScratch scratch(start);
    std::string expected = c.out;
    if (expected.empty()) {
      std::vector<std::string> by_file = c.args;
      std::replace(by_file.begin(), by_file.end(), std::string("-"), std::string("game.ypf"));
      const YpfRun from_file = scratch.run(by_file);
      ASSERT_EQ(from_file.run.status, 0) << from_file.run.err;
      expected = from_file.run.out;
    }
    Generator input(start, start.size() + 3 * GIB);
    const YpfRun x = scratch.run(c.args, input.stdin_options());
    const uint64_t written = input.finish();
    EXPECT_EQ(x.run.status, 0) << x.run.err;
    EXPECT_EQ(x.run.err, "");
    EXPECT_EQ(x.run.out, expected);
    EXPECT_LT(written, READ_AT_MOST);
  }
}

// A terminal on stdin is a forgotten operand or redirection: every command that
// reads "-" says so at once instead of waiting for input nobody will type.
TEST(Stdin, ATerminalIsRefusedAtOnceAsTheArchive) {
  YpfScratch scratch(example_archive());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "-"}, {"test", "-"}, {"cat", "-", "readme.txt"}, {"x", "-C", "out", "-"}}) {
    TerminalOptions options;
    options.directory = scratch.root.path;
    options.stderr_on_terminal = false;
    options.stdin_on_terminal = true;
    options.timeout_seconds = 20;
    std::vector<std::string> argv = {"ypf"};
    argv.insert(argv.end(), args.begin(), args.end());
    const TerminalRun run = run_on_terminal(ypf_binary(), argv, options);
    EXPECT_FALSE(run.timed_out) << args[0];
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.err, "ypf: Refusing to read an archive from a terminal (standard input)\n")
        << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_TRUE(testing_support::list_tree(scratch.root.path, {"game.ypf"}).empty()) << args[0];
  }
}

}  // namespace
}  // namespace ypf
