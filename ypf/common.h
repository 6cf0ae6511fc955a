// What the ypf commands share: the exit statuses, the messages, the parsing of a
// command's line, the opening of the archive operand, member selection and
// writing the standard output. The library's own opening and planning of an
// archive is its front door, extract/planned_archive.h.
#ifndef TARNVOLE_YPF_COMMON_H_
#define TARNVOLE_YPF_COMMON_H_

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extract/failure.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "extract/planned_archive.h"
#include "platform/file.h"
#include "ypf/commands.h"
#include "ypf/terminal_text.h"

namespace ypf_cli {

constexpr int STATUS_SUCCESS = 0;
// The archive is damaged or a member was not found.
constexpr int STATUS_DAMAGED = 1;
// A wrong command line, or a file that could not be opened, read or written.
constexpr int STATUS_TROUBLE = 2;
// parse_command: the line was parsed and the command is to run.
constexpr int PARSED = -1;

// The lines that go with every wrong command line: the message, the usage (which
// may span lines), then where to look.
void print_usage_error(const std::string& message, const std::string& usage);

// Parses a command's line with its CLI11 app. Returns PARSED, or the status to exit
// with after printing the help (0) or the error, usage and hint (2).
int parse_command(CLI::App* app, const Command& command, int argc, char** argv);

// Declares -j/--jobs N on the app: 0, the default, means one thread per processor.
CLI::Option* add_jobs_option(CLI::App* app, unsigned* jobs);

// Declares the MEMBER operands. Each word is one operand as typed: CLI11 would
// otherwise take a word such as "[ab]" for a list of values, a and b.
CLI::Option* add_member_operands(CLI::App* app, std::vector<std::string>* members);

// Every name ypf prints outside JSON, the archive's own included, goes through
// escape_for_terminal; the library's failures are described with it, so that
// failures name entries the same way.
std::string shown(const std::string& bytes);
extern const ypf::NameEscape SHOWN_NAME;

// Prints "ypf: " and the library's line for the failure; returns the status it
// calls for. A header or table that cannot be read whole or walked gets, in every
// command, "ypf: ARCHIVE: not a YPF archive, or a damaged one (WHY)", status 1.
int report_failure(const ypf::Failure& failure, const char* archive_path);

// Prints one line, "ypf: " and the text, which ends with its newline, on stderr.
void print_message(const std::string& text);

// Declares --encoding NAME, the charset stored names are converted from.
CLI::Option* add_encoding_option(CLI::App* app, std::string* charset);

// Opens the converter for the charset that --encoding named (CP932 by default).
// A charset the system cannot convert is a wrong command line: prints so and
// returns false.
bool open_encoding(const std::string& charset, const Command& command, ypf::NameConverter* names);

// The warning for a name that is not valid in the charset, without its newline.
std::string unconverted_warning(const ypf::PlannedEntry& entry, const std::string& charset);

// The warning for an entry whose file replaces an earlier entry's under another
// stored name, without its newline: both entries, with their stored names.
std::string collision_warning(const ypf::PlannedEntry& later, const ypf::PlannedEntry& earlier);

// The archive operand "-" is the standard input, which messages call by this
// name; any other operand is a path and is called by itself.
extern const char STDIN_OPERAND[];
extern const char STDIN_NAME[];
std::string archive_label(const std::string& operand);

// Opens the standard input for the operand "-": as it is when it can be read at
// offsets, else (a pipe, a FIFO, a terminal or another character device) copied
// into an unnamed file under $TMPDIR or /tmp. *fd receives the descriptor; -1 for
// any other operand, which ypf::open_and_plan opens by its path. False, with
// *status, after printing why the standard input could not be opened or copied,
// or why what arrives there is no archive.
//
// The copy is checked as it arrives: a header that no table could fit is refused
// as soon as it is in, and a table whose records cannot be walked ends the copy
// once it is in, for open_and_plan to report. Past that the whole input is copied;
// but with arriving, the copy stops once the table is in, and the command asks for
// more with bring_in.
bool open_operand(const std::string& operand, int* fd, int* status,
                  platform::ArrivingCopy* arriving = nullptr);

// Copies what arrives on the standard input until the archive's first `end`
// bytes are in, or all there is, and reads the archive's size again. False, with
// *status, after printing why not.
bool bring_in(platform::ArrivingCopy* arriving, uint64_t end, ypf::PlannedArchive* planned,
              int* status);

// MEMBER operands: each selects the entries whose path, as written to disk, is the
// operand, lies below it as a directory, or matches it as a shell glob, as
// member_matches has it: '?' and "[...]" take one UTF-8 character. --index N
// selects the entry at table index N besides. --exclude patterns, matched as the
// operands are, then leave entries out of what was selected.
struct MemberSelection {
  std::vector<std::string> given;     // as on the command line, for messages
  std::vector<std::string> patterns;  // with trailing '/' removed
  std::vector<bool> matched;
  std::vector<std::string> excludes;
  std::vector<uint64_t> indexes;  // as given
  std::vector<bool> index_found;
  // (index, its place in indexes), sorted, for the lookup of each entry.
  std::vector<std::pair<uint64_t, size_t>> index_order;
};

MemberSelection make_selection(const std::vector<std::string>& operands,
                               const std::vector<std::string>& excludes = {},
                               const std::vector<uint64_t>& indexes = {});

// How an entry is selected; both may hold.
constexpr unsigned SELECTED_BY_PATH = 1;   // by an operand, or by there being none at all
constexpr unsigned SELECTED_BY_INDEX = 2;  // by --index
// Which of the above select the entry, 0 when none does or an exclude pattern
// matches its path. Marks every operand and index that selects it, excluded or
// not, as tar counts an operand found whose entries are all excluded.
unsigned select_entry(MemberSelection* selection, const ypf::PlannedEntry& entry);
// True when some entries may be left out: there are operands, indexes or
// excludes.
bool selects_some(const MemberSelection& selection);

// Declares --exclude PATTERN, which may be given many times, one pattern each.
CLI::Option* add_exclude_option(CLI::App* app, std::vector<std::string>* excludes);
// Declares --index N, which may be given many times.
CLI::Option* add_index_option(CLI::App* app, std::vector<uint64_t>* indexes);

// Prints "ypf: NAME: not found in archive" for each operand that selected nothing,
// then "ypf: --index N: no such entry (the archive has M)" for each index past
// the table of entry_count entries; returns STATUS_DAMAGED when there was one,
// else STATUS_SUCCESS. REQUIRES: every entry has been offered to select_entry.
int report_unmatched(const MemberSelection& selection, uint64_t entry_count);

// Write text on the standard output or error. To a terminal it goes through the
// terminal's own write, so that a console shows the characters of its UTF-8
// whatever its code page; anywhere else through stdio. print_stdout keeps the
// reason of the first write that fails for finish_stdout.
void print_stdout(const std::string& text);
void print_stderr(const std::string& text);
// Keeps the reason of a failure that a write to stdio's standard output has just
// met, for finish_stdout; for the writers that go through stdio themselves.
void note_stdout_failure();

// Writes all n bytes to the standard output. Returns false with errno set when a
// write fails.
bool write_stdout(const void* bytes, size_t n);
// Flushes stdio's standard output and reports a write that failed on it, now or
// before; returns STATUS_TROUBLE then, else STATUS_SUCCESS. A closed pipe ends
// the run quietly, as it does for cat.
int finish_stdout();
// Reports a failed write to the standard output, errno being its reason.
int report_stdout_error();

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_COMMON_H_
