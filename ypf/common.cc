#include "ypf/common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "ypf/match.h"

namespace ypf_cli {

void print_usage_error(const std::string& message, const std::string& usage) {
  std::string text = "ypf: " + message + "\n";
  text += "usage: " + usage + "\n";
  text += "Try 'ypf --help' for more information.\n";
  std::fputs(text.c_str(), stderr);
}

namespace {

constexpr unsigned MOST_JOBS = 1024;

std::string jobs_range() { return "a number of threads from 1 to " + std::to_string(MOST_JOBS); }

// -j without its count, or given twice, in ypf's words like its other faults;
// any other option's in CLI11's.
std::string mismatch_message(const CLI::App& app, const CLI::ArgumentMismatch& e) {
  const CLI::Option* jobs = app.get_option_no_throw("--jobs");
  if (jobs == nullptr || std::string(e.what()).rfind("--jobs: ", 0) != 0) return e.what();
  if (jobs->results().empty()) return "-j: needs " + jobs_range();
  return "-j: given more than once";
}

}  // namespace

int parse_command(CLI::App* app, const Command& command, int argc, char** argv) {
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("usage: %s\n%s", command.usage, command.help);
    return finish_stdout();
  } catch (const CLI::ArgumentMismatch& e) {
    print_usage_error(shown(mismatch_message(*app, e)), command.usage);
    return STATUS_TROUBLE;
  } catch (const CLI::ParseError& e) {
    // CLI11's message quotes the words it could not take as they were typed.
    print_usage_error(shown(e.what()), command.usage);
    return STATUS_TROUBLE;
  }
  return PARSED;
}

namespace {

// Digits only, 1 to MOST_JOBS: no sign, no space, no other base, so that a word
// that is not a count (an archive's name after -j) is never taken for one.
bool parse_jobs(const std::string& text, unsigned* jobs) {
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value < 1 || value > MOST_JOBS) return false;
  *jobs = value;
  return true;
}

}  // namespace

CLI::Option* add_jobs_option(CLI::App* app, unsigned* jobs) {
  // CLI11 lets what an option's callback throws through to parse_command, which
  // prints a ParseError's text as the first of its lines: so the words are ypf's.
  return app->add_option_function<std::string>("-j,--jobs", [jobs](const std::string& text) {
    if (!parse_jobs(text, jobs)) {
      throw CLI::ParseError("-j " + text + ": not " + jobs_range(),
                            CLI::ExitCodes::ValidationError);
    }
  });
}

std::string shown(const std::string& bytes) { return escape_for_terminal(bytes); }

const ypf::NameEscape SHOWN_NAME = escape_for_terminal;

void print_message(const std::string& text) { std::fputs(("ypf: " + text).c_str(), stderr); }

int report_failure(const ypf::Failure& failure, const char* archive_path) {
  if (ypf::is_unreadable_table(failure.kind)) {
    // A zip or any other file is taken for an archive whose table does not fit: say
    // what it most likely is, with the library's words for what was found.
    print_message(shown(archive_path) + ": not a YPF archive, or a damaged one (" +
                  ypf::describe_damage(failure) + ")\n");
    return STATUS_DAMAGED;
  }
  print_message(ypf::describe_failure(failure, archive_path, SHOWN_NAME));
  return ypf::is_damage(failure.kind) ? STATUS_DAMAGED : STATUS_TROUBLE;
}

CLI::Option* add_encoding_option(CLI::App* app, std::string* charset) {
  return app->add_option("--encoding", *charset);
}

const char STDIN_OPERAND[] = "-";
const char STDIN_NAME[] = "standard input";

std::string archive_label(const std::string& operand) {
  return operand == STDIN_OPERAND ? STDIN_NAME : operand;
}

bool open_operand(const std::string& operand, int* fd, int* status) {
  *fd = -1;
  if (operand != STDIN_OPERAND) return true;
  platform::ArchiveOpenStep step = platform::ArchiveOpenStep::NONE;
  *fd = platform::open_archive_or_stdin(STDIN_OPERAND, &step);
  if (*fd >= 0) return true;
  const int error = errno;
  // Where open_archive_or_stdin makes its copy.
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  const std::string reason = platform::error_text(error);
  const std::string copy = "the temporary copy of standard input in " + shown(directory);
  switch (step) {
    case platform::ArchiveOpenStep::MAKE_COPY:
      print_message("Could not make " + copy + " (" + reason + ")\n");
      break;
    case platform::ArchiveOpenStep::WRITE_COPY:
      print_message("Could not write " + copy + " (" + reason + ")\n");
      break;
    case platform::ArchiveOpenStep::READ_INPUT:
      if (error == EFBIG) {
        print_message(std::string("Could not read standard input (more than the ") +
                      std::to_string(platform::ARCHIVE_COPY_LIMIT >> 30) +
                      " GiB an archive can hold)\n");
      } else {
        print_message("Could not read standard input (" + reason + ")\n");
      }
      break;
    default:
      print_message("Could not open standard input (" + reason + ")\n");
      break;
  }
  *status = STATUS_TROUBLE;
  return false;
}

bool open_encoding(const std::string& charset, const Command& command, ypf::NameConverter* names) {
  if (ypf::open_name_converter(charset, names)) return true;
  print_usage_error(
      "cannot convert names from " + shown(charset) + " (" + platform::error_text(errno) + ")",
      command.usage);
  return false;
}

std::string unconverted_warning(const ypf::PlannedEntry& entry, const std::string& charset) {
  // The stored bytes, since they are what no conversion could make sense of.
  return "warning: entry " + std::to_string(entry.index) + ": name is not valid " + shown(charset) +
         ", written as stored: " + ypf::stored_display(entry.entry(), SHOWN_NAME);
}

std::string collision_warning(const ypf::PlannedEntry& later, const ypf::PlannedEntry& earlier) {
  // The path is the same for both; only the stored bytes tell them apart.
  return "warning: entry " + std::to_string(later.index) + " (stored " +
         ypf::stored_display(later.entry(), SHOWN_NAME) + ") and entry " +
         std::to_string(earlier.index) + " (stored " +
         ypf::stored_display(earlier.entry(), SHOWN_NAME) + ") are both written as " +
         shown(ypf::display(later)) + "; the later replaces the earlier";
}

bool open_and_plan(int fd, const char* path, ypf::NameStyle style, ypf::NameConverter* names,
                   PlannedArchive* planned, ypf::Failure* failure) {
  const bool opened = fd >= 0 ? ypf::open_archive_fd(fd, &planned->archive, failure)
                              : ypf::open_archive(path, &planned->archive, failure);
  if (!opened || !ypf::read_entry_table(&planned->archive, failure)) {
    return false;
  }
  planned->walked =
      ypf::plan_entries(&planned->archive, style, &planned->entries, &planned->problems, names);
  return true;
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

bool select_path(MemberSelection* selection, const char* terminated_path) {
  if (selection->patterns.empty()) return true;
  const std::string_view path = terminated_path;
  bool selected = false;
  for (size_t i = 0; i < selection->patterns.size(); ++i) {
    // By UTF-8 character, whatever the locale: fnmatch's '?' would take one byte
    // of a kanji in the C locale.
    if (member_matches(selection->patterns[i], path)) {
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
    print_message(shown(selection.given[i]) + ": not found in archive\n");
    status = STATUS_DAMAGED;
  }
  return status;
}

bool write_stdout(const void* bytes, size_t n) { return platform::write_all(1, bytes, n); }

int report_stdout_error() {
  if (errno == EPIPE) return STATUS_TROUBLE;
  print_message(std::string("Could not write standard output (") + platform::error_text(errno) +
                ")\n");
  return STATUS_TROUBLE;
}

namespace {

// The errno of the first write to stdio's standard output that failed; 0: none.
// stdio keeps only a flag, and errno changes with every later call.
int first_stdout_error = 0;

}  // namespace

void note_stdout_failure() {
  if (first_stdout_error == 0 && std::ferror(stdout)) first_stdout_error = errno != 0 ? errno : EIO;
}

void print_stdout(const std::string& text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  note_stdout_failure();
}

int finish_stdout() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  note_stdout_failure();
  if (flushed && first_stdout_error == 0) return STATUS_SUCCESS;
  errno = first_stdout_error != 0 ? first_stdout_error : EIO;
  return report_stdout_error();
}

}  // namespace ypf_cli
