#include "extract/verify.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "extract/entry_io.h"
#include "extract/workers.h"

namespace ypf {

void verify_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                    unsigned requested_jobs, std::vector<Failure>* problems) {
  const size_t n = entries.size();
  const unsigned jobs = resolve_jobs(requested_jobs);
  // Each thread keeps what it finds, few in any archive, and the lists are put in
  // table order at the end.
  const unsigned threads_wanted =
      jobs <= 1 || n < 2 ? 1 : static_cast<unsigned>(std::min<size_t>(jobs, n));
  std::vector<std::vector<Failure>> found(threads_wanted);
  std::atomic<size_t> next{0};
  auto check = [&](std::vector<Failure>* mine) {
    ChunkBuffer chunk;
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      const PlannedEntry& p = entries[i];
      if (!stored_data_in_bounds(p.entry(), archive.size)) continue;  // the walk reported it
      if (!is_compressed(p.entry())) continue;
      Failure failure;
      check_stream_at(archive, p, &chunk, &failure);
      if (failure.kind != FailureKind::NONE) mine->push_back(std::move(failure));
    }
  };
  // The calling thread checks too.
  std::vector<std::thread> threads;
  try {
    for (unsigned t = 1; t < threads_wanted; ++t) threads.emplace_back(check, &found[t]);
  } catch (const std::system_error&) {
    // The system has no room for another thread: the ones there are share the work.
  }
  check(&found[0]);
  for (std::thread& t : threads) t.join();
  const size_t first = problems->size();
  for (std::vector<Failure>& mine : found) {
    for (Failure& f : mine) problems->push_back(std::move(f));
  }
  std::sort(problems->begin() + first, problems->end(),
            [](const Failure& a, const Failure& b) { return a.index < b.index; });
}

}  // namespace ypf
