// The progress line's text: every field when the totals and the rate are known,
// and, cut to a width, the least useful fields left out first, so that the bytes,
// the share and the elapsed time stay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ypf/progress.h"

namespace ypf_cli {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// The rate is in bytes per second: the cases below pass -1 before one has been measured and 0 for
// a stalled run.
ProgressFigures figures(uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                        uint64_t bytes_total, int seconds, double rate) {
  ProgressFigures f;
  f.files_done = files_done;
  f.files_total = files_total;
  f.bytes_done = bytes_done;
  f.bytes_total = bytes_total;
  f.elapsed = std::chrono::seconds(seconds);
  f.rate = rate;
  return f;
}

TEST(ProgressText, EveryFieldAndWhatACutWidthKeeps) {
  // 2003 MiB remain at 15 MiB/s, which is 133.5 seconds and reads 2:14; 45 of 2048 MiB is 2.2%,
  // shown as 2%.
  const ProgressFigures run = figures(120, 3603, 45 * MiB, 2048 * MiB, 3, 15.0 * MiB);
  const std::string full =
      "ypf: 120/3603 files, 45.0 MiB/2.0 GiB (2%), 15.0 MiB/s, 0:03, 2:14 left";
  struct Case {
    size_t width;
    std::string text;
  };
  // The full text is 71 bytes. Narrower widths drop, in turn, the rate (59 left), the file count
  // (43), the time left (32), the "ypf: " prefix (27) and the byte total (19). Below 19 nothing
  // more can go, so the text is cut mid-field.
  const std::vector<Case> cases = {
      {0, full},
      {full.size(), full},
      {full.size() - 1, "ypf: 120/3603 files, 45.0 MiB/2.0 GiB (2%), 0:03, 2:14 left"},
      {55, "ypf: 45.0 MiB/2.0 GiB (2%), 0:03, 2:14 left"},
      {40, "ypf: 45.0 MiB/2.0 GiB (2%), 0:03"},
      {30, "45.0 MiB/2.0 GiB (2%), 0:03"},
      {26, "45.0 MiB (2%), 0:03"},
      {19, "45.0 MiB (2%), 0:03"},
      {10, "45.0 MiB ("},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_text(run, c.width), c.text) << c.width;
    // Width 0 means no limit, so the length check would fail there.
    if (c.width > 0) {
      EXPECT_LE(progress_text(run, c.width).size(), c.width);
    }
  }
}

TEST(ProgressText, TheRateAndTimeLeftOnlyOnceMeasured) {
  struct Case {
    const char* what;
    ProgressFigures figures;
    std::string text;
  };
  // Shares are rounded down: 1024 of 5734 bytes is 17.9% and reads 17%. With a rate of 0, or 900
  // MiB to go at 1 B/s, the rate is shown but no time left.
  const std::vector<Case> cases = {
      {"at the start", figures(0, 5, 0, 5734, 0, -1), "ypf: 0/5 files, 0 B/5.6 KiB (0%), 0:00"},
      {"stalled", figures(1, 5, 1024, 5734, 4, 0),
       "ypf: 1/5 files, 1.0 KiB/5.6 KiB (17%), 0 B/s, 0:04"},
      {"done", figures(5, 5, 5734, 5734, 1, 100),
       "ypf: 5/5 files, 5.6 KiB/5.6 KiB (100%), 100 B/s, 0:01, 0:00 left"},
      {"empty files: the share by files", figures(1, 4, 0, 0, 0, -1),
       "ypf: 1/4 files, 0 B/0 B (25%), 0:00"},
      {"an hour", figures(7, 9, 700 * MiB, 900 * MiB, 3725, 1.0 * MiB),
       "ypf: 7/9 files, 700.0 MiB/900.0 MiB (77%), 1.0 MiB/s, 1:02:05, 3:20 left"},
      {"too slow to say", figures(1, 9, 1, 900 * MiB, 10, 1),
       "ypf: 1/9 files, 1 B/900.0 MiB (0%), 1 B/s, 0:10"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.figures), c.text) << c.what;
}

// Once every file is written, what the run waits on takes the place of the rate
// and the time left, and is the last field dropped before the cut.
TEST(ProgressText, WhatTheEndWaitsOnStaysLongest) {
  ProgressFigures end = figures(3603, 3603, 2048 * MiB, 2048 * MiB, 12, 80.0 * MiB);
  end.waiting = "syncing";
  const std::string full = "ypf: 3603/3603 files, 2.0 GiB/2.0 GiB (100%), syncing, 0:12";
  struct Case {
    size_t width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, full},
      {full.size(), full},
      {full.size() - 1, "ypf: 2.0 GiB/2.0 GiB (100%), syncing, 0:12"},
      {41, "2.0 GiB/2.0 GiB (100%), syncing, 0:12"},
      {36, "2.0 GiB (100%), 0:12"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(end, c.width), c.text) << c.width;
  end.waiting = "copying out";
  EXPECT_EQ(progress_text(end), "ypf: 3603/3603 files, 2.0 GiB/2.0 GiB (100%), copying out, 0:12");
}

}  // namespace
}  // namespace ypf_cli
