#ifndef REAPIT_ENGINE_INOTIFY_TREE_H_
#define REAPIT_ENGINE_INOTIFY_TREE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/root_path_watch.h"

struct inotify_event;

namespace reapit {

// One inotify instance that watches every directory of a tree and keeps that
// set of watches current from its own queue of events, so that keeping the
// tree watched costs in proportion to what changed in it, not to its size;
// and the watch of the root's path, which tells when that path stops naming
// the directory watched.
//
// How long an arming takes: at most one full walk of the tree, or else a
// drain of the queue that does at most about a walk's work (a bounded number
// of events, and of directories listed or watched: twice as many as the tree
// holds); work left over stays for the next arming, which the wait then
// starts at once. So a run ends within its limit plus about one walk.
class InotifyTree {
 public:
  InotifyTree() = default;
  InotifyTree(const InotifyTree&) = delete;
  InotifyTree& operator=(const InotifyTree&) = delete;
  ~InotifyTree();

  // Brings the watches up to date with the tree under `root`, so that what
  // changes from now on wakes descriptor(). Returns false when the tree
  // cannot be watched whole: `root` is not a directory, or descriptors,
  // memory or watches ran out.
  bool Refresh(const std::string& root);

  // Returns a descriptor that becomes readable at the first change after the
  // last successful Refresh; readable at once when that Refresh left work
  // for the next one.
  int descriptor() const;

  // Returns a descriptor that becomes readable when something above the root
  // may have taken its path from the watched directory; -1 when none is
  // watched. RootLost tells.
  int above_descriptor() const { return above_.descriptor(); }

  // Empties the queue of above_descriptor(). Returns true when the root's
  // path no longer names the watched directory.
  bool RootLost();

 private:
  // What keeping the watches current leaves to do.
  enum class Left {
    kNothing,     // the watches match the tree
    kQueued,      // events are still queued; they wake the wait at once
    kWalk,        // only a fresh walk from the root can tell what changed
    kCannotWatch  // descriptors, memory or watches ran out
  };
  // What adding a watch to one directory came to.
  enum class Added { kNew, kKnown, kGone, kNotReadable, kCannotWatch };
  // What an error from opening, listing or watching a directory comes to.
  static Added Refused(int error);

  // A watched directory: its name under its parent, so that what each costs
  // does not grow with its depth. The root's name is the path as typed.
  struct Node {
    int parent = -1;  // watch descriptor; -1 for the root
    int first_child = -1, next_sibling = -1, previous_sibling = -1;
    // A directory in it could not be watched, or it could not be listed:
    // a change of its permissions may let the walk in now.
    bool kept_out = false;
    std::string name;
  };
  // A child by its parent's watch and its name, which points into the name
  // that its Node holds.
  struct ChildKey {
    int parent;
    std::string_view name;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    std::size_t operator()(const ChildKey& key) const;
  };

  bool Arm(const std::string& root);
  bool Rewalk(const std::string& root);
  void Reset();
  Left Drain();
  Left Apply(const inotify_event& event);
  Left Moved(int parent, std::string_view name, int child);
  Left WatchTree(int parent, std::string_view name);
  Left Walk(int top);
  Left List(int wd, std::vector<int>& to_walk);
  Added WatchOne(int parent, std::string_view name, const std::string& path,
                 int& wd);
  int AddWatch(const std::string& path, std::uint32_t mask, Added& refused);
  bool Spend();
  bool OweWalk();

  int Find(int parent, std::string_view name) const;
  bool IsAtOrAbove(int wd, int below) const;
  std::string Path(int wd) const;
  std::string ChildPath(int parent, std::string_view name) const;
  void Attach(int parent, std::string_view name, int wd);
  void DropTree(int top);

  int fd_ = -1;
  int wake_fd_ = -1;  // readable for as long as a walk is owed
  Left left_ = Left::kWalk;
  std::string root_;
  int root_wd_ = -1;
  dev_t root_device_ = 0;
  ino_t root_inode_ = 0;
  std::unordered_map<int, Node> nodes_;  // by watch descriptor
  std::unordered_map<ChildKey, int, ChildKeyHash> children_;
  // The events that the arming under way may still read, the directories
  // that it may still list or watch, and whether it listed or watched any.
  std::size_t events_left_ = 0;
  std::size_t budget_ = 0;
  bool walked_ = false;
  // Directories listed again in this drain, each at most once per drain.
  std::unordered_set<int> relisted_;
  RootPathWatch above_;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_INOTIFY_TREE_H_
