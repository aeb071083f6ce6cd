// The watch of the mount table, in mount namespaces of the tests' own: each
// case runs in a child process, which may mount there without touching the
// machine's mounts.
#include "engine/linux/watch/mount_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "tests/linux_test_support.h"

namespace reapit {
namespace {

namespace fs = std::filesystem;

// Ends the child with what went wrong on standard error, which the test
// shows.
[[noreturn]] void Fail(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::_Exit(1);
}

[[noreturn]] void Pass() {
  std::fputs("passed\n", stderr);
  std::_Exit(0);
}

bool MountTmpfs(const fs::path& at) {
  return mount("t", at.c_str(), "tmpfs", 0, nullptr) == 0;
}

bool Bind(const fs::path& from, const fs::path& to) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool Unmount(const fs::path& at) { return umount(at.c_str()) == 0; }

// Under base_, with no link in its path:
//   top/root/{a b,bound}  the watched tree's root and two directories in it
//   top/root2             beside it, under a name that it begins
//   elsewhere other plain cover
class MountWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MayEnterOwnNamespace(CLONE_NEWNS))
      GTEST_SKIP() << "no mount namespace of our own";
    base_ = MakeTempDirectory("reapit-mount-");
    root_ = base_ / "top" / "root";
    fs::create_directories(root_ / "a b");
    fs::create_directories(root_ / "bound");
    fs::create_directories(base_ / "top" / "root2");
    for (const char* name : {"elsewhere", "other", "plain", "cover"})
      fs::create_directory(base_ / name);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  fs::path base_, root_;
};

// Mounts made before the arming, the change made after it, and whether the
// watch must count that change.
struct MountCase {
  const char* name;
  std::function<bool(const fs::path& base)> before;
  std::function<bool(const fs::path& base)> change;
  bool counts;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountChangeTest : public MountWatchTest,
                        public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountChangeTest, CountsOnlyMountsOnTheRootsBranch) {
  const MountCase& c = GetParam();
  EXPECT_EXIT(
      {
        if (!EnterOwnNamespace(CLONE_NEWNS)) Fail("no namespace");
        if (c.before && !c.before(base_)) Fail("mounts before the arming");
        MountWatch watch;
        if (!watch.Arm(root_.string())) Fail("not armed");
        if (watch.Changed()) Fail("changed before anything was");
        if (!c.change(base_)) Fail("the change failed");
        if (watch.Changed() != c.counts)
          Fail(c.counts ? "not counted" : "counted");
        if (c.counts && !watch.Changed()) Fail("not told until the arming");
        // A root that leads nowhere now cannot be armed on.
        if (fs::is_directory(root_) &&
            (!watch.Arm(root_.string()) || watch.Changed()))
          Fail("changed once armed again");
        Pass();
      },
      ::testing::ExitedWithCode(0), "passed");
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountChangeTest,
    ::testing::Values(
        MountCase{"MountedElsewhereAgainAndAgain", nullptr,
                  [](const fs::path& b) {
                    for (int round = 0; round < 3; ++round)
                      if (!MountTmpfs(b / "elsewhere") ||
                          !Unmount(b / "elsewhere"))
                        return false;
                    return true;
                  },
                  false},
        MountCase{
            "MountedBesideUnderALongerName", nullptr,
            [](const fs::path& b) { return MountTmpfs(b / "top" / "root2"); },
            false},
        MountCase{"MountedBelowUnderANameWithASpace", nullptr,
                  [](const fs::path& b) {
                    return MountTmpfs(b / "top" / "root" / "a b");
                  },
                  true},
        MountCase{
            "MountedOverTheRoot", nullptr,
            [](const fs::path& b) { return MountTmpfs(b / "top" / "root"); },
            true},
        MountCase{
            "BoundAbove", nullptr,
            [](const fs::path& b) { return Bind(b / "other", b / "top"); },
            true},
        MountCase{"UnmountedBelow",
                  [](const fs::path& b) {
                    return Bind(b / "other", b / "top" / "root" / "bound");
                  },
                  [](const fs::path& b) {
                    return Unmount(b / "top" / "root" / "bound");
                  },
                  true},
        // Only the new mount's id tells it from the one it replaces. The
        // kernel hands out the lowest id free: a mount elsewhere takes the
        // old one first.
        MountCase{"BindingBelowReplacedByTheSameUnderAnotherId",
                  [](const fs::path& b) {
                    return Bind(b / "other", b / "top" / "root" / "bound");
                  },
                  [](const fs::path& b) {
                    const fs::path bound = b / "top" / "root" / "bound";
                    return Unmount(bound) && MountTmpfs(b / "elsewhere") &&
                           Bind(b / "other", bound);
                  },
                  true},
        // The root's path still names the same directory, reached now
        // through another mount of its file system, where the binding that
        // was in the tree is not seen.
        MountCase{"CoveredAboveLeavingThePathOnTheSameDirectory",
                  [](const fs::path& b) {
                    fs::create_directory_symlink(b / "plain" / "root",
                                                 b / "cover" / "root");
                    return Bind(b / "top", b / "plain") &&
                           Bind(b / "other", b / "top" / "root" / "bound");
                  },
                  [](const fs::path& b) {
                    const fs::path root = b / "top" / "root";
                    struct stat was {};
                    struct stat now {};
                    return stat(root.c_str(), &was) == 0 &&
                           Bind(b / "cover", b / "top") &&
                           stat(root.c_str(), &now) == 0 &&
                           now.st_dev == was.st_dev && now.st_ino == was.st_ino;
                  },
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The descriptor wakes an epoll set once per change of the table, wherever
// it is, however Changed has looked at the table before the wait.
TEST_F(MountWatchTest, WakesAnEpollSetOncePerChange) {
  EXPECT_EXIT(
      {
        if (!EnterOwnNamespace(CLONE_NEWNS)) Fail("no namespace");
        MountWatch watch;
        if (watch.descriptor() != -1) Fail("a descriptor before arming");
        if (!watch.Arm(root_.string())) Fail("not armed");
        const int set = epoll_create1(EPOLL_CLOEXEC);
        epoll_event changed{};
        changed.events = EPOLLPRI;
        if (epoll_ctl(set, EPOLL_CTL_ADD, watch.descriptor(), &changed) != 0)
          Fail("not in the epoll set");
        const auto ready = [set](int bound_ms) {
          epoll_event got{};
          return epoll_wait(set, &got, 1, bound_ms) == 1;
        };
        if (ready(0)) Fail("woken by nothing");
        if (!MountTmpfs(base_ / "elsewhere")) Fail("mount elsewhere");
        if (watch.Changed()) Fail("counted a mount elsewhere");
        if (!ready(2000)) Fail("not woken by a mount elsewhere");
        if (ready(0)) Fail("woken twice by one mount");
        if (!MountTmpfs(root_ / "a b")) Fail("mount below");
        if (!watch.Changed()) Fail("a mount below not counted");
        if (!ready(2000)) Fail("not woken by a mount below");
        Pass();
      },
      ::testing::ExitedWithCode(0), "passed");
}

// Without the table nothing would tell of mounts: the arming fails rather
// than leave the caller waiting blind. A watch armed before keeps the table
// open, and sees on.
TEST_F(MountWatchTest, ArmFailsWhereTheTableIsCovered) {
  EXPECT_EXIT(
      {
        if (!EnterOwnNamespace(CLONE_NEWNS)) Fail("no namespace");
        MountWatch before;
        if (!before.Arm(root_.string())) Fail("not armed");
        if (!MountTmpfs("/proc")) Fail("cannot cover /proc");
        MountWatch after;
        if (after.Arm(root_.string())) Fail("armed without the table");
        if (after.descriptor() != -1) Fail("a descriptor without the table");
        if (before.Changed()) Fail("counted covering /proc");
        if (!MountTmpfs(root_ / "a b")) Fail("mount below");
        if (!before.Changed()) Fail("a mount below not counted");
        Pass();
      },
      ::testing::ExitedWithCode(0), "passed");
}

}  // namespace
}  // namespace reapit
