// The identity of the root (device, inode, mount), to tell whether it moved.
#ifndef REAPIT_ENGINE_LINUX_WATCH_ROOT_IDENTITY_H_
#define REAPIT_ENGINE_LINUX_WATCH_ROOT_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace reapit {

// What a watched tree's root is: the directory, and the mount it is reached
// through, since the same directory reached through another mount shows
// another tree.
struct RootIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;  // 0 where the system does not tell
  bool operator==(const RootIdentity&) const = default;
};

// Returns what the open directory `fd` is; nullopt when it has been removed,
// though some process may still work in it.
std::optional<RootIdentity> IdentityOf(int fd);

// Returns what `path` leads to now; nullopt when it names no directory, or
// one removed.
std::optional<RootIdentity> IdentityOf(const std::string& path);

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_ROOT_IDENTITY_H_
