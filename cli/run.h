// One run of the program, from its arguments to its report.
#ifndef REAPIT_CLI_RUN_H_
#define REAPIT_CLI_RUN_H_

#include <cstdio>

#include "engine/platform.h"

namespace reapit {

// Returns the exit status, always 0, of one whole run of the tool on `argv`:
// the usage text, or the deletions through `platform` and the report, printed
// to `out`. `separator` joins the directory and each file name. When memory
// runs out while the command line is read, nothing is deleted and the run
// ends as RunWithoutMemory does.
int Run(int argc, char** argv, Platform& platform, char separator,
        std::FILE* out);

// Returns the exit status, always 0, of a run that memory ran out for before
// anything was deleted: the usage text, or every path of `argv` reported as
// given up, printed to `out` without allocating. Reorders the file names of
// `argv` in place.
int RunWithoutMemory(int argc, char** argv, char separator, std::FILE* out);

}  // namespace reapit

#endif  // REAPIT_CLI_RUN_H_
