// The closing report: what is left undeleted, one path a line.
#include "cli/report.h"

#include <algorithm>
#include <cstring>

namespace reapit {

namespace {

constexpr char kHeading[] = "Gave up without deleting:\n";

}  // namespace

void PrintReport(const PendingSet& pending, std::FILE* out) {
  if (pending.empty()) return;
  std::fputs(kHeading, out);
  for (const std::string& path : pending)
    std::fprintf(out, "\t%s\n", path.c_str());
}

void PrintAllGivenUp(const char* directory, char separator, char** first,
                     char** last, std::FILE* out) {
  if (first == last) return;
  // Every path starts with the same directory and separator, so the paths
  // sort as their names do; strcmp compares bytes as unsigned char, as the
  // pending set does. std::sort works in place.
  std::sort(first, last,
            [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
  std::fputs(kHeading, out);
  for (char** name = first; name != last; ++name) {
    if (name != first && std::strcmp(name[-1], *name) == 0) continue;
    std::fprintf(out, "\t%s%c%s\n", directory, separator, *name);
  }
}

}  // namespace reapit
