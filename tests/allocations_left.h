// How many allocations the tests still allow before one fails.
#ifndef REAPIT_TESTS_ALLOCATIONS_LEFT_H_
#define REAPIT_TESTS_ALLOCATIONS_LEFT_H_

#include <atomic>
#include <cstdint>

namespace reapit {

// The allocations still allowed before one fails with std::bad_alloc; none
// fails while it is negative, as it is unless a test sets it. Every
// operator new of the test binary takes from it.
extern std::atomic<std::int64_t> allocations_left;

}  // namespace reapit

#endif  // REAPIT_TESTS_ALLOCATIONS_LEFT_H_
