/* The least any watcher can do to arm on a tree, as a floor for the depth
 * benchmark: open each directory with openat from its parent's descriptor,
 * list it with getdents64 and watch it through /proc/self/fd/N with one
 * inotify instance, holding at most 64 directory descriptors, so that no
 * step resolves a long path; then block on the instance until killed.
 * Built with -DKEPT_A_DIRECTORY=N, it also writes N bytes of fresh memory a
 * directory and keeps them, as a watcher that remembers the tree does: a
 * peer that tells the cost of that memory from the rest.
 * Usage: walk_floor ROOT [ignored...] (the rest, so that it runs where a
 * program given a limit and names would) */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kHeldMost = 64 };

#ifndef KEPT_A_DIRECTORY
#define KEPT_A_DIRECTORY 0
#endif

static const unsigned kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

/* A directory on the path being walked. */
struct frame {
  const char *name; /* in the parent's `names` */
  int fd;           /* -1 once given back */
  char *names;      /* its subdirectories, each ended by a NUL */
  size_t size, next;
};

static struct frame *stack;
static size_t depth, capacity;
/* Held are the root and the frames from `low` to the top of the stack: a
 * new frame gives back the shallowest one of those below it. */
static size_t held, low = 1;
static int inotify;

static void die(const char *what) {
  perror(what);
  exit(1);
}

static void give_back(size_t at) {
  close(stack[at].fd);
  stack[at].fd = -1;
  --held;
}

static void hold(size_t at, int fd) {
  stack[at].fd = fd;
  if (++held > kHeldMost) give_back(low++);
}

/* Returns the descriptor of the frame at the top, opened again by name from
 * the nearest held frame above it when it was given back. */
static int top_fd(void) {
  size_t at = depth - 1;
  if (stack[at].fd >= 0) return stack[at].fd;
  size_t from = at;
  while (stack[from - 1].fd < 0) --from;
  if (from - 1 == 0) low = 1;
  for (; from <= at; ++from) {
    int fd = openat(stack[from - 1].fd, stack[from].name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) die("openat");
    hold(from, fd);
  }
  return stack[at].fd;
}

static void keep_name(struct frame *frame, const char *name) {
  size_t length = strlen(name) + 1;
  frame->names = realloc(frame->names, frame->size + length);
  if (!frame->names) die("realloc");
  memcpy(frame->names + frame->size, name, length);
  frame->size += length;
}

/* Watches the directory open at `fd` and pushes it, with its listing. */
static void enter(const char *name, int fd) {
#if KEPT_A_DIRECTORY > 0
  char *kept = malloc(KEPT_A_DIRECTORY);
  if (!kept) die("malloc");
  memset(kept, 1, KEPT_A_DIRECTORY);
#endif
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (inotify_add_watch(inotify, path, kChanges) < 0) die("inotify_add_watch");
  if (depth == capacity) {
    capacity = capacity ? 2 * capacity : 256;
    stack = realloc(stack, capacity * sizeof *stack);
    if (!stack) die("realloc");
  }
  struct frame *frame = &stack[depth++];
  *frame = (struct frame){name, -1, NULL, 0, 0};
  if (depth == 1) {
    frame->fd = fd;
    ++held;
  } else {
    hold(depth - 1, fd);
  }
  char entries[32768] __attribute__((aligned(8)));
  long got;
  while ((got = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      struct dirent64 *entry = (struct dirent64 *)(entries + at);
      at += entry->d_reclen;
      const char *child = entry->d_name;
      if (!strcmp(child, ".") || !strcmp(child, "..")) continue;
      struct stat status;
      if (entry->d_type == DT_DIR ||
          (entry->d_type == DT_UNKNOWN &&
           fstatat(fd, child, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode)))
        keep_name(frame, child);
    }
  }
  if (got < 0) die("getdents64");
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: walk_floor ROOT [ignored...]\n", stderr);
    return 2;
  }
  inotify = inotify_init1(IN_CLOEXEC);
  if (inotify < 0) die("inotify_init1");
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) die(argv[1]);
  enter(argv[1], root);
  while (depth > 0) {
    struct frame *top = &stack[depth - 1];
    if (top->next == top->size) {
      if (top->fd >= 0) give_back(depth - 1);
      free(top->names);
      if (--depth < low) low = depth > 0 ? depth : 1;
      continue;
    }
    const char *name = top->names + top->next;
    top->next += strlen(name) + 1;
    int fd = openat(top_fd(), name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) enter(name, fd);
  }
  for (;;) {
    struct pollfd queue = {inotify, POLLIN, 0};
    char events[4096];
    if (poll(&queue, 1, -1) > 0 && read(inotify, events, sizeof events) < 0)
      die("read");
  }
}
