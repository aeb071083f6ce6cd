// The tree's inotify instance: walks, listings, and the drain of its queue.
#include "engine/linux/watch/tree_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/linux/watch/descriptor.h"
#include "engine/linux/watch/listed_directory.h"

namespace reapit {

namespace {

// Names created, deleted or moved, attributes and permissions, size and last
// write; the watched directory going away counts too. Reads and opens do not.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What a drain may do before it leaves the rest: read four times what the
// kernel's queue holds by default, and make as many system calls as the
// last walk did, or kLeastBudget when that is more: a few milliseconds'
// work at the least.
constexpr std::size_t kMostEvents = std::size_t{4} * 16384;
constexpr std::size_t kLeastBudget = 4096;
// Directories looked at in the index, on the way to one or to what is owed
// below one, counted as one system call: a call costs about that many.
constexpr std::size_t kStepsPerCall = 16;
// A directory opened on the way to another: its opening, the look that
// tells it is the one the index has there, and its closing.
constexpr std::size_t kCallsPerOpening = 3;

// How many system calls a walk or a drain makes between two looks at its
// deadline (the clock, and a poll of what may end it early): a few
// milliseconds' work, so that the looks add no call a directory to speak of.
constexpr std::size_t kShareBetweenLooks = 1024;

// How many listings a walk nests, each holding a descriptor and a buffer;
// and how many descriptors it keeps once they ran out.
constexpr int kMostNested = 16;
constexpr std::size_t kFrugalOpen = 2;

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool Any(std::uint32_t mask, std::uint32_t bits) { return (mask & bits) != 0; }

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What a failure to reach, open, list or watch a directory of the tree
// means. One gone or replaced meanwhile shows in its parent's events; one
// the user may not read or search is let in by a change of permissions.
// Running out of descriptors, memory or anything else leaves the tree
// watched in part, where a change could go unseen.
enum class Refusal { kGone, kNotPermitted, kCannotWatch };

Refusal RefusalOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return Refusal::kGone;
    case EACCES:
    case EPERM:
    case EBADF:  // searchable only: open, but not for reading
      return Refusal::kNotPermitted;
    default:
      return Refusal::kCannotWatch;
  }
}

// What tells a directory from another: its device and inode, and the mount
// it is reached through, 0 where the system does not tell.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;
};

Identity IdentityOf(const struct statx& info) {
  return {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino,
          (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0};
}

}  // namespace

TreeWatch::TreeWatch(std::function<bool()> free_slot)
    : free_slot_(std::move(free_slot)) {}

TreeWatch::~TreeWatch() { Close(); }

void TreeWatch::Close() {
  handles_.CloseAll();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  index_.Clear();
  attributed_.clear();
  // A device number may come back as another file system's.
  listing_tells_inode_.clear();
  last_device_.reset();
}

// A walk that ran out of descriptors is tried again holding as few as it
// can, as a tree is watched whole with a handful of them.
TreeWatch::Walked TreeWatch::Walk(int root_fd, Deadline deadline) {
  descriptors_ran_out_ = false;
  deadline_ = deadline;
  Walked walked = WalkOnce(root_fd);
  if (walked == Walked::kCannotWatch && !frugal_ && descriptors_ran_out_) {
    frugal_ = true;
    handles_.HoldAtMost(kFrugalOpen);
    walked = WalkOnce(root_fd);
  }
  deadline_.reset();
  return walked;
}

TreeWatch::Walked TreeWatch::WalkOnce(int root_fd) {
  Close();
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  struct statx info {};
  const int root = fd_ >= 0 ? AddWatch(root_fd).value : -1;
  if (root < 0 ||
      statx(root_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &info) != 0) {
    Close();
    return Walked::kCannotWatch;
  }
  const Identity identity = IdentityOf(info);
  index_.Reset(root, identity.device, identity.inode, identity.mount);
  handles_.Start(root, root_fd);
  budget_ = 0;  // renewed as the walk goes, until its deadline
  share_left_ = std::numeric_limits<std::size_t>::max();
  spent_ = 0;
  const Left left = WalkBelow(root);
  handles_.CloseAll();
  RemoveWatches(index_.EmptyLimbo());
  if (left != Left::kNothing) {
    Close();
    // A walk asks for no rescan but when its share is not renewed.
    return left == Left::kRescan ? Walked::kCutShort : Walked::kCannotWatch;
  }
  walk_cost_ = spent_;
  return Walked::kWhole;
}

TreeWatch::Drained TreeWatch::Drain(int root_fd, Deadline deadline) {
  handles_.Start(index_.root(), root_fd);
  descriptors_ran_out_ = false;
  // A drain past its deadline would only put off what follows it: the
  // watch it brings up to date would serve no wait.
  deadline_ = deadline;
  budget_ = 0;
  share_left_ = std::max(kLeastBudget, walk_cost_);
  events_left_ = kMostEvents;
  attributed_.clear();
  alignas(inotify_event) char buffer[64 * 1024];
  Left left = Left::kNothing;
  Drained drained = Drained::kCurrent;
  while (left == Left::kNothing) {
    if (events_left_ == 0) {
      pollfd queue{fd_, POLLIN, 0};
      if (poll(&queue, 1, 0) > 0) drained = Drained::kMore;
      break;
    }
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      left = Left::kRescan;  // the instance is unusable
      break;
    }
    for (ssize_t at = 0; at < got && left == Left::kNothing;) {
      const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
      if (events_left_ > 0) --events_left_;
      left = Apply(event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  if (left == Left::kNothing) left = RetryAttributed();
  // A directory that left its name and has come to no other in the tree
  // has left the tree; with events still queued, its coming may be among
  // them.
  if (left == Left::kNothing && drained == Drained::kCurrent)
    RemoveWatches(index_.EmptyLimbo());
  handles_.CloseAll();
  deadline_.reset();
  switch (left) {
    case Left::kNothing:
      return drained;
    case Left::kRescan:
      return Drained::kRescan;
    case Left::kCannotWatch:
      // Descriptors that ran out may do for a walk holding fewer.
      return descriptors_ran_out_ && !frugal_ ? Drained::kRescan
                                              : Drained::kCannotWatch;
  }
  return Drained::kCannotWatch;
}

TreeWatch::Left TreeWatch::Apply(const inotify_event& event) {
  // Events were lost: only a fresh walk can tell what moved.
  if (Any(event.mask, IN_Q_OVERFLOW)) return Left::kRescan;
  const std::vector<int> places = index_.PlacesOf(event.wd);
  if (places.empty()) return Left::kNothing;  // a watch dropped since
  // The root may be another directory now, or none; what was mounted on a
  // directory of the tree has gone, and what it covered shows, or another
  // mount at the same place already, which the mount table may not tell
  // from the first.
  if (Any(event.mask, IN_UNMOUNT) ||
      (event.wd == index_.root() &&
       Any(event.mask, IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
    return Left::kRescan;
  // What happens in a directory at several places happens at each, where
  // what is below may differ by the mounts on it.
  for (const int place : places) {
    if (index_.Find(place) == nullptr) continue;  // gone with another
    if (const Left left = ApplyAt(place, event); left != Left::kNothing)
      return left;
  }
  return Left::kNothing;
}

TreeWatch::Left TreeWatch::ApplyAt(int place, const inotify_event& event) {
  if (Any(event.mask, IN_IGNORED)) {
    RemoveWatches(index_.Remove(place));
    return Left::kNothing;
  }
  if (event.len == 0) {
    if (Any(event.mask, IN_ATTRIB)) attributed_.insert(place);
    return Left::kNothing;
  }
  if (!Any(event.mask, IN_ISDIR)) return Left::kNothing;
  const char* const name = event.name;
  if (Any(event.mask, IN_CREATE | IN_MOVED_TO)) return WatchChild(place, name);
  const int child = index_.Child(place, name);
  // A directory that could not be watched may be now that its permissions
  // changed; one watched already tells of its own changes.
  if (child < 0)
    return Any(event.mask, IN_ATTRIB) ? WatchChild(place, name)
                                      : Left::kNothing;
  if (Any(event.mask, IN_DELETE)) RemoveWatches(index_.Remove(child));
  if (Any(event.mask, IN_MOVED_FROM)) return MovedFrom(place, name, child);
  return Left::kNothing;
}

// Watches the directory `name` in the place `parent`, and then every
// directory below it. A directory made below it meanwhile is either
// found by the walk or reported by the watch of its parent, added first.
TreeWatch::Left TreeWatch::WatchChild(int parent, const char* name) {
  int added = -1;
  {
    const DirectoryHandles::Lease parent_fd(handles_, parent);
    if (parent_fd.fd() < 0) return Unreached(parent, parent_fd.error());
    const Left left = WatchIn(parent, parent_fd.fd(), name, added);
    if (left != Left::kNothing || added < 0) return left;
  }
  return WalkBelow(added);
}

// Watches the directory `name` in `parent`, open as `parent_fd`, and sets
// `added` to its place when the place is new to the tree, to be walked.
// Where `added_fd` is given, a readable descriptor of the place added is
// set there rather than held, or -1.
TreeWatch::Left TreeWatch::WatchIn(int parent, int parent_fd, const char* name,
                                   int& added, ino_t listed, int* added_fd) {
  added = -1;
  if (!Spend(3)) return Left::kRescan;
  const TreeIndex::Directory& parent_directory = *index_.Find(parent);
  const dev_t parent_device = parent_directory.device;
  const std::uint64_t parent_mount = parent_directory.mount;
  // Listed where listings tell inodes, and opened on its parent's mount, it
  // is known without a look: on its parent's device, through its mount.
  SystemResult opened = Failure(ENOSYS);
  if (listed != 0 && !parents_mount_unknown_ &&
      ListingTellsInodeOn(parent_fd, parent_device)) {
    opened = OpenOnParentsMount(parent_fd, name);
    if (opened.error == ENOSYS) parents_mount_unknown_ = true;
  }
  const bool known = opened.ok();
  if (opened.error == ENOSYS || opened.error == EXDEV)
    opened = ResultOf(openat(parent_fd, name, kOpenDirectory));
  Descriptor readable(opened.value);
  int error = opened.error;
  // Refused: by `parent`, which may not be searched, or by the directory
  // itself, which may not be read. Reached without reading it, it tells
  // which, whatever `parent` has become meanwhile.
  const bool refused =
      readable.get() < 0 && RefusalOf(error) == Refusal::kNotPermitted;
  if (refused && !Spend(2)) return Left::kRescan;
  Descriptor reached(refused ? openat(parent_fd, name, O_PATH | kOpenDirectory)
                             : -1);
  if (refused && reached.get() < 0) error = errno;
  const int fd = refused ? reached.get() : readable.get();
  Identity identity{parent_device, listed, parent_mount};
  bool identified = known;
  int wd = -1;
  if (fd >= 0) {
    SystemResult looked{0, 0};
    if (!known) {
      struct statx info {};
      looked = ResultOf(
          statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &info));
      identity = IdentityOf(info);
      identified = looked.ok();
    }
    const SystemResult watch = looked.ok() ? AddWatch(fd) : looked;
    wd = watch.value;
    // What is open is there: only a refusal counts once it is.
    error = RefusalOf(watch.error) == Refusal::kGone ? EIO : watch.error;
  }
  if (wd < 0) {
    // A watched directory that another has replaced under its name leaves
    // with it, as when the newcomer is watched: the kernel says nothing of
    // it while anything still holds it, an open descriptor or a directory
    // mounted from below it.
    if (identified)
      LeaveReplaced(parent, name, identity.device, identity.inode);
    NoteRefusal(error);
    switch (RefusalOf(error)) {
      case Refusal::kGone:
        return Left::kNothing;
      case Refusal::kNotPermitted:
        // One that refuses itself tells in `parent`'s events when its own
        // permissions change; what `parent` refuses waits for `parent`'s.
        if (fd < 0) index_.OweListing(parent);
        return Left::kNothing;
      case Refusal::kCannotWatch:
        return Left::kCannotWatch;
    }
  }
  // One watched already, here or where it came from through the same
  // mount, comes with what is below it, all watched but for the listings
  // owed while it was away; one met at another place too, bound there, is
  // watched there for itself.
  bool added_place = false;
  const int place = index_.Place(parent, name, wd, identity.device,
                                 identity.inode, identity.mount, added_place);
  // Reached only, it is opened for reading when it is listed.
  if (added_place && added_fd != nullptr) {
    *added_fd = readable.release();
  } else {
    handles_.Hold(place, readable.release());
  }
  if (!added_place) return ListOwed(place);
  added = place;
  return Left::kNothing;
}

// Takes what the index has at `name` in `parent` into limbo unless it is
// the directory `device` and `inode`, there now.
void TreeWatch::LeaveReplaced(int parent, std::string_view name, dev_t device,
                              ino_t inode) {
  const int there = index_.Child(parent, name);
  if (there < 0) return;
  const TreeIndex::Directory& was = *index_.Find(there);
  if (was.device != device || was.inode != inode) index_.ToLimbo(there);
}

bool TreeWatch::ListingTellsInodeOn(int fd, dev_t device) {
  // Asked for each directory listed, most often on the last one's device.
  if (last_device_ && last_device_->first == device)
    return last_device_->second;
  const auto [it, added] = listing_tells_inode_.try_emplace(device, false);
  if (added) it->second = ListingTellsInode(fd);
  last_device_ = *it;
  return it->second;
}

// Watches every directory below `top`, which is watched already.
TreeWatch::Left TreeWatch::WalkBelow(int top) {
  std::vector<int> to_walk{top};
  while (!to_walk.empty()) {
    const int place = to_walk.back();
    to_walk.pop_back();
    if (const Left left = List(place, -1, to_walk, 0); left != Left::kNothing)
      return left;
  }
  return Left::kNothing;
}

// Lists the place `place` and watches each directory in it not
// watched yet. Each new one is listed at once, while it is open, down to
// `nesting` kMostNested; below that it is added to `to_walk`, so that no
// more descriptors and buffers are held at once, however deep the tree.
// The last directory found in a listing is listed after it, in its stead,
// at the same nesting: a chain of any depth nests no listing, and what is
// at its bottom is walked as if it were at its top.
// `fd`, when not -1, is a readable descriptor of `place`, not read from,
// and is this call's to close or hold.
TreeWatch::Left TreeWatch::List(int place, int fd, std::vector<int>& to_walk,
                                int nesting) {
  for (int next = place, next_fd = fd; next >= 0;) {
    if (const Left left =
            ListOnce(next, next_fd, to_walk, nesting, next, next_fd);
        left != Left::kNothing)
      return left;
  }
  return Left::kNothing;
}

// Lists `place` and watches the directories in it, each walked below as
// it is found but the last, which `last` is set to, to be walked next, and
// `last_fd` to a readable descriptor of it or -1; `last` is -1 when there is
// none. `fd`, when not -1, is a readable descriptor of `place` not read
// from, this call's to close or hold; the place is reached otherwise.
TreeWatch::Left TreeWatch::ListOnce(int place, int fd_given,
                                    std::vector<int>& to_walk, int nesting,
                                    int& last, int& last_fd) {
  last = -1;
  last_fd = -1;
  Descriptor given(fd_given);
  const TreeIndex::Directory* directory = index_.Find(place);
  if (directory == nullptr) return Left::kNothing;  // gone since
  // A place listed for the first time has no directory watched in it: none
  // of its names need a look in the index. One listed twice over as it
  // changes is opened and watched again, and found there in the index.
  const bool had_children = directory->first_child >= 0;
  if (!Spend(1)) return Left::kRescan;
  DirectoryHandles::Lease lease(handles_, place, given.release());
  const int fd = lease.fd();
  if (fd < 0) return Unreached(place, lease.error());
  // Owed again should a directory in it be refused for want of searching
  // it, or the listing fail. A new one is listed next, or the drain ends
  // asking for a walk; it owes nothing meanwhile, so that walking a chain
  // does not link each level to the root and back.
  index_.Listed(place);
  Left left = Left::kNothing;
  alignas(dirent64) char buffer[8 * 1024];
  // A descriptor opened for this listing is at its start.
  if (lease.listed()) lseek(fd, 0, SEEK_SET);
  lease.MarkListed();
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      left = Unreached(place, errno);
      break;
    }
    if (got == 0) break;
    // A call, and the entries it brought, each a little work.
    if (!Spend(1 + static_cast<std::size_t>(got) / 1024)) {
      left = Left::kRescan;
      break;
    }
    for (ssize_t at = 0; at < got && left == Left::kNothing;) {
      const auto& entry = *reinterpret_cast<const dirent64*>(buffer + at);
      at += entry.d_reclen;
      if (IsDotOrDotDot(entry.d_name)) continue;
      if (entry.d_type == DT_UNKNOWN) {
        // A listing without entry types: a name that may not be looked at
        // may be a directory, and is tried, and refused, as one.
        struct stat info {};
        if (fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
                ? RefusalOf(errno) == Refusal::kGone
                : !S_ISDIR(info.st_mode))
          continue;
      } else if (entry.d_type != DT_DIR) {
        continue;
      }
      // Watched already, unless another has taken its name: the listing
      // tells by the inode, but for a mount point, where it tells the one
      // covered and the mount's root is merely watched again.
      if (const int there =
              had_children ? index_.Child(place, entry.d_name) : -1;
          there >= 0 && index_.Find(there)->inode == entry.d_ino)
        continue;
      int added = -1;
      // Kept aside, so that the walk below the one before does not push
      // it out of those held.
      int added_fd = -1;
      left = WatchIn(place, fd, entry.d_name, added, entry.d_ino, &added_fd);
      if (added < 0 || left != Left::kNothing) continue;
      if (last >= 0)
        left = WalkNested(last, std::exchange(last_fd, -1), to_walk, nesting);
      last = added;
      last_fd = added_fd;
    }
    if (left != Left::kNothing) break;
  }
  if (left != Left::kNothing) {
    handles_.Hold(last, std::exchange(last_fd, -1));
    last = -1;
  }
  // Only a directory with directories in it is likely to be reached again,
  // for them.
  if (const TreeIndex::Directory* listed_directory = index_.Find(place);
      listed_directory == nullptr || listed_directory->first_child < 0)
    lease.Close();
  return left;
}

// Walks below `place`, found in a listing at `nesting`: at once, or, past
// the nesting a walk allows, once the listings under way are done.
TreeWatch::Left TreeWatch::WalkNested(int place, int fd,
                                      std::vector<int>& to_walk, int nesting) {
  if (nesting < (frugal_ ? 0 : kMostNested))
    return List(place, fd, to_walk, nesting + 1);
  // Opened again from its parent when its turn comes.
  if (fd >= 0) close(fd);
  to_walk.push_back(place);
  return Left::kNothing;
}

// Lists what is owed a listing at or below `place`, which has just come back
// or been let into.
TreeWatch::Left TreeWatch::ListOwed(int place) {
  std::size_t looked_at = 0;
  const std::vector<int> owed = index_.UnlistedAtOrBelow(place, looked_at);
  if (!SpendSteps(looked_at)) return Left::kRescan;
  for (const int listing : owed)
    if (const Left left = WalkBelow(listing); left != Left::kNothing)
      return left;
  return Left::kNothing;
}

// The watched directory `child` has left the name `name` in `parent`. The
// name may hold it again already: it came back, or an exchange of two
// directories queues the second one's leaving after the first one's coming,
// which put `child` back under this name. One gone from it goes to limbo,
// whence the event of its coming, if it comes to the tree, takes it.
TreeWatch::Left TreeWatch::MovedFrom(int parent, const char* name, int child) {
  if (!Spend(2)) return Left::kRescan;
  const TreeIndex::Directory& moved = *index_.Find(child);
  bool back = false;
  {
    const DirectoryHandles::Lease parent_fd(handles_, parent);
    struct stat info {};
    back = parent_fd.fd() >= 0 &&
           fstatat(parent_fd.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           info.st_dev == moved.device && info.st_ino == moved.inode;
  }
  if (back) return ListOwed(child);
  index_.ToLimbo(child);
  return Left::kNothing;
}

// What it means that the place `place` could not be reached or
// listed: it moved or went, and may come back; or the user may not read it
// or search a directory on the way to it, and may be let in later. Either
// way its listing is owed until then.
TreeWatch::Left TreeWatch::Unreached(int place, int error) {
  NoteRefusal(error);
  if (RefusalOf(error) == Refusal::kCannotWatch) return Left::kCannotWatch;
  index_.OweListing(place);
  return Left::kNothing;
}

// Lets in what a change of permissions of `place` may have let in: what was
// owed a listing at or below it, for want of reaching, reading or searching.
TreeWatch::Left TreeWatch::Retry(int place) {
  if (index_.Find(place) == nullptr) return Left::kNothing;
  return ListOwed(place);
}

TreeWatch::Left TreeWatch::RetryAttributed() {
  for (const int place : attributed_)
    if (const Left left = Retry(place); left != Left::kNothing) return left;
  return Left::kNothing;
}

// Takes `steps` directories looked at in the index from the drain's share,
// counted at once: Spend's short way would leave them for a later call.
bool TreeWatch::SpendSteps(std::size_t steps) {
  steps_ += steps;
  return SpendCounting(0);
}

void TreeWatch::NoteRefusal(int error) {
  if (error == EMFILE || error == ENFILE) descriptors_ran_out_ = true;
}

// Returns the new watch descriptor of the directory open as `fd`, or why
// it could not be watched.
SystemResult TreeWatch::AddWatch(int fd) {
  char path[32] = "/proc/self/fd/";
  constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(path + kPrefix, path + sizeof path - 1, fd).ptr = '\0';
  for (;;) {
    const SystemResult watch = ResultOf(inotify_add_watch(fd_, path, kChanges));
    // The one place where the watch limit shows (ENOSPC): the tree has the
    // first claim on it, so others give their slots up first.
    if (watch.ok() || watch.error != ENOSPC || !free_slot_()) return watch;
  }
}

// Lets the places `forgotten`, which have left the tree, go, and stops
// watching each directory left at none.
void TreeWatch::RemoveWatches(
    const std::vector<TreeIndex::Forgotten>& forgotten) {
  for (const TreeIndex::Forgotten& gone : forgotten) {
    handles_.CloseHeld(gone.place);
    if (index_.PlacesOf(gone.wd).empty()) inotify_rm_watch(fd_, gone.wd);
  }
}

// Spend's own, once directories were opened or looked at on the way, or the
// share left is short.
// The directories opened on the way to those reached since the last call
// count too, kCallsPerOpening each: at depth, they are most of the cost; and
// so do the directories looked at in the index on the way, kStepsPerCall to
// a call.
bool TreeWatch::SpendCounting(std::size_t cost) {
  cost += kCallsPerOpening * (handles_.opened() - opened_charged_);
  opened_charged_ = handles_.opened();
  steps_ += handles_.looked_at() - looked_at_charged_;
  looked_at_charged_ = handles_.looked_at();
  cost += steps_ / kStepsPerCall;
  steps_ %= kStepsPerCall;
  spent_ += cost;
  // The share is handed out a little at a time, each time the deadline is
  // found not to have come, so that it is looked at seldom.
  while (budget_ < cost) {
    if (share_left_ == 0 || (deadline_ && deadline_->Passed())) return false;
    const std::size_t more = std::min(share_left_, kShareBetweenLooks);
    share_left_ -= more;
    budget_ += more;
  }
  budget_ -= cost;
  return true;
}

}  // namespace reapit
