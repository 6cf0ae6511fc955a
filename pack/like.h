// The --like template: the uninterpreted bytes of an existing archive's header and
// records, its entries' order and whether each was compressed. Only the header
// and the table are read, never an entry's data.
#ifndef TARNVOLE_PACK_LIKE_H_
#define TARNVOLE_PACK_LIKE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pack/layout.h"
#include "pack/problem.h"

namespace ypf {

struct TemplateEntry {
  std::string name;  // the decoded stored bytes
  std::string key;   // name_key(name); empty for a name extraction refuses
  bool compressed = false;
  RecordExtra extra = {};
};

struct ArchiveTemplate {
  HeaderExtra header = {};
  std::vector<TemplateEntry> entries;  // in table order
  char separator = '\\';               // the one its names use most, '\\' on a tie
};

// Reads the template's header and table. Returns false with *failure set when it
// cannot be opened or read (READ_TEMPLATE) or its table cannot be walked
// (DAMAGED_TEMPLATE).
bool read_template(const std::string& path, ArchiveTemplate* archive, PackProblem* failure);

}  // namespace ypf

#endif  // TARNVOLE_PACK_LIKE_H_
