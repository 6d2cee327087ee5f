// Loaded into a program under test with LD_PRELOAD: every flush to stable storage returns at
// once without reaching the disk, as if the machine never lost power. A kill of the program
// must keep what it showed all the same (the kernel's page cache outlives the process), which is
// what tests run under it show. With VUSK_SYNC_COUNT_FILE set, each process appends the number
// of flushes it asked for to that file when it exits.
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

static atomic_long flushes;

int fsync(int fd) {
  (void)fd;
  atomic_fetch_add(&flushes, 1);
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  atomic_fetch_add(&flushes, 1);
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  atomic_fetch_add(&flushes, 1);
  return 0;
}

void sync(void) { atomic_fetch_add(&flushes, 1); }

__attribute__((destructor)) static void report_flushes(void) {
  const char* path = getenv("VUSK_SYNC_COUNT_FILE");
  if (path == NULL || *path == '\0') return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%ld\n", atomic_load(&flushes));
  fclose(f);
}
