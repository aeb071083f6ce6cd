// The Linux change watch through the platform, on real trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/system_platform.h"
#include "tests/allocations_left.h"
#include "tests/linux_test_support.h"
#include "tests/system_platform_test.h"

namespace reapit {
namespace {

namespace fs = std::filesystem;
using LinuxPlatformTest = SystemPlatformTest;

// Fills the inotify queue past its bound, so that the kernel drops what comes
// next and queues an overflow instead.
void OverflowTheQueue(const fs::path& root) {
  int bound = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> bound;
  // Two files in turn, since the kernel folds an event into an equal one
  // queued just before it.
  for (int i = 0; i <= bound; ++i) {
    fs::permissions(
        i % 2 == 1 ? root / "file" : root / "sub" / "deeper" / "file",
        i % 4 < 2 ? fs::perms::owner_read : fs::perms::owner_all);
  }
}

// A chain of directories below `top` whose path is longer than any the
// kernel takes, each reached from the one above it.
constexpr std::string_view kLongName =
    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
    "dddddddddddddddddddd";
constexpr int kLongChain = 20;

// Makes `top` and the chain below it.
void MakeChainBeyondThePathLimit(const fs::path& top) {
  fs::create_directory(top);
  int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < kLongChain; ++level) {
    const int below =
        mkdirat(fd, kLongName.data(), 0755) == 0
            ? openat(fd, kLongName.data(), O_PATH | O_DIRECTORY | O_CLOEXEC)
            : -1;
    close(fd);
    fd = below;
  }
  ASSERT_GE(fd, 0);
  close(fd);
}

// Creates the file `f` at the bottom of the chain below `top`.
void TouchAtTheBottom(const fs::path& top) {
  int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < kLongChain; ++level) {
    const int below =
        openat(fd, kLongName.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = below;
  }
  ASSERT_GE(fd, 0);
  const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  close(fd);
  ASSERT_GE(file, 0);
  close(file);
}

// The number of descriptors this process has open.
std::ptrdiff_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"),
                       fs::directory_iterator());
}

// What the tree under root_ and the directory outside_ beside it go through.
struct Dirs {
  fs::path root, outside;
};

// One cycle of the loop: a change made while armed, and whether it wakes.
struct Step {
  std::function<void(const Dirs&)> change;
  WaitResult expected;
};

struct RearmCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const RearmCase& c, std::ostream* os) { *os << c.name; }

class LinuxRearmTest : public LinuxPlatformTest {
 protected:
  // Closes the watch and arms a new one, as every cycle of the loop does;
  // an arming that leaves the tree to walk, which the wait then does and
  // ends at once, is followed by another, as in the loop.
  void Rearm(const fs::path& directory) {
    if (watch_ != kNoWatch) os_->Close(watch_);
    watch_ = ArmWhole(*os_, directory);
  }
};

class LinuxTreeChangeTest : public LinuxRearmTest,
                            public ::testing::WithParamInterface<RearmCase> {};

// Each step runs in a cycle of its own: the arming must bring the watches up
// to date with what the steps before it did, and must not wake for it.
TEST_P(LinuxTreeChangeTest, WatchesTheTreeAsItIsAtEachArming) {
  const Dirs dirs{root_, outside_};
  int cycle = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("cycle " + std::to_string(++cycle));
    Rearm(root_);
    ASSERT_NE(watch_, kNoWatch);
    EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut)
        << "woken by what happened before the arming";
    step.change(dirs);
    EXPECT_EQ(os_->Wait(watch_, kQuietMs), step.expected);
  }
}

constexpr WaitResult kWoken = WaitResult::kWoken;
constexpr WaitResult kQuiet = WaitResult::kTimedOut;

INSTANTIATE_TEST_SUITE_P(
    Kinds, LinuxTreeChangeTest,
    ::testing::Values(
        RearmCase{
            "DirectoryMadeAfterTheStart",
            {{[](const Dirs& d) { fs::create_directory(d.root / "new"); },
              kWoken},
             {[](const Dirs& d) {
                fs::create_directory(d.root / "new" / "inner");
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "new" / "inner" / "f"); },
              kWoken}}},
        RearmCase{
            "NestedDirectoriesMadeAtOnce",
            {{[](const Dirs& d) {
                fs::create_directories(d.root / "a" / "b" / "c");
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "a" / "b" / "c" / "f"); },
              kWoken}}},
        RearmCase{
            "TreeMovedIn",
            {{[](const Dirs& d) {
                fs::create_directories(d.outside / "in" / "x" / "y");
                Touch(d.outside / "in" / "x" / "y" / "old");
                fs::rename(d.outside / "in", d.root / "in");
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "in" / "x" / "y" / "old"); },
              kWoken}}},
        RearmCase{"TreeMovedOut",
                  {{[](const Dirs& d) {
                      fs::rename(d.root / "sub", d.outside / "sub");
                    },
                    kWoken},
                   {[](const Dirs& d) {
                      Touch(d.outside / "sub" / "new");
                      Touch(d.outside / "sub" / "deeper" / "new");
                      fs::create_directory(d.outside / "sub" / "deeper" / "n");
                    },
                    kQuiet},
                   {[](const Dirs& d) { Touch(d.root / "new"); }, kWoken}}},
        RearmCase{
            "TreeMovedOutAndItsNameMadeAgain",
            {{[](const Dirs& d) {
                fs::rename(d.root / "sub", d.outside / "sub");
                fs::create_directories(d.root / "sub" / "deeper");
              },
              kWoken},
             {[](const Dirs& d) {
                Touch(d.outside / "sub" / "deeper" / "new");
              },
              kQuiet},
             {[](const Dirs& d) { Touch(d.root / "sub" / "deeper" / "new"); },
              kWoken}}},
        RearmCase{"TreeMovedWithin",
                  {{[](const Dirs& d) {
                      fs::create_directory(d.root / "other");
                      fs::rename(d.root / "sub", d.root / "other" / "moved");
                    },
                    kWoken},
                   {[](const Dirs& d) {
                      fs::create_directory(d.root / "other" / "moved" /
                                           "deeper" / "new");
                    },
                    kWoken},
                   {[](const Dirs& d) {
                      Touch(d.root / "other" / "moved" / "deeper" / "new" /
                            "f");
                    },
                    kWoken}}},
        // The new directory is reported by a watch whose path the rename
        // queued after it has yet to correct.
        RearmCase{"DirectoryMadeAndItsParentRenamed",
                  {{[](const Dirs& d) {
                      fs::create_directory(d.root / "sub" / "deeper" / "new");
                      fs::rename(d.root / "sub", d.root / "renamed");
                    },
                    kWoken},
                   {[](const Dirs& d) {
                      Touch(d.root / "renamed" / "deeper" / "new" / "f");
                    },
                    kWoken}}},
        RearmCase{"ParentRenamedAndDirectoryMade",
                  {{[](const Dirs& d) {
                      fs::rename(d.root / "sub", d.root / "renamed");
                      fs::create_directory(d.root / "renamed" / "deeper" /
                                           "new");
                    },
                    kWoken},
                   {[](const Dirs& d) {
                      Touch(d.root / "renamed" / "deeper" / "new" / "f");
                    },
                    kWoken}}},
        RearmCase{
            "DirectoriesExchanged",
            {{[](const Dirs& d) { fs::create_directory(d.root / "other"); },
              kWoken},
             {[](const Dirs& d) {
                ASSERT_TRUE(Exchange(d.root / "sub", d.root / "other"));
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "other" / "deeper" / "f"); },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "sub" / "f"); }, kWoken}}},
        RearmCase{
            "DirectoriesExchangedAcrossParents",
            {{[](const Dirs& d) {
                fs::create_directories(d.root / "other" / "inner");
              },
              kWoken},
             {[](const Dirs& d) {
                ASSERT_TRUE(Exchange(d.root / "sub" / "deeper",
                                     d.root / "other" / "inner"));
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "other" / "inner" / "f"); },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "sub" / "deeper" / "f"); },
              kWoken}}},
        // A link in the tree can lead to a file that deep with a short
        // name: each directory is reached from its parent, however deep.
        RearmCase{
            "ChainBeyondThePathLimitMovedIn",
            {{[](const Dirs& d) {
                MakeChainBeyondThePathLimit(d.outside / "deep");
                fs::rename(d.outside / "deep", d.root / "deep");
              },
              kWoken},
             {[](const Dirs& d) { TouchAtTheBottom(d.root / "deep"); }, kWoken},
             {[](const Dirs& d) { Touch(d.root / "sub" / "f"); }, kWoken}}},
        RearmCase{
            "DirectoryDeletedAndMadeAgain",
            {{[](const Dirs& d) {
                fs::remove_all(d.root / "sub");
                fs::create_directories(d.root / "sub" / "deeper");
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "sub" / "deeper" / "f"); },
              kWoken}}},
        // The directory made after the queue is full is never reported:
        // only a fresh walk finds it.
        RearmCase{"QueueOverflowed",
                  {{[](const Dirs& d) {
                      OverflowTheQueue(d.root);
                      fs::create_directory(d.root / "unreported");
                    },
                    kWoken},
                   {[](const Dirs& d) { Touch(d.root / "unreported" / "f"); },
                    kWoken}}},
        RearmCase{
            "WatchedDirectoryDeletedAndMadeAgain",
            {{[](const Dirs& d) {
                fs::remove_all(d.root);
                fs::create_directories(d.root / "sub");
              },
              kWoken},
             {[](const Dirs& d) { Touch(d.root / "sub" / "f"); }, kWoken}}},
        RearmCase{
            "WatchedDirectoryMovedAwayAndReplaced",
            {{[](const Dirs& d) {
                fs::rename(d.root, d.outside / "old");
                fs::create_directories(d.root / "sub");
              },
              kWoken},
             {[](const Dirs& d) {
                Touch(d.outside / "old" / "sub" / "deeper" / "f");
              },
              kQuiet},
             {[](const Dirs& d) { Touch(d.root / "sub" / "f"); }, kWoken}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxRearmTest, ArmingFailsOnceTheWatchedDirectoryIsGone) {
  Rearm(root_);
  ASSERT_NE(watch_, kNoWatch);
  fs::remove_all(root_);
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
  Rearm(root_);
  EXPECT_EQ(watch_, kNoWatch);

  Touch(root_);  // a file where the directory was
  Rearm(root_);
  EXPECT_EQ(watch_, kNoWatch);
}

// With room for one descriptor more, the instance takes it and no directory
// can be listed: a tree watched in part would miss what changes below, so
// the arming fails instead. Once descriptors are free again, it succeeds.
TEST_F(LinuxRearmTest, ArmingFailsWhenDescriptorsRunOut) {
  const int lowest_free = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  // Nothing but the arming runs under the limit: a sanitizer's checks of
  // the calls around it could need descriptors of their own.
  os_->Now();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Watch starved = ArmWhole(*os_, root_);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(starved, kNoWatch);

  Rearm(root_);
  ASSERT_NE(watch_, kNoWatch);
  Touch(root_ / "sub" / "deeper" / "f");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
}

// Retargeting a link changes nothing in either tree, so no event tells.
TEST_F(LinuxRearmTest, LinkGivenAsTheRootIsFollowedAfresh) {
  const fs::path link = temp_ / "link";
  fs::create_directory_symlink(root_, link);
  Rearm(link);
  ASSERT_NE(watch_, kNoWatch);
  fs::remove(link);
  fs::create_directory_symlink(outside_, link);
  Rearm(link);
  ASSERT_NE(watch_, kNoWatch);
  Touch(root_ / "sub" / "f");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut);
  Touch(outside_ / "f");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
}

// Directories held open, as a shell working in them holds them, until the
// test ends. The kernel tells a watch that its directory was deleted only
// once nothing holds it any more.
class InUse {
 public:
  InUse() = default;
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  ~InUse() {
    for (int fd : fds_) close(fd);
  }
  void Keep(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    fds_.push_back(fd);
  }

 private:
  std::vector<int> fds_;
};

// Something done above the watched directory, root_/sub/deeper, or to it
// while it is in use, and what a wait must return. Nothing of it reaches the
// watches of the tree itself.
struct AboveCase {
  const char* name;
  std::function<void(const Dirs&, InUse&)> change;
  WaitResult expected;
};

void PrintTo(const AboveCase& c, std::ostream* os) { *os << c.name; }

class LinuxAboveTest : public LinuxRearmTest,
                       public ::testing::WithParamInterface<AboveCase> {};

TEST_P(LinuxAboveTest, WakesWhenThePathNamesAnotherDirectory) {
  const fs::path watched = root_ / "sub" / "deeper";
  fs::remove(watched / "file");  // deleting it would wake the watch itself
  InUse in_use;
  Rearm(watched);
  ASSERT_NE(watch_, kNoWatch);
  GetParam().change(Dirs{root_, outside_}, in_use);
  ASSERT_EQ(os_->Wait(watch_, kQuietMs), GetParam().expected);
  if (GetParam().expected == WaitResult::kTimedOut) return;

  // The next arming watches the directory that the path names now.
  Rearm(watched);
  ASSERT_NE(watch_, kNoWatch);
  Touch(watched / "f");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LinuxAboveTest,
    ::testing::Values(
        AboveCase{"DeletedWhileInUseAndMadeAgain",
                  [](const Dirs& d, InUse& in_use) {
                    const fs::path watched = d.root / "sub" / "deeper";
                    in_use.Keep(watched);
                    fs::remove(watched);
                    fs::create_directory(watched);
                  },
                  kWoken},
        AboveCase{"ReplacedByARenameWhileInUse",
                  [](const Dirs& d, InUse& in_use) {
                    const fs::path watched = d.root / "sub" / "deeper";
                    in_use.Keep(watched);
                    fs::create_directory(d.outside / "new");
                    fs::rename(d.outside / "new", watched);
                  },
                  kWoken},
        AboveCase{"ParentMovedAndThePathMadeAgain",
                  [](const Dirs& d, InUse&) {
                    fs::rename(d.root / "sub", d.outside / "sub");
                    fs::create_directories(d.root / "sub" / "deeper");
                  },
                  kWoken},
        AboveCase{"GrandparentMovedAndThePathMadeAgain",
                  [](const Dirs& d, InUse&) {
                    fs::rename(d.root, d.outside / "root");
                    fs::create_directories(d.root / "sub" / "deeper");
                  },
                  kWoken},
        AboveCase{"OtherNamesAboveChanged",
                  [](const Dirs& d, InUse&) {
                    Touch(d.root / "sub" / "sibling");
                    fs::rename(d.root / "sub" / "sibling",
                               d.root / "sub" / "renamed");
                    fs::remove(d.root / "sub" / "renamed");
                    fs::create_directory(d.root / "other");
                    fs::rename(d.root / "other", d.outside / "other");
                    fs::remove(d.root / "file");
                  },
                  kQuiet}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose first pass deletes everything must not pay for a walk of its
// tree: the first arming opens nothing, and the first wait sets the watch up
// and ends at once, since a change made before could have gone unseen.
TEST_F(LinuxRearmTest, NothingIsSetUpUntilAWaitNeedsIt) {
  const auto before = OpenDescriptors();
  watch_ = os_->Arm(root_.string(), kArmTimeLeftMs);
  ASSERT_NE(watch_, kNoWatch);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(os_->Wait(watch_, 60'000), WaitResult::kWoken);
  EXPECT_GT(OpenDescriptors(), before);
  Rearm(root_);
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kTimedOut);
  Touch(root_ / "sub" / "deeper" / "f");
  EXPECT_EQ(os_->Wait(watch_, kQuietMs), WaitResult::kWoken);
}

// The descriptors of this process that are inotify instances.
std::vector<int> InotifyDescriptors() {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == "anon_inode:inotify")
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// The instances are made by the first arming and serve every later one.
TEST_F(LinuxRearmTest, InstancesKeptForTheRunFromChildrenAndReleased) {
  const std::size_t before = InotifyDescriptors().size();
  auto os = CreateSystemPlatform();
  std::vector<int> first;
  for (int cycle = 0; cycle < 3; ++cycle) {
    const Watch watch = ArmWhole(*os, root_);
    ASSERT_NE(watch, kNoWatch);
    if (cycle == 0) first = InotifyDescriptors();
    Touch(root_ / "file");
    EXPECT_EQ(os->Wait(watch, kQuietMs), WaitResult::kWoken);
    os->Close(watch);
  }
  const std::vector<int> open = InotifyDescriptors();
  EXPECT_GT(open.size(), before);
  EXPECT_EQ(open, first);
  for (int fd : open) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  os.reset();
  EXPECT_EQ(InotifyDescriptors().size(), before);
}

// Running out of memory at any point of an arming fails that arming, and
// whatever it had opened is closed with the platform that made it.
TEST_F(LinuxRearmTest, MemoryRunningOutWhileArmingLeaksNoDescriptor) {
  const auto before = OpenDescriptors();
  const std::string root = root_.string();
  bool armed = false;
  // Each round lets one allocation more succeed, until the arming needs no
  // more than that; the bound only keeps a fault from looping for ever.
  for (std::int64_t allowed = 0; !armed && allowed < 100'000; ++allowed) {
    auto os = CreateSystemPlatform();
    allocations_left = allowed;
    const Watch watch = ArmWhole(*os, root);
    allocations_left = -1;
    armed = watch != kNoWatch;
    os.reset();
    ASSERT_EQ(OpenDescriptors(), before) << "after " << allowed;
  }
  EXPECT_TRUE(armed);
}

}  // namespace
}  // namespace reapit
