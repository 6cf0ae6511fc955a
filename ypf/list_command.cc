// ypf list: the entries of the table, as lines or as one JSON document. Reads the
// header and the table only, never an entry's data.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"
#include "ypf/common.h"
#include "ypf/stacked.h"
#include "ypf/terminal_text.h"

namespace ypf_cli {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_hex(std::string* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out->push_back(HEX_DIGITS[bytes[i] >> 4]);
    out->push_back(HEX_DIGITS[bytes[i] & 15]);
  }
}

// The text as a JSON string, quotes included, escaped as JSON requires and as
// nlohmann's dump escapes it: the two-letter escapes where JSON has them, any
// other control below 0x20 as \u00xx, everything else (UTF-8 included) as it is.
void append_json_string(std::string* out, std::string_view text) {
  out->push_back('"');
  size_t plain = 0;  // the first byte not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out->append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (b) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        *out += "\\u00";
        out->push_back(HEX_DIGITS[b >> 4]);
        out->push_back(HEX_DIGITS[b & 15]);
    }
  }
  out->append(text.data() + plain, text.size() - plain);
  out->push_back('"');
}

// The JSON "name": the path extract writes, or null when that path is not the
// converted name (default style) or is no UTF-8 at all (raw style).
void append_json_name(std::string* out, const ypf::PlannedEntry& planned, ypf::NameStyle style) {
  if ((style == ypf::NameStyle::UTF8 && !planned.converted()) || !is_valid_utf8(planned.path())) {
    *out += "null";
    return;
  }
  append_json_string(out, planned.path());
}

// One entry of the listing's array, laid out as a dump of the document with an
// indent of 2 lays it out, after the separator that comes before it; in a stack,
// with the archive it comes from.
void append_json_entry(std::string* out, const char* separator, const ypf::PlannedEntry& p,
                       ypf::NameStyle style, const std::string* archive) {
  const ypf::ArchiveEntry entry = p.entry();
  *out += separator;
  *out += "    {\n      ";
  if (archive != nullptr) {
    // The operand as the document's "archives" gives it.
    *out += "\"archive\": " + nlohmann::ordered_json(*archive).dump() + ",\n      ";
  }
  *out += "\"index\": ";
  *out += std::to_string(p.index);
  *out += ",\n      \"name\": ";
  append_json_name(out, p, style);
  *out += ",\n      \"name_hex\": \"";
  append_hex(out, entry.name, entry.name_length);
  *out += "\",\n      \"size\": ";
  *out += std::to_string(entry.unpacked_size);
  *out += ",\n      \"stored_size\": ";
  *out += std::to_string(entry.stored_size);
  *out += ",\n      \"compressed\": ";
  *out += ypf::is_compressed(entry) ? "true" : "false";
  *out += ",\n      \"offset\": ";
  *out += std::to_string(entry.data_offset);
  *out += "\n    }";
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
      --stack      take every operand for an ARCHIVE, later ones over
                   earlier ones entry by entry, and list what 'ypf mount'
                   of the same archives shows: the entries that stand, in
                   the order of the archives, each line with the archive it
                   comes from before the name (with --json: "archive"), the
                   entries that extract would refuse left out with a warning
  -h, --help       show this help

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as a
shell glob. An operand that selects nothing is an error, and so is an index
past the table; an exclude that matches nothing is not. For example:
ypf list game.ypf data --exclude '*.bak'
ypf list game.ypf --index 0 --index 12
ypf list --stack base.ypf patch1.ypf patch2.ypf

Exit status: 0 success; 1 the archive is damaged or a member was not found;
2 a wrong command line or a file that could not be opened or read; 254 a fatal
fault or an allocation that failed, reported as one line.
)";

// One entry as the listing shows it, with the archive it comes from in a stack.
struct Listed {
  const ypf::PlannedEntry* planned;
  const std::string* archive;  // null outside a stack
};

// What both listings share once their entries are known: the lines or the
// document, the total, and the operands that selected nothing.
struct Listing {
  bool json = false;
  bool total = false;
  ypf::NameStyle style = ypf::NameStyle::UTF8;
  uint64_t entry_count = 0;                  // the document's "entry_count"
  const std::vector<std::string>* archives;  // a stack's, for "archives"; else null
  size_t archive_width = 0;                  // of the archives' column in a stack
};

void print_listing(const Listing& listing, MemberSelection* selection,
                   const std::function<bool(size_t, Listed*)>& next) {
  // Of the listed entries; data that entries share is counted for each.
  uint64_t listed = 0;
  uint64_t unpacked = 0;
  uint64_t stored = 0;
  auto count = [&](const ypf::ArchiveEntry& entry) {
    ++listed;
    unpacked += entry.unpacked_size;
    stored += entry.stored_size;
  };
  Listed item_of;
  if (listing.json) {
    // The document is written entry by entry, laid out as one dump of it would be,
    // so that a long listing never needs the whole text in memory.
    std::string head = "{\n";
    if (listing.archives != nullptr) {
      nlohmann::ordered_json archives = *listing.archives;
      head += "  \"archives\": " + archives.dump() + ",\n";
    }
    print_stdout(head + "  \"entry_count\": " + std::to_string(listing.entry_count) +
                 ",\n  \"entries\": [");
    const char* separator = "\n";
    // Entries are gathered into pieces of about this size, each written at once.
    constexpr size_t PIECE = size_t{64} << 10;
    std::string text;
    text.reserve(PIECE + 1024);
    for (size_t i = 0; next(i, &item_of); ++i) {
      const ypf::PlannedEntry& p = *item_of.planned;
      if (select_entry(selection, p) == 0) continue;
      count(p.entry());
      append_json_entry(&text, separator, p, listing.style, item_of.archive);
      separator = ",\n";
      if (text.size() >= PIECE) {
        print_stdout(text);
        text.clear();
      }
    }
    print_stdout(text);
    print_stdout(separator[0] == ',' ? "\n  ]" : "]");
    if (listing.total) {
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
    for (size_t i = 0; next(i, &item_of); ++i) {
      const ypf::PlannedEntry& p = *item_of.planned;
      if (select_entry(selection, p) == 0) continue;
      const ypf::ArchiveEntry entry = p.entry();
      count(entry);
      char sizes[40];
      std::snprintf(sizes, sizeof sizes, "%10u %10u %-6s ", entry.unpacked_size, entry.stored_size,
                    entry.stored_size != entry.unpacked_size ? "snappy" : "raw");
      std::string line = sizes;
      if (item_of.archive != nullptr) {
        // The archives' column is as wide as the widest, so that the names line up.
        const std::string archive = shown(*item_of.archive);
        line += archive;
        line.append(listing.archive_width - std::min(listing.archive_width, archive.size()) + 1,
                    ' ');
      }
      print_stdout(line + shown(std::string(p.path())) + "\n");
    }
    if (listing.total) {
      // In the columns of the entries' lines, as tar --totals and unzip -l end.
      char line[80];
      std::snprintf(line, sizeof line, "%10" PRIu64 " %10" PRIu64 " %-6s %" PRIu64 " %s\n",
                    unpacked, stored, "total", listed, listed == 1 ? "entry" : "entries");
      print_stdout(line);
    }
  }
}

// ypf list --stack: the operands are all archives.
int run_stack(const Command& command, Listing listing, const std::vector<std::string>& operands,
              const std::string& charset, const std::vector<std::string>& excludes, bool indexed) {
  if (indexed) {
    print_usage_error("--index cannot be given with --stack", command.usage);
    return STATUS_TROUBLE;
  }
  ypf::NameConverter names;
  if (listing.style == ypf::NameStyle::UTF8 && !open_encoding(charset, command, &names)) {
    return STATUS_TROUBLE;
  }
  StackedArchives stacked;
  StackWarnings warnings;
  warnings.charset = listing.style == ypf::NameStyle::UTF8 ? charset : "";
  int status = STATUS_SUCCESS;
  if (!open_stack(operands, listing.style, &names, warnings, 0, &stacked, &status)) return status;
  const ypf::Stack& stack = stacked.stack;
  listing.entry_count = stack.entries.size();
  listing.archives = &stacked.labels;
  for (const std::string& label : stacked.labels) {
    listing.archive_width = std::max(listing.archive_width, shown(label).size());
  }
  MemberSelection selection = make_selection({}, excludes);
  size_t layer = 0;
  print_listing(listing, &selection, [&](size_t i, Listed* item) {
    if (i >= stack.entries.size()) return false;
    while (stack.layer_end[layer] <= i) ++layer;
    item->planned = &stack.entries[i];
    item->archive = &stacked.labels[layer];
    return true;
  });
  return finish_stdout();
}

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  bool json = false;
  bool raw_names = false;
  bool total = false;
  bool stacked = false;
  std::string archive_path;
  std::vector<std::string> members;
  app.add_flag("--json", json);
  std::string charset = "CP932";
  CLI::Option* encoding_option = add_encoding_option(&app, &charset);
  encoding_option->excludes(app.add_flag("--raw-names", raw_names));
  app.add_flag("--total", total);
  app.add_flag("--stack", stacked);
  app.add_option("ARCHIVE", archive_path)->required();
  std::vector<std::string> excludes;
  add_exclude_option(&app, &excludes);
  std::vector<uint64_t> indexes;
  add_index_option(&app, &indexes);
  add_member_operands(&app, &members);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  const ypf::NameStyle style = raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8;
  Listing listing;
  listing.json = json;
  listing.total = total;
  listing.style = style;
  listing.archives = nullptr;
  if (stacked) {
    members.insert(members.begin(), archive_path);
    return run_stack(command, listing, members, charset, excludes, !indexes.empty());
  }
  const std::string label = archive_label(archive_path);
  const char* path = label.c_str();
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
  listing.entry_count = planned.archive.header.entry_count;
  print_listing(listing, &selection, [&](size_t i, Listed* item) {
    if (i >= entries.size()) return false;
    item->planned = &entries[i];
    item->archive = nullptr;
    return true;
  });
  status = finish_stdout();
  if (status != STATUS_SUCCESS) return status;
  // Problems with names or data ranges do not stop a listing.
  return report_unmatched(selection, planned.archive.header.entry_count);
}

}  // namespace

extern const Command LIST_COMMAND = {
    "list", "l",
    "ypf list [--json] [--encoding NAME | --raw-names] [--total] [--stack] [--index N]... "
    "[--exclude PATTERN]... ARCHIVE [MEMBER...]",
    HELP, run};

}  // namespace ypf_cli
