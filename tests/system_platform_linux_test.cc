// What the Linux platform does its own way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/system_platform_test.h"

namespace reapit {

namespace fs = std::filesystem;

std::vector<ChangeCase> PlatformChanges() {
  return {
      {"PermissionsChanged",
       [](const fs::path& d) {
         fs::permissions(d / "file", fs::perms::owner_read);
       },
       WaitResult::kWoken},
      {"WatchedDirectoryRemoved", [](const fs::path& d) { fs::remove_all(d); },
       WaitResult::kWoken},
      {"WatchedDirectoryMovedAway",
       [](const fs::path& d) {
         fs::rename(d, d.string() + "-away");
         fs::rename(d.string() + "-away", d);
       },
       WaitResult::kWoken},
  };
}

std::string KnownMiss(const ChangeCase& /*change*/) { return ""; }

std::uint32_t TickStepMs() { return 0; }

namespace {

using LinuxPlatformTest = SystemPlatformTest;

TEST_F(LinuxPlatformTest, LinkedDirectoryBelowIsNotFollowed) {
  fs::create_directory_symlink(outside_, root_ / "link");
  watch_ = ArmWhole(*os_, root_);
  ASSERT_NE(watch_, kNoWatch);
  Touch(outside_ / "new");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut);
}

TEST_F(LinuxPlatformTest, LinkToTheWatchedDirectoryIsFollowed) {
  const fs::path link = temp_ / "link";
  fs::create_directory_symlink(root_, link);
  watch_ = ArmWhole(*os_, link);
  EXPECT_NE(watch_, kNoWatch);
  Touch(root_ / "sub" / "new");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
}

// A wait whose time-out comes while its walk is under way ends then, as
// if something changed, and leaves the walk to the next wait: one that no
// wait follows would only put the last pass off.
TEST_F(LinuxPlatformTest, WalkOutlastingItsWaitIsLeftToTheNext) {
  for (int i = 0; i < 2000; ++i)
    fs::create_directories(root_ / "many" / std::to_string(i));
  for (int wait = 0; wait < 2; ++wait) {
    watch_ = os_->Arm(root_.string(), kArmTimeLeftMs);
    ASSERT_NE(watch_, kNoWatch);
    EXPECT_EQ(os_->Wait(watch_, 1), WaitResult::kWoken) << "wait " << wait;
    os_->Close(watch_);
  }
  watch_ = ArmWhole(*os_, root_);
  ASSERT_NE(watch_, kNoWatch);
  Touch(root_ / "many" / "1999" / "new");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
}

// An arming is held to the time left it is given, not to the deadline of
// the wait before it, which has passed: the directories made before it are
// drained as usual, not left to a walk that would end the next wait though
// nothing changed since.
TEST_F(LinuxPlatformTest, ArmingAfterATimedOutWaitDrainsWhatChangedBefore) {
  struct Made {
    const char* name;
    std::function<fs::path(const fs::path& root, const fs::path& outside)>
        make;  // returns a directory now in the tree
  };
  const Made made[] = {
      {"made",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root / "sub" / "made");
         return root / "sub" / "made";
       }},
      {"made nested",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "nest" / "ed");
         return root / "nest" / "ed";
       }},
      {"moved in",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(outside / "in" / "below");
         fs::rename(outside / "in", root / "in");
         return root / "in" / "below";
       }},
  };
  watch_ = ArmWhole(*os_, root_);  // its last wait timed out
  ASSERT_NE(watch_, kNoWatch);
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    os_->Close(watch_);
    const fs::path directory = m.make(root_, outside_);
    watch_ = os_->Arm(root_.string(), kArmTimeLeftMs);
    ASSERT_NE(watch_, kNoWatch);
    EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut)
        << "nothing changed since the arming";
    // And the directory is watched.
    os_->Close(watch_);
    watch_ = os_->Arm(root_.string(), kArmTimeLeftMs);
    Touch(directory / "new");
    EXPECT_EQ(os_->Wait(watch_, kWakeBoundMs), WaitResult::kWoken);
    // Leaves the watch as the next case needs it: its last wait timed out.
    os_->Close(watch_);
    watch_ = ArmWhole(*os_, root_);
    ASSERT_NE(watch_, kNoWatch);
  }
}

TEST_F(LinuxPlatformTest, DeletesFilesAndLinksButNeverDirectoriesOrTargets) {
  fs::create_symlink(root_ / "file", root_ / "link");
  fs::create_directory_symlink(root_ / "sub", root_ / "dirlink");

  EXPECT_TRUE(os_->DeletePath(Path("link")));
  EXPECT_TRUE(os_->DeletePath(Path("dirlink")));
  EXPECT_FALSE(os_->DeletePath(Path("sub")));
  EXPECT_FALSE(os_->DeletePath(Path("sub") + "/"));
  EXPECT_FALSE(os_->DeletePath(Path("missing")));

  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dirlink")));
  EXPECT_TRUE(fs::is_regular_file(root_ / "file"));
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / "deeper"));

  EXPECT_TRUE(os_->DeletePath(Path("file")));
  EXPECT_FALSE(fs::exists(root_ / "file"));
}

}  // namespace
}  // namespace reapit
