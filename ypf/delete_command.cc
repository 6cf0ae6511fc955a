// ypf delete: the library's writer over the archive itself, the entries that
// the MEMBER operands select left out and every other kept as it was.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "extract/plan.h"
#include "pack/pack.h"
#include "ypf/common.h"
#include "ypf/pack_run.h"

namespace ypf_cli {

namespace {

// Deletes by repacking: the archive is both the output and the template of run_pack, and a
// callback tells the packer which entries to leave out. The callback passes each entry it is given
// to the selection, which also marks the operands and indexes that matched. Those marks are read
// after run_pack returns, to report what was not found, so the selection has to outlive the run.
const char HELP[] = R"(
Removes from ARCHIVE the entries that the MEMBER operands and --index select,
as 'ypf extract' selects them (with the same --encoding or --raw-names), and
keeps every other entry as it was: its stored name, its uninterpreted bytes,
its stored data and its place. The new archive is written to a file with no
name beside ARCHIVE and named ARCHIVE only when whole and synced, keeping its
mode and owner: a failure, an interrupt or a kill leaves ARCHIVE as it was and
nothing beside it. The run ends with one line:
  ypf: entries: 3204 kept as they were, 0 changed, 0 added, 1 dropped, 0 shadowed and kept

Options:
      --encoding NAME  names are in charset NAME (default: CP932)
      --raw-names      names are the stored bytes, as 'ypf extract --raw-names'
                       writes them
      --index N        remove the entry at table index N, counted from 0 as
                       list --json counts; may be given many times
      --exclude PATTERN
                       keep the entries that PATTERN selects as a MEMBER
                       would; may be given many times
  -q, --quiet          print nothing but errors
  -j, --jobs N         read the table on N threads (default: one per processor)
  -h, --help           show this help

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as
a shell glob. An operand that selects nothing, or an index past the table, is
an error: the others are removed all the same. For example:
  ypf delete game.ypf 'movie/*.mpg'

Exit status: 0 success; 1 a member not found or a damaged archive; 2 a wrong
command line or an archive that could not be read or written; 254 a fatal fault
or an allocation that failed, reported as one line.
)";

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  ypf::PackOptions options;
  bool quiet = false;
  CLI::Option* encoding_option = app.add_option("--encoding", options.encoding);
  encoding_option->excludes(app.add_flag("--raw-names", options.raw_names));
  options.jobs = 0;
  add_jobs_option(&app, &options.jobs);
  app.add_flag("-q,--quiet", quiet);
  app.add_option("ARCHIVE", options.output)->required();
  std::vector<std::string> excludes;
  add_exclude_option(&app, &excludes);
  std::vector<uint64_t> indexes;
  add_index_option(&app, &indexes);
  std::vector<std::string> members;
  add_member_operands(&app, &members);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  // Without an operand every entry would be selected.
  if (members.empty() && indexes.empty()) {
    // Excludes alone do not pass either: "ypf delete --exclude a.txt game.ypf" would otherwise
    // remove everything but a.txt.
    print_usage_error("delete needs a MEMBER or --index N", command.usage);
    return STATUS_TROUBLE;
  }
  MemberSelection selection = make_selection(members, excludes, indexes);
  uint64_t offered = 0;
  // Template and output are the same path. That works because the new archive is written to a
  // separate file and takes the name only once it is whole, so the old data stays readable during
  // the run.
  options.like = options.output;
  options.keep_unmatched = true;
  options.compress = ypf::CompressMode::LIKE;
  // Counts the entry before judging it, so that offered grows for kept entries too. The selection
  // answers 1, 2 or 3 for an entry chosen by path, by index or by both, and each of these removes
  // it; 0 keeps it.
  options.remove = [&](const ypf::PlannedEntry& entry) {
    ++offered;
    return select_entry(&selection, entry) != 0;
  };
  PackRun run;
  run.quiet = quiet;
  run.progress = ProgressMode::NEVER;
  run.counts = true;
  int status = run_pack(&options, run);
  // Once the table has been planned every entry has been offered.
  if (offered > 0 || status == STATUS_SUCCESS) {
    // If the run fails before any entry is offered, no operand has been tried, and reporting would
    // call them all missing. A successful run over an empty table also offers none, but there the
    // report is right. The larger status wins: 0 from the run and 1 from here gives 1, while a 2
    // from the run stays 2.
    status = std::max(status, report_unmatched(selection, offered));
  }
  return status;
}

}  // namespace

extern const Command DELETE_COMMAND = {
    "delete", "d",
    "ypf delete [--encoding NAME | --raw-names] [-j N] [-q] [--index N]... [--exclude "
    "PATTERN]... ARCHIVE [MEMBER...]",
    HELP, run};

}  // namespace ypf_cli
