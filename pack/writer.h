// The output writer: a new archive's data, entry after entry in the archive's
// order, then its header and table, into one open file. The data is read and
// compressed by the members of a team (chunks.h) while the calling thread, one
// of them, writes it; the archive depends only on the files, never on the threads.
#ifndef TARNVOLE_PACK_WRITER_H_
#define TARNVOLE_PACK_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pack/layout.h"
#include "pack/manifest.h"
#include "pack/options.h"
#include "pack/problem.h"
#include "pack/tree.h"
#include "platform/replace.h"

namespace ypf {

// What of PackOptions::budget is not for file data in flight: the program, its
// threads' stacks and heaps, the manifest and the table, and the idle buffers of
// the page pool. Reading and writing share the one budget, MEMORY_BUDGET, and
// each sets aside its own part of it: extraction counts its workers' fixed
// buffers apart and keeps less for the rest, while the writer's threads keep no
// buffers of their own but the one chunk of a file read again, its manifest
// holds every file's path and stored name and the pool keeps up to 8 MiB of
// idle buffers.
constexpr uint64_t WRITER_RESERVE = uint64_t{32} << 20;

// The archive's file as the writer fills it: the new content of the output,
// which becomes the output only once it is whole (platform/replace.h).
struct Output {
  int fd = -1;
  std::string path;     // the archive's name as given, for messages
  uint64_t offset = 0;  // where the next entry's data goes
  // Data gathered for one write, which belongs at gathered_at.
  std::vector<uint8_t> gathered;
  uint64_t gathered_at = 0;
  platform::Replacement replacement;
};

// Starts a new archive for path, as create, update and delete write one: "-" is
// the standard output; a regular file is replaced once the archive is whole, with
// its mode and owner; a device or a FIFO is written to, not replaced; a symbolic
// link is followed to the file it names. Leftovers of an earlier run for the same
// output are removed. Returns false with *failure its WRITE_OUTPUT.
bool open_output(const std::string& path, Output* out, PackProblem* failure);

// Makes the archive written into out the output: synced and renamed over it, or
// copied into it. Returns false with *failure its WRITE_OUTPUT, the output as it
// was; abandon_output then removes what was made.
bool commit_output(Output* out, PackProblem* failure);

// Removes what open_output made, leaving the output as it was; so does Output's
// end, and the signals INT, TERM and HUP.
void abandon_output(Output* out);

// Sets what of out the walk of a tree leaves out: the output itself, where it
// exists, and the temporaries beside it.
void leave_out_output(const Output& out, WalkRules* rules);

// Writes the data of every entry of the manifest in the order of its data, its
// files below root and its kept entries' stored bytes from its template, then
// the header and the table, into out, on resolve_jobs(options.jobs) threads at
// most, the calling thread among them. Returns false with *failure set when a
// file cannot be read or has changed (a kept one too, since it was compared), the
// template cannot be read, the archive would pass the format's limits, out
// cannot be written, or options.stop asked it to stop.
bool write_archive(int root, const PackOptions& options, const HeaderExtra& header_extra,
                   Manifest* manifest, Output* out, PackProblem* failure);

// Sets *failure to out's WRITE_OUTPUT, with errno; returns false.
bool write_failed(const Output& out, PackProblem* failure);

}  // namespace ypf

#endif  // TARNVOLE_PACK_WRITER_H_
