// The stress test's entry: runs the tests with glibc's per-thread cache of
// freed blocks turned off, so that the heap each tool process reports is
// what it holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// mallinfo2 counts a block freed into the per-thread cache as in use: the
// cache keeps up to seven of each size, and a long run, freeing names of
// many lengths, fills more of its sizes as it goes, tens of KiB that the
// watch does not hold. The cache is set when a process starts, so the test
// starts itself again without it.
constexpr char kNoThreadCache[] = "glibc.malloc.tcache_count=0";

void RestartWithoutThreadCache(char** argv) {
  const char* const tunables = std::getenv("GLIBC_TUNABLES");
  std::string wanted = tunables == nullptr ? "" : tunables;
  if (wanted.find(kNoThreadCache) != std::string::npos) return;
  wanted += wanted.empty() ? kNoThreadCache : std::string(":") + kNoThreadCache;
  if (setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not restarted: the heap check may then fail for what the cache keeps.
}

}  // namespace

int main(int argc, char** argv) {
  RestartWithoutThreadCache(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
