// The Linux platform: deleting, the clock, end signals, the wait.
#include "engine/system_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>

#include "engine/linux/deadline.h"
#include "engine/linux/poll_slice.h"
#include "engine/linux/watch/change_watch.h"

namespace reapit {

const char kPathSeparator = '/';

namespace {

// The signals that ask a process to end, held back from the start so that
// the run they interrupt still prints its report, and taken in by the wait
// like a change of the tree. The process then ends by the same signal, so
// that whoever sent it sees it in the status.
class EndSignals {
 public:
  EndSignals() {
    sigemptyset(&held_);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
      // One that the parent has us ignore stays ignored.
      struct sigaction was {};
      if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
        sigaddset(&held_, signal);
    }
    sigprocmask(SIG_BLOCK, &held_, &mask_before_);
    fd_ = signalfd(-1, &held_, SFD_NONBLOCK | SFD_CLOEXEC);
    // Held back with nothing to read them, they would never end the process.
    if (fd_ < 0) sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
  }
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // Ends the process by the signal that came, once what is written to the
  // standard streams is out; otherwise lets the signals through again.
  ~EndSignals() {
    if (fd_ < 0) return;
    // Out while every signal is still held back: another one may have come
    // since the first was taken in, and letting it through would end the
    // process with the report still in its buffer.
    std::fflush(nullptr);
    const bool came = Came();
    close(fd_);
    if (came) {
      std::signal(came_, SIG_DFL);
      sigset_t just_it;
      sigemptyset(&just_it);
      sigaddset(&just_it, came_);
      sigprocmask(SIG_UNBLOCK, &just_it, nullptr);
      raise(came_);
    }
    sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
  }

  // Returns a descriptor that becomes readable when one of the signals
  // comes; -1 when they are not held back.
  int descriptor() const { return fd_; }

  // Returns true once one of the signals has come.
  bool Came() {
    signalfd_siginfo info{};
    if (came_ == 0 && fd_ >= 0 && read(fd_, &info, sizeof info) == sizeof info)
      came_ = static_cast<int>(info.ssi_signo);
    return came_ != 0;
  }

 private:
  sigset_t held_{};
  sigset_t mask_before_{};
  int fd_ = -1;
  int came_ = 0;
};

class LinuxPlatform final : public Platform {
 public:
  bool DeletePath(const std::string& path) override {
    return unlink(path.c_str()) == 0;
  }

  Tick Now() override {
    return static_cast<Tick>(BootTimeNanoseconds() / 1'000'000);
  }

  // The same watches serve the whole run: arming brings them up to date, so
  // that the wait that follows wakes for what changed after the arming.
  // Past the time left, or once a signal to end comes, no wait follows that
  // the bringing up to date would serve.
  Watch Arm(const std::string& directory, std::uint32_t time_left_ms) override {
    armed_ = watch_.Arm(directory, DeadlineIn(time_left_ms)) ? Watch{++arms_}
                                                             : kNoWatch;
    return armed_;
  }

  void Close(Watch watch) override {
    if (watch == armed_) armed_ = kNoWatch;
  }

  WaitResult Wait(Watch watch, std::uint32_t timeout_ms) override {
    // Asked to end: the run ends as it does when its time is up.
    if (end_signals_.Came()) return WaitResult::kTimedOut;
    if (watch == kNoWatch || watch != armed_) return WaitResult::kWoken;
    // poll takes an int, so a long wait is made of several, each measured
    // against one deadline so that the whole never ends early. Setting the
    // watch up is measured against it too, and stops as the wait does for
    // a signal to end: a walk of a large tree takes seconds.
    const Deadline deadline = DeadlineIn(timeout_ms);
    if (!watch_.ReadyToWait(deadline))
      return end_signals_.Came() ? WaitResult::kTimedOut : WaitResult::kWoken;
    pollfd watched[1 + ChangeWatch::kPolled] = {
        {end_signals_.descriptor(), POLLIN, 0}};
    const auto changes = std::span(watched).subspan<1>();
    watch_.ToPoll(changes);
    for (;;) {
      const std::int64_t left = deadline.LeftNs();
      if (left <= 0) return WaitResult::kTimedOut;
      const int ready = poll(watched, std::size(watched), PollSliceMs(left));
      if (ready < 0 && errno != EINTR) return WaitResult::kWoken;
      if (ready <= 0) continue;
      if (watched[0].revents != 0 && end_signals_.Came())
        return WaitResult::kTimedOut;
      if (watch_.Heard(changes)) return WaitResult::kWoken;
    }
  }

 private:
  // Returns the moment `ms` from now, come early once a signal to end comes.
  Deadline DeadlineIn(std::uint32_t ms) const {
    return Deadline::In(ms).OrOnceReadable(end_signals_.descriptor());
  }

  // First, so that it goes last, when every other descriptor is closed.
  EndSignals end_signals_;
  ChangeWatch watch_;
  std::intptr_t arms_ = 0;
  Watch armed_ = kNoWatch;
};

}  // namespace

std::unique_ptr<Platform> CreateSystemPlatform() {
  return std::make_unique<LinuxPlatform>();
}

void SurviveLostOutput() {
  std::signal(SIGPIPE, SIG_IGN);
  // A descriptor opened later takes the lowest free number; were one of the
  // standard three closed, a watch could take its place and the report would
  // be written into it. open gives the lowest free one, which is `fd` here.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
}

}  // namespace reapit
