// The loop that deletes the named files and waits for changes between passes.
#ifndef REAPIT_ENGINE_DELETE_LOOP_H_
#define REAPIT_ENGINE_DELETE_LOOP_H_

#include <cstdint>
#include <set>
#include <string>

#include "engine/platform.h"

namespace reapit {

// The full paths still to be deleted. std::string compares its bytes as
// unsigned char and puts a prefix before its extensions, so iteration runs in
// plain byte order: attempts and report lines never depend on argument order,
// and names that differ only in case stay two entries.
using PendingSet = std::set<std::string>;

// The whole time budget of a run in milliseconds, counted from its start.
using WaitLimit = std::uint32_t;

// Deletes what it can of `pending` now, then again after every change in the
// tree under `directory`, until the set is empty, `limit` milliseconds have
// passed, no watch can be armed, or a wait times out. On return `pending`
// holds exactly the paths given up on, and no watch is open.
void DeleteAndWait(Platform& platform, const std::string& directory,
                   PendingSet& pending, WaitLimit limit);

}  // namespace reapit

#endif  // REAPIT_ENGINE_DELETE_LOOP_H_
