// The Linux change watch, the watch folder's one face to the platform file.
#ifndef REAPIT_ENGINE_LINUX_WATCH_CHANGE_WATCH_H_
#define REAPIT_ENGINE_LINUX_WATCH_CHANGE_WATCH_H_

#include <poll.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "engine/linux/deadline.h"
#include "engine/linux/watch/mount_watch.h"
#include "engine/linux/watch/path_watch.h"
#include "engine/linux/watch/root_identity.h"
#include "engine/linux/watch/tree_watch.h"

namespace reapit {

// The change watch on Linux: the tree's watches, the watch of the path that
// leads to its root, and the mount table's, under one owner that decides
// when to walk the tree afresh, who gets a watch slot, and what ends a
// wait.
//
// Nothing is set up while no wait needs it: a run whose first pass deletes
// everything never walks its tree. Walks happen only before a wait, which
// then ends at once, so that the pass that follows sees what changed while
// the tree was walked; a walk stops at the wait's time-out, so that the
// last pass is not put off by one that no wait follows. A run thus ends
// within its limit plus about one drain of what was queued, and one pass.
class ChangeWatch {
 public:
  // How many descriptors a wait polls.
  static constexpr std::size_t kPolled = 4;

  ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Brings the watch up to date with the tree under `root`, as typed, so
  // that what changes from now on is heard. Returns false when no watch
  // can be set up: `root` names no directory, or descriptors, memory,
  // watch slots or /proc are lacking. Past `deadline` it leaves the rest to
  // the walk before the next wait.
  bool Arm(const std::string& root, Deadline deadline);

  // Readies the watch for a wait that ends by `deadline`, walking the tree
  // if it is owed a walk; a walk still under way then is left unfinished,
  // and owed again. Returns false when the wait must end at once: the tree
  // was walked only now, or was not walked whole, or cannot be watched any
  // more.
  bool ReadyToWait(Deadline deadline);

  // Fills `polled` with the descriptors that a wait polls, each with what
  // it is polled for: one is ready once something was heard, which Heard
  // tells the meaning of.
  void ToPoll(std::span<pollfd, kPolled> polled) const;

  // Takes in what the descriptors that a poll of `polled` found ready have
  // to tell, asking no other. Returns true when it ends the wait: the tree
  // changed, or the root's path leads elsewhere now.
  bool Heard(std::span<const pollfd, kPolled> polled);

 private:
  bool SetUp(Deadline deadline);
  void Reset();
  bool Listened(std::span<const pollfd, kPolled> polled);
  bool MountsChanged();
  bool RootMoved() const;
  bool IsWalked(const std::optional<RootIdentity>& now) const;

  std::string root_;
  std::optional<RootIdentity> identity_;  // of the root as walked
  bool walk_owed_ = true;
  bool failed_ = false;
  TreeWatch tree_;
  PathWatch path_;
  MountWatch mounts_;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_CHANGE_WATCH_H_
