// What the Linux platform does with the signals that ask a process to end:
// each test runs in a child of its own, which it may end by one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/system_platform_test.h"

namespace reapit {
namespace {

using EndSignalTest = SystemPlatformTest;

// Long enough that only the signal can end the wait.
constexpr std::uint32_t kLongMs = 60'000;

class EndSignalKindTest : public EndSignalTest,
                          public ::testing::WithParamInterface<int> {};

// Waits twice, armed on `root`, with `signal` sent to the process before the
// first wait or during it; exits with what went wrong, or says that both
// waits timed out and ends by the signal.
void WaitThroughSignal(const std::string& root, int signal, bool during) {
  auto os = CreateSystemPlatform();
  const Watch watch = ArmWhole(*os, root);
  if (watch == kNoWatch) std::_Exit(2);
  if (!during) {
    std::raise(signal);  // as if during a pass: held until the wait
  } else if (fork() == 0) {
    usleep(100'000);
    kill(getppid(), signal);
    std::_Exit(0);
  }
  if (os->Wait(watch, kLongMs) != WaitResult::kTimedOut) std::_Exit(3);
  if (os->Wait(watch, kLongMs) != WaitResult::kTimedOut) std::_Exit(4);
  std::fputs("both waits timed out\n", stderr);
  os->Close(watch);
  os.reset();  // ends the process by the signal
  std::_Exit(5);
}

TEST_P(EndSignalKindTest, SentBeforeTheWaitEndsItAsATimeOutThenTheProcess) {
  EXPECT_EXIT(WaitThroughSignal(root_.string(), GetParam(), false),
              ::testing::KilledBySignal(GetParam()), "both waits timed out");
}

TEST_P(EndSignalKindTest, SentDuringTheWaitEndsItAsATimeOutThenTheProcess) {
  EXPECT_EXIT(WaitThroughSignal(root_.string(), GetParam(), true),
              ::testing::KilledBySignal(GetParam()), "both waits timed out");
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndSignalKindTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Returns true once the process `pid` watches a directory through inotify.
bool WatchesADirectory(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    std::ifstream info(fd.path());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) return true;
  }
  return false;
}

// A walk of a large tree takes seconds: a signal that comes during the
// walk of a wait ends it there, and the wait as a time-out, as one that
// comes while it sleeps does.
TEST_F(EndSignalTest, SentDuringAWalkEndsItAsATimeOut) {
  for (int i = 0; i < 3000; ++i)
    std::filesystem::create_directories(root_ / "many" / std::to_string(i));
  const std::string root = root_.string();
  EXPECT_EXIT(
      {
        auto os = CreateSystemPlatform();
        const Watch watch = os->Arm(root, kArmTimeLeftMs);
        if (watch == kNoWatch) std::_Exit(2);
        if (fork() == 0) {
          // Sent once the walk has watched its first directory.
          const pid_t parent = getppid();
          while (!WatchesADirectory(parent)) usleep(1000);
          kill(parent, SIGTERM);
          std::_Exit(0);
        }
        if (os->Wait(watch, kLongMs) != WaitResult::kTimedOut) std::_Exit(3);
        std::fputs("the walk's wait timed out\n", stderr);
        os->Close(watch);
        os.reset();
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "the walk's wait timed out");
}

// A signal that the parent has the process ignore changes nothing: the wait
// goes on to the change, and the process to its end.
TEST_F(EndSignalTest, IgnoredSignalStaysIgnored) {
  const std::string root = root_.string();
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_IGN);
        auto os = CreateSystemPlatform();
        const Watch watch = ArmWhole(*os, root);
        std::raise(SIGTERM);
        Touch(root_ / "new");
        if (os->Wait(watch, kLongMs) != WaitResult::kWoken) std::_Exit(3);
        os->Close(watch);
        os.reset();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without a signal, the platform leaves the process as it found it.
TEST_F(EndSignalTest, SignalsLetThroughAgainWhenNoneCame) {
  os_.reset();
  sigset_t before;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  auto os = CreateSystemPlatform();
  sigset_t held;
  sigprocmask(SIG_SETMASK, nullptr, &held);
  EXPECT_EQ(sigismember(&held, SIGTERM), 1);
  os.reset();
  sigset_t after;
  sigprocmask(SIG_SETMASK, nullptr, &after);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM})
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal));
}

}  // namespace
}  // namespace reapit
