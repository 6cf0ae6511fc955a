// ypf cat: one entry's bytes on stdout, the last entry of that name, as extraction
// would leave it.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "extract/entry_io.h"
#include "extract/failure.h"
#include "extract/plan.h"
#include "ypf/common.h"
#include "ypf/match.h"

namespace ypf_cli {

namespace {

const char HELP[] = R"(
Writes the bytes of the entry named MEMBER to standard output: of two entries
of that name the later, as extraction would leave it. MEMBER is the name as
extract writes it; a name that is no entry's may be a directory or a shell glob
that selects exactly one name, where '?' and [...] take one UTF-8 character.

Options:
      --encoding NAME  convert the names from charset NAME, any that iconv
                       knows (default: CP932)
  -h, --help           show this help

Exit status: 0 success; 1 the archive is damaged or MEMBER was not found;
2 a wrong command line, a MEMBER that selects more than one name, or a file that
could not be opened, read or written; 254 a fatal fault or an allocation that
failed, reported as one line.
)";

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  std::string archive_path;
  std::string member;
  std::string charset = "CP932";
  add_encoding_option(&app, &charset);
  app.add_option("ARCHIVE", archive_path)->required();
  app.add_option("MEMBER", member)->required();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  const std::string label = archive_label(archive_path);
  const char* path = label.c_str();
  ypf::NameConverter names;
  if (!open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  int fd = -1;
  int status = STATUS_SUCCESS;
  if (!open_operand(archive_path, &fd, &status)) return status;
  PlannedArchive planned;
  ypf::Failure failure;
  if (!open_and_plan(fd, archive_path.c_str(), ypf::NameStyle::UTF8, &names, &planned, &failure)) {
    return report_failure(failure, path);
  }
  // A damaged name or range elsewhere in the table does not keep this entry from
  // being read; a record that cannot be walked does, since a later entry of the
  // same name could lie past it.
  if (!planned.walked) return report_failure(planned.problems.back(), path);

  // A name that is an entry's is that entry, even when it holds glob characters;
  // otherwise the operand must select one name, whose last entry is written.
  const ypf::PlannedEntry* found = nullptr;
  for (const ypf::PlannedEntry& p : planned.entries) {
    if (p.path() == member) found = &p;
  }
  if (found == nullptr) {
    std::set<std::string> names;
    for (const ypf::PlannedEntry& p : planned.entries) {
      if (!member_matches(member, p.path())) continue;
      names.insert(std::string(p.path()));
      found = &p;
    }
    if (names.size() > 1) {
      print_message(shown(member) + ": selects " + std::to_string(names.size()) +
                    " names; cat writes one\n");
      return STATUS_TROUBLE;
    }
  }
  if (found == nullptr) {
    print_message(shown(member) + ": not found in archive\n");
    return STATUS_DAMAGED;
  }
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
  if (!ypf::load_entry(planned.archive, *found, &data, &size, &failure)) {
    return report_failure(failure, path);
  }
  if (!write_stdout(data.get(), size)) return report_stdout_error();
  return STATUS_SUCCESS;
}

}  // namespace

extern const Command CAT_COMMAND = {"cat", nullptr, "ypf cat [--encoding NAME] ARCHIVE MEMBER",
                                    HELP, run};

}  // namespace ypf_cli
