// One inotify instance on a real tree: walks, drains and their share, a
// directory bound below itself, and what is refused.
#include "engine/linux/watch/tree_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/linux/watch/descriptor.h"
#include "tests/linux_test_support.h"

namespace reapit {
namespace {

namespace fs = std::filesystem;
using Drained = TreeWatch::Drained;
using Walked = TreeWatch::Walked;

// A deadline that no walk of these trees comes near.
Deadline NoHurry() { return Deadline::In(600'000); }

// Creates the file, or adds a byte to it.
void Touch(const fs::path& path) { std::ofstream(path, std::ios::app) << "x"; }

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Returns the inodes that the inotify instance `fd` of this process
// watches, as its fdinfo lists them.
std::set<ino_t> WatchedInodes(int fd) {
  std::set<ino_t> inodes;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    // "inotify wd:1 ino:a0001 sdev:800001 mask:..."
    if (line.rfind("inotify wd:", 0) != 0) continue;
    std::istringstream fields(line.substr(line.find("ino:") + 4));
    ino_t inode = 0;
    fields >> std::hex >> inode;
    inodes.insert(inode);
  }
  return inodes;
}

// Returns how many descriptors this process has open.
std::ptrdiff_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"),
                       fs::directory_iterator());
}

// Returns the inodes of `root` and of every directory below it that this
// process may read, reached through directories it may search.
std::set<ino_t> ReadableDirectories(const fs::path& root) {
  std::set<ino_t> inodes{InodeOf(root)};
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory() || it->is_symlink()) continue;
    if (access(it->path().c_str(), R_OK) != 0) {
      it.disable_recursion_pending();
      continue;
    }
    inodes.insert(InodeOf(it->path()));
  }
  return inodes;
}

// A temporary folder per test, open to every user, for the tree at root_;
// cases run as another user or in namespaces of their own in a child
// (RunInChild).
class TreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = MakeTempDirectory("reapit-");
    fs::permissions(temp_, fs::perms::all);
    root_ = temp_ / "root";
  }
  void TearDown() override {
    // Made by another user, or left unreadable: root's removal, or the
    // owner's once each directory is let into.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(temp_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                        ignored);
    fs::remove_all(temp_, ignored);
  }

  // Walks root_ with a new watch, kept in watch_, open as root_fd_.
  void WalkRoot() {
    root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd_, 0);
    ASSERT_EQ(watch_.Walk(root_fd_, NoHurry()), Walked::kWhole);
  }

  Drained Drain() { return watch_.Drain(root_fd_, NoHurry()); }

  // Expects the watched set to be every directory this process may read.
  void ExpectWatchedWhole() {
    EXPECT_EQ(WatchedInodes(watch_.descriptor()), ReadableDirectories(root_));
  }

  fs::path temp_, root_;
  int root_fd_ = -1;
  TreeWatch watch_{[] { return false; }};
};

// Directories made at once after a walk, and what the drain comes to: all
// watched within its share, which is at least a few thousand system calls
// and at most what the last walk cost; past it, only a fresh walk.
struct ShareCase {
  const char* name;
  int made;
  Drained expected;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class TreeWatchShareTest : public TreeWatchTest,
                           public ::testing::WithParamInterface<ShareCase> {};

TEST_P(TreeWatchShareTest, DrainWatchesWithinItsShareOrAsksForAWalk) {
  fs::create_directory(root_);
  WalkRoot();
  for (int i = 0; i < GetParam().made; ++i)
    fs::create_directories(root_ / ("d" + std::to_string(i)) / "inner");
  EXPECT_EQ(Drain(), GetParam().expected);
  if (GetParam().expected == Drained::kRescan) {
    ASSERT_EQ(watch_.Walk(root_fd_, NoHurry()), Walked::kWhole);
  }
  ExpectWatchedWhole();
  // A walk's cost is the share of the drains after it.
  for (int i = 0; i < GetParam().made; ++i)
    fs::create_directory(root_ / ("e" + std::to_string(i)));
  EXPECT_EQ(Drain(), Drained::kCurrent);
  ExpectWatchedWhole();
  close(root_fd_);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TreeWatchShareTest,
    ::testing::Values(ShareCase{"WithinTheShare", 100, Drained::kCurrent},
                      ShareCase{"PastTheShare", 1000, Drained::kRescan}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel's queue is bound by a setting of the whole machine, read when
// an instance is made; raised, it holds more than a drain reads.
class QueueBound {
 public:
  static constexpr const char* kSetting =
      "/proc/sys/fs/inotify/max_queued_events";
  explicit QueueBound(int bound) {
    std::ifstream(kSetting) >> saved_;
    raised_ = saved_ > 0 && static_cast<bool>(std::ofstream(kSetting) << bound);
  }
  QueueBound(const QueueBound&) = delete;
  QueueBound& operator=(const QueueBound&) = delete;
  ~QueueBound() {
    if (raised_) std::ofstream(kSetting) << saved_;
  }
  bool raised() const { return raised_; }

 private:
  int saved_ = 0;
  bool raised_ = false;
};

// A walk whose deadline comes before its end, on the clock or made to come
// early by a descriptor that turned readable, stops there, watching nothing
// and holding nothing open; the next one starts afresh.
TEST_F(TreeWatchTest, WalkPastItsDeadlineLeavesNothing) {
  for (int i = 0; i < 1000; ++i)
    fs::create_directories(root_ / ("d" + std::to_string(i)) / "e");
  root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd_, 0);
  int told[2] = {-1, -1};
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  const Descriptor told_read(told[0]);
  const Descriptor told_write(told[1]);
  ASSERT_EQ(write(told_write.get(), "x", 1), 1);
  for (const Deadline deadline :
       {Deadline::In(0), NoHurry().OrOnceReadable(told_read.get())}) {
    const auto before = OpenDescriptors();
    EXPECT_EQ(watch_.Walk(root_fd_, deadline), Walked::kCutShort);
    EXPECT_EQ(watch_.descriptor(), -1);
    EXPECT_EQ(OpenDescriptors(), before);
    ASSERT_EQ(watch_.Walk(root_fd_, NoHurry()), Walked::kWhole);
    ExpectWatchedWhole();
    watch_.Close();
  }
}

// A drain past its deadline, on the clock or made to come early, stops
// there and asks for a walk, however little its share has been used; the
// walk finds what it left.
TEST_F(TreeWatchTest, DrainPastItsDeadlineAsksForAWalk) {
  fs::create_directory(root_);
  WalkRoot();
  int told[2] = {-1, -1};
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  const Descriptor told_read(told[0]);
  const Descriptor told_write(told[1]);
  ASSERT_EQ(write(told_write.get(), "x", 1), 1);
  int made = 0;
  for (const Deadline deadline :
       {Deadline::In(0), NoHurry().OrOnceReadable(told_read.get())}) {
    for (int i = 0; i < 10; ++i, ++made)
      fs::create_directories(root_ / ("d" + std::to_string(made)) / "inner");
    EXPECT_EQ(watch_.Drain(root_fd_, deadline), Drained::kRescan);
    ASSERT_EQ(watch_.Walk(root_fd_, NoHurry()), Walked::kWhole);
    ExpectWatchedWhole();
  }
  // With time left, the same changes are drained.
  fs::create_directories(root_ / "late" / "inner");
  EXPECT_EQ(watch_.Drain(root_fd_, NoHurry()), Drained::kCurrent);
  ExpectWatchedWhole();
  close(root_fd_);
}

TEST_F(TreeWatchTest, DrainLeavesWhatIsPastItsShareOfEventsForTheNext) {
  constexpr int kChanges = 100'000;  // more than a drain reads
  fs::create_directory(root_);
  Touch(root_ / "a");
  Touch(root_ / "b");
  {
    const QueueBound bound(2 * kChanges);
    if (!bound.raised()) GTEST_SKIP() << "the queue's bound cannot be raised";
    WalkRoot();
  }
  // Two files in turn, since the kernel folds an event into an equal one
  // queued just before it.
  for (int i = 0; i < kChanges; ++i)
    chmod((root_ / (i % 2 == 0 ? "a" : "b")).c_str(), i % 4 < 2 ? 0600 : 0644);
  EXPECT_EQ(Drain(), Drained::kMore);
  EXPECT_EQ(Drain(), Drained::kCurrent);
  close(root_fd_);
}

// A directory bound below itself shows the same directories again below
// it, but for the mount itself, which a binding does not take along: where
// it is, the directory it covers shows, and can be named. The walk ends,
// each directory watched at each place, the covered one too.
struct BoundCase {
  const char* name;
  const char* source;   // bound onto a/b/loop
  const char* covered;  // the path through the binding to what it covers
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class TreeWatchBoundTest : public TreeWatchTest,
                           public ::testing::WithParamInterface<BoundCase> {};

TEST_P(TreeWatchBoundTest, DirectoryBoundBelowItselfIsWatchedAtEachPlace) {
  const fs::path source = root_ / GetParam().source;
  const fs::path target = root_ / "a" / "b" / "loop";
  fs::create_directories(target);
  const ino_t loop = InodeOf(target);
  const std::set<ino_t> shown{InodeOf(root_), InodeOf(root_ / "a"),
                              InodeOf(root_ / "a" / "b"), loop};
  RunInChild(ChildAs::kOwnNamespace, [&] {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      SkipInChild();
      return;
    }
    const fs::path covered = root_ / GetParam().covered;
    ASSERT_EQ(InodeOf(covered), loop) << "what the binding covers";
    WalkRoot();
    EXPECT_EQ(WatchedInodes(watch_.descriptor()), shown);
    // Made through the binding, one is made at the source; the other, in
    // what the binding covers, is reached through the binding only.
    fs::create_directory(target / "new");
    fs::create_directory(covered / "deep");
    EXPECT_EQ(Drain(), Drained::kCurrent);
    std::set<ino_t> now = shown;
    now.insert(InodeOf(source / "new"));
    now.insert(InodeOf(covered / "deep"));
    EXPECT_EQ(WatchedInodes(watch_.descriptor()), now);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TreeWatchBoundTest,
    ::testing::Values(BoundCase{"RootBoundInsideIt", "", "a/b/loop/a/b/loop"},
                      BoundCase{"SubdirectoryBoundInsideIt", "a",
                                "a/b/loop/b/loop"}),
    [](const auto& info) { return std::string(info.param.name); });

// Directories that refuse the watch's user themselves (mode 000), made in
// batches, each drained, and then removed or left; then a change of the
// root's attributes. What refused itself tells of its own changes of
// permissions, so the root's lets in nothing of it and costs the drain no
// share: neither for those still there nor for those gone, which are not
// kept. Once one lets the user in, it is watched.
struct RefusedCase {
  const char* name;
  bool removed;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class TreeWatchRefusedTest : public TreeWatchTest,
                             public ::testing::WithParamInterface<RefusedCase> {
};

TEST_P(TreeWatchRefusedTest, ChangeOfTheParentRetriesNothingThatRefusedItself) {
  // More than a drain's least share would retry, a batch well within it.
  constexpr int kBatches = 4;
  constexpr int kBatch = 500;
  RunInChild(ChildAs::kOtherUser, [&] {
    fs::create_directory(root_);
    WalkRoot();
    for (int batch = 0; batch < kBatches; ++batch) {
      std::vector<fs::path> made;
      for (int i = 0; i < kBatch; ++i) {
        made.push_back(root_ /
                       ("private" + std::to_string(batch * kBatch + i)));
        ASSERT_EQ(mkdir(made.back().c_str(), 0), 0);
      }
      ASSERT_EQ(Drain(), Drained::kCurrent);
      if (!GetParam().removed) continue;
      for (const fs::path& directory : made) fs::remove(directory);
      ASSERT_EQ(Drain(), Drained::kCurrent);
    }
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec |
                               fs::perms::others_exec);
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    if (GetParam().removed) return;
    fs::permissions(root_ / "private7", fs::perms::owner_all);
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    EXPECT_EQ(
        WatchedInodes(watch_.descriptor()).count(InodeOf(root_ / "private7")),
        1u);
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, TreeWatchRefusedTest,
                         ::testing::Values(RefusedCase{"StillThere", false},
                                           RefusedCase{"CameAndWent", true}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A directory that may be read but not searched lists its directories but
// lets none be opened; once it may be searched, they are watched, but for
// one that refuses the user itself, watched once it lets the user in.
TEST_F(TreeWatchTest, WhatAnUnsearchableDirectoryRefusedIsLetInWithIt) {
  RunInChild(ChildAs::kOtherUser, [&] {
    const fs::path closed = root_ / "p";
    fs::create_directories(closed / "a" / "b");
    fs::create_directory(closed / "private");
    fs::permissions(closed / "private", fs::perms::none);
    fs::permissions(closed, fs::perms::owner_read);
    WalkRoot();
    ExpectWatchedWhole();
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    EXPECT_EQ(
        WatchedInodes(watch_.descriptor()).count(InodeOf(closed / "a" / "b")),
        1u);
    fs::permissions(closed / "private", fs::perms::owner_all);
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    EXPECT_EQ(WatchedInodes(watch_.descriptor()).size(), 5u);
  });
}

// Where the system cannot open a directory on its parent's mount alone
// (a kernel before 5.6, or a sandbox that forbids the call), every
// directory is opened and looked at instead, and the tree is watched the
// same.
struct WithoutOpenat2Case {
  const char* name;
  int error;  // what the call fails with
};

void PrintTo(const WithoutOpenat2Case& c, std::ostream* os) { *os << c.name; }

class TreeWatchWithoutOpenat2Test
    : public TreeWatchTest,
      public ::testing::WithParamInterface<WithoutOpenat2Case> {};

// Makes openat2 fail with `error` in this process from now on; false when
// the system lets no filter in.
bool ForbidOpenat2(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO |
                   (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{};
  program.len = std::size(filter);
  program.filter = filter;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_P(TreeWatchWithoutOpenat2Test, TreeIsWatchedWhole) {
  fs::create_directories(root_ / "a" / "b");
  fs::create_directories(root_ / "c");
  RunInChild(ChildAs::kThisUser, [&] {
    if (!ForbidOpenat2(GetParam().error)) {
      SkipInChild();
      return;
    }
    WalkRoot();
    ExpectWatchedWhole();
    fs::create_directories(root_ / "a" / "new" / "deeper");
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    EXPECT_EQ(WatchedInodes(watch_.descriptor()).size(), 6u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TreeWatchWithoutOpenat2Test,
    ::testing::Values(WithoutOpenat2Case{"KernelWithoutIt", ENOSYS},
                      WithoutOpenat2Case{"SandboxForbidsIt", EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

// A watched directory replaced under its name by another, renamed over
// it, while something still holds it open: the kernel says nothing of the
// one replaced until it is let go. The newcomer may be read or refuse the
// user; either way the one replaced is no longer watched, and the
// newcomer is, once it lets the user in. Their parent may be closed to the
// user when the change is heard, and opened again later.
struct ReplacedCase {
  const char* name;
  fs::perms newcomer;
  bool parent_closed = false;
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

class TreeWatchReplacedTest
    : public TreeWatchTest,
      public ::testing::WithParamInterface<ReplacedCase> {};

TEST_P(TreeWatchReplacedTest, DirectoryReplacedWhileHeldIsNoLongerWatched) {
  RunInChild(ChildAs::kOtherUser, [&] {
    // Beside it: one that refuses the user may not move to another parent.
    const fs::path replaced = root_ / "a" / "e";
    const fs::path newcomer = root_ / "a" / "newcomer";
    fs::create_directories(replaced);
    fs::create_directory(newcomer);
    fs::permissions(newcomer, GetParam().newcomer);
    WalkRoot();
    const Descriptor held(
        open(replaced.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    ASSERT_EQ(rename(newcomer.c_str(), replaced.c_str()), 0);
    if (GetParam().parent_closed) {
      fs::permissions(root_ / "a", fs::perms::owner_read);
      EXPECT_EQ(Drain(), Drained::kCurrent);
      fs::permissions(root_ / "a", fs::perms::owner_all);
    }
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    fs::permissions(replaced, fs::perms::owner_all);
    EXPECT_EQ(Drain(), Drained::kCurrent);
    ExpectWatchedWhole();
    EXPECT_EQ(WatchedInodes(watch_.descriptor()).count(InodeOf(replaced)), 1u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TreeWatchReplacedTest,
    ::testing::Values(ReplacedCase{"ByOneThatMayBeRead", fs::perms::owner_all},
                      ReplacedCase{"ByOneThatRefusesTheUser", fs::perms::none},
                      ReplacedCase{"ByOneThatRefusesTheUserParentClosed",
                                   fs::perms::none, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The root met again under a directory that has left the tree: the tree
// moves while a drain goes on, here while the drain waits for a watch slot
// (the limit is per user namespace), after the drain has reached that
// directory. Whatever the drain opened on the way is closed once it ends,
// the root's own descriptor met there too.
TEST_F(TreeWatchTest, RootMetUnderADirectoryThatLeftLeavesNothingOpen) {
  const fs::path outside = temp_ / "outside";
  fs::create_directories(root_ / "d");
  fs::create_directory(outside);
  RunInChild(ChildAs::kOwnNamespace, [&] {
    const char* limit = "/proc/sys/user/max_inotify_watches";
    bool moved = false;
    TreeWatch watch([&] {
      if (moved) return false;
      moved = true;
      fs::rename(root_ / "d", outside / "d");
      fs::rename(root_, outside / "d" / "root");
      std::ofstream(limit) << 100;
      return true;
    });
    std::ofstream(limit) << 2;  // the root and d
    int set = 0;
    std::ifstream(limit) >> set;
    if (set != 2) {
      SkipInChild();
      return;
    }
    root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(watch.Walk(root_fd_, NoHurry()), Walked::kWhole);
    fs::create_directory(root_ / "d" / "x");
    const auto before = OpenDescriptors();
    EXPECT_EQ(watch.Drain(root_fd_, NoHurry()), Drained::kRescan)
        << "the root moved";
    EXPECT_TRUE(moved) << "no slot was asked for";
    EXPECT_EQ(OpenDescriptors(), before);
  });
}

}  // namespace
}  // namespace reapit
