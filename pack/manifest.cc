#include "pack/manifest.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "extract/archive.h"
#include "extract/failure.h"
#include "extract/plan.h"
#include "pack/stored_name.h"

namespace ypf {

namespace {

// The template entry i as it was: its name, record and stored bytes, no file.
ManifestEntry kept_as_it_was(const ArchiveTemplate& like, uint32_t i, Manifest* manifest) {
  const PlannedEntry& p = like.planned.entries[i];
  ManifestEntry entry;
  entry.size = p.unpacked_size();
  entry.template_index = i;
  entry.kept = true;
  entry.compressed = is_compressed(p.entry());
  entry.data_offset = p.data_offset();
  entry.stored_size = p.stored_size();
  entry.extra = like.entries[i].extra;
  entry.name_offset = manifest->names.size();
  entry.name_length = p.name_length;
  manifest->names.append(reinterpret_cast<const char*>(p.name), p.name_length);
  return entry;
}

}  // namespace

bool make_manifest(const PackOptions& options, const ArchiveTemplate* like, TreeFiles* files,
                   Manifest* manifest, std::vector<PackProblem>* warnings,
                   std::vector<PackProblem>* errors) {
  char separator = options.separator != 0 ? options.separator : like ? like->separator : '\\';
  NameEncoder encoder;
  if (!open_name_encoder(options.encoding, options.raw_names, separator, &encoder)) {
    errors->push_back(unknown_charset(options.encoding, errno));
    return false;
  }
  // Entries are counted in 32 bits, as the format counts them.
  if (files->files.size() > MAX_FIELD) {
    errors->push_back(too_large("the entry count", files->files.size(), MAX_FIELD));
    return false;
  }
  // The paths stay where the walk put them; its records go once the entries are made.
  manifest->paths = std::move(files->paths);
  const std::vector<TreeFile> found = std::move(files->files);
  files->files.clear();
  manifest->entries.reserve(found.size());
  std::vector<bool> matched(like != nullptr ? like->entries.size() : 0, false);
  RepackCounts& counts = manifest->counts;
  counts = RepackCounts();
  if (like != nullptr) counts.template_entries = like->entries.size();
  // Each entry's key, for the check that no two share one: key e ends at
  // key_ends[e] and starts where key e - 1 ends.
  std::string keys;
  std::vector<uint64_t> key_ends;
  key_ends.reserve(found.size());
  std::string path;
  std::string stored;
  for (const TreeFile& file : found) {
    path.assign(manifest->paths, file.path_offset, file.path_length);
    if (file.size > MAX_FIELD) {
      errors->push_back(file_too_large(path, file.size, MAX_FIELD));
      continue;
    }
    ManifestEntry entry;
    entry.size = file.size;
    entry.path_offset = file.path_offset;
    entry.path_length = file.path_length;
    const uint32_t index = like != nullptr ? find_template_entry(*like, path) : NO_TEMPLATE;
    CompressMode mode = options.compress;
    if (index != NO_TEMPLATE) {
      // The template's own bytes, which extraction writes as this path.
      const PlannedEntry& model = like->planned.entries[index];
      matched[index] = true;
      ++counts.matched;
      entry.template_index = index;
      entry.extra = like->entries[index].extra;
      stored.assign(reinterpret_cast<const char*>(model.name), model.name_length);
      if (mode == CompressMode::LIKE) {
        entry.try_stream = is_compressed(model.entry());
        entry.keep_stream = entry.try_stream;
      }
    } else {
      PackProblem problem;
      if (!store_name(&encoder, path, &stored, &problem)) {
        // With a template, a new name that reads back as another path is still
        // stored, and said; whatever extraction would refuse is not.
        std::string read;
        const bool reads_back =
            like != nullptr && problem.kind == PackProblemKind::NAME_READS_BACK &&
            output_path_for_name(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                                 &read) == nullptr;
        if (!reads_back) {
          errors->push_back(std::move(problem));
          continue;
        }
        warnings->push_back(stored_reads_back(path, problem.other));
      }
      if (like != nullptr) ++counts.added;
    }
    if (mode == CompressMode::AUTO ||
        (mode == CompressMode::LIKE && entry.template_index == NO_TEMPLATE)) {
      entry.try_stream = entry.size > 0;
    }
    entry.name_offset = manifest->names.size();
    entry.name_length = static_cast<uint8_t>(stored.size());
    manifest->names += stored;
    keys += name_key(stored);
    key_ends.push_back(keys.size());
    manifest->entries.push_back(entry);
  }
  if (like != nullptr) {
    // What the tree cannot say anything about stays as it was.
    for (uint32_t i = 0; i < like->entries.size(); ++i) {
      const TemplateEntry& item = like->entries[i];
      if (matched[i]) continue;
      const bool keep = !item.removed && (item.shadowed || options.keep_unmatched);
      if (!keep) {
        ++counts.dropped;
        continue;
      }
      if (!item.data_whole) {
        const PlannedEntry& p = like->planned.entries[i];
        errors->push_back(template_problem(
            like->path, entry_failure(FailureKind::DATA_PAST_END, p.index, display(p))));
        continue;
      }
      ++(item.shadowed ? counts.shadowed : counts.kept);
      manifest->entries.push_back(kept_as_it_was(*like, i, manifest));
    }
  }
  const std::vector<ManifestEntry>& entries = manifest->entries;
  manifest->order.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) manifest->order[i] = static_cast<uint32_t>(i);
  const Manifest& names = *manifest;
  std::sort(manifest->order.begin(), manifest->order.end(), [&](uint32_t i, uint32_t j) {
    const ManifestEntry& a = entries[i];
    const ManifestEntry& b = entries[j];
    if (a.template_index != NO_TEMPLATE || b.template_index != NO_TEMPLATE) {
      return a.template_index < b.template_index;  // NO_TEMPLATE, the largest, last
    }
    return names.name(a) < names.name(b);
  });
  if (like != nullptr) {
    // The data as the template has it, then the new files' in the table's order.
    const std::vector<PlannedEntry>& models = like->planned.entries;
    manifest->data_order = manifest->order;
    std::stable_sort(manifest->data_order.begin(), manifest->data_order.end(),
                     [&](uint32_t i, uint32_t j) {
                       const uint32_t a = entries[i].template_index;
                       const uint32_t b = entries[j].template_index;
                       if (a == NO_TEMPLATE || b == NO_TEMPLATE) return b == NO_TEMPLATE && a != b;
                       return models[a].data_offset() < models[b].data_offset();
                     });
  }
  // Each key in a table of entry + 1 (0: free), met in the archive's order, so the
  // file named second of a pair is the one reported, beside the first. The
  // template's entries kept without a file have no key: their names are the
  // template's own, shadowed ones sharing the key of what shadows them.
  auto key_of = [&](uint32_t e) {
    const uint64_t start = e == 0 ? 0 : key_ends[e - 1];
    return std::string_view(keys.data() + start, key_ends[e] - start);
  };
  size_t slots_size = 1;
  while (slots_size < 2 * entries.size()) slots_size *= 2;
  std::vector<uint32_t> slots(slots_size, 0);
  const std::hash<std::string_view> hash;
  for (uint32_t e : manifest->order) {
    if (e >= key_ends.size()) continue;
    const std::string_view key = key_of(e);
    size_t slot = hash(key) & (slots_size - 1);
    while (slots[slot] != 0 && key_of(slots[slot] - 1) != key) slot = (slot + 1) & (slots_size - 1);
    if (slots[slot] == 0) {
      slots[slot] = e + 1;
      continue;
    }
    const std::string_view first = manifest->path(entries[slots[slot] - 1]);
    const std::string_view second = manifest->path(entries[e]);
    errors->push_back(same_stored_name(std::string(second), std::string(first)));
  }
  return errors->empty();
}

bool check_limits(const std::vector<ManifestEntry>& entries, PackProblem* failure) {
  if (entries.size() > MAX_FIELD) {
    *failure = too_large("the entry count", entries.size(), MAX_FIELD);
    return false;
  }
  uint64_t table_size = 0;
  uint64_t total = HEADER_SIZE;
  bool exact = true;
  for (const ManifestEntry& entry : entries) {
    table_size += record_size(entry.name_length);
    total += entry.size;
    exact = exact && !entry.try_stream;
  }
  if (HEADER_SIZE + table_size > MAX_FIELD) {
    *failure = too_large("the entry table", table_size, MAX_FIELD);
    return false;
  }
  total += table_size;
  // A snappy stream may make the archive fit; that is known only once written.
  if (exact && total > MAX_FIELD) {
    *failure = too_large("the archive", total, MAX_FIELD);
    return false;
  }
  return true;
}

}  // namespace ypf
