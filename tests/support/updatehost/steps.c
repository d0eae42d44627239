/* Loaded into the programs of an update (LD_PRELOAD) by tests that cut it off at each step: before
 * every rename, sync and deletion, a line naming it is written to the file KXU_TEST_STEPS names,
 * the same file those programs log to. The file is opened without creating it: once the test has
 * taken it away, the steps go on unseen.
 *
 * A test that makes that file a pipe reads it a line at a time and holds each program before its
 * next line. A reader that closes the pipe after a line cannot hold a writer that opens it again
 * at once (the line is lost with the closed pipe, or the write kills its writer), so while
 * "<file>.ack" is a pipe too, each line, a step's or the program's own log line, is a turn: taken
 * under a lock on "<file>.lock" shared by every program of the update, opened, written, and ended
 * only when the reader answers with a byte on the ack pipe. The next line, whoever writes it, waits
 * in its open until the reader opens the pipe again.
 *
 * Not instrumented by the sanitizers: the shell and its tools load it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static const char* steps_file(void) {
  const char* file = getenv("KXU_TEST_STEPS");
  return file && *file ? file : NULL;
}

/* Whether the file at `path` is a pipe, and which. */
static int pipe_at(const char* path, struct stat* st) { return stat(path, st) == 0 && S_ISFIFO(st->st_mode); }

/* Whether lines are taken in turns now: the log and its ack are both pipes. */
static int turns(struct stat* log) {
  const char* file = steps_file();
  if (!file) return 0;
  char ack[4096];
  struct stat a;
  return snprintf(ack, sizeof ack, "%s.ack", file) < (int)sizeof ack && pipe_at(file, log) && pipe_at(ack, &a);
}

static int lock_fd = -1;
/* The log pipe of the turn this process holds. */
static dev_t turn_dev;
static ino_t turn_ino;
static int in_turn = 0;
/* Whether this turn's line has been written. */
static int written = 0;

static void take_turn(const struct stat* log) {
  if (lock_fd < 0) {
    char lock[4096];
    snprintf(lock, sizeof lock, "%s.lock", steps_file());
    lock_fd = NEXT(open)(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (lock_fd >= 0)
    while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  turn_dev = log->st_dev;
  turn_ino = log->st_ino;
  in_turn = 1;
}

/* Waits for the reader's answer, then lets the next line go. */
static void end_turn(void) {
  char ack[4096];
  snprintf(ack, sizeof ack, "%s.ack", steps_file() ? steps_file() : "");
  const int fd = NEXT(open)(ack, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char c;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    NEXT(close)(fd);
  }
  in_turn = 0;
  written = 0;
  if (lock_fd >= 0) flock(lock_fd, LOCK_UN);
}

static void step(const char* what, const char* a, const char* b) {
  const char* file = steps_file();
  if (!file) return;
  const int saved = errno;
  char line[8192];
  int n =
      snprintf(line, sizeof line, "step: %s%s%s%s%s\n", what, a ? " " : "", a ? a : "", b ? " -> " : "", b ? b : "");
  if (n < 0 || n >= (int)sizeof line) n = (int)strlen(line);
  struct stat log;
  const int turn = !in_turn && turns(&log);
  if (turn) take_turn(&log);
  const int fd = NEXT(open)(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = NEXT(write)(fd, line + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    NEXT(close)(fd);
  }
  if (turn) end_turn();
  errno = saved;
}

/* The programs' own log lines: the turn is taken as the log is opened, and ends once a whole line
 * is written and the descriptor it went through is closed (the shell writes through a copy of the
 * one it opened, and closes it by putting its own output back in its place), so the pipe has no
 * writer left when the reader opens it for the next line. */
static void before_open(const char* path, int flags) {
  const char* file = steps_file();
  struct stat log, here;
  if (in_turn || !file || (flags & O_ACCMODE) == O_RDONLY || stat(path, &here) != 0 || stat(file, &log) != 0 ||
      here.st_dev != log.st_dev || here.st_ino != log.st_ino)
    return;
  /* A writer that opens without waiting for a reader takes no turn: it gets no pipe, or refuses
   * one, and its line never comes, so the turn would be held for good. It is held before that open
   * instead, as before a step; into a plain file its line follows. */
  if (flags & O_NONBLOCK) {
    step("log", NULL, NULL);
    return;
  }
  if (S_ISFIFO(here.st_mode) && turns(&log)) take_turn(&log);
}

static int on_turn(int fd) {
  struct stat st;
  return in_turn && fstat(fd, &st) == 0 && st.st_dev == turn_dev && st.st_ino == turn_ino;
}

static int open_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

/* The four ways to open a file by name; for openat a path relative to a folder other than the
 * working one is never the log. */
#define OPEN_WRAPPER(name, params, args, by_name) \
  int name params {                               \
    va_list ap;                                   \
    va_start(ap, flags);                          \
    const int mode = open_mode(flags, ap);        \
    va_end(ap);                                   \
    const int saved = errno;                      \
    if (by_name) before_open(path, flags);        \
    errno = saved;                                \
    return NEXT(name) args;                       \
  }
OPEN_WRAPPER(open, (const char* path, int flags, ...), (path, flags, mode), 1)
OPEN_WRAPPER(open64, (const char* path, int flags, ...), (path, flags, mode), 1)
OPEN_WRAPPER(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode),
             dir == AT_FDCWD || path[0] == '/')
OPEN_WRAPPER(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode),
             dir == AT_FDCWD || path[0] == '/')

ssize_t write(int fd, const void* buf, size_t n) {
  const ssize_t w = NEXT(write)(fd, buf, n);
  if (w > 0 && ((const char*)buf)[w - 1] == '\n') {
    const int saved = errno;
    if (on_turn(fd)) written = 1;
    errno = saved;
  }
  return w;
}

/* Ends the turn once the descriptor its line went through is closed, or replaced, by a call
 * that returned `r`; the caller's errno is kept. */
static int ended_by(int ends, int r) {
  if (ends && r >= 0) {
    const int saved = errno;
    end_turn();
    errno = saved;
  }
  return r;
}
int close(int fd) {
  const int ends = written && on_turn(fd);
  const int r = NEXT(close)(fd);
  ended_by(ends, 0); /* even a close that fails lets the descriptor go */
  return r;
}
int dup2(int from, int to) {
  const int ends = written && from != to && on_turn(to);
  return ended_by(ends, NEXT(dup2)(from, to));
}
int dup3(int from, int to, int flags) {
  const int ends = written && from != to && on_turn(to);
  return ended_by(ends, NEXT(dup3)(from, to, flags));
}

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

/* The exchange helper calls the kernel directly. Its exchange is a step, and so is the moment
 * right after it, before the helper reports it: a cut there finds the folders exchanged and the
 * helper's status lost. */
#include <sys/syscall.h>
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (int i = 0; i < 6; ++i) args[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_renameat2) step("exchange", (const char*)args[1], (const char*)args[3]);
  const long r = NEXT(syscall)(number, args[0], args[1], args[2], args[3], args[4], args[5]);
  if (number == SYS_renameat2 && r == 0) step("exchanged", (const char*)args[1], (const char*)args[3]);
  return r;
}
