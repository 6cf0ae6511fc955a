// Holds the plan of a table to the one name rule: the input is a list of stored
// names, one a line, made into a table and planned by plan_entries in both
// styles, which takes most names straight into a path in one scan of its own;
// every entry must come out as plan_name plans its name alone (path, directory,
// leaf, flags and refusal), and the plan's same-file links must be those that
// comparing every two entries' directory and leaf gives. Aborts on a difference.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract/archive_format.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "pack/layout.h"
#include "tools/archive_writer.h"

namespace {

constexpr size_t MOST_NAMES = 512;

// Plans the table of bytes (an archive as build_archive writes it) in style, and
// compares each entry with plan_name's plan of it.
void check_plan(const std::string& bytes, ypf::NameStyle style, ypf::NameConverter* names) {
  ypf::Archive archive;
  archive.size = bytes.size();
  archive.header = ypf::parse_header(reinterpret_cast<const uint8_t*>(bytes.data()));
  archive.table_size = archive.header.entry_table_size;
  archive.table.reset(new uint8_t[archive.table_size]);
  std::memcpy(archive.table.get(), bytes.data() + ypf::HEADER_SIZE, archive.table_size);
  std::vector<ypf::PlannedEntry> entries;
  std::vector<ypf::Failure> problems;
  if (!ypf::plan_entries(&archive, style, &entries, &problems, names)) std::abort();
  std::vector<std::string> refused(entries.size());
  for (const ypf::Failure& f : problems) {
    if (f.kind == ypf::FailureKind::REFUSED) refused[f.index] = f.reason;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const ypf::PlannedEntry& got = entries[i];
    ypf::PlannedEntry expected;
    std::string text;
    const char* refusal =
        ypf::plan_name(style, got.entry(), static_cast<uint32_t>(i), &expected, &text, names);
    if (got.path() != expected.path() || got.directory() != expected.directory() ||
        std::strcmp(got.leaf(), expected.leaf()) != 0 || got.flags != expected.flags ||
        refused[i] != (refusal != nullptr ? refusal : "")) {
      std::abort();
    }
  }
  std::vector<uint32_t> earlier;
  ypf::link_same_files(entries, &earlier);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t last = ypf::NO_ENTRY;
    for (size_t j = 0; *entries[i].leaf() != '\0' && j < i; ++j) {
      if (entries[j].directory() == entries[i].directory() &&
          std::strcmp(entries[j].leaf(), entries[i].leaf()) == 0) {
        last = static_cast<uint32_t>(j);
      }
    }
    if ((earlier.empty() ? ypf::NO_ENTRY : earlier[i]) != last) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ypf::NameConverter cp932;
  static const bool opened = ypf::open_name_converter("CP932", &cp932);
  if (!opened) std::abort();
  ypf::ArchiveSpec spec;
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t start = 0; start <= size && spec.entries.size() < MOST_NAMES;) {
    const void* newline = std::memchr(text + start, '\n', size - start);
    const size_t end = newline != nullptr ? static_cast<const char*>(newline) - text : size;
    // A longer name cannot be stored; its first bytes stand for it.
    const size_t length = std::min<size_t>(end - start, ypf::MAX_NAME_LENGTH);
    spec.entries.push_back(ypf::raw_entry(std::string(text + start, length), ""));
    start = end + 1;
  }
  const std::string bytes = ypf::build_archive(spec);
  check_plan(bytes, ypf::NameStyle::RAW, nullptr);
  check_plan(bytes, ypf::NameStyle::UTF8, &cp932);
  return 0;
}
