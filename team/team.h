// The threads of the process, and the one place that decides how many. A team
// of threads is started once for a run and handed its steps one at a time: the
// plan of the names, the check of the paths, the writing, the reading and
// compressing of a new archive. Starting a dozen threads takes milliseconds, so
// they start one another, from a thread of their own, while the caller reads the
// table, and are ready when the first step comes. The threads beside a team, a
// progress line's ticker and the thread that runs a call for a caller who must
// stay free, are in beside.h.
//
// A step is done by whichever members are there: each takes its share of the
// work from a counter of the step's own, so a member that starts late, or that
// the system never starts, leaves its share to the others. The caller is member
// 0 and always takes part, so a step is done even by a team of one.
#ifndef TARNVOLE_TEAM_TEAM_H_
#define TARNVOLE_TEAM_TEAM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ypf {

// The number of working threads to run for a requested count, the caller's
// included: 0 means one per processor this process may use; more than
// MAX_THREADS are never started, since past that the buffers that each keeps
// would leave too little of a run's memory budget for the data itself; and under
// a limit on address space, no more than one per ADDRESS_SPACE_PER_THREAD of it.
// Every command decides its count here, once.
unsigned resolve_jobs(unsigned requested);
constexpr unsigned MAX_THREADS = 64;
// The address space one thread takes: its stack (8 MiB by default), the 64 MiB
// that the allocator sets aside for a thread's own arena, its buffers, and its
// share of what the run allocates.
constexpr uint64_t ADDRESS_SPACE_PER_THREAD = uint64_t{128} << 20;

struct Team {
  unsigned size = 1;  // the members asked for, the caller included

  std::mutex mutex;              // guards what follows
  std::condition_variable wake;  // a new step, or the end
  std::condition_variable idle;  // the last member of a closed step left it
  const std::function<void(unsigned)>* step = nullptr;
  uint64_t generation = 0;  // steps handed out so far
  bool open = false;        // members may still join the current step
  bool last = false;        // the members that do the current step end after it
  bool stopping = false;    // the team is being taken down
  unsigned active = 0;      // members inside the current step

  std::thread starter;  // starts member 1, then ends
  // Member m's thread, at m - 1; members m starts 2m and 2m + 1, so each slot is
  // written by one thread, before the slots after it.
  std::vector<std::thread> members;

  Team() = default;
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  // Stops the members once they are out of their steps, and joins them.
  ~Team();
};

// A team of `size` members: the caller and size - 1 threads, which the system may
// refuse to start, some or all. A size of 1 starts no thread.
void start_team(Team* team, unsigned size);

// Runs step(member) on the calling thread, as member 0, and on every other member
// that joins before the caller's own run of it returns; returns once all who
// joined are done. A step must therefore leave no share of its work to a member in
// particular. Steps are run one at a time, by the thread that started the team.
// After a last step, the members that did it have ended, and any later step is
// done by those that did not, or by the caller alone.
void run_on_team(Team* team, const std::function<void(unsigned member)>& step, bool last = false);

// Hands out the pieces of a step, 0 to count - 1, one at a time to whoever asks.
struct Claims {
  alignas(64) std::atomic<size_t> next{0};
  size_t count = 0;
  explicit Claims(size_t n) : count(n) {}
  // The next piece to do, or false when every piece is taken.
  bool take(size_t* piece) {
    *piece = next.fetch_add(1, std::memory_order_relaxed);
    return *piece < count;
  }
};

// Runs piece(member, i) for every i below count, each once, on the members of the
// team (all on the caller's thread when there is no team or one piece).
void run_pieces(Team* team, size_t count,
                const std::function<void(unsigned member, size_t i)>& piece);

}  // namespace ypf

#endif  // TARNVOLE_TEAM_TEAM_H_
