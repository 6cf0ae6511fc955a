// What the ypf commands share: the exit statuses, the messages, the parsing of a
// command's line, member selection and writing the standard output.
#ifndef TARNVOLE_YPF_COMMON_H_
#define TARNVOLE_YPF_COMMON_H_

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "extract/extract.h"

namespace ypf_cli {

constexpr int STATUS_SUCCESS = 0;
// The archive is damaged or a member was not found.
constexpr int STATUS_DAMAGED = 1;
// A wrong command line, or a file that could not be opened, read or written.
constexpr int STATUS_TROUBLE = 2;
// parse_command: the line was parsed and the command is to run.
constexpr int PARSED = -1;

// One command as the dispatcher knows it: its words, its short usage and its help.
struct Command {
  const char* name;
  const char* alias;                  // null when it has none
  const char* usage;                  // the synopsis line without "usage: "
  const char* help;                   // what --help prints after the synopsis
  int (*run)(int argc, char** argv);  // argv[0] is the command's word
};

const std::vector<Command>& commands();
const Command& command_named(const char* name);

// The lines that go with every wrong command line: the usage, then where to look.
// usage null: every command's.
void print_usage_error(const std::string& message, const char* usage);

// Parses a command's line with its CLI11 app. Returns PARSED, or the status to exit
// with after printing the help (0) or the error, usage and hint (2).
int parse_command(CLI::App* app, const Command& command, int argc, char** argv);

// Prints "ypf: " and the library's line for the failure; returns the status it
// calls for.
int report_failure(const ypf::Failure& failure, const char* archive_path);

// Prints one line, "ypf: " and the text, which ends with its newline, on stderr.
void print_message(const std::string& text);

// The warning for a name that is not valid CP932, without its newline.
std::string unconverted_warning(const ypf::PlannedEntry& entry);

// MEMBER operands: each selects the entries whose path, as written to disk, is the
// operand, lies below it as a directory, or matches it as a shell glob.
struct MemberSelection {
  std::vector<std::string> given;     // as on the command line, for messages
  std::vector<std::string> patterns;  // with trailing '/' removed
  std::vector<bool> matched;
};

MemberSelection make_selection(const std::vector<std::string>& operands);
// True when there are no operands or one of them selects path; marks every operand
// that does.
bool select_path(MemberSelection* selection, const std::string& path);
// Prints "ypf: NAME: not found in archive" for each operand that selected nothing;
// returns STATUS_DAMAGED when there was one, else STATUS_SUCCESS.
int report_unmatched(const MemberSelection& selection);

// Writes all n bytes to descriptor 1, through short writes and interruptions.
// Returns false with errno set when a write fails.
bool write_stdout(const void* bytes, size_t n);
// Flushes stdio's standard output and reports a write that failed on it, now or
// before; returns STATUS_TROUBLE then, else STATUS_SUCCESS. A closed pipe ends
// the run quietly, as it does for cat.
int finish_stdout();
// Reports a failed write to the standard output, errno being its reason.
int report_stdout_error();

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_COMMON_H_
