// ypf extract: the library's extraction loop, below a chosen directory, with
// readable names, a selection of members, -v's names and the progress line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "extract/names.h"
#include "extract/workers.h"
#include "ypf/commands.h"
#include "ypf/common.h"
#include "ypf/progress.h"

namespace ypf_cli {

int run_extract(int argc, char** argv) {
  const Command& command = command_named("extract");
  CLI::App app;
  std::string directory;
  bool raw_names = false;
  bool verbose = false;
  bool quiet = false;
  bool progress_on = false;
  bool progress_off = false;
  std::string archive_path;
  std::vector<std::string> members;
  CLI::Option* directory_option = app.add_option("-C,--directory", directory);
  unsigned jobs = 0;
  app.add_option("-j,--jobs", jobs)->check(CLI::Range(1u, 1024u));
  app.add_flag("--raw-names", raw_names);
  CLI::Option* verbose_flag = app.add_flag("-v,--verbose", verbose);
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet);
  verbose_flag->excludes(quiet_flag);
  CLI::Option* on_flag = app.add_flag("--progress", progress_on);
  CLI::Option* off_flag = app.add_flag("--no-progress", progress_off);
  on_flag->excludes(off_flag);
  app.add_option("ARCHIVE", archive_path)->required();
  app.add_option("MEMBER", members);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  Progress progress;
  ProgressMode mode = ProgressMode::AUTO;
  if (progress_on) mode = ProgressMode::ALWAYS;
  if (progress_off || quiet) mode = ProgressMode::NEVER;
  start_progress(&progress, mode);

  MemberSelection selection = make_selection(members);
  bool planned = false;
  ypf::ExtractOptions options;
  options.archive_path = archive_path.c_str();
  options.directory = directory_option->count() > 0 ? directory.c_str() : nullptr;
  options.names = raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8;
  options.check_first = true;
  options.jobs = jobs;  // 0: one thread per processor this process may use
  if (!members.empty()) {
    options.selected = [&](const ypf::PlannedEntry& entry) {
      return select_path(&selection, entry.path);
    };
  }
  options.planned = [&](uint64_t files, uint64_t bytes) {
    planned = true;
    plan_progress(&progress, files, bytes);
  };
  options.written = [&](const ypf::PlannedEntry& entry) {
    advance_progress(&progress, entry.entry.unpacked_size);
    if (verbose)
      print_above_progress(&progress, stdout, ypf::escape_for_message(entry.path) + "\n");
  };
  if (!quiet) {
    options.unconverted = [&](const ypf::PlannedEntry& entry) {
      print_above_progress(&progress, stderr, "ypf: " + unconverted_warning(entry) + "\n");
    };
  }

  ypf::Failure failure;
  bool complete = ypf::extract_archive(options, &failure);
  stop_progress(&progress);
  int status = finish_stdout();
  if (!complete) status = std::max(status, report_failure(failure, options.archive_path));
  // Once the table has been walked every entry has been offered to the selection,
  // so an operand that selected none is known even after a later failure.
  if (planned) status = std::max(status, report_unmatched(selection));
  return status;
}

}  // namespace ypf_cli
