#include "extract/plan.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "extract/archive_format.h"
#include "extract/names.h"

namespace ypf {

namespace {

// Converted names can grow past what a file name may hold: half-width katakana
// take one byte in CP932 and three in UTF-8.
bool has_long_component(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > 255) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool open_archive(const char* path, Archive* archive, Failure* failure) {
  const int fd = platform::open_for_reading(path);
  if (fd < 0) {
    *failure = archive_failure(FailureKind::OPEN_ARCHIVE, errno);
    return false;
  }
  return open_archive_fd(fd, archive, failure);
}

bool open_archive_fd(int fd, Archive* archive, Failure* failure) {
  archive->file.reset(fd);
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

const char* keep_text(TextArena* arena, const std::string& text) {
  const size_t n = text.size() + 1;
  if (n > arena->left) {
    // Blocks of 1 MiB hold several thousand paths; a longer text gets its own.
    const size_t size = std::max<size_t>(n, size_t{1} << 20);
    arena->blocks.emplace_back(new char[size]);
    arena->next = arena->blocks.back().get();
    arena->left = size;
  }
  char* kept = arena->next;
  std::memcpy(kept, text.c_str(), n);
  arena->next += n;
  arena->left -= n;
  return kept;
}

std::string stored_display(const ArchiveEntry& entry, NameEscape escape) {
  const char* name = reinterpret_cast<const char*>(entry.name);
  return escape(name, strnlen(name, entry.name_length));
}

std::string display(const PlannedEntry& planned) {
  if ((planned.flags & PlannedEntry::SHOWN_STORED) != 0) {
    const char* name = reinterpret_cast<const char*>(planned.name);
    return std::string(name, strnlen(name, planned.name_length));
  }
  return std::string(planned.path());
}

const char* plan_name(NameStyle style, const ArchiveEntry& entry, uint32_t index,
                      PlannedEntry* planned, std::string* text, NameConverter* names) {
  planned->name = entry.name;
  planned->name_length = entry.name_length;
  planned->index = index;
  planned->flags = PlannedEntry::CONVERTED;
  const char* refusal = nullptr;
  if (style != NameStyle::UTF8 ||
      !utf8_path_for_name(names != nullptr ? names : cp932_names(), entry.name, entry.name_length,
                          text, &refusal)) {
    if (style == NameStyle::UTF8) planned->flags &= static_cast<uint8_t>(~PlannedEntry::CONVERTED);
    refusal = output_path_for_name(entry.name, entry.name_length, text);
  }
  // A path is at most 4096 bytes (utf8_path_for_name), so both fit 16 bits.
  const size_t length = text->size();
  planned->directory_start = 0;
  size_t directory_length = 0;
  size_t leaf_start = 0;
  if (split_in_place(*text, &directory_length, &leaf_start)) {
    planned->directory_length = static_cast<uint16_t>(directory_length);
    planned->leaf_start = static_cast<uint16_t>(leaf_start);
    planned->text = text->c_str();
    return refusal;
  }
  std::string directory;
  std::string leaf;
  split_path(*text, &directory, &leaf);
  planned->leaf_start = static_cast<uint16_t>(length - leaf.size());
  planned->directory_length = static_cast<uint16_t>(directory.size());
  if (text->compare(0, directory.size(), directory) != 0) {
    // "a//./b/c" has the directory "a/b", which must be kept beside it.
    planned->directory_start = static_cast<uint16_t>(length + 1);
    text->push_back('\0');
    text->append(directory);
  }
  planned->text = text->c_str();
  return refusal;
}

bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  std::vector<Failure>* problems, NameConverter* names) {
  assert(!archive->walked && "the entry table can be walked only once");
  archive->walked = true;
  entries->clear();
  // Every record takes at least its fixed fields, so the table bounds the count
  // that the header claims.
  entries->reserve(
      std::min<uint64_t>(archive->header.entry_count, archive->table_size / ENTRY_FIXED_SIZE));
  size_t position = 0;
  std::string text;
  for (uint32_t index = 0; index < archive->header.entry_count; ++index) {
    ArchiveEntry entry;
    if (!next_entry(archive->table.get(), archive->table_size, &position, &entry)) {
      problems->push_back(entry_failure(FailureKind::RECORD_PAST_TABLE, index, ""));
      return false;
    }
    PlannedEntry planned;
    const char* refusal = plan_name(style, entry, index, &planned, &text, names);
    planned.text = keep_text(&archive->paths, text);
    if (refusal != nullptr) {
      problems->push_back(ypf::refusal(index, display(planned), refusal));
    } else if (has_long_component(planned.path())) {
      problems->push_back(entry_failure(FailureKind::LONG_COMPONENT, index, display(planned)));
    } else if (!stored_data_in_bounds(entry, archive->size)) {
      problems->push_back(entry_failure(FailureKind::DATA_PAST_END, index, display(planned)));
    }
    entries->push_back(planned);
  }
  return true;
}

void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems) {
  // Each path by its components as the file system walks them, so that "a//b" and
  // "a/b" are one path; the last entry of a path stands for it.
  std::unordered_map<std::string, uint32_t> directories;  // -> an entry that needs it
  std::string walked;
  // The path of a file as the walk makes it; false for the names reported here
  // or by the walk of the table.
  auto walk = [&](const PlannedEntry& e) {
    if (e.path().empty() || *e.leaf() == '\0' || has_long_component(e.path())) return false;
    walked.assign(e.directory());
    if (!walked.empty()) walked.push_back('/');
    walked.append(e.leaf());
    return true;
  };
  for (const PlannedEntry& e : entries) {
    if (e.path().empty()) {
      problems->push_back(entry_failure(FailureKind::EMPTY_NAME, e.index, display(e)));
      continue;
    }
    if (*e.leaf() == '\0') {
      problems->push_back(entry_failure(FailureKind::DIRECTORY_NAME, e.index, display(e)));
      continue;
    }
    if (!walk(e)) continue;
    for (size_t slash = walked.find('/'); slash != std::string::npos;
         slash = walked.find('/', slash + 1)) {
      directories.emplace(walked.substr(0, slash), e.index);
    }
  }
  if (directories.empty()) return;
  for (const PlannedEntry& e : entries) {
    if (!walk(e)) continue;
    auto clash = directories.find(walked);
    if (clash != directories.end()) {
      problems->push_back(path_clash(e.index, display(e), clash->second));
    }
  }
}

void find_collisions(const std::vector<PlannedEntry>& entries, std::vector<Collision>* collisions) {
  // Positions sorted by the file each path walks to, then by table order: four
  // bytes an entry, where a map of the paths would hold each path again.
  std::vector<uint32_t> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].path().empty() && *entries[i].leaf() != '\0') {
      order.push_back(static_cast<uint32_t>(i));
    }
  }
  // A leaf holds no '/', so two paths walk to one file when both parts are equal.
  // The leaf ends the path's text, so strcmp needs no length of it.
  auto compare = [&](uint32_t a, uint32_t b) {
    const int c = entries[a].directory().compare(entries[b].directory());
    return c != 0 ? c : std::strcmp(entries[a].leaf(), entries[b].leaf());
  };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  auto stored = [&](uint32_t i) {
    const char* name = reinterpret_cast<const char*>(entries[i].name);
    return std::string_view(name, strnlen(name, entries[i].name_length));
  };
  const size_t first = collisions->size();
  for (size_t k = 1; k < order.size(); ++k) {
    const uint32_t earlier = order[k - 1];
    const uint32_t later = order[k];
    if (compare(earlier, later) != 0 || stored(earlier) == stored(later)) continue;
    collisions->push_back({entries[later].index, entries[earlier].index});
  }
  std::sort(collisions->begin() + static_cast<std::ptrdiff_t>(first), collisions->end(),
            [](const Collision& a, const Collision& b) { return a.index < b.index; });
}

void find_overlaps(const std::vector<PlannedEntry>& entries, std::vector<Overlap>* overlaps) {
  std::vector<uint32_t> order;  // positions in entries, which has at most 2^32 - 1
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].stored_size() > 0) order.push_back(static_cast<uint32_t>(i));
  }
  auto start = [&](size_t i) { return uint64_t{entries[i].data_offset()}; };
  auto end = [&](size_t i) { return start(i) + entries[i].stored_size(); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return start(a) != start(b) ? start(a) < start(b) : a < b;
  });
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
