// ypf test: every check that extraction would make, on every entry, with nothing
// written; each problem is reported, not only the first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"
#include "extract/verify.h"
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

const char HELP[] = R"(
Checks everything that extraction would meet, without writing anything: the
header and the table, each entry's data and snappy stream, and the names that
would be refused or that are both a file and a directory. Prints one line per
problem, a warning for each entry whose stored data overlaps another's, and
then 'N entries, M problems, T bytes to write' on stderr.

Options:
      --encoding NAME  convert the names from charset NAME, any that iconv
                       knows (default: CP932)
  -j, --jobs N         check the streams on N threads (default: one per
                       processor)
  -h, --help           show this help

Two entries of different stored names written as one file (CP932's 0x8754 and
0xFA4A are both U+2160) get a warning naming both, not counted as a problem.

Exit status: 0 no problem; 1 a problem was found; 2 a wrong command line or an
archive that could not be opened or read; 254 a fatal fault or an allocation
that failed, reported as one line.
)";

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  std::string archive_path;
  unsigned jobs = 0;
  add_jobs_option(&app, &jobs);
  std::string charset = "CP932";
  add_encoding_option(&app, &charset);
  app.add_option("ARCHIVE", archive_path)->required();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  jobs = ypf::resolve_jobs(jobs);

  const std::string label = archive_label(archive_path);
  const char* path = label.c_str();
  int fd = -1;
  int status = STATUS_SUCCESS;
  ypf::NameConverter names;
  if (!open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  if (!open_operand(archive_path, &fd, &status)) return status;
  ypf::PlannedArchive planned;
  ypf::Failure failure;
  // An archive that cannot be opened or read has not been tested at all; nor has
  // one whose table cannot be walked, which gets the one line every command gives
  // it rather than a count of problems in a table that may be none.
  if (!ypf::open_and_plan(fd, archive_path.c_str(), ypf::NameStyle::UTF8, &names, &planned,
                          &failure, jobs)) {
    return report_failure(failure, path);
  }
  if (!planned.walked) return report_failure(planned.problems.back(), path);
  // Every stream is checked, on every processor by default: a table large enough
  // to be planned on a team on it, a smaller one on threads of their own.
  std::vector<ypf::Failure> problems;
  if (!ypf::test_entries(planned.archive, planned.entries, planned.problems, jobs, &planned.team,
                         &problems, &failure)) {
    return report_failure(failure, path);
  }
  const std::vector<ypf::PlannedEntry>& entries = planned.entries;

  std::vector<Report> reports;
  uint64_t total = 0;
  for (const ypf::PlannedEntry& p : entries) {
    total += p.unpacked_size();
    if (!p.converted()) reports.push_back({p.index, unconverted_warning(p, charset) + "\n"});
  }
  std::vector<ypf::Collision> collisions;
  ypf::find_collisions(entries, &collisions, &planned.team);
  for (const ypf::Collision& c : collisions) {
    // entries holds every entry of the table walked, in order, at its index.
    reports.push_back({c.index, collision_warning(entries[c.index], entries[c.other]) + "\n"});
  }
  std::vector<ypf::Overlap> overlaps;
  ypf::find_overlaps(entries, &overlaps);
  for (const ypf::Overlap& o : overlaps) {
    reports.push_back({o.index, "warning: entry " + std::to_string(o.index) +
                                    ": stored data overlaps entry " + std::to_string(o.other) +
                                    "'s, " + counted(o.shared, "byte", "bytes") + " shared\n"});
  }
  for (const ypf::Failure& problem : problems) {
    reports.push_back({problem.index, ypf::describe_problem(problem, path, SHOWN_NAME)});
  }
  std::stable_sort(reports.begin(), reports.end(),
                   [](const Report& a, const Report& b) { return a.index < b.index; });
  for (const Report& report : reports) print_message(report.line);
  // The total is what extraction would write, every entry of a name included.
  std::fprintf(stderr, "%s, %s, %s to write\n", counted(entries.size(), "entry", "entries").c_str(),
               counted(problems.size(), "problem", "problems").c_str(),
               counted(total, "byte", "bytes").c_str());
  return problems.empty() ? STATUS_SUCCESS : STATUS_DAMAGED;
}

}  // namespace

extern const Command TEST_COMMAND = {"test", "t", "ypf test [--encoding NAME] [-j N] ARCHIVE", HELP,
                                     run};

}  // namespace ypf_cli
