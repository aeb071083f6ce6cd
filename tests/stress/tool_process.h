#ifndef REAPIT_TESTS_STRESS_TOOL_PROCESS_H_
#define REAPIT_TESTS_STRESS_TOOL_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace reapit::stress {

// The watch under test, run as the tool runs it: one system Platform armed
// on a root for as long as the process lives, deleting its pending files
// after each wake and at no other time, so that a file is deleted only if
// the watch heard of it. It runs in a process of its own, without any
// capability, so that permissions bind it as they bind a user; its caller
// tells it over a socket what to wait for, and reads its descriptors and
// inotify watches from /proc.
class ToolProcess {
 public:
  // Starts it on the directory `root`; nullopt when it cannot be started.
  static std::optional<ToolProcess> Start(const std::string& root);
  ToolProcess(ToolProcess&& other) noexcept;
  ToolProcess& operator=(ToolProcess&&) = delete;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  // Returns its process id.
  pid_t pid() const { return pid_; }

  // Has it delete `path` after its next wake. Returns false when it did not
  // answer.
  bool AddPending(const std::string& path);

  // Returns true once it has armed and then waited without being woken,
  // all after this call; false when that did not happen within `bound`.
  bool Quiet(std::chrono::milliseconds bound);

  // Has it stop draining the watch, as a stopped process would, until
  // Continue. Each returns false when it did not answer.
  bool Stop();
  bool Continue();

  // Returns the heap it holds beyond what it held when it started, in
  // bytes: the watch's; nullopt when it did not answer, 0 when the
  // allocator does not tell.
  std::optional<std::int64_t> HeapInUse();

  // Returns how it ended, as waitpid tells, once it has; nullopt while it
  // runs.
  std::optional<int> Ended();

 private:
  ToolProcess(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  bool Ask(char command, const std::string& argument, std::string& reply,
           std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  int socket_ = -1;
  std::optional<int> status_;
};

}  // namespace reapit::stress

#endif  // REAPIT_TESTS_STRESS_TOOL_PROCESS_H_
