// ypf test: every check that extraction would make, on every entry, with nothing
// written; each problem is reported, not only the first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/archive.h"
#include "extract/extract.h"
#include "extract/workers.h"
#include "ypf/commands.h"
#include "ypf/common.h"

namespace ypf_cli {

namespace {

// One line for stderr, kept with its entry so that the lines come out in the
// table's order, each entry's warning before its problems.
struct Report {
  uint64_t index;
  std::string line;
};

std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int run_test(int argc, char** argv) {
  const Command& command = command_named("test");
  CLI::App app;
  std::string archive_path;
  unsigned jobs = 0;
  app.add_option("-j,--jobs", jobs)->check(CLI::Range(1u, 1024u));
  app.add_option("ARCHIVE", archive_path)->required();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  const char* path = archive_path.c_str();
  ypf::Archive archive;
  ypf::Failure failure;
  std::vector<ypf::Failure> problems;
  std::vector<ypf::PlannedEntry> entries;
  if (!ypf::open_archive(path, &archive, &failure) || !ypf::read_entry_table(&archive, &failure)) {
    // An archive that cannot be opened or read has not been tested at all.
    if (!ypf::is_damage(failure.kind)) return report_failure(failure, path);
    problems.push_back(failure);
  } else {
    // A record that cannot be walked ends the walk; it is among the problems already.
    if (!ypf::plan_entries(&archive, ypf::NameStyle::UTF8, &entries, &failure, &problems) &&
        (problems.empty() || problems.back().kind != failure.kind)) {
      problems.push_back(failure);
    }
    ypf::check_paths(entries, &problems);
    // Every stream is checked, on every processor by default; a range past the end
    // is among the problems already.
    std::vector<ypf::Failure> streams;
    ypf::verify_entries(archive, entries, jobs == 0 ? ypf::default_jobs() : jobs, &streams);
    for (const ypf::Failure& found : streams) {
      // A read that fails is the system's trouble, not the archive's: stop there.
      if (!ypf::is_damage(found.kind)) return report_failure(found, path);
      problems.push_back(found);
    }
  }

  std::vector<Report> reports;
  for (const ypf::PlannedEntry& planned : entries) {
    if (!planned.converted) reports.push_back({planned.index, unconverted_warning(planned) + "\n"});
  }
  for (const ypf::Failure& problem : problems) {
    reports.push_back({problem.index, ypf::describe_problem(problem, path)});
  }
  std::stable_sort(reports.begin(), reports.end(),
                   [](const Report& a, const Report& b) { return a.index < b.index; });
  for (const Report& report : reports) print_message(report.line);
  std::fprintf(stderr, "%s, %s\n", counted(entries.size(), "entry", "entries").c_str(),
               counted(problems.size(), "problem", "problems").c_str());
  return problems.empty() ? STATUS_SUCCESS : STATUS_DAMAGED;
}

}  // namespace ypf_cli
