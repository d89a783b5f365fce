// Preloaded into the program as a stand-in for file systems (some FUSE
// mounts) that support neither an exclusive rename nor hard links: both
// fail the way such mounts fail them. Plain renames and creates still work.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return renameat(old_dir, old_path, new_dir, new_path);
}

int link(const char* from, const char* to) {
  (void)from;
  (void)to;
  errno = EPERM;
  return -1;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  (void)flags;
  errno = EPERM;
  return -1;
}
