#include "ypf/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/terminal.h"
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

CLI::Option* add_member_operands(CLI::App* app, std::vector<std::string>* members) {
  // CLI11 splits a bracketed word only for an option that takes extra words, and
  // a positional one without that takes as many as its expected minimum: so the
  // minimum is raised past any command line, and TakeAll keeps it from being
  // checked.
  return app->add_option("MEMBER", *members)
      ->expected(1 << 28)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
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
  // Nobody types an archive: a terminal there is a forgotten operand or redirection,
  // which would otherwise wait silently for input, as tar also refuses.
  if (platform::is_terminal(platform::StandardStream::STANDARD_INPUT)) {
    print_message("Refusing to read an archive from a terminal (standard input)\n");
    *status = STATUS_TROUBLE;
    return false;
  }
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

MemberSelection make_selection(const std::vector<std::string>& operands,
                               const std::vector<std::string>& excludes,
                               const std::vector<uint64_t>& indexes) {
  MemberSelection selection;
  selection.excludes = excludes;
  selection.indexes = indexes;
  selection.index_found.assign(indexes.size(), false);
  for (size_t i = 0; i < indexes.size(); ++i) selection.index_order.emplace_back(indexes[i], i);
  std::sort(selection.index_order.begin(), selection.index_order.end());
  for (const std::string& operand : operands) {
    std::string pattern = operand;
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    selection.given.push_back(operand);
    selection.patterns.push_back(pattern);
    selection.matched.push_back(false);
  }
  return selection;
}

unsigned select_entry(MemberSelection* selection, const ypf::PlannedEntry& entry) {
  const std::string_view path = entry.path();
  unsigned how = 0;
  if (selection->patterns.empty() && selection->indexes.empty()) how = SELECTED_BY_PATH;
  for (size_t i = 0; i < selection->patterns.size(); ++i) {
    // By UTF-8 character, whatever the locale: fnmatch's '?' would take one byte
    // of a kanji in the C locale.
    if (member_matches(selection->patterns[i], path)) {
      selection->matched[i] = true;
      how |= SELECTED_BY_PATH;
    }
  }
  auto at = std::lower_bound(selection->index_order.begin(), selection->index_order.end(),
                             std::make_pair(uint64_t{entry.index}, size_t{0}));
  for (; at != selection->index_order.end() && at->first == entry.index; ++at) {
    selection->index_found[at->second] = true;
    how |= SELECTED_BY_INDEX;
  }
  if (how == 0) return 0;
  for (const std::string& exclude : selection->excludes) {
    if (member_matches(exclude, path)) return 0;
  }
  return how;
}

bool selects_some(const MemberSelection& selection) {
  return !selection.patterns.empty() || !selection.excludes.empty() || !selection.indexes.empty();
}

CLI::Option* add_index_option(CLI::App* app, std::vector<uint64_t>* indexes) {
  // Digits only, as --json prints them: the conversion alone would take "-1" for
  // the largest number and cut one too large for 64 bits down to it. No table
  // reaches 19 digits, so an index of 19 is past it however large.
  const CLI::Validator digits(
      [](std::string& text) -> std::string {
        if (text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
          return "not an entry's index: " + text;
        }
        return "";
      },
      "INDEX");
  return app->add_option("--index", *indexes)
      ->check(digits)
      ->type_size(1)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

CLI::Option* add_exclude_option(CLI::App* app, std::vector<std::string>* excludes) {
  // One word for each --exclude, taken as typed: not the words after it, which
  // are operands, nor a bracketed word split as a list.
  return app->add_option("--exclude", *excludes)
      ->type_size(1)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

int report_unmatched(const MemberSelection& selection, uint64_t entry_count) {
  int status = STATUS_SUCCESS;
  for (size_t i = 0; i < selection.given.size(); ++i) {
    if (selection.matched[i]) continue;
    print_message(shown(selection.given[i]) + ": not found in archive\n");
    status = STATUS_DAMAGED;
  }
  for (size_t i = 0; i < selection.indexes.size(); ++i) {
    if (selection.index_found[i]) continue;
    print_message("--index " + std::to_string(selection.indexes[i]) +
                  ": no such entry (the archive has " + std::to_string(entry_count) + ")\n");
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
