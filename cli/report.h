// The closing report of a run: "Gave up without deleting:" and the paths left.
#ifndef REAPIT_CLI_REPORT_H_
#define REAPIT_CLI_REPORT_H_

#include <cstdio>

#include "engine/delete_loop.h"

namespace reapit {

// Prints the paths given up on to `out`, under a heading; prints nothing at
// all when `pending` is empty.
void PrintReport(const PendingSet& pending, std::FILE* out);

// Prints, as PrintReport would, every path joined from `directory`,
// `separator` and one of the names in [first, last), without allocating:
// the names are sorted in place, in the byte order of the paths they make.
void PrintAllGivenUp(const char* directory, char separator, char** first,
                     char** last, std::FILE* out);

}  // namespace reapit

#endif  // REAPIT_CLI_REPORT_H_
