// Fuzzes the walk of the entry table and the checks of every entry, on an archive
// given as bytes, through the routines the extractor calls. The table and each
// entry's stored bytes sit in buffers of exactly their size, as in the extractor,
// so the sanitizers catch any access past them; the target itself aborts on a
// record that leaves its table or a path that would leave the working directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "extract/archive.h"
#include "extract/names.h"

namespace {

// Relative, free of zero bytes and without a ".." component: what may be opened.
bool stays_below(const std::string& path) {
  if (!path.empty() && path[0] == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Copies the stored bytes, which the sanitizer checks lie inside the input as
// stored_data_in_bounds said, and unpacks them when the entry is compressed.
void check_stored_data(const ypf::ArchiveEntry& entry, const uint8_t* data) {
  std::unique_ptr<uint8_t[]> stored(new uint8_t[entry.stored_size]);
  if (entry.stored_size > 0) std::memcpy(stored.get(), data + entry.data_offset, entry.stored_size);
  if (!ypf::is_compressed(entry)) return;
  std::unique_ptr<uint8_t[]> unpacked;
  uint64_t declared = 0;
  ypf::UnpackStatus status =
      ypf::unpack_entry(stored.get(), entry.stored_size, entry.unpacked_size, &unpacked, &declared);
  bool ok = status == ypf::UnpackStatus::OK;
  if (ok != (unpacked != nullptr) || (ok && declared != entry.unpacked_size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < ypf::HEADER_SIZE) return 0;
  ypf::ArchiveHeader header = ypf::parse_header(data);
  if (header.entry_table_size > size - ypf::HEADER_SIZE) return 0;  // refused before the walk
  const size_t table_size = header.entry_table_size;
  std::unique_ptr<uint8_t[]> table(new uint8_t[table_size]);
  if (table_size > 0) std::memcpy(table.get(), data + ypf::HEADER_SIZE, table_size);

  size_t position = 0;
  std::string path;
  for (uint32_t index = 0; index < header.entry_count; ++index) {
    const size_t start = position;
    ypf::ArchiveEntry entry;
    if (!ypf::next_entry(table.get(), table_size, &position, &entry)) {
      if (position != start) std::abort();  // a refused record must leave the walk where it was
      break;
    }
    if (position != start + ypf::ENTRY_FIXED_SIZE + entry.name_length || position > table_size ||
        entry.name != table.get() + start + ypf::ENTRY_NAME) {
      std::abort();
    }
    if (ypf::output_path_for_name(entry.name, entry.name_length, &path) == nullptr &&
        !stays_below(path)) {
      std::abort();
    }
    if (ypf::stored_data_in_bounds(entry, size)) check_stored_data(entry, data);
  }
  return 0;
}
