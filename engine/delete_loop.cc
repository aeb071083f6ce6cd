// The loop: delete what can be, wait for a change, until done or out of time.
#include "engine/delete_loop.h"

#include <cstdint>
#include <iterator>

namespace reapit {

void DeleteAndWait(Platform& platform, const std::string& directory,
                   PendingSet& pending, WaitLimit limit) {
  // The time passed is summed from the ticks between two readings, each
  // far shorter than the counter's wrap: taken from the start in one
  // difference, it would read as almost none once a pass or a cut walk
  // took a run with the longest limit 2^32 ms past its start, and the run
  // would wait its whole limit again.
  std::uint64_t elapsed = 0;
  Tick last = platform.Now();
  const auto count_elapsed = [&platform, &elapsed, &last] {
    const Tick now = platform.Now();
    elapsed += static_cast<Tick>(now - last);
    last = now;
  };
  for (;;) {
    // Armed before the pass, so that a change made during the pass or between
    // the pass and the wait, our own deletions included, ends that wait. With
    // no time left no wait follows, so the last pass is made unarmed: a wait
    // that set its watch up may end past the limit, and bringing a watch up
    // to date then would only put that pass off further.
    const Watch watch =
        elapsed < limit
            ? platform.Arm(directory,
                           static_cast<std::uint32_t>(limit - elapsed))
            : kNoWatch;

    for (auto it = pending.begin(); it != pending.end();)
      it = platform.DeletePath(*it) ? pending.erase(it) : std::next(it);

    // Another cycle follows only a wait that something ended; with nothing
    // left, no time left or nothing to wait on, none.
    count_elapsed();
    const bool woken =
        !pending.empty() && elapsed < limit && watch != kNoWatch &&
        platform.Wait(watch, static_cast<std::uint32_t>(limit - elapsed)) ==
            WaitResult::kWoken;
    // The watch of a cycle is closed before the next one is armed.
    if (watch != kNoWatch) platform.Close(watch);
    if (!woken) return;
    count_elapsed();
  }
}

}  // namespace reapit
