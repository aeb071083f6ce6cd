#include "engine/linux/watch/tree_index.h"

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
}

void TreeIndex::Reset(int wd, dev_t device, ino_t inode) {
  Clear();
  root_ = wd;
  Directory& root = directories_[wd];
  root.device = device;
  root.inode = inode;
}

const TreeIndex::Directory* TreeIndex::Find(int wd) const {
  const auto it = directories_.find(wd);
  return it == directories_.end() ? nullptr : &it->second;
}

int TreeIndex::Child(int parent, std::string_view name) const {
  const auto it = children_.find(ChildKey{parent, name});
  return it == children_.end() ? -1 : it->second;
}

bool TreeIndex::IsAtOrBelow(int below, int wd) const {
  for (int at = below; at >= 0; at = directories_.at(at).parent)
    if (at == wd) return true;
  return false;
}

void TreeIndex::Place(int parent, std::string_view name, int wd, dev_t device,
                      ino_t inode) {
  if (const int there = Child(parent, name); there >= 0 && there != wd)
    ToLimbo(there);
  if (directories_.contains(wd)) {
    Unlink(wd);
    limbo_.erase(wd);
  }
  Directory& directory = directories_[wd];
  directory.name = name;
  directory.device = device;
  directory.inode = inode;
  Link(parent, wd);
}

void TreeIndex::ToLimbo(int wd) {
  if (wd == root_ || !directories_.contains(wd)) return;
  Unlink(wd);
  limbo_.insert(wd);
}

std::vector<int> TreeIndex::Remove(int wd) {
  std::vector<int> removed;
  if (!directories_.contains(wd)) return removed;
  Unlink(wd);
  limbo_.erase(wd);
  if (wd == root_) root_ = -1;
  // Everything below goes with it, children first found from their parent.
  removed.push_back(wd);
  for (std::size_t at = 0; at < removed.size(); ++at) {
    const Directory& directory = directories_.at(removed[at]);
    for (int child = directory.first_child; child >= 0;
         child = directories_.at(child).next_sibling) {
      children_.erase(ChildKey{removed[at], directories_.at(child).name});
      removed.push_back(child);
    }
  }
  for (const int gone : removed) {
    directories_.erase(gone);
    owing_.erase(gone);
  }
  return removed;
}

std::vector<int> TreeIndex::EmptyLimbo() {
  std::vector<int> removed;
  while (!limbo_.empty()) {
    const std::vector<int> some = Remove(*limbo_.begin());
    removed.insert(removed.end(), some.begin(), some.end());
  }
  return removed;
}

void TreeIndex::OweListing(int wd) {
  if (!directories_.contains(wd)) return;
  const bool linked = owing_.contains(wd);
  owing_[wd].owed = true;
  if (!linked) LinkOwing(wd);
}

void TreeIndex::Listed(int wd) {
  const auto it = owing_.find(wd);
  if (it == owing_.end()) return;
  it->second.owed = false;
  SettleOwing(wd);
}

std::vector<int> TreeIndex::UnlistedAtOrBelow(int wd,
                                              std::size_t& looked_at) const {
  std::vector<int> found;
  if (!owing_.contains(wd)) return found;
  // Down from `wd` only where something is owed: each directory looked at
  // owes a listing or holds one that does.
  std::vector<int> to_look{wd};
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

// Takes `wd` from its parent's children, or from limbo; what is below it
// stays with it.
void TreeIndex::Unlink(int wd) {
  Directory& directory = directories_.at(wd);
  if (directory.parent < 0) return;
  if (owing_.contains(wd)) {
    UnlinkOwing(wd);
    SettleOwing(directory.parent);
  }
  children_.erase(ChildKey{directory.parent, directory.name});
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

void TreeIndex::Link(int parent, int wd) {
  Directory& directory = directories_.at(wd);
  directory.parent = parent;
  children_.emplace(ChildKey{parent, directory.name}, wd);
  Directory& above = directories_.at(parent);
  directory.next_sibling = above.first_child;
  if (above.first_child >= 0)
    directories_.at(above.first_child).previous_sibling = wd;
  above.first_child = wd;
  if (owing_.contains(wd)) LinkOwing(wd);
}

// Links `wd`, new among the directories owing, to its parent's owing
// children, and so each directory above it new among them, up to the first
// that was among them already.
void TreeIndex::LinkOwing(int wd) {
  for (int at = wd;;) {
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

// Takes `wd` from its parent's owing children.
void TreeIndex::UnlinkOwing(int wd) {
  Owing& owing = owing_.at(wd);
  if (const int parent = directories_.at(wd).parent; parent >= 0) {
    if (owing.previous_sibling >= 0)
      owing_.at(owing.previous_sibling).next_sibling = owing.next_sibling;
    else
      owing_.at(parent).first_child = owing.next_sibling;
    if (owing.next_sibling >= 0)
      owing_.at(owing.next_sibling).previous_sibling = owing.previous_sibling;
  }
  owing.next_sibling = owing.previous_sibling = -1;
}

// Forgets `wd` among the directories owing once nothing at or below it is
// owed, and so each directory above it.
void TreeIndex::SettleOwing(int wd) {
  for (int at = wd; at >= 0;) {
    const auto it = owing_.find(at);
    if (it == owing_.end() || it->second.owed || it->second.first_child >= 0)
      return;
    UnlinkOwing(at);
    owing_.erase(it);
    at = directories_.at(at).parent;
  }
}

}  // namespace reapit
