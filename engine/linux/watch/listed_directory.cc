// Opening a listed directory on its parent's mount: openat2 with
// RESOLVE_NO_XDEV, through syscall(2), as the C library may not wrap it.
#include "engine/linux/watch/listed_directory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace reapit {

bool ListingTellsInode(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  switch (info.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

SystemResult OpenOnParentsMount(int parent_fd, const char* name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV;
  const SystemResult opened = ResultOf(static_cast<int>(
      syscall(SYS_openat2, parent_fd, name, &how, sizeof how)));
  // A sandbox that does not know the call may refuse it as not permitted;
  // plain openat says whether the directory itself is.
  if (!opened.ok() && opened.error == EPERM) return Failure(ENOSYS);
  return opened;
}

}  // namespace reapit
