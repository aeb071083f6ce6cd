// Watching the directories and links that the typed root is resolved through.
#include "engine/linux/watch/path_watch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace reapit {

namespace {

// What a directory or link on the path does to itself, heard through a
// fanotify mark on it alone: moved, deleted, or its permissions or owner
// changed.
constexpr std::uint64_t kOwnChanges =
    FAN_ATTRIB | FAN_MOVE_SELF | FAN_DELETE_SELF | FAN_ONDIR;
// A directory going from the directory holding the end; files going are
// kept out by a mask of events ignored, which leaves directories' events to
// FAN_ONDIR.
constexpr std::uint64_t kDirectoryGoes = FAN_DELETE | FAN_ONDIR;
constexpr std::uint64_t kFilesGo = FAN_DELETE;
// The same of a directory through an inotify watch on it, which also tells
// of the attributes of every name in it.
constexpr std::uint32_t kLookedUpIn = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;
// A name on the path, in the directory holding it, coming or going.
constexpr std::uint32_t kNameComesOrGoes =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A directory may be watched for several reasons at once; a link is never
// followed into, so that what is watched is what was looked up.
constexpr std::uint32_t kWatchOptions =
    IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// A read that leaves this much room in its buffer emptied the queue: the
// kernel stops short only of an event that does not fit.
constexpr std::size_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;
// The same of fanotify, whose events carry two file handles of 128 bytes
// and a name at most. Too short a guess costs a wake more, as what is left
// keeps the descriptor readable.
constexpr std::size_t kLongestOwnEvent = 1024;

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

// Returns the name that a fanotify event carries, of what it happened to in
// the directory that it names; empty when it carries none.
std::string_view NameIn(const fanotify_event_metadata& event) {
  const char* const whole = reinterpret_cast<const char*>(&event);
  const char* const end = whole + event.event_len;
  for (const char* at = whole + event.metadata_len;
       at + sizeof(fanotify_event_info_fid) + sizeof(file_handle) <= end;) {
    const auto& record = *reinterpret_cast<const fanotify_event_info_fid*>(at);
    const std::size_t length = record.hdr.len;
    if (length == 0 || length > static_cast<std::size_t>(end - at)) break;
    if (record.hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
      const auto& handle = *reinterpret_cast<const file_handle*>(
          at + sizeof(fanotify_event_info_fid));
      const char* const name = reinterpret_cast<const char*>(&handle) +
                               sizeof(file_handle) + handle.handle_bytes;
      if (name >= at + length) break;
      return {name,
              strnlen(name, static_cast<std::size_t>(at + length - name))};
    }
    at += length;
  }
  return {};
}

// Reads and drops all that the queue of the descriptor `fd` holds.
void Discard(int fd) {
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got = 0; (got = read(fd, buffer, sizeof buffer)) > 0 ||
                        (got < 0 && errno == EINTR);) {
  }
}

}  // namespace

PathWatch::~PathWatch() {
  if (fd_ >= 0) close(fd_);
  if (own_fd_ >= 0) close(own_fd_);
}

// The instances are kept from one arming to the next, so that the caller
// polls the same descriptors. One without fanotify tries again, as what it
// lacked may be back.
bool PathWatch::Arm(const std::string& path) {
  if (fd_ < 0) fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  // Names in events came with Linux 5.9: before, any directory going from
  // the one holding the end may be the end.
  for (const unsigned names : {unsigned{FAN_REPORT_DFID_NAME}, 0U}) {
    if (own_fd_ >= 0) break;
    own_fd_ = fanotify_init(
        FAN_CLASS_NOTIF | FAN_REPORT_FID | names | FAN_CLOEXEC | FAN_NONBLOCK,
        O_RDONLY | O_CLOEXEC);
  }
  try {
    path_ = path;
    Rewatch();
    return true;
  } catch (const std::bad_alloc&) {
    partial_ = true;
    return false;
  }
}

bool PathWatch::Changed(bool names_queued, bool own_queued) {
  return TakeIn(names_queued, own_queued) != Meaning::kNothing;
}

// The queues are not read: what they hold wakes the next wait, which takes
// it in. A link pointed elsewhere raises no event, so the caller looks at
// where the path leads in any case.
bool PathWatch::Rearm() { return !partial_ || Arm(path_); }

// Reads the queues named, and watches the path afresh when it may lead
// elsewhere. Whatever else the queues hold is dropped with the watches.
PathWatch::Meaning PathWatch::TakeIn(bool names_queued, bool own_queued) {
  if (fd_ < 0) return Meaning::kNothing;
  Meaning meaning = names_queued ? ReadNames() : Meaning::kNothing;
  if (own_queued && meaning != Meaning::kOnPath)
    meaning = std::max(meaning, ReadOwn());
  // A directory gone from the one holding the end leaves the names before
  // it as they were.
  if (meaning == Meaning::kOnPath) {
    try {
      Rewatch();
    } catch (const std::bad_alloc&) {
      partial_ = true;
    }
  }
  return meaning;
}

// What was queued is dropped with the watches: the path is resolved afresh
// after that, as it is from then on.
void PathWatch::Rewatch() {
  for (const int wd : farthest_first_) inotify_rm_watch(fd_, wd);
  farthest_first_.clear();
  names_.clear();
  end_wd_ = -1;
  end_name_.clear();
  if (own_fd_ >= 0)
    fanotify_mark(own_fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  partial_ = false;
  Discard(fd_);
  if (own_fd_ >= 0) Discard(own_fd_);
  Resolve();
}

// Resolves the path one name at a time as the kernel does, links followed,
// each directory watched before a name is looked up in it and each link
// watched for in its directory before it is read: what changes once a step
// is taken is heard, and what changed before it is what the step sees. What
// the path leads to is the caller's to watch.
void PathWatch::Resolve() {
  std::vector<std::string> names;
  PushNames(path_, names);
  std::string at(path_.starts_with('/') ? "/" : ".");
  WatchLookedUpIn(at);
  for (int detours = 0; !names.empty();) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == "..") {
      at = Parent(at);
      if (!names.empty()) WatchLookedUpIn(at);
      end_name_.clear();
      continue;
    }
    const std::string next = Join(at, name);
    const bool end = names.empty();
    if (end ? IsDirectory(next) : GoInto(at, name, next)) {
      end_name_ = name;
      if (end) break;
      at = next;
      continue;
    }
    // A link, or a name that leads nowhere now but may later.
    WatchName(at, name, kNameComesOrGoes);
    struct stat info {};
    if (lstat(next.c_str(), &info) != 0 || ++detours > kMostLinks) break;
    if (S_ISDIR(info.st_mode)) {
      names.push_back(name);  // came since it was looked up: again
    } else if (S_ISLNK(info.st_mode)) {
      // Its owner decides whether it may be followed in a sticky directory.
      if (!Mark(next, 0, kOwnChanges).ok()) WatchName(at, name, IN_ATTRIB);
      const std::string target = ReadLink(next);
      if (target.empty()) break;
      if (target.starts_with('/')) {
        at.assign(1, '/');
        WatchLookedUpIn(at);
        end_name_.clear();
      }
      PushNames(target, names);
    } else {
      break;
    }
  }
  WatchEndGoing();
}

// Watches the directory holding the end for a directory going from it,
// which may be the end.
void PathWatch::WatchEndGoing() {
  const std::string holding = path_ + "/..";
  const unsigned ignored =
      FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY | FAN_MARK_ONLYDIR;
  if (Mark(holding, ignored, kFilesGo).ok() &&
      Mark(holding, FAN_MARK_ONLYDIR, kDirectoryGoes).ok())
    return;
  end_wd_ = AddWatch(holding, IN_DELETE).value;
}

// Watches the directory `next`, the name `name` in `at`, and returns true
// when the path goes on in it. One that cannot be watched itself, as it may
// be searched but not read or for lack of slots, is passed over; its
// directory is then watched for it instead.
bool PathWatch::GoInto(const std::string& at, const std::string& name,
                       const std::string& next) {
  const SystemResult watched = WatchLookedUpIn(next);
  if (watched.ok()) return true;
  if (watched.error == ENOTDIR || watched.error == ENOENT) return false;
  WatchName(at, name, kNameComesOrGoes | IN_ATTRIB);
  return IsDirectory(next);
}

// Watches `directory` for what it does to itself. Returns why, when it
// cannot be watched.
SystemResult PathWatch::WatchLookedUpIn(const std::string& directory) {
  const SystemResult marked = Mark(directory, FAN_MARK_ONLYDIR, kOwnChanges);
  // No directory there, or one not readable: inotify would say the same.
  if (marked.ok() || marked.error == ENOTDIR || marked.error == ENOENT ||
      marked.error == EACCES)
    return marked;
  // No fanotify, or a file system that gives out no file handles.
  return AddWatch(directory, kLookedUpIn);
}

// Adds `events` to the fanotify mark on `path` itself, never a link's
// target, with the fanotify_mark `flags` given. Returns why, when it
// cannot: ENOSYS without fanotify.
SystemResult PathWatch::Mark(const std::string& path, unsigned flags,
                             std::uint64_t events) const {
  if (own_fd_ < 0) return Failure(ENOSYS);
  return ResultOf(fanotify_mark(own_fd_,
                                FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW | flags,
                                events, AT_FDCWD, path.c_str()));
}

// Returns the watch descriptor of `directory`, which is then nearer the end
// of the path than any other; or why it cannot be watched. Short of slots,
// the watches farthest from the end give theirs up.
SystemResult PathWatch::AddWatch(const std::string& directory,
                                 std::uint32_t mask) {
  for (;;) {
    const SystemResult watch = ResultOf(
        inotify_add_watch(fd_, directory.c_str(), mask | kWatchOptions));
    if (watch.ok()) {
      names_.try_emplace(watch.value);
      std::erase(farthest_first_, watch.value);
      farthest_first_.push_back(watch.value);
      return watch;
    }
    if (watch.error != ENOSPC) return watch;
    partial_ = true;
    if (!GiveUpOne()) return watch;
  }
}

void PathWatch::WatchName(const std::string& directory, const std::string& name,
                          std::uint32_t mask) {
  const SystemResult watch = AddWatch(directory, mask);
  if (watch.ok()) names_[watch.value].insert(name);
}

bool PathWatch::GiveUpOne() {
  bool given = false;
  while (!given && !farthest_first_.empty()) {
    const int wd = farthest_first_.front();
    Unlist(wd);
    given = inotify_rm_watch(fd_, wd) == 0;
  }
  partial_ = partial_ || given;
  return given;
}

void PathWatch::Unlist(int wd) {
  names_.erase(wd);
  std::erase(farthest_first_, wd);
  if (wd == end_wd_) end_wd_ = -1;
}

// Returns what the events of the inotify queue say, as soon as one of them
// concerns the path itself, or the queue cannot be read; the rest is left
// to be dropped with the watches. An event about another name costs its
// reading and nothing more.
PathWatch::Meaning PathWatch::ReadNames() {
  Meaning meaning = Meaning::kNothing;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return meaning;
    if (got <= 0) return Meaning::kOnPath;
    for (ssize_t at = 0; at < got;) {
      const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
      meaning = std::max(meaning, Concerns(event));
      if (meaning == Meaning::kOnPath) return meaning;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    if (sizeof buffer - static_cast<std::size_t>(got) >= kLongestEvent)
      return meaning;
  }
}

// Every fanotify mark is on the path itself, or on the directory holding
// the end for directories going.
PathWatch::Meaning PathWatch::ReadOwn() const {
  if (own_fd_ < 0) return Meaning::kNothing;
  Meaning meaning = Meaning::kNothing;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    const ssize_t got = read(own_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return meaning;
    if (got <= 0) return Meaning::kOnPath;
    for (ssize_t at = 0; at < got;) {
      const auto& event =
          *reinterpret_cast<const fanotify_event_metadata*>(buffer + at);
      if (event.event_len < FAN_EVENT_METADATA_LEN) return Meaning::kOnPath;
      // Permissions or an owner changed (a `touch` of /tmp, say) can leave
      // the path leading nowhere, never elsewhere: a look at where it leads
      // tells, and its watches stay as they are.
      if ((event.mask & ~(kDirectoryGoes | FAN_ATTRIB)) != 0)
        return Meaning::kOnPath;
      // Another directory than the end, as far as its name tells.
      const std::string_view name = NameIn(event);
      if ((event.mask & FAN_ATTRIB) != 0 || name.empty() || end_name_.empty() ||
          name == end_name_)
        meaning = Meaning::kLookAgain;
      at += static_cast<ssize_t>(event.event_len);
    }
    if (sizeof buffer - static_cast<std::size_t>(got) >= kLongestOwnEvent)
      return meaning;
  }
}

PathWatch::Meaning PathWatch::Concerns(const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) return Meaning::kOnPath;
  const auto found = names_.find(event.wd);
  if (found == names_.end()) return Meaning::kNothing;  // a watch given up
  // The directory went, or what it was on was unmounted.
  if ((event.mask & IN_IGNORED) != 0) {
    Unlist(event.wd);
    return Meaning::kOnPath;
  }
  const char* name = event.len > 0 ? event.name : "";
  if (*name == '\0') {
    return (event.mask & (kLookedUpIn | IN_UNMOUNT)) != 0 ? Meaning::kOnPath
                                                          : Meaning::kNothing;
  }
  if (found->second.contains(name)) return Meaning::kOnPath;
  const bool end_going =
      event.wd == end_wd_ &&
      (event.mask & (IN_DELETE | IN_ISDIR)) == (IN_DELETE | IN_ISDIR) &&
      (end_name_.empty() || end_name_ == name);
  return end_going ? Meaning::kLookAgain : Meaning::kNothing;
}

}  // namespace reapit
