// The two extraction loops that the programs call. tarnvole's takes each entry as
// it reaches it; ypf's plans the whole table first and writes the selected
// entries on the workers. Neither prints or picks an exit status: each returns
// what happened as a Failure, and the programs say it (describe_failure gives the
// line). An allocation that fails throws std::bad_alloc, which nothing here
// catches.
#ifndef TARNVOLE_EXTRACT_EXTRACT_H_
#define TARNVOLE_EXTRACT_EXTRACT_H_

#include <cstdint>
#include <functional>

#include "extract/failure.h"
#include "extract/plan.h"
#include "extract/workers.h"

namespace ypf {

// tarnvole's loop: writes every entry of the archive at archive_path below
// directory (null: the working one), with raw names, in table order, each entry's
// record, name and data checked as it is reached. Returns true after a complete
// run; otherwise false with *failure set, after writing the entries before the
// failing one.
bool extract_as_reached(const char* archive_path, const char* directory, Failure* failure);

// What ypf's planned loop is to do; every field is used.
struct ExtractOptions {
  // The archive's path, which also names it in the failures' lines.
  const char* archive_path = nullptr;
  // An archive already open for reading at offsets, taken over and closed by the
  // run, in place of opening archive_path (which then only names it); -1: none.
  int archive_fd = -1;
  // The output directory, made with its parents when missing; null: the working one.
  const char* directory = nullptr;
  NameStyle names = NameStyle::RAW;
  // The charset UTF8 converts from; null: CP932.
  NameConverter* charset = nullptr;
  // Which entries to write; null: all.
  std::function<bool(const PlannedEntry&)> selected;
  // Called once the table has been walked, before anything is written, with the
  // files and bytes to write and the archive's own size.
  std::function<void(uint64_t files, uint64_t bytes, uint64_t archive_size)> planned;
  // Called after planned, before anything is written, for each selected entry
  // whose file will replace an earlier selected one's under another stored name.
  std::function<void(const PlannedEntry& later, const PlannedEntry& earlier)> collided;
  // When set, the run keeps going past damage: every selected entry that a check
  // finds damaged (a name refused, data past the end of the archive, a damaged
  // stream) is left out and handed to it, in table order, before anything is
  // written, and the others are written. For that every selected stream is
  // checked first. Null: the first damaged entry stops the run.
  std::function<void(const Failure&)> left_out;
  // The workers' count and the callbacks they make as entries are written.
  WorkOptions work;
};

// ypf's loop: walks the whole table first, so that a damaged table, an escaping
// name or a data range past the end stops the run with nothing written, not even
// the output directory; then writes the selected entries in table order as the
// workers do. Returns as extract_as_reached does.
bool extract_planned(const ExtractOptions& options, Failure* failure);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_EXTRACT_H_
