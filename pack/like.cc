/*
 * Opens an existing archive, plans its table and works out for which entries a file of the tree
 * can stand. read_template fills the ArchiveTemplate: it marks each entry, then builds by_file,
 * the indices sorted by directory and leaf that find_template_entry searches. The sort and the
 * search both compare through place_of and must go on agreeing. The other two functions index the
 * planned entries, so they need a template that read_template filled with success.
 */
#include "pack/like.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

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
void count_separators(const uint8_t* name, size_t n, size_t* backslashes, size_t* slashes) {
  // A second byte may have the value of a backslash: in CP932, 0x83 0x5C is one character. A lead
  // byte that ends the name only moves i past n, which ends the loop.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = name[i];
    if (is_lead_byte(b)) {
      ++i;
    } else if (b == '\\') {
      ++*backslashes;
    } else if (b == '/') {
      ++*slashes;
    }
  }
}

// A file's place as extraction walks to it: its directory and its leaf.
using FilePlace = std::pair<std::string_view, std::string_view>;

FilePlace place_of(const PlannedEntry& entry) { return {entry.directory(), entry.leaf()}; }

// "a/b/c" gives {"a/b", "c"} and "c" gives {"", "c"}. Pairs do not sort as whole paths do: "a/b"
// comes before "a-b/c" here, but after it as a string.
FilePlace place_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool read_template(const std::string& path, const PackOptions& options, ArchiveTemplate* archive,
                   PackProblem* failure) {
  archive->path = path;
  NameConverter names;
  if (!options.raw_names && !open_name_converter(options.encoding, &names)) {
    *failure = unknown_charset(options.encoding, errno);
    return false;
  }
  PlannedArchive& planned = archive->planned;
  Failure reason;
  if (!open_and_plan(-1, path.c_str(), options.raw_names ? NameStyle::RAW : NameStyle::UTF8, &names,
                     &planned, &reason, options.jobs)) {
    return template_failure(path, reason, failure);
  }
  if (!planned.walked) return template_failure(path, planned.problems.back(), failure);
  uint8_t header[HEADER_SIZE];
  size_t got = 0;
  // Read again for the bytes that the parsed header leaves out.
  if (!platform::read_at(planned.archive.file.fd, 0, header, sizeof header, &got)) {
    return template_failure(path, archive_failure(FailureKind::READ_ARCHIVE, errno), failure);
  }
  // A read can succeed with fewer bytes than asked, and header is uninitialised past got.
  if (got < sizeof header) {
    return template_failure(path, cut_short(FailureKind::HEADER_SHORT, got, HEADER_SIZE), failure);
  }
  archive->header = header_extra_of(header);
  const std::vector<PlannedEntry>& entries = planned.entries;
  archive->entries.assign(entries.size(), TemplateEntry());
  size_t backslashes = 0;
  size_t slashes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& p = entries[i];
    TemplateEntry& item = archive->entries[i];
    item.has_file = *p.leaf() != '\0';
    Failure bounds;
    // Data out of bounds is no failure yet: make_manifest reports it only for an entry it would
    // keep as it was.
    item.data_whole = entry_in_bounds(planned, p, &bounds);
    item.removed = options.remove && options.remove(p);
    count_separators(p.name, p.name_length, &backslashes, &slashes);
  }
  // A name that extraction refuses, or whose part is too long for a file, gives
  // no file that a tree could hold.
  for (const Failure& problem : planned.problems) {
    if ((problem.kind == FailureKind::REFUSED || problem.kind == FailureKind::LONG_COMPONENT) &&
        problem.index < entries.size()) {
      archive->entries[problem.index].has_file = false;
    }
  }
  std::vector<uint32_t> earlier;
  link_same_files(entries, &earlier, &planned.team);
  for (size_t i = 0; i < earlier.size(); ++i) {
    // If 9 links to 5 and 5 to 2, then 2 and 5 are shadowed and 9 alone stays findable.
    if (earlier[i] != NO_ENTRY) archive->entries[earlier[i]].shadowed = true;
  }
  archive->by_file.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TemplateEntry& item = archive->entries[i];
    if (item.has_file && !item.shadowed) archive->by_file.push_back(static_cast<uint32_t>(i));
  }
  std::sort(archive->by_file.begin(), archive->by_file.end(),
            [&](uint32_t a, uint32_t b) { return place_of(entries[a]) < place_of(entries[b]); });
  archive->separator = slashes > backslashes ? '/' : '\\';
  return true;
}

RecordExtra template_record_extra(const ArchiveTemplate& archive, uint32_t i) {
  const PlannedEntry& p = archive.planned.entries[i];
  // The name is decoded in place in its record, which begins before it.
  return record_extra_of(p.name - ENTRY_NAME, p.name_length);
}

uint32_t find_template_entry(const ArchiveTemplate& archive, std::string_view path) {
  const std::vector<PlannedEntry>& entries = archive.planned.entries;
  const FilePlace wanted = place_of(path);
  const auto at = std::lower_bound(
      archive.by_file.begin(), archive.by_file.end(), wanted,
      [&](uint32_t e, const FilePlace& place) { return place_of(entries[e]) < place; });
  // The search gives the first place not less than wanted, which may be another file: among a/b
  // and a/d, a/c lands on a/d.
  if (at == archive.by_file.end() || place_of(entries[*at]) != wanted) return NO_TEMPLATE;
  // Removed entries stay in by_file and are turned away here, so their file counts as new and
  // never falls back to an entry they shadow.
  return archive.entries[*at].removed ? NO_TEMPLATE : *at;
}

}  // namespace ypf
