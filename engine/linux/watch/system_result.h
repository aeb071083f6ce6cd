// The result of a system call carried as a value, with its error number.
#ifndef REAPIT_ENGINE_LINUX_WATCH_SYSTEM_RESULT_H_
#define REAPIT_ENGINE_LINUX_WATCH_SYSTEM_RESULT_H_

#include <cerrno>

namespace reapit {

// What a system call that returns a number (a descriptor, a watch, 0) came
// to: the number, or the errno that the failing call set. errno is read
// right after the call, in the function that made it, and travels from
// there as a value, so that no call made on the way (a close, a watch
// given up) can change the reason.
struct SystemResult {
  int value = -1;  // -1 when the call failed
  int error = 0;   // the call's errno when it failed, 0 otherwise

  // Returns true when the call succeeded.
  bool ok() const { return value >= 0; }
};

// Returns what a system call that returned `value`, -1 on failure, came to;
// to be called right after it, before anything else can set errno.
inline SystemResult ResultOf(int value) {
  return {value, value < 0 ? errno : 0};
}

// Returns a failure for the reason `error`, found without a system call or
// standing for the one that was made.
inline SystemResult Failure(int error) { return {-1, error}; }

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_SYSTEM_RESULT_H_
