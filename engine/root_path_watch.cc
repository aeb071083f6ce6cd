#include "engine/root_path_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

namespace reapit {

namespace {

// A link on the path coming, going or changing, in the directory holding it.
constexpr std::uint32_t kLinkChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// A directory on the path moved or deleted.
constexpr std::uint32_t kMovedOrGone = IN_MOVE_SELF | IN_DELETE_SELF;
// Any name leaving or coming to the directory that holds the root.
constexpr std::uint32_t kNameGoneOrCome =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A directory may be watched for several reasons at once.
constexpr std::uint32_t kWatchOptions = IN_ONLYDIR | IN_MASK_ADD;

constexpr std::string_view kRoot = "/";

// The kernel gives up resolving a path after as many links.
constexpr int kMostLinks = 40;

// Pushes the names of `path` onto `names` so that the first comes off first.
void PushNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<std::string> in_order;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) in_order.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  names.insert(names.end(), in_order.rbegin(), in_order.rend());
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + '/' + name;
}

// Returns the target of the link at `path`; empty when it cannot be read.
std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t got = readlink(path.c_str(), target, sizeof target);
  if (got <= 0 || got == static_cast<ssize_t>(sizeof target)) return "";
  return {target, static_cast<std::size_t>(got)};
}

// Returns the whole mount table; empty when it cannot be read.
std::string ReadMounts() {
  std::string table;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  char chunk[16384];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      table.clear();
      break;
    }
    table.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return table;
}

// Returns the mount point, the fifth field of a line of the mount table,
// where a space, tab, line feed or backslash is written as \ and three
// octal digits.
std::string UnescapedMountPoint(std::string_view line) {
  for (int field = 0; field < 4; ++field)
    line.remove_prefix(std::min(line.find(' '), line.size() - 1) + 1);
  line = line.substr(0, line.find(' '));
  std::string point;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '\\' && at + 3 < line.size() &&
        line.substr(at + 1, 3).find_first_not_of("01234567") ==
            std::string_view::npos) {
      point +=
          static_cast<char>((line[at + 1] - '0') * 64 +
                            (line[at + 2] - '0') * 8 + (line[at + 3] - '0'));
      at += 3;
    } else {
      point += line[at];
    }
  }
  return point;
}

// Returns true when the directory `a` is `b`, above it or below it.
bool Touches(const std::string& a, const std::string& b) {
  const auto above = [](const std::string& high, const std::string& low) {
    return low.starts_with(high) &&
           (high.size() == low.size() || high.ends_with('/') ||
            low[high.size()] == '/');
  };
  return above(a, b) || above(b, a);
}

// Returns where `path` leads, links and dots resolved; empty when that
// cannot be found.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string found = real != nullptr ? real : "";
  std::free(real);
  return found;
}

// Returns the mount through which `path` leads; 0 when that is not known.
std::uint64_t MountOf(const std::string& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0)
    return 0;
  return info.stx_mnt_id;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// The mount table is watched from before the first walk of the tree, so
// that what a walk sees is never older than what Lost has seen of it.
RootPathWatch::RootPathWatch()
    : mounts_wake_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      mounts_seen_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      mounts_(ReadMounts()) {}

RootPathWatch::~RootPathWatch() {
  Close();
  CloseIfOpen(mounts_wake_);
  CloseIfOpen(mounts_seen_);
}

void RootPathWatch::Close() {
  CloseIfOpen(poll_fd_);
  CloseIfOpen(inotify_fd_);
  names_.clear();
  farthest_first_.clear();
  parent_wd_ = -1;
}

// These come after the tree's watches, which have the first claim on the
// watch limit.
bool RootPathWatch::Arm(const std::string& root, dev_t device, ino_t inode) {
  Close();
  root_ = root;
  device_ = device;
  inode_ = inode;
  poll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  epoll_event readable{};
  readable.events = EPOLLIN;
  if (poll_fd_ >= 0 && inotify_fd_ >= 0 &&
      epoll_ctl(poll_fd_, EPOLL_CTL_ADD, inotify_fd_, &readable) == 0)
    WatchPath();
  // The mount table's file wakes a poll with POLLPRI once the table changed,
  // and once only: the one in the epoll set wakes the waiter, the other one
  // is what Lost asks.
  epoll_event changed{};
  changed.events = EPOLLPRI;
  if (poll_fd_ >= 0 && mounts_wake_ >= 0)
    epoll_ctl(poll_fd_, EPOLL_CTL_ADD, mounts_wake_, &changed);
  // Checked once everything is watched, so that what changes after the check
  // is seen by a watch. A path that has come to name another directory while
  // the tree was walked is followed by the next arming.
  struct stat info {};
  if (stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_nlink == 0)
    return false;
  lost_ = info.st_dev != device_ || info.st_ino != inode_;
  mount_ = MountOf(root_);
  return true;
}

// Resolves the path one name at a time as the kernel does, links followed,
// and watches what could make it resolve otherwise: each directory on the
// way for being moved or deleted, and the directory holding each link for
// that name. The watches go in nearest the root first, as those matter most
// when slots run short.
void RootPathWatch::WatchPath() {
  struct Step {
    std::string directory, name;  // no name: the directory itself
  };
  std::vector<Step> steps;
  std::vector<std::string> names;
  PushNames(root_, names);
  std::string at(root_.starts_with('/') ? kRoot : ".");
  for (int links = 0; !names.empty();) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    std::string next = Join(at, name);
    struct stat info {};
    // What cannot be resolved now may be once a step watched changes.
    if (lstat(next.c_str(), &info) != 0) break;
    if (!S_ISLNK(info.st_mode)) {
      // The root itself is the tree's to watch.
      if (!names.empty()) steps.push_back({next, ""});
      at = std::move(next);
      continue;
    }
    steps.push_back({at, name});
    const std::string target = ReadLink(next);
    if (target.empty() || ++links > kMostLinks) break;
    if (target.starts_with('/')) at = std::string(kRoot);
    PushNames(target, names);
  }

  const int parent = inotify_add_watch(inotify_fd_, (root_ + "/..").c_str(),
                                       kNameGoneOrCome | kWatchOptions);
  if (parent >= 0) {
    parent_wd_ = parent;
    Remember(parent);
  }
  std::reverse(steps.begin(), steps.end());  // nearest first
  for (const Step& step : steps) {
    const int wd = inotify_add_watch(
        inotify_fd_, step.directory.c_str(),
        (step.name.empty() ? kMovedOrGone : kLinkChanges) | kWatchOptions);
    if (wd < 0) continue;
    if (!step.name.empty()) names_[wd].insert(step.name);
    Remember(wd);
  }
}

// Registers the watch `wd`, farther from the root than those before it unless
// it is one of them already.
void RootPathWatch::Remember(int wd) {
  names_.try_emplace(wd);
  if (std::find(farthest_first_.begin(), farthest_first_.end(), wd) ==
      farthest_first_.end())
    farthest_first_.push_front(wd);
}

bool RootPathWatch::Lost() {
  if (lost_) return true;
  switch (Drain()) {
    case Heard::kUnreadable:
      lost_ = true;
      break;
    case Heard::kOnPath:
      // The path may run through other names now: watch those too before
      // checking where it leads. Short of memory, the arming that follows
      // the wait tells.
      try {
        WatchPath();
      } catch (const std::bad_alloc&) {
        lost_ = true;
      }
      break;
    case Heard::kNearRoot:
    case Heard::kNothing:
      break;
  }
  lost_ = lost_ || MountsChanged() || !SameRoot();
  return lost_;
}

RootPathWatch::Heard RootPathWatch::Drain() {
  Heard heard = Heard::kNothing;
  alignas(inotify_event) char buffer[4096];
  while (inotify_fd_ >= 0) {
    const ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) return Heard::kUnreadable;
    for (ssize_t at = 0; at < got;) {
      const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
      heard = std::max(heard, Classify(event.mask, event.wd,
                                       event.len > 0 ? event.name : ""));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return heard;
}

RootPathWatch::Heard RootPathWatch::Classify(std::uint32_t mask, int wd,
                                             const char* name) const {
  if ((mask & IN_Q_OVERFLOW) != 0) return Heard::kUnreadable;
  const auto found = names_.find(wd);
  if (found == names_.end()) return Heard::kNothing;  // from a watch given up
  // The directory itself moved or went, or what was mounted on it.
  if ((mask & (kMovedOrGone | IN_IGNORED | IN_UNMOUNT)) != 0)
    return Heard::kOnPath;
  if (found->second.contains(name)) return Heard::kOnPath;
  if (wd == parent_wd_ && (mask & kNameGoneOrCome) != 0)
    return Heard::kNearRoot;
  return Heard::kNothing;
}

// A change of the mount table counts only where it touches the root's
// directory, a directory above it or one below it: mounts made elsewhere,
// however many, must not cost a walk of the tree each.
bool RootPathWatch::MountsChanged() {
  if (mounts_seen_ < 0) return false;
  pollfd mounts{mounts_seen_, POLLPRI, 0};
  if (poll(&mounts, 1, 0) <= 0 || (mounts.revents & (POLLPRI | POLLERR)) == 0)
    return false;
  // Read after the poll, so that a change made since shows in the next one.
  // Short of memory, the change is taken to matter.
  try {
    std::string now = ReadMounts();
    // The same directory reached through another mount than when armed
    // shows another tree, though no line about where it is now has changed.
    const std::string real_root = RealPath(root_);
    const bool changed =
        now.empty() || MountOf(root_) != mount_ ||
        MountsAbout(now, real_root) != MountsAbout(mounts_, real_root);
    mounts_ = std::move(now);
    return changed;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// Returns the lines of the mount table `table` whose mount point is the
// directory `real_root`, above it or below it; every line when `real_root`
// is empty.
std::string RootPathWatch::MountsAbout(const std::string& table,
                                       const std::string& real_root) {
  std::string about;
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const std::string_view line(table.data() + at, end - at);
    at = end + 1;
    if (real_root.empty() || Touches(UnescapedMountPoint(line), real_root)) {
      about += line;
      about += '\n';
    }
  }
  return about;
}

bool RootPathWatch::GiveUpOne() {
  const int error = errno;  // the caller's, still to be read
  bool given = false;
  while (!given && !farthest_first_.empty()) {
    const int wd = farthest_first_.front();
    farthest_first_.pop_front();
    names_.erase(wd);
    if (wd == parent_wd_) parent_wd_ = -1;
    given = inotify_rm_watch(inotify_fd_, wd) == 0;
  }
  errno = error;
  return given;
}

// A directory removed while some process still works in it, or still open,
// keeps its device and inode, but no path leads to it any more.
bool RootPathWatch::SameRoot() const {
  struct stat info {};
  return stat(root_.c_str(), &info) == 0 && info.st_dev == device_ &&
         info.st_ino == inode_ && info.st_nlink > 0;
}

}  // namespace reapit
