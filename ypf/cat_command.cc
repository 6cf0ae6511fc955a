// ypf cat: the selected entries' bytes on stdout, one after another in table
// order, as tar -xOf writes them; of entries that share a file the last, as
// extraction would leave it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"
#include "extract/planned_archive.h"
#include "ypf/common.h"

namespace ypf_cli {

namespace {

const char HELP[] = R"(
Writes the bytes of the entries that the MEMBER operands select to standard
output, one after another, as tar -xOf does. Each selected name is written
once, the bytes of its last entry, as extraction would leave it, at that last
entry's place in table order. At least one MEMBER or --index is needed.

Options:
      --encoding NAME
              convert the names from charset NAME, any that iconv knows
              (default: CP932)
      --raw-names
              match the entries by their stored bytes instead of UTF-8, as
              extract --raw-names names their files; for example, in bash:
              ypf cat --raw-names game.ypf $'\x95\x5c/\x89\xe6.txt'
      --index N
              write the entry at table index N too, counted from 0 as the
              listing's JSON counts them, even when a later entry has its
              name; may be given many times
      --exclude PATTERN
              leave out the entries that PATTERN selects as a MEMBER would;
              may be given many times
  -h, --help  show this help

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as a
shell glob, where '?' and [...] take one UTF-8 character. An operand that
selects nothing, or an index past the table, is an error, reported after the
others are written; an exclude that matches nothing is not. For example:
ypf cat game.ypf 'scripts/*.txt' --exclude 'scripts/test*'
ypf cat game.ypf --index 3

Exit status: 0 success; 1 the archive is damaged or a member was not found;
2 a wrong command line or a file that could not be opened, read or written;
254 a fatal fault or an allocation that failed, reported as one line.
)";

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  std::string archive_path;
  std::vector<std::string> members;
  bool raw_names = false;
  std::string charset = "CP932";
  CLI::Option* encoding_option = add_encoding_option(&app, &charset);
  encoding_option->excludes(app.add_flag("--raw-names", raw_names));
  app.add_option("ARCHIVE", archive_path)->required();
  std::vector<std::string> excludes;
  add_exclude_option(&app, &excludes);
  std::vector<uint64_t> indexes;
  add_index_option(&app, &indexes);
  add_member_operands(&app, &members);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  if (members.empty() && indexes.empty()) {
    print_usage_error("MEMBER or --index is required", command.usage);
    return STATUS_TROUBLE;
  }

  const std::string label = archive_label(archive_path);
  const char* path = label.c_str();
  ypf::NameConverter names;
  if (!raw_names && !open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  int fd = -1;
  int status = STATUS_SUCCESS;
  // A pipe is read as far as the chosen entries' data, once they are known.
  platform::ArrivingCopy arriving;
  if (!open_operand(archive_path, &fd, &status, &arriving)) return status;
  ypf::PlannedArchive planned;
  ypf::Failure failure;
  if (!ypf::open_and_plan(fd, archive_path.c_str(),
                          raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8, &names, &planned,
                          &failure)) {
    return report_failure(failure, path);
  }
  // A damaged name or range elsewhere in the table does not keep these entries
  // from being read; a record that cannot be walked does, since a later entry of
  // the same name could lie past it.
  if (!planned.walked) return report_failure(planned.problems.back(), path);
  const std::vector<ypf::PlannedEntry>& entries = planned.entries;

  // Each file that an operand selects is written once, from its last entry: the
  // later entries of a file take the earlier ones' places. An entry that --index
  // names is written as itself, shadowed or not.
  MemberSelection selection = make_selection(members, excludes, indexes);
  std::vector<bool> chosen(entries.size(), false);
  std::vector<bool> by_path(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const unsigned how = select_entry(&selection, entries[i]);
    chosen[i] = (how & SELECTED_BY_INDEX) != 0;
    by_path[i] = (how & SELECTED_BY_PATH) != 0;
  }
  std::vector<bool> last_of_file;
  ypf::mark_last_of_each_file(&planned, by_path, &last_of_file);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last_of_file[i]) chosen[i] = true;
  }
  uint64_t needed = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ypf::ArchiveEntry entry = entries[i].entry();
    if (chosen[i] && entry.stored_size != 0) {
      needed = std::max<uint64_t>(needed, uint64_t{entry.data_offset} + entry.stored_size);
    }
  }
  if (!bring_in(&arriving, needed, &planned, &status)) return status;
  // A chosen entry whose data lies past the end of the archive stops the run
  // before anything is written, as extract does; a name that extract would
  // refuse does no harm on the standard output, and is checked here all the same.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (chosen[i] && !ypf::entry_in_bounds(planned, entries[i], &failure)) {
      return report_failure(failure, path);
    }
  }
  const ypf::ByteSink to_stdout = [](const uint8_t* bytes, size_t n) {
    return write_stdout(bytes, n);
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!chosen[i]) continue;
    bool stdout_failed = false;
    if (!ypf::deliver_entry(planned, entries[i], to_stdout, &failure, &stdout_failed)) {
      return stdout_failed ? report_stdout_error() : report_failure(failure, path);
    }
  }
  return report_unmatched(selection, planned.archive.header.entry_count);
}

}  // namespace

extern const Command CAT_COMMAND = {
    "cat", nullptr,
    "ypf cat [--encoding NAME | --raw-names] [--index N]... [--exclude PATTERN]... ARCHIVE "
    "[MEMBER...]",
    HELP, run};

}  // namespace ypf_cli
