// Reaching watched directories by descriptor, one name at a time.
#include "engine/linux/watch/directory_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace reapit {

namespace {

std::size_t PlaceHash(int place) {
  return SlotTable::NumberHash(static_cast<std::uint32_t>(place));
}

}  // namespace

DirectoryHandles::DirectoryHandles(const TreeIndex& index) : index_(index) {
  for (std::uint32_t at = 0; at + 1 < held_.size(); ++at)
    held_[at].newer = at + 1;
  by_place_.Reserve(held_.size());
}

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
  const std::uint32_t at = free_;
  free_ = held_[at].newer;
  held_[at] = Held{place, fd, listed, kNone, newest_};
  (newest_ == kNone ? oldest_ : held_[newest_].newer) = at;
  newest_ = at;
  by_place_.Insert(PlaceHash(place), at);
  ++held_count_;
  while (held_count_ > most_) {
    close(held_[oldest_].fd);
    Release(oldest_);
  }
}

SystemResult DirectoryHandles::Open(int place, int& stopped_at, bool* listed) {
  stopped_at = -1;
  bool read_from = true;
  // The way down from the nearest directory held, or from the root, which
  // the caller keeps for the whole arming.
  way_.clear();
  int fd = -1;
  for (int at = place; fd < 0; at = index_.Find(at)->parent) {
    ++looked_at_;
    if (at < 0 || index_.Find(at) == nullptr) return Failure(ENOENT);
    if (at == root_place_) {
      fd = root_fd_;
      stopped_at = at;
    } else if (const std::uint32_t held = HeldAt(at); held != kNone) {
      fd = held_[held].fd;
      read_from = held_[held].listed;
      Release(held);
      stopped_at = at;
    } else {
      way_.push_back(at);
    }
  }
  // Those opened on the way are held for what comes next: the nearest of
  // them are the likeliest to be asked for again.
  while (!way_.empty()) {
    const int next = way_.back();
    way_.pop_back();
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

void DirectoryHandles::HoldAtMost(std::size_t most) {
  most_ = std::min(most, kMostOpen);
  while (held_count_ > most_) {
    close(held_[oldest_].fd);
    Release(oldest_);
  }
}

void DirectoryHandles::CloseHeld(int place) {
  const std::uint32_t held = HeldAt(place);
  if (held == kNone) return;
  close(held_[held].fd);
  Release(held);
}

void DirectoryHandles::CloseAll() {
  while (oldest_ != kNone) {
    close(held_[oldest_].fd);
    Release(oldest_);
  }
  root_place_ = root_fd_ = -1;
}

// Returns the entry holding `place`; kNone when none does.
std::uint32_t DirectoryHandles::HeldAt(int place) const {
  return by_place_.Find(PlaceHash(place), [&](std::uint32_t at) {
    return held_[at].place == place;
  });
}

// Frees the entry `at`, its descriptor left open.
void DirectoryHandles::Release(std::uint32_t at) {
  Held& held = held_[at];
  (held.newer == kNone ? newest_ : held_[held.newer].older) = held.older;
  (held.older == kNone ? oldest_ : held_[held.older].newer) = held.newer;
  by_place_.Erase(PlaceHash(held.place), at);
  held = Held{};
  held.newer = free_;
  free_ = at;
  --held_count_;
}

}  // namespace reapit
