#include "team/team.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "team/beside.h"

namespace ypf {

namespace {

void serve(Team* team, unsigned member);

// Starts member m of the team in its slot, unless the team is being taken down.
void start_member(Team* team, unsigned member) {
  if (member >= team->size) return;
  {
    std::lock_guard<std::mutex> lock(team->mutex);
    if (team->stopping) return;
  }
  try {
    team->members[member - 1] = std::thread(serve, team, member);
  } catch (const std::system_error&) {
    // No room for another thread: the ones started do the work.
  }
}

void serve(Team* team, unsigned member) {
  // Starting a thread takes a tenth of a millisecond or more, so each member
  // starts two more, and all are there after a few starts rather than a dozen.
  start_member(team, 2 * member);
  start_member(team, 2 * member + 1);
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(team->mutex);
  for (;;) {
    team->wake.wait(lock, [&] { return team->stopping || team->generation != seen; });
    if (team->stopping) return;
    seen = team->generation;
    // A step closed before this member came to it is done without it.
    if (!team->open) continue;
    const std::function<void(unsigned)>* step = team->step;
    const bool last = team->last;
    ++team->active;
    lock.unlock();
    (*step)(member);
    lock.lock();
    if (--team->active == 0 && !team->open) team->idle.notify_all();
    // Ending now, while the others finish, spares the team's end a wake of this
    // thread, which took up to milliseconds here.
    if (last) return;
  }
}

}  // namespace

unsigned resolve_jobs(unsigned requested) {
  const unsigned jobs = requested == 0 ? platform::available_cores() : requested;
  // Under a limit on address space (ulimit -v), threads that start could take the
  // room that the run's own allocations need, and these fail where fewer threads
  // would have done the work.
  return std::min(
      {jobs, MAX_THREADS, platform::threads_address_space_allows(ADDRESS_SPACE_PER_THREAD)});
}

void start_team(Team* team, unsigned size) {
  team->size = size == 0 ? 1 : size;
  if (team->size == 1) return;
  team->members.resize(team->size - 1);
  try {
    team->starter = std::thread(start_member, team, 1);
  } catch (const std::system_error&) {
    // Not even the starter: the caller alone does every step.
  }
}

void run_on_team(Team* team, const std::function<void(unsigned member)>& step, bool last) {
  if (team->size == 1) {
    step(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(team->mutex);
    team->step = &step;
    team->last = last;
    ++team->generation;
    team->open = true;
  }
  team->wake.notify_all();
  // The members that joined use what the step refers to, so even a step that
  // throws on the calling thread waits for them before it goes on unwinding.
  auto close_step = [team] {
    std::unique_lock<std::mutex> lock(team->mutex);
    team->open = false;
    team->idle.wait(lock, [&] { return team->active == 0; });
    team->step = nullptr;
  };
  try {
    step(0);
  } catch (...) {
    close_step();
    throw;
  }
  close_step();
}

void run_pieces(Team* team, size_t count,
                const std::function<void(unsigned member, size_t i)>& piece) {
  if (team == nullptr || team->size == 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) piece(0, i);
    return;
  }
  Claims claims(count);
  run_on_team(team, [&](unsigned member) {
    size_t i = 0;
    while (claims.take(&i)) piece(member, i);
  });
}

Team::~Team() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (starter.joinable()) starter.join();
  // A member's slot is filled by the member of half its number, started before
  // it: joining in order joins each slot's writer before the slot is read.
  for (std::thread& member : members) {
    if (member.joinable()) member.join();
  }
}

bool start_ticker(Ticker* ticker, std::chrono::steady_clock::duration period,
                  std::function<void()> tick) {
  try {
    ticker->thread = std::thread([ticker, period, tick = std::move(tick)] {
      std::unique_lock<std::mutex> lock(ticker->mutex);
      auto next = std::chrono::steady_clock::now() + period;
      while (!ticker->stopping) {
        if (ticker->wake.wait_until(lock, next, [&] { return ticker->stopping; })) break;
        lock.unlock();
        tick();
        lock.lock();
        next = std::chrono::steady_clock::now() + period;
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void stop_ticker(Ticker* ticker) {
  {
    std::lock_guard<std::mutex> lock(ticker->mutex);
    ticker->stopping = true;
  }
  ticker->wake.notify_all();
  if (ticker->thread.joinable()) ticker->thread.join();
}

Ticker::~Ticker() { stop_ticker(this); }

void run_beside(const std::function<void()>& work, std::chrono::steady_clock::duration period,
                const std::function<void()>& poll) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr thrown;
  std::thread thread;
  try {
    thread = std::thread([&] {
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_all();
    });
  } catch (const std::system_error&) {
    work();
    return;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (finished.wait_for(lock, period, [&] { return done; })) break;
    }
    poll();
  }
  thread.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace ypf
