// Reaching watched directories one name at a time, on real directories.
#include "engine/linux/watch/directory_handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "tests/linux_test_support.h"

namespace reapit {
namespace {

namespace fs = std::filesystem;

std::ptrdiff_t OpenDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"),
                       fs::directory_iterator());
}

// A chain of kLevels directories, more than are ever held open,, each named by
// 250 bytes, so that the path of the deepest is longer than any the kernel
// takes; indexed with the level as its watch descriptor, 0 being the top.
class DirectoryHandlesTest : public ::testing::Test {
 protected:
  static constexpr int kLevels = 100;

  void SetUp() override {
    top_ = MakeTempDirectory("reapit-");
    top_fd_ = open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_fd_, 0);
    Index(0, -1, top_fd_);
    int fd = dup(top_fd_);
    for (int level = 1; level <= kLevels; ++level) {
      ASSERT_EQ(mkdirat(fd, name_.c_str(), 0755), 0);
      const int below = openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      ASSERT_GE(below, 0);
      Index(level, level - 1, below);
      fd = below;
    }
    close(fd);
    handles_.Start(0, top_fd_);
  }
  void TearDown() override {
    handles_.CloseAll();
    close(top_fd_);
    // rm walks from descriptor to descriptor, as no path reaches the bottom.
    const std::string command = "rm -rf '" + top_.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c)
  }

  void Index(int level, int parent, int fd) {
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    bool added = false;
    if (parent < 0)
      index_.Reset(level, info.st_dev, info.st_ino);
    else
      index_.Place(parent, name_, level, info.st_dev, info.st_ino, 0, added);
  }

  const std::string name_ = std::string(250, 'n');
  fs::path top_;
  int top_fd_ = -1;
  TreeIndex index_;
  DirectoryHandles handles_{index_};
};

TEST_F(DirectoryHandlesTest, ReachesTheBottomOfAChainNoPathReaches) {
  const auto before = OpenDescriptors();
  int stopped_at = -1;
  const SystemResult taken = handles_.Open(kLevels, stopped_at);
  ASSERT_TRUE(taken.ok()) << "errno " << taken.error;
  const int fd = taken.value;
  EXPECT_EQ(stopped_at, kLevels);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_ino, index_.Find(kLevels)->inode);
  handles_.Hold(kLevels, fd);
  EXPECT_LE(OpenDescriptors(),
            before + static_cast<std::ptrdiff_t>(DirectoryHandles::kMostOpen));
  // Held now: the next time costs no opening.
  const std::size_t opened = handles_.opened();
  handles_.Hold(kLevels, handles_.Open(kLevels, stopped_at).value);
  EXPECT_EQ(handles_.opened(), opened);
}

TEST_F(DirectoryHandlesTest, HoldsNoMoreThanItsBound) {
  const auto before = OpenDescriptors();
  // Each one a fresh chain from the top, all kept.
  for (int round = 0; round < 3; ++round) {
    handles_.CloseAll();
    handles_.Start(0, top_fd_);
    for (int level = 1; level <= kLevels; ++level) {
      int stopped_at = -1;
      handles_.Hold(level, handles_.Open(level, stopped_at).value);
    }
  }
  EXPECT_LE(OpenDescriptors(),
            before + static_cast<std::ptrdiff_t>(DirectoryHandles::kMostOpen));
}

// Another directory under a name on the way is not the one watched: what
// was watched there moved, and is not to be reached through that name.
TEST_F(DirectoryHandlesTest, ReplacedDirectoryOnTheWayStopsTheWay) {
  int fd = dup(top_fd_);
  for (int level = 1; level < 5; ++level) {
    const int below = openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = below;
  }
  ASSERT_EQ(renameat(fd, name_.c_str(), top_fd_, "moved"), 0);
  ASSERT_EQ(mkdirat(fd, name_.c_str(), 0755), 0);
  close(fd);
  int stopped_at = -1;
  const SystemResult replaced = handles_.Open(kLevels, stopped_at);
  EXPECT_EQ(replaced.value, -1);
  EXPECT_EQ(replaced.error, ENOENT);
  EXPECT_EQ(stopped_at, 4);
  // What it had reached stays held; what is gone from the index is not
  // reached at all.
  const SystemResult unknown = handles_.Open(99, stopped_at);
  EXPECT_EQ(unknown.value, -1);
  EXPECT_EQ(unknown.error, ENOENT);
}

// The root's descriptor is its caller's: another one of the root handed
// back, as a walk may meet the root again under a directory that left the
// tree, is closed, not held and not left open.
TEST_F(DirectoryHandlesTest, AnotherDescriptorOfTheRootIsClosed) {
  const auto before = OpenDescriptors();
  handles_.Hold(0, open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(OpenDescriptors(), before);
  handles_.Hold(0, top_fd_);
  EXPECT_GE(fcntl(top_fd_, F_GETFD), 0) << "the caller's own was closed";
}

}  // namespace
}  // namespace reapit
