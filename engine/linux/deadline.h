// A moment on the boot clock by which something is to be over.
#ifndef REAPIT_ENGINE_LINUX_DEADLINE_H_
#define REAPIT_ENGINE_LINUX_DEADLINE_H_

#include <cstdint>
#include <ctime>

namespace reapit {

// Returns the boot clock's nanoseconds: monotonic, and counting the time the
// machine was suspended, so that a limit is time passed in the world.
inline std::int64_t BootTimeNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The moment a wait's time-out falls due.
class Deadline {
 public:
  // Returns the moment `ms` milliseconds from now.
  static Deadline In(std::uint32_t ms) {
    return Deadline(BootTimeNanoseconds() + std::int64_t{ms} * 1'000'000);
  }

  // Returns the nanoseconds still to go; zero or less once it has come.
  std::int64_t LeftNs() const { return at_ns_ - BootTimeNanoseconds(); }

  // Returns true once it has come.
  bool Passed() const { return LeftNs() <= 0; }

 private:
  explicit Deadline(std::int64_t at_ns) : at_ns_(at_ns) {}

  std::int64_t at_ns_;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_DEADLINE_H_
