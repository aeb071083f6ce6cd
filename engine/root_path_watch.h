#ifndef REAPIT_ENGINE_ROOT_PATH_WATCH_H_
#define REAPIT_ENGINE_ROOT_PATH_WATCH_H_

#include <sys/types.h>

#include <string>

namespace reapit {

// Watches on the directories above a watched tree, which tell when the path
// of its root stops naming the directory that the tree's watches are on. The
// root's own watch says nothing when the root is deleted while some process
// still works in it, nor when a directory above it moves.
class RootPathWatch {
 public:
  RootPathWatch() = default;
  RootPathWatch(const RootPathWatch&) = delete;
  RootPathWatch& operator=(const RootPathWatch&) = delete;
  ~RootPathWatch();

  // Watches the directories above `root`, which names the directory
  // `device`/`inode` now, in place of whatever was watched before. Each is
  // only a safeguard: one that cannot be watched is passed over.
  void Arm(const std::string& root, dev_t device, ino_t inode);

  // Returns a descriptor that becomes readable when something above the root
  // may have taken its path away from the directory; -1 when none is watched.
  int descriptor() const { return fd_; }

  // Empties the queue of descriptor(). Returns true when the root's path no
  // longer names the directory given to Arm.
  bool Lost();

 private:
  bool SameRoot() const;

  int fd_ = -1;
  std::string root_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_ROOT_PATH_WATCH_H_
