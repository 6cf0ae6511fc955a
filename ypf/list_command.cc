// ypf list: the entries of the table, as lines or as one JSON document. Reads the
// header and the table only, never an entry's data.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"
#include "ypf/common.h"
#include "ypf/terminal_text.h"

namespace ypf_cli {

namespace {

std::string hex_bytes(const uint8_t* bytes, size_t n) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    hex.push_back(DIGITS[bytes[i] >> 4]);
    hex.push_back(DIGITS[bytes[i] & 15]);
  }
  return hex;
}

// The JSON "name": the path extract writes, or null when that path is not the
// converted name (default style) or is no UTF-8 at all (raw style).
nlohmann::ordered_json json_name(const ypf::PlannedEntry& planned, ypf::NameStyle style) {
  if (style == ypf::NameStyle::UTF8 && !planned.converted()) return nullptr;
  if (!is_valid_utf8(planned.path())) return nullptr;
  return planned.path();
}

const char HELP[] = R"(
Lists the entries in table order, one line each: the unpacked size, the stored
size, 'snappy' or 'raw', and the name as extract writes it. Reads only the
header and the entry table.

Options:
      --json       print one JSON document instead: {"entry_count": N,
                   "entries": [{index, name, name_hex, size, stored_size,
                   compressed, offset}, ...]}
      --encoding NAME
                   convert the names from charset NAME, any that iconv
                   knows (default: CP932)
      --raw-names  show the stored bytes instead of UTF-8
      --total      end with a line of the listed entries' unpacked and stored
                   bytes and their count, as 'ypf list --total game.ypf' shows:
                         5780       1105 total  5 entries
                   (with --json: "total": {entries, size, stored_size})
      --index N    select the entry at table index N too, counted from 0 as
                   the JSON and the messages count them; may be given many
                   times
      --exclude PATTERN
                   leave out the entries that PATTERN selects as a MEMBER
                   would; may be given many times
  -h, --help       show this help

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as a
shell glob. An operand that selects nothing is an error, and so is an index
past the table; an exclude that matches nothing is not. For example:
ypf list game.ypf data --exclude '*.bak'
ypf list game.ypf --index 0 --index 12

Exit status: 0 success; 1 the archive is damaged or a member was not found;
2 a wrong command line or a file that could not be opened or read; 254 a fatal
fault or an allocation that failed, reported as one line.
)";

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  bool json = false;
  bool raw_names = false;
  bool total = false;
  std::string archive_path;
  std::vector<std::string> members;
  app.add_flag("--json", json);
  std::string charset = "CP932";
  CLI::Option* encoding_option = add_encoding_option(&app, &charset);
  encoding_option->excludes(app.add_flag("--raw-names", raw_names));
  app.add_flag("--total", total);
  app.add_option("ARCHIVE", archive_path)->required();
  std::vector<std::string> excludes;
  add_exclude_option(&app, &excludes);
  std::vector<uint64_t> indexes;
  add_index_option(&app, &indexes);
  add_member_operands(&app, &members);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  const std::string label = archive_label(archive_path);
  const char* path = label.c_str();
  const ypf::NameStyle style = raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8;
  ypf::NameConverter names;
  if (!raw_names && !open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  int fd = -1;
  int status = STATUS_SUCCESS;
  if (!open_operand(archive_path, &fd, &status)) return status;
  ypf::PlannedArchive planned;
  ypf::Failure failure;
  if (!ypf::open_and_plan(fd, archive_path.c_str(), style, &names, &planned, &failure)) {
    return report_failure(failure, path);
  }
  // A record that cannot be walked leaves the listing without its end: nothing
  // is printed of a table that may not be one at all.
  if (!planned.walked) return report_failure(planned.problems.back(), path);
  const std::vector<ypf::PlannedEntry>& entries = planned.entries;

  MemberSelection selection = make_selection(members, excludes, indexes);
  // Of the listed entries; data that entries share is counted for each.
  uint64_t listed = 0;
  uint64_t unpacked = 0;
  uint64_t stored = 0;
  auto count = [&](const ypf::ArchiveEntry& entry) {
    ++listed;
    unpacked += entry.unpacked_size;
    stored += entry.stored_size;
  };
  if (json) {
    // The document is written entry by entry, laid out as one dump of it would be,
    // so that a long listing never needs the whole text in memory.
    print_stdout("{\n  \"entry_count\": " + std::to_string(planned.archive.header.entry_count) +
                 ",\n  \"entries\": [");
    const char* separator = "\n";
    for (const ypf::PlannedEntry& p : entries) {
      if (select_entry(&selection, p) == 0) continue;
      const ypf::ArchiveEntry entry = p.entry();
      count(entry);
      nlohmann::ordered_json item;
      item["index"] = p.index;
      item["name"] = json_name(p, style);
      item["name_hex"] = hex_bytes(entry.name, entry.name_length);
      item["size"] = entry.unpacked_size;
      item["stored_size"] = entry.stored_size;
      item["compressed"] = entry.stored_size != entry.unpacked_size;
      item["offset"] = entry.data_offset;
      // JSON text holds no raw newline inside a value, so each line of the item's
      // own dump can be indented to its place in the array.
      std::string text = separator;
      text += "    ";
      for (char ch : item.dump(2)) {
        text.push_back(ch);
        if (ch == '\n') text += "    ";
      }
      print_stdout(text);
      separator = ",\n";
    }
    print_stdout(separator[0] == ',' ? "\n  ]" : "]");
    if (total) {
      // A member of the one document, after the entries, so that it stays valid.
      nlohmann::ordered_json sums;
      sums["entries"] = listed;
      sums["size"] = unpacked;
      sums["stored_size"] = stored;
      std::string text = ",\n  \"total\": ";
      for (char ch : sums.dump(2)) {
        text.push_back(ch);
        if (ch == '\n') text += "  ";
      }
      print_stdout(text);
    }
    print_stdout("\n}\n");
  } else {
    for (const ypf::PlannedEntry& p : entries) {
      if (select_entry(&selection, p) == 0) continue;
      const ypf::ArchiveEntry entry = p.entry();
      count(entry);
      char sizes[40];
      std::snprintf(sizes, sizeof sizes, "%10u %10u %-6s ", entry.unpacked_size, entry.stored_size,
                    entry.stored_size != entry.unpacked_size ? "snappy" : "raw");
      print_stdout(sizes + shown(std::string(p.path())) + "\n");
    }
    if (total) {
      // In the columns of the entries' lines, as tar --totals and unzip -l end.
      char line[80];
      std::snprintf(line, sizeof line, "%10" PRIu64 " %10" PRIu64 " %-6s %" PRIu64 " %s\n",
                    unpacked, stored, "total", listed, listed == 1 ? "entry" : "entries");
      print_stdout(line);
    }
  }
  status = finish_stdout();
  if (status != STATUS_SUCCESS) return status;
  // Problems with names or data ranges do not stop a listing.
  return report_unmatched(selection, planned.archive.header.entry_count);
}

}  // namespace

extern const Command LIST_COMMAND = {
    "list", "l",
    "ypf list [--json] [--encoding NAME | --raw-names] [--total] [--index N]... "
    "[--exclude PATTERN]... ARCHIVE [MEMBER...]",
    HELP, run};

}  // namespace ypf_cli
