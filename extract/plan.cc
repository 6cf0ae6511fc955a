#include "extract/plan.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "extract/archive_format.h"
#include "extract/names.h"

namespace ypf {

namespace {

// Converted names can grow past what a file name may hold: half-width katakana
// take one byte in CP932 and three in UTF-8.
bool has_long_component(const std::string& path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > 255) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool open_archive(const char* path, Archive* archive, Failure* failure) {
  archive->file.fd = platform::open_for_reading(path);
  if (archive->file.fd < 0) {
    *failure = archive_failure(FailureKind::OPEN_ARCHIVE, errno);
    return false;
  }
  if (!platform::file_size(archive->file.fd, &archive->size)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  uint8_t header_bytes[HEADER_SIZE];
  size_t got = 0;
  if (!platform::read_at(archive->file.fd, 0, header_bytes, HEADER_SIZE, &got)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  if (got != HEADER_SIZE) {
    *failure = cut_short(FailureKind::HEADER_SHORT, got, HEADER_SIZE);
    return false;
  }
  archive->header = parse_header(header_bytes);
  return true;
}

bool read_entry_table(Archive* archive, Failure* failure) {
  if (archive->header.entry_count == 0) return true;
  // The table is allocated only once the file is known to hold it.
  const uint64_t available = archive->size > HEADER_SIZE ? archive->size - HEADER_SIZE : 0;
  const uint32_t table_size = archive->header.entry_table_size;
  if (table_size > available) {
    *failure = cut_short(FailureKind::TABLE_SHORT, available, table_size);
    return false;
  }
  archive->table.reset(new uint8_t[table_size]);
  size_t got = 0;
  if (!platform::read_at(archive->file.fd, HEADER_SIZE, archive->table.get(), table_size, &got)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  if (got != table_size) {
    *failure = cut_short(FailureKind::TABLE_SHORT, got, table_size);
    return false;
  }
  archive->table_size = table_size;
  return true;
}

std::string stored_display(const ArchiveEntry& entry) {
  const char* name = reinterpret_cast<const char*>(entry.name);
  return escape_for_message(name, strnlen(name, entry.name_length));
}

const char* plan_name(NameStyle style, PlannedEntry* planned) {
  const ArchiveEntry& entry = planned->entry;
  const char* refusal = output_path_for_name(entry.name, entry.name_length, &planned->path);
  planned->converted = true;
  if (style == NameStyle::UTF8) {
    std::string converted;
    planned->converted =
        utf8_path_for_name(entry.name, entry.name_length, planned->path, &converted);
    if (planned->converted) planned->path = std::move(converted);
  }
  split_path(planned->path, &planned->directory, &planned->leaf);
  return refusal;
}

bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  std::vector<Failure>* problems) {
  assert(!archive->walked && "the entry table can be walked only once");
  archive->walked = true;
  entries->clear();
  // Every record takes at least its fixed fields, so the table bounds the count
  // that the header claims.
  entries->reserve(
      std::min<uint64_t>(archive->header.entry_count, archive->table_size / ENTRY_FIXED_SIZE));
  size_t position = 0;
  for (uint32_t index = 0; index < archive->header.entry_count; ++index) {
    PlannedEntry planned;
    planned.index = index;
    if (!next_entry(archive->table.get(), archive->table_size, &position, &planned.entry)) {
      problems->push_back(entry_failure(FailureKind::RECORD_PAST_TABLE, index, ""));
      return false;
    }
    const char* refusal = plan_name(style, &planned);
    // Messages show the path as it is written to disk; a refused name, which has
    // none, as it is stored.
    planned.display =
        refusal != nullptr ? stored_display(planned.entry) : escape_for_message(planned.path);
    if (refusal != nullptr) {
      problems->push_back(ypf::refusal(index, planned.display, refusal));
    } else if (has_long_component(planned.path)) {
      problems->push_back(entry_failure(FailureKind::LONG_COMPONENT, index, planned.display));
    } else if (!stored_data_in_bounds(planned.entry, archive->size)) {
      problems->push_back(entry_failure(FailureKind::DATA_PAST_END, index, planned.display));
    }
    entries->push_back(std::move(planned));
  }
  return true;
}

void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems) {
  // Each path by its components as the file system walks them, so that "a//b" and
  // "a/b" are one path; the last entry of a path stands for it.
  std::map<std::string, uint32_t> directories;  // path -> an entry that needs it as a directory
  std::vector<std::string> walked(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& e = entries[i];
    if (e.path.empty()) {
      problems->push_back(entry_failure(FailureKind::EMPTY_NAME, e.index, e.display));
      continue;
    }
    if (e.leaf.empty()) {
      problems->push_back(entry_failure(FailureKind::DIRECTORY_NAME, e.index, e.display));
      continue;
    }
    if (has_long_component(e.path)) continue;  // the walk reported it
    walked[i] = e.directory.empty() ? e.leaf : e.directory + "/" + e.leaf;
    for (size_t slash = walked[i].find('/'); slash != std::string::npos;
         slash = walked[i].find('/', slash + 1)) {
      directories.emplace(walked[i].substr(0, slash), e.index);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (walked[i].empty()) continue;
    auto clash = directories.find(walked[i]);
    if (clash != directories.end()) {
      problems->push_back(path_clash(entries[i].index, entries[i].display, clash->second));
    }
  }
}

void find_overlaps(const std::vector<PlannedEntry>& entries, std::vector<Overlap>* overlaps) {
  std::vector<size_t> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].entry.stored_size > 0) order.push_back(i);
  }
  auto start = [&](size_t i) { return uint64_t{entries[i].entry.data_offset}; };
  auto end = [&](size_t i) { return start(i) + entries[i].entry.stored_size; };
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return start(a) != start(b) ? start(a) < start(b) : a < b; });
  // One sweep in the order of the data: each range is compared with the one that
  // reaches furthest of those that start before it.
  size_t furthest = SIZE_MAX;
  for (size_t i : order) {
    if (furthest != SIZE_MAX && start(i) < end(furthest)) {
      Overlap o;
      o.index = entries[i].index;
      o.other = entries[furthest].index;
      o.shared = std::min(end(i), end(furthest)) - start(i);
      overlaps->push_back(o);
    }
    if (furthest == SIZE_MAX || end(i) > end(furthest)) furthest = i;
  }
}

}  // namespace ypf
