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

// Every name is in the table, which the format measures in 32 bits: false with
// the error when the names would pass it.
bool names_fit(const Manifest& manifest, size_t more, std::vector<PackProblem>* errors) {
  if (manifest.names.size() + more <= MAX_FIELD) return true;
  errors->push_back(too_large("the entry table", manifest.names.size() + more, MAX_FIELD));
  return false;
}

// The template entry i as it was: its name, record and stored bytes, no file.
ManifestEntry kept_as_it_was(const ArchiveTemplate& like, uint32_t i) {
  const PlannedEntry& p = like.planned.entries[i];
  ManifestEntry entry;
  entry.size = p.unpacked_size();
  entry.template_index = i;
  entry.set(ManifestEntry::KEPT, true);
  entry.set(ManifestEntry::COMPRESSED, is_compressed(p.entry()));
  entry.stored_size = p.stored_size();
  entry.name_length = p.name_length;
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
  manifest->like = like;
  // The walk's records become the entries where they stand; those that cannot be
  // stored are dropped as the ones after them move up.
  manifest->paths = std::move(files->paths);
  manifest->entries = std::move(files->files);
  files->files.clear();
  std::vector<ManifestEntry>& entries = manifest->entries;
  std::vector<bool> matched(like != nullptr ? like->entries.size() : 0, false);
  RepackCounts& counts = manifest->counts;
  counts = RepackCounts();
  if (like != nullptr) counts.template_entries = like->entries.size();
  size_t kept = 0;
  // Most names take as many bytes as their paths, or fewer; with a template most
  // are its own.
  if (like == nullptr) manifest->names.reserve(manifest->paths.size());
  std::string path;
  std::string stored;
  for (size_t i = 0; i < entries.size(); ++i) {
    ManifestEntry entry = entries[i];
    path.assign(manifest->paths, entry.path_offset, entry.path_length);
    if (entry.size > MAX_FIELD) {
      errors->push_back(file_too_large(path, entry.size, MAX_FIELD));
      continue;
    }
    const uint32_t index = like != nullptr ? find_template_entry(*like, path) : NO_TEMPLATE;
    CompressMode mode = options.compress;
    if (index != NO_TEMPLATE) {
      // The template's own bytes, which extraction writes as this path.
      const PlannedEntry& model = like->planned.entries[index];
      matched[index] = true;
      ++counts.matched;
      entry.template_index = index;
      entry.name_length = model.name_length;
      if (mode == CompressMode::LIKE) {
        entry.set(ManifestEntry::TRY_STREAM, is_compressed(model.entry()));
        entry.set(ManifestEntry::KEEP_STREAM, is_compressed(model.entry()));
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
      entry.set(ManifestEntry::TRY_STREAM, entry.size > 0);
    }
    if (entry.template_index == NO_TEMPLATE) {
      if (!names_fit(*manifest, stored.size(), errors)) return false;
      entry.name_offset = static_cast<uint32_t>(manifest->names.size());
      entry.name_length = static_cast<uint8_t>(stored.size());
      manifest->names += stored;
    }
    entries[kept++] = entry;
  }
  entries.resize(kept);
  if (like != nullptr) {
    // What the tree cannot say anything about stays as it was.
    std::vector<uint32_t> as_they_were;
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
      as_they_were.push_back(i);
    }
    std::vector<bool>().swap(matched);
    entries.reserve(entries.size() + as_they_were.size());
    for (uint32_t i : as_they_were) entries.push_back(kept_as_it_was(*like, i));
  }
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
  // No two files may share a key. Each entry's key is hashed, with its place in
  // the archive's order, in 8 bytes rather than kept; sorted, the keys of equal
  // hash are next to each other, and only those are made and compared. Of a pair,
  // the file later in the archive's order is the one reported, beside the first.
  // The template's entries kept without a file have no key: their names are the
  // template's own, shadowed ones sharing the key of what shadows them.
  struct Hashed {
    uint32_t hash;
    uint32_t place;
  };
  std::vector<Hashed> hashed;
  hashed.reserve(kept);
  const std::hash<std::string> hash;
  for (uint32_t place = 0; place < manifest->order.size(); ++place) {
    const ManifestEntry& entry = entries[manifest->order[place]];
    if (entry.template_only()) continue;
    const uint64_t h = hash(name_key(std::string(manifest->name(entry))));
    hashed.push_back(Hashed{static_cast<uint32_t>(h ^ (h >> 32)), place});
  }
  std::sort(hashed.begin(), hashed.end(), [](const Hashed& a, const Hashed& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.place < b.place;
  });
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (later place, first place)
  for (size_t run = 0; run < hashed.size();) {
    size_t end = run + 1;
    while (end < hashed.size() && hashed[end].hash == hashed[run].hash) ++end;
    for (size_t k = run + 1; k < end; ++k) {
      const std::string key =
          name_key(std::string(manifest->name(entries[manifest->order[hashed[k].place]])));
      for (size_t j = run; j < k; ++j) {
        if (name_key(std::string(manifest->name(entries[manifest->order[hashed[j].place]]))) ==
            key) {
          pairs.emplace_back(hashed[k].place, hashed[j].place);
          break;
        }
      }
    }
    run = end;
  }
  std::vector<Hashed>().swap(hashed);
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [later, first] : pairs) {
    errors->push_back(
        same_stored_name(std::string(manifest->path(entries[manifest->order[later]])),
                         std::string(manifest->path(entries[manifest->order[first]]))));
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
    // An entry kept as it was takes its stored bytes.
    total += entry.kept() ? entry.stored_size : entry.size;
    exact = exact && !entry.try_stream();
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
