#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

namespace platform {

// Which processes hold a Unix socket open. The credentials of a connection name only the
// process that connected; a descriptor inherited by a child, or kept across an exec, lets
// others read what the server writes. This looks at every descriptor table it may read.
namespace SocketHolders {

// The inode of the other end of a connected Unix socket (the kernel's socket diagnostics);
// nothing when the kernel does not say, `status` then holds the errno.
std::optional<unsigned long> peerInode(int fd, int* status);

struct Process {
  pid_t pid = -1;
  unsigned long long startTicks = 0;  // clock ticks after boot
};

struct Holding {
  // Socket inode -> every process (by process id) with a descriptor on it.
  std::map<unsigned long, std::vector<pid_t>> holders;
  // Processes running wholly as `uid` whose descriptors this process may not read (they made
  // themselves non-dumpable); they may hold anything.
  std::vector<Process> hidden;
};

// One pass over /proc: every process when this process is root, otherwise those running as
// `uid`. Each distinct descriptor table of a process is read (threads may have their own).
Holding scan(const std::vector<unsigned long>& inodes, uid_t uid);

}  // namespace SocketHolders
}  // namespace platform
