#include "extract/planned_archive.h"

#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "extract/entry_io.h"

namespace ypf {

bool open_and_plan(int fd, const char* path, NameStyle style, NameConverter* names,
                   PlannedArchive* planned, Failure* failure, unsigned jobs) {
  const bool opened = fd >= 0 ? open_archive_fd(fd, &planned->archive, failure)
                              : open_archive(path, &planned->archive, failure);
  if (!opened) return false;
  // A table large enough is planned on a team that starts while it is read.
  const uint32_t count = planned->archive.header.entry_count;
  const unsigned team_size = jobs != 0 ? jobs : resolve_jobs(0);
  start_team(&planned->team, count >= PLAN_ON_TEAM_FROM ? team_size : 1);
  if (!read_entry_table(&planned->archive, failure, &planned->team)) return false;
  planned->walked = plan_entries(&planned->archive, style, &planned->entries, &planned->problems,
                                 names, &planned->team);
  return true;
}

bool check_arriving_header(const uint8_t* bytes, ArchiveHeader* header, Failure* failure) {
  *header = parse_header(bytes);
  if (header_is_possible(*header)) return true;
  *failure = impossible_header(header->entry_count, header->entry_table_size);
  return false;
}

bool arriving_table_walks(const uint8_t* table, size_t table_size, uint32_t count) {
  return records_fit(table, table_size, count);
}

bool reread_archive_size(PlannedArchive* planned, Failure* failure) {
  if (platform::file_size(planned->archive.file.fd, &planned->archive.size)) return true;
  *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
  return false;
}

void mark_last_of_each_file(PlannedArchive* planned, const std::vector<bool>& candidate,
                            std::vector<bool>* last) {
  const std::vector<PlannedEntry>& entries = planned->entries;
  const size_t n = entries.size();
  last->assign(n, false);
  std::vector<uint32_t> earlier;
  link_same_files(entries, &earlier, &planned->team);
  // The entries of one file are one chain of links, and the chain's first entry
  // stands for the file: its place holds the last candidate of the file so far.
  std::vector<uint32_t> first(earlier.empty() ? 0 : n);
  std::vector<uint32_t> last_of_file(n, NO_ENTRY);
  // An entry that names no file has no links; its path stands for it.
  std::unordered_map<std::string_view, uint32_t> last_of_path;
  for (size_t i = 0; i < n; ++i) {
    uint32_t file = static_cast<uint32_t>(i);
    if (!earlier.empty()) {
      if (earlier[i] != NO_ENTRY) file = first[earlier[i]];
      first[i] = file;
    }
    if (!candidate[i]) continue;
    uint32_t* place = nullptr;
    if (entries[i].file_key == 0) {
      place = &last_of_path.emplace(entries[i].path(), NO_ENTRY).first->second;
    } else {
      place = &last_of_file[file];
    }
    if (*place != NO_ENTRY) (*last)[*place] = false;
    *place = static_cast<uint32_t>(i);
    (*last)[i] = true;
  }
}

bool entry_in_bounds(const PlannedArchive& planned, const PlannedEntry& p, Failure* failure) {
  if (stored_data_in_bounds(p.entry(), planned.archive.size)) return true;
  *failure = entry_failure(FailureKind::DATA_PAST_END, p.index, display(p));
  return false;
}

bool deliver_entry(const PlannedArchive& planned, const PlannedEntry& p, const ByteSink& sink,
                   Failure* failure, bool* sink_stopped) {
  return deliver_stream(planned.archive, p, sink, failure, sink_stopped);
}

bool read_entry_into(const PlannedArchive& planned, const PlannedEntry& p, uint8_t* out,
                     Failure* failure) {
  // One piece buffer per thread, kept: a fresh one for each entry cost a mapping
  // and its page faults, entry after entry.
  thread_local ChunkBuffer chunk;
  return load_entry_into(planned.archive, p, out, &chunk, failure);
}

bool read_raw_piece(const PlannedArchive& planned, const PlannedEntry& p, uint64_t from,
                    uint8_t* out, size_t n, Failure* failure) {
  return read_raw_range(planned.archive, p, from, out, n, failure);
}

}  // namespace ypf
