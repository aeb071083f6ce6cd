// An open file descriptor, closed when it goes out of scope.
#ifndef REAPIT_ENGINE_LINUX_WATCH_DESCRIPTOR_H_
#define REAPIT_ENGINE_LINUX_WATCH_DESCRIPTOR_H_

#include <unistd.h>

#include <utility>

namespace reapit {

// An open file descriptor, closed when it goes out of scope unless released
// first: so that memory running out between an open and the place that
// keeps what was opened leaks no descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }

  // Returns the descriptor, -1 when none is open.
  int get() const { return fd_; }
  // Returns the descriptor, no longer closed by this.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_DESCRIPTOR_H_
