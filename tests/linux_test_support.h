// Helpers shared by the tests of the Linux watch: a fresh temporary
// directory, two directories exchanged in one step, namespaces of a test's
// own, and a case run in a child process.
#ifndef REAPIT_TESTS_LINUX_TEST_SUPPORT_H_
#define REAPIT_TESTS_LINUX_TEST_SUPPORT_H_

#include <filesystem>
#include <functional>
#include <string>

namespace reapit {

// Returns a new empty directory in the temporary folder, named `prefix`
// and a random number, reached by a path without links, so that the path
// as typed is the one its directories are found by. The caller removes it.
std::filesystem::path MakeTempDirectory(const std::string& prefix);

// Swaps two directories in one step: each is moved to the other's name, and
// the kernel queues the second move's leaving after the first one's coming.
// Returns false when the system refuses.
bool Exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes this process the root of a user namespace of its own, and of a mount
// namespace of its own, private, when `flags` holds CLONE_NEWNS: there it may
// set its own inotify limits and mount without touching the machine's.
// Returns false where that is refused. For a forked child: a process with
// threads cannot enter a user namespace.
bool EnterOwnNamespace(int flags);

// Returns true when a child process may enter a namespace of its own as
// EnterOwnNamespace does.
bool MayEnterOwnNamespace(int flags);

// Who a case run in a child runs as: this user; another one, without
// root's privileges (root reads what any mode keeps others out of); or the
// root of a user and mount namespace of its own.
enum class ChildAs { kThisUser, kOtherUser, kOwnNamespace };

// Runs `body` in a child process, as `as` says; a body that calls
// SkipInChild, or a child that cannot become what `as` asks, is skipped.
// The child's failures are printed by the child and fail the test; a child
// that does not end within `bound_seconds` is killed and fails it too.
void RunInChild(ChildAs as, const std::function<void()>& body,
                unsigned bound_seconds = 60);

// In the child of RunInChild: marks the case skipped.
void SkipInChild();

}  // namespace reapit

#endif  // REAPIT_TESTS_LINUX_TEST_SUPPORT_H_
