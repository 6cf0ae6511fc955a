// The progress line of ypf extract: files and bytes written of the total and the
// time since the start, one line on stderr. A ticker thread draws it, so that it
// moves on while one large entry is being unpacked or written and is never redrawn
// more than ten times a second; on a terminal it waits half a second, so that a
// short run shows nothing. It is cleared before any other line goes to stderr and
// at the end. Only carriage returns and spaces draw and clear it, so it needs no
// terminal control sequence.
#ifndef TARNVOLE_YPF_PROGRESS_H_
#define TARNVOLE_YPF_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace ypf_cli {

enum class ProgressMode {
  AUTO,    // only when stderr is a terminal, and after half a second
  ALWAYS,  // --progress: from the start, wherever stderr goes
  NEVER,   // --no-progress, -q
};

struct Progress {
  bool enabled = false;
  bool forced = false;
  std::chrono::steady_clock::time_point start;
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::thread ticker;
  bool stopping = false;
  bool planned = false;  // the totals are known
  uint64_t files_total = 0;
  uint64_t bytes_total = 0;
  uint64_t files_done = 0;
  uint64_t bytes_done = 0;
  std::string drawn;  // the line now on the terminal; empty: none
};

// Starts the clock, and the ticker when the line is to be shown at all.
void start_progress(Progress* progress, ProgressMode mode);
// The totals: the files and bytes the run is to write.
void plan_progress(Progress* progress, uint64_t files, uint64_t bytes);
// One more file written, of the given size.
void advance_progress(Progress* progress, uint64_t bytes);
// Writes text to stream with the line out of its way: cleared first, drawn again at
// the next tick. For stdout this matters only when it is the terminal too.
void print_above_progress(Progress* progress, FILE* stream, const std::string& text);
// Stops the ticker and clears the line.
void stop_progress(Progress* progress);

// The line for the given counts and elapsed time, e.g.
// "ypf: 120/3603 files, 45.2 MiB/2.0 GiB, 0:03".
std::string progress_text(uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                          uint64_t bytes_total, std::chrono::steady_clock::duration elapsed);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_PROGRESS_H_
