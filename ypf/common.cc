#include "ypf/common.h"

#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/names.h"
#include "platform/file.h"
#include "ypf/commands.h"

namespace ypf_cli {

namespace {

// The help of each command, after its synopsis line; raw strings keep the text as
// it prints.
const char LIST_HELP[] = R"(
Lists the entries in table order, one line each: the unpacked size, the stored
size, 'snappy' or 'raw', and the name as extract writes it. Reads only the
header and the entry table.

Options:
      --json       print one JSON document instead: {"entry_count": N,
                   "entries": [{index, name, name_hex, size, stored_size,
                   compressed, offset}, ...]}
      --raw-names  show the stored bytes instead of UTF-8
  -h, --help       show this help

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as a
shell glob. An operand that selects nothing is an error.

Exit status: 0 success; 1 the archive is damaged or a member was not found;
2 a wrong command line or a file that could not be opened or read.
)";

const char TEST_HELP[] = R"(
Checks everything that extraction would meet, without writing anything: the
header and the table, each entry's data and snappy stream, and the names that
would be refused or that are both a file and a directory. Prints one line per
problem and then 'N entries, M problems' on stderr.

Options:
  -j, --jobs N  check the streams on N threads (default: one per processor)
  -h, --help    show this help

Exit status: 0 no problem; 1 a problem was found; 2 a wrong command line or an
archive that could not be opened or read.
)";

const char CAT_HELP[] = R"(
Writes the bytes of the entry named MEMBER to standard output: of two entries
of that name the later, as extraction would leave it. MEMBER is the name exactly
as extract writes it.

Options:
  -h, --help  show this help

Exit status: 0 success; 1 the archive is damaged or MEMBER was not found;
2 a wrong command line or a file that could not be opened, read or written.
)";

const char EXTRACT_HELP[] = R"(
Writes the entries' files below DIR (default: the working directory), made if
missing, in table order; of two entries with the same name the later wins. The
whole table is checked first: a damaged table, an escaping name or data past the
end of the archive stops the run with nothing written.

Options:
  -C, --directory DIR  write below DIR
      --raw-names      name the files with the stored bytes, as tarnvole does
  -v, --verbose        print each name on stdout as its file is written
  -q, --quiet          print nothing but errors
      --progress       show the progress line, also when stderr is not a terminal
      --no-progress    never show the progress line
  -j, --jobs N         write on N threads (default: one per processor this
                       process may run on); the files are those of -j 1
  -h, --help           show this help

Names are converted from Windows code page 932 (Shift-JIS) to UTF-8; a name that
is not valid CP932 keeps its stored bytes, with a warning. On a terminal a run
longer than half a second shows a progress line on stderr.

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as a
shell glob. An operand that selects nothing is an error.

Exit status: 0 success; 1 the archive is damaged or a member was not found;
2 a wrong command line or a file that could not be opened, read or written.
)";

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"list", "l", "ypf list [--json] [--raw-names] ARCHIVE [MEMBER...]", LIST_HELP, run_list},
      {"test", "t", "ypf test [-j N] ARCHIVE", TEST_HELP, run_test},
      {"cat", nullptr, "ypf cat ARCHIVE MEMBER", CAT_HELP, run_cat},
      {"extract", "x",
       "ypf extract [-C DIR] [--raw-names] [-v | -q] [--progress | --no-progress] [-j N] "
       "ARCHIVE [MEMBER...]",
       EXTRACT_HELP, run_extract},
      {"create", "c",
       "ypf create [-C DIR] [--like ARCHIVE] [--encoding NAME | --raw-names] [--compress "
       "auto|never|like] [--separator '\\' | '/'] [-j N] [-v | -q] [--progress | --no-progress] "
       "OUTPUT.ypf PATH...",
       CREATE_HELP, run_create},
  };
  return table;
}

const Command& command_named(const char* name) {
  for (const Command& command : commands()) {
    if (std::strcmp(command.name, name) == 0) return command;
  }
  std::abort();
}

void print_usage_error(const std::string& message, const char* usage) {
  std::string text = "ypf: " + message + "\n";
  if (usage != nullptr) {
    text += std::string("usage: ") + usage + "\n";
  } else {
    const char* lead = "usage: ";
    for (const Command& command : commands()) {
      text += std::string(lead) + command.usage + "\n";
      lead = "       ";
    }
    text += std::string(lead) + "ypf --help | ypf COMMAND --help | ypf --version\n";
  }
  text += "Try 'ypf --help' for more information.\n";
  std::fputs(text.c_str(), stderr);
}

int parse_command(CLI::App* app, const Command& command, int argc, char** argv) {
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("usage: %s\n%s", command.usage, command.help);
    return finish_stdout();
  } catch (const CLI::ParseError& e) {
    print_usage_error(e.what(), command.usage);
    return STATUS_TROUBLE;
  }
  return PARSED;
}

void print_message(const std::string& text) { std::fputs(("ypf: " + text).c_str(), stderr); }

int report_failure(const ypf::Failure& failure, const char* archive_path) {
  print_message(ypf::describe_failure(failure, archive_path));
  return ypf::is_damage(failure.kind) ? STATUS_DAMAGED : STATUS_TROUBLE;
}

std::string unconverted_warning(const ypf::PlannedEntry& entry) {
  // The stored bytes, since they are what no conversion could make sense of.
  const char* name = reinterpret_cast<const char*>(entry.entry.name);
  return "warning: entry " + std::to_string(entry.index) +
         ": name is not valid CP932, written as stored: " +
         ypf::escape_for_message(name, strnlen(name, entry.entry.name_length));
}

MemberSelection make_selection(const std::vector<std::string>& operands) {
  MemberSelection selection;
  for (const std::string& operand : operands) {
    std::string pattern = operand;
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    selection.given.push_back(operand);
    selection.patterns.push_back(pattern);
    selection.matched.push_back(false);
  }
  return selection;
}

bool select_path(MemberSelection* selection, const std::string& path) {
  if (selection->patterns.empty()) return true;
  bool selected = false;
  for (size_t i = 0; i < selection->patterns.size(); ++i) {
    const std::string& pattern = selection->patterns[i];
    bool match = path == pattern ||
                 (path.size() > pattern.size() && path.compare(0, pattern.size(), pattern) == 0 &&
                  path[pattern.size()] == '/') ||
                 fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
    if (match) {
      selection->matched[i] = true;
      selected = true;
    }
  }
  return selected;
}

int report_unmatched(const MemberSelection& selection) {
  int status = STATUS_SUCCESS;
  for (size_t i = 0; i < selection.given.size(); ++i) {
    if (selection.matched[i]) continue;
    print_message(ypf::escape_for_message(selection.given[i]) + ": not found in archive\n");
    status = STATUS_DAMAGED;
  }
  return status;
}

bool write_stdout(const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t done = write(1, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

int report_stdout_error() {
  if (errno == EPIPE) return STATUS_TROUBLE;
  print_message(std::string("Could not write standard output (") + platform::error_text(errno) +
                ")\n");
  return STATUS_TROUBLE;
}

int finish_stdout() {
  errno = 0;
  bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return STATUS_SUCCESS;
  if (errno == 0) errno = EIO;
  return report_stdout_error();
}

}  // namespace ypf_cli
