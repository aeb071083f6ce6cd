#ifndef REAPIT_TESTS_STRESS_TREE_CHANGES_H_
#define REAPIT_TESTS_STRESS_TREE_CHANGES_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/stress/dice.h"

namespace reapit::stress {

// Random changes to a tree at `root` and to a directory `outside` beside
// it, one at a time: directories made, removed, moved within the tree and
// across its edge, exchanged, their permissions flapped, and, where the
// process may mount, tmpfs and bind mounts made and undone. Each is logged
// as the shell command that makes it, and whether the system refused it.
class TreeChanges {
 public:
  // `base` holds both, and paths are logged from it; `binds` is false to
  // leave bind mounts out; `verbose` prints each change as it is made.
  TreeChanges(std::string base, std::string root, std::string outside,
              Dice& dice, bool binds, bool verbose);

  // Makes one change, chosen among what the tree allows now; a mount or an
  // unmount only when `mounting`.
  void MakeOne(bool mounting);

  // Logs `what`, something done beside the changes.
  void Note(const std::string& what);

  // Starts the log of another batch.
  void NextBatch();

  // Returns the log of this batch, and of the one before.
  const std::vector<std::string>& batch() const { return batch_; }
  const std::vector<std::string>& previous() const { return previous_; }

  // Returns how many changes were made, and how many the system refused.
  std::int64_t made() const { return counts_[0]; }
  std::int64_t refused() const { return counts_[1]; }

  // Returns `path` as the log shows it: from `base`.
  std::string Show(const std::string& path) const;

  // Returns `mode` as chmod takes it.
  static std::string Octal(mode_t mode);

 private:
  std::string Name();
  mode_t Mode();
  void Did(const std::string& what, bool made);
  void PrivateDirectory();
  void Rename(const std::string& from, const std::string& to);
  void Exchange(const std::string& one, const std::string& other);

  std::string base_, root_, outside_;
  Dice& dice_;
  bool binds_;
  bool verbose_;
  std::array<std::int64_t, 2> counts_{};
  std::vector<std::string> batch_, previous_;
};

// Returns the mount points below `under`, as this process sees them, in the
// order they were mounted.
std::vector<std::string> MountPointsBelow(const std::string& under);

// Returns true when the directory at `path` is the root of a mount at one
// of `points`, however it is named: at a point, or, bound there, at its
// own place too.
bool IsMountRoot(const std::string& path,
                 const std::vector<std::string>& points);

}  // namespace reapit::stress

#endif  // REAPIT_TESTS_STRESS_TREE_CHANGES_H_
