// ypf diff: the files of two sides, each an archive or a directory, matched by the
// path that extract writes and compared by the library's engine: one line for
// each file added, removed or changed, and with -v for each stored differently.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/compare.h"
#include "extract/failure.h"
#include "extract/plan.h"
#include "extract/planned_archive.h"
#include "pack/compare_tree.h"
#include "platform/file.h"
#include "ypf/common.h"
#include "ypf/terminal_text.h"

namespace ypf_cli {

namespace {

const char HELP[] = R"(
Compares A and B, each an archive or a directory, by the paths that extract
writes (of entries that share a file, the last), and prints one line for each
path that differs, in path order:
  + PATH  only in B          - PATH  only in A          M PATH  other bytes
and with -v also, between two archives,
  = PATH  the same bytes, stored differently (another stream, or raw)
A directory's regular files are compared by their paths relative to it;
symbolic links are not followed, and each is left out with a warning, as are
devices, FIFOs and sockets. Sizes are compared first; the bytes only where the
sizes agree, on several threads, and a stream is unpacked only when the stored
bytes differ.

Options:
  -v, --verbose  also print the paths stored differently ('=')
      --json     print one JSON document instead: {"a": A, "b": B, "changes":
                 [{change, name, path_hex, a, b}, ...]}, change being "added",
                 "removed", "changed" or "stored_differently", name null
                 where the path is not UTF-8, and a and b each side's file:
                 an entry as list --json gives it, without its name, or
                 {size} for a directory's file, or null
      --encoding NAME
                 convert the archives' names from charset NAME, any that
                 iconv knows (default: CP932)
      --raw-names
                 match the archives' entries by their stored bytes, as
                 extract --raw-names names their files
  -j, --jobs N   compare on N threads (default: one per processor)
  -h, --help     show this help

Either of A and B may be '-', the standard input. For example:
ypf diff game.ypf work        what was edited since game.ypf was extracted
ypf diff -v game.ypf new.ypf  and what was only stored anew

Exit status: 0 the same; 1 a path differs ('=' does not count), as diff and
cmp have it; 2 a wrong command line, a damaged archive or a file that could not
be opened or read; 254 a fatal fault or an allocation that failed, reported as
one line.
)";

// The bytes in lower-case hex, two digits each, as list --json gives names.
std::string hex_text(const uint8_t* bytes, size_t n) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    hex.push_back(DIGITS[bytes[i] >> 4]);
    hex.push_back(DIGITS[bytes[i] & 15]);
  }
  return hex;
}

// Some path differs: as diff and cmp have it.
constexpr int STATUS_DIFFERENT = 1;

// One operand: an archive planned, or a directory walked.
struct Operand {
  std::string given;
  std::string label;  // as messages name it
  bool directory = false;
  ypf::PlannedArchive planned;
  platform::FileHandle root;
  ypf::DirectorySide tree;  // a directory's side
  ypf::DiffSide archive;    // an archive's side
  const ypf::DiffSide& side() const { return directory ? tree.side : archive; }
};

// Plans the archive and lists the file of each path, its last entry's. A table
// that extract would refuse to write is a damaged archive, reported as extract
// and list report it; false then.
bool load_archive(Operand* operand, ypf::NameStyle style, ypf::NameConverter* names,
                  unsigned jobs) {
  int fd = -1;
  int status = STATUS_SUCCESS;
  if (!open_operand(operand->given, &fd, &status)) return false;
  ypf::PlannedArchive& planned = operand->planned;
  ypf::Failure failure;
  if (!ypf::open_and_plan(fd, operand->given.c_str(), style, names, &planned, &failure, jobs) ||
      !ypf::list_archive_side(&planned, &operand->archive, &failure)) {
    report_failure(failure, operand->label.c_str());
    return false;
  }
  return true;
}

// The directory's file at path, as the walk found it, for messages.
std::string tree_path(const Operand& operand, const std::string& shown_path) {
  return shown(operand.given) + (shown_path.empty() || shown_path == "." ? "" : "/" + shown_path);
}

// Walks the directory, whose root is open, and lists its regular files.
bool load_directory(Operand* operand, unsigned jobs) {
  std::vector<ypf::PackProblem> warnings;
  ypf::PackProblem failure;
  if (!ypf::list_directory_side(operand->root.fd, jobs, &operand->tree, &warnings, &failure)) {
    print_message("cannot read " + tree_path(*operand, failure.path) + " (" +
                  platform::error_text(failure.error) + ")\n");
    return false;
  }
  for (const ypf::PackProblem& warning : warnings) {
    print_message("warning: " + tree_path(*operand, warning.path) + ": " +
                  ypf::describe_not_compared(warning) + "\n");
  }
  return true;
}

const char* change_mark(ypf::DiffChange change) {
  switch (change) {
    case ypf::DiffChange::ADDED:
      return "+";
    case ypf::DiffChange::REMOVED:
      return "-";
    case ypf::DiffChange::CHANGED:
      return "M";
    case ypf::DiffChange::STORED_DIFFERENTLY:
      return "=";
    case ypf::DiffChange::TROUBLE:
      break;
  }
  return "?";
}

// One side's file in the JSON document: an entry as list --json gives it, less
// its name, which the change gives; a directory's file by its size.
nlohmann::ordered_json json_file(const Operand& operand, const ypf::ListedFile* listed) {
  if (listed == nullptr) return nullptr;
  nlohmann::ordered_json item;
  if (operand.directory) {
    item["size"] = listed->file.size;
    return item;
  }
  const ypf::PlannedEntry& p = operand.planned.entries[listed->file.entry];
  const ypf::ArchiveEntry entry = p.entry();
  item["index"] = p.index;
  item["name_hex"] = hex_text(entry.name, entry.name_length);
  item["size"] = entry.unpacked_size;
  item["stored_size"] = entry.stored_size;
  item["compressed"] = entry.stored_size != entry.unpacked_size;
  item["offset"] = entry.data_offset;
  return item;
}

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  bool verbose = false;
  bool json = false;
  bool raw_names = false;
  std::string charset = "CP932";
  unsigned jobs = 0;
  Operand a;
  Operand b;
  app.add_flag("-v,--verbose", verbose);
  app.add_flag("--json", json);
  CLI::Option* encoding_option = add_encoding_option(&app, &charset);
  encoding_option->excludes(app.add_flag("--raw-names", raw_names));
  add_jobs_option(&app, &jobs);
  app.add_option("A", a.given)->required();
  app.add_option("B", b.given)->required();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  jobs = ypf::resolve_jobs(jobs);
  if (a.given == STDIN_OPERAND && b.given == STDIN_OPERAND) {
    print_usage_error("A and B cannot both be the standard input", command.usage);
    return STATUS_TROUBLE;
  }

  ypf::NameConverter names;
  if (!raw_names && !open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  const ypf::NameStyle style = raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8;
  for (Operand* operand : {&a, &b}) {
    operand->label = archive_label(operand->given);
    if (operand->given != STDIN_OPERAND) {
      // What is not a directory is taken for an archive, which says what else it is.
      operand->root.reset(platform::open_directory(operand->given.c_str()));
      operand->directory = operand->root.fd >= 0;
    }
    const bool loaded = operand->directory ? load_directory(operand, jobs)
                                           : load_archive(operand, style, &names, jobs);
    if (!loaded) return STATUS_TROUBLE;
  }

  std::vector<ypf::DiffRow> found;
  ypf::diff_sides(a.side(), b.side(), jobs, &found);
  std::vector<const ypf::DiffRow*> rows;
  int status = STATUS_SUCCESS;
  bool trouble = false;
  for (const ypf::DiffRow& row : found) {
    switch (row.change) {
      case ypf::DiffChange::ADDED:
      case ypf::DiffChange::REMOVED:
      case ypf::DiffChange::CHANGED:
        rows.push_back(&row);
        status = STATUS_DIFFERENT;
        break;
      case ypf::DiffChange::STORED_DIFFERENTLY:
        if (verbose) rows.push_back(&row);
        break;
      case ypf::DiffChange::TROUBLE: {
        trouble = true;
        const Operand& side = row.trouble_in_b ? b : a;
        if (side.directory) {
          print_message("cannot read " + tree_path(side, shown(row.a->path)) + " (" +
                        platform::error_text(row.error) + ")\n");
        } else {
          report_failure(row.failure, side.label.c_str());
        }
        break;
      }
    }
  }

  if (json) {
    nlohmann::ordered_json document;
    document["a"] = a.label;
    document["b"] = b.label;
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const ypf::DiffRow* row : rows) {
      const std::string& path = (row->a != nullptr ? row->a : row->b)->path;
      nlohmann::ordered_json item;
      item["change"] = ypf::diff_change_name(row->change);
      item["name"] = is_valid_utf8(path) ? nlohmann::ordered_json(path) : nullptr;
      item["path_hex"] = hex_text(reinterpret_cast<const uint8_t*>(path.data()), path.size());
      item["a"] = json_file(a, row->a);
      item["b"] = json_file(b, row->b);
      changes.push_back(std::move(item));
    }
    document["changes"] = std::move(changes);
    // Invalid UTF-8 in an operand's name is replaced rather than refused.
    print_stdout(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                 "\n");
  } else {
    for (const ypf::DiffRow* row : rows) {
      const std::string& path = (row->a != nullptr ? row->a : row->b)->path;
      print_stdout(std::string(change_mark(row->change)) + " " + shown(path) + "\n");
    }
  }
  const int written = finish_stdout();
  if (trouble || written != STATUS_SUCCESS) return STATUS_TROUBLE;
  return status;
}

}  // namespace

extern const Command DIFF_COMMAND = {
    "diff", nullptr, "ypf diff [-v] [--json] [--encoding NAME | --raw-names] [-j N] A B", HELP,
    run};

}  // namespace ypf_cli
