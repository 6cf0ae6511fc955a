// The manifest of a new archive: every file the walk found as an entry, with its
// stored name, its template record and its choice of raw or snappy, in the
// archive's order, and with a template the entries it keeps as they were; and the format's limits
// on what is known before any data is read. The paths and names sit in two blocks of chars and the
// walk's records are filled in where they stand, so that a tree of many small files costs a small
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
  std::string names;                   // the stored names of the files no template entry gives
  std::vector<ManifestEntry> entries;  // in the walk's order
  std::vector<uint32_t> order;         // indices of entries, in the table's order
  // Indices of entries in the order of their data in the file, which with a
  // template follows the template's; empty: as order.
  std::vector<uint32_t> data_order;
  // The template, or null: the uninterpreted bytes of its records by
  // template_index, and the stored bytes that kept entries copy. It outlives the
  // manifest's use.
  const ArchiveTemplate* like = nullptr;
  RepackCounts counts;  // with a template: all but kept and changed, known later
  const std::vector<uint32_t>& data_in_order() const {
    return data_order.empty() ? order : data_order;
  }
  std::string_view path(const ManifestEntry& entry) const {
    return std::string_view(paths.data() + entry.path_offset, entry.path_length);
  }
  // A template entry's name is read where its plan holds it, not copied.
  std::string_view name(const ManifestEntry& entry) const {
    if (entry.template_index != NO_TEMPLATE) {
      const PlannedEntry& model = like->planned.entries[entry.template_index];
      return std::string_view(reinterpret_cast<const char*>(model.name), model.name_length);
    }
    return std::string_view(names.data() + entry.name_offset, entry.name_length);
  }
  RecordExtra extra(const ManifestEntry& entry) const {
    return entry.template_index == NO_TEMPLATE ? default_record_extra()
                                               : template_record_extra(*like, entry.template_index);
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
