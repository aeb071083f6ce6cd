#include "tests/stress/tree_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

namespace reapit::stress {

namespace {

namespace fs = std::filesystem;

// Deeper than any tree the stress test makes: only a directory bound below
// itself goes further.
constexpr int kDeepest = 32;

// The permission bits that bind the watch's user: the owner's, for the
// files it owns, as the walker and the watch share a user.
mode_t Permissions(const struct statx& info) {
  return info.stx_uid == geteuid() ? (info.stx_mode & S_IRWXU)
                                   : (info.stx_mode & S_IRWXO) << 6;
}

class Walker {
 public:
  explicit Walker(TreeCensus& census) : census_(census) {}

  // Walks the directory at `path`, if it is one; `let_in` is false when the
  // watch's user cannot list it from its parent.
  void Walk(const std::string& path, bool let_in, int depth) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_MNT_ID, &info) != 0 ||
        !S_ISDIR(info.stx_mode))
      return;
    const Inode inode{makedev(info.stx_dev_major, info.stx_dev_minor),
                      info.stx_ino};
    // A place is a directory in a mount: the same directory in another
    // mount (a bind) may have other mounts below it.
    if (!visited_.emplace(info.stx_mnt_id, inode.device, inode.inode).second ||
        depth > kDeepest)
      return;
    const mode_t mode = Permissions(info);
    // A directory removed while a bind mount still shows it is empty and
    // stays so: nothing can be made in it, so nothing need be heard there.
    const bool watchable =
        let_in && (mode & S_IRUSR) != 0 && info.stx_nlink != 0;
    census_.reachable.emplace(inode, path);
    if (watchable) census_.watchable.emplace(inode, path);
    census_.places.push_back({path, inode, mode, watchable});
    std::vector<std::string> names;
    if (DIR* listing = opendir(path.c_str())) {
      while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(listing);
    } else {
      census_.complete = false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      Walk(path + "/" + name, watchable && (mode & S_IXUSR) != 0, depth + 1);
  }

 private:
  TreeCensus& census_;
  std::set<std::tuple<std::uint64_t, dev_t, ino_t>> visited_;
};

}  // namespace

TreeCensus TakeCensus(const std::string& root) {
  TreeCensus census;
  Walker(census).Walk(root, true, 0);
  return census;
}

std::map<int, std::set<Inode>> InotifyWatches(pid_t pid) {
  std::map<int, std::set<Inode>> watches;
  const fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fdinfo, error)) {
    std::ifstream file(entry.path());
    std::string line;
    while (std::getline(file, line)) {
      // The kernel's own encoding of the device: major above bit 20.
      const std::size_t inode_at = line.find(" ino:");
      const std::size_t device_at = line.find(" sdev:");
      if (!line.starts_with("inotify wd:") || inode_at == std::string::npos ||
          device_at == std::string::npos)
        continue;
      const std::uint64_t inode =
          std::stoull(line.substr(inode_at + 5), nullptr, 16);
      const std::uint64_t sdev =
          std::stoull(line.substr(device_at + 6), nullptr, 16);
      watches[std::stoi(entry.path().filename().string())].insert(
          {makedev(sdev >> 20U, sdev & 0xfffffU), inode});
    }
  }
  return watches;
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  return static_cast<int>(std::distance(fds, fs::directory_iterator()));
}

}  // namespace reapit::stress
