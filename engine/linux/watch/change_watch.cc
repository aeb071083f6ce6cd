// The Linux change watch: when to walk, who gets a slot, what ends a wait.
#include "engine/linux/watch/change_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "engine/linux/watch/descriptor.h"

namespace reapit {

namespace {

// Opens the directory at `path` for reading, or, where it may only be
// searched, for reaching what is below it.
int OpenDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

// The tree has the first claim on watch slots: the path's watches are only
// a safeguard, and give theirs up first.
ChangeWatch::ChangeWatch() : tree_([this] { return path_.GiveUpOne(); }) {}

ChangeWatch::~ChangeWatch() { Reset(); }

void ChangeWatch::Reset() {
  tree_.Close();
  identity_.reset();
  walk_owed_ = true;
}

bool ChangeWatch::Arm(const std::string& root, Deadline deadline) {
  // Memory that runs out while arming fails the arming only: what was held
  // is let go, so that the pass and the report still have some.
  try {
    if (failed_ || root != root_) {
      Reset();
      root_ = root;
      if (std::exchange(failed_, false)) return false;
    }
    if (walk_owed_) return IdentityOf(root_).has_value();
    // Slots given up to the tree may be free again. The path watch keeps
    // its descriptors when armed again.
    if (!path_.Rearm()) {
      Reset();
      return false;
    }
    const Descriptor root(OpenDirectory(root_));
    const int root_fd = root.get();
    // A link given as the root may have been pointed elsewhere, which
    // raises no event at all. The path watch and the mount table are not
    // asked: what they were told since the last wait wakes the next one.
    if (!IsWalked(IdentityOf(root_fd))) {
      walk_owed_ = true;
      return IdentityOf(root_).has_value();
    }
    switch (tree_.Drain(root_fd, deadline)) {
      case TreeWatch::Drained::kCurrent:
      case TreeWatch::Drained::kMore:  // the queue wakes the wait at once
        return true;
      case TreeWatch::Drained::kRescan:
        walk_owed_ = true;
        return true;
      case TreeWatch::Drained::kCannotWatch:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  Reset();
  return false;
}

bool ChangeWatch::ReadyToWait(Deadline deadline) {
  if (!walk_owed_) return true;
  try {
    failed_ = !SetUp(deadline);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  if (failed_) Reset();
  return false;
}

// Watches the tree afresh, and what could make the root's path lead
// elsewhere. The mount table is read before the walk, so that what the walk
// sees is never older than what is known of it. Returns false when the tree
// cannot be watched.
bool ChangeWatch::SetUp(Deadline deadline) {
  Reset();
  const Descriptor root(OpenDirectory(root_));
  const int root_fd = root.get();
  identity_ = IdentityOf(root_fd);
  if (!identity_ || !mounts_.Arm(root_)) return false;
  switch (tree_.Walk(root_fd, deadline)) {
    case TreeWatch::Walked::kWhole:
      break;
    case TreeWatch::Walked::kCutShort:
      // The wait's time is up, and with it the run's, or the run is asked
      // to end: the pass that follows, if any, is the last and needs no
      // watch. A later wait walks afresh.
      Reset();
      return true;
    case TreeWatch::Walked::kCannotWatch:
      return false;
  }
  if (!path_.Arm(root_)) return false;
  // Checked once everything is watched, so that what changes after the
  // check is heard. A path that came to name another directory while the
  // tree was walked is walked again.
  walk_owed_ = RootMoved();
  return true;
}

// Each part is polled directly, so that a wake tells which of them heard
// something without asking the others: the mount table's file tells of a
// change once only, to whichever poll asks first, which is this one.
void ChangeWatch::ToPoll(std::span<pollfd, kPolled> polled) const {
  polled[0] = {tree_.descriptor(), POLLIN, 0};
  polled[1] = {path_.descriptor(), POLLIN, 0};
  polled[2] = {path_.own_descriptor(), POLLIN, 0};
  polled[3] = {mounts_.descriptor(), POLLPRI, 0};
}

bool ChangeWatch::Heard(std::span<const pollfd, kPolled> polled) {
  try {
    return Listened(polled);
  } catch (const std::bad_alloc&) {
    walk_owed_ = true;  // the next arming tells
    return true;
  }
}

// A wake whose events are all about names beside the path costs their
// reading and nothing more: what the root's path leads to is looked at only
// when the path or the mount table changed.
bool ChangeWatch::Listened(std::span<const pollfd, kPolled> polled) {
  // What changes in the tree is applied by the next arming; an error of its
  // descriptor counts as a change.
  bool heard = polled[0].revents != 0;
  const bool path_changed =
      (polled[1].revents != 0 || polled[2].revents != 0) &&
      path_.Changed(polled[1].revents != 0, polled[2].revents != 0);
  // A mount off the root's own branch may still lead its path elsewhere:
  // what the path leads to is looked at on every change of the table.
  const bool mounts_told = polled[3].revents != 0;
  if ((mounts_told && MountsChanged()) ||
      ((path_changed || mounts_told) && RootMoved()))
    heard = walk_owed_ = true;
  return heard;
}

bool ChangeWatch::MountsChanged() {
  return mounts_.Changed([this] { return tree_.CrossedMounts(); });
}

bool ChangeWatch::RootMoved() const { return !IsWalked(IdentityOf(root_)); }

// The one place where what the root's path leads to is held against the
// directory walked.
bool ChangeWatch::IsWalked(const std::optional<RootIdentity>& now) const {
  return now.has_value() && now == identity_;
}

}  // namespace reapit
