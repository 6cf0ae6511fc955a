#include "extract/verify.h"

#include <atomic>
#include <thread>

#include "extract/entry_io.h"
#include "extract/workers.h"

namespace ypf {

void verify_entries(const Archive& archive, const std::vector<PlannedEntry>& entries,
                    unsigned requested_jobs, std::vector<Failure>* problems) {
  const size_t n = entries.size();
  const unsigned jobs = resolve_jobs(requested_jobs);
  std::vector<Failure> found(n);
  std::atomic<size_t> next{0};
  auto check = [&] {
    ChunkBuffer chunk;
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      const PlannedEntry& p = entries[i];
      if (!stored_data_in_bounds(p.entry, archive.size)) continue;  // the walk reported it
      if (is_compressed(p.entry)) {
        check_stream_at(archive, p, &chunk, &found[i]);
      }
    }
  };
  if (jobs <= 1 || n < 2) {
    check();
  } else {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs && t < n; ++t) threads.emplace_back(check);
    for (std::thread& t : threads) t.join();
  }
  for (const Failure& f : found) {
    if (f.kind != FailureKind::NONE) problems->push_back(f);
  }
}

}  // namespace ypf
