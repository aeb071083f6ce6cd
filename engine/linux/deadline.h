// A moment on the boot clock by which something is to be over, or sooner,
// once a descriptor tells that it is to end now.
#ifndef REAPIT_ENGINE_LINUX_DEADLINE_H_
#define REAPIT_ENGINE_LINUX_DEADLINE_H_

#include <poll.h>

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

  // Returns the same moment, come early once `fd` is readable (none: -1).
  Deadline OrOnceReadable(int fd) const {
    Deadline sooner = *this;
    sooner.ends_fd_ = fd;
    return sooner;
  }

  // Returns the nanoseconds still to go on the clock; zero or less once the
  // moment has come.
  std::int64_t LeftNs() const { return at_ns_ - BootTimeNanoseconds(); }

  // Returns true once the moment has come, or the descriptor is readable.
  bool Passed() const {
    if (LeftNs() <= 0) return true;
    pollfd ends{ends_fd_, POLLIN, 0};
    return ends_fd_ >= 0 && poll(&ends, 1, 0) > 0;
  }

 private:
  explicit Deadline(std::int64_t at_ns) : at_ns_(at_ns) {}

  std::int64_t at_ns_;
  int ends_fd_ = -1;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_DEADLINE_H_
