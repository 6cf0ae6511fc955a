#include "pack/manifest.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "pack/stored_name.h"

namespace ypf {

bool make_manifest(const PackOptions& options, const ArchiveTemplate* like, TreeFiles* files,
                   Manifest* manifest, std::vector<PackProblem>* errors) {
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
  // The template's entries that have a key, by key, as indices rather than copies
  // of the keys; of those that share a key, the last in the table is the one matched.
  std::vector<uint32_t> template_by_key;
  struct ByKey {
    const std::vector<TemplateEntry>* entries;
    bool operator()(uint32_t a, uint32_t b) const { return (*entries)[a].key < (*entries)[b].key; }
    bool operator()(uint32_t a, const std::string& key) const { return (*entries)[a].key < key; }
    bool operator()(const std::string& key, uint32_t b) const { return key < (*entries)[b].key; }
  };
  const ByKey by_key = {like != nullptr ? &like->entries : nullptr};
  if (like != nullptr) {
    for (size_t i = 0; i < like->entries.size(); ++i) {
      if (!like->entries[i].key.empty()) template_by_key.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(template_by_key.begin(), template_by_key.end(), by_key);
  }
  if (like != nullptr) {
    manifest->template_extras.reserve(like->entries.size());
    for (const TemplateEntry& model : like->entries)
      manifest->template_extras.push_back(model.extra);
  }
  // The walk's records become the entries where they stand; those that cannot be
  // stored are dropped as the ones after them move up.
  manifest->paths = std::move(files->paths);
  manifest->entries = std::move(files->files);
  files->files.clear();
  std::vector<ManifestEntry>& entries = manifest->entries;
  size_t kept = 0;
  // Most names take as many bytes as their paths, or fewer.
  manifest->names.reserve(manifest->paths.size());
  std::string path;
  std::string stored;
  for (size_t i = 0; i < entries.size(); ++i) {
    ManifestEntry entry = entries[i];
    path.assign(manifest->paths, entry.path_offset, entry.path_length);
    PackProblem problem;
    if (!store_name(&encoder, path, &stored, &problem)) {
      errors->push_back(std::move(problem));
      continue;
    }
    if (entry.size > MAX_FIELD) {
      errors->push_back(file_too_large(path, entry.size, MAX_FIELD));
      continue;
    }
    const std::string key = name_key(stored);
    const std::string* name = &stored;
    CompressMode mode = options.compress;
    const auto models =
        std::equal_range(template_by_key.begin(), template_by_key.end(), key, by_key);
    if (models.first != models.second) {
      const uint32_t index = *(models.second - 1);
      const TemplateEntry& model = like->entries[index];
      entry.template_index = index;
      // The template's own bytes, which read back as the same path.
      name = &model.name;
      if (mode == CompressMode::LIKE) {
        entry.set(ManifestEntry::TRY_STREAM, model.compressed);
        entry.set(ManifestEntry::KEEP_STREAM, model.compressed);
      }
    }
    if (mode == CompressMode::AUTO ||
        (mode == CompressMode::LIKE && entry.template_index == NO_TEMPLATE)) {
      entry.set(ManifestEntry::TRY_STREAM, entry.size > 0);
    }
    // Every name is in the table, which the format measures in 32 bits.
    if (manifest->names.size() + name->size() > MAX_FIELD) {
      errors->push_back(too_large("the entry table", manifest->names.size(), MAX_FIELD));
      return false;
    }
    entry.name_offset = static_cast<uint32_t>(manifest->names.size());
    entry.name_length = static_cast<uint8_t>(name->size());
    manifest->names += *name;
    entries[kept++] = entry;
  }
  entries.resize(kept);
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
  // No two entries may share a key. Each entry's key is hashed, with its place in
  // the archive's order, in 8 bytes rather than kept; sorted, the keys of equal
  // hash are next to each other, and only those are made and compared. Of a pair,
  // the file later in the archive's order is the one reported, beside the first.
  struct Hashed {
    uint32_t hash;
    uint32_t place;
  };
  std::vector<Hashed> hashed(entries.size());
  const std::hash<std::string> hash;
  for (uint32_t place = 0; place < manifest->order.size(); ++place) {
    const std::string_view name = manifest->name(entries[manifest->order[place]]);
    const uint64_t h = hash(name_key(std::string(name)));
    hashed[place] = Hashed{static_cast<uint32_t>(h ^ (h >> 32)), place};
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
    total += entry.size;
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
