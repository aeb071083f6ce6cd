// Slots of an array by hash: linear probing, emptied by shifting back.
#include "engine/linux/watch/slot_table.h"

#include <utility>

#include "engine/linux/watch/resident_memory.h"

namespace reapit {

namespace {

// A table holds this many entries at the least.
constexpr std::size_t kLeastEntries = 16;

}  // namespace

void SlotTable::Insert(std::size_t hash, std::uint32_t slot) {
  Reserve(1);
  Place({TagOf(hash), slot});
  ++size_;
}

void SlotTable::Erase(std::size_t hash, std::uint32_t slot) {
  if (entries_.empty()) return;
  const std::size_t mask = Mask();
  std::size_t hole = TagOf(hash) & mask;
  while (entries_[hole].slot != slot) {
    if (entries_[hole].slot == kNone) return;
    hole = (hole + 1) & mask;
  }
  // Each entry after the hole, up to the first empty one, moves back into
  // it unless its home lies after the hole: so that no entry is ever past
  // an empty one from its home.
  for (std::size_t next = (hole + 1) & mask; entries_[next].slot != kNone;
       next = (next + 1) & mask) {
    const std::size_t home = entries_[next].tag & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      entries_[hole] = entries_[next];
      hole = next;
    }
  }
  entries_[hole] = Entry{};
  --size_;
}

// Makes the table large enough for `used` slots.
void SlotTable::Grow(std::size_t used) {
  std::size_t count = kLeastEntries;
  while (!Fits(used, count)) count *= 2;
  std::vector<Entry> grown;
  grown.reserve(count);
  MakeResident(grown.data(), count * sizeof(Entry));
  grown.resize(count);
  std::vector<Entry> old = std::exchange(entries_, std::move(grown));
  for (const Entry& entry : old)
    if (entry.slot != kNone) Place(entry);
}

void SlotTable::Clear() {
  entries_ = {};
  size_ = 0;
}

// Puts `entry` at the first empty entry from its home; there is one.
void SlotTable::Place(Entry entry) {
  std::size_t at = entry.tag & Mask();
  while (entries_[at].slot != kNone) at = (at + 1) & Mask();
  entries_[at] = entry;
}

}  // namespace reapit
