// Memory that the threads of a run share: page buffers that go round between
// them, and the budget that bounds what a run holds of them. A buffer is taken
// by one thread and given back by any; the pool keeps idle buffers only up to a
// bound, and gives the rest back to the system.
#ifndef TARNVOLE_TEAM_PAGES_H_
#define TARNVOLE_TEAM_PAGES_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace ypf {

// Bytes of data in flight that a run may hold besides its largest entry or file:
// what its threads have read, unpacked or compressed and not yet written, and
// what the program itself and its threads' buffers take.
constexpr uint64_t MEMORY_BUDGET = uint64_t{64} << 20;

// The size of the buffer that take_pages makes for capacity bytes: rounded up to
// a quarter of its power of two, so that buffers are shared among near sizes and
// at most a fifth of one is waste.
size_t pool_size(size_t capacity);

// A buffer of pool_size(capacity) bytes, an idle one of that size if the pool has
// one, else new. Its contents are whatever they were. Throws std::bad_alloc when
// there is no memory.
std::unique_ptr<platform::PageBuffer> take_pages(size_t capacity);

// Gives a buffer back to the pool, from any thread; past the pool's bound of idle
// bytes it is given back to the system at once.
void give_pages(std::unique_ptr<platform::PageBuffer> pages);

}  // namespace ypf

#endif  // TARNVOLE_TEAM_PAGES_H_
