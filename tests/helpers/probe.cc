// Tells whether this host runs the 32-bit build as Windows would: it prints a
// known line, then touches memory that is not there, and ends with a known
// status from its handler of that access violation. A loader that cannot run
// 32-bit code prints nothing; an emulator that loses the kind of a fault
// (reporting an illegal instruction instead) ends with another status.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI OnFault(EXCEPTION_POINTERS* fault) {
  const DWORD code = fault->ExceptionRecord->ExceptionCode;
  std::printf("fault %08lx\n", static_cast<unsigned long>(code));
  std::fflush(stdout);
  ExitProcess(code == EXCEPTION_ACCESS_VIOLATION ? 42 : 43);
}

}  // namespace

int main() {
  std::puts("reapit probe: 32-bit code runs");
  std::fflush(stdout);
  SetUnhandledExceptionFilter(OnFault);
  // Read through a volatile pointer, so that the compiler cannot see the
  // null address and put a trap instruction in place of the access.
  int* volatile nowhere = nullptr;
  return *nowhere;
}
