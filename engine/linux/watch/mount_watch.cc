// Watching the mount table for mounts that touch the root.
#include "engine/linux/watch/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/linux/watch/mount_table.h"

namespace reapit {

namespace {

constexpr const char* kTable = "/proc/self/mountinfo";

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

MountWatch::~MountWatch() { Close(); }

void MountWatch::Close() {
  CloseIfOpen(wake_fd_);
  CloseIfOpen(seen_fd_);
}

// The files stay open from one arming to the next, so that the caller's
// wait keeps the same descriptor. A fresh one is told only of changes
// made after it was opened, and it is opened before the table is read, so
// that no change falls between the two.
bool MountWatch::Arm(const std::string& root) {
  if (wake_fd_ < 0) wake_fd_ = open(kTable, O_RDONLY | O_CLOEXEC);
  if (seen_fd_ < 0) seen_fd_ = open(kTable, O_RDONLY | O_CLOEXEC);
  try {
    // Takes in what was told so far, which the table read below shows.
    pollfd seen{seen_fd_, POLLPRI, 0};
    std::string table;
    if (wake_fd_ >= 0 && seen_fd_ >= 0 && poll(&seen, 1, 0) >= 0 &&
        Read(table) && !RealPath(root).empty()) {
      root_ = root;
      real_root_ = RealPath(root_);
      touching_ = MountsTouching(table, real_root_);
      changed_ = false;
      return true;
    }
  } catch (const std::bad_alloc&) {
  }
  Close();
  return false;
}

// The table is read after the poll, so that a change made while it is read
// is told by the next one.
bool MountWatch::Changed(
    const std::function<std::vector<std::pair<std::uint64_t, std::string>>()>&
        crossed) {
  if (changed_ || seen_fd_ < 0) return changed_;
  pollfd seen{seen_fd_, POLLPRI, 0};
  if (poll(&seen, 1, 0) <= 0 || (seen.revents & (POLLPRI | POLLERR)) == 0)
    return false;
  try {
    std::string table;
    // The root may be the same directory in another place now, as when a
    // directory above it moved with the root typed as ".".
    const std::string real_root = RealPath(root_);
    changed_ = !Read(table) || real_root != real_root_ ||
               MountsTouching(table, real_root) != touching_ ||
               (crossed && !AllCrossedInPlace(table, real_root, crossed()));
  } catch (const std::bad_alloc&) {
    changed_ = true;
  }
  return changed_;
}

// Returns where `path` leads, links and dots resolved; empty when it leads
// nowhere.
std::string MountWatch::RealPath(const std::string& path) {
  // Freed however the copy ends, memory running out included.
  const std::unique_ptr<char, void (*)(void*)> real(
      realpath(path.c_str(), nullptr), std::free);
  return real != nullptr ? real.get() : "";
}

bool MountWatch::Read(std::string& table) const {
  if (lseek(seen_fd_, 0, SEEK_SET) != 0) return false;
  char chunk[16384];
  for (ssize_t got; (got = read(seen_fd_, chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    table.append(chunk, static_cast<std::size_t>(got));
  }
  return !table.empty();
}

}  // namespace reapit
