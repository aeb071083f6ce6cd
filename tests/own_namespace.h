#ifndef REAPIT_TESTS_OWN_NAMESPACE_H_
#define REAPIT_TESTS_OWN_NAMESPACE_H_

namespace reapit {

// Makes this process the root of a user namespace of its own, and of a mount
// namespace of its own, private, when `flags` holds CLONE_NEWNS: there it may
// set its own inotify limits and mount without touching the machine's.
// Returns false where that is refused. For a forked child: a process with
// threads cannot enter a user namespace.
bool EnterOwnNamespace(int flags);

// Returns true when a child process may enter a namespace of its own as
// EnterOwnNamespace does.
bool MayEnterOwnNamespace(int flags);

}  // namespace reapit

#endif  // REAPIT_TESTS_OWN_NAMESPACE_H_
