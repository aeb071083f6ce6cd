/*
 * Makes a test process the root of a user namespace of its own, with a private mount namespace
 * when CLONE_NEWNS is given, and probes in a forked child whether that is allowed, so the caller
 * itself never moves.
 */
#include "tests/own_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace reapit {

namespace {

bool WriteFile(const char* file, const std::string& text) {
  const int fd = open(file, O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && write(fd, text.data(), text.size()) ==
                                   static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return done;
}

}  // namespace

bool EnterOwnNamespace(int flags) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | flags) != 0) return false;
  // Setgroups is denied before gid_map is written; both maps give root inside the namespace the
  // ids read before unshare.
  return WriteFile("/proc/self/setgroups", "deny") &&
         WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         ((flags & CLONE_NEWNS) == 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
}

bool MayEnterOwnNamespace(int flags) {
  const pid_t probe = fork();
  if (probe == 0) std::_Exit(EnterOwnNamespace(flags) ? 0 : 1);
  int probed = -1;
  return probe > 0 && waitpid(probe, &probed, 0) == probe &&
         WIFEXITED(probed) && WEXITSTATUS(probed) == 0;
}

}  // namespace reapit
