#include "team/pages.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace ypf {

namespace {

// Page buffers given back by any thread, for any thread to take again, kept by
// size. Each thread's malloc arena would keep the buffers that its thread freed
// out of the others' reach, and a fresh mapping per file costs its page faults;
// so buffers go round here, and only past MAX_IDLE bytes of idle buffers are they
// given back to the system.
struct PagePool {
  static constexpr size_t SMALLEST = 4096;
  static constexpr uint64_t MAX_IDLE = 8 << 20;
  std::mutex mutex;
  std::unordered_map<size_t, std::vector<std::unique_ptr<platform::PageBuffer>>> idle;
  uint64_t idle_bytes = 0;
};

PagePool& page_pool() {
  static PagePool pool;
  return pool;
}

}  // namespace

size_t pool_size(size_t capacity) {
  if (capacity <= PagePool::SMALLEST) return PagePool::SMALLEST;
  size_t power = PagePool::SMALLEST;
  while (power * 2 < capacity) power *= 2;
  const size_t step = power / 4;
  return (capacity + step - 1) / step * step;
}

std::unique_ptr<platform::PageBuffer> take_pages(size_t capacity) {
  const size_t size = pool_size(capacity);
  PagePool& pool = page_pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto found = pool.idle.find(size);
    if (found != pool.idle.end() && !found->second.empty()) {
      std::unique_ptr<platform::PageBuffer> pages = std::move(found->second.back());
      found->second.pop_back();
      pool.idle_bytes -= pages->size;
      return pages;
    }
  }
  return std::unique_ptr<platform::PageBuffer>(new platform::PageBuffer(size));
}

void give_pages(std::unique_ptr<platform::PageBuffer> pages) {
  PagePool& pool = page_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.idle_bytes + pages->size > PagePool::MAX_IDLE) return;  // unmapped here
  pool.idle_bytes += pages->size;
  pool.idle[pages->size].push_back(std::move(pages));
}

}  // namespace ypf
