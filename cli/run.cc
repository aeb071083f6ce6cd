// One run: the command line read, the loop run, the report printed.
#include "cli/run.h"

#include <new>
#include <optional>

#include "cli/command_line.h"
#include "cli/report.h"
#include "engine/delete_loop.h"

namespace reapit {

int Run(int argc, char** argv, Platform& platform, char separator,
        std::FILE* out) {
  std::optional<Request> request;
  try {
    // Only the reading of the command line falls back to RunWithoutMemory, because nothing has
    // been deleted yet and every name is still pending.
    request = ParseCommandLine(argc, argv, separator);
  } catch (const std::bad_alloc&) {
    return RunWithoutMemory(argc, argv, separator, out);
  }
  if (!request) {
    std::fputs(kUsage, out);
    return 0;
  }
  // DeleteAndWait erases each path it deletes from the set, so the report below lists only what
  // was left.
  DeleteAndWait(platform, request->directory, request->pending, request->limit);
  PrintReport(request->pending, out);
  return 0;
}

int RunWithoutMemory(int argc, char** argv, char separator, std::FILE* out) {
  if (!IsRequest(argc, argv)) {
    std::fputs(kUsage, out);
    return 0;
  }
  // The file names start at argv[3]; IsRequest guaranteed there is at least one.
  PrintAllGivenUp(argv[1], separator, argv + 3, argv + argc, out);
  return 0;
}

}  // namespace reapit
