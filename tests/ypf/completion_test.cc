// The bash completion, driven in a real bash as readline drives it: COMP_WORDS,
// COMP_CWORD, COMP_LINE and COMP_POINT set, the function that "complete -p ypf"
// names called, COMPREPLY read back. It runs with bash-completion loaded, as on a
// user's machine, and without it, on its own fallbacks; the members come from the
// real ypf listing an archive built here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/ypf/ypf_fixture.h"
#include "ypf/terminal_text.h"

namespace ypf {
namespace {

using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;

// The test that needs this file checks that it exists before the driver script sources it.
constexpr char BASH_COMPLETION[] = "/usr/share/bash-completion/bash_completion";

// 第一章 and スクリプト in Shift-JIS.
const std::string DAIICHISHOU = "\x91\xE6\x88\xEA\x8F\xCD";
// Each character takes two bytes, and four of the second bytes are plain ASCII: 58, 4E, 76 and 67
// are X, N, v and g. Code that took the name apart as ASCII would see letters inside the
// characters.
const std::string SCRIPT_DIR = "\x83\x58\x83\x4E\x83\x8A\x83\x76\x83\x67";

// Directories are stored with a backslash, while the cases expect them with '/'. The entries below
// data lie at two depths, so that completing "data/" has to give data/levels/ and data/top.dat and
// stop there, without listing one.dat and two.dat. A new entry at the top level also changes the
// case that lists the top level.
ArchiveSpec completion_archive() {
  ArchiveSpec spec;
  spec.entries = {
      raw_entry("readme.txt", "r"),
      raw_entry(SCRIPT_DIR + "\\" + DAIICHISHOU + "_0001 \x8E\x6E\x82\xDC\x82\xE8.ks", "1"),
      packed_entry(SCRIPT_DIR + "\\" + DAIICHISHOU + "_0002.ks", std::string(500, 's')),
      raw_entry(DAIICHISHOU + " notes.txt", "n"),
      raw_entry("data\\levels\\one.dat", "1"),
      raw_entry("data\\levels\\two.dat", "2"),
      raw_entry("data\\top.dat", "t"),
      raw_entry("\xB1\xB2\xB3.txt", "h"),  // ｱｲｳ.txt
      raw_entry("ctl\x01name", "c"),
      raw_entry("\xFF\xFE.bin", "not CP932"),
  };
  return spec;
}

// The words are given as typed, so a quote or a backslash in them is part of the input, while the
// names offered are plain, without quoting. The order of the offered names does not matter, but a
// name offered twice does.
struct CompletionCase {
  const char* what;
  std::vector<std::string> words;  // the last one is the word being completed
  std::vector<std::string> offered;
};

// The table is built on the first call and shared by the tests that follow. Options with a value
// matter in it: in "x -C out -j 2 game.ypf data/l" both out and 2 are values, so game.ypf is the
// archive and data/l a member. For "--directory=s" just the value is offered, without the option.
// The separator '\' is offered in its quotes, since a bare backslash would escape what follows it
// in the shell.
const std::vector<CompletionCase>& completion_cases() {
  static const std::vector<CompletionCase> cases = {
      {"the commands",
       {"ypf", ""},
       {"c", "cat", "create", "d", "delete", "diff", "extract", "l", "list", "mount", "t", "test",
        "u", "update", "x"}},
      {"commands by prefix", {"ypf", "e"}, {"extract"}},
      {"diff by prefix", {"ypf", "di"}, {"diff"}},
      {"diff's options",
       {"ypf", "diff", "-"},
       {"--encoding", "--help", "--jobs", "--json", "--raw-names", "--verbose", "-h", "-j", "-v"}},
      {"diff's first operand", {"ypf", "diff", ""}, {"game.ypf", "other.YPF", "sub dir"}},
      {"diff's second operand, past its options",
       {"ypf", "diff", "-v", "-j", "2", "game.ypf", ""},
       {"game.ypf", "other.YPF", "sub dir"}},
      {"nothing past diff's two operands", {"ypf", "diff", "game.ypf", "sub dir", ""}, {}},
      {"diff's second operand by prefix", {"ypf", "diff", "game.ypf", "s"}, {"sub dir"}},
      {"create by prefix", {"ypf", "cr"}, {"create"}},
      {"ypf's own options", {"ypf", "--"}, {"--help", "--version"}},
      {"an unknown command offers nothing", {"ypf", "frob", ""}, {}},
      {"list's options",
       {"ypf", "list", "--"},
       {"--encoding", "--exclude", "--help", "--index", "--json", "--raw-names", "--stack",
        "--total"}},
      {"mount's options",
       {"ypf", "mount", "-"},
       {"--cache-size", "--encoding", "--help", "--raw-names", "-f", "-h", "-o"}},
      {"a mount's archives and its mount point",
       {"ypf", "mount", "-f", "game.ypf", ""},
       {"game.ypf", "other.YPF", "sub dir"}},
      {"a stack's archives",
       {"ypf", "list", "--stack", "game.ypf", ""},
       {"game.ypf", "other.YPF", "sub dir"}},
      {"test's options", {"ypf", "t", "-"}, {"--encoding", "--help", "--jobs", "-h", "-j"}},
      {"cat's options",
       {"ypf", "cat", "-"},
       {"--encoding", "--exclude", "--help", "--index", "--raw-names", "-h"}},
      {"extract's options",
       {"ypf", "extract", "-"},
       {"--directory",
        "--encoding",
        "--exclude",
        "--help",
        "--index",
        "--jobs",
        "--keep-old-files",
        "--no-progress",
        "--progress",
        "--quiet",
        "--raw-names",
        "--skip-old-files",
        "--verbose",
        "--warn-ratio",
        "-C",
        "-h",
        "-j",
        "-k",
        "-q",
        "-v"}},
      {"options after the archive", {"ypf", "x", "game.ypf", "--pro"}, {"--progress"}},
      {"archives and directories", {"ypf", "list", ""}, {"game.ypf", "other.YPF", "sub dir"}},
      {"archives by prefix", {"ypf", "extract", "-v", "g"}, {"game.ypf"}},
      {"directories for -C", {"ypf", "x", "-C", ""}, {"sub dir"}},
      {"directories for --directory=", {"ypf", "x", "--directory=s"}, {"sub dir"}},
      {"nothing for -j", {"ypf", "x", "-j", ""}, {}},
      {"create's compression modes",
       {"ypf", "create", "--compress", ""},
       {"auto", "like", "never"}},
      {"compression modes by prefix", {"ypf", "c", "--compress=n"}, {"never"}},
      {"update's compression modes", {"ypf", "u", "--compress", "l"}, {"like"}},
      {"update's files after the archive", {"ypf", "update", "game.ypf", "sub"}, {"sub dir"}},
      {"delete's members",
       {"ypf", "delete", "game.ypf", "data/"},
       {"data/levels/", "data/top.dat"}},
      {"delete's options",
       {"ypf", "d", "-"},
       {"--encoding", "--exclude", "--help", "--index", "--jobs", "--quiet", "--raw-names", "-h",
        "-j", "-q"}},
      {"create's separators", {"ypf", "create", "--separator", ""}, {"'\\'", "/"}},
      {"the quoted backslash by prefix", {"ypf", "create", "--separator", "'"}, {"'\\'"}},
      {"nothing for --warn-ratio", {"ypf", "x", "--warn-ratio", ""}, {}},
      {"nothing for --index", {"ypf", "cat", "game.ypf", "--index", ""}, {}},
      {"past --index's value",
       {"ypf", "list", "--index", "3", "game.ypf", "data/t"},
       {"data/top.dat"}},
      {"the top level of the archive",
       {"ypf", "list", "game.ypf", ""},
       // ctl\001name is left out: a list of matches would show its control byte.
       {"data/", "readme.txt", "スクリプト/", "第一章 notes.txt", "ｱｲｳ.txt", "\xFF\xFE.bin"}},
      {"one directory's members",
       {"ypf", "x", "game.ypf", "data/"},
       {"data/levels/", "data/top.dat"}},
      {"past the options and -C's value",
       {"ypf", "x", "-C", "out", "-j", "2", "game.ypf", "data/l"},
       {"data/levels/"}},
      {"past --warn-ratio's value",
       {"ypf", "x", "--warn-ratio", "10", "game.ypf", "data/t"},
       {"data/top.dat"}},
      {"members for --exclude",
       {"ypf", "x", "game.ypf", "--exclude", "data/"},
       {"data/levels/", "data/top.dat"}},
      {"past --exclude's value",
       {"ypf", "cat", "--exclude", "data", "game.ypf", "data/t"},
       {"data/top.dat"}},
      {"past --directory=value",
       {"ypf", "x", "--directory=out", "game.ypf", "data/t"},
       {"data/top.dat"}},
      {"kanji by prefix, with a space in a name",
       {"ypf", "cat", "game.ypf", "スクリプト/第一章_000"},
       {"スクリプト/第一章_0001 始まり.ks", "スクリプト/第一章_0002.ks"}},
      {"a space typed with a backslash",
       {"ypf", "cat", "game.ypf", "スクリプト/第一章_0001\\ 始"},
       {"スクリプト/第一章_0001 始まり.ks"}},
      {"a space typed in quotes",
       {"ypf", "cat", "game.ypf", "'スクリプト/第一章_0001 始"},
       {"スクリプト/第一章_0001 始まり.ks"}},
      {"a name that starts with kanji and has a space",
       {"ypf", "x", "game.ypf", "第"},
       {"第一章 notes.txt"}},
      {"half-width katakana", {"ypf", "list", "game.ypf", "ｱ"}, {"ｱｲｳ.txt"}},
      {"a name not valid CP932, as stored", {"ypf", "list", "game.ypf", "\xFF"}, {"\xFF\xFE.bin"}},
      {"--raw-names lists the stored bytes",
       {"ypf", "x", "--raw-names", "game.ypf", "\x83\x58"},
       {"\x83\x58\x83\x4E\x83\x8A\x83\x76\x83\x67/"}},
      {"cat's --raw-names lists the stored bytes",
       {"ypf", "cat", "game.ypf", "--raw-names", "\x83\x58"},
       {"\x83\x58\x83\x4E\x83\x8A\x83\x76\x83\x67/"}},
      {"members after members",
       {"ypf", "x", "game.ypf", "readme.txt", "data/levels/o"},
       {"data/levels/one.dat"}},
      {"after --, a leading '-' is a member", {"ypf", "list", "game.ypf", "--", "-"}, {}},
      {"test takes no member", {"ypf", "test", "game.ypf", ""}, {}},
      {"no member of an archive that is not there", {"ypf", "list", "missing.ypf", ""}, {}},
  };
  return cases;
}

// Within single quotes the shell leaves each character as it is except the quote that ends them. A
// quote in the text therefore closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. Working byte by byte does no harm to UTF-8 or Shift-JIS, where the byte of a
// quote is never part of a longer character.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A bash script that loads the completion (after bash-completion, when asked),
// checks that it is registered for ypf, then completes each case and prints what
// was offered, one word a line, each case ended by a line "--".
std::string driver_script(bool with_bash_completion, const std::vector<CompletionCase>& cases) {
  // With set -u a variable that the completion reads without having set it ends the script, and
  // the status check in check_cases reports it.
  std::string script = "set -u\n";
  // bash-completion comes first, so that its functions are already there when ypf's completion is
  // loaded and run.
  if (with_bash_completion) script += std::string("source ") + BASH_COMPLETION + "\n";
  // The function's name is cut out of what complete -p prints: from "complete -F _ypf ypf" the
  // first cut leaves "_ypf ypf" and the second "_ypf". In drive the last word is the current one,
  // so three words give COMP_CWORD 2, and the cursor stands at the end of the line. The count is
  // tested before printf, which would print an empty line for an empty list. The "--" is printed
  // either way and leaves status 0 behind.
  script += "source " + single_quoted(YPF_COMPLETION_PATH) +
            "\n"
            "spec=$(complete -p ypf) || exit 3\n"
            "function=${spec#*-F }; function=${function%% *}\n"
            "echo \"$function\"\n"
            "drive() {\n"
            "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
            "  COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
            "  COMPREPLY=()\n"
            "  \"$function\" ypf \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "  ((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"\n"
            "  echo --\n"
            "}\n";
  for (const CompletionCase& c : cases) {
    script += "drive";
    // Quoting also keeps an empty word as an argument of its own. Left bare it would vanish, and
    // the word before it would be completed instead.
    for (const std::string& word : c.words) script += " " + single_quoted(word);
    script += "\n";
  }
  return script;
}

// Runs the cases in one bash in the scratch directory, which holds game.ypf,
// other.YPF, notes.txt and the directory "sub dir"; path_first comes first in
// PATH, before the real ypf's directory.
void check_cases(const std::vector<CompletionCase>& cases, bool with_bash_completion,
                 const char* locale, const YpfScratch& scratch, const std::string& path_first) {
  const std::string mode =
      std::string(with_bash_completion ? "with" : "without") + " bash-completion, LC_ALL=" + locale;
  // other.YPF shows that the suffix is matched in either case, and notes.txt is there to be left
  // out when archives are offered.
  testing_support::write_file(scratch.root / "other.YPF", "");
  testing_support::write_file(scratch.root / "notes.txt", "");
  // The result is not checked, because a second call with the same scratch directory finds "sub
  // dir" already made.
  mkdir((scratch.root / "sub dir").c_str(), 0755);
  const std::string ypf = ypf_binary();
  RunOptions options;
  options.directory = scratch.root.path;
  std::string path = ypf.substr(0, ypf.rfind('/')) + ":/usr/bin:/bin";
  if (!path_first.empty()) path = path_first + ":" + path;
  // bash-completion reads a .bash_completion from the home directory. With HOME set to the scratch
  // directory, the user's own file has no part in the run.
  options.environment = {"PATH=" + path, std::string("LC_ALL=") + locale,
                         "HOME=" + scratch.root.path};
  // One bash runs every case, and each case runs ypf at most twice.
  options.timeout_seconds = 60;
  RunResult run = run_program(
      "/bin/bash",
      {"bash", "--norc", "--noprofile", "-c", driver_script(with_bash_completion, cases)}, options);
  ASSERT_EQ(run.status, 0) << mode << "\n" << run.err;
  // Whatever a completion writes to stderr would appear in the middle of the user's prompt. The
  // case with missing.ypf relies on this check: the error about the archive has to be kept quiet.
  EXPECT_EQ(run.err, "") << mode;

  std::vector<std::string> lines;
  // Empty lines are kept, so an empty word among the offers is noticed. A last line without a
  // newline runs to the end of the output, and start then passes the size and ends the loop.
  for (size_t start = 0; start < run.out.size();) {
    size_t end = run.out.find('\n', start);
    if (end == std::string::npos) end = run.out.size();
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  // The first line is read next, so there has to be one.
  ASSERT_FALSE(lines.empty()) << mode;
  EXPECT_EQ(lines[0], "_ypf") << mode;
  size_t at = 1;
  for (const CompletionCase& c : cases) {
    std::vector<std::string> offered;
    while (at < lines.size() && lines[at] != "--") offered.push_back(lines[at++]);
    // Running out of lines before a "--" means that the output ended early, and the cases after
    // this one could not be matched either. As "--" is the end mark, no case can expect it as an
    // offered word.
    ASSERT_LT(at, lines.size()) << mode << ": " << c.what;
    ++at;
    // Both lists are sorted before they are compared, as the order is of no interest here. The
    // expected one is copied first, because the table is constant.
    std::vector<std::string> expected = c.offered;
    std::sort(expected.begin(), expected.end());
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, expected) << mode << ": " << c.what;
  }
}

// Each call builds its own scratch directory with game.ypf in it, and the empty last argument
// leaves the real ypf as the first one in PATH.
void check_completion(bool with_bash_completion, const char* locale) {
  YpfScratch scratch(completion_archive());
  check_cases(completion_cases(), with_bash_completion, locale, scratch, "");
}

TEST(Completion, WithBashCompletion) {
  // The skip returns from the test at once, so check_completion is not reached when the file is
  // missing. The tests without bash-completion do not depend on it.
  if (!testing_support::exists(BASH_COMPLETION)) {
    GTEST_SKIP() << BASH_COMPLETION << " is missing: bash-completion is not installed";
  }
  check_completion(true, "C.UTF-8");
}

TEST(Completion, OnItsOwnFallbacks) { check_completion(false, "C.UTF-8"); }

// In the C locale bash counts bytes, and the kanji are still offered whole.
TEST(Completion, InTheCLocale) { check_completion(false, "C"); }

// A listing with every escape that ypf may print (\\ for a backslash, \ooo for a
// byte, \uXXXX for a code point), made with ypf's own escape_for_terminal and
// printed by a stand-in for ypf list: the members come back as their bytes, and a
// name with a control character is never offered.
TEST(Completion, TheListingsEscapesAreReadBack) {
  // The names completed below come from the made-up listing and not from this archive, so they can
  // hold what the archive lacks.
  YpfScratch scratch(completion_archive());
  const std::string fake = scratch.root / "fake";
  // This directory lies in the scratch directory itself, so a case here that completes an archive
  // or a directory would be offered fake as well.
  ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
  // Six of the nine names are expected back. The ones with ESC, U+202E and U+009B are not. "\033
  // not an escape" holds a real backslash and three digits: it is listed as \\033 and must come
  // back as it was, not as an ESC byte.
  const std::vector<std::string> names = {
      "back\\slash.txt",      "bad\xFF\xFE.bin",     "esc\x1b[2J",
      "rlo\u202etxt.exe",     "csi\xC2\x9B.txt",     "dir with space/a b.txt",
      "  leading spaces.txt", "\\033 not an escape", "表示\\画面\x81.txt"};
  std::string listing;
  for (size_t i = 0; i < names.size(); ++i) {
    // The longest line has to fit in here with its newline, since snprintf would cut it and the
    // next entry would run on in the same line.
    char line[512];
    // The name starts after 29 characters: two numbers of ten, a method of six and a space after
    // each. 4294967295 has ten digits and fills its column completely. The name with leading
    // spaces depends on these widths, as just one space after the method column is not part of it.
    std::snprintf(line, sizeof line, "%10u %10u %-6s %s\n", i == 0 ? 4294967295u : 10u, 7u,
                  i % 2 == 0 ? "snappy" : "raw", ypf_cli::escape_for_terminal(names[i]).c_str());
    listing += line;
  }
  // This makes sure that the listing really holds each kind of escape. If escape_for_terminal
  // printed one of them differently, the cases below could pass without having tested it.
  for (const char* escape :
       {"back\\\\slash", "bad\\377\\376", "esc\\033", "rlo\\u202e", "\\u009b"}) {
    EXPECT_NE(listing.find(escape), std::string::npos) << escape;
  }
  // A line that does not have the form of an entry must add nothing to the offers.
  listing += "ypf: game.ypf: entry 9: a line that is not an entry\n";
  testing_support::write_file(fake + "/listing", listing);
  // Just "list" is answered from the file beside the script; other commands go on to the real ypf,
  // which is how the case for "cat --h" gets its option. The real one is called by its path,
  // because a search through PATH would find this script again.
  testing_support::write_file(
      fake + "/ypf",
      "#!/bin/sh\n"
      "if [ \"$1\" = list ]; then exec cat \"$(dirname \"$0\")/listing\"; fi\n"
      "exec " +
          single_quoted(ypf_binary()) + " \"$@\"\n");
  // Without the execute bit the shell would pass over this file and run the real ypf further along
  // in PATH.
  ASSERT_EQ(chmod((fake + "/ypf").c_str(), 0755), 0);
  const std::vector<CompletionCase> cases = {
      {"every member the listing can show",
       {"ypf", "list", "game.ypf", ""},
       {"back\\slash.txt", "bad\xFF\xFE.bin", "dir with space/", "  leading spaces.txt",
        "\\033 not an escape", "表示\\画面\x81.txt"}},
      {"a backslash typed", {"ypf", "cat", "game.ypf", "back\\\\"}, {"back\\slash.txt"}},
      {"into a directory with a space",
       {"ypf", "x", "game.ypf", "dir\\ with\\ space/"},
       {"dir with space/a b.txt"}},
      {"the options still come from the real ypf", {"ypf", "cat", "--h"}, {"--help"}},
  };
  check_cases(cases, false, "C.UTF-8", scratch, fake);
  // The second run uses the same scratch directory and listing. If bash-completion is not
  // installed it is left out without a skip, as the first run has already tested the fallbacks.
  if (testing_support::exists(BASH_COMPLETION)) check_cases(cases, true, "C.UTF-8", scratch, fake);
}

}  // namespace
}  // namespace ypf
