// The index of the watched tree, by place, with limbo and owed listings.
#include "engine/linux/watch/tree_index.h"

#include <algorithm>
#include <functional>

namespace reapit {

std::size_t TreeIndex::ChildKeyHash::operator()(const ChildKey& key) const {
  return std::hash<std::string_view>()(key.name) * 31 +
         static_cast<std::size_t>(key.parent);
}

void TreeIndex::Clear() {
  root_ = -1;
  directories_ = {};
  children_ = {};
  limbo_ = {};
  owing_ = {};
  mounts_ = {};
  watch_of_ = {};
  other_places_ = {};
  next_other_ = std::numeric_limits<int>::max();
}

void TreeIndex::Reset(int wd, dev_t device, ino_t inode, std::uint64_t mount) {
  Clear();
  root_ = wd;
  Directory& root = directories_[wd];
  root.device = device;
  root.inode = inode;
  root.mount = mount;
  CountMount(wd, mount, 0, 1);
}

const TreeIndex::Directory* TreeIndex::Find(int place) const {
  const auto it = directories_.find(place);
  return it == directories_.end() ? nullptr : &it->second;
}

int TreeIndex::WatchOf(int place) const {
  const auto it = watch_of_.find(place);
  return it == watch_of_.end() ? place : it->second;
}

std::vector<int> TreeIndex::PlacesOf(int wd) const {
  std::vector<int> places;
  if (directories_.contains(wd) && !watch_of_.contains(wd))
    places.push_back(wd);
  for (auto [it, end] = other_places_.equal_range(wd); it != end; ++it)
    places.push_back(it->second);
  return places;
}

int TreeIndex::Child(int parent, std::string_view name) const {
  const auto it = children_.find(ChildKey{parent, name});
  return it == children_.end() ? -1 : it->second;
}

bool TreeIndex::IsAtOrBelow(int below, int place) const {
  for (int at = below; at >= 0; at = directories_.at(at).parent)
    if (at == place) return true;
  return false;
}

std::vector<std::uint64_t> TreeIndex::Mounts() const {
  std::vector<std::uint64_t> mounts;
  mounts.reserve(mounts_.size());
  for (const auto& [mount, places] : mounts_) mounts.push_back(mount);
  return mounts;
}

std::vector<std::pair<std::uint64_t, std::string>> TreeIndex::MountPoints()
    const {
  std::vector<std::pair<std::uint64_t, std::string>> points;
  for (const auto& [mount, places] : mounts_) {
    for (const int place : places) {
      if (place == root_) continue;
      std::vector<std::string_view> names;
      int at = place;
      for (; at >= 0 && at != root_; at = directories_.at(at).parent)
        names.push_back(directories_.at(at).name);
      if (at != root_) continue;  // in limbo, or below a place that is
      std::string path;
      std::reverse(names.begin(), names.end());
      for (const std::string_view name : names) {
        if (!path.empty()) path += '/';
        path += name;
      }
      points.emplace_back(mount, std::move(path));
    }
  }
  return points;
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
  const int there = Child(parent, name);
  if (there >= 0 && WatchOf(there) == wd) return there;
  // Moved here from a place that has left the tree; one that `parent` lies
  // below shows again below itself, at a place of its own. What is mounted
  // below a directory moves with it only within one mount: moved from a
  // place seen through another, it leaves those mounts behind, and what is
  // below it is another tree here.
  int place = -1;
  for (const int at : PlacesOf(wd)) {
    if (!IsAtOrBelow(at, root_) && !IsAtOrBelow(parent, at) &&
        directories_.at(at).mount == mount) {
      place = at;
      break;
    }
  }
  if (there >= 0) ToLimbo(there);
  if (place >= 0) {
    Unlink(place);
    limbo_.erase(place);
  } else {
    place = NewPlace(wd);
    added = true;
  }
  Directory& directory = directories_[place];
  directory.name = name;
  directory.device = device;
  directory.inode = inode;
  directory.mount = mount;
  Link(parent, place);
  return place;
}

void TreeIndex::ToLimbo(int place) {
  if (place == root_ || !directories_.contains(place)) return;
  Unlink(place);
  limbo_.insert(place);
}

std::vector<TreeIndex::Forgotten> TreeIndex::Remove(int place) {
  std::vector<int> removed;
  std::vector<Forgotten> forgotten;
  if (!directories_.contains(place)) return forgotten;
  Unlink(place);
  limbo_.erase(place);
  if (place == root_) {
    CountMount(place, directories_.at(place).mount, 0, -1);
    root_ = -1;
  }
  // Everything below goes with it, children first found from their parent.
  removed.push_back(place);
  for (std::size_t at = 0; at < removed.size(); ++at) {
    const Directory& directory = directories_.at(removed[at]);
    for (int child = directory.first_child; child >= 0;
         child = directories_.at(child).next_sibling) {
      const Directory& below = directories_.at(child);
      children_.erase(ChildKey{removed[at], below.name});
      CountMount(child, below.mount, directory.mount, -1);
      removed.push_back(child);
    }
  }
  for (const int gone : removed) {
    const int wd = WatchOf(gone);
    forgotten.push_back({gone, wd});
    directories_.erase(gone);
    owing_.erase(gone);
    if (wd == gone) continue;
    watch_of_.erase(gone);
    for (auto [it, end] = other_places_.equal_range(wd); it != end; ++it) {
      if (it->second == gone) {
        other_places_.erase(it);
        break;
      }
    }
  }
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
  if (!directories_.contains(place)) return;
  const bool linked = owing_.contains(place);
  owing_[place].owed = true;
  if (!linked) LinkOwing(place);
}

void TreeIndex::Listed(int place) {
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
  Directory& directory = directories_.at(place);
  if (directory.parent < 0) return;
  if (owing_.contains(place)) {
    UnlinkOwing(place);
    SettleOwing(directory.parent);
  }
  children_.erase(ChildKey{directory.parent, directory.name});
  CountMount(place, directory.mount, directories_.at(directory.parent).mount,
             -1);
  if (directory.previous_sibling >= 0)
    directories_.at(directory.previous_sibling).next_sibling =
        directory.next_sibling;
  else
    directories_.at(directory.parent).first_child = directory.next_sibling;
  if (directory.next_sibling >= 0)
    directories_.at(directory.next_sibling).previous_sibling =
        directory.previous_sibling;
  directory.parent = directory.next_sibling = directory.previous_sibling = -1;
}

void TreeIndex::Link(int parent, int place) {
  Directory& directory = directories_.at(place);
  directory.parent = parent;
  children_.emplace(ChildKey{parent, directory.name}, place);
  Directory& above = directories_.at(parent);
  CountMount(place, directory.mount, above.mount, 1);
  directory.next_sibling = above.first_child;
  if (above.first_child >= 0)
    directories_.at(above.first_child).previous_sibling = place;
  above.first_child = place;
  if (owing_.contains(place)) LinkOwing(place);
}

// Returns a new place for the directory watched as `wd`: `wd` itself, or,
// when that number is taken, by another place of it or by a number given
// to one, a number of its own, counted down from the largest.
int TreeIndex::NewPlace(int wd) {
  if (!directories_.contains(wd)) return wd;
  int place = next_other_--;
  while (directories_.contains(place)) place = next_other_--;
  watch_of_.emplace(place, wd);
  other_places_.emplace(wd, place);
  return place;
}

// Links `place`, new among the places owing, to its parent's owing
// children, and so each directory above it new among them, up to the first
// that was among them already.
void TreeIndex::LinkOwing(int place) {
  for (int at = place;;) {
    const int parent = directories_.at(at).parent;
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
  if (const int parent = directories_.at(place).parent; parent >= 0) {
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
    at = directories_.at(at).parent;
  }
}

}  // namespace reapit
