// Helpers shared by the tests of the Linux watch.
#include "tests/linux_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace reapit {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Exit status a child uses to report a skip; the parent in RunInChild turns it into GTEST_SKIP
// instead of a failure.
constexpr int kSkipped = 77;

// After fork each process has its own copy, so only the child's copy, set by SkipInChild from
// within body, decides its exit status.
bool skipped_in_child = false;

// True only when the whole text goes out in a single write; a short write counts as a failure, and
// the descriptor is closed either way.
bool WriteFile(const char* file, const std::string& text) {
  const int fd = open(file, O_WRONLY | O_CLOEXEC);
  const bool done = fd >= 0 && write(fd, text.data(), text.size()) ==
                                   static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return done;
}

}  // namespace

fs::path MakeTempDirectory(const std::string& prefix) {
  std::random_device random;
  // The temporary folder is made canonical, so no link lies on the returned path.
  const fs::path temp = fs::canonical(fs::temp_directory_path());
  fs::path made;
  // create_directory returns false when the name already exists, so the loop draws another random
  // suffix until it makes a new directory.
  do {
    made = temp / (prefix + std::to_string(random()));
  } while (!fs::create_directory(made));
  return made;
}

bool Exchange(const fs::path& a, const fs::path& b) {
  // With RENAME_EXCHANGE both names must already exist; neither is ever missing while they swap.
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) ==
         0;
}

bool EnterOwnNamespace(int flags) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | flags) != 0) return false;
  // Setgroups is denied before gid_map is written, as the kernel demands of a writer without
  // privilege; the ids read before unshare become root inside; the recursive MS_PRIVATE keeps
  // later mounts from propagating out.
  return WriteFile("/proc/self/setgroups", "deny") &&
         WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         ((flags & CLONE_NEWNS) == 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
}

bool MayEnterOwnNamespace(int flags) {
  const pid_t probe = fork();
  // Only the forked probe tries the entry, leaving this process where it was; _Exit skips the test
  // framework's exit handlers.
  if (probe == 0) std::_Exit(EnterOwnNamespace(flags) ? 0 : 1);
  int probed = -1;
  return probe > 0 && waitpid(probe, &probed, 0) == probe &&
         WIFEXITED(probed) && WEXITSTATUS(probed) == 0;
}

void RunInChild(ChildAs as, const std::function<void()>& body,
                unsigned bound_seconds) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGALRM's default action ends the child, which the parent then sees through WIFSIGNALED.
    alarm(bound_seconds);
    if (as == ChildAs::kOwnNamespace && !EnterOwnNamespace(CLONE_NEWNS))
      std::_Exit(kSkipped);
    // Only root drops to kNobody; any other user runs the body as itself. Groups, then gid, then
    // uid: once the uid is dropped, the other two calls would be refused.
    if (as == ChildAs::kOtherUser && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
         setuid(kNobody) != 0))
      std::_Exit(kSkipped);
    body();
    // _Exit does not flush stdio, so buffered output would be lost.
    std::fflush(stdout);
    std::_Exit(skipped_in_child                ? kSkipped
               : ::testing::Test::HasFailure() ? 1
                                               : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status))
      << "the child ended by signal " << WTERMSIG(status)
      << " (SIGALRM: it ran past " << bound_seconds << " s)";
  if (WEXITSTATUS(status) == kSkipped)
    GTEST_SKIP() << "refused here: a namespace of its own, or another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are above";
}

void SkipInChild() { skipped_in_child = true; }

}  // namespace reapit
