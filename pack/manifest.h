// The manifest of a new archive: every file the walk found as an entry, with its
// stored name, its template record and its choice of raw or snappy, in the
// archive's order; and the format's limits on what is known before any data is
// read. The paths and names sit in two blocks of chars and the walk's records are
// filled in where they stand, so that a tree of many small files costs a small
// record a file, not a heap block for each name nor a second record.
#ifndef TARNVOLE_PACK_MANIFEST_H_
#define TARNVOLE_PACK_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/entry.h"
#include "pack/layout.h"
#include "pack/like.h"
#include "pack/options.h"
#include "pack/problem.h"
#include "pack/tree.h"

namespace ypf {

struct Manifest {
  std::string paths;                   // the walk's paths, as on disk
  std::string names;                   // the stored names
  std::vector<ManifestEntry> entries;  // in the walk's order
  std::vector<uint32_t> order;         // indices of entries, in the archive's order
  // The uninterpreted bytes of each template entry's record, by template_index;
  // empty without a template, every record then taking default_record_extra().
  std::vector<RecordExtra> template_extras;
  std::string_view path(const ManifestEntry& entry) const {
    return std::string_view(paths.data() + entry.path_offset, entry.path_length);
  }
  std::string_view name(const ManifestEntry& entry) const {
    return std::string_view(names.data() + entry.name_offset, entry.name_length);
  }
  RecordExtra extra(const ManifestEntry& entry) const {
    return entry.template_index == NO_TEMPLATE ? default_record_extra()
                                               : template_extras[entry.template_index];
  }
};

// Makes the manifest of the walk's files, which are taken and freed, with the
// names, charset, separator and compression that options ask for and like's
// records (null: no template). Appends every name that cannot be stored to
// *errors, and returns whether there was none.
bool make_manifest(const PackOptions& options, const ArchiveTemplate* like, TreeFiles* files,
                   Manifest* manifest, std::vector<PackProblem>* errors);

// The format's limits, on what is known before any data is read: the count, the
// table, and the archive's size when every entry is stored raw.
bool check_limits(const std::vector<ManifestEntry>& entries, PackProblem* failure);

}  // namespace ypf

#endif  // TARNVOLE_PACK_MANIFEST_H_
