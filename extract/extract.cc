#include "extract/extract.h"

#include <snappy.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "extract/archive_format.h"
#include "extract/entry_io.h"
#include "extract/names.h"
#include "extract/output.h"
#include "extract/workers.h"

namespace ypf {

namespace {

std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format_line(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string line;
  if (n < 0) {
    line = "(message could not be formatted)\n";
  } else if (static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return line;
}

Failure system_failure(FailureKind kind, const std::string& name, int error) {
  Failure failure;
  failure.kind = kind;
  failure.name = name;
  failure.error = error;
  return failure;
}

// The entry's name as tarnvole's messages show it: the stored bytes up to the first
// zero byte, like the path, with control bytes escaped.
std::string raw_display(const ArchiveEntry& entry) {
  const char* name = reinterpret_cast<const char*>(entry.name);
  return escape_for_message(name, strnlen(name, entry.name_length));
}

// A large buffer is filled by one read or one decompression just after it is
// allocated, so each of its pages faults in once; huge pages make that several
// times cheaper.
constexpr size_t HUGE_PAGES_FROM = size_t{8} << 20;

std::unique_ptr<uint8_t[]> entry_buffer(size_t n) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[n]);
  if (n >= HUGE_PAGES_FROM) platform::advise_huge_pages(buffer.get(), n);
  return buffer;
}

bool read_stored(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                 const std::string& display, std::unique_ptr<uint8_t[]>* stored, Failure* failure) {
  if (!stored_data_in_bounds(entry, archive.size)) {
    *failure = entry_failure(FailureKind::DATA_PAST_END, index, display);
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer = entry_buffer(entry.stored_size);
  size_t got = 0;
  if (!platform::read_at(archive.file.fd, entry.data_offset, buffer.get(), entry.stored_size,
                         &got)) {
    *failure = system_failure(FailureKind::READ_ARCHIVE, "", errno);
    return false;
  }
  if (got != entry.stored_size) {
    // The file shrank since its size was taken.
    *failure = entry_failure(FailureKind::DATA_PAST_END, index, display);
    return false;
  }
  *stored = std::move(buffer);
  return true;
}

bool write_file(OutputTree* tree, const std::string& path, const std::string& display,
                uint32_t index, const uint8_t* data, uint32_t size, Failure* failure) {
  int fd = -1;
  int error = 0;
  switch (open_output_file(tree, path, &fd, &error)) {
    case OutputStatus::OK:
      break;
    case OutputStatus::SYMLINK_IN_PATH:
      *failure = entry_failure(FailureKind::LINK_IN_PATH, index, display);
      return false;
    case OutputStatus::NOT_FRESH:  // only when a fresh file is asked for
    case OutputStatus::FAILED:
      *failure = system_failure(FailureKind::OPEN_OUTPUT, display, error);
      failure->index = index;
      return false;
  }
  platform::FileHandle out(fd);
  if (!platform::write_all(out.fd, data, size) || !platform::close_file(out.release())) {
    *failure = system_failure(FailureKind::WRITE_OUTPUT, display, errno);
    failure->index = index;
    return false;
  }
  return true;
}

// Makes the output directory that the user named, with its parents, as mkdir -p
// does; what already stands there is used as it is.
bool open_output_directory(const char* directory, platform::FileHandle* root, Failure* failure) {
  if (directory == nullptr) directory = ".";
  root->fd = platform::open_directory(directory);
  if (root->fd >= 0) return true;
  int error = errno;
  if (error == ENOENT) {
    std::string path = directory;
    int made_error = 0;
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '/') continue;
      std::string prefix = path.substr(0, i);
      if (!platform::make_directory(prefix.c_str()) && errno != EEXIST) {
        made_error = errno;
        break;
      }
    }
    root->fd = platform::open_directory(directory);
    if (root->fd >= 0) return true;
    // The reason a directory on the way could not be made, if one could not.
    error = made_error != 0 ? made_error : errno;
  }
  *failure = system_failure(FailureKind::OPEN_DIRECTORY,
                            escape_for_message(directory, std::strlen(directory)), error);
  return false;
}

// tarnvole's loop: each entry's record, name and data are checked as it is
// reached, so what the entries before a damaged one wrote stays written.
bool extract_as_reached(Archive* archive, int root, Failure* failure) {
  OutputTree tree(root);
  size_t position = 0;
  std::string path;
  for (uint32_t index = 0; index < archive->header.entry_count; ++index) {
    ArchiveEntry entry;
    if (!next_entry(archive->table.get(), archive->table_size, &position, &entry)) {
      *failure = entry_failure(FailureKind::RECORD_PAST_TABLE, index, "");
      return false;
    }
    const std::string display = raw_display(entry);
    if (const char* refusal = output_path_for_name(entry.name, entry.name_length, &path)) {
      *failure = entry_failure(FailureKind::REFUSED, index, display);
      failure->reason = refusal;
      return false;
    }
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    if (!load_entry(*archive, entry, index, display, &data, &size, failure)) return false;
    if (!write_file(&tree, path, display, index, data.get(), size, failure)) return false;
  }
  return true;
}

// ypf's loop: the whole table is walked first, so that a damaged table, an escaping
// name or a data range past the end stops the run with nothing written, not even
// the output directory; streams are checked as their entries are reached.
bool extract_planned(const ExtractOptions& options, Archive* archive, Failure* failure) {
  std::vector<PlannedEntry> entries;
  if (!plan_entries(archive, options.names, &entries, failure)) return false;
  std::vector<bool> chosen(entries.size(), true);
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (options.selected) chosen[i] = options.selected(entries[i]);
    if (!chosen[i]) continue;
    ++files;
    bytes += entries[i].entry.unpacked_size;
  }
  if (options.planned) options.planned(files, bytes);
  // Nothing to write: not even the output directory is made.
  if (files == 0) return true;

  std::vector<PlannedEntry> selected;
  selected.reserve(files);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (chosen[i]) selected.push_back(std::move(entries[i]));
  }
  platform::FileHandle root;
  if (!open_output_directory(options.directory, &root, failure)) return false;
  WorkOptions work;
  work.jobs = options.jobs == 0 ? default_jobs() : options.jobs;
  work.written = options.written;
  work.unconverted = options.unconverted;
  return extract_entries(*archive, selected, root.fd, work, failure);
}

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

std::string describe_failure(const Failure& f, const char* archive_path) {
  const std::string archive = escape_for_message(archive_path, std::strlen(archive_path));
  const char* a = archive.c_str();
  const char* name = f.name.c_str();
  const char* reason = f.error != 0 ? platform::error_text(f.error) : "";
  switch (f.kind) {
    case FailureKind::NONE:
      return "";
    case FailureKind::OPEN_ARCHIVE:
      return format_line("Could not open %s (%s)\n", a, reason);
    case FailureKind::READ_ARCHIVE:
      return format_line("Could not read %s (%s)\n", a, reason);
    case FailureKind::HEADER_SHORT:
      return format_line("%s: archive header cut short (%" PRIu64 " of %" PRIu64 " bytes)\n", a,
                         f.got, f.expected);
    case FailureKind::TABLE_SHORT:
      return format_line("%s: entry table cut short (%" PRIu64 " of %" PRIu64 " bytes)\n", a, f.got,
                         f.expected);
    case FailureKind::RECORD_PAST_TABLE:
      return format_line("%s: entry %u: record runs past the entry table\n", a, f.index);
    case FailureKind::DATA_PAST_END:
      return format_line("%s: entry %u (%s): stored data runs past the end of the archive\n", a,
                         f.index, name);
    case FailureKind::INVALID_STREAM:
      return format_line("%s: entry %u (%s): invalid snappy stream\n", a, f.index, name);
    case FailureKind::WRONG_LENGTH:
      return format_line("%s: entry %u (%s): snappy stream declares %" PRIu64 " bytes, not %" PRIu64
                         "\n",
                         a, f.index, name, f.got, f.expected);
    case FailureKind::REFUSED:
      return format_line("Refusing to write %s (%s)\n", name, f.reason);
    case FailureKind::LINK_IN_PATH:
      return format_line("Refusing to write %s (symbolic link in path)\n", name);
    case FailureKind::EMPTY_NAME:
      return format_line("%s: entry %u: empty name\n", a, f.index);
    case FailureKind::DIRECTORY_NAME:
      return format_line("%s: entry %u (%s): name is a directory, not a file\n", a, f.index, name);
    case FailureKind::PATH_CLASH:
      return format_line(
          "%s: entry %u (%s): a file in one entry and a directory in the other "
          "(entry %u)\n",
          a, f.index, name, f.other_index);
    case FailureKind::LONG_COMPONENT:
      return format_line("%s: entry %u (%s): a part of the name is longer than 255 bytes\n", a,
                         f.index, name);
    case FailureKind::OPEN_DIRECTORY:
    case FailureKind::OPEN_OUTPUT:
      return format_line("Could not open %s (%s)\n", name, reason);
    case FailureKind::WRITE_OUTPUT:
      return format_line("Could not write %s (%s)\n", name, reason);
  }
  return "";
}

std::string describe_problem(const Failure& f, const char* archive_path) {
  if (f.kind != FailureKind::REFUSED) return describe_failure(f, archive_path);
  const std::string archive = escape_for_message(archive_path, std::strlen(archive_path));
  return format_line("%s: entry %u (%s): would be refused (%s)\n", archive.c_str(), f.index,
                     f.name.c_str(), f.reason);
}

bool is_damage(FailureKind kind) {
  switch (kind) {
    case FailureKind::HEADER_SHORT:
    case FailureKind::TABLE_SHORT:
    case FailureKind::RECORD_PAST_TABLE:
    case FailureKind::DATA_PAST_END:
    case FailureKind::INVALID_STREAM:
    case FailureKind::WRONG_LENGTH:
    case FailureKind::REFUSED:
    case FailureKind::EMPTY_NAME:
    case FailureKind::DIRECTORY_NAME:
    case FailureKind::PATH_CLASH:
    case FailureKind::LONG_COMPONENT:
      return true;
    default:
      return false;
  }
}

bool open_archive(const char* path, Archive* archive, Failure* failure) {
  archive->file.fd = platform::open_for_reading(path);
  if (archive->file.fd < 0) {
    *failure = system_failure(FailureKind::OPEN_ARCHIVE, "", errno);
    return false;
  }
  if (!platform::file_size(archive->file.fd, &archive->size)) {
    *failure = system_failure(FailureKind::READ_ARCHIVE, "", errno);
    return false;
  }
  uint8_t header_bytes[HEADER_SIZE];
  size_t got = 0;
  if (!platform::read_at(archive->file.fd, 0, header_bytes, HEADER_SIZE, &got)) {
    *failure = system_failure(FailureKind::READ_ARCHIVE, "", errno);
    return false;
  }
  if (got != HEADER_SIZE) {
    failure->kind = FailureKind::HEADER_SHORT;
    failure->got = got;
    failure->expected = HEADER_SIZE;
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
    failure->kind = FailureKind::TABLE_SHORT;
    failure->got = available;
    failure->expected = table_size;
    return false;
  }
  archive->table.reset(new uint8_t[table_size]);
  size_t got = 0;
  if (!platform::read_at(archive->file.fd, HEADER_SIZE, archive->table.get(), table_size, &got)) {
    *failure = system_failure(FailureKind::READ_ARCHIVE, "", errno);
    return false;
  }
  if (got != table_size) {
    failure->kind = FailureKind::TABLE_SHORT;
    failure->got = got;
    failure->expected = table_size;
    return false;
  }
  archive->table_size = table_size;
  return true;
}

bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  Failure* failure, std::vector<Failure>* problems) {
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
      *failure = entry_failure(FailureKind::RECORD_PAST_TABLE, index, "");
      if (problems != nullptr) problems->push_back(*failure);
      return false;
    }
    const ArchiveEntry& entry = planned.entry;
    const char* refusal = output_path_for_name(entry.name, entry.name_length, &planned.path);
    if (style == NameStyle::UTF8) {
      std::string converted;
      planned.converted =
          utf8_path_for_name(entry.name, entry.name_length, planned.path, &converted);
      if (planned.converted) planned.path = std::move(converted);
    }
    // Messages show the path as it is written to disk; a refused name, which has
    // none, as it is stored.
    planned.display = refusal != nullptr ? raw_display(entry) : escape_for_message(planned.path);
    Failure found;
    if (refusal != nullptr) {
      found = entry_failure(FailureKind::REFUSED, index, planned.display);
      found.reason = refusal;
    } else if (has_long_component(planned.path)) {
      found = entry_failure(FailureKind::LONG_COMPONENT, index, planned.display);
    } else if (!stored_data_in_bounds(entry, archive->size)) {
      found = entry_failure(FailureKind::DATA_PAST_END, index, planned.display);
    }
    if (found.kind != FailureKind::NONE) {
      if (problems == nullptr) {
        *failure = found;
        return false;
      }
      problems->push_back(found);
    }
    entries->push_back(std::move(planned));
  }
  return true;
}

void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems) {
  // Each path by its components as the file system walks them, so that "a//b" and
  // "a/b" are one path; the last entry of a path stands for it.
  std::map<std::string, uint32_t> files;        // path -> an entry whose file it is
  std::map<std::string, uint32_t> directories;  // path -> an entry that needs it as a directory
  std::vector<std::string> normalized(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& e = entries[i];
    if (e.path.empty()) {
      problems->push_back(entry_failure(FailureKind::EMPTY_NAME, e.index, e.display));
      continue;
    }
    const size_t slash = e.path.rfind('/');
    const bool last_is_dot =
        e.path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, ".") == 0;
    if (e.path.back() == '/' || last_is_dot) {
      problems->push_back(entry_failure(FailureKind::DIRECTORY_NAME, e.index, e.display));
      continue;
    }
    if (has_long_component(e.path)) continue;  // the walk reported it
    normalized[i] = walked_path(e.path);
    files.emplace(normalized[i], e.index);
    for (size_t slash = normalized[i].find('/'); slash != std::string::npos;
         slash = normalized[i].find('/', slash + 1)) {
      directories.emplace(normalized[i].substr(0, slash), e.index);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (normalized[i].empty()) continue;
    auto clash = directories.find(normalized[i]);
    if (clash != directories.end()) {
      Failure f = entry_failure(FailureKind::PATH_CLASH, entries[i].index, entries[i].display);
      f.other_index = clash->second;
      problems->push_back(f);
    }
  }
}

bool load_entry(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                const std::string& display, std::unique_ptr<uint8_t[]>* data, uint32_t* size,
                Failure* failure) {
  std::unique_ptr<uint8_t[]> stored;
  if (!read_stored(archive, entry, index, display, &stored, failure)) return false;
  if (!is_compressed(entry)) {
    *data = std::move(stored);
    *size = entry.stored_size;
    return true;
  }
  std::unique_ptr<uint8_t[]> unpacked;
  uint64_t declared = 0;
  UnpackStatus status =
      unpack_entry(stored.get(), entry.stored_size, entry.unpacked_size, &unpacked, &declared);
  if (!stream_failure(status, declared, entry, index, display, failure)) return false;
  *data = std::move(unpacked);
  *size = entry.unpacked_size;
  return true;
}

bool verify_entry(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                  const std::string& display, Failure* failure) {
  std::unique_ptr<uint8_t[]> stored;
  if (!read_stored(archive, entry, index, display, &stored, failure)) return false;
  if (!is_compressed(entry)) return true;
  uint64_t declared = 0;
  UnpackStatus status =
      check_stream(stored.get(), entry.stored_size, entry.unpacked_size, &declared);
  return stream_failure(status, declared, entry, index, display, failure);
}

bool extract_archive(const ExtractOptions& options, Failure* failure) {
  Archive archive;
  if (!open_archive(options.archive_path, &archive, failure)) return false;
  if (!options.check_first && archive.header.entry_count == 0) return true;
  if (!read_entry_table(&archive, failure)) return false;
  if (options.check_first) return extract_planned(options, &archive, failure);
  platform::FileHandle root;
  if (!open_output_directory(options.directory, &root, failure)) return false;
  return extract_as_reached(&archive, root.fd, failure);
}

}  // namespace ypf
