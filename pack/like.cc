#include "pack/like.h"

#include <cerrno>
#include <memory>

#include "extract/archive.h"
#include "extract/failure.h"
#include "extract/names.h"
#include "pack/stored_name.h"
#include "platform/file.h"

namespace ypf {

namespace {

bool fail(PackProblemKind kind, const std::string& path, int error, PackProblem* failure) {
  failure->kind = kind;
  failure->path = escape_for_message(path);
  failure->error = error;
  return false;
}

bool damaged(const std::string& path, const std::string& what, uint64_t figure,
             PackProblem* failure) {
  fail(PackProblemKind::DAMAGED_TEMPLATE, path, 0, failure);
  failure->other = what;
  failure->figure = figure;
  return false;
}

// Counts the separators of a stored name, the second byte of a two-byte
// character not being one.
void count_separators(const std::string& name, size_t* backslashes, size_t* slashes) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<uint8_t>(name[i]);
    if (is_lead_byte(b)) {
      ++i;
    } else if (b == '\\') {
      ++*backslashes;
    } else if (b == '/') {
      ++*slashes;
    }
  }
}

}  // namespace

bool read_template(const std::string& path, ArchiveTemplate* archive, PackProblem* failure) {
  platform::FileHandle file(platform::open_for_reading(path.c_str()));
  uint64_t size = 0;
  if (file.fd < 0 || !platform::file_size(file.fd, &size)) {
    return fail(PackProblemKind::READ_TEMPLATE, path, errno, failure);
  }
  uint8_t header[HEADER_SIZE];
  size_t got = 0;
  if (!platform::read_at(file.fd, 0, header, sizeof header, &got)) {
    return fail(PackProblemKind::READ_TEMPLATE, path, errno, failure);
  }
  if (got < sizeof header) return damaged(path, "shorter than its header", got, failure);
  const ArchiveHeader parsed = parse_header(header);
  if (parsed.entry_table_size > size - HEADER_SIZE) {
    return damaged(path, "its entry table runs past its end", size, failure);
  }
  const size_t table_size = parsed.entry_table_size;
  std::unique_ptr<uint8_t[]> table(new uint8_t[table_size + 1]);
  if (!platform::read_at(file.fd, HEADER_SIZE, table.get(), table_size, &got)) {
    return fail(PackProblemKind::READ_TEMPLATE, path, errno, failure);
  }
  if (got < table_size) return damaged(path, "its entry table runs past its end", size, failure);

  archive->header = header_extra_of(header);
  archive->entries.clear();
  size_t position = 0;
  size_t backslashes = 0;
  size_t slashes = 0;
  for (uint32_t i = 0; i < parsed.entry_count; ++i) {
    const size_t start = position;
    ArchiveEntry entry;
    if (!next_entry(table.get(), table_size, &position, &entry)) {
      return damaged(path, ("record " + std::to_string(i) + " runs past its entry table"), i,
                     failure);
    }
    TemplateEntry item;
    item.name.assign(reinterpret_cast<const char*>(entry.name), entry.name_length);
    item.key = name_key(item.name);
    item.compressed = is_compressed(entry);
    item.extra = record_extra_of(table.get() + start, entry.name_length);
    count_separators(item.name, &backslashes, &slashes);
    archive->entries.push_back(std::move(item));
  }
  archive->separator = slashes > backslashes ? '/' : '\\';
  return true;
}

}  // namespace ypf
