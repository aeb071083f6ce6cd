#ifndef REAPIT_ENGINE_LINUX_WATCH_PATH_WATCH_H_
#define REAPIT_ENGINE_LINUX_WATCH_PATH_WATCH_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

struct inotify_event;

namespace reapit {

// Watches what tells when a path, as typed, may come to lead elsewhere or to
// something else: each directory that it is resolved through, for being
// moved, deleted or having its permissions changed; the directory holding
// each link on it, for that link; and the directory holding what it leads to,
// for names gone or come, since the path may end in "." or "..". What the
// path leads to is the caller's to look at and compare.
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

  // Takes in all that descriptor() has to tell. Returns true when the path
  // may now lead elsewhere or to something else; it is then watched through
  // the names that it leads through now.
  bool Changed();

  // Stops watching the directory farthest from the end of the path, so that
  // another watch can have its slot; errno is left as it was. Returns false
  // when none is left.
  bool GiveUpOne();

  // Returns true when, since the last Arm, a watch was given up or could not
  // be set up for lack of slots: arming again may take them back.
  bool partial() const { return partial_; }

 private:
  // What a queued event says, least first.
  enum class Heard {
    kNothing,
    kNearEnd,  // a name went from or came to the directory holding the end
    kOnPath    // a directory or link on the path changed, or events were lost
  };

  void Rewatch();
  void Resolve();
  bool GoInto(const std::string& at, const std::string& name,
              const std::string& next);
  int Watch(const std::string& directory, std::uint32_t mask);
  void WatchName(const std::string& directory, const std::string& name);
  void Forget(int wd);
  Heard Drain();
  Heard Take(const inotify_event& event);

  int fd_ = -1;
  std::string path_;
  // Every directory watched, by watch descriptor, with the names on the path
  // that it holds: links, and names that led nowhere when looked up.
  std::unordered_map<int, std::set<std::string, std::less<>>> names_;
  // The directory holding what the path leads to.
  int end_wd_ = -1;
  // Watch descriptors in the order that the path reaches them.
  std::deque<int> farthest_first_;
  bool partial_ = false;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_PATH_WATCH_H_
