// The manifest of a new archive: every file the walk found as an entry, with its
// stored name, its template record and its choice of raw or snappy, in the
// archive's order; and the format's limits on what is known before any data is
// read. The paths and names sit in two blocks of chars, so that a tree of many
// small files costs a small record a file, not a heap block for each name.
#ifndef TARNVOLE_PACK_MANIFEST_H_
#define TARNVOLE_PACK_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/layout.h"
#include "pack/like.h"
#include "pack/options.h"
#include "pack/problem.h"
#include "pack/tree.h"

namespace ypf {

struct ManifestEntry {
  uint64_t size = 0;
  uint64_t path_offset = 0;  // in Manifest::paths, as on disk
  uint64_t name_offset = 0;  // in Manifest::names, the stored bytes
  size_t first_chunk = 0;    // in the writer's chunks
  uint32_t path_length = 0;
  uint32_t template_index = NO_TEMPLATE;
  uint32_t chunks = 0;
  // Filled in as it is written; the archive's offsets fit 32 bits once checked.
  uint32_t stored_size = 0;
  uint32_t data_offset = 0;
  uint8_t name_length = 0;
  bool try_stream = false;   // a snappy stream is made
  bool keep_stream = false;  // kept even when not smaller (--compress like)
  bool compressed = false;
  // The template entry's stored bytes are copied as they were: its data_offset
  // and stored_size say where they are in the template until it is written.
  bool kept = false;
  RecordExtra extra = default_record_extra();
  // An entry of the template alone, no file of the tree: it has no path.
  bool template_only() const { return path_length == 0; }
};

struct Manifest {
  std::string paths;                   // the walk's paths, as on disk
  std::string names;                   // the stored names
  std::vector<ManifestEntry> entries;  // in the walk's order
  std::vector<uint32_t> order;         // indices of entries, in the table's order
  // Indices of entries in the order of their data in the file, which with a
  // template follows the template's; empty: as order.
  std::vector<uint32_t> data_order;
  int kept_from = -1;          // the template, which kept entries' bytes are copied from
  std::string kept_from_path;  // its name, for messages
  RepackCounts counts;         // with a template: all but kept and changed, known later
  const std::vector<uint32_t>& data_in_order() const {
    return data_order.empty() ? order : data_order;
  }
  std::string_view path(const ManifestEntry& entry) const {
    return std::string_view(paths.data() + entry.path_offset, entry.path_length);
  }
  std::string_view name(const ManifestEntry& entry) const {
    return std::string_view(names.data() + entry.name_offset, entry.name_length);
  }
};

// Makes the manifest of the walk's files, which are taken and freed, with the
// names, charset, separator and compression that options ask for and like's
// records (null: no template). A file whose path is a template entry's file takes
// that entry's stored name, record and place; the template's entries that a later
// one shadows, and with options.keep_unmatched those no file matched, are kept as
// they were, in their places. Appends every name that cannot be stored to
// *errors, and returns whether there was none; a warning goes to *warnings.
bool make_manifest(const PackOptions& options, const ArchiveTemplate* like, TreeFiles* files,
                   Manifest* manifest, std::vector<PackProblem>* warnings,
                   std::vector<PackProblem>* errors);

// The format's limits, on what is known before any data is read: the count, the
// table, and the archive's size when every entry is stored raw.
bool check_limits(const std::vector<ManifestEntry>& entries, PackProblem* failure);

}  // namespace ypf

#endif  // TARNVOLE_PACK_MANIFEST_H_
