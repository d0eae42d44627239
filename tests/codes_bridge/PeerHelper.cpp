// A code-socket client run as its own process, so the bridge judges a real peer:
//   code_peer_helper <socket> [--uid N] [--hold MS] [anything else is ignored]
// Prints "bytes=<n> closed=<0|1>" and then the bytes it received.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  long hold = 1500;
  for (int i = 2; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--uid") && setuid(static_cast<uid_t>(std::atol(argv[i + 1]))) != 0) return 65;
    if (!std::strcmp(argv[i], "--hold")) hold = std::atol(argv[i + 1]);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 66;
  std::string got;
  bool closed = false;
  const long long deadline = nowMs() + hold;
  while (nowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  std::printf("bytes=%zu closed=%d\n%s", got.size(), closed ? 1 : 0, got.c_str());
  std::fflush(stdout);  // before any exit-time tooling that may end the process abruptly
  return 0;
}
