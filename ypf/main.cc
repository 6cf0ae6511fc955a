// ypf: lists, tests, prints, extracts, creates, updates, deletes from and compares
// YPF archives, with readable names. The first word picks the command; each
// command parses the rest of its line.
#include <cstdio>
#include <cstring>
#include <string>

#include "extract/failure.h"
#include "ypf/commands.h"
#include "ypf/common.h"

namespace {

// Dispatches on the first argument alone: main answers the help and version options itself, then
// looks the word up in COMMANDS and returns the result of that command's run as the exit status.
// The same table supplies the synopsis, so the help and both usage errors show the usage of just
// those commands that can be run. Output printed here ends in finish_stdout, whose result becomes
// the exit status, while a missing or unknown word gives STATUS_TROUBLE.
const char HELP[] = R"(
List, test, extract, create, update, delete from and compare YPF package
archives. Names are converted from Windows code page 932 (Shift-JIS), or the
--encoding charset, to UTF-8, and back, unless --raw-names is given.

Commands:
  list, l     list the entries: unpacked size, stored size, raw or snappy, name
  test, t     check every entry, write nothing; one line per problem
  cat         write the selected entries' bytes to standard output
  extract, x  write the entries' files below DIR (default: the working directory)
  create, c   write a new archive of the files below DIR, names in Shift-JIS
  update, u   replace or add the named files, keep every other entry's bytes
  delete, d   remove the selected entries, keep every other entry's bytes
  diff        compare two archives or directories: the paths added, removed
              and changed
  mount       show archives, later ones over earlier ones, as a read-only
              directory

MEMBER operands select entries by their name as written to disk: exactly, as a
directory and all below it, or as a shell glob; --index N selects one by its
place in the table and --exclude PATTERN leaves some out. 'ypf COMMAND --help'
tells more.

An ARCHIVE of '-' is the standard input, which messages call 'standard input';
what cannot be read at offsets (a pipe) is first copied to an unnamed file under
$TMPDIR (default /tmp), for example: curl -s URL | ypf list -

Options:
  -h, --help     show this help
      --version  show the version

Exit status:
  0    success
  1    the archive is damaged or a member was not found ('test' found a problem;
       'create' a name or size the format cannot hold, or a damaged template;
       'diff' a path that differs)
  2    a wrong command line, or a file that could not be opened, read or written
       ('diff' also a damaged archive, as diff and cmp call any trouble 2)
  254  a fatal fault or an allocation that failed, reported as one line
)";

// A command can be reached only through its entry here. The order is that of the synopsis and of
// the search in main, where the first match wins, so names and aliases must not collide. The
// command list in HELP is separate text and has to be kept in step by hand.
const ypf_cli::Command* const COMMANDS[] = {
    &ypf_cli::LIST_COMMAND,    &ypf_cli::TEST_COMMAND,   &ypf_cli::CAT_COMMAND,
    &ypf_cli::EXTRACT_COMMAND, &ypf_cli::CREATE_COMMAND, &ypf_cli::UPDATE_COMMAND,
    &ypf_cli::DELETE_COMMAND,  &ypf_cli::DIFF_COMMAND,   &ypf_cli::MOUNT_COMMAND,
};

// Every command's synopsis, one a line, as "usage: " begins the first.
std::string synopsis() {
  std::string text;
  for (const ypf_cli::Command* command : COMMANDS) {
    text += command->usage;
    // Seven spaces, the width of "usage: ", line up each following synopsis; the last break leads
    // into the line for the general options.
    text += "\n       ";
  }
  return text + "ypf --help | ypf COMMAND --help | ypf --version";
}

int print_help() {
  // HELP starts with a newline of its own, which after this one leaves a blank line below the
  // synopsis.
  std::printf("usage: %s\n%s", synopsis().c_str(), HELP);
  return ypf_cli::finish_stdout();
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before argv[1] is used as a string, since it is null when no word was given.
  if (argc < 2) {
    ypf_cli::print_usage_error("no command given", synopsis());
    return ypf_cli::STATUS_TROUBLE;
  }
  const char* word = argv[1];
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) return print_help();
  if (std::strcmp(word, "--version") == 0) {
    std::printf("ypf %s\n", YPF_VERSION);
    return ypf_cli::finish_stdout();
  }
  for (const ypf_cli::Command* command : COMMANDS) {
    // The comparison is exact, so "l" picks list but "li" picks nothing. An alias may be null,
    // which strcmp must not be given.
    if (std::strcmp(word, command->name) == 0 ||
        (command->alias != nullptr && std::strcmp(word, command->alias) == 0)) {
      // The command's own word becomes its argv[0]: "ypf list --json a.ypf" has argc 4 here, and
      // run gets 3 with "list" first.
      return command->run(*command, argc - 1, argv + 1);
    }
  }
  ypf_cli::print_usage_error("unknown command '" + ypf_cli::shown(word) + "'", synopsis());
  return ypf_cli::STATUS_TROUBLE;
}
