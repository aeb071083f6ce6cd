#include "engine/linux/watch/path_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <string_view>
#include <vector>

namespace reapit {

namespace {

// A directory that a name of the path is looked up in: moved, deleted, or
// its permissions changed.
constexpr std::uint32_t kLookedUpIn = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
// A name on the path, in the directory holding it, coming, going or changing.
constexpr std::uint32_t kNameChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// Any name leaving or coming to the directory holding the end of the path.
constexpr std::uint32_t kNameGoneOrCome =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A directory may be watched for several reasons at once; a link is never
// followed into, so that what is watched is what was looked up.
constexpr std::uint32_t kWatchOptions =
    IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;

// The kernel gives up resolving a path after as many links.
constexpr int kMostLinks = 40;

// Pushes the names of `path` onto `names` so that the first comes off
// first; "." names nothing to look up.
void PushNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<std::string> in_order;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name(path.data() + at, end - at);
    if (!name.empty() && name != ".") in_order.emplace_back(name);
    at = end + 1;
  }
  names.insert(names.end(), in_order.rbegin(), in_order.rend());
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + '/' + name;
}

// Returns the parent of `directory`, which was reached by names of real
// directories from "/" or ".": its last name is dropped where it is one.
// That keeps the path short however many links lead back up.
std::string Parent(const std::string& directory) {
  if (directory == "/") return directory;
  const std::size_t slash = directory.rfind('/');
  const std::string_view whole = directory;
  const std::string_view last =
      whole.substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == "." || last == "..") return directory + "/..";
  return slash == 0 ? "/" : directory.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns the target of the link at `path`; empty when it cannot be read.
std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t got = readlink(path.c_str(), target, sizeof target);
  if (got <= 0 || got == static_cast<ssize_t>(sizeof target)) return "";
  return {target, static_cast<std::size_t>(got)};
}

}  // namespace

PathWatch::~PathWatch() {
  if (fd_ >= 0) close(fd_);
}

// The inotify instance is kept from one arming to the next, so that the
// caller's epoll set keeps the same descriptor.
bool PathWatch::Arm(const std::string& path) {
  if (fd_ < 0) fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  try {
    path_ = path;
    Rewatch();
    return true;
  } catch (const std::bad_alloc&) {
    partial_ = true;
    return false;
  }
}

bool PathWatch::Changed() {
  if (fd_ < 0) return false;
  const Heard heard = Drain();
  // A name gone from or come to the directory holding the end leaves the
  // names before it as they were.
  if (heard == Heard::kOnPath) {
    try {
      Rewatch();
    } catch (const std::bad_alloc&) {
      partial_ = true;
    }
  }
  return heard != Heard::kNothing;
}

// What was queued is dropped with the watches: the path is resolved afresh
// after that, as it is from then on.
void PathWatch::Rewatch() {
  for (const int wd : farthest_first_) inotify_rm_watch(fd_, wd);
  farthest_first_.clear();
  names_.clear();
  end_wd_ = -1;
  partial_ = false;
  Drain();
  Resolve();
}

// Resolves the path one name at a time as the kernel does, links followed,
// each directory watched before a name is looked up in it and each link
// watched for in its directory before it is read: what changes once a step
// is taken is heard, and what changed before it is what the step sees. The
// end of the path is the caller's to watch; the directory holding it is
// watched last, as the one that matters most.
void PathWatch::Resolve() {
  std::vector<std::string> names;
  PushNames(path_, names);
  std::string at(path_.starts_with('/') ? "/" : ".");
  Watch(at, kLookedUpIn);
  for (int detours = 0; !names.empty();) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == "..") {
      at = Parent(at);
      if (!names.empty()) Watch(at, kLookedUpIn);
      continue;
    }
    const std::string next = Join(at, name);
    const bool end = names.empty();
    if (end ? IsDirectory(next) : GoInto(at, name, next)) {
      if (end) break;
      at = next;
      continue;
    }
    // A link, or a name that leads nowhere now but may later.
    WatchName(at, name);
    struct stat info {};
    if (lstat(next.c_str(), &info) != 0 || ++detours > kMostLinks) break;
    if (S_ISDIR(info.st_mode)) {
      names.push_back(name);  // came since it was looked up: again
    } else if (S_ISLNK(info.st_mode)) {
      const std::string target = ReadLink(next);
      if (target.empty()) break;
      if (target.starts_with('/')) {
        at.assign(1, '/');
        Watch(at, kLookedUpIn);
      }
      PushNames(target, names);
    } else {
      break;
    }
  }
  end_wd_ = Watch(path_ + "/..", kNameGoneOrCome);
}

// Watches the directory `next`, the name `name` in `at`, and returns true
// when the path goes on in it. One that cannot be watched itself, for lack
// of slots or as it may be searched but not read, is passed over; its
// directory is then watched for it instead.
bool PathWatch::GoInto(const std::string& at, const std::string& name,
                       const std::string& next) {
  if (Watch(next, kLookedUpIn) >= 0) return true;
  if (errno == ENOTDIR || errno == ENOENT) return false;
  WatchName(at, name);
  return IsDirectory(next);
}

// Returns the watch descriptor of `directory`, which is then nearer the end
// of the path than any other; -1 with errno set when it cannot be watched.
// Short of slots, the watches farthest from the end give theirs up.
int PathWatch::Watch(const std::string& directory, std::uint32_t mask) {
  int wd = -1;
  while ((wd = inotify_add_watch(fd_, directory.c_str(),
                                 mask | kWatchOptions)) < 0 &&
         errno == ENOSPC) {
    partial_ = true;
    if (!GiveUpOne()) break;
  }
  if (wd < 0) return wd;
  names_.try_emplace(wd);
  std::erase(farthest_first_, wd);
  farthest_first_.push_back(wd);
  return wd;
}

void PathWatch::WatchName(const std::string& directory,
                          const std::string& name) {
  const int wd = Watch(directory, kNameChanges);
  if (wd >= 0) names_[wd].insert(name);
}

bool PathWatch::GiveUpOne() {
  const int error = errno;  // the caller's, still to be read
  bool given = false;
  while (!given && !farthest_first_.empty()) {
    const int wd = farthest_first_.front();
    Forget(wd);
    given = inotify_rm_watch(fd_, wd) == 0;
  }
  partial_ = partial_ || given;
  errno = error;
  return given;
}

void PathWatch::Forget(int wd) {
  names_.erase(wd);
  std::erase(farthest_first_, wd);
  if (wd == end_wd_) end_wd_ = -1;
}

PathWatch::Heard PathWatch::Drain() {
  Heard heard = Heard::kNothing;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return heard;
    if (got <= 0) return Heard::kOnPath;  // the queue cannot be read
    for (ssize_t at = 0; at < got;) {
      const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
      heard = std::max(heard, Take(event));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

PathWatch::Heard PathWatch::Take(const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) return Heard::kOnPath;
  const auto found = names_.find(event.wd);
  if (found == names_.end()) return Heard::kNothing;  // a watch given up
  // The directory went, or what it was on was unmounted.
  if ((event.mask & IN_IGNORED) != 0) {
    Forget(event.wd);
    return Heard::kOnPath;
  }
  const char* name = event.len > 0 ? event.name : "";
  if (*name == '\0' && (event.mask & (kLookedUpIn | IN_UNMOUNT)) != 0)
    return Heard::kOnPath;
  if (found->second.contains(name)) return Heard::kOnPath;
  if (event.wd == end_wd_ && (event.mask & kNameGoneOrCome) != 0)
    return Heard::kNearEnd;
  return Heard::kNothing;
}

}  // namespace reapit
