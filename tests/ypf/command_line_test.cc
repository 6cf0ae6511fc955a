// ypf's command line: the help and the version on stdout with status 0, every
// command and alias, and wrong command lines, which print what is wrong, the
// usage and the hint on stderr, write nothing and end with status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

// The comparison takes at most prefix.size() characters from the start, and std::string cuts that
// count at the end of text. A text shorter than the prefix therefore compares unequal and gives
// false, with no length check needed, and an empty prefix matches any text.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The size check has to stay first. Both sizes are unsigned, so for a text shorter than the suffix
// the subtraction would wrap to a huge position and compare would throw std::out_of_range. The &&
// stops before that and gives false.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The long and the short flag go through the same checks, and the flag is printed with each
// failure to tell the two runs apart.
TEST(CommandLine, TheHelpNamesEveryCommandAndTheExitStatuses) {
  for (const char* flag : {"--help", "-h"}) {
    YpfRun x = run_ypf(example_archive(), {flag});
    EXPECT_EQ(x.run.status, 0) << flag;
    EXPECT_EQ(x.run.err, "") << flag;
    EXPECT_TRUE(x.tree.empty()) << flag;
    const std::string& help = x.run.out;
    // The usage of list has to open the help, so it is matched as a prefix with its newline. The
    // other pieces of the help are searched for below and may stand anywhere.
    EXPECT_TRUE(
        starts_with(help,
                    "usage: ypf list [--json] [--encoding NAME | --raw-names] [--total] "
                    "[--stack] [--index N]... [--exclude PATTERN]... ARCHIVE [MEMBER...]\n"))
        << help;
    // Neighbouring literals with no comma between them join into one string, so the four pieces of
    // the extract usage are a single entry, and a comma dropped between two entries would merge
    // them into one text to find. The line for status 1 has no newline at its end, so the help may
    // go on after those words.
    for (const char* text :
         {"ypf test [--encoding NAME] [-j N] ARCHIVE\n",
          "ypf cat [--encoding NAME | --raw-names] [--index N]... [--exclude PATTERN]... ARCHIVE "
          "[MEMBER...]\n",
          "ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] [-v | -q] "
          "[--progress | "
          "--no-progress] [-j N] "
          "[--warn-ratio N] [--index N]... [--exclude PATTERN]... ARCHIVE [MEMBER...]\n",
          "ypf --help | ypf COMMAND --help | ypf --version\n", "list, l", "test, t", "extract, x",
          "create, c", "mount", "Exit status:\n", "  0    success\n",
          "  1    the archive is damaged or a member was not found",
          "  2    a wrong command line, or a file that could not be opened, read or written\n",
          "  254  a fatal fault or an allocation that failed, reported as one line\n"}) {
      // An expectation that fails here does not stop the loop, so one run reports each piece that
      // is missing, along with the flag that was used.
      EXPECT_NE(help.find(text), std::string::npos) << flag << ": " << text;
    }
  }
}

TEST(CommandLine, TheVersionIsTheProjects) {
  YpfRun x = run_ypf(example_archive(), {"--version"});
  EXPECT_EQ(x.run.status, 0);
  // The whole output is compared, newline included, so a change of the version number has to be
  // made here as well.
  EXPECT_EQ(x.run.out, "ypf 1.1\n");
  EXPECT_EQ(x.run.err, "");
}

TEST(CommandLine, EachCommandAndAliasHasItsHelp) {
  // The usage is matched as a prefix of the output, so a case may give just the beginning of it,
  // as the one for "c -h" does.
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  };
  // A command and its alias expect the same text, so an alias with a help of its own would fail.
  // The case "x game.ypf --help" puts the flag after an operand: help still wins there, and the
  // archive is not extracted.
  const std::vector<Case> cases = {
      {{"list", "--help"},
       "usage: ypf list [--json] [--encoding NAME | --raw-names] [--total] [--stack] [--index "
       "N]... "
       "[--exclude PATTERN]... ARCHIVE [MEMBER...]\n"},
      {{"l", "-h"},
       "usage: ypf list [--json] [--encoding NAME | --raw-names] [--total] [--stack] [--index "
       "N]... "
       "[--exclude PATTERN]... ARCHIVE [MEMBER...]\n"},
      {{"test", "--help"}, "usage: ypf test [--encoding NAME] [-j N] ARCHIVE\n"},
      {{"t", "--help"}, "usage: ypf test [--encoding NAME] [-j N] ARCHIVE\n"},
      {{"cat", "--help"},
       "usage: ypf cat [--encoding NAME | --raw-names] [--index N]... [--exclude PATTERN]... "
       "ARCHIVE [MEMBER...]\n"},
      {{"extract", "--help"},
       "usage: ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] "
       "[-v | -q] [--progress | --no-progress] [-j N] [--warn-ratio N] [--index N]... "
       "[--exclude PATTERN]... ARCHIVE [MEMBER...]\n"},
      {{"create", "--help"},
       "usage: ypf create [-C DIR] [--like ARCHIVE] [--encoding NAME | --raw-names] "
       "[--compress auto|never|like] [--separator '\\' | '/'] [-j N] [-v | -q] "
       "[--progress | --no-progress] OUTPUT.ypf PATH...\n"},
      {{"c", "-h"}, "usage: ypf create [-C DIR] [--like ARCHIVE]"},
      {{"update", "--help"},
       "usage: ypf update [-C DIR] [--encoding NAME | --raw-names] [--compress like|auto|never] "
       "[-j N] [-v | -q] [--progress | --no-progress] ARCHIVE PATH...\n"},
      {{"d", "-h"},
       "usage: ypf delete [--encoding NAME | --raw-names] [-j N] [-q] [--index N]... [--exclude "
       "PATTERN]... ARCHIVE [MEMBER...]\n"},
      {{"mount", "--help"},
       "usage: ypf mount [-f] [-o OPTIONS] [--encoding NAME | --raw-names] [--cache-size SIZE] "
       "ARCHIVE... MOUNTPOINT\n"},
      {{"x", "game.ypf", "--help"},
       "usage: ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] "
       "[-v | -q] [--progress | --no-progress] [-j N] [--warn-ratio N] [--index N]... "
       "[--exclude PATTERN]... ARCHIVE [MEMBER...]\n"},
      {{"diff", "--help"},
       "usage: ypf diff [-v] [--json] [--encoding NAME | --raw-names] [-j N] A B\n"},
  };
  for (const Case& c : cases) {
    YpfRun x = run_ypf(example_archive(), c.args);
    EXPECT_EQ(x.run.status, 0) << c.args[0];
    EXPECT_EQ(x.run.err, "") << c.args[0];
    EXPECT_TRUE(starts_with(x.run.out, c.usage)) << x.run.out;
    // In a command's own help the statuses follow "Exit status: " on the same line, unlike the
    // general help, where that heading ends its line and a table follows.
    EXPECT_NE(x.run.out.find("Exit status: 0 "), std::string::npos) << x.run.out;
    // A crash is reported by the same handler in every command, and so is listed in each.
    std::string flowed = x.run.out;
    // The sentence may be wrapped at any word, so newlines become spaces before the search:
    // "reported as\none line." is then found as "reported as one line." This works as long as a
    // wrapped line starts without an indent, which would leave more than one space. The copy is
    // changed and not x.run.out, so a failure still prints the help as it came.
    std::replace(flowed.begin(), flowed.end(), '\n', ' ');
    EXPECT_NE(flowed.find("254 a fatal fault or an allocation that failed, reported as one line."),
              std::string::npos)
        << x.run.out;
    // Asking for help extracts nothing, even with an archive on the line.
    EXPECT_TRUE(x.tree.empty()) << c.args[0];
  }
}

// The runs share one scratch directory. The two listings are compared with each other and not with
// a fixed text, so this test holds whatever the layout of the listing is.
TEST(CommandLine, AliasesRunTheirCommands) {
  YpfScratch scratch(example_archive());
  EXPECT_EQ(scratch.run({"l", "game.ypf"}).run.out, scratch.run({"list", "game.ypf"}).run.out);
  YpfRun tested = scratch.run({"t", "game.ypf"});
  EXPECT_EQ(tested.run.status, 0);
  // The summary of test goes to stderr, even on success. Its counts and its total come from
  // example_archive(), so a change to that archive has to be followed here.
  EXPECT_EQ(tested.run.err, "5 entries, 0 problems, 5780 bytes to write\n");
  YpfRun extracted = scratch.run({"x", "-C", "out", "game.ypf"});
  EXPECT_EQ(extracted.run.status, 0) << extracted.run.err;
  // The expected tree is the example's, moved below out, so a member that ignored -C and landed
  // beside the archive would make the trees differ.
  EXPECT_EQ(extracted.tree, below("out", example_tree()));
}

TEST(CommandLine, AWrongCommandLineGivesTheUsageAndStatus2) {
  // This is what an error prints when no command was recognised. The first usage starts with
  // "usage: " and the others with seven spaces, the width of that word, its colon and the space,
  // so the commands line up. The text is compared whole, so the order of the commands counts too.
  const std::string all_usages =
      "usage: ypf list [--json] [--encoding NAME | --raw-names] [--total] [--stack] [--index N]... "
      "[--exclude PATTERN]... ARCHIVE [MEMBER...]\n"
      "       ypf test [--encoding NAME] [-j N] ARCHIVE\n"
      "       ypf cat [--encoding NAME | --raw-names] [--index N]... [--exclude PATTERN]... "
      "ARCHIVE [MEMBER...]\n"
      "       ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] [-v | "
      "-q] [--progress | "
      "--no-progress] [-j N] "
      "[--warn-ratio N] [--index N]... [--exclude PATTERN]... ARCHIVE [MEMBER...]\n"
      "       ypf create [-C DIR] [--like ARCHIVE] [--encoding NAME | --raw-names] "
      "[--compress auto|never|like] [--separator '\\' | '/'] [-j N] [-v | -q] "
      "[--progress | --no-progress] OUTPUT.ypf PATH...\n"
      "       ypf update [-C DIR] [--encoding NAME | --raw-names] [--compress like|auto|never] "
      "[-j N] [-v | -q] [--progress | --no-progress] ARCHIVE PATH...\n"
      "       ypf delete [--encoding NAME | --raw-names] [-j N] [-q] [--index N]... [--exclude "
      "PATTERN]... ARCHIVE [MEMBER...]\n"
      "       ypf diff [-v] [--json] [--encoding NAME | --raw-names] [-j N] A B\n"
      "       ypf mount [-f] [-o OPTIONS] [--encoding NAME | --raw-names] [--cache-size SIZE] "
      "ARCHIVE... MOUNTPOINT\n"
      "       ypf --help | ypf COMMAND --help | ypf --version\n";
  // Once the command is known, an error prints the usage of that command alone, so the texts from
  // here on hold one usage each.
  const std::string list_usage =
      "usage: ypf list [--json] [--encoding NAME | --raw-names] [--total] [--stack] [--index N]... "
      "[--exclude PATTERN]... ARCHIVE [MEMBER...]\n";
  const std::string test_usage = "usage: ypf test [--encoding NAME] [-j N] ARCHIVE\n";
  const std::string cat_usage =
      "usage: ypf cat [--encoding NAME | --raw-names] [--index N]... [--exclude PATTERN]... "
      "ARCHIVE [MEMBER...]\n";
  const std::string extract_usage =
      "usage: ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] [-v | "
      "-q] [--progress | "
      "--no-progress] [-j N] "
      "[--warn-ratio N] [--index N]... [--exclude PATTERN]... ARCHIVE [MEMBER...]\n";
  const std::string diff_usage =
      "usage: ypf diff [-v] [--json] [--encoding NAME | --raw-names] [-j N] A B\n";
  // Each case gives the whole of stderr but the hint: the line that says what is wrong, then the
  // usage.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // what is wrong; empty: only checked to start with "ypf: "
    std::string usage;
  };
  // The first argument is taken as the command whatever it looks like, so --json before list is an
  // unknown command and not an option. The escape byte in the fourth case must come back as text:
  // 0x1b is 33 in octal, so \033 is printed and the terminal never receives the byte itself.
  const std::vector<Case> cases = {
      {{}, "ypf: no command given\n", all_usages},
      {{"frobnicate", "game.ypf"}, "ypf: unknown command 'frobnicate'\n", all_usages},
      {{"--json", "list", "game.ypf"}, "ypf: unknown command '--json'\n", all_usages},
      {{"bad\x1b[31m"}, "ypf: unknown command 'bad\\033[31m'\n", all_usages},
      {{"list"}, "ypf: ARCHIVE is required\n", list_usage},
      {{"list", "--bogus", "game.ypf"}, "", list_usage},
      {{"test"}, "ypf: ARCHIVE is required\n", test_usage},
      {{"test", "game.ypf", "more.ypf"}, "", test_usage},
      {{"test", "--json", "game.ypf"}, "", test_usage},
      {{"cat", "game.ypf"}, "", cat_usage},
      {{"cat", "game.ypf", "--json", "readme.txt"}, "", cat_usage},
      {{"extract"}, "ypf: ARCHIVE is required\n", extract_usage},
      {{"extract", "-v", "-q", "game.ypf"}, "", extract_usage},
      {{"x", "--progress", "--no-progress", "game.ypf"}, "", extract_usage},
      {{"x", "game.ypf", "-C"}, "", extract_usage},
      {{"x", "--json", "game.ypf"}, "", extract_usage},
      {{"diff", "game.ypf"}, "ypf: B is required\n", diff_usage},
      {{"diff", "game.ypf", "game.ypf", "more.ypf"}, "", diff_usage},
      {{"diff", "-", "-"}, "ypf: A and B cannot both be the standard input\n", diff_usage},
      {{"diff", "--raw-names", "--encoding", "CP932", "game.ypf", "game.ypf"}, "", diff_usage},
      {{"diff", "-j", "0", "game.ypf", "game.ypf"}, "", diff_usage},
  };
  for (const Case& c : cases) {
    // An empty command line has no args[0] to read, hence the "(none)". For the others the
    // arguments are joined by spaces, so a failure shows the command line as typed.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    for (size_t i = 1; i < c.args.size(); ++i) what += " " + c.args[i];
    YpfRun x = run_ypf(example_archive(), c.args);
    EXPECT_EQ(x.run.status, 2) << what;
    EXPECT_EQ(x.run.out, "") << what;
    EXPECT_TRUE(x.tree.empty()) << what;
    const std::string& err = x.run.err;
    size_t first_end = err.find('\n');
    // This has to be an ASSERT: with no newline, first_end + 1 would wrap to 0 and the first line
    // would come out empty. It ends the whole test, so the cases after it are not run.
    ASSERT_NE(first_end, std::string::npos) << what;
    // The newline is kept in first, as in the expected lines, and so err.substr(first.size())
    // below begins exactly at the usage.
    std::string first = err.substr(0, first_end + 1);
    if (c.first_line.empty()) {
      EXPECT_TRUE(starts_with(first, "ypf: ")) << what << ": " << err;
    } else {
      EXPECT_EQ(first, c.first_line) << what;
    }
    // The rest has to equal the usage and the hint exactly. This also proves that the message is a
    // single line, since a second line of it would end up in the rest and break the equality.
    EXPECT_EQ(err.substr(first.size()), c.usage + TRY_LINE) << what;
    // This follows from the check above when that one passes. When the usage differs, it tells
    // whether the hint still came last.
    EXPECT_TRUE(ends_with(err, TRY_LINE)) << what;
  }
}

TEST(CommandLine, AnArchiveThatCannotBeOpenedOrReadIsStatus2) {
  testing_support::TempDir dir;
  // The result of mkdir is not looked at here: if the directory were not made, the tree check at
  // the end of each case would fail.
  mkdir((dir / "a directory.ypf").c_str(), 0777);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The two cases fail at different steps. A missing file fails on opening, while a directory can
  // be opened for reading and fails at the first read, so the messages say "open" and "read". Both
  // print the name as it was typed, spaces included.
  const std::string missing = "ypf: Could not open missing.ypf (No such file or directory)\n";
  const std::string directory = "ypf: Could not read a directory.ypf (Is a directory)\n";
  // These command lines are well formed, so status 2 comes with the one line of the error and
  // without the usage or the hint that a wrong command line gets.
  const std::vector<Case> cases = {
      {{"list", "missing.ypf"}, missing},
      {{"list", "--json", "missing.ypf"}, missing},
      {{"test", "missing.ypf"}, missing},
      {{"cat", "missing.ypf", "readme.txt"}, missing},
      {{"extract", "missing.ypf"}, missing},
      {{"extract", "-C", "out", "missing.ypf"}, missing},
      {{"list", "a directory.ypf"}, directory},
      {{"test", "a directory.ypf"}, directory},
      {{"cat", "a directory.ypf", "x"}, directory},
      {{"x", "a directory.ypf"}, directory},
  };
  for (const Case& c : cases) {
    // The program is given by its path and the argument list separately, so argv has to begin with
    // the name of the program itself, as in any exec call.
    std::vector<std::string> argv = {"ypf"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::RunOptions options;
    // The names in the cases are relative, so the program has to run inside the directory.
    options.directory = dir.path;
    testing_support::RunResult run = testing_support::run_program(ypf_binary(), argv, options);
    EXPECT_EQ(run.status, 2) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(run.out, "") << c.args[0] << " " << c.args.back();
    // After each case the directory must hold nothing but the one made above. For "extract -C out
    // missing.ypf" this means that out is not created before the archive has been opened.
    EXPECT_EQ(testing_support::list_tree(dir.path), (Tree{{"a directory.ypf/", ""}}));
  }
}

}  // namespace
}  // namespace ypf
