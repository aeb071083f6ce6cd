// The tree's inotify instance, kept current from its own queue.
#ifndef REAPIT_ENGINE_LINUX_WATCH_TREE_WATCH_H_
#define REAPIT_ENGINE_LINUX_WATCH_TREE_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/linux/deadline.h"
#include "engine/linux/watch/directory_handles.h"
#include "engine/linux/watch/system_result.h"
#include "engine/linux/watch/tree_index.h"

struct inotify_event;

namespace reapit {

// One inotify instance on every directory of a tree, kept current from its
// own queue of events, so that keeping the tree watched costs in proportion
// to what changed in it, not to its size. Each directory is opened from its
// parent's descriptor and watched through its own, so that no step resolves
// a path longer than one name. It reports what it saw; whether to walk
// afresh, and when, is its owner's to decide.
class TreeWatch {
 public:
  // What applying the queue came to.
  enum class Drained {
    kCurrent,     // the watches match the tree as it is now
    kMore,        // changes are still queued, for the next drain
    kRescan,      // only a fresh walk can tell what changed: events were
                  // lost, the root itself moved or went, or the work to do
                  // was more than a walk's
    kCannotWatch  // descriptors, memory or watch slots ran out
  };

  // What a walk came to.
  enum class Walked {
    kWhole,       // every directory of the tree is watched
    kCutShort,    // its deadline came first, or was made to come early:
                  // nothing is watched
    kCannotWatch  // descriptors, memory or watch slots ran out
  };

  // `free_slot` is asked for a watch slot when the limit of watches is
  // reached; it returns true when it let one go.
  explicit TreeWatch(std::function<bool()> free_slot);
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  ~TreeWatch();

  // Watches every directory of the tree at the open directory `root_fd`
  // afresh, with a new instance, unless `deadline` comes first.
  Walked Walk(int root_fd, Deadline deadline);

  // Applies the queued events, `root_fd` being the root given to Walk, open
  // again. Reads until the queue is empty, so that what is queued afterwards
  // happened after this call began, or until it has read its share or
  // `deadline` comes: then it asks for a walk.
  Drained Drain(int root_fd, Deadline deadline);

  // Returns each mount that the watched places cross into with the path
  // below the root where they do: empty for the root's own, and where the
  // path is not known now.
  std::vector<std::pair<std::uint64_t, std::string>> CrossedMounts() const {
    return index_.CrossedMounts();
  }

  // Returns the instance's descriptor, readable when a change is queued; -1
  // when nothing is watched.
  int descriptor() const { return fd_; }

  // Stops watching.
  void Close();

 private:
  // What a step of keeping the watches current leaves to do.
  enum class Left { kNothing, kRescan, kCannotWatch };

  Left Apply(const inotify_event& event);
  Left ApplyAt(int place, const inotify_event& event);
  Left WatchChild(int parent, const char* name);
  Left WatchIn(int parent, int parent_fd, const char* name, int& added,
               ino_t listed = 0, int* added_fd = nullptr);
  void LeaveReplaced(int parent, std::string_view name, dev_t device,
                     ino_t inode);
  bool ListingTellsInodeOn(int fd, dev_t device);
  Left WalkBelow(int top);
  Left List(int place, int fd, std::vector<int>& to_walk, int nesting);
  Left ListOnce(int place, int fd_given, std::vector<int>& to_walk, int nesting,
                int& last, int& last_fd);
  Left WalkNested(int place, int fd, std::vector<int>& to_walk, int nesting);
  Left ListOwed(int place);
  Left MovedFrom(int parent, const char* name, int child);
  Left Unreached(int place, int error);
  Left Retry(int place);
  Left RetryAttributed();
  SystemResult AddWatch(int fd);
  void RemoveWatches(const std::vector<TreeIndex::Forgotten>& forgotten);
  // Takes `cost` system calls from the share of the drain or walk under way;
  // false when none is left. Called a few times a directory: the common
  // case, with nothing opened on the way and share enough, is kept here.
  bool Spend(std::size_t cost) {
    if (handles_.opened() != opened_charged_ ||
        handles_.looked_at() != looked_at_charged_ || budget_ < cost)
      return SpendCounting(cost);
    budget_ -= cost;
    spent_ += cost;
    return true;
  }
  bool SpendCounting(std::size_t cost);
  bool SpendSteps(std::size_t steps);

  Walked WalkOnce(int root_fd);
  void NoteRefusal(int error);

  std::function<bool()> free_slot_;
  // Set once descriptors ran out: from then on, walks nest no listing and
  // hold as few descriptors as they can.
  bool frugal_ = false;
  bool descriptors_ran_out_ = false;
  int fd_ = -1;
  TreeIndex index_;
  DirectoryHandles handles_{index_};
  // What the drain or walk under way may still do before it looks at its
  // deadline again, and what it and the last walk cost, in system calls: the
  // share of a drain. Next to the handles' counts, which Spend reads with
  // them.
  std::size_t budget_ = 0;
  std::size_t spent_ = 0;
  std::size_t opened_charged_ = 0;     // of handles_.opened()
  std::size_t looked_at_charged_ = 0;  // of handles_.looked_at()
  std::size_t steps_ = 0;              // looked at, short of a call's worth
  std::size_t walk_cost_ = 0;
  std::size_t events_left_ = 0;  // what the drain may still read
  // What is yet to be handed out of the share of the drain or walk under
  // way, a little at a time, until its deadline, when it has one.
  std::size_t share_left_ = 0;
  std::optional<Deadline> deadline_;
  // Directories whose attributes changed in this drain: a change of
  // permissions may let in what was kept out of them, retried once the
  // queue is read.
  std::unordered_set<int> attributed_;
  // Whether listings tell inodes, by device, as known since the last walk;
  // and whether opening on the parent's mount is known to be impossible.
  std::unordered_map<dev_t, bool> listing_tells_inode_;
  std::optional<std::pair<dev_t, bool>> last_device_;  // the last one asked
  bool parents_mount_unknown_ = false;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_TREE_WATCH_H_
