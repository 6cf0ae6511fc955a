#include "extract/extract.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extract/entry_io.h"
#include "extract/names.h"
#include "extract/output.h"
#include "platform/file.h"
#include "team/team.h"

namespace ypf {

namespace {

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
  *failure = directory_failure(directory, error);
  return false;
}

bool write_file(OutputTree* tree, const PlannedEntry& p, const uint8_t* data, uint32_t size,
                Failure* failure) {
  platform::FileHandle out;
  if (!open_entry_file(tree, p, &out, failure)) return false;
  if (!platform::write_all(out.fd, data, size)) {
    *failure = entry_failure(FailureKind::WRITE_OUTPUT, p.index, display(p), errno);
    return false;
  }
  return close_entry_file(&out, p, failure);
}

// The bytes that the entries' files take, summed in pieces on the team: on a
// table of 100,000 entries one thread took milliseconds.
uint64_t unpacked_total(const std::vector<PlannedEntry>& entries, Team* team) {
  constexpr size_t PIECE = 8192;
  const size_t pieces = (entries.size() + PIECE - 1) / PIECE;
  std::vector<uint64_t> sums(pieces, 0);
  run_pieces(team, pieces, [&](unsigned, size_t piece) {
    const size_t end = std::min(entries.size(), (piece + 1) * PIECE);
    for (size_t i = piece * PIECE; i < end; ++i) sums[piece] += entries[i].unpacked_size();
  });
  uint64_t total = 0;
  for (uint64_t sum : sums) total += sum;
  return total;
}

}  // namespace

bool extract_as_reached(const char* archive_path, const char* directory, Failure* failure) {
  Archive archive;
  if (!open_archive(archive_path, &archive, failure)) return false;
  if (archive.header.entry_count == 0) return true;
  if (!read_entry_table(&archive, failure)) return false;
  platform::FileHandle root;
  if (!open_output_directory(directory, &root, failure)) return false;

  archive.walked = true;
  OutputTree tree(root.fd);
  size_t position = 0;
  // One text for every entry in turn, so that it keeps its room.
  std::string text;
  for (uint32_t index = 0; index < archive.header.entry_count; ++index) {
    ArchiveEntry entry;
    if (!next_entry(archive.table.get(), archive.table_size, &position, &entry)) {
      *failure = entry_failure(FailureKind::RECORD_PAST_TABLE, index, "");
      return false;
    }
    PlannedEntry p;
    const char* refused = plan_name(NameStyle::RAW, entry, index, &p, &text);
    p.flags |= PlannedEntry::SHOWN_STORED;
    if (refused != nullptr) {
      *failure = refusal(index, display(p), refused);
      return false;
    }
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    if (!load_entry(archive, p, &data, &size, failure)) return false;
    if (!write_file(&tree, p, data.get(), size, failure)) return false;
  }
  return true;
}

bool extract_planned(const ExtractOptions& options, Failure* failure) {
  Archive archive;
  const bool opened = options.archive_fd >= 0
                          ? open_archive_fd(options.archive_fd, &archive, failure)
                          : open_archive(options.archive_path, &archive, failure);
  if (!opened) return false;
  // The threads start while the table is read, and plan, check and write it: no
  // more than there are entries, unless an entry may be a stream large enough
  // for its segments to be work for all of them.
  const unsigned jobs = std::max(1u, options.work.jobs);
  const uint64_t members = may_unpack_to_file(archive.size)
                               ? jobs
                               : std::min<uint64_t>(jobs, archive.header.entry_count);
  Team team;
  start_team(&team, static_cast<unsigned>(members));
  if (!read_entry_table(&archive, failure, &team)) return false;
  std::vector<PlannedEntry> entries;
  std::vector<Failure> problems;
  // A record that cannot be walked stops every run: what lies past it is unknown.
  if (!plan_entries(&archive, options.names, &entries, &problems, options.charset, &team)) {
    *failure = problems.back();
    return false;
  }
  // Without a selection every entry is chosen, and nothing is asked of each.
  std::vector<bool> chosen;
  uint64_t files = entries.size();
  uint64_t bytes = 0;
  if (options.selected) {
    chosen.assign(entries.size(), true);
    files = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      chosen[i] = options.selected(entries[i]);
      if (!chosen[i]) continue;
      ++files;
      bytes += entries[i].unpacked_size();
    }
  } else {
    bytes = unpacked_total(entries, &team);
  }
  // The first problem of a selected entry, in table order, stops the run before
  // anything is written; an entry that is not to be written cannot harm the run.
  for (const Failure& problem : problems) {
    if (chosen.empty() || chosen[problem.index]) {
      *failure = problem;
      return false;
    }
  }
  if (options.planned) options.planned(files, bytes, archive.size);
  // Nothing to write: not even the output directory is made.
  if (files == 0) return true;

  // The selected entries are kept in place, in table order, so that the plan is
  // held once.
  if (!chosen.empty()) {
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!chosen[i]) continue;
      if (kept != i) entries[kept] = entries[i];
      ++kept;
    }
    entries.resize(kept);
  }
  // A path that is a file in one entry and a directory in another cannot be
  // written whole in any order: that is the archive's fault, found before anything
  // is written.
  problems.clear();
  check_paths(entries, &problems, &team);
  for (const Failure& problem : problems) {
    if (problem.kind == FailureKind::PATH_CLASH) {
      *failure = problem;
      return false;
    }
  }
  // Which entries write one file.
  std::vector<uint32_t> same_file;
  link_same_files(entries, &same_file, &team);
  if (options.collided) {
    // Entries are in table order and PlannedEntry::index is the table's, so the
    // earlier entry is found by a search.
    std::vector<Collision> collisions;
    find_collisions(entries, same_file, &collisions);
    auto at = [&](uint32_t index) -> const PlannedEntry& {
      return *std::lower_bound(
          entries.begin(), entries.end(), index,
          [](const PlannedEntry& e, uint32_t wanted) { return e.index < wanted; });
    };
    for (const Collision& c : collisions) options.collided(at(c.index), at(c.other));
  }
  platform::FileHandle root;
  if (!open_output_directory(options.directory, &root, failure)) return false;
  return extract_entries(archive, entries, std::move(same_file), root.fd, options.work, failure,
                         &team);
}

}  // namespace ypf
