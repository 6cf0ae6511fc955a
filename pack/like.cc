#include "pack/like.h"

#include <cerrno>

#include "extract/archive.h"
#include "extract/failure.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "pack/stored_name.h"
#include "platform/file.h"

namespace ypf {

namespace {

bool template_failure(const std::string& path, const Failure& reason, PackProblem* failure) {
  *failure = template_problem(path, reason);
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
  Archive opened;
  Failure reason;
  if (!open_archive(path.c_str(), &opened, &reason) || !read_entry_table(&opened, &reason)) {
    return template_failure(path, reason, failure);
  }
  uint8_t header[HEADER_SIZE];
  size_t got = 0;
  // Read again for the bytes that the parsed header leaves out.
  if (!platform::read_at(opened.file.fd, 0, header, sizeof header, &got)) {
    return template_failure(path, archive_failure(FailureKind::READ_ARCHIVE, errno), failure);
  }
  if (got < sizeof header) {
    return template_failure(path, cut_short(FailureKind::HEADER_SHORT, got, HEADER_SIZE), failure);
  }
  archive->header = header_extra_of(header);
  archive->entries.clear();
  size_t position = 0;
  size_t backslashes = 0;
  size_t slashes = 0;
  for (uint32_t i = 0; i < opened.header.entry_count; ++i) {
    const size_t start = position;
    ArchiveEntry entry;
    if (!next_entry(opened.table.get(), opened.table_size, &position, &entry)) {
      return template_failure(path, entry_failure(FailureKind::RECORD_PAST_TABLE, i, ""), failure);
    }
    TemplateEntry item;
    item.name.assign(reinterpret_cast<const char*>(entry.name), entry.name_length);
    item.key = name_key(item.name);
    item.compressed = is_compressed(entry);
    item.extra = record_extra_of(opened.table.get() + start, entry.name_length);
    count_separators(item.name, &backslashes, &slashes);
    archive->entries.push_back(std::move(item));
  }
  archive->separator = slashes > backslashes ? '/' : '\\';
  return true;
}

}  // namespace ypf
