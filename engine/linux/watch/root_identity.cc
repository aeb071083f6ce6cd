// What the root is: its device, inode and mount.
#include "engine/linux/watch/root_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace reapit {

namespace {

// Returns nullopt when statx fails, when what it reaches is no directory, or when its link count
// is 0, as for a removed directory still held open.
std::optional<RootIdentity> Identity(int at, const char* path, int flags) {
  struct statx info {};
  if (statx(at, path, flags,
            STATX_TYPE | STATX_INO | STATX_NLINK | STATX_MNT_ID, &info) != 0 ||
      !S_ISDIR(info.stx_mode) || info.stx_nlink == 0)
    return std::nullopt;
  RootIdentity identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  // The mount stays 0 unless the kernel reports STATX_MNT_ID in the mask.
  if ((info.stx_mask & STATX_MNT_ID) != 0) identity.mount = info.stx_mnt_id;
  return identity;
}

}  // namespace

std::optional<RootIdentity> IdentityOf(int fd) {
  // An empty path with AT_EMPTY_PATH makes statx describe `fd` itself.
  return Identity(fd, "", AT_EMPTY_PATH);
}

std::optional<RootIdentity> IdentityOf(const std::string& path) {
  return Identity(AT_FDCWD, path.c_str(), 0);
}

}  // namespace reapit
