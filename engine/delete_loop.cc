// The loop: delete what can be, wait for a change, until done or out of time.
#include "engine/delete_loop.h"

#include <iterator>

namespace reapit {

void DeleteAndWait(Platform& platform, const std::string& directory,
                   PendingSet& pending, WaitLimit limit) {
  const Tick start = platform.Now();
  for (;;) {
    // Armed before the pass, so that a change made during the pass or between
    // the pass and the wait, our own deletions included, ends that wait.
    const Watch watch = platform.Arm(directory);

    for (auto it = pending.begin(); it != pending.end();)
      it = platform.DeletePath(*it) ? pending.erase(it) : std::next(it);

    // Another cycle follows only a wait that something ended before the
    // limit; with nothing left, no time left or nothing to wait on, none.
    const Tick elapsed = platform.Now() - start;
    const bool woken =
        !pending.empty() && elapsed < limit && watch != kNoWatch &&
        platform.Wait(watch, limit - elapsed) == WaitResult::kWoken;
    // The watch of a cycle is closed before the next one is armed.
    if (watch != kNoWatch) platform.Close(watch);
    if (!woken) return;
  }
}

}  // namespace reapit
