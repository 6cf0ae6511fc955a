// The threads beside a run's team, which no -j counts: a ticker that wakes now
// and then to draw a progress line, and one thread that runs a whole call while
// the caller's own thread stays free, as an interpreter's main thread must to
// take its signals. Both are started in team.cc, the one place that starts
// threads; a program reaches them here without the team itself.
#ifndef TARNVOLE_TEAM_BESIDE_H_
#define TARNVOLE_TEAM_BESIDE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ypf {

// A thread that calls tick() every period until it is stopped, for a display
// that reads counters on its own schedule; it does none of the run's work, so it
// is not one of a team's members and no -j counts it.
struct Ticker {
  std::mutex mutex;  // guards stopping
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
  Ticker() = default;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Stops it, if it still runs.
  ~Ticker();
};

// Starts the ticker; tick runs on its thread, first one period after the start.
// False when the system refuses the thread: then nothing ticks, which costs the
// display and nothing else.
bool start_ticker(Ticker* ticker, std::chrono::steady_clock::duration period,
                  std::function<void()> tick);
// Stops the ticker and waits for a tick in progress to end; after it, tick is
// never called again.
void stop_ticker(Ticker* ticker);

// Runs work on a thread of its own and, until it has returned, calls poll on
// the calling thread every period; poll may ask work to stop by work's own
// means, and must not throw. Rethrows what work threw. Where the system refuses the thread, work
// runs on the calling thread and poll is not called.
void run_beside(const std::function<void()>& work, std::chrono::steady_clock::duration period,
                const std::function<void()>& poll);

}  // namespace ypf

#endif  // TARNVOLE_TEAM_BESIDE_H_
