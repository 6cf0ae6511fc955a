// "-" as the archive: ypf reads the standard input, through a pipe (copied first
// to an unnamed temporary file) or redirected from a file (read in place), and
// does with it what it does with the same archive named by its path; messages
// call it "standard input".
#include <gtest/gtest.h>

#include <string>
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
