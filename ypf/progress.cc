#include "ypf/progress.h"

#include <algorithm>
#include <cerrno>

#include "platform/terminal.h"
#include "ypf/common.h"

namespace ypf_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto TICK = std::chrono::milliseconds(100);   // at most ten redraws a second
constexpr auto DELAY = std::chrono::milliseconds(500);  // on a terminal, nothing before this
constexpr auto PLAIN_TICK = std::chrono::seconds(1);    // plain lines, for a log
// A rate over less than this would jump about with the first files' sizes.
constexpr auto RATE_SPAN = std::chrono::milliseconds(500);

// Straight to stderr, so that the line and stdio's unbuffered messages never
// reorder. A failure is ignored: the line is a courtesy.
void write_stderr(const std::string& text) {
  platform::write_to_stream(platform::StandardStream::STANDARD_ERROR, text.data(), text.size());
}

void print_on(FILE* stream, const std::string& text) {
  if (stream == stdout) {
    print_stdout(text);
  } else {
    print_stderr(text);
  }
}

// The terminal's columns, read again at every drawing, so that a terminal made
// narrower mid-run is followed at the next tick; 0: unknown.
size_t terminal_columns() {
  return platform::terminal_columns(platform::StandardStream::STANDARD_ERROR);
}

// The line is one column narrower than the terminal, so that it never wraps
// while the terminal keeps its width.
size_t text_width(size_t columns) { return columns > 1 ? columns - 1 : 0; }

// A terminal made narrower since the line was drawn has either cut it to its
// width or rewrapped it onto more rows (as tmux and most terminals that reflow
// do). Either way the rows the old line now takes start at the cursor, which
// every drawing leaves at the line's start, and end at the screen's end.
bool rewrapped(const Progress* progress, size_t columns) {
  return columns > 0 && progress->drawn.size() >= columns;
}

// Called with the mutex held. The cursor is left at the line's start.
void clear_locked(Progress* progress) {
  if (progress->drawn.empty()) return;
  if (rewrapped(progress, terminal_columns())) {
    platform::erase_below(platform::StandardStream::STANDARD_ERROR);
  } else {
    write_stderr(std::string(progress->drawn.size(), ' ') + "\r");
  }
  progress->drawn.clear();
}

// Called with the mutex held.
void sample_locked(Progress* progress, Clock::time_point now) {
  progress->samples[progress->sample_next] = {now, progress->bytes_done.load()};
  progress->sample_next = (progress->sample_next + 1) % PROGRESS_SAMPLES;
  if (progress->sample_count < PROGRESS_SAMPLES) ++progress->sample_count;
}

// Called with the mutex held. The rate is that of the last few seconds, from the
// oldest sample kept.
ProgressFigures figures_locked(const Progress* progress, Clock::time_point now) {
  ProgressFigures figures;
  figures.files_done = progress->files_done.load();
  figures.files_total = progress->files_total;
  figures.bytes_done = progress->bytes_done.load();
  figures.bytes_total = progress->bytes_total;
  figures.elapsed = now - progress->start;
  figures.waiting = progress->waiting;
  if (progress->sample_count > 0) {
    const size_t oldest = progress->sample_count < PROGRESS_SAMPLES ? 0 : progress->sample_next;
    const ProgressSample& from = progress->samples[oldest];
    if (now - from.when >= RATE_SPAN) {
      const double seconds = std::chrono::duration<double>(now - from.when).count();
      const uint64_t bytes = figures.bytes_done >= from.bytes ? figures.bytes_done - from.bytes : 0;
      figures.rate = static_cast<double>(bytes) / seconds;
    }
  }
  return figures;
}

// Called with the mutex held. The line is drawn from its start and the cursor
// sent back there, so that a terminal that rewraps it keeps the cursor on its
// first row: a terminal made narrower is then followed by erasing what lies
// below the cursor, on one row or on several.
void draw_locked(Progress* progress, Clock::time_point now) {
  const size_t columns = terminal_columns();
  std::string text = progress_text(figures_locked(progress, now), text_width(columns));
  const bool erase = rewrapped(progress, columns);
  // Else a shorter line is padded with spaces over the end of the longer one before it.
  if (!erase && text.size() < progress->drawn.size()) text.resize(progress->drawn.size(), ' ');
  if (text == progress->drawn) return;
  if (erase) platform::erase_below(platform::StandardStream::STANDARD_ERROR);
  // The first drawing makes sure of its column; every later one starts where the
  // one before left the cursor.
  write_stderr((progress->drawn.empty() ? "\r" : "") + text + "\r");
  progress->drawn = text;
}

// Called with the mutex held.
void write_plain_locked(Progress* progress, Clock::time_point now) {
  std::string text = progress_text(figures_locked(progress, now));
  progress->plain_at = now;
  if (text == progress->last_plain) return;
  write_stderr(text + "\n");
  progress->last_plain = text;
}

// One tick of the ticker: a sample, and the line drawn when it is due.
void tick(Progress* progress) {
  std::lock_guard<std::mutex> lock(progress->mutex);
  const Clock::time_point now = Clock::now();
  if (!progress->planned) return;
  sample_locked(progress, now);
  // Once every file is written the line is about to be cleared, unless the run
  // says what it still waits on: drawing it full first would only flash.
  if (progress->files_done.load() == progress->files_total && progress->waiting.empty()) return;
  if (progress->plain) {
    if (now - progress->plain_at >= PLAIN_TICK) write_plain_locked(progress, now);
  } else if (progress->forced || now - progress->start >= DELAY) {
    draw_locked(progress, now);
  }
}

}  // namespace

void start_progress(Progress* progress, ProgressMode mode, bool verbose) {
  progress->start = Clock::now();
  progress->forced = mode == ProgressMode::ALWAYS;
  const bool terminal = platform::is_terminal(platform::StandardStream::STANDARD_ERROR);
  // With -v, names on a pipe and the line on the terminal would both end up in a
  // terminal's scrollback, the one through the other.
  const bool crossed = verbose && !platform::is_terminal(platform::StandardStream::STANDARD_OUTPUT);
  progress->enabled = progress->forced || (mode == ProgressMode::AUTO && terminal && !crossed);
  progress->plain = !terminal;
  if (progress->enabled) ypf::start_ticker(&progress->ticker, TICK, [progress] { tick(progress); });
}

void plan_progress(Progress* progress, uint64_t files, uint64_t bytes) {
  if (!progress->enabled) return;
  std::lock_guard<std::mutex> lock(progress->mutex);
  progress->files_total = files;
  progress->bytes_total = bytes;
  progress->planned = true;
  const Clock::time_point now = Clock::now();
  sample_locked(progress, now);
  // Forced, the line shows from the start, so that even a short run shows it once.
  if (!progress->forced) return;
  if (progress->plain) {
    write_plain_locked(progress, now);
  } else {
    draw_locked(progress, now);
  }
}

void advance_progress(Progress* progress, uint64_t bytes) {
  if (bytes > 0) progress->bytes_done.fetch_add(bytes, std::memory_order_relaxed);
  progress->files_done.fetch_add(1, std::memory_order_relaxed);
}

void wait_progress(Progress* progress, const std::string& what) {
  if (!progress->enabled) return;
  std::lock_guard<std::mutex> lock(progress->mutex);
  progress->waiting = what;
  if (!progress->planned) return;
  const Clock::time_point now = Clock::now();
  // At once, since the wait may be long and the last drawing short of the end;
  // a plain line too, so that a log says what the end waited on.
  if (progress->plain) {
    write_plain_locked(progress, now);
  } else if (progress->forced || now - progress->start >= DELAY) {
    draw_locked(progress, now);
  }
}

void print_above_progress(Progress* progress, FILE* stream, const std::string& text) {
  if (!progress->enabled ||
      (stream == stdout && !platform::is_terminal(platform::StandardStream::STANDARD_OUTPUT))) {
    print_on(stream, text);
    return;
  }
  std::lock_guard<std::mutex> lock(progress->mutex);
  clear_locked(progress);
  print_on(stream, text);
  std::fflush(stream);
  if (stream == stdout) note_stdout_failure();
}

void stop_progress(Progress* progress) {
  if (!progress->enabled) return;
  ypf::stop_ticker(&progress->ticker);
  std::lock_guard<std::mutex> lock(progress->mutex);
  // A log keeps the last figures, which wait on nothing any more; a terminal is
  // left as it was.
  progress->waiting.clear();
  if (progress->plain) {
    if (progress->planned) write_plain_locked(progress, Clock::now());
  } else {
    clear_locked(progress);
  }
  progress->enabled = false;
}

std::string progress_summary(Progress* progress) {
  const double seconds = std::chrono::duration<double>(Clock::now() - progress->start).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.2f", seconds);
  const uint64_t files = progress->files_done.load();
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         byte_text(progress->bytes_done.load()) + " in " + time + " s\n";
}

}  // namespace ypf_cli
