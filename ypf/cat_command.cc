// ypf cat: one entry's bytes on stdout, the last entry of that name, as extraction
// would leave it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "extract/names.h"
#include "ypf/commands.h"
#include "ypf/common.h"

namespace ypf_cli {

int run_cat(int argc, char** argv) {
  const Command& command = command_named("cat");
  CLI::App app;
  std::string archive_path;
  std::string member;
  app.add_option("ARCHIVE", archive_path)->required();
  app.add_option("MEMBER", member)->required();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  const char* path = archive_path.c_str();
  ypf::Archive archive;
  ypf::Failure failure;
  if (!ypf::open_archive(path, &archive, &failure) || !ypf::read_entry_table(&archive, &failure)) {
    return report_failure(failure, path);
  }
  // A damaged name or range elsewhere in the table does not keep this entry from
  // being read; a record that cannot be walked does, since a later entry of the
  // same name could lie past it.
  std::vector<ypf::PlannedEntry> entries;
  std::vector<ypf::Failure> problems;
  if (!ypf::plan_entries(&archive, ypf::NameStyle::UTF8, &entries, &failure, &problems)) {
    return report_failure(failure, path);
  }
  for (const ypf::Failure& problem : problems) {
    if (problem.kind == ypf::FailureKind::RECORD_PAST_TABLE) return report_failure(problem, path);
  }

  const ypf::PlannedEntry* found = nullptr;
  for (const ypf::PlannedEntry& planned : entries) {
    if (planned.path == member) found = &planned;
  }
  if (found == nullptr) {
    print_message(ypf::escape_for_message(member) + ": not found in archive\n");
    return STATUS_DAMAGED;
  }
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
  if (!ypf::load_entry(archive, found->entry, found->index, found->display, &data, &size,
                       &failure)) {
    return report_failure(failure, path);
  }
  if (!write_stdout(data.get(), size)) return report_stdout_error();
  return STATUS_SUCCESS;
}

}  // namespace ypf_cli
