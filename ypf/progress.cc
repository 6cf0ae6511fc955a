#include "ypf/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "ypf/common.h"

namespace ypf_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto TICK = std::chrono::milliseconds(100);   // at most ten redraws a second
constexpr auto DELAY = std::chrono::milliseconds(500);  // on a terminal, nothing before this

// Writes straight to descriptor 2, as stdio's unbuffered stderr does, so that the
// two never reorder. A failure is ignored: the line is a courtesy.
void write_stderr(const std::string& text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t done = write(2, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    p += done;
    n -= static_cast<size_t>(done);
  }
}

// The line is cut to the terminal's width less one column, so that it never wraps:
// a carriage return would then go back to its last row only.
size_t line_width() {
  struct winsize size;
  if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 0;
}

// Called with the mutex held.
void clear_locked(Progress* progress) {
  if (progress->drawn.empty()) return;
  write_stderr("\r" + std::string(progress->drawn.size(), ' ') + "\r");
  progress->drawn.clear();
}

// Called with the mutex held.
void draw_locked(Progress* progress) {
  std::string text =
      progress_text(progress->files_done, progress->files_total, progress->bytes_done,
                    progress->bytes_total, Clock::now() - progress->start);
  size_t width = line_width();
  if (width > 0 && text.size() > width) text.resize(width);
  // A shorter line is padded with spaces over the end of the longer one before it.
  if (text.size() < progress->drawn.size()) text.resize(progress->drawn.size(), ' ');
  if (text == progress->drawn) return;
  write_stderr("\r" + text);
  progress->drawn = text;
}

void tick(Progress* progress) {
  std::unique_lock<std::mutex> lock(progress->mutex);
  Clock::time_point next = Clock::now() + TICK;
  while (!progress->stopping) {
    progress->wake.wait_until(lock, next, [&] { return progress->stopping; });
    if (progress->stopping) break;
    Clock::time_point now = Clock::now();
    if (now < next) continue;
    next = now + TICK;
    // Once every file is written the line is about to be cleared: drawing it full
    // first would only flash.
    const bool finished = progress->files_done == progress->files_total;
    if (progress->planned && !finished && (progress->forced || now - progress->start >= DELAY)) {
      draw_locked(progress);
    }
  }
}

std::string byte_text(uint64_t bytes) {
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

}  // namespace

std::string progress_text(uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                          uint64_t bytes_total, Clock::duration elapsed) {
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char time[32];
  if (seconds >= 3600) {
    std::snprintf(time, sizeof time, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(time, sizeof time, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return "ypf: " + std::to_string(files_done) + "/" + std::to_string(files_total) + " files, " +
         byte_text(bytes_done) + "/" + byte_text(bytes_total) + ", " + time;
}

void start_progress(Progress* progress, ProgressMode mode) {
  progress->start = Clock::now();
  progress->forced = mode == ProgressMode::ALWAYS;
  progress->enabled = progress->forced || (mode == ProgressMode::AUTO && isatty(2));
  if (progress->enabled) progress->ticker = std::thread(tick, progress);
}

void plan_progress(Progress* progress, uint64_t files, uint64_t bytes) {
  if (!progress->enabled) return;
  std::lock_guard<std::mutex> lock(progress->mutex);
  progress->files_total = files;
  progress->bytes_total = bytes;
  progress->planned = true;
  // Forced, the line shows from the start, so that even a short run shows it once.
  if (progress->forced) draw_locked(progress);
}

void advance_progress(Progress* progress, uint64_t bytes) {
  if (!progress->enabled) return;
  std::lock_guard<std::mutex> lock(progress->mutex);
  progress->files_done += 1;
  progress->bytes_done += bytes;
}

void print_above_progress(Progress* progress, FILE* stream, const std::string& text) {
  if (!progress->enabled || (stream == stdout && !isatty(1))) {
    errno = 0;
    std::fputs(text.c_str(), stream);
    if (stream == stdout) note_stdout_failure();
    return;
  }
  std::lock_guard<std::mutex> lock(progress->mutex);
  clear_locked(progress);
  errno = 0;
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  if (stream == stdout) note_stdout_failure();
}

void stop_progress(Progress* progress) {
  if (!progress->enabled) return;
  {
    std::lock_guard<std::mutex> lock(progress->mutex);
    progress->stopping = true;
  }
  progress->wake.notify_all();
  progress->ticker.join();
  std::lock_guard<std::mutex> lock(progress->mutex);
  clear_locked(progress);
  progress->enabled = false;
}

}  // namespace ypf_cli
