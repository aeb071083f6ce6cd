// Memory about to be written whole, made resident in one call.
#ifndef REAPIT_ENGINE_LINUX_WATCH_RESIDENT_MEMORY_H_
#define REAPIT_ENGINE_LINUX_WATCH_RESIDENT_MEMORY_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace reapit {

// Makes the whole pages of the `size` bytes at `begin` resident, as writing
// them would, but in one call rather than a fault a page: on a virtual
// machine a fault can cost as much as opening a directory. Nothing where the
// system cannot (before Linux 5.14): the writes fault them in as usual.
inline void MakeResident(void* begin, std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char* const start = static_cast<char*>(begin);
  const std::size_t skip =
      (page - reinterpret_cast<std::uintptr_t>(start) % page) % page;
  if (size <= skip) return;
  const std::size_t whole = (size - skip) / page * page;
  if (whole > 0) madvise(start + skip, whole, MADV_POPULATE_WRITE);
}

}  // namespace reapit

#endif  // REAPIT_ENGINE_LINUX_WATCH_RESIDENT_MEMORY_H_
