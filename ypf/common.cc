#include "ypf/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/file.h"
#include "ypf/match.h"

namespace ypf_cli {

void print_usage_error(const std::string& message, const std::string& usage) {
  std::string text = "ypf: " + message + "\n";
  text += "usage: " + usage + "\n";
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
    // CLI11's message quotes the words it could not take as they were typed.
    print_usage_error(shown(e.what()), command.usage);
    return STATUS_TROUBLE;
  }
  return PARSED;
}

CLI::Option* add_jobs_option(CLI::App* app, unsigned* jobs) {
  return app->add_option("-j,--jobs", *jobs)->check(CLI::Range(1u, 1024u));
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
  print_message(ypf::describe_failure(failure, archive_path, SHOWN_NAME));
  return ypf::is_damage(failure.kind) ? STATUS_DAMAGED : STATUS_TROUBLE;
}

std::string unconverted_warning(const ypf::PlannedEntry& entry) {
  // The stored bytes, since they are what no conversion could make sense of.
  return "warning: entry " + std::to_string(entry.index) +
         ": name is not valid CP932, written as stored: " +
         ypf::stored_display(entry.entry(), SHOWN_NAME);
}

bool open_and_plan(const char* path, ypf::NameStyle style, PlannedArchive* planned,
                   ypf::Failure* failure) {
  if (!ypf::open_archive(path, &planned->archive, failure) ||
      !ypf::read_entry_table(&planned->archive, failure)) {
    return false;
  }
  planned->walked =
      ypf::plan_entries(&planned->archive, style, &planned->entries, &planned->problems);
  return true;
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
