/* Loaded into the programs of an update (LD_PRELOAD) by tests that cut it off at each step: before
 * every rename, sync and deletion, a line naming it is written to the file KXU_TEST_STEPS names,
 * the same file those programs log to. A test that makes that file a pipe and reads it a line at a
 * time holds the program before each step as it holds it before each log line, and kills it there.
 * The file is opened without creating it: once the test has taken it away, the steps go on
 * unseen. Not instrumented by the sanitizers: the shell and its tools load it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void step(const char* what, const char* a, const char* b) {
  const char* file = getenv("KXU_TEST_STEPS");
  if (!file || !*file) return;
  const int saved = errno;
  char line[8192];
  int n =
      snprintf(line, sizeof line, "step: %s%s%s%s%s\n", what, a ? " " : "", a ? a : "", b ? " -> " : "", b ? b : "");
  if (n < 0 || n >= (int)sizeof line) n = (int)strlen(line);
  const int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd, line + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    close(fd);
  }
  errno = saved;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* a, const char* b) {
  step("rename", a, b);
  return NEXT(rename)(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
  step("rename", a, b);
  return NEXT(renameat)(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned int flags) {
  step("rename", a, b);
  return NEXT(renameat2)(da, a, db, b, flags);
}
void sync(void) {
  step("sync", NULL, NULL);
  NEXT(sync)();
}
int syncfs(int fd) {
  step("sync", NULL, NULL);
  return NEXT(syncfs)(fd);
}
int unlink(const char* p) {
  step("delete", p, NULL);
  return NEXT(unlink)(p);
}
int unlinkat(int d, const char* p, int flags) {
  step("delete", p, NULL);
  return NEXT(unlinkat)(d, p, flags);
}
int rmdir(const char* p) {
  step("delete", p, NULL);
  return NEXT(rmdir)(p);
}

/* The exchange helper calls the kernel directly. */
#include <sys/syscall.h>
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (int i = 0; i < 6; ++i) args[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2) step("rename", (const char*)args[1], (const char*)args[3]);
  return NEXT(syscall)(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
