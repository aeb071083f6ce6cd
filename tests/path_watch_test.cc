// The watch of a path as typed, on real directories and links.
#include "engine/linux/watch/path_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "tests/linux_test_support.h"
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
class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = MakeTempDirectory("reapit-path-");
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
    fs::permissions(base_ / "app", fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }

  // Returns true when one of the watch's descriptors becomes readable
  // within `bound_ms`.
  bool Wakes(int bound_ms) {
    pollfd ready[] = {{watch_.descriptor(), POLLIN, 0},
                      {watch_.own_descriptor(), POLLIN, 0}};
    return poll(ready, 2, bound_ms) > 0;
  }

  // Runs `body` in a child process where the user may have no fanotify, so
  // that inotify does all; the child's failures fail the test.
  static void WithoutFanotify(const std::function<void()>& body) {
    if (!MayEnterOwnNamespace(0)) GTEST_SKIP() << "no user namespace";
    EXPECT_EXIT(
        {
          if (!EnterOwnNamespace(0)) std::_Exit(2);
          std::ofstream("/proc/sys/user/max_fanotify_groups") << 0;
          body();
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  static constexpr int kWakeBoundMs = 2000;

  fs::path base_;
  PathWatch watch_;
};

// The path as typed below base_, something done to what it goes through,
// and whether the path may then lead elsewhere.
struct PathCase {
  const char* name;
  const char* path;
  std::function<void(const fs::path&)> change;
  bool changed;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathWatchChangeTest : public PathWatchTest,
                            public ::testing::WithParamInterface<PathCase> {
 protected:
  void Check() {
    const PathCase& c = GetParam();
    ASSERT_TRUE(watch_.Arm((base_ / c.path).string()));
    ASSERT_FALSE(watch_.Changed()) << "told of nothing";
    c.change(base_);
    if (c.changed) {
      EXPECT_TRUE(Wakes(kWakeBoundMs));
    }
    EXPECT_EQ(watch_.Changed(), c.changed);
    EXPECT_FALSE(watch_.Changed()) << "told twice";
  }
};

TEST_P(PathWatchChangeTest, WakesAndTellsWhenThePathMayLeadElsewhere) {
  Check();
}

// Inotify alone hears the same, and reads what it hears beside the path.
TEST_P(PathWatchChangeTest, TellsTheSameWithoutFanotify) {
  WithoutFanotify([this] {
    Check();
    EXPECT_EQ(watch_.own_descriptor(), -1);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PathWatchChangeTest,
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
        PathCase{"LinkGivenAsTheEndRemoved", "links/logs",
                 [](const fs::path& b) { fs::remove(b / "links" / "logs"); },
                 true},
        PathCase{"DirectoryOnThePathMoved", "app/releases/v1/logs",
                 [](const fs::path& b) { fs::rename(b / "app", b / "moved"); },
                 true},
        PathCase{"EndRemoved", "app/releases/v1/logs/.",
                 [](const fs::path& b) {
                   fs::remove(b / "app" / "releases" / "v1" / "logs");
                 },
                 true},
        PathCase{"EndsDirectoryExchanged", "app/releases/v1/logs",
                 [](const fs::path& b) {
                   ASSERT_TRUE(Exchange(b / "app" / "releases" / "v1",
                                        b / "app" / "releases" / "v2"));
                 },
                 true},
        PathCase{"DirectoryAboveMadeUnsearchable", "app/releases/v1/logs",
                 [](const fs::path& b) {
                   fs::permissions(b / "app", fs::perms::none);
                 },
                 true},
        PathCase{"LinkOnThePathGivenAnOwner", "app/current/logs",
                 [](const fs::path& b) {
                   ASSERT_EQ(lchown((b / "app" / "current").c_str(), getuid(),
                                    getgid()),
                             0);
                 },
                 true},
        PathCase{"NameThatLedNowhereCame", "app/next/logs",
                 [](const fs::path& b) {
                   fs::create_directories(b / "app" / "next" / "logs");
                 },
                 true},
        // What the path leads to is the caller's to compare.
        PathCase{"LinkRepointedToTheSameDirectory", "app/current/logs",
                 [](const fs::path& b) {
                   Repoint(b / "app" / "current", "./releases/../releases/v1");
                 },
                 true},
        PathCase{"OtherNamesBesideThePathChanged", "links/hop/logs",
                 [](const fs::path& b) {
                   Touch(b / "app" / "other");
                   fs::permissions(b / "app" / "other", fs::perms::none);
                   fs::rename(b / "app" / "other", b / "app" / "renamed");
                   fs::remove(b / "app" / "renamed");
                   fs::create_directory_symlink(
                       "v2", b / "app" / "releases" / "next");
                   fs::permissions(b / "app" / "releases" / "v2",
                                   fs::perms::owner_all);
                   fs::remove(b / "links" / "logs");
                   fs::create_directory(b / "app" / "releases" / "v3");
                   Touch(b / "app" / "releases" / "v1" / "logs" / "file");
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Names coming, going and having their attributes changed beside the path,
// in each directory it goes through, that holding its end included, wake
// nobody: an inotify watch on those directories would tell of each.
TEST_F(PathWatchTest, NamesBesideThePathWakeNobody) {
  const fs::path end = base_ / "app" / "releases" / "v1" / "logs";
  ASSERT_TRUE(watch_.Arm(end.string()));
  if (watch_.own_descriptor() < 0) GTEST_SKIP() << "no fanotify for the user";
  for (const fs::path& at :
       {base_, base_ / "app", base_ / "app" / "releases", end.parent_path()}) {
    Touch(at / "file");
    fs::permissions(at / "file", fs::perms::owner_read);
    fs::last_write_time(at / "file", fs::file_time_type::clock::now());
    fs::rename(at / "file", at / "renamed");
    fs::remove(at / "renamed");
    fs::create_directory(at / "sibling");
    fs::permissions(at / "sibling", fs::perms::owner_all);
    fs::rename(at / "sibling", at / "moved");
  }
  fs::permissions(base_ / "app" / "releases" / "v2", fs::perms::owner_all);
  EXPECT_FALSE(Wakes(0));
  EXPECT_FALSE(watch_.Changed());
  // A directory going from the one holding the end is told, as it may be
  // the end, removed while some process works in it, which tells nothing
  // then; its name tells that it is not.
  fs::remove(end.parent_path() / "moved");
  EXPECT_FALSE(watch_.Changed());
  const int in_use = open(end.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in_use, 0);
  fs::remove(end);
  EXPECT_TRUE(Wakes(kWakeBoundMs));
  EXPECT_TRUE(watch_.Changed());
  close(in_use);
}

// A link repointed to where it led already leaves the path on the same
// directory, but running through other names from then on, which are
// watched in turn.
TEST_F(PathWatchTest, FollowsTheNamesThatTheLinksLeadThroughNow) {
  fs::create_directories(base_ / "other" / "v1" / "logs");
  fs::create_directory(base_ / "alias");
  fs::create_directory_symlink("../app/releases", base_ / "alias" / "r");
  ASSERT_TRUE(watch_.Arm((base_ / "app" / "current" / "logs").string()));
  Repoint(base_ / "app" / "current", "../alias/r/v1");
  ASSERT_TRUE(Wakes(kWakeBoundMs));
  ASSERT_TRUE(watch_.Changed());
  Repoint(base_ / "alias" / "r", "../other");
  EXPECT_TRUE(Wakes(kWakeBoundMs));
  EXPECT_TRUE(watch_.Changed());
}

// A path through a descriptor's link leads to the directory even once it is
// removed; the directory that held it tells.
TEST_F(PathWatchTest, EndTypedThroughADescriptorRemoved) {
  const fs::path logs = base_ / "app" / "releases" / "v1" / "logs";
  const int open_end = open(logs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open_end, 0);
  ASSERT_TRUE(watch_.Arm("/proc/self/fd/" + std::to_string(open_end)));
  fs::remove(logs);
  EXPECT_TRUE(Wakes(kWakeBoundMs));
  EXPECT_TRUE(watch_.Changed());
  close(open_end);
}

// Returns how many inotify watches and fanotify marks the descriptor `fd`
// holds; none for -1.
int WatchesOf(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  int watches = 0;
  for (std::string line; fd >= 0 && std::getline(info, line);) {
    watches += line.starts_with("inotify wd:") ? 1 : 0;
    watches += line.starts_with("fanotify ino:") ? 1 : 0;
  }
  return watches;
}

// What the path went through before is no longer heard, nor holds a slot,
// once it is armed on another: base_/other/logs is looked up in as many
// directories as base_/other has names, "/" included.
TEST_F(PathWatchTest, ArmingInPlaceOfAnotherPath) {
  const fs::path other = base_ / "other";
  fs::create_directories(other / "logs");
  ASSERT_TRUE(watch_.Arm((base_ / "app" / "current" / "logs").string()));
  ASSERT_TRUE(watch_.Arm((other / "logs").string()));
  EXPECT_EQ(WatchesOf(watch_.descriptor()) + WatchesOf(watch_.own_descriptor()),
            std::distance(other.begin(), other.end()));
  Repoint(base_ / "app" / "current", "releases/v2");
  fs::rename(base_ / "app" / "releases", base_ / "app" / "old");
  EXPECT_FALSE(watch_.Changed());
  fs::rename(base_ / "other", base_ / "moved");
  EXPECT_TRUE(watch_.Changed());
}

// Where inotify does all, each directory that a name of base_/a/root is
// looked up in has a watch of its own, "/" the farthest, base_/a the nearest.
TEST_F(PathWatchTest, GivesUpTheFarthestWatchFirst) {
  WithoutFanotify([this] {
    const fs::path near = base_ / "a";
    fs::create_directories(near / "root");
    ASSERT_TRUE(watch_.Arm((near / "root").string()));
    ASSERT_EQ(watch_.own_descriptor(), -1);
    ASSERT_FALSE(watch_.partial());
    const auto watches = std::distance(near.begin(), near.end());
    for (int given = 1; given < watches; ++given)
      ASSERT_TRUE(watch_.GiveUpOne()) << given;
    EXPECT_TRUE(watch_.partial());
    EXPECT_FALSE(watch_.Changed()) << "told of giving up";

    const fs::path moved = base_.string() + "-moved";
    fs::rename(base_, moved);  // farther: no watch left
    EXPECT_FALSE(watch_.Changed());
    fs::rename(moved, base_);
    fs::rename(near, base_ / "gone");  // the nearest
    EXPECT_TRUE(Wakes(kWakeBoundMs));
    EXPECT_TRUE(watch_.Changed());
  });
}

// Arming again takes back the slots given up, and what is farthest is heard
// again. With fanotify, the directories on the path hold no inotify slot.
TEST_F(PathWatchTest, ArmingAgainTakesTheSlotsBack) {
  WithoutFanotify([this] {
    const std::string end = (base_ / "app" / "current" / "logs").string();
    ASSERT_TRUE(watch_.Arm(end));
    int given = 0;
    while (watch_.GiveUpOne()) ++given;
    EXPECT_GT(given, 0);
    EXPECT_FALSE(watch_.GiveUpOne());
    EXPECT_TRUE(watch_.partial());
    fs::rename(base_ / "app", base_ / "moved");
    EXPECT_FALSE(watch_.Changed()) << "heard with no watch";
    fs::rename(base_ / "moved", base_ / "app");

    ASSERT_TRUE(watch_.Arm(end));
    EXPECT_FALSE(watch_.partial());
    fs::rename(base_ / "app", base_ / "moved");
    EXPECT_TRUE(Wakes(kWakeBoundMs));
    EXPECT_TRUE(watch_.Changed());
  });
}

// The watch limit is per user namespace: a child of the test sets its own,
// and lets the user have no fanotify, so that inotify does all.
// The path base_/far/near/root is looked up in as many directories as
// base_/far/near has names, "/" included. With one slot left, the nearest
// has it; once the slots are free again, arming again hears the farther
// ones, an ancestor exchanged with its twin among them.
TEST_F(PathWatchTest, WithFewSlotsTheNearestAreWatched) {
  const fs::path near = base_ / "far" / "near";
  fs::create_directories(near / "root");
  fs::create_directories(base_ / "twin" / "near" / "root");
  const auto needed = std::distance(near.begin(), near.end());
  if (!MayEnterOwnNamespace(0)) GTEST_SKIP() << "no user namespace";
  EXPECT_EXIT(
      {
        const auto fail = [](const char* what) {
          std::fprintf(stderr, "%s\n", what);
          std::_Exit(1);
        };
        if (!EnterOwnNamespace(0)) fail("no namespace");
        const char* limit = "/proc/sys/user/max_inotify_watches";
        std::ofstream(limit) << needed;
        auto set = needed + 1;
        std::ifstream(limit) >> set;
        if (set != needed) fail("the limit was not set");
        std::ofstream("/proc/sys/user/max_fanotify_groups") << 0;
        // Another instance takes all slots but one.
        const int other = inotify_init1(IN_CLOEXEC);
        for (int taken = 1; taken < needed; ++taken) {
          const fs::path slot = base_ / ("slot" + std::to_string(taken));
          fs::create_directory(slot);
          if (inotify_add_watch(other, slot.c_str(), IN_CREATE) < 0)
            fail("slots not taken");
        }
        PathWatch watch;
        const std::string end = (near / "root").string();
        if (!watch.Arm(end)) fail("not armed");
        if (!watch.partial()) fail("whole with one slot");
        const fs::path moved = base_ / "far" / "moved";
        fs::rename(near, moved);
        if (!watch.Changed()) fail("the nearest not watched");
        fs::rename(moved, near);
        if (!watch.Changed()) fail("the path coming back not heard");
        if (!Exchange(base_ / "far", base_ / "twin") ||
            !Exchange(base_ / "far", base_ / "twin"))
          fail("no exchange");
        if (watch.Changed()) fail("heard an ancestor with no watch");

        close(other);
        if (!watch.Arm(end) || watch.partial()) fail("slots not taken back");
        if (!Exchange(base_ / "far", base_ / "twin")) fail("no exchange");
        if (!watch.Changed()) fail("an ancestor exchanged not heard");
        std::fputs("passed\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "passed");
}

}  // namespace
}  // namespace reapit
