#ifndef REAPIT_ENGINE_ROOT_PATH_WATCH_H_
#define REAPIT_ENGINE_ROOT_PATH_WATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

namespace reapit {

// Watches what tells when the path of a watched tree's root, as typed, may
// stop naming the directory that the tree's watches are on: the directories
// and links that the path is resolved through; the directory holding the
// root, since the root's own watch says nothing when it is deleted while
// some process still works in it; and the mount table, which changes what
// the tree holds without an event in it.
class RootPathWatch {
 public:
  RootPathWatch();
  RootPathWatch(const RootPathWatch&) = delete;
  RootPathWatch& operator=(const RootPathWatch&) = delete;
  ~RootPathWatch();

  // Watches the path `root`, which named the directory `device`/`inode` a
  // moment ago, in place of whatever was watched before. Returns false when
  // it names no directory now, or one that has been removed. Each watch is
  // only a safeguard: one that cannot be set up is passed over.
  bool Arm(const std::string& root, dev_t device, ino_t inode);

  // Returns a descriptor that becomes readable when the root's path or the
  // mount table may have changed; -1 when nothing is watched.
  int descriptor() const { return poll_fd_; }

  // Takes in what descriptor() has to tell. Returns true, until the next Arm,
  // once the tree must be walked afresh: the root's path no longer names the
  // directory given to Arm, that directory was removed, or the mount table
  // changed.
  bool Lost();

  // Stops watching the directory farthest above the root, so that the tree's
  // own watches can have its slot; errno is left as it was. Returns false
  // when none is left.
  bool GiveUpOne();

 private:
  // What a queued event says, least first.
  enum class Heard {
    kNothing,
    kNearRoot,   // a name went from or came to the root's directory
    kOnPath,     // a directory or link on the path changed
    kUnreadable  // events were lost, or the queue cannot be read
  };

  void Close();
  void WatchPath();
  void Remember(int wd);
  Heard Drain();
  Heard Classify(std::uint32_t mask, int wd, const char* name) const;
  bool MountsChanged();
  static std::string MountsAbout(const std::string& table,
                                 const std::string& real_root);
  bool SameRoot() const;

  int poll_fd_ = -1;         // epoll over the two below
  int inotify_fd_ = -1;      // the path's directories
  int mounts_wake_ = -1;     // the mount table, as seen through poll_fd_
  int mounts_seen_ = -1;     // the mount table, as seen by Lost alone
  std::string mounts_;       // what the table held when Lost last looked
  std::uint64_t mount_ = 0;  // what the root was reached through when armed
  bool lost_ = false;
  std::string root_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Every directory watched, by watch descriptor, with the names of the
  // links on the path that it holds.
  std::unordered_map<int, std::set<std::string, std::less<>>> names_;
  // The directory holding the root, where a name going or coming may be the
  // root's whatever it is called: the path may end in "." or "..".
  int parent_wd_ = -1;
  std::deque<int> farthest_first_;
};

}  // namespace reapit

#endif  // REAPIT_ENGINE_ROOT_PATH_WATCH_H_
