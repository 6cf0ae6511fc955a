#include "ypf/common.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"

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
    print_usage_error(e.what(), command.usage);
    return STATUS_TROUBLE;
  }
  return PARSED;
}

CLI::Option* add_jobs_option(CLI::App* app, unsigned* jobs) {
  return app->add_option("-j,--jobs", *jobs)->check(CLI::Range(1u, 1024u));
}

void print_message(const std::string& text) { std::fputs(("ypf: " + text).c_str(), stderr); }

int report_failure(const ypf::Failure& failure, const char* archive_path) {
  print_message(ypf::describe_failure(failure, archive_path));
  return ypf::is_damage(failure.kind) ? STATUS_DAMAGED : STATUS_TROUBLE;
}

std::string unconverted_warning(const ypf::PlannedEntry& entry) {
  // The stored bytes, since they are what no conversion could make sense of.
  return "warning: entry " + std::to_string(entry.index) +
         ": name is not valid CP932, written as stored: " + ypf::stored_display(entry.entry);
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
