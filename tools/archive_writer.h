// Writes YPF archives for the tests, the benchmarks and the example archive, with
// the layout of pack/layout.
// Entries are given as name, data and whether to store the data snappy-packed;
// any stored field can be overridden to build a damaged archive on purpose.
#ifndef TARNVOLE_TOOLS_ARCHIVE_WRITER_H_
#define TARNVOLE_TOOLS_ARCHIVE_WRITER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/layout.h"

namespace ypf {

struct EntrySpec {
  std::string name;  // the decoded name, written encoded
  std::string data;  // the file's contents
  bool compressed = false;
  // Overrides, for damaged archives: the value written in place of the right one.
  std::optional<uint8_t> name_length_code;
  std::optional<uint32_t> unpacked_size;
  std::optional<uint32_t> stored_size;
  std::optional<uint32_t> data_offset;
  std::optional<std::string> stored;  // the stored bytes, in place of what data gives
  std::optional<RecordExtra> extra;   // the uninterpreted bytes, in place of the fixed ones
};

// An entry stored as it is, and one stored as a raw snappy stream.
EntrySpec raw_entry(std::string name, std::string data);
EntrySpec packed_entry(std::string name, std::string data);

struct ArchiveSpec {
  std::vector<EntrySpec> entries;
  std::optional<uint32_t> entry_count;
  std::optional<uint32_t> entry_table_size;
  std::optional<HeaderExtra> header_extra;  // in place of the fixed bytes
};

// The stored bytes of an entry: the data, or its raw snappy stream. A stream as
// long as the data would read back as raw data, so such data is stored raw.
std::string stored_bytes(const EntrySpec& entry);

// The whole archive: header, table, then each entry's stored bytes in order.
// Throws std::invalid_argument for a name longer than MAX_NAME_LENGTH, whose
// length would wrap; a wrong length is built with name_length_code instead.
std::string build_archive(const ArchiveSpec& archive);

// Writes an archive to a file entry by entry, holding one entry's data at a time,
// for archives too large to build in memory. The table is sized from the names;
// load(i, &entry) then gives entry i, whose name must be names[i], or returns
// false, with errno set, when it cannot read the entry's data. Returns false, with
// errno set, when a name is longer than MAX_NAME_LENGTH (ENAMETOOLONG, before the
// file is touched), when a load fails or when the file cannot be written; a file
// left unfinished is removed, so no partial archive stays behind.
bool write_archive_file(const std::string& path, const std::vector<std::string>& names,
                        const std::function<bool(size_t, EntrySpec*)>& load);

// The example archive that the build writes for a new user to try.
ArchiveSpec example_archive();

}  // namespace ypf

#endif  // TARNVOLE_TOOLS_ARCHIVE_WRITER_H_
