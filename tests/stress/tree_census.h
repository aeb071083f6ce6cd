#ifndef REAPIT_TESTS_STRESS_TREE_CENSUS_H_
#define REAPIT_TESTS_STRESS_TREE_CENSUS_H_

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace reapit::stress {

// A directory as inotify's fdinfo and stat both name it.
struct Inode {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Inode&) const = default;
  bool operator<(const Inode& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// One place of the tree that holds a directory: a name reached from the
// root. One directory may be at several places, through bind mounts.
struct Place {
  std::string path;
  Inode inode;
  mode_t mode = 0;         // the permissions that bind the watch's user
  bool watchable = false;  // readable, not removed, and reached through
                           // directories that are readable and searchable
};

// The directories of a tree as they are now, walked from its root by a
// walker that permissions do not stop, judged by the permissions that bind
// a user who owns every file (so that flapping them means something).
struct TreeCensus {
  // Every directory reached by names, whatever the permissions, with a
  // path to each: what a watch may be on.
  std::map<Inode, std::string> reachable;
  // Those the watch's user can reach and list: what must be watched.
  std::map<Inode, std::string> watchable;
  std::vector<Place> places;  // in the order walked, root first
  bool complete = true;       // false when some directory could not be read
};

// Walks the tree at `root`.
TreeCensus TakeCensus(const std::string& root);

// Returns what each inotify instance of the process `pid` watches, by the
// instance's descriptor, as its fdinfo lists it.
std::map<int, std::set<Inode>> InotifyWatches(pid_t pid);

// Returns how many descriptors the process `pid` has open; -1 when /proc
// does not tell.
int OpenDescriptors(pid_t pid);

}  // namespace reapit::stress

#endif  // REAPIT_TESTS_STRESS_TREE_CENSUS_H_
