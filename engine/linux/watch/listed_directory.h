// Opening a directory found in its parent's listing without looking at it:
// where the listing can be trusted for its inode and the open stays on the
// parent's mount, what the directory is is known from the parent.
#ifndef REAPIT_ENGINE_LINUX_WATCH_LISTED_DIRECTORY_H_
#define REAPIT_ENGINE_LINUX_WATCH_LISTED_DIRECTORY_H_

#include "engine/linux/watch/system_result.h"

namespace reapit {

// Returns whether listings of the file system open as `fd` report each
// directory's own inode, as a look at it would, on the device of its
// mount: the local file systems known to. Not one that gives parts of
// itself devices of their own without a mount (btrfs subvolumes), nor one
// that merges the listings of others (overlayfs).
bool ListingTellsInode(int fd);

// Opens the directory `name` in the directory `parent_fd` for reading, as
// openat with O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC would; but
// fails with EXDEV where `name` is a mount point, and with ENOSYS where the
// system cannot tell (before Linux 5.6, or where a sandbox forbids it).
SystemResult OpenOnParentsMount(int parent_fd, const char* name);

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_LISTED_DIRECTORY_H_
