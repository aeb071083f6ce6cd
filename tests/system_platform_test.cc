// What every system platform must do, checked on the real one.
#include "tests/system_platform_test.h"

#include <chrono>
#include <thread>

namespace reapit {
namespace {

namespace fs = std::filesystem;

// Checks the watch contract every platform shares, on the real system. Each parameterized case
// arms a whole watch on the fixture tree, makes one change and expects the wait to wake or time
// out. Further tests cover changes made before arming, arming on a non-directory, a quiet wait
// lasting its whole time, a closed watch, and the tick's unit. Changes gathers the common cases
// and then appends the platform's own from PlatformChanges.
std::vector<ChangeCase> Changes() {
  std::vector<ChangeCase> cases = {
      {"Nothing", [](const fs::path&) {}, WaitResult::kTimedOut},
      {"FileRead",
       [](const fs::path& d) {
         std::string s;
         // Reads only, at the top and two levels down: a read must not wake the watch.
         std::ifstream(d / "file") >> s;
         std::ifstream(d / "sub" / "deeper" / "file") >> s;
       },
       WaitResult::kTimedOut},
      {"FileCreated", [](const fs::path& d) { Touch(d / "new"); },
       WaitResult::kWoken},
      {"FileDeleted", [](const fs::path& d) { fs::remove(d / "file"); },
       WaitResult::kWoken},
      {"FileRenamed",
       [](const fs::path& d) { fs::rename(d / "file", d / "moved"); },
       WaitResult::kWoken},
      {"FileWritten",
       [](const fs::path& d) {
         std::ofstream(d / "file", std::ios::app) << "more";
       },
       WaitResult::kWoken},
      {"DirectoryMade",
       [](const fs::path& d) { fs::create_directory(d / "newdir"); },
       WaitResult::kWoken},
      {"FileCreatedTwoLevelsDown",
       [](const fs::path& d) { Touch(d / "sub" / "deeper" / "new"); },
       WaitResult::kWoken, true},
      {"FileWrittenTwoLevelsDown",
       [](const fs::path& d) {
         std::ofstream(d / "sub" / "deeper" / "file", std::ios::app) << "more";
       },
       WaitResult::kWoken, true},
  };
  // The platform's cases follow the common ones; each name must differ from the others, as it
  // becomes the test's name.
  for (ChangeCase& c : PlatformChanges()) cases.push_back(std::move(c));
  return cases;
}

class WatchTest : public SystemPlatformTest,
                  public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WatchTest, WakesOnChangesOnly) {
  const ChangeCase& c = GetParam();
  watch_ = ArmWhole(*os_, root_);
  ASSERT_NE(watch_, kNoWatch);
  c.change(root_);
  // A wake is awaited up to kWakeBoundMs and returns as soon as it comes; an expected time-out
  // waits kQuietMs, long enough for a wrongly heard change to show.
  const WaitResult result = os_->Wait(
      watch_, c.expected == WaitResult::kWoken ? kWakeBoundMs : kQuietMs);
  // A mismatch the platform names as a known miss is skipped; Linux names none, so there every
  // mismatch fails.
  if (result != c.expected && !KnownMiss(c).empty())
    GTEST_SKIP() << KnownMiss(c);
  EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchTest, ::testing::ValuesIn(Changes()),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SystemPlatformTest, ChangesBeforeArmingDoNotWake) {
  Touch(root_ / "before");
  fs::remove(root_ / "file");
  watch_ = ArmWhole(*os_, root_);
  ASSERT_NE(watch_, kNoWatch);
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut);
}

TEST_F(SystemPlatformTest, ArmingFailsWithoutADirectory) {
  for (const char* name : {"missing", "file"})
    EXPECT_EQ(os_->Arm(Path(name), kArmTimeLeftMs), kNoWatch) << name;
}

TEST_F(SystemPlatformTest, QuietWaitLastsItsWholeTime) {
  watch_ = ArmWhole(*os_, root_);
  const Tick before = os_->Now();
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut);
  EXPECT_GE(Tick(os_->Now() - before), kQuietMs - TickStepMs());
}

TEST_F(SystemPlatformTest, ClosedWatchFailsTheWaitInsteadOfBlocking) {
  watch_ = os_->Arm(root_.string(), kArmTimeLeftMs);
  os_->Close(watch_);
  // Cleared so that TearDown does not close the watch a second time.
  const Watch closed = watch_;
  watch_ = kNoWatch;
  // A minute-long wait on a closed watch must return woken at once rather than block.
  EXPECT_EQ(os_->Wait(closed, 60'000), WaitResult::kWoken);
}

TEST_F(SystemPlatformTest, TickCountsMilliseconds) {
  const Tick before = os_->Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Tick passed = os_->Now() - before;
  EXPECT_GE(passed, 100u - TickStepMs());
  // A tick counting microseconds would read about 100'000 here and fail.
  EXPECT_LT(passed, 100'000u);  // milliseconds, not microseconds
}

}  // namespace
}  // namespace reapit
