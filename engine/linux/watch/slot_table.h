// Slots of an array, found by the hash of a key that the array holds.
#ifndef REAPIT_ENGINE_LINUX_WATCH_SLOT_TABLE_H_
#define REAPIT_ENGINE_LINUX_WATCH_SLOT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace reapit {

// The slots of an array whose elements hold their own keys, each found by
// the key's hash: an open-addressing table of small entries (a slot and
// its hash) in one block of memory, so that finding a slot costs a look or
// two at adjacent entries, and adding one allocates nothing but as the
// table grows. The array and the keys stay the caller's, who says which
// slot holds the key sought. A hash's low bits choose its entry, as they
// are: NumberHash spreads numbers so.
class SlotTable {
 public:
  static constexpr std::uint32_t kNone =
      std::numeric_limits<std::uint32_t>::max();

  // Returns the slot added under `hash` for which `holds(slot)` is true;
  // kNone when there is none.
  template <typename Holds>
  std::uint32_t Find(std::size_t hash, Holds holds) const {
    if (entries_.empty()) return kNone;
    const std::uint32_t tag = TagOf(hash);
    for (std::size_t at = tag & Mask();; at = (at + 1) & Mask()) {
      const Entry& entry = entries_[at];
      if (entry.slot == kNone) return kNone;
      if (entry.tag == tag && holds(entry.slot)) return entry.slot;
    }
  }

  // Returns a hash of `number` whose low bits are spread, as an entry's
  // are chosen: consecutive numbers (watch descriptors) fall far apart.
  static std::size_t NumberHash(std::uint64_t number) noexcept {
    number = (number ^ (number >> 30)) * 0xBF58476D1CE4E5B9ULL;
    number = (number ^ (number >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(number ^ (number >> 31));
  }

  // Adds `slot` under `hash`. Only growing the table allocates: past
  // Reserve(n), n adds allocate nothing.
  void Insert(std::size_t hash, std::uint32_t slot);
  // Takes out `slot`, added under `hash`; nothing when it is not there.
  void Erase(std::size_t hash, std::uint32_t slot);
  // Makes room to add `more` slots without allocating.
  void Reserve(std::size_t more) {
    if (!Fits(size_ + more, entries_.size())) Grow(size_ + more);
  }
  // Takes out every slot and lets the memory go.
  void Clear();

  // Returns how many slots are in the table.
  std::size_t size() const { return size_; }

 private:
  struct Entry {
    std::uint32_t tag = 0;  // the hash, folded: its low bits are the home
    std::uint32_t slot = kNone;
  };

  static std::uint32_t TagOf(std::size_t hash) {
    return static_cast<std::uint32_t>(hash ^ (std::uint64_t{hash} >> 32));
  }
  std::size_t Mask() const { return entries_.size() - 1; }
  // At most three entries in four are used, so that a look seldom goes
  // past the second entry.
  static bool Fits(std::size_t used, std::size_t entries) {
    return used * 4 <= entries * 3 && entries != 0;
  }
  void Grow(std::size_t used);
  void Place(Entry entry);

  std::vector<Entry> entries_;  // a power of two of them, or none
  std::size_t size_ = 0;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_SLOT_TABLE_H_
