// The watch of the mount table: mounts at, above or below the root.
#ifndef REAPIT_ENGINE_LINUX_WATCH_MOUNT_WATCH_H_
#define REAPIT_ENGINE_LINUX_WATCH_MOUNT_WATCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace reapit {

// Watches the mount table for what changes a tree without an event in it: a
// mount or unmount at the tree's root, above it or below it. Mounts made
// elsewhere, however many, do not count.
class MountWatch {
 public:
  MountWatch() = default;
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;
  ~MountWatch();

  // Starts watching for mount changes that touch the directory `root`
  // leads to, and reads the table now. Returns false when the table cannot
  // be opened or read, or `root` leads nowhere: nothing would then tell of
  // mounts.
  bool Arm(const std::string& root);

  // Returns a descriptor that a poll finds ready for POLLPRI once the table
  // changed, the same from one Arm to the next; -1 before a successful Arm.
  int descriptor() const { return wake_fd_; }

  // Returns true, until the next Arm, once the table changed in what touches
  // the root given to Arm, or could no longer be read. `crossed`, when
  // given, returns the mounts that the tree crosses into, each with the path
  // below the root where it does (empty for the root's own, and where the
  // path is not known now): one that came into the tree with a directory
  // moved there raised no change of the table, so only its id and place
  // tell that its unmount, or a move of it, touches the tree.
  bool Changed(
      const std::function<std::vector<std::pair<std::uint64_t, std::string>>()>&
          crossed = nullptr);

 private:
  void Close();
  bool Read(std::string& table) const;
  static std::string RealPath(const std::string& path);

  // The table's file tells each open file of it once of each change, to
  // whichever poll asks first: so the caller's wait has a file of its own to
  // wake it, and Changed polls another, which nothing else asks.
  int wake_fd_ = -1;
  int seen_fd_ = -1;
  std::string root_;
  std::string real_root_;  // where root_ led, links resolved, when armed
  std::string touching_;   // the lines about the root when last read
  bool changed_ = false;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_MOUNT_WATCH_H_
