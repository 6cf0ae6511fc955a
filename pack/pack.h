// The archive writer behind `ypf create`: walks the files below a directory,
// stores their names in Shift-JIS (or another charset), chooses raw or snappy for
// each, lays out the table with extract/archive_format and writes the archive as
// the output's new content, which becomes the output only once it is whole. With
// a template (--like, and the archive that update and delete rewrite), what the
// tree leaves as it was keeps the template's bytes. Nothing
// here prints or picks an exit status: every warning and error comes back as a
// PackProblem, and describe_pack_problem gives its line.
#ifndef TARNVOLE_PACK_PACK_H_
#define TARNVOLE_PACK_PACK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pack/options.h"
#include "pack/problem.h"

namespace ypf {

struct PackResult {
  // Files left out, in the order met; those of is_walk_difference make a run that
  // wrote its archive end with status 1.
  std::vector<PackProblem> warnings;
  std::vector<PackProblem> errors;  // why nothing was written; empty on success
  uint64_t files = 0;               // entries written
  RepackCounts counts;              // with a template, what became of its entries
};

// The line, with its newline, that ends a run with a template: what became of
// its entries.
std::string describe_counts(const RepackCounts& counts);

// Writes the archive. Returns true when OUTPUT now holds the whole archive; false
// with result->errors saying why, OUTPUT then being as it was and nothing left
// beside it.
bool create_archive(const PackOptions& options, PackResult* result);

}  // namespace ypf

#endif  // TARNVOLE_PACK_PACK_H_
