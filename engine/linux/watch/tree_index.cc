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
  unlisted_ = {};
  refused_ = {};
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
    unlisted_.erase(gone);
    refused_.erase(gone);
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

std::vector<int> TreeIndex::UnlistedAtOrBelow(int wd) const {
  std::vector<int> found;
  for (const int unlisted : unlisted_)
    if (IsAtOrBelow(unlisted, wd)) found.push_back(unlisted);
  return found;
}

void TreeIndex::Refused(int parent, std::string_view name) {
  std::vector<std::string>& names = refused_[parent];
  if (std::find(names.begin(), names.end(), name) == names.end())
    names.emplace_back(name);
}

void TreeIndex::Accepted(int parent, std::string_view name) {
  const auto it = refused_.find(parent);
  if (it == refused_.end()) return;
  std::erase(it->second, name);
  if (it->second.empty()) refused_.erase(it);
}

std::vector<std::string> TreeIndex::RefusedIn(int parent) const {
  const auto it = refused_.find(parent);
  return it == refused_.end() ? std::vector<std::string>{} : it->second;
}

// Takes `wd` from its parent's children, or from limbo; what is below it
// stays with it.
void TreeIndex::Unlink(int wd) {
  Directory& directory = directories_.at(wd);
  if (directory.parent < 0) return;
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
}

}  // namespace reapit
