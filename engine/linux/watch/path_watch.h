// The watch of the path to the root, by fanotify marks and inotify watches.
#ifndef REAPIT_ENGINE_LINUX_WATCH_PATH_WATCH_H_
#define REAPIT_ENGINE_LINUX_WATCH_PATH_WATCH_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "engine/linux/watch/system_result.h"

struct inotify_event;

namespace reapit {

// Watches what tells when a path, as typed, may come to lead elsewhere or to
// something else: each directory that it is resolved through, for being
// moved, deleted or having its permissions changed; each link on it, by its
// name in the directory holding it; and the directory holding what it leads
// to, for a directory going from it, since what the path leads to tells
// nothing of being removed while some process works in it. What the path
// leads to is the caller's to watch, look at and compare.
//
// Nothing beside the path is listened to where the system allows it
// (fanotify to any user since Linux 5.13, masks of events ignored since
// 6.0): a directory's own changes are heard through a fanotify mark on it
// alone, which, unlike an inotify watch, tells nothing of the names in it,
// and of the directory holding the end only directories going are told, so
// that a busy directory on the path or beside its end wakes nobody. Names
// are listened to, by inotify, only in the directories that hold a link on
// the path or a name that leads nowhere yet: the kernel then wakes the
// caller for every name coming or going there, and reading the queue finds
// nothing. Without fanotify, inotify does it all, and wakes the caller for
// the attributes of the names beside the path and for names deleted beside
// its end.
class PathWatch {
 public:
  PathWatch() = default;
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;
  ~PathWatch();

  // Watches the path `path` in place of whatever was watched before. Returns
  // false when nothing can be watched at all: no inotify instance, or no
  // memory.
  bool Arm(const std::string& path);

  // Returns the inotify descriptor, readable once something was heard, the
  // same from one Arm to the next; -1 before the first Arm.
  int descriptor() const { return fd_; }

  // Returns the fanotify descriptor, readable once a directory or link on
  // the path changed itself, the same from one Arm to the next; -1 before
  // the first Arm, or where the user may have no fanotify (before Linux
  // 5.13): inotify then tells of those too, and of the attributes of every
  // name beside them.
  int own_descriptor() const { return own_fd_; }

  // Takes in all that descriptor() and own_descriptor() have to tell.
  // Returns true when the path may now lead elsewhere or to something else;
  // it is then watched through the names that it leads through now.
  bool Changed() { return Changed(true, true); }

  // The same, reading only descriptor() when `names_queued`, and only
  // own_descriptor() when `own_queued`: those that a poll found readable.
  bool Changed(bool names_queued, bool own_queued);

  // Takes back the slots given up, if any, so that the path is watched
  // whole through the names that it leads through now; what is queued is
  // left for the caller's next poll. Returns false when nothing can be
  // watched at all: no inotify instance, or no memory.
  bool Rearm();

  // Stops watching the directory farthest from the end of the path, so that
  // another watch can have its slot. Returns false when none is left.
  bool GiveUpOne();

  // Returns true when, since the last Arm, a watch was given up or could not
  // be set up for lack of slots: arming again may take them back.
  bool partial() const { return partial_; }

 private:
  // What queued events say, least first.
  enum class Meaning {
    kNothing,
    kLookAgain,  // where the path leads may have changed, its watches have
                 // not: a directory went from the one holding the end, or
                 // one on the path changed its permissions or owner
    kOnPath      // a directory or link on the path moved or went, or events
                 // were lost
  };

  Meaning TakeIn(bool names_queued, bool own_queued);
  void Rewatch();
  void Resolve();
  bool GoInto(const std::string& at, const std::string& name,
              const std::string& next);
  SystemResult WatchLookedUpIn(const std::string& directory);
  void WatchEndGoing();
  SystemResult Mark(const std::string& path, unsigned flags,
                    std::uint64_t events) const;
  SystemResult AddWatch(const std::string& directory, std::uint32_t mask);
  void WatchName(const std::string& directory, const std::string& name,
                 std::uint32_t mask);
  void Unlist(int wd);
  Meaning ReadNames();
  Meaning ReadOwn() const;
  Meaning Concerns(const inotify_event& event);

  int fd_ = -1;
  int own_fd_ = -1;
  std::string path_;
  // Every directory watched by inotify, by watch descriptor, with the names
  // on the path that it holds: links, and names that led nowhere when
  // looked up.
  std::unordered_map<int, std::set<std::string, std::less<>>> names_;
  // The directory holding the end, where inotify watches it, and the end's
  // name there; empty where the path ends in "." or "..".
  int end_wd_ = -1;
  std::string end_name_;
  // Watch descriptors in the order that the path reaches them.
  std::deque<int> farthest_first_;
  bool partial_ = false;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_PATH_WATCH_H_
