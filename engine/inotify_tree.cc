#include "engine/inotify_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <new>

namespace reapit {

namespace {

// Names created, deleted or moved, attributes and permissions, size and last
// write; the watched directory going away counts too. Reads and opens do not.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                   IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kBelowRoot = kChanges | IN_ONLYDIR | IN_DONT_FOLLOW;

// What a drain may do before it leaves the rest for the next arming: read
// four times what the kernel's queue holds by default, and list or watch
// twice as many directories as the tree holds, or kLeastBudget when that is
// more; each is a few milliseconds' work at the least.
constexpr std::size_t kMostEvents = std::size_t{4} * 16384;
constexpr std::size_t kLeastBudget = 4096;

bool Any(std::uint32_t mask, std::uint32_t bits) { return (mask & bits) != 0; }

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// What a failure to open, list or watch a directory of the tree means. Only
// a directory that the user may not read is passed over; one gone or
// replaced meanwhile shows in its parent's events. One whose path is longer
// than the system takes is passed over too: no path given to delete can
// name a file in it (but through a symbolic link), and a move that brings
// it nearer the root shows in the events of its new parent. Running out of
// descriptors, memory or anything else leaves the tree watched in part,
// where a change could go unseen: that fails the arming.
InotifyTree::Added InotifyTree::Refused(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return Added::kGone;
    case EACCES:
    case EPERM:
      return Added::kNotReadable;
    default:
      return Added::kCannotWatch;
  }
}

std::size_t InotifyTree::ChildKeyHash::operator()(const ChildKey& key) const {
  return std::hash<std::string_view>()(key.name) * 31 +
         static_cast<std::size_t>(key.parent);
}

InotifyTree::~InotifyTree() { Reset(); }

void InotifyTree::Reset() {
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = root_wd_ = -1;
  children_ = {};
  nodes_ = {};
  relisted_ = {};
  left_ = Left::kWalk;
}

int InotifyTree::descriptor() const {
  return left_ == Left::kWalk && wake_fd_ >= 0 ? wake_fd_ : fd_;
}

bool InotifyTree::Refresh(const std::string& root) {
  // Memory that runs out while arming fails the arming only: what was held
  // is let go, so that the pass and the report still have some.
  try {
    return Arm(root);
  } catch (const std::bad_alloc&) {
    Reset();
    return false;
  }
}

bool InotifyTree::Arm(const std::string& root) {
  if (fd_ < 0 || root != root_) left_ = Left::kWalk;
  budget_ = std::max(kLeastBudget, 2 * nodes_.size());
  events_left_ = kMostEvents;
  walked_ = false;
  if (left_ != Left::kWalk) {
    left_ = Drain();
    // The root's path may name another directory now: the watches above it
    // may say so, and a link given as the root may have been pointed
    // elsewhere, which raises no event at all.
    if (left_ != Left::kCannotWatch && RootLost()) left_ = Left::kWalk;
  }
  switch (left_) {
    case Left::kNothing:
    case Left::kQueued:
      return true;
    case Left::kCannotWatch:
      Reset();
      return false;
    case Left::kWalk:
      // A drain that did a walk's worth of work already leaves the fresh
      // walk to the next arming, which the wait starts at once.
      return walked_ ? OweWalk() : Rewalk(root);
  }
  return false;
}

bool InotifyTree::OweWalk() {
  if (wake_fd_ < 0) wake_fd_ = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) return true;
  Reset();
  return false;
}

// Starts over with a fresh instance, which also discards whatever is queued.
// What changes during the walk stays queued: it wakes the wait at once, and
// the next arming applies it.
bool InotifyTree::Rewalk(const std::string& root) {
  Reset();
  root_ = root;
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  // The root as typed: a link to a directory is followed here, as the user
  // named it, but never below it.
  Added refused = Added::kNew;
  root_wd_ = AddWatch(root, kChanges | IN_ONLYDIR, refused);
  struct stat info {};
  if (root_wd_ < 0 || stat(root.c_str(), &info) != 0) {
    Reset();
    return false;
  }
  root_device_ = info.st_dev;
  root_inode_ = info.st_ino;
  Attach(-1, root, root_wd_);
  budget_ = std::numeric_limits<std::size_t>::max();  // the one walk
  if (Walk(root_wd_) != Left::kNothing) {
    Reset();
    return false;
  }
  // A directory removed while still reachable, as "." for one, is gone all
  // the same.
  if (!above_.Arm(root_, root_device_, root_inode_)) {
    Reset();
    return false;
  }
  left_ = Left::kNothing;
  return true;
}

bool InotifyTree::RootLost() {
  if (!above_.Lost()) return false;
  left_ = Left::kWalk;
  return true;
}

// Takes one step of the arming's budget; false when none is left. A step is
// one directory listed or watched.
bool InotifyTree::Spend() {
  if (budget_ == 0) return false;
  --budget_;
  return true;
}

// Applies the queued events, reading until the queue is empty, so that what
// is queued afterwards happened after this call began; or until it has read
// its share of events, which leaves the rest queued for the next arming.
// Directories to list or watch beyond its share call for a fresh walk.
InotifyTree::Left InotifyTree::Drain() {
  relisted_.clear();
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    if (events_left_ == 0) {
      pollfd queue{fd_, POLLIN, 0};
      return poll(&queue, 1, 0) > 0 ? Left::kQueued : Left::kNothing;
    }
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return Left::kNothing;
    if (got <= 0) return Left::kWalk;  // the instance is unusable
    for (ssize_t at = 0; at < got;) {
      const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
      if (events_left_ > 0) --events_left_;
      if (const Left left = Apply(event); left != Left::kNothing) return left;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

InotifyTree::Left InotifyTree::Apply(const inotify_event& event) {
  // Events were lost: only a fresh walk can tell what moved.
  if (Any(event.mask, IN_Q_OVERFLOW)) return Left::kWalk;
  const auto found = nodes_.find(event.wd);
  if (found == nodes_.end()) return Left::kNothing;  // a watch dropped since
  if (event.wd == root_wd_ &&
      Any(event.mask, IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
    return Left::kWalk;  // the root path may name another directory, or none
  if (Any(event.mask, IN_UNMOUNT)) {
    // What was mounted here has gone, and the directory that it covered
    // shows again: that one, and what is below it, are watched instead.
    const int parent = found->second.parent;
    const std::string name = found->second.name;
    DropTree(event.wd);
    return WatchTree(parent, name);
  }
  if (Any(event.mask, IN_IGNORED)) {
    DropTree(event.wd);
    return Left::kNothing;
  }
  if (event.len == 0) {
    // A change of permissions may let the walk into what it was kept out
    // of: listed again, but only where something was kept out, and once per
    // drain, so that a burst of such changes costs no more than one listing.
    const bool again = Any(event.mask, IN_ATTRIB) && found->second.kept_out &&
                       relisted_.insert(event.wd).second;
    if (!again) return Left::kNothing;
    std::vector<int> to_walk;
    const Left left = List(event.wd, to_walk);
    if (left != Left::kNothing) return left;
    for (const int wd : to_walk)
      if (const Left below = Walk(wd); below != Left::kNothing) return below;
    return Left::kNothing;
  }
  if (!Any(event.mask, IN_ISDIR)) return Left::kNothing;
  const std::string_view name(event.name);
  if (Any(event.mask, IN_CREATE | IN_MOVED_TO))
    return WatchTree(event.wd, name);
  const int child = Find(event.wd, name);
  // A directory that could not be watched (not readable) may be now that its
  // permissions changed; one watched already tells of its own changes.
  if (child < 0)
    return Any(event.mask, IN_ATTRIB) ? WatchTree(event.wd, name)
                                      : Left::kNothing;
  if (Any(event.mask, IN_DELETE)) DropTree(child);
  if (Any(event.mask, IN_MOVED_FROM)) return Moved(event.wd, name, child);
  return Left::kNothing;
}

// The watched directory `child` has left the name `name` in `parent`. The
// name may hold it again already: it came back, or an exchange of two
// directories queues the second one's leaving after the first one's coming,
// which put `child` back under this name. Only one gone from it is dropped.
InotifyTree::Left InotifyTree::Moved(int parent, std::string_view name,
                                     int child) {
  if (!Spend()) return Left::kWalk;
  Added refused = Added::kNew;
  const int there = AddWatch(ChildPath(parent, name), kBelowRoot, refused);
  if (there == child) return Left::kNothing;
  // Another directory came under the name: its own event tells of it.
  if (there >= 0 && !nodes_.contains(there)) inotify_rm_watch(fd_, there);
  DropTree(child);
  return Left::kNothing;
}

// Adds a watch to the directory `name` in `parent`, and then to every
// directory below it. A directory made below it meanwhile is either found by
// the walk or reported by the watch of its parent, which was added first.
InotifyTree::Left InotifyTree::WatchTree(int parent, std::string_view name) {
  if (!Spend()) return Left::kWalk;
  walked_ = true;
  int wd = -1;
  switch (WatchOne(parent, name, ChildPath(parent, name), wd)) {
    case Added::kNew:
      return Walk(wd);
    case Added::kKnown:
    case Added::kGone:
      return Left::kNothing;
    case Added::kNotReadable:
      if (const auto it = nodes_.find(parent); it != nodes_.end())
        it->second.kept_out = true;
      return Left::kNothing;
    case Added::kCannotWatch:
      return Left::kCannotWatch;
  }
  return Left::kCannotWatch;
}

// Watches every directory below `top`, which is watched already.
InotifyTree::Left InotifyTree::Walk(int top) {
  std::vector<int> to_walk{top};
  while (!to_walk.empty()) {
    const int wd = to_walk.back();
    to_walk.pop_back();
    if (const Left left = List(wd, to_walk); left != Left::kNothing)
      return left;
  }
  return Left::kNothing;
}

// Lists the watched directory `wd` and watches each directory in it not
// watched yet, adding those new to `to_walk`.
InotifyTree::Left InotifyTree::List(int wd, std::vector<int>& to_walk) {
  // Dropped since it was found: it moved, and is walked where it went.
  if (!nodes_.contains(wd)) return Left::kNothing;
  if (!Spend()) return Left::kWalk;
  walked_ = true;
  const std::string path = Path(wd);
  // Closed however the listing ends, memory running out included.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(path.c_str()),
                                                    closedir);
  bool kept_out = false;
  Left left = Left::kNothing;
  if (listing == nullptr) {
    const Added why = Refused(errno);
    if (why == Added::kGone) return Left::kNothing;
    if (why != Added::kNotReadable) return Left::kCannotWatch;
    kept_out = true;
  }
  std::string child = path + '/';
  // A directory listed for the first time has none watched yet.
  const bool has_children = nodes_.at(wd).first_child >= 0;
  while (listing != nullptr) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0 && Refused(errno) == Added::kCannotWatch)
        left = Left::kCannotWatch;
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    const std::string_view name(entry->d_name);
    child.resize(path.size() + 1);
    child += name;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(dirfd(listing.get()), entry->d_name, &info,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        const Added why = Refused(errno);
        if (why == Added::kCannotWatch) {
          left = Left::kCannotWatch;
          break;
        }
        kept_out = kept_out || why == Added::kNotReadable;
        continue;
      }
      if (!S_ISDIR(info.st_mode)) continue;
    } else if (entry->d_type != DT_DIR) {
      continue;
    }
    if (has_children && Find(wd, name) >= 0) continue;  // watched already
    if (!Spend()) {
      left = Left::kWalk;
      break;
    }
    int added = -1;
    const Added result = WatchOne(wd, name, child, added);
    if (result == Added::kCannotWatch) {
      left = Left::kCannotWatch;
      break;
    }
    if (result == Added::kNew) to_walk.push_back(added);
    kept_out = kept_out || result == Added::kNotReadable;
  }
  if (const auto it = nodes_.find(wd);
      it != nodes_.end() && left == Left::kNothing)
    it->second.kept_out = kept_out;
  return left;
}

// Watches the directory at `path`, named `name` in `parent`, and sets `wd`.
InotifyTree::Added InotifyTree::WatchOne(int parent, std::string_view name,
                                         const std::string& path, int& wd) {
  Added refused = Added::kNew;
  wd = AddWatch(path, kBelowRoot, refused);
  if (wd < 0) return refused;
  if (const auto known = nodes_.find(wd); known != nodes_.end()) {
    // Watched and walked already when it came to this place; or met again
    // below itself through a mount, where walking on would never end.
    const Node& node = known->second;
    if ((node.parent == parent && node.name == name) || IsAtOrAbove(wd, parent))
      return Added::kKnown;
    // It moved here from a place whose events are still queued: watch it
    // afresh in its new place, with a new descriptor.
    DropTree(wd);
    wd = AddWatch(path, kBelowRoot, refused);
    if (wd < 0) return refused;
  }
  // Whatever was watched under this name before has left it.
  if (const int was = Find(parent, name); was >= 0) DropTree(was);
  Attach(parent, name, wd);
  return Added::kNew;
}

// Returns the new watch descriptor, or -1 with `refused` set to why not.
int InotifyTree::AddWatch(const std::string& path, std::uint32_t mask,
                          Added& refused) {
  int wd = inotify_add_watch(fd_, path.c_str(), mask);
  // The one place where the watch limit shows (ENOSPC): the tree has the
  // first claim on it, so the watches above the root give their slots up
  // first, and only then does reaching it fail the arming.
  while (wd < 0 && errno == ENOSPC && above_.GiveUpOne())
    wd = inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) refused = Refused(errno);
  return wd;
}

int InotifyTree::Find(int parent, std::string_view name) const {
  const auto it = children_.find(ChildKey{parent, name});
  return it == children_.end() ? -1 : it->second;
}

// Returns true when the watched directory `below` is `wd` or lies below it.
bool InotifyTree::IsAtOrAbove(int wd, int below) const {
  for (int at = below; at >= 0; at = nodes_.at(at).parent)
    if (at == wd) return true;
  return false;
}

// Returns the path of the watched directory `wd`, its names from the root
// down, written from its end back.
std::string InotifyTree::Path(int wd) const {
  std::size_t length = 0;
  for (int at = wd; at >= 0;) {
    const Node& node = nodes_.at(at);
    length += node.name.size() + (node.parent >= 0 ? 1 : 0);
    at = node.parent;
  }
  std::string path(length, '/');
  for (int at = wd; at >= 0;) {
    const Node& node = nodes_.at(at);
    length -= node.name.size();
    path.replace(length, node.name.size(), node.name);
    if (node.parent >= 0) --length;  // the separator, there already
    at = node.parent;
  }
  return path;
}

std::string InotifyTree::ChildPath(int parent, std::string_view name) const {
  std::string path = Path(parent);
  path += '/';
  path += name;
  return path;
}

void InotifyTree::Attach(int parent, std::string_view name, int wd) {
  Node& node = nodes_[wd];
  node.parent = parent;
  node.name = name;
  if (parent < 0) return;
  children_.emplace(ChildKey{parent, node.name}, wd);
  Node& above = nodes_.at(parent);
  node.next_sibling = above.first_child;
  if (above.first_child >= 0)
    nodes_.at(above.first_child).previous_sibling = wd;
  above.first_child = wd;
}

// Stops watching `top` and every directory below it, so that a tree moved
// out of the root stops waking the waiter.
void InotifyTree::DropTree(int top) {
  const auto found = nodes_.find(top);
  if (found == nodes_.end()) return;
  // Unlinked from its parent first; what is below it goes with it.
  const Node& node = found->second;
  if (node.parent >= 0) {
    children_.erase(ChildKey{node.parent, node.name});
    if (node.previous_sibling >= 0)
      nodes_.at(node.previous_sibling).next_sibling = node.next_sibling;
    else
      nodes_.at(node.parent).first_child = node.next_sibling;
    if (node.next_sibling >= 0)
      nodes_.at(node.next_sibling).previous_sibling = node.previous_sibling;
  }
  std::vector<int> to_drop{top};
  while (!to_drop.empty()) {
    const int wd = to_drop.back();
    to_drop.pop_back();
    const auto it = nodes_.find(wd);
    for (int child = it->second.first_child; child >= 0;
         child = nodes_.at(child).next_sibling) {
      children_.erase(ChildKey{wd, nodes_.at(child).name});
      to_drop.push_back(child);
    }
    inotify_rm_watch(fd_, wd);
    nodes_.erase(it);
  }
}

}  // namespace reapit
