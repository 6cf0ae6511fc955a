// What a caller asks of the writer: where the files are, how their names and
// data are stored, on how many threads, and what it is told as the run goes.
// Plain settings, below every part of the writer that reads them.
#ifndef TARNVOLE_PACK_OPTIONS_H_
#define TARNVOLE_PACK_OPTIONS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "team/pages.h"

namespace ypf {

struct PlannedEntry;

enum class CompressMode {
  AUTO,   // snappy when the stream is strictly smaller than the file
  NEVER,  // everything raw
  LIKE,   // as the template's entry of the same name; a new one as AUTO
};

// One file as it is written, for -v and the progress line.
struct PackedFile {
  std::string_view path;  // relative to the directory, '/'-separated, as on disk; for the call
  uint64_t size = 0;
  uint64_t stored_size = 0;
  bool compressed = false;
};

// What a run with a template made of the template's entries, for the line that
// ends it.
struct RepackCounts {
  uint64_t template_entries = 0;
  uint64_t kept = 0;      // stored as they were: name, uninterpreted bytes and data
  uint64_t changed = 0;   // matched by a file whose data differs
  uint64_t added = 0;     // files that no entry gives
  uint64_t dropped = 0;   // entries no file matched, or removed
  uint64_t shadowed = 0;  // entries a later one shadows, kept as they were
  uint64_t matched = 0;   // entries a file of the tree matched: kept or changed
};

struct PackOptions {
  std::string output;              // the archive to write
  std::string directory = ".";     // what the paths are relative to
  std::vector<std::string> paths;  // files or directories below it
  std::string like;                // a template archive; empty: none
  // With a template: its entries that no file of the tree matches are kept as
  // they were rather than dropped, as update and delete keep them.
  bool keep_unmatched = false;
  // With a template: true for an entry to leave out, as delete selects them; it
  // is offered every entry, planned as extraction in the same name style plans it.
  std::function<bool(const PlannedEntry&)> remove;
  bool raw_names = false;          // store the bytes of the names on disk
  std::string encoding = "CP932";  // the charset names are stored in
  CompressMode compress = CompressMode::AUTO;
  // The directory separator stored: '\\' or '/'; 0: '\\', or with a template the
  // one its names use.
  char separator = 0;
  // Threads that read, compress and write, the writing one among them, as
  // resolve_jobs reads it; create_archive resolves it once for the whole run.
  unsigned jobs = 1;
  // Bytes the run may hold, however large its files: the data in flight and
  // what the program itself takes (WRITER_RESERVE of it).
  uint64_t budget = MEMORY_BUDGET;
  // The chunks that larger files are read and compressed in, one per thread at a
  // time; smaller only for the fuzz target, which must reach the joins of chunks
  // with small inputs. The archive is the same for every multiple of 64 KiB,
  // snappy's block.
  uint64_t chunk_size = uint64_t{1} << 20;
  // Called once the tree has been walked and the names stored, with the files and
  // bytes to write.
  std::function<void(uint64_t files, uint64_t bytes)> planned;
  // Called for each file once its data is written, in the archive's order, on the
  // calling thread.
  std::function<void(const PackedFile&)> written;
  // Called once every file's data is in the archive, before it is made OUTPUT,
  // which on a slow disk takes as long as a good part of the writing: copying is
  // false when the archive is synced and named, true when it is copied into a
  // device, a FIFO or the standard output.
  std::function<void(bool copying)> finishing;
  // When set, read before each file's data is written: once true, the run stops
  // there as at a failure (CANCELLED), OUTPUT left as it was.
  const std::atomic<bool>* stop = nullptr;
};

}  // namespace ypf

#endif  // TARNVOLE_PACK_OPTIONS_H_
