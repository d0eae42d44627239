/* kx-exchange A B: swaps the two paths in one step (renameat2 RENAME_EXCHANGE), so the
 * installed bundle's path never names nothing. Exit 0 when exchanged, 3 when this file system
 * or kernel cannot exchange (the swap script then changes nothing: two renames could leave no
 * bundle at the path), 1 otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) return 0;
  return (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) ? 3 : 1;
}
