// The front door for a program that looks at an archive's table itself: the
// archive opened, its table read and its entries planned with the team that
// planned them, and a planned entry's bytes handed to the caller. The caller
// owns the PlannedArchive; its entries point into its table. Nothing here
// prints or picks an exit status: each routine returns a Failure.
#ifndef TARNVOLE_EXTRACT_PLANNED_ARCHIVE_H_
#define TARNVOLE_EXTRACT_PLANNED_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "extract/failure.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "team/team.h"

namespace ypf {

// An archive opened, its table read and its entries planned, for the commands
// that look at the table themselves. The entries point into the archive's table.
struct PlannedArchive {
  Archive archive;
  std::vector<PlannedEntry> entries;
  std::vector<Failure> problems;  // as plan_entries gives them
  bool walked = false;  // every record was walked; if not, problems.back() says where it stopped
  Team team;            // the threads that planned a large table, for the steps after it
};

// Opens the archive (fd, an archive already open for reading at offsets, when it
// is 0 or more, else path), reads its table and plans its entries in the given
// style, converting with *names. False with *failure when the archive cannot be
// opened or its header or table read whole. A table that plan_entries would plan
// on a team gets one of `jobs` threads, the count that the command resolved once
// with resolve_jobs (0: resolved here, for a caller with no count of its own); a
// smaller table none.
bool open_and_plan(int fd, const char* path, NameStyle style, NameConverter* names,
                   PlannedArchive* planned, Failure* failure, unsigned jobs = 0);

// The checks of an archive that arrives through a pipe, each made as soon as its
// bytes are in, so that what can be no archive is refused without reading on. A
// file read where it stands gets open_and_plan's checks alone, in their order.
//
// The header, its HEADER_SIZE bytes: *header receives its fields; false with
// *failure IMPOSSIBLE_HEADER when no table of its size holds its count of records.
bool check_arriving_header(const uint8_t* bytes, ArchiveHeader* header, Failure* failure);
// The table, once its header's table_size bytes are in: false when a record runs
// past it, which open_and_plan then reports as for any file.
bool arriving_table_walks(const uint8_t* table, size_t table_size, uint32_t count);
// Reads the size of the archive's file again, for a copy that has grown since
// open_and_plan: entry_in_bounds then checks against what it holds now.
bool reread_archive_size(PlannedArchive* planned, Failure* failure);

// Marks in *last, for each entry for which candidate holds, whether it is the
// last such entry to write its file (link_same_files); an entry that names no
// file is the last of its path. An entry of no candidate is never marked.
// REQUIRES: candidate has one element per entry of planned.
void mark_last_of_each_file(PlannedArchive* planned, const std::vector<bool>& candidate,
                            std::vector<bool>* last);

// Where an entry's bytes go: called with the next n bytes, in order, as often as
// it takes. Returns false to stop the delivery (a write that failed, errno set).
using ByteSink = std::function<bool(const uint8_t* bytes, size_t n)>;

// True when the entry's stored data lies inside the archive, as extraction
// checks it; else false with *failure DATA_PAST_END.
bool entry_in_bounds(const PlannedArchive& planned, const PlannedEntry& p, Failure* failure);

// Reads the entry's stored bytes, unpacks them when they are compressed and hands
// the file's contents to sink as they come, in memory bounded whatever the
// entry's size (deliver_stream). True once the sink has taken all of them. False,
// with *failure, when the archive could not be read or the entry is damaged (a
// large stream after the sink took its bytes before the damage, up to a segment
// of them); or with *sink_stopped set (and *failure untouched) when the sink
// returned false.
bool deliver_entry(const PlannedArchive& planned, const PlannedEntry& p, const ByteSink& sink,
                   Failure* failure, bool* sink_stopped);

// The entry's contents, unpacked_size bytes, into out, which holds that many: for
// a caller that owns the buffer the bytes are to end in (a Python bytes object),
// so that they are not copied again. A compressed entry's stream is unpacked as
// it is read in pieces, its stored bytes never held whole. False with *failure as
// deliver_entry has it; out may then hold anything.
bool read_entry_into(const PlannedArchive& planned, const PlannedEntry& p, uint8_t* out,
                     Failure* failure);

// Reads n bytes of a raw entry's data, from the entry's byte `from` on, into out,
// for a reader that takes a large file a piece at a time.
// REQUIRES: the entry is raw, and from + n is at most its size.
bool read_raw_piece(const PlannedArchive& planned, const PlannedEntry& p, uint64_t from,
                    uint8_t* out, size_t n, Failure* failure);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_PLANNED_ARCHIVE_H_
