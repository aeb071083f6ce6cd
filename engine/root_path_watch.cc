#include "engine/root_path_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace reapit {

RootPathWatch::~RootPathWatch() {
  if (fd_ >= 0) close(fd_);
}

// The root's parent tells of names deleted or moved, its own among them; the
// directories higher up tell only of being moved themselves, so that the rest
// of what happens in them never wakes the waiter. These come after the tree's
// watches, which have the first claim on the watch limit.
void RootPathWatch::Arm(const std::string& root, dev_t device, ino_t inode) {
  if (fd_ >= 0) close(fd_);
  root_ = root;
  device_ = device;
  inode_ = inode;
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  std::uint32_t changes =
      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;
  // Each ".." as the kernel resolves it from the directory itself, whatever
  // links led there; "/" is its own parent.
  for (std::string above = root_ + "/..";; above += "/..") {
    struct stat info {};
    if (stat(above.c_str(), &info) != 0) return;
    if (info.st_dev == device && info.st_ino == inode) return;
    inotify_add_watch(fd_, above.c_str(), changes);
    changes = IN_MOVE_SELF | IN_ONLYDIR;
    device = info.st_dev;
    inode = info.st_ino;
  }
}

bool RootPathWatch::Lost() {
  alignas(inotify_event) char buffer[4096];
  while (fd_ >= 0) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    if (got < 0 && errno == EAGAIN) break;
    return true;  // unusable: only a fresh arming can tell
  }
  return !SameRoot();
}

bool RootPathWatch::SameRoot() const {
  struct stat info {};
  return stat(root_.c_str(), &info) == 0 && info.st_dev == device_ &&
         info.st_ino == inode_;
}

}  // namespace reapit
