// The mount table (/proc/self/mountinfo): the mounts that touch a root.
#ifndef REAPIT_ENGINE_LINUX_WATCH_MOUNT_TABLE_H_
#define REAPIT_ENGINE_LINUX_WATCH_MOUNT_TABLE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace reapit {

// What a line of /proc/self/mountinfo says of one mount: its id, the id of
// the mount it is on, the directory of its file system that it shows (not
// "/" for a bind mount) and where it is mounted.
struct MountEntry {
  std::uint64_t id = 0, parent = 0;
  std::string root, mount_point;
};

// Returns what the line `line` of the mount table says, names unescaped;
// nullopt when it is not a line of that table.
std::optional<MountEntry> ParseMountInfoLine(std::string_view line);

// Returns the field `field` of the mount table as the name it stands for:
// the kernel writes a space, tab, line feed or backslash as \ and three
// octal digits; anything else stands for itself.
std::string UnescapeMountField(std::string_view field);

// Returns true when the directory `a` is `b`, above it or below it; both
// are absolute paths, "/" is above every other.
bool OnSameBranch(std::string_view a, std::string_view b);

// Returns the lines of the mount table `table` whose mount point is the
// directory `real_dir`, above it or below it, in order, each ended by a line
// feed: what a tree at `real_dir` depends on. A line that cannot be read is
// kept, so that a change to it counts.
std::string MountsTouching(std::string_view table, std::string_view real_dir);

// Returns true when each mount of `crossed`, an id and the path below
// `real_dir` where a tree there crosses into it, is in the mount table
// `table`, mounted exactly there; one with an empty path anywhere at the
// directory `real_dir`, above it or below it. A mount that a rename took
// elsewhere and another move brought back to its old path leaves the
// table's line as it was: only where the tree crosses into it tells.
bool AllCrossedInPlace(
    std::string_view table, std::string_view real_dir,
    std::span<const std::pair<std::uint64_t, std::string>> crossed);

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_MOUNT_TABLE_H_
