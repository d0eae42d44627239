/*
 * Gives a file descriptor one owner: a move leaves -1 behind, which the destructor skips.
 */
#include "platform/OwnedFd.h"

#include <unistd.h>

namespace platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
