// The progress line's text, apart from the drawing, so that the unit tests can
// check how it is cut to a width.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ypf/progress.h"

namespace ypf_cli {

namespace {

// Past this the time left says nothing useful and is left out.
constexpr double LONGEST_LEFT = 100.0 * 3600;

// Minutes are padded only after an hour: 131 gives "2:11", 3725 gives "1:02:05".
std::string time_text(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace

std::string byte_text(uint64_t bytes) {
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Division stops at the last unit, so a size past 1024 TiB is still shown in TiB.
  while (value >= 1024 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

std::string progress_text(const ProgressFigures& f, size_t width) {
  uint64_t percent = 100;
  if (f.bytes_total > 0) {
    // In two parts, so that no product overflows 64 bits on a target without a
    // wider integer; the remainder's share is below 100, where a long double's
    // rounding cannot move it past a whole percent that counts.
    const uint64_t whole = f.bytes_done / f.bytes_total;
    const uint64_t rest = f.bytes_done % f.bytes_total;
    const uint64_t rest_share =
        rest <= UINT64_MAX / 100
            ? rest * 100 / f.bytes_total
            : static_cast<uint64_t>(static_cast<long double>(rest) * 100 / f.bytes_total);
    percent = whole > UINT64_MAX / 100 ? 100 : whole * 100 + rest_share;
  } else if (f.files_total > 0) {
    percent = f.files_done * 100 / f.files_total;
  }
  percent = std::min<uint64_t>(percent, 100);
  const std::string share = " (" + std::to_string(percent) + "%)";
  const std::string files =
      std::to_string(f.files_done) + "/" + std::to_string(f.files_total) + " files";
  const std::string done = byte_text(f.bytes_done);
  const std::string total = "/" + byte_text(f.bytes_total);
  const std::string elapsed =
      time_text(std::chrono::duration_cast<std::chrono::seconds>(f.elapsed).count());
  std::string rate;
  std::string left;
  if (f.rate >= 0 && f.waiting.empty()) {
    rate = byte_text(static_cast<uint64_t>(f.rate)) + "/s";
    const uint64_t rest = f.bytes_total > f.bytes_done ? f.bytes_total - f.bytes_done : 0;
    if (f.rate > 0 && static_cast<double>(rest) / f.rate < LONGEST_LEFT) {
      const double seconds = static_cast<double>(rest) / f.rate;
      left = time_text(static_cast<long long>(seconds + 0.999)) + " left";
    }
  }

  // Each step leaves out one more of the fields, least useful first.
  for (int step = 0;; ++step) {
    std::vector<std::string> fields;
    if (step < 2) fields.push_back(files);
    fields.push_back(done + (step < 5 ? total : "") + share);
    if (step < 1 && !rate.empty()) fields.push_back(rate);
    if (step < 5 && !f.waiting.empty()) fields.push_back(f.waiting);
    fields.push_back(elapsed);
    if (step < 3 && !left.empty()) fields.push_back(left);
    std::string text = step < 4 ? "ypf: " : "";
    for (size_t i = 0; i < fields.size(); ++i) text += (i > 0 ? ", " : "") + fields[i];
    if (width == 0 || text.size() <= width) return text;
    if (step == 5) return text.substr(0, width);
  }
}

}  // namespace ypf_cli
