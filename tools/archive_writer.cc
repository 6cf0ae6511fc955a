/*
 * Turns entry descriptions into the bytes of a YPF archive: header, table of records, then stored
 * data. Data offsets depend on the size of the whole table, so both writers first add up the
 * record sizes from the names and only then place any data. build_archive does this in memory;
 * write_archive_file works on a file and fills in header and table last. For both, stored_bytes
 * decides what an entry's data becomes, and append_record puts an entry's overrides in place of
 * the computed fields.
 */
#include "tools/archive_writer.h"

#include <snappy.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "extract/archive_format.h"

namespace ypf {

namespace {

// The qualified call is needed: inside this unnamed namespace a plain record_size would find this
// function, not the one that takes a length.
size_t record_size(const EntrySpec& entry) { return ypf::record_size(entry.name.size()); }

void append_record(std::string* table, const EntrySpec& entry, uint32_t stored_size,
                   uint32_t data_offset) {
  RecordFields record;
  record.name = entry.name;
  // The writers check name lengths beforehand, since a length above 255 would wrap in this cast.
  // An override changes the code alone; the name is still written whole.
  record.name_length_code =
      entry.name_length_code.value_or(encode_name_length(static_cast<uint8_t>(entry.name.size())));
  record.unpacked_size = entry.unpacked_size.value_or(static_cast<uint32_t>(entry.data.size()));
  record.stored_size = entry.stored_size.value_or(stored_size);
  record.data_offset = entry.data_offset.value_or(data_offset);
  record.extra = entry.extra.value_or(default_record_extra());
  // Reaches the two-argument append_record through the type of record, by argument-dependent
  // lookup; it is not a recursive call.
  append_record(table, record);
}

std::string header_bytes(uint32_t entry_count, uint32_t entry_table_size,
                         const HeaderExtra& extra = default_header_extra()) {
  std::string header(HEADER_SIZE, '\0');
  write_header(reinterpret_cast<uint8_t*>(&header[0]), entry_count, entry_table_size, extra);
  return header;
}

}  // namespace

EntrySpec raw_entry(std::string name, std::string data) {
  EntrySpec entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

EntrySpec packed_entry(std::string name, std::string data) {
  EntrySpec entry = raw_entry(std::move(name), std::move(data));
  entry.compressed = true;
  return entry;
}

std::string stored_bytes(const EntrySpec& entry) {
  if (entry.stored) return *entry.stored;
  if (!entry.compressed) return entry.data;
  std::string packed;
  snappy::Compress(entry.data.data(), entry.data.size(), &packed);
  // Only an equal length is avoided, and a longer stream is kept: an empty entry marked compressed
  // is stored as a stream of 1 byte.
  return packed.size() == entry.data.size() ? entry.data : packed;
}

std::string build_archive(const ArchiveSpec& archive) {
  size_t table_size = 0;
  for (const EntrySpec& entry : archive.entries) {
    if (entry.name.size() > MAX_NAME_LENGTH) {
      throw std::invalid_argument("a name of " + std::to_string(entry.name.size()) +
                                  " bytes does not fit in a record");
    }
    table_size += record_size(entry);
  }

  std::string table;
  std::string data;
  for (const EntrySpec& entry : archive.entries) {
    std::string stored = stored_bytes(entry);
    // Built from real sizes, whatever the header or the records claim, so a false size in one
    // entry does not shift the others. With two one-letter names the first data lies at 32 + 2 *
    // 24 = 80.
    uint32_t offset = static_cast<uint32_t>(HEADER_SIZE + table_size + data.size());
    append_record(&table, entry, static_cast<uint32_t>(stored.size()), offset);
    data += stored;
  }
  uint32_t count = archive.entry_count.value_or(static_cast<uint32_t>(archive.entries.size()));
  uint32_t size = archive.entry_table_size.value_or(static_cast<uint32_t>(table_size));
  return header_bytes(count, size, archive.header_extra.value_or(default_header_extra())) + table +
         data;
}

bool write_archive_file(const std::string& path, const std::vector<std::string>& names,
                        const std::function<bool(size_t, EntrySpec*)>& load) {
  size_t table_size = 0;
  for (const std::string& name : names) {
    if (name.size() > MAX_NAME_LENGTH) {
      errno = ENAMETOOLONG;
      return false;
    }
    table_size += ENTRY_FIXED_SIZE + name.size();
  }

  // Every offset and size is a 32-bit field: an archive that does not fit is
  // refused rather than written with offsets that wrap.
  const uint64_t limit = UINT32_MAX;
  if (table_size > limit || names.size() > limit) {
    errno = EFBIG;
    return false;
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  // Leaves room for header and table, because a record needs the stored size, which is known only
  // once its entry is loaded.
  bool ok = std::fseek(out, static_cast<long>(HEADER_SIZE + table_size), SEEK_SET) == 0;
  std::string table;
  uint64_t offset = HEADER_SIZE + table_size;
  for (size_t i = 0; ok && i < names.size(); ++i) {
    EntrySpec entry;
    if (!load(i, &entry)) {
      ok = false;
      break;
    }
    std::string stored = stored_bytes(entry);
    // Must come before the casts below. offset has 64 bits, so it can pass the limit after one
    // entry and be caught here for the next instead of wrapping.
    if (offset > limit || stored.size() > limit || entry.data.size() > limit) {
      errno = EFBIG;
      ok = false;
      break;
    }
    append_record(&table, entry, static_cast<uint32_t>(stored.size()),
                  static_cast<uint32_t>(offset));
    ok = std::fwrite(stored.data(), 1, stored.size(), out) == stored.size();
    offset += stored.size();
  }
  std::string head =
      header_bytes(static_cast<uint32_t>(names.size()), static_cast<uint32_t>(table_size));
  ok = ok && std::fseek(out, 0, SEEK_SET) == 0 &&
       std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
       std::fwrite(table.data(), 1, table.size(), out) == table.size();
  // The first failure's reason is the one to report, not that of the clean-up.
  int reason = ok ? 0 : errno;
  // fclose flushes what is still buffered, so a full disk may show up only here.
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  // remove can set errno itself, so the saved reason is put back after it.
  if (!ok) {
    std::remove(path.c_str());
    errno = reason;
  }
  return ok;
}

// The tests rely on these five entries and their 5,780 bytes, and example_tree() repeats the
// contents, so all of them have to change together.
ArchiveSpec example_archive() {
  ArchiveSpec archive;
  archive.entries.push_back(raw_entry(
      "readme.txt", "Extracted by tarnvole.\nEvery file below came out of example.ypf.\n"));
  std::string script;
  for (int i = 0; i < 200; ++i) script += "say \"line " + std::to_string(i) + " of the script\"\n";
  // The backslash separates directories just as the slash in the next name does: this entry is
  // extracted as scripts/intro.txt.
  archive.entries.push_back(packed_entry("scripts\\intro.txt", script));
  archive.entries.push_back(raw_entry("data/levels/one.dat", std::string("\x01\x02\x03\x04", 4)));
  // "\u8868\u793a/\u753b\u9762.txt" in Shift-JIS: the first character's second
  // byte is 0x5C, which is part of the character, not a separator.
  archive.entries.push_back(
      raw_entry("\x95\x5C\x8E\xA6/\x89\xE6\x96\xCA.txt", "A name in Shift-JIS.\n"));
  archive.entries.push_back(raw_entry("empty.txt", ""));
  return archive;
}

}  // namespace ypf
