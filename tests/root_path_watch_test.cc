// The watch of a root's path as typed, on real directories and links.
#include "engine/root_path_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>

#include "tests/system_platform_test.h"

namespace reapit {
namespace {

namespace fs = std::filesystem;

// Points the link at `path` to `target` in one step, as a deployment does.
void Repoint(const fs::path& link, const fs::path& target) {
  const fs::path next = link.string() + ".next";
  fs::create_directory_symlink(target, next);
  fs::rename(next, link);
}

// Under base_, a release layout reached through links:
//   app/releases/{v1,v2}/logs   app/current -> releases/v1
//   links/hop -> ../app/current links/logs -> base_/app/releases/v1/logs
class RootPathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Without links of its own, so that the path as typed is the one that
    // the directories are found by.
    const fs::path temp = fs::canonical(fs::temp_directory_path());
    do {
      base_ = temp / ("reapit-path-" + std::to_string(random()));
    } while (!fs::create_directory(base_));
    fs::create_directories(base_ / "app" / "releases" / "v1" / "logs");
    fs::create_directories(base_ / "app" / "releases" / "v2" / "logs");
    fs::create_directory_symlink("releases/v1", base_ / "app" / "current");
    fs::create_directory(base_ / "links");
    fs::create_directory_symlink("../app/current", base_ / "links" / "hop");
    fs::create_directory_symlink(base_ / "app" / "releases" / "v1" / "logs",
                                 base_ / "links" / "logs");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Arms on `root`, typed as given, with the directory it names now.
  bool Arm(const fs::path& root) {
    struct stat info {};
    EXPECT_EQ(stat(root.c_str(), &info), 0) << root;
    return watch_.Arm(root.string(), info.st_dev, info.st_ino);
  }

  // Returns true when the watch's descriptor becomes readable within
  // `bound_ms`.
  bool Wakes(int bound_ms) {
    pollfd ready{watch_.descriptor(), POLLIN, 0};
    return poll(&ready, 1, bound_ms) == 1;
  }

  static constexpr int kQuietMs = 300;
  static constexpr int kWakeBoundMs = 2000;

  fs::path base_;
  RootPathWatch watch_;
};

// The root as typed below base_, something done to the path, and whether
// the path then names another directory, or none.
struct PathCase {
  const char* name;
  const char* root;
  std::function<void(const fs::path&)> change;
  bool lost;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathChangeTest : public RootPathWatchTest,
                       public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathChangeTest, WakesAndTellsWhenThePathNamesAnotherDirectory) {
  const PathCase& c = GetParam();
  ASSERT_TRUE(Arm(base_ / c.root));
  ASSERT_FALSE(Wakes(0)) << "woken by nothing";
  c.change(base_);
  if (c.lost) {
    EXPECT_TRUE(Wakes(kWakeBoundMs));
  }
  EXPECT_EQ(watch_.Lost(), c.lost);
  EXPECT_EQ(watch_.Lost(), c.lost) << "told until the next arming";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PathChangeTest,
    ::testing::Values(
        PathCase{"LinkOnThePathRepointed", "app/current/logs",
                 [](const fs::path& b) {
                   Repoint(b / "app" / "current", "releases/v2");
                 },
                 true},
        PathCase{"LinkBehindALinkRepointed", "links/hop/logs",
                 [](const fs::path& b) {
                   Repoint(b / "app" / "current", "releases/v2");
                 },
                 true},
        PathCase{"DirectoryOnALinksTargetRenamed", "links/hop/logs",
                 [](const fs::path& b) {
                   fs::rename(b / "app" / "releases", b / "app" / "old");
                 },
                 true},
        PathCase{"LinkGivenAsTheRootRemoved", "links/logs",
                 [](const fs::path& b) { fs::remove(b / "links" / "logs"); },
                 true},
        PathCase{"DirectoryOnThePathMoved", "app/releases/v1/logs",
                 [](const fs::path& b) { fs::rename(b / "app", b / "moved"); },
                 true},
        PathCase{"RootRemoved", "app/releases/v1/logs",
                 [](const fs::path& b) {
                   fs::remove(b / "app" / "releases" / "v1" / "logs");
                 },
                 true},
        PathCase{"LinkRepointedToTheSameDirectory", "app/current/logs",
                 [](const fs::path& b) {
                   Repoint(b / "app" / "current", "./releases/../releases/v1");
                 },
                 false},
        PathCase{"OtherNamesBesideThePathChanged", "links/hop/logs",
                 [](const fs::path& b) {
                   Touch(b / "app" / "other");
                   fs::rename(b / "app" / "other", b / "app" / "renamed");
                   fs::remove(b / "app" / "renamed");
                   fs::create_directory_symlink(
                       "v2", b / "app" / "releases" / "next");
                   fs::remove(b / "links" / "logs");
                   fs::create_directory(b / "app" / "releases" / "v3");
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A link repointed to where it led already changes nothing now, but the
// path runs through other names from then on, which are watched in turn.
TEST_F(RootPathWatchTest, FollowsTheNamesThatTheLinksLeadThroughNow) {
  fs::create_directories(base_ / "other" / "v1" / "logs");
  fs::create_directory(base_ / "alias");
  fs::create_directory_symlink("../app/releases", base_ / "alias" / "r");
  ASSERT_TRUE(Arm(base_ / "app" / "current" / "logs"));
  Repoint(base_ / "app" / "current", "../alias/r/v1");
  ASSERT_TRUE(Wakes(kWakeBoundMs));
  ASSERT_FALSE(watch_.Lost());
  Repoint(base_ / "alias" / "r", "../other");
  EXPECT_TRUE(Wakes(kWakeBoundMs));
  EXPECT_TRUE(watch_.Lost());
}

// A directory removed while still open keeps its device and inode, and is
// still reachable through the descriptor, but it is gone all the same.
TEST_F(RootPathWatchTest, RootRemovedWhileOpenIsGone) {
  const fs::path logs = base_ / "app" / "releases" / "v1" / "logs";
  const int open_root = open(logs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open_root, 0);
  const fs::path through_descriptor =
      "/proc/self/fd/" + std::to_string(open_root);
  ASSERT_TRUE(Arm(through_descriptor));
  fs::remove(logs);
  EXPECT_TRUE(Wakes(kWakeBoundMs));
  EXPECT_TRUE(watch_.Lost());
  EXPECT_FALSE(Arm(through_descriptor));
  close(open_root);
}

// The path may come to name another directory while the tree is walked,
// before the arming: the next arming follows it. When it names none, there
// is nothing to follow.
TEST_F(RootPathWatchTest, PathChangedBeforeTheArmingIsLostAtOnce) {
  const fs::path current = base_ / "app" / "current";
  struct stat v1 {};
  ASSERT_EQ(stat(current.c_str(), &v1), 0);
  Repoint(current, "releases/v2");
  EXPECT_TRUE(watch_.Arm(current.string(), v1.st_dev, v1.st_ino));
  EXPECT_TRUE(watch_.Lost());

  fs::remove(current);
  EXPECT_FALSE(watch_.Arm(current.string(), v1.st_dev, v1.st_ino));
}

// Each directory on the absolute path base_/a/root has a watch of its own,
// the one holding the root nearest.
TEST_F(RootPathWatchTest, GivesUpTheFarthestWatchFirst) {
  const fs::path near = base_ / "a";
  fs::create_directories(near / "root");
  ASSERT_TRUE(Arm(near / "root"));
  // All but "/", where no directory moves.
  const auto directories = std::distance(near.begin(), near.end()) - 1;
  for (int given = 1; given < directories; ++given)
    ASSERT_TRUE(watch_.GiveUpOne()) << given;
  ASSERT_FALSE(watch_.Lost());  // takes in what giving up queued

  const fs::path moved = base_.string() + "-moved";
  fs::rename(base_, moved);  // farther: no watch left
  EXPECT_FALSE(Wakes(kQuietMs));
  fs::rename(moved / "a" / "root", moved / "a" / "gone");  // nearest
  EXPECT_TRUE(Wakes(kWakeBoundMs));
  fs::rename(moved, base_);

  EXPECT_TRUE(watch_.GiveUpOne());
  EXPECT_FALSE(watch_.GiveUpOne());
}

// Makes this process the root of a user and mount namespace of its own,
// where it may mount without touching the machine's mounts. Returns false
// where that is not allowed.
bool OwnMountNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  const auto write = [](const char* file, const std::string& text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                     static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return done;
  };
  return write("/proc/self/setgroups", "deny") &&
         write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Returns true when a child may have a mount namespace of its own.
bool MayOwnMountNamespace() {
  const pid_t probe = fork();
  if (probe == 0) std::_Exit(OwnMountNamespace() ? 0 : 1);
  int probed = -1;
  waitpid(probe, &probed, 0);
  return probed == 0;
}

// Mounts made away from the root's path and tree change nothing for it,
// however many; one over a directory with a space in its name below the
// root, or one over a directory above it, does.
TEST_F(RootPathWatchTest, OnlyMountsOnThePathOrInTheTreeCount) {
  const fs::path logs = base_ / "app" / "releases" / "v1" / "logs";
  fs::create_directories(logs / "a b");
  fs::create_directories(base_ / "elsewhere");
  if (!MayOwnMountNamespace()) GTEST_SKIP() << "no mount namespace of our own";
  EXPECT_EXIT(
      {
        if (!OwnMountNamespace()) std::_Exit(1);
        RootPathWatch watch;
        struct stat info {};
        if (stat(logs.c_str(), &info) != 0) std::_Exit(2);
        if (!watch.Arm(logs.string(), info.st_dev, info.st_ino)) std::_Exit(3);
        const std::string elsewhere = (base_ / "elsewhere").string();
        for (int round = 0; round < 3; ++round) {
          if (mount("t", elsewhere.c_str(), "tmpfs", 0, nullptr) != 0 ||
              umount(elsewhere.c_str()) != 0)
            std::_Exit(4);
          if (watch.Lost()) std::_Exit(5);
        }
        if (mount("t", (logs / "a b").c_str(), "tmpfs", 0, nullptr) != 0)
          std::_Exit(6);
        if (!watch.Lost()) std::_Exit(7);
        if (!watch.Arm(logs.string(), info.st_dev, info.st_ino)) std::_Exit(8);
        if (watch.Lost()) std::_Exit(9);
        const std::string releases = (base_ / "app" / "releases").string();
        if (mount(releases.c_str(), releases.c_str(), nullptr, MS_BIND,
                  nullptr) != 0)
          std::_Exit(10);
        if (!watch.Lost()) std::_Exit(11);
        std::fputs("counted\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "counted");
}

// A mount over a directory above the root that leaves the path naming the
// same directory, reached now through another mount of its file system,
// changes what the tree holds: the mount that was in the tree is not seen
// through the other one, though no line about the root's old place is new.
TEST_F(RootPathWatchTest, MountsThatRerouteThePathCount) {
  const fs::path root = base_ / "above" / "root";
  fs::create_directories(root / "bound");
  fs::create_directories(base_ / "other");
  fs::create_directories(base_ / "plain");
  fs::create_directories(base_ / "cover");
  fs::create_directory_symlink(base_ / "plain" / "root",
                               base_ / "cover" / "root");
  if (!MayOwnMountNamespace()) GTEST_SKIP() << "no mount namespace of our own";
  EXPECT_EXIT(
      {
        const auto bind = [](const fs::path& from, const fs::path& to) {
          return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) ==
                 0;
        };
        if (!OwnMountNamespace() || !bind(base_ / "above", base_ / "plain") ||
            !bind(base_ / "other", root / "bound"))
          std::_Exit(1);
        RootPathWatch watch;
        struct stat info {};
        if (stat(root.c_str(), &info) != 0) std::_Exit(2);
        if (!watch.Arm(root.string(), info.st_dev, info.st_ino)) std::_Exit(3);
        if (watch.Lost()) std::_Exit(4);
        if (!bind(base_ / "cover", base_ / "above")) std::_Exit(5);
        struct stat now {};
        if (stat(root.c_str(), &now) != 0 || now.st_dev != info.st_dev ||
            now.st_ino != info.st_ino)
          std::_Exit(6);
        if (!watch.Lost()) std::_Exit(7);
        std::fputs("counted\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "counted");
}

}  // namespace
}  // namespace reapit
