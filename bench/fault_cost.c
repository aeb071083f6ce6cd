/* What this machine charges for memory touched for the first time: the
 * microseconds a 4 KiB page of fresh anonymous memory costs to write, in
 * pages of its own and inside huge pages asked for with MADV_HUGEPAGE (the
 * first time, and again once the kernel has them at hand). On a virtual
 * machine a fault can cost as much as a directory's system calls, which is
 * why the memory a walk keeps shows in its time.
 * Usage: fault_cost [MEBIBYTES] (16 by default) */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

enum { kPage = 4096, kHuge = 2 << 20 };

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* Returns the microseconds a page of `size` fresh bytes took to write. */
static double touch(size_t size, int huge) {
  char *block = mmap(NULL, size + kHuge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  char *start =
      (char *)(((uintptr_t)block + kHuge - 1) & ~(uintptr_t)(kHuge - 1));
  if (huge && madvise(start, size, MADV_HUGEPAGE) != 0) return -1;
  double began = now_us();
  for (size_t at = 0; at < size; at += kPage) start[at] = 1;
  double took = now_us() - began;
  munmap(block, size + kHuge);
  return took / (double)(size / kPage);
}

int main(int argc, char **argv) {
  size_t size = (size_t)(argc > 1 ? atoi(argv[1]) : 16) << 20;
  if (size == 0) {
    fputs("usage: fault_cost [MEBIBYTES]\n", stderr);
    return 2;
  }
  double plain = touch(size, 0), huge = touch(size, 1), again = touch(size, 1);
  printf("a fresh 4 KiB page written: %.2f us", plain);
  if (huge < 0)
    puts("; no huge pages to be had");
  else
    printf("; in huge pages %.2f us, then %.2f us\n", huge, again);
  return 0;
}
