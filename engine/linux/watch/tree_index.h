// The index of the watched tree: places, watch descriptors, owed listings.
#ifndef REAPIT_ENGINE_LINUX_WATCH_TREE_INDEX_H_
#define REAPIT_ENGINE_LINUX_WATCH_TREE_INDEX_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/linux/watch/slot_table.h"

namespace reapit {

// The watched directories of a tree, each at its place: a name under its
// parent, so that what each costs, and what finding or moving it costs,
// does not grow with its depth. A place is known by the watch descriptor of
// its directory, but for a directory met at a second place (bound there, or
// a binding that takes no mount below its source along showing it again),
// whose other places get numbers of their own: what each place shows below
// it may differ by the mounts on it. Pure bookkeeping: it makes no system
// call, and removing a watch is the caller's.
//
// Besides the tree it keeps what an arming could not finish: directories
// whose listing is owed (they could not be reached or read, or a directory
// in them could not be reached for want of searching them), and
// directories taken out of the tree by a move whose other half may still
// come ("in limbo": their watches are kept until the caller lets them go).
// What is owed is kept in the tree itself, each place owing a listing or
// holding one that does linked to its parent, so that finding what is owed
// below a place costs what is found and the way to it.
class TreeIndex {
 public:
  struct Directory {
    int parent = -1;  // -1 for the root and for one in limbo
    int first_child = -1, next_sibling = -1, previous_sibling = -1;
    dev_t device = 0;  // what it is, to tell it from another
    ino_t inode = 0;   // directory that has taken its name
    // The mount it is reached through, which holds what is mounted below
    // it; 0 where the system does not tell.
    std::uint64_t mount = 0;
  };

  // A place forgotten, and the watch descriptor of its directory.
  struct Forgotten {
    int place;
    int wd;
  };

  // Forgets everything and makes `wd` the root, at the place `wd`.
  void Reset(int wd, dev_t device, ino_t inode, std::uint64_t mount = 0);

  // Returns the root's place, which is its watch descriptor; -1 after Clear.
  int root() const { return root_; }
  // Returns how many places are in the tree or in limbo.
  std::size_t size() const { return places_; }
  void Clear();

  // Returns the directory at `place`, in the tree or in limbo; nullptr when
  // none is. It stays valid until the index next changes.
  const Directory* Find(int place) const;
  // Returns the name of the place `place`, in the tree or in limbo, ended by
  // a NUL: "" for the root. It stays valid until the index next changes.
  const char* Name(int place) const;
  // Returns the watch descriptor of the directory at `place`.
  int WatchOf(int place) const;
  // Returns the places of the directory watched as `wd`, in the tree or in
  // limbo; none when it is not watched.
  std::vector<int> PlacesOf(int wd) const;
  // Returns the place `name` in `parent`; -1 when none is watched there.
  int Child(int parent, std::string_view name) const;
  // Returns true when `below` is `place` or lies below it.
  bool IsAtOrBelow(int below, int place) const;
  // Returns each mount that a place crosses into on the way down, the
  // root's among them, with the path of that place from the root, names
  // joined by '/': empty for the root, and for a place below one in limbo,
  // which has no path now. A mount the system did not tell is left out.
  std::vector<std::pair<std::uint64_t, std::string>> CrossedMounts() const;

  // Puts the directory watched as `wd`, reached through the mount `mount`,
  // at `name` in `parent`, and returns its place: the one it has there
  // already, which takes `device` and `inode` as what it is now; or one it
  // had that is out of the tree, reached through the same mount, which
  // comes with everything below it; or else a new one, `added` set.
  // Whatever was at that name before goes to limbo.
  int Place(int parent, std::string_view name, int wd, dev_t device,
            ino_t inode, std::uint64_t mount, bool& added);
  // Takes `place`, and what is below it, out of the tree into limbo.
  void ToLimbo(int place);
  // Forgets `place` and everything below it.
  std::vector<Forgotten> Remove(int place);
  // Forgets everything in limbo.
  std::vector<Forgotten> EmptyLimbo();

  // The listings owed: places whose children may not all be watched.
  void OweListing(int place);
  void Listed(int place);
  // Returns the places owed a listing that are `place` or below it, and
  // adds to `looked_at` how many places were looked at to find them: those
  // found and those on the way to them, no others.
  std::vector<int> UnlistedAtOrBelow(int place, std::size_t& looked_at) const;
  // Returns how many places owe a listing or lie on the way to one.
  std::size_t owing() const { return owing_.size(); }

 private:
  // A place and its directory, in a slot of `chunks_`; a free slot has no
  // place, and links to the next free one as its next sibling.
  static constexpr std::uint32_t kNoName =
      std::numeric_limits<std::uint32_t>::max();
  struct Record {
    Directory directory;
    int place = -1;
    int wd = -1;
    std::uint32_t name_at = kNoName, name_size = 0;  // in `names_`
  };

  // A directory that owes a listing, or holds one that does, and its place
  // among its parent's such children.
  struct Owing {
    bool owed = false;
    int first_child = -1, next_sibling = -1, previous_sibling = -1;
  };

  static constexpr std::uint32_t kChunk = 1024;  // slots a chunk
  // Places numbered by their watch descriptor, a page of slots each.
  static constexpr std::uint32_t kPage = 1024;
  struct Page {
    std::uint32_t slots[kPage];
  };
  Record& Slot(std::uint32_t slot) {
    return chunks_[slot / kChunk][slot % kChunk];
  }
  const Record& Slot(std::uint32_t slot) const {
    return chunks_[slot / kChunk][slot % kChunk];
  }
  std::uint32_t SlotOf(int place) const;
  Record* RecordOf(int place);
  const Record* RecordOf(int place) const;
  Record& At(int place) { return *RecordOf(place); }
  const Record& At(int place) const { return *RecordOf(place); }
  std::string_view NameOf(const Record& record) const;
  int NewPlace(int wd);
  Page& PageOf(int place);
  void UnmapByWatch(int place);
  std::uint32_t NewSlot();
  void Forget(int place);
  std::uint32_t AddName(std::string_view name);
  void Rename(Record& record, std::uint32_t name_at, std::size_t size);
  void CompactNames();
  void Unlink(int place);
  void Link(int parent, std::uint32_t slot, std::size_t hash);
  int ChildByHash(std::size_t hash, int parent, std::string_view name) const;
  bool Owes(int place) const;
  void LinkOwing(int place);
  void UnlinkOwing(int place);
  void SettleOwing(int place);
  void CountMount(int place, std::uint64_t mount, std::uint64_t parents,
                  int by);

  int root_ = -1;
  // Every place in the tree or in limbo, in slots of chunks of kChunk that
  // stay where they are as more are added, in no order: found by its number
  // in `by_watch_` where that is its directory's watch descriptor, in
  // `by_place_` otherwise, and by its name under its parent in `by_name_`;
  // the names one after another in `names_`, where those forgotten or
  // replaced, `names_unused_` bytes, are left until they are as many as the
  // rest.
  std::vector<std::vector<Record>> chunks_;
  std::uint32_t slots_ = 0;  // made so far
  std::uint32_t free_ = SlotTable::kNone;
  mutable std::uint32_t last_found_ = SlotTable::kNone;
  // The kernel gives watch descriptors in increasing order: a page of
  // slots for each kPage of them, made when the first comes and let go
  // with the last, so that a walk's places are found where they were made,
  // next to each other, and the pages of descriptors gone are not kept.
  std::vector<std::unique_ptr<Page>> by_watch_;
  std::vector<std::uint32_t> by_watch_used_;  // places in each page
  SlotTable by_place_;
  std::size_t places_ = 0;
  SlotTable by_name_;
  std::string names_;
  std::size_t names_unused_ = 0;
  std::unordered_set<int> limbo_;
  std::unordered_map<int, Owing> owing_;
  // The places, linked to a parent or the root, that cross into each mount:
  // a mount point the tree came to hold by a move raises no change of the
  // mount table, yet its unmount, or its move, changes the tree.
  std::unordered_map<std::uint64_t, std::vector<int>> mounts_;
  // The places numbered otherwise than by their watch descriptor, by it.
  std::unordered_multimap<int, int> other_places_;
  int next_other_ = std::numeric_limits<int>::max();
  // The highest place numbered by its watch descriptor: no place has a
  // number above it and up to next_other_.
  int highest_by_watch_ = -1;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_TREE_INDEX_H_
