#include "tests/stress/tree_changes.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "tests/stress/tree_census.h"

namespace reapit::stress {

namespace {

namespace fs = std::filesystem;

// How large the tree may grow, and how many mounts it may hold.
constexpr std::size_t kMostDirectories = 160;
constexpr std::size_t kMostMounts = 6;

// The tree's places below the root, the root's, and those outside it.
std::vector<std::string> Places(const std::string& top, bool with_top) {
  std::vector<std::string> places;
  for (const Place& place : TakeCensus(top).places)
    if (with_top || place.path != top) places.push_back(place.path);
  return places;
}

}  // namespace

std::vector<std::string> MountPointsBelow(const std::string& under) {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    std::string point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    std::string unescaped;
    for (std::size_t at = 0; at < point.size(); ++at) {
      if (point[at] == '\\' && at + 3 < point.size()) {
        unescaped +=
            static_cast<char>(std::stoi(point.substr(at + 1, 3), nullptr, 8));
        at += 3;
      } else {
        unescaped += point[at];
      }
    }
    if (unescaped.starts_with(under + "/")) points.push_back(unescaped);
  }
  return points;
}

bool IsMountRoot(const std::string& path,
                 const std::vector<std::string>& points) {
  struct stat directory {};
  if (lstat(path.c_str(), &directory) != 0) return false;
  struct stat root {};
  for (const std::string& point : points)
    if (lstat(point.c_str(), &root) == 0 && root.st_dev == directory.st_dev &&
        root.st_ino == directory.st_ino)
      return true;
  return false;
}

TreeChanges::TreeChanges(std::string base, std::string root,
                         std::string outside, Dice& dice, bool binds,
                         bool verbose)
    : base_(std::move(base)),
      root_(std::move(root)),
      outside_(std::move(outside)),
      dice_(dice),
      binds_(binds),
      verbose_(verbose) {}

void TreeChanges::NextBatch() {
  previous_.swap(batch_);
  batch_.clear();
}

std::string TreeChanges::Name() {
  static constexpr std::string_view kLetters = "abcde";
  std::string name;
  // Mostly short, so that names meet; now and then long, so that what a
  // name costs to keep shows.
  const int length =
      dice_.Chance(8) ? dice_.Uniform(20, 60) : dice_.Uniform(1, 2);
  for (int i = 0; i < length; ++i)
    name += kLetters[static_cast<std::size_t>(dice_.Uniform(0, 4))];
  return name;
}

mode_t TreeChanges::Mode() {
  static constexpr std::array<mode_t, 12> kModes{
      0755, 0755, 0755, 0755, 0755, 0700, 0500, 0555, 0311, 0644, 0000, 0711};
  return kModes[static_cast<std::size_t>(dice_.Uniform(0, kModes.size() - 1))];
}

void TreeChanges::Note(const std::string& what) {
  batch_.push_back(what);
  if (verbose_) std::cout << "  " << what << std::endl;
}

// Notes the change `what` and whether the system made it.
void TreeChanges::Did(const std::string& what, bool made) {
  const int error = errno;
  ++counts_[made ? 0 : 1];
  Note(made ? what : what + "    # refused: " + std::strerror(error));
}

// Makes one change, chosen at random among what the tree allows.
void TreeChanges::MakeOne(bool mounting) {
  const std::vector<std::string> in_tree = Places(root_, true);
  const std::vector<std::string> below = Places(root_, false);
  const std::vector<std::string> outside = Places(outside_, false);
  const std::vector<std::string> mounts = MountPointsBelow(root_);
  const bool full = in_tree.size() >= kMostDirectories;
  const int kind = dice_.Uniform(0, 99);
  const std::string& there = dice_.Pick(in_tree);
  if (kind < 22 && !full) {
    const std::string path = there + "/" + Name();
    const mode_t mode = Mode();
    Did("mkdir -m " + Octal(mode) + " " + Show(path),
        mkdir(path.c_str(), mode) == 0);
  } else if (kind < 27 && !full) {
    std::string path = there;
    for (int depth = dice_.Uniform(2, 5); depth > 0; --depth)
      path += "/" + Name();
    std::error_code error;
    fs::create_directories(path, error);
    errno = error.value();
    Did("mkdir -p " + Show(path), !error);
  } else if (kind < 37 || (full && kind < 50)) {
    if (below.empty()) return;
    const std::string& gone = dice_.Pick(below);
    std::error_code error;
    fs::remove_all(gone, error);
    errno = error.value();
    Did("rm -r " + Show(gone), !error);
  } else if (kind < 49) {
    if (below.empty()) return;
    Rename(dice_.Pick(below), there + "/" + Name());
  } else if (kind < 54) {
    if (below.empty()) return;
    Rename(dice_.Pick(below), outside_ + "/" + Name());
  } else if (kind < 61) {
    if (outside.empty()) return;
    Rename(dice_.Pick(outside), there + "/" + Name());
  } else if (kind < 66) {
    if (below.size() < 2) return;
    Exchange(dice_.Pick(below), dice_.Pick(below));
  } else if (kind < 70) {
    if (below.empty() || outside.empty()) return;
    Exchange(dice_.Pick(below), dice_.Pick(outside));
  } else if (kind < 82) {
    if (below.empty()) return;
    const std::string& path = dice_.Pick(below);
    // The kernel tells a change of a directory's permissions to the
    // directory holding it under its own name, and nothing to one it is
    // mounted on: a mount's root that the watch could not read stays
    // unwatched where it is mounted once it is let in, whichever of its
    // names the change was made by. A limit of inotify, not tried here.
    if (IsMountRoot(path, mounts)) return;
    const mode_t mode = Mode();
    Did("chmod " + Octal(mode) + " " + Show(path),
        chmod(path.c_str(), mode) == 0);
  } else if (kind < 84) {
    const std::string path =
        (outside.empty() || dice_.Chance(3) ? outside_ : dice_.Pick(outside)) +
        "/" + Name();
    Did("mkdir " + Show(path), mkdir(path.c_str(), 0755) == 0);
  } else if (kind < 89) {
    for (int burst = dice_.Uniform(1, 4); burst > 0; --burst)
      PrivateDirectory();
  } else if (kind < 90) {
    const std::string path = there + "/f" + Name();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    Did("touch " + Show(path), fd >= 0);
    if (fd >= 0) close(fd);
  } else if (!mounting || below.empty()) {
    return;
  } else if (kind < 94 && mounts.size() < kMostMounts && binds_) {
    const std::string& from = dice_.Chance(3) && !outside.empty()
                                  ? dice_.Pick(outside)
                                  : dice_.Pick(in_tree);
    const std::string& to = dice_.Pick(below);
    Did("mount --bind " + Show(from) + " " + Show(to),
        mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0);
  } else if (kind < 96 && mounts.size() < kMostMounts) {
    const std::string& to = dice_.Pick(below);
    Did("mount -t tmpfs tmpfs " + Show(to),
        mount("tmpfs", to.c_str(), "tmpfs", 0, "size=1m,mode=755") == 0);
  } else if (!mounts.empty()) {
    const std::string& point = dice_.Pick(mounts);
    Did("umount -l " + Show(point), umount2(point.c_str(), MNT_DETACH) == 0);
  }
}

// Directories that the watch may not read come and go at the top, which
// stays: what it keeps of each must go with it. Their names are long, so
// that what is kept of one in vain shows.
void TreeChanges::PrivateDirectory() {
  std::vector<std::string> there;
  for (const auto& entry : fs::directory_iterator(root_))
    if (entry.path().filename().string().starts_with("p"))
      there.push_back(entry.path().string());
  std::sort(there.begin(), there.end());
  if (!there.empty() && dice_.Chance(2)) {
    const std::string& gone = dice_.Pick(there);
    Did("rmdir " + Show(gone), rmdir(gone.c_str()) == 0);
    return;
  }
  std::string path = root_ + "/p";
  for (int i = 0; i < 200; ++i)
    path += static_cast<char>('a' + dice_.Uniform(0, 25));
  Did("mkdir -m 000 " + Show(path), mkdir(path.c_str(), 0) == 0);
}

void TreeChanges::Rename(const std::string& from, const std::string& to) {
  Did("mv -T " + Show(from) + " " + Show(to),
      rename(from.c_str(), to.c_str()) == 0);
}

void TreeChanges::Exchange(const std::string& one, const std::string& other) {
  Did("exchange " + Show(one) + " " + Show(other),
      renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(),
                RENAME_EXCHANGE) == 0);
}

std::string TreeChanges::Octal(mode_t mode) {
  std::ostringstream octal;
  octal << std::oct << std::setw(3) << std::setfill('0') << mode;
  return octal.str();
}

// A path as the changes' log shows it: from the directory of the run.
std::string TreeChanges::Show(const std::string& path) const {
  return path.starts_with(base_ + "/") ? path.substr(base_.size() + 1) : path;
}

}  // namespace reapit::stress
