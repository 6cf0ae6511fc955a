// The progress line of ypf extract and create: files and bytes written of the
// totals, the share done, the rate, the time since the start and the time left,
// one line on stderr. A ticker thread, which does none of the run's work and is
// not counted by -j, draws it on its own schedule, at most ten
// times a second, from counters that the writers bump without a lock, so that it
// moves on while one large entry is being written and costs the writers nothing.
// On a terminal it waits half a second, so that a short run shows nothing, is cut
// to the terminal's width as it is at each drawing, and is cleared before any
// other line goes to stderr and at the end. Carriage returns and spaces draw and
// clear it, each drawing leaving the cursor at its start; only after the terminal
// was made narrower than the line, which it may have rewrapped onto several rows,
// is the screen erased below the cursor. Forced where stderr is not a terminal,
// it is plain lines instead, one a second.
#ifndef TARNVOLE_YPF_PROGRESS_H_
#define TARNVOLE_YPF_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "team/beside.h"

namespace ypf_cli {

enum class ProgressMode {
  AUTO,    // only when stderr is a terminal, and after half a second
  ALWAYS,  // --progress: from the start, wherever stderr goes
  NEVER,   // --no-progress, -q
};

// The bytes written at one moment, for the rate.
struct ProgressSample {
  std::chrono::steady_clock::time_point when;
  uint64_t bytes = 0;
};

constexpr size_t PROGRESS_SAMPLES = 32;

struct Progress {
  bool enabled = false;
  bool forced = false;
  bool plain = false;  // stderr is no terminal: whole lines, no redrawing
  std::chrono::steady_clock::time_point start;
  // Counted whether or not the line is shown, for -v's summary; bumped by the
  // writers without a lock.
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> bytes_done{0};
  std::mutex mutex;  // guards everything below but the ticker
  ypf::Ticker ticker;
  bool planned = false;  // the totals are known
  uint64_t files_total = 0;
  uint64_t bytes_total = 0;
  std::string waiting;     // what the run waits on once every file is written
  std::string drawn;       // the line now on the terminal; empty: none
  std::string last_plain;  // the last plain line written
  // The last few seconds' samples, a ring, for a rate that follows the run's pace.
  ProgressSample samples[PROGRESS_SAMPLES];
  size_t sample_count = 0;
  size_t sample_next = 0;
  std::chrono::steady_clock::time_point plain_at;  // when the last plain line was written
};

// Starts the clock, and the ticker when the line is to be shown at all. verbose:
// -v prints names on stdout; when stdout is not a terminal but stderr is, the names
// and the line would meet in the scrollback, so that the line is not shown unless
// forced.
void start_progress(Progress* progress, ProgressMode mode, bool verbose);
// The totals: the files and bytes the run is to write.
void plan_progress(Progress* progress, uint64_t files, uint64_t bytes);
// One more file written; bytes: its size, when its bytes were not counted into
// bytes_done as they were written.
void advance_progress(Progress* progress, uint64_t bytes);
// Every file is written and the run waits on what (e.g. "syncing"): the line says
// so in place of the rate and the time left, drawn at once where it is due.
void wait_progress(Progress* progress, const std::string& what);
// Writes text to stream with the line out of its way: cleared first, drawn again at
// the next tick. For stdout this matters only when it is the terminal too.
void print_above_progress(Progress* progress, FILE* stream, const std::string& text);
// Stops the ticker and clears the line; plain, writes the last figures.
void stop_progress(Progress* progress);
// -v's last line after a run that completed, for print_message: "N files, SIZE
// in T s", with a newline. A failure's message is the last line instead.
std::string progress_summary(Progress* progress);

struct ProgressFigures {
  uint64_t files_done = 0;
  uint64_t files_total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  std::chrono::steady_clock::duration elapsed{};
  double rate = -1;  // bytes a second; negative: not measured yet
  // What the run waits on once every file is written; empty: nothing.
  std::string waiting;
};

// The line, e.g. "ypf: 120/3603 files, 45.2 MiB/2.0 GiB (2%), 15.1 MiB/s, 0:03,
// 2:11 left". With width, it is at most width bytes: the rate, the files, the time
// left, the "ypf: " and the bytes' total are dropped in that order until it fits,
// so that what moves (the bytes, the share and the elapsed time) is kept longest.
// With waiting, that takes the place of the rate and the time left, and stays
// until only the bytes, the share and the elapsed time are left:
// "ypf: 3603/3603 files, 2.0 GiB/2.0 GiB (100%), syncing, 0:12".
std::string progress_text(const ProgressFigures& figures, size_t width = 0);

// Sizes as the line shows them: "512 B", "45.2 MiB".
std::string byte_text(uint64_t bytes);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_PROGRESS_H_
