// The index of the watched tree, by place, with limbo and owed listings.
#include "engine/linux/watch/tree_index.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/linux/watch/resident_memory.h"

namespace reapit {

namespace {

// Names forgotten or replaced are left in place until there are as many
// bytes of them as of names in use, and this many at the least.
constexpr std::size_t kLeastUnusedNames = 4096;

std::size_t PlaceHash(int place) {
  return SlotTable::NumberHash(static_cast<std::uint32_t>(place));
}

std::size_t ChildHash(int parent, std::string_view name) {
  return std::hash<std::string_view>()(name) ^ PlaceHash(parent);
}

}  // namespace

void TreeIndex::Clear() {
  root_ = -1;
  chunks_ = std::vector<std::vector<Record>>();
  slots_ = 0;
  free_ = SlotTable::kNone;
  by_watch_ = std::vector<std::unique_ptr<Page>>();
  by_watch_used_ = {};
  by_place_.Clear();
  places_ = 0;
  by_name_.Clear();
  names_ = {};
  names_unused_ = 0;
  limbo_ = {};
  owing_ = {};
  mounts_ = {};
  other_places_ = {};
  next_other_ = std::numeric_limits<int>::max();
  highest_by_watch_ = -1;
}

void TreeIndex::Reset(int wd, dev_t device, ino_t inode, std::uint64_t mount) {
  Clear();
  root_ = NewPlace(wd);
  Directory& root = At(root_).directory;
  root.device = device;
  root.inode = inode;
  root.mount = mount;
  CountMount(wd, mount, 0, 1);
}

const TreeIndex::Directory* TreeIndex::Find(int place) const {
  const Record* record = RecordOf(place);
  return record == nullptr ? nullptr : &record->directory;
}

const char* TreeIndex::Name(int place) const {
  const Record* record = RecordOf(place);
  return record == nullptr ? "" : NameOf(*record).data();
}

int TreeIndex::WatchOf(int place) const {
  const Record* record = RecordOf(place);
  return record == nullptr ? place : record->wd;
}

std::vector<int> TreeIndex::PlacesOf(int wd) const {
  std::vector<int> places;
  if (const Record* record = RecordOf(wd);
      record != nullptr && record->wd == wd)
    places.push_back(wd);
  if (other_places_.empty()) return places;
  for (auto [it, end] = other_places_.equal_range(wd); it != end; ++it)
    places.push_back(it->second);
  return places;
}

int TreeIndex::Child(int parent, std::string_view name) const {
  return ChildByHash(ChildHash(parent, name), parent, name);
}

// Returns the place `name` in `parent`, whose ChildHash is `hash`.
int TreeIndex::ChildByHash(std::size_t hash, int parent,
                           std::string_view name) const {
  const std::uint32_t slot = by_name_.Find(hash, [&](std::uint32_t at) {
    const Record& record = Slot(at);
    return record.directory.parent == parent && NameOf(record) == name;
  });
  return slot == SlotTable::kNone ? -1 : Slot(slot).place;
}

bool TreeIndex::IsAtOrBelow(int below, int place) const {
  for (int at = below; at >= 0; at = At(at).directory.parent)
    if (at == place) return true;
  return false;
}

std::vector<std::pair<std::uint64_t, std::string>> TreeIndex::CrossedMounts()
    const {
  std::vector<std::pair<std::uint64_t, std::string>> crossed;
  for (const auto& [mount, places] : mounts_) {
    for (const int place : places) {
      std::vector<std::string_view> names;
      int at = place;
      for (; at >= 0 && at != root_; at = At(at).directory.parent)
        names.emplace_back(Name(at));
      if (at != root_) names.clear();
      std::string path;
      std::reverse(names.begin(), names.end());
      for (const std::string_view name : names) {
        if (!path.empty()) path += '/';
        path += name;
      }
      crossed.emplace_back(mount, std::move(path));
    }
  }
  return crossed;
}

// Counts `place`, reached through `mount`, in, or out with `by` -1, where
// it crosses into that mount from its parent's, `parents` (0 for the root).
void TreeIndex::CountMount(int place, std::uint64_t mount,
                           std::uint64_t parents, int by) {
  if (mount == 0 || mount == parents) return;
  if (by > 0) {
    mounts_[mount].push_back(place);
  } else if (const auto it = mounts_.find(mount); it != mounts_.end()) {
    std::erase(it->second, place);
    if (it->second.empty()) mounts_.erase(it);
  }
}

int TreeIndex::Place(int parent, std::string_view name, int wd, dev_t device,
                     ino_t inode, std::uint64_t mount, bool& added) {
  added = false;
  const std::size_t hash = ChildHash(parent, name);
  const int there = ChildByHash(hash, parent, name);
  if (there >= 0 && WatchOf(there) == wd) {
    // What tells it from another is taken afresh: a walk that had it from a
    // listing read before another directory took the name, and opened the
    // newcomer, recorded the one gone; the event of that taking, come
    // since, corrects it before the leaving's is weighed against it.
    Directory& directory = At(there).directory;
    directory.device = device;
    directory.inode = inode;
    return there;
  }
  // Moved here from a place that has left the tree; one that `parent` lies
  // below shows again below itself, at a place of its own. What is mounted
  // below a directory moves with it only within one mount: moved from a
  // place seen through another, it leaves those mounts behind, and what is
  // below it is another tree here.
  int place = -1;
  for (const int at : PlacesOf(wd)) {
    if (!IsAtOrBelow(at, root_) && !IsAtOrBelow(parent, at) &&
        At(at).directory.mount == mount) {
      place = at;
      break;
    }
  }
  const std::uint32_t name_at = AddName(name);
  if (there >= 0) ToLimbo(there);
  by_name_.Reserve(1);
  if (place >= 0) {
    Unlink(place);
    limbo_.erase(place);
  } else {
    place = NewPlace(wd);
    added = true;
  }
  const std::uint32_t slot = SlotOf(place);
  Record& record = Slot(slot);
  Rename(record, name_at, name.size());
  record.directory.device = device;
  record.directory.inode = inode;
  record.directory.mount = mount;
  Link(parent, slot, hash);
  return place;
}

void TreeIndex::ToLimbo(int place) {
  if (place == root_ || RecordOf(place) == nullptr) return;
  Unlink(place);
  limbo_.insert(place);
}

std::vector<TreeIndex::Forgotten> TreeIndex::Remove(int place) {
  std::vector<int> removed;
  std::vector<Forgotten> forgotten;
  if (RecordOf(place) == nullptr) return forgotten;
  Unlink(place);
  limbo_.erase(place);
  if (place == root_) {
    CountMount(place, At(place).directory.mount, 0, -1);
    root_ = -1;
  }
  // Everything below goes with it, children first found from their parent.
  removed.push_back(place);
  for (std::size_t at = 0; at < removed.size(); ++at) {
    const Directory& directory = At(removed[at]).directory;
    for (int child = directory.first_child; child >= 0;
         child = At(child).directory.next_sibling) {
      CountMount(child, At(child).directory.mount, directory.mount, -1);
      removed.push_back(child);
    }
  }
  forgotten.reserve(removed.size());
  for (const int gone : removed) forgotten.push_back({gone, WatchOf(gone)});
  for (const int gone : removed) Forget(gone);
  return forgotten;
}

std::vector<TreeIndex::Forgotten> TreeIndex::EmptyLimbo() {
  std::vector<Forgotten> forgotten;
  while (!limbo_.empty()) {
    const std::vector<Forgotten> some = Remove(*limbo_.begin());
    forgotten.insert(forgotten.end(), some.begin(), some.end());
  }
  return forgotten;
}

void TreeIndex::OweListing(int place) {
  if (RecordOf(place) == nullptr) return;
  const bool linked = owing_.contains(place);
  owing_[place].owed = true;
  if (!linked) LinkOwing(place);
}

void TreeIndex::Listed(int place) {
  if (owing_.empty()) return;
  const auto it = owing_.find(place);
  if (it == owing_.end()) return;
  it->second.owed = false;
  SettleOwing(place);
}

std::vector<int> TreeIndex::UnlistedAtOrBelow(int place,
                                              std::size_t& looked_at) const {
  std::vector<int> found;
  if (!owing_.contains(place)) return found;
  // Down from `place` only where something is owed: each directory looked at
  // owes a listing or holds one that does.
  std::vector<int> to_look{place};
  while (!to_look.empty()) {
    const Owing& owing = owing_.at(to_look.back());
    if (owing.owed) found.push_back(to_look.back());
    to_look.pop_back();
    ++looked_at;
    for (int child = owing.first_child; child >= 0;
         child = owing_.at(child).next_sibling)
      to_look.push_back(child);
  }
  return found;
}

// Takes `place` from its parent's children, or from limbo; what is below it
// stays with it.
void TreeIndex::Unlink(int place) {
  const std::uint32_t slot = SlotOf(place);
  Record& record = Slot(slot);
  Directory& directory = record.directory;
  if (directory.parent < 0) return;
  if (Owes(place)) {
    UnlinkOwing(place);
    SettleOwing(directory.parent);
  }
  by_name_.Erase(ChildHash(directory.parent, NameOf(record)), slot);
  CountMount(place, directory.mount, At(directory.parent).directory.mount, -1);
  if (directory.previous_sibling >= 0)
    At(directory.previous_sibling).directory.next_sibling =
        directory.next_sibling;
  else
    At(directory.parent).directory.first_child = directory.next_sibling;
  if (directory.next_sibling >= 0)
    At(directory.next_sibling).directory.previous_sibling =
        directory.previous_sibling;
  directory.parent = directory.next_sibling = directory.previous_sibling = -1;
}

// Links the place in `slot`, named already, to `parent`, under whose places
// it is found by `hash`, the ChildHash of the two.
void TreeIndex::Link(int parent, std::uint32_t slot, std::size_t hash) {
  Record& record = Slot(slot);
  const int place = record.place;
  Directory& directory = record.directory;
  directory.parent = parent;
  by_name_.Insert(hash, slot);
  Directory& above = At(parent).directory;
  CountMount(place, directory.mount, above.mount, 1);
  directory.next_sibling = above.first_child;
  if (above.first_child >= 0)
    At(above.first_child).directory.previous_sibling = place;
  above.first_child = place;
  if (Owes(place)) LinkOwing(place);
}

// Returns a new place for the directory watched as `wd`: `wd` itself, or,
// when that number is taken, by another place of it or by a number given
// to one, a number of its own, counted down from the largest. Its
// directory is known by nothing yet, and has no name.
int TreeIndex::NewPlace(int wd) {
  int place = wd;
  if (RecordOf(wd) != nullptr) {
    place = next_other_--;
    while (RecordOf(place) != nullptr) place = next_other_--;
  }
  // What may allocate comes first, so that nothing is half made should it
  // fail.
  if (place != wd)
    by_place_.Reserve(1);
  else
    PageOf(place);
  const std::uint32_t slot = NewSlot();
  if (place != wd) {
    other_places_.emplace(wd, place);
    by_place_.Insert(PlaceHash(place), slot);
  } else {
    PageOf(place).slots[static_cast<std::size_t>(place) % kPage] = slot;
    ++by_watch_used_[static_cast<std::size_t>(place) / kPage];
    highest_by_watch_ = std::max(highest_by_watch_, place);
  }
  Record& record = Slot(slot);
  record = Record{};
  record.place = place;
  record.wd = wd;
  ++places_;
  last_found_ = slot;  // sought next, to be named and linked
  return place;
}

// Returns the page of slots of places numbered by watch descriptor that
// holds the place `place`, made when it has none.
TreeIndex::Page& TreeIndex::PageOf(int place) {
  const auto page = static_cast<std::size_t>(place) / kPage;
  if (page >= by_watch_.size()) {
    by_watch_.resize(page + 1);
    by_watch_used_.resize(page + 1, 0);
  }
  if (by_watch_[page] == nullptr) {
    by_watch_[page] = std::make_unique<Page>();
    std::fill(std::begin(by_watch_[page]->slots),
              std::end(by_watch_[page]->slots), SlotTable::kNone);
  }
  return *by_watch_[page];
}

// Forgets where the place `place`, numbered by its watch descriptor, is;
// its page goes with the last place in it.
void TreeIndex::UnmapByWatch(int place) {
  const auto page = static_cast<std::size_t>(place) / kPage;
  by_watch_[page]->slots[static_cast<std::size_t>(place) % kPage] =
      SlotTable::kNone;
  if (--by_watch_used_[page] == 0) by_watch_[page].reset();
}

// Returns a free slot, in a new chunk when there is none.
std::uint32_t TreeIndex::NewSlot() {
  if (free_ == SlotTable::kNone) {
    if (slots_ % kChunk == 0) {
      std::vector<Record> chunk;
      chunk.reserve(kChunk);
      MakeResident(chunk.data(), kChunk * sizeof(Record));
      chunk.resize(kChunk);
      chunks_.push_back(std::move(chunk));
    }
    return slots_++;
  }
  const std::uint32_t slot = free_;
  const int next = Slot(slot).directory.next_sibling;
  free_ = next < 0 ? SlotTable::kNone : static_cast<std::uint32_t>(next);
  return slot;
}

// Forgets `place`, out of the tree and its parent's children already, and
// what it owed; its slot is free again.
void TreeIndex::Forget(int place) {
  const std::uint32_t slot = SlotOf(place);
  Record& record = Slot(slot);
  if (record.directory.parent >= 0)
    by_name_.Erase(ChildHash(record.directory.parent, NameOf(record)), slot);
  owing_.erase(place);
  if (record.wd != place) {
    for (auto [it, end] = other_places_.equal_range(record.wd); it != end;
         ++it) {
      if (it->second == place) {
        other_places_.erase(it);
        break;
      }
    }
  }
  if (record.wd == place)
    UnmapByWatch(place);
  else
    by_place_.Erase(PlaceHash(place), slot);
  --places_;
  Rename(record, kNoName, 0);
  record = Record{};
  record.directory.next_sibling =
      free_ == SlotTable::kNone ? -1 : static_cast<int>(free_);
  free_ = slot;
}

std::uint32_t TreeIndex::SlotOf(int place) const {
  // The place found last is most often the one sought again; and watch
  // descriptors come in increasing order, so that a directory new to the
  // index is known to be so without a look.
  if (place >= 0 && last_found_ < slots_ && Slot(last_found_).place == place)
    return last_found_;
  if (place > highest_by_watch_ && place <= next_other_)
    return SlotTable::kNone;
  std::uint32_t slot = SlotTable::kNone;
  if (place >= 0 && place <= highest_by_watch_) {
    const Page* page = by_watch_[static_cast<std::size_t>(place) / kPage].get();
    if (page != nullptr)
      slot = page->slots[static_cast<std::size_t>(place) % kPage];
  }
  if (slot == SlotTable::kNone && by_place_.size() != 0)
    slot = by_place_.Find(PlaceHash(place), [&](std::uint32_t at) {
      return Slot(at).place == place;
    });
  if (slot != SlotTable::kNone) last_found_ = slot;
  return slot;
}

TreeIndex::Record* TreeIndex::RecordOf(int place) {
  const std::uint32_t slot = SlotOf(place);
  return slot == SlotTable::kNone ? nullptr : &Slot(slot);
}

const TreeIndex::Record* TreeIndex::RecordOf(int place) const {
  const std::uint32_t slot = SlotOf(place);
  return slot == SlotTable::kNone ? nullptr : &Slot(slot);
}

std::string_view TreeIndex::NameOf(const Record& record) const {
  if (record.name_at == kNoName) return "";
  return {names_.data() + record.name_at, record.name_size};
}

// Returns where `name` now is in `names_`, added at the end, ended by a
// NUL. `name` may be one of those there: the unused are let go first, when
// they are many, and `name` kept apart meanwhile.
std::uint32_t TreeIndex::AddName(std::string_view name) {
  if (names_unused_ >= kLeastUnusedNames &&
      names_unused_ * 2 >= names_.size()) {
    const std::string kept(name);
    CompactNames();
    return AddName(kept);
  }
  const std::size_t at = names_.size();
  names_.append(name);
  names_.push_back('\0');
  return static_cast<std::uint32_t>(at);
}

// Gives `record` the name at `name_at` in `names_`, of `size` bytes, or
// none (kNoName); its former one, if any, is unused from now on.
void TreeIndex::Rename(Record& record, std::uint32_t name_at,
                       std::size_t size) {
  if (record.name_at != kNoName) names_unused_ += record.name_size + 1;
  record.name_at = name_at;
  record.name_size = static_cast<std::uint32_t>(size);
}

// Keeps in `names_` only the names of the places known.
void TreeIndex::CompactNames() {
  std::string kept;
  kept.reserve(names_.size() - names_unused_);
  for (std::uint32_t slot = 0; slot < slots_; ++slot) {
    Record& record = Slot(slot);
    if (record.name_at == kNoName) continue;
    const std::string_view name = NameOf(record);
    record.name_at = static_cast<std::uint32_t>(kept.size());
    kept.append(name);
    kept.push_back('\0');
  }
  names_ = std::move(kept);
  names_unused_ = 0;
}

// Returns whether `place` owes a listing or holds one that does: most trees
// owe none, and no place is looked up then.
bool TreeIndex::Owes(int place) const {
  return !owing_.empty() && owing_.contains(place);
}

// Links `place`, new among the places owing, to its parent's owing
// children, and so each directory above it new among them, up to the first
// that was among them already.
void TreeIndex::LinkOwing(int place) {
  for (int at = place;;) {
    const int parent = At(at).directory.parent;
    if (parent < 0) return;
    const bool linked = owing_.contains(parent);
    Owing& above = owing_[parent];
    Owing& owing = owing_.at(at);
    owing.previous_sibling = -1;
    owing.next_sibling = above.first_child;
    if (above.first_child >= 0)
      owing_.at(above.first_child).previous_sibling = at;
    above.first_child = at;
    if (linked) return;
    at = parent;
  }
}

// Takes `place` from its parent's owing children.
void TreeIndex::UnlinkOwing(int place) {
  Owing& owing = owing_.at(place);
  if (const int parent = At(place).directory.parent; parent >= 0) {
    if (owing.previous_sibling >= 0)
      owing_.at(owing.previous_sibling).next_sibling = owing.next_sibling;
    else
      owing_.at(parent).first_child = owing.next_sibling;
    if (owing.next_sibling >= 0)
      owing_.at(owing.next_sibling).previous_sibling = owing.previous_sibling;
  }
  owing.next_sibling = owing.previous_sibling = -1;
}

// Forgets `place` among the places owing once nothing at or below it is
// owed, and so each directory above it.
void TreeIndex::SettleOwing(int place) {
  for (int at = place; at >= 0;) {
    const auto it = owing_.find(at);
    if (it == owing_.end() || it->second.owed || it->second.first_child >= 0)
      return;
    UnlinkOwing(at);
    owing_.erase(it);
    at = At(at).directory.parent;
  }
}

}  // namespace reapit
