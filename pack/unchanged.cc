/*
 * Marks the manifest entries whose stored bytes can be taken from the template as they are. Three
 * passes share the manifest: the first picks candidates from recorded facts alone, opening no
 * file; the second has a team unpack each candidate's template entry and compare it with the file
 * as the bytes come; the last marks those that matched. The manifest is only read while the team
 * runs, each result going to a slot of its own.
 */
#include "pack/unchanged.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "extract/archive.h"
#include "extract/planned_archive.h"
#include "pack/tree.h"
#include "platform/file.h"
#include "team/team.h"

namespace ypf {

namespace {

// The file is read in pieces of this size beside the template's bytes.
constexpr size_t PIECE = size_t{1} << 20;

// True when the entry's file below root holds exactly what the template entry
// unpacks to, and is still the file the walk found (its stamp) before and after
// the comparison: one that changed meanwhile is left to the writer, which reads
// it and says it changed.
bool same_data(int root, const ArchiveTemplate& like, const PlannedEntry& model,
               const Manifest& manifest, const ManifestEntry& entry, DirectoryCache* cache,
               std::vector<uint8_t>* buffer) {
  platform::FileHandle file(open_tree_file(root, manifest.path(entry), cache));
  platform::FileInfo info;
  if (file.fd < 0 || !platform::file_info(file.fd, &info) ||
      info.kind != platform::FileKind::REGULAR || file_stamp(info) != entry.stamp ||
      info.size != model.unpacked_size()) {
    return false;
  }
  uint64_t offset = 0;
  bool same = true;
  // Compares each run of unpacked bytes as it is delivered, so neither side is held whole. A run
  // of 2.5 MiB takes three reads: 1, 1 and 0.5 MiB. A short read counts as a difference.
  const ByteSink compare = [&](const uint8_t* bytes, size_t n) {
    while (n > 0) {
      const size_t piece = std::min(n, PIECE);
      buffer->resize(std::max(buffer->size(), piece));
      size_t got = 0;
      if (!platform::read_at(file.fd, offset, buffer->data(), piece, &got) || got != piece ||
          std::memcmp(buffer->data(), bytes, piece) != 0) {
        same = false;
        return false;
      }
      offset += piece;
      bytes += piece;
      n -= piece;
    }
    return true;
  };
  Failure failure;
  bool stopped = false;
  // A matching beginning is not enough: offset must have reached the file's full size.
  if (!deliver_entry(like.planned, model, compare, &failure, &stopped) || !same ||
      offset != info.size) {
    return false;
  }
  return platform::file_info(file.fd, &info) && file_stamp(info) == entry.stamp;
}

}  // namespace

void find_unchanged(int root, const ArchiveTemplate& like, unsigned jobs, Manifest* manifest) {
  const std::vector<PlannedEntry>& models = like.planned.entries;
  std::vector<uint32_t> candidates;
  for (uint32_t e = 0; e < manifest->entries.size(); ++e) {
    const ManifestEntry& entry = manifest->entries[e];
    // NO_TEMPLATE must be ruled out before the index is used below.
    if (entry.template_only() || entry.template_index == NO_TEMPLATE) continue;
    if (!like.entries[entry.template_index].data_whole) continue;
    if (models[entry.template_index].unpacked_size() != entry.size) continue;
    candidates.push_back(e);
  }
  // One char each, not vector<bool>, whose packed bits members could not set at the same time
  // without a race.
  std::vector<char> same(candidates.size(), 0);
  if (!candidates.empty()) {
    Team team;
    // With 8 jobs and 3 candidates the team is asked for 3 members; 0 jobs count as 1.
    start_team(&team,
               static_cast<unsigned>(std::min<size_t>(std::max(jobs, 1u), candidates.size())));
    std::vector<DirectoryCache> caches(team.size > 0 ? team.size : 1);
    std::vector<std::vector<uint8_t>> buffers(caches.size());
    run_pieces(&team, candidates.size(), [&](unsigned member, size_t i) {
      const ManifestEntry& entry = manifest->entries[candidates[i]];
      same[i] = same_data(root, like, models[entry.template_index], *manifest, entry,
                          &caches[member], &buffers[member]);
    });
  }
  uint64_t kept = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!same[i]) continue;
    ManifestEntry& entry = manifest->entries[candidates[i]];
    const PlannedEntry& model = models[entry.template_index];
    entry.set(ManifestEntry::KEPT, true);
    entry.set(ManifestEntry::COMPRESSED, is_compressed(model.entry()));
    // The writer copies exactly this many bytes from the template.
    entry.stored_size = model.stored_size();
    ++kept;
  }
  manifest->counts.kept += kept;
  // Includes matched files that never became candidates: 10 matched and 7 kept give 3.
  manifest->counts.changed = manifest->counts.matched - kept;
}

}  // namespace ypf
