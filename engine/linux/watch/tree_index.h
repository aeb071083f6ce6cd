#ifndef REAPIT_ENGINE_LINUX_WATCH_TREE_INDEX_H_
#define REAPIT_ENGINE_LINUX_WATCH_TREE_INDEX_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace reapit {

// The watched directories of a tree, each by its inotify watch descriptor,
// as a name under its parent: so that what each costs, and what finding or
// moving it costs, does not grow with its depth. Pure bookkeeping: it makes
// no system call, and removing a watch is the caller's.
//
// Besides the tree it keeps what an arming could not finish: directories
// whose listing is owed (they could not be reached or read, or a directory
// in them could not be reached for want of searching them), and
// directories taken out of the tree by a move whose other half may still
// come ("in limbo": their watches are kept until the caller lets them go).
// What is owed is kept in the tree itself, each directory owing a listing
// or holding one that does linked to its parent, so that finding what is
// owed below a directory costs what is found and the way to it.
class TreeIndex {
 public:
  struct Directory {
    int parent = -1;  // -1 for the root and for one in limbo
    int first_child = -1, next_sibling = -1, previous_sibling = -1;
    dev_t device = 0;  // what it is, to tell it from another
    ino_t inode = 0;   // directory that has taken its name
    std::string name;  // empty for the root
  };

  // Forgets everything and makes `wd` the root.
  void Reset(int wd, dev_t device, ino_t inode);

  // Returns the root's watch descriptor; -1 after Clear.
  int root() const { return root_; }
  // Returns how many directories are in the tree or in limbo.
  std::size_t size() const { return directories_.size(); }
  void Clear();

  // Returns the directory watched as `wd`, in the tree or in limbo; nullptr
  // when none is.
  const Directory* Find(int wd) const;
  // Returns the watch descriptor of the directory `name` in `parent`; -1
  // when none is watched there.
  int Child(int parent, std::string_view name) const;
  // Returns true when `below` is `wd` or lies below it.
  bool IsAtOrBelow(int below, int wd) const;

  // Puts `wd` at `name` in `parent`: a directory new to the index, or one
  // already in it, which comes with everything below it. Whatever was at
  // that name before goes to limbo.
  void Place(int parent, std::string_view name, int wd, dev_t device,
             ino_t inode);
  // Takes `wd`, and what is below it, out of the tree into limbo.
  void ToLimbo(int wd);
  // Forgets `wd` and everything below it. Returns their watch descriptors.
  std::vector<int> Remove(int wd);
  // Forgets everything in limbo. Returns the watch descriptors forgotten.
  std::vector<int> EmptyLimbo();

  // The listings owed: directories whose children may not all be watched.
  void OweListing(int wd);
  void Listed(int wd);
  // Returns the directories owed a listing that are `wd` or below it, and
  // adds to `looked_at` how many directories were looked at to find them:
  // those found and those on the way to them, no others.
  std::vector<int> UnlistedAtOrBelow(int wd, std::size_t& looked_at) const;
  // Returns how many directories owe a listing or lie on the way to one.
  std::size_t owing() const { return owing_.size(); }

 private:
  struct ChildKey {
    int parent;
    std::string_view name;  // points into the child's Directory
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    std::size_t operator()(const ChildKey& key) const;
  };

  // A directory that owes a listing, or holds one that does, and its place
  // among its parent's such children.
  struct Owing {
    bool owed = false;
    int first_child = -1, next_sibling = -1, previous_sibling = -1;
  };

  void Unlink(int wd);
  void Link(int parent, int wd);
  void LinkOwing(int wd);
  void UnlinkOwing(int wd);
  void SettleOwing(int wd);

  int root_ = -1;
  std::unordered_map<int, Directory> directories_;
  std::unordered_map<ChildKey, int, ChildKeyHash> children_;
  std::unordered_set<int> limbo_;
  std::unordered_map<int, Owing> owing_;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_TREE_INDEX_H_
