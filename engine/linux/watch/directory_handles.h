// Descriptors of watched directories, reached one name at a time.
#ifndef REAPIT_ENGINE_LINUX_WATCH_DIRECTORY_HANDLES_H_
#define REAPIT_ENGINE_LINUX_WATCH_DIRECTORY_HANDLES_H_

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/linux/watch/slot_table.h"
#include "engine/linux/watch/system_result.h"
#include "engine/linux/watch/tree_index.h"

namespace reapit {

// Descriptors of the watched directories of a tree, for the length of one
// arming. Each is opened from its parent's, one name at a time, so that no
// step resolves a long path and a directory of any depth can be reached; at
// most kMostOpen are held at once, the least recently used closed first.
// None is held between armings: an open directory keeps its file system
// from being unmounted.
class DirectoryHandles {
 public:
  static constexpr std::size_t kMostOpen = 64;

  explicit DirectoryHandles(const TreeIndex& index);
  DirectoryHandles(const DirectoryHandles&) = delete;
  DirectoryHandles& operator=(const DirectoryHandles&) = delete;
  ~DirectoryHandles() { CloseAll(); }

  // Starts an arming from the root `place`, open as `fd`, which stays the
  // caller's and must stay open until CloseAll.
  void Start(int place, int fd);

  // Takes `fd`, a descriptor of the watched place `place`, back to hold,
  // `listed` when it has been read from; closes it instead when it is not
  // the root's own, which stays the caller's.
  void Hold(int place, int fd, bool listed = false) noexcept;

  // Returns a descriptor of the watched place `place`, to be given back
  // with Hold once used; or, when it cannot be reached, why: ENOENT when it,
  // or a directory on the way to it, is no longer where the index has it;
  // EACCES when one on the way may not be searched. `stopped_at` is set to
  // the last directory reached on the way; `listed`, when given, to whether
  // the descriptor may have been read from (the root's always may).
  SystemResult Open(int place, int& stopped_at, bool* listed = nullptr);

  // A descriptor taken for as long as it is in scope, and then kept again,
  // however the scope ends: `fd`, a descriptor of `place` not read from,
  // when given; or else the one Open reaches.
  class Lease {
   public:
    Lease(DirectoryHandles& handles, int place, int fd = -1)
        : handles_(handles),
          place_(place),
          reached_(fd >= 0 ? SystemResult{fd, 0}
                           : handles.Open(place, stopped_at_, &listed_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { handles_.Hold(place_, reached_.value, listed_); }

    // Returns the descriptor; -1 when the place could not be reached.
    int fd() const { return reached_.value; }
    // Returns whether the descriptor may have been read from, and must be
    // rewound to be listed.
    bool listed() const { return listed_; }
    // Notes that the descriptor has been read from.
    void MarkListed() { listed_ = true; }
    // Returns why the place could not be reached, as Open tells.
    int error() const { return reached_.error; }

    // Closes the descriptor now rather than keep it: one that will not be
    // asked for again would only push out one that may.
    // The root's stays open: it is its caller's.
    void Close() {
      if (reached_.ok() && place_ != handles_.root_place_)
        close(reached_.value);
      reached_.value = -1;
    }

   private:
    DirectoryHandles& handles_;
    int place_;
    int stopped_at_ = -1;
    bool listed_ = false;
    SystemResult reached_;
  };

  // Holds at most `most` descriptors from now on, closing what is over.
  void HoldAtMost(std::size_t most);

  // Closes the descriptor of `place`, if one is held.
  void CloseHeld(int place);
  void CloseAll();

  // Returns how many directories have been opened, one name each.
  std::size_t opened() const { return opened_; }
  // Returns how many directories Open has looked at in the index.
  std::size_t looked_at() const { return looked_at_; }

 private:
  static constexpr std::uint32_t kNone = SlotTable::kNone;
  // A descriptor held, in an entry of `held_` that it keeps while it is
  // held, linked to the ones used just before and after it; a free entry
  // has no place, and links to the next free one as its newer.
  struct Held {
    int place = -1;
    int fd = -1;
    bool listed = false;
    std::uint32_t newer = kNone, older = kNone;
  };

  std::uint32_t HeldAt(int place) const;
  void Release(std::uint32_t at);
  SystemResult OpenChild(int parent_fd, int place);

  const TreeIndex& index_;
  int root_place_ = -1, root_fd_ = -1;
  // Those held, by place, and from the least recently used to the most.
  std::array<Held, kMostOpen + 1> held_{};
  SlotTable by_place_;  // room made for all at the start: never allocates
  std::uint32_t oldest_ = kNone, newest_ = kNone, free_ = 0;
  std::size_t held_count_ = 0;
  std::size_t most_ = kMostOpen;
  std::vector<int> way_;  // Open's, kept from one call to the next
  // Last, next to what their reader keeps after them.
  std::size_t opened_ = 0;
  std::size_t looked_at_ = 0;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_DIRECTORY_HANDLES_H_
