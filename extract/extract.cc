#include "extract/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "extract/archive.h"
#include "extract/directories.h"
#include "platform/file.h"

namespace ypf {

namespace {

int fail_with_errno(const char* format, const char* subject) {
  std::fprintf(stderr, format, subject, platform::error_text(errno));
  return -1;
}

// The entry's name as messages show it: up to its first zero byte, like the path.
std::string printable_name(const ArchiveEntry& entry) {
  const char* name = reinterpret_cast<const char*>(entry.name);
  return std::string(name, strnlen(name, entry.name_length));
}

// Reads, checks and if need be unpacks one entry's data. Returns -1 after
// printing why, else 0 with the file's contents in *data and their size in *size.
int load_entry(int archive, uint64_t archive_size, const char* archive_path, uint32_t index,
               const ArchiveEntry& entry, std::unique_ptr<uint8_t[]>* data, uint32_t* size) {
  if (!stored_data_in_bounds(entry, archive_size)) {
    std::fprintf(stderr, "%s: entry %u (%s): stored data runs past the end of the archive\n",
                 archive_path, index, printable_name(entry).c_str());
    return -1;
  }
  std::unique_ptr<uint8_t[]> stored(new uint8_t[entry.stored_size]);
  size_t got = 0;
  if (!platform::read_at(archive, entry.data_offset, stored.get(), entry.stored_size, &got)) {
    return fail_with_errno("Could not read %s (%s)\n", archive_path);
  }
  if (got != entry.stored_size) {
    std::fprintf(stderr, "%s: entry %u (%s): stored data runs past the end of the archive\n",
                 archive_path, index, printable_name(entry).c_str());
    return -1;
  }
  if (!is_compressed(entry)) {
    *data = std::move(stored);
    *size = entry.stored_size;
    return 0;
  }

  std::unique_ptr<uint8_t[]> unpacked;
  uint64_t declared = 0;
  switch (
      unpack_entry(stored.get(), entry.stored_size, entry.unpacked_size, &unpacked, &declared)) {
    case UnpackStatus::OK:
      break;
    case UnpackStatus::INVALID_STREAM:
      std::fprintf(stderr, "%s: entry %u (%s): invalid snappy stream\n", archive_path, index,
                   printable_name(entry).c_str());
      return -1;
    case UnpackStatus::WRONG_LENGTH:
      std::fprintf(stderr, "%s: entry %u (%s): snappy stream declares %llu bytes, not %u\n",
                   archive_path, index, printable_name(entry).c_str(),
                   static_cast<unsigned long long>(declared), entry.unpacked_size);
      return -1;
  }
  *data = std::move(unpacked);
  *size = entry.unpacked_size;
  return 0;
}

int write_entry(const std::string& path, const std::string& name, const uint8_t* data,
                uint32_t size) {
  platform::FileHandle out(platform::create_for_writing(path.c_str()));
  if (out.fd < 0) return fail_with_errno("Could not open %s (%s)\n", name.c_str());
  if (!platform::write_all(out.fd, data, size)) {
    return fail_with_errno("Could not write %s (%s)\n", name.c_str());
  }
  if (!platform::close_file(out.release())) {
    return fail_with_errno("Could not write %s (%s)\n", name.c_str());
  }
  return 0;
}

}  // namespace

int extract_archive(const char* archive_path) {
  platform::FileHandle archive(platform::open_for_reading(archive_path));
  if (archive.fd < 0) return fail_with_errno("Could not open %s (%s)\n", archive_path);

  uint64_t archive_size = 0;
  if (!platform::file_size(archive.fd, &archive_size)) {
    return fail_with_errno("Could not read %s (%s)\n", archive_path);
  }
  uint8_t header_bytes[HEADER_SIZE];
  size_t got = 0;
  if (!platform::read_at(archive.fd, 0, header_bytes, HEADER_SIZE, &got)) {
    return fail_with_errno("Could not read %s (%s)\n", archive_path);
  }
  if (got != HEADER_SIZE) {
    std::fprintf(stderr, "%s: archive header cut short (%zu of %zu bytes)\n", archive_path, got,
                 HEADER_SIZE);
    return -1;
  }
  ArchiveHeader header = parse_header(header_bytes);
  if (header.entry_count == 0) return 0;

  // The table is allocated only once the file is known to hold it.
  uint64_t table_available = archive_size > HEADER_SIZE ? archive_size - HEADER_SIZE : 0;
  if (header.entry_table_size > table_available) {
    std::fprintf(stderr, "%s: entry table cut short (%llu of %u bytes)\n", archive_path,
                 static_cast<unsigned long long>(table_available), header.entry_table_size);
    return -1;
  }
  std::unique_ptr<uint8_t[]> table(new uint8_t[header.entry_table_size]);
  if (!platform::read_at(archive.fd, HEADER_SIZE, table.get(), header.entry_table_size, &got)) {
    return fail_with_errno("Could not read %s (%s)\n", archive_path);
  }
  if (got != header.entry_table_size) {
    std::fprintf(stderr, "%s: entry table cut short (%zu of %u bytes)\n", archive_path, got,
                 header.entry_table_size);
    return -1;
  }

  size_t position = 0;
  std::string made;  // the directories the last entry needed, all made
  std::string path;
  for (uint32_t index = 0; index < header.entry_count; ++index) {
    ArchiveEntry entry;
    if (!next_entry(table.get(), header.entry_table_size, &position, &entry)) {
      std::fprintf(stderr, "%s: entry %u: record runs past the entry table\n", archive_path, index);
      return -1;
    }
    std::string name = printable_name(entry);
    if (const char* refusal = output_path_for_name(entry.name, entry.name_length, &path)) {
      std::fprintf(stderr, "Refusing to write %s (%s)\n", name.c_str(), refusal);
      return -1;
    }

    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    if (load_entry(archive.fd, archive_size, archive_path, index, entry, &data, &size) != 0) {
      return -1;
    }
    make_parent_directories(path, &made);
    if (write_entry(path, name, data.get(), size) != 0) return -1;
  }
  return 0;
}

}  // namespace ypf
