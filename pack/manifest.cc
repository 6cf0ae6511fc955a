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
  // The paths stay where the walk put them; its records go once the entries are made.
  manifest->paths = std::move(files->paths);
  const std::vector<TreeFile> found = std::move(files->files);
  files->files.clear();
  manifest->entries.reserve(found.size());
  // Each entry's key, for the check that no two share one: key e ends at
  // key_ends[e] and starts where key e - 1 ends.
  std::string keys;
  std::vector<uint64_t> key_ends;
  key_ends.reserve(found.size());
  std::string path;
  std::string stored;
  for (const TreeFile& file : found) {
    path.assign(manifest->paths, file.path_offset, file.path_length);
    PackProblem problem;
    if (!store_name(&encoder, path, &stored, &problem)) {
      errors->push_back(std::move(problem));
      continue;
    }
    if (file.size > MAX_FIELD) {
      errors->push_back(file_too_large(path, file.size, MAX_FIELD));
      continue;
    }
    ManifestEntry entry;
    entry.size = file.size;
    entry.path_offset = file.path_offset;
    entry.path_length = file.path_length;
    const std::string key = name_key(stored);
    const std::string* name = &stored;
    CompressMode mode = options.compress;
    const auto models =
        std::equal_range(template_by_key.begin(), template_by_key.end(), key, by_key);
    if (models.first != models.second) {
      const uint32_t index = *(models.second - 1);
      const TemplateEntry& model = like->entries[index];
      entry.template_index = index;
      entry.extra = model.extra;
      // The template's own bytes, which read back as the same path.
      name = &model.name;
      if (mode == CompressMode::LIKE) {
        entry.try_stream = model.compressed;
        entry.keep_stream = model.compressed;
      }
    }
    if (mode == CompressMode::AUTO ||
        (mode == CompressMode::LIKE && entry.template_index == NO_TEMPLATE)) {
      entry.try_stream = entry.size > 0;
    }
    entry.name_offset = manifest->names.size();
    entry.name_length = static_cast<uint8_t>(name->size());
    manifest->names += *name;
    keys += key;
    key_ends.push_back(keys.size());
    manifest->entries.push_back(entry);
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
  // Each key in a table of entry + 1 (0: free), met in the archive's order, so the
  // file named second of a pair is the one reported, beside the first.
  auto key_of = [&](uint32_t e) {
    const uint64_t start = e == 0 ? 0 : key_ends[e - 1];
    return std::string_view(keys.data() + start, key_ends[e] - start);
  };
  size_t slots_size = 1;
  while (slots_size < 2 * entries.size()) slots_size *= 2;
  std::vector<uint32_t> slots(slots_size, 0);
  const std::hash<std::string_view> hash;
  for (uint32_t e : manifest->order) {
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
