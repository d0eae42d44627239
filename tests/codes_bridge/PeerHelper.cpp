// A stand-in for the browser on the code socket, run as its own process so the bridge judges a
// real peer. A root-owned copy of it plays the genuine browser.
//   code_peer_helper <socket> [--hold MS] [--until ID] [--uid N] [--no-dump] [--fork-child]
//                    [--fork-child-after-code] [--map FILE [--await-removal]] [--map-memfd]
//                    [anything else is ignored]
//   code_peer_helper <socket> --driven
//   code_peer_helper <socket> --stream
// Driven (for timing admissions): for each byte read from standard input it connects, waits for
// the first line, closes, and prints "a" when that line was a hello, "r" otherwise.
// Reads what the server sends for MS milliseconds (1500), until it closes or (with --until)
// until the code ID has arrived, then prints "bytes=<n> closed=<0|1>" and the bytes. A test
// gives a long hold and --until so the peer's life follows the bridge, not the clock: a peer
// that had gone by the time a loaded machine admitted it was never counted. --no-dump makes the process non-dumpable
// first, as a browser that keeps debuggers out would; --fork-child forks a child before connecting
// (--fork-child-after-code once the first code line has arrived, so the bridge admitted the
// process alone however long that took) that shares the connection and reports as
// "child bytes=...". --map maps FILE as code before connecting, as a browser loads a plugin
// (with --await-removal it connects only once FILE has been deleted); --map-memfd maps code
// from a memory file. Streamed (for timing deliveries): connects, prints "connected", then each
// line as it arrives, after the monotonic clock in nanoseconds, and "closed" when the server
// closes. When the
// socket cannot be reached it still runs for the hold time, as a browser would, and exits 66.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads until `deadline`, the server closes or what was read holds `enough`; answers whether it
// closed.
static bool readUntil(int fd, long long deadline, std::string& got, const char* enough = nullptr) {
  while (nowMs() < deadline && !(enough && got.find(enough) != std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    got.append(buf, static_cast<size_t>(n));
  }
  return false;
}

static void report(const char* who, const std::string& got, bool closed) {
  std::printf("%sbytes=%zu closed=%d\n%s\n", who, got.size(), closed ? 1 : 0, got.c_str());
  std::fflush(stdout);  // before any exit-time tooling that may end the process abruptly
}

static int driven(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  char c;
  while (read(0, &c, 1) == 1) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string got;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[4096];
      ssize_t n;
      while (got.find('\n') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    const char* answer = got.find("\"type\":\"hello\"") != std::string::npos ? "a\n" : "r\n";
    if (write(1, answer, 2) != 2) return 1;
  }
  return 0;
}

static int streamed(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 66;
  std::printf("connected\n");
  std::fflush(stdout);
  std::string pending;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      std::printf("%lld %s\n", ts.tv_sec * 1000000000LL + ts.tv_nsec, pending.substr(0, nl).c_str());
    std::fflush(stdout);
  }
  std::printf("closed\n");
  std::fflush(stdout);
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (argc > 2 && !std::strcmp(argv[2], "--driven")) return driven(argv[1]);
  if (argc > 2 && !std::strcmp(argv[2], "--stream")) return streamed(argv[1]);
  long hold = 1500;
  bool noDump = false, forkFirst = false, forkAfterCode = false, awaitRemoval = false, memfd = false;
  const char* mapFile = nullptr;
  std::string until;
  for (int i = 2; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--uid") && hasValue && setuid(static_cast<uid_t>(std::atol(argv[i + 1]))) != 0)
      return 65;
    if (!std::strcmp(argv[i], "--hold") && hasValue) hold = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--until") && hasValue) until = std::string("\"id\":\"") + argv[i + 1] + '"';
    if (!std::strcmp(argv[i], "--fork-child-after-code")) forkAfterCode = true;
    if (!std::strcmp(argv[i], "--fork-child")) forkFirst = true;
    if (!std::strcmp(argv[i], "--no-dump")) noDump = true;
    if (!std::strcmp(argv[i], "--map") && hasValue) mapFile = argv[i + 1];
    if (!std::strcmp(argv[i], "--await-removal")) awaitRemoval = true;
    if (!std::strcmp(argv[i], "--map-memfd")) memfd = true;
  }
  const long long deadline = nowMs() + hold;
  if (noDump && prctl(PR_SET_DUMPABLE, 0) != 0) return 67;
  if (mapFile) {
    const int f = open(mapFile, O_RDONLY | O_CLOEXEC);
    if (f < 0 || mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, f, 0) == MAP_FAILED) return 68;
    close(f);
    struct stat st {};
    while (awaitRemoval && stat(mapFile, &st) == 0 && nowMs() < deadline) usleep(5000);
  }
  if (memfd) {
    const int f = memfd_create("plugin", MFD_CLOEXEC);
    if (f < 0 || ftruncate(f, 4096) != 0 || mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, f, 0) == MAP_FAILED)
      return 69;
    close(f);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  pid_t child = -1;
  int connected[2];
  if (forkFirst && fd >= 0 && pipe(connected) == 0 && (child = fork()) == 0) {
    close(connected[1]);
    char c;
    while (read(connected[0], &c, 1) > 0) {
    }  // the parent has connected (or given up)
    std::string mine;
    const bool end = readUntil(fd, deadline, mine);
    report("child ", mine, end);
    _exit(0);
  }
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    while (nowMs() < deadline) usleep(10000);
    return 66;
  }
  if (child > 0) close(connected[1]);
  std::string got;
  bool closed = false;
  if (forkAfterCode) {
    closed = readUntil(fd, deadline, got, "\"id\":\"");
    child = fork();
    if (child == 0) {
      std::string mine;
      const bool end = readUntil(fd, deadline, mine);
      report("child ", mine, end);
      _exit(0);
    }
  }
  if (!closed) closed = readUntil(fd, deadline, got, until.empty() ? nullptr : until.c_str());
  report("", got, closed);
  if (child > 0) waitpid(child, nullptr, 0);
  return 0;
}
