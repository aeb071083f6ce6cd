// An operator new for the test binary that fails on demand with std::bad_alloc.
#include "tests/allocations_left.h"

#include <cstdlib>
#include <new>

namespace reapit {

std::atomic<std::int64_t> allocations_left{-1};

}  // namespace reapit

// Kept in a file of their own: inlined beside code that allocates, these
// would be taken for a mismatch of new and free.
void* operator new(std::size_t size) {
  std::int64_t left = reapit::allocations_left.load();
  while (left >= 0 &&
         !reapit::allocations_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
