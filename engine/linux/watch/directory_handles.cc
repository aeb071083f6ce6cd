// Reaching watched directories by descriptor, one name at a time.
#include "engine/linux/watch/directory_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace reapit {

void DirectoryHandles::Start(int place, int fd) {
  CloseAll();
  root_place_ = place;
  root_fd_ = fd;
}

void DirectoryHandles::Hold(int place, int fd, bool listed) noexcept {
  if (fd < 0 || fd == root_fd_) return;
  if (place == root_place_) {
    close(fd);
    return;
  }
  CloseHeld(place);
  // What is held is only saved work: without the memory to hold it, it is
  // let go.
  try {
    used_.push_front(place);
    try {
      held_.emplace(place, Held{fd, used_.begin(), listed});
    } catch (...) {
      used_.pop_front();
      throw;
    }
  } catch (...) {
    close(fd);
    return;
  }
  while (held_.size() > most_) CloseHeld(used_.back());
}

SystemResult DirectoryHandles::Open(int place, int& stopped_at, bool* listed) {
  stopped_at = -1;
  bool read_from = true;
  // The way down from the nearest directory held, or from the root, which
  // the caller keeps for the whole arming.
  std::vector<int> way;
  int fd = -1;
  for (int at = place; fd < 0; at = index_.Find(at)->parent) {
    ++looked_at_;
    if (at < 0 || index_.Find(at) == nullptr) return Failure(ENOENT);
    if (at == root_place_) {
      fd = root_fd_;
      stopped_at = at;
    } else if (const auto it = held_.find(at); it != held_.end()) {
      fd = it->second.fd;
      read_from = it->second.listed;
      used_.erase(it->second.use);
      held_.erase(it);
      stopped_at = at;
    } else {
      way.push_back(at);
    }
  }
  // Those opened on the way are held for what comes next: the nearest of
  // them are the likeliest to be asked for again.
  while (!way.empty()) {
    const int next = way.back();
    way.pop_back();
    const SystemResult child = OpenChild(fd, next);
    Hold(stopped_at, fd, read_from);
    if (!child.ok()) return child;
    fd = child.value;
    stopped_at = next;
    read_from = false;
  }
  if (listed != nullptr) *listed = read_from;
  return {fd, 0};
}

// Opens the watched place `place` in the directory `parent_fd`, readable
// where it may be read and searchable at the least. Fails with ENOENT when
// what has its name now is another directory.
SystemResult DirectoryHandles::OpenChild(int parent_fd, int place) {
  const TreeIndex::Directory& directory = *index_.Find(place);
  ++opened_;
  constexpr int kDirectory = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  SystemResult opened =
      ResultOf(openat(parent_fd, index_.Name(place), O_RDONLY | kDirectory));
  if (!opened.ok() && opened.error == EACCES)
    opened =
        ResultOf(openat(parent_fd, index_.Name(place), O_PATH | kDirectory));
  if (!opened.ok()) return opened;
  struct stat info {};
  if (fstat(opened.value, &info) != 0 || info.st_dev != directory.device ||
      info.st_ino != directory.inode) {
    close(opened.value);
    return Failure(ENOENT);
  }
  return opened;
}

int DirectoryHandles::TakeHeld(int place) {
  const auto it = held_.find(place);
  if (it == held_.end() || it->second.listed) return -1;
  const int fd = it->second.fd;
  used_.erase(it->second.use);
  held_.erase(it);
  return fd;
}

void DirectoryHandles::HoldAtMost(std::size_t most) {
  most_ = most;
  while (held_.size() > most_) CloseHeld(used_.back());
}

void DirectoryHandles::CloseHeld(int place) {
  const auto it = held_.find(place);
  if (it == held_.end()) return;
  close(it->second.fd);
  used_.erase(it->second.use);
  held_.erase(it);
}

void DirectoryHandles::CloseAll() {
  for (const auto& [place, held] : held_) close(held.fd);
  held_.clear();
  used_.clear();
  root_place_ = root_fd_ = -1;
}

}  // namespace reapit
