// What the stress test's changes leave out: the permissions of a mount's
// root, which the kernel tells no directory it is mounted on, are known by
// whichever name the root is reached.
#include "tests/stress/tree_changes.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/linux_test_support.h"

namespace reapit::stress {
namespace {

namespace fs = std::filesystem;

// A directory bound onto b/c from its own place, a, and a file system
// mounted on t.
struct MountRootCase {
  const char* path;
  bool root;
};

TEST(TreeChangesTest, MountRootIsKnownByEachOfItsNames) {
  const fs::path temp = MakeTempDirectory("reapit-changes-");
  const fs::path root = temp / "root";
  fs::create_directories(root / "a" / "inner");
  fs::create_directories(root / "b" / "c");
  fs::create_directories(root / "t");
  RunInChild(ChildAs::kOwnNamespace, [&] {
    if (mount((root / "a").c_str(), (root / "b" / "c").c_str(), nullptr,
              MS_BIND, nullptr) != 0 ||
        mount("tmpfs", (root / "t").c_str(), "tmpfs", 0, "size=1m") != 0) {
      SkipInChild();
      return;
    }
    const std::vector<std::string> points = MountPointsBelow(root);
    ASSERT_EQ(points.size(), 2u);
    for (const MountRootCase& c : {
             MountRootCase{"b/c", true},       // where it is bound
             MountRootCase{"a", true},         // its own place
             MountRootCase{"t", true},         // a file system's root
             MountRootCase{"a/inner", false},  // below a bound directory
             MountRootCase{"b/c/inner", false},
             MountRootCase{"b", false},  // holding a mount point
             MountRootCase{"missing", false},
         }) {
      EXPECT_EQ(IsMountRoot(root / c.path, points), c.root) << c.path;
    }
  });
  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

}  // namespace
}  // namespace reapit::stress
