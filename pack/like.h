// The --like template, and the archive that update and delete rewrite: the
// uninterpreted bytes of an existing archive's header and records, its entries'
// order, and for each entry the path that `ypf extract` writes its file under in
// the same name style, so that a file of the tree is matched with the entry whose
// file it is, whatever the charset's reverse mapping would make of its name. The
// archive stays open: the data of the entries kept as they were is copied from it.
#ifndef TARNVOLE_PACK_LIKE_H_
#define TARNVOLE_PACK_LIKE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extract/planned_archive.h"
#include "pack/entry.h"
#include "pack/layout.h"
#include "pack/options.h"
#include "pack/problem.h"

namespace ypf {

// Beside its plan, 4 bytes an entry: the uninterpreted bytes of its record are
// read from the planned table when they are wanted (template_record_extra).
struct TemplateEntry {
  // Extraction writes a file for it (its name is neither refused nor a
  // directory's), under its planned path.
  bool has_file = false;
  // A later entry writes the same file: the tree cannot tell anything about it.
  bool shadowed = false;
  bool removed = false;     // PackOptions::remove selected it
  bool data_whole = false;  // its stored data lies inside the archive
};

struct ArchiveTemplate {
  std::string path;  // as given, for messages
  HeaderExtra header = {};
  std::vector<TemplateEntry> entries;  // in table order, as planned.entries
  char separator = '\\';               // the one its names use most, '\\' on a tie
  // The archive open, its table planned in the options' name style.
  PlannedArchive planned;
  // The entries that have a file and are not shadowed, by their file's directory
  // and leaf.
  std::vector<uint32_t> by_file;
};

// Reads and plans the template's header and table as `ypf extract` with the
// options' --encoding or --raw-names would, marking the entries that options.remove
// selects. Returns false with *failure set when it cannot be opened or read
// (READ_TEMPLATE), its table cannot be walked (DAMAGED_TEMPLATE), or the charset
// is unknown (UNKNOWN_CHARSET).
bool read_template(const std::string& path, const PackOptions& options, ArchiveTemplate* archive,
                   PackProblem* failure);

// The uninterpreted bytes of template entry i's record, as they stand in the
// planned table, whose name is decoded in place.
RecordExtra template_record_extra(const ArchiveTemplate& archive, uint32_t i);

// The entry whose file is path ('/'-separated, without empty or "." components),
// neither shadowed nor removed; NO_TEMPLATE when there is none.
uint32_t find_template_entry(const ArchiveTemplate& archive, std::string_view path);

}  // namespace ypf

#endif  // TARNVOLE_PACK_LIKE_H_
