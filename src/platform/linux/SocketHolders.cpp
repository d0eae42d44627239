#include "platform/SocketHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/CodeIdentity.h"

namespace platform::SocketHolders {

namespace {

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

struct Scan {
  std::unordered_map<std::string, unsigned long> wanted;  // "socket:[N]" -> N
  Holding* out = nullptr;
};

// Since Linux 6.2 the size of a /proc/<pid>/fd folder is the number of descriptors open in its
// table; before, it is 0 for every table. This process has descriptors open, so its own size
// tells which kernel this is.
bool kernelCountsOpenFiles(int proc) {
  struct stat st {};
  return fstatat(proc, "self/fd", &st, 0) == 0 && st.st_size > 0;
}

// A single-threaded process whose one table the kernel counts as empty holds nothing. Most
// processes a root scan meets are kernel threads: opening and reading their empty tables was
// most of its system calls, and on a virtual machine each call costs microseconds. Two looks
// by path decide it; a process with another thread or any descriptor is read as before.
bool holdsNothing(int proc, const char* pid) {
  char path[288];  // a /proc entry name is at most 255 bytes
  struct stat st {};
  std::snprintf(path, sizeof path, "%s/fd", pid);
  if (fstatat(proc, path, &st, 0) != 0 || st.st_size != 0) return false;
  std::snprintf(path, sizeof path, "%s/task", pid);
  return fstatat(proc, path, &st, 0) == 0 && st.st_nlink <= 3;
}

// Reads one descriptor table: the folder `path` below `dir`. Answers the errno of a table
// that cannot be read, 0 otherwise.
int readTable(int dir, const char* path, pid_t pid, Scan& scan) {
  const int fdDir = openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDir < 0) return errno;
  // The folder is read with getdents64 itself: a DIR stream would cost two more system calls
  // and a 32 KiB buffer for every table, and a scan reads every table of the machine.
  alignas(8) char entries[8192];
  char link[64];
  int failure = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, fdDir, entries, sizeof entries);
    if (got <= 0) {
      if (got < 0) failure = errno;
      break;
    }
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      const ssize_t n = readlinkat(fdDir, e->d_name, link, sizeof link - 1);
      if (n < 0 && (errno == EACCES || errno == EPERM)) {
        // The folder may be listed while its links stay closed to this process.
        const int denied = errno;
        close(fdDir);
        return denied;
      }
      if (n <= 0 || std::strncmp(link, "socket:[", 8) != 0) continue;
      link[n] = '\0';
      const auto it = scan.wanted.find(link);
      if (it == scan.wanted.end()) continue;
      auto& pids = scan.out->holders[it->second];
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
  }
  close(fdDir);
  return failure;
}

bool sameTable(pid_t a, pid_t b) { return syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 0; }

// Every distinct descriptor table of the process whose /proc folder is `dir`: a thread may have
// unshared its table, and a leader that has ended shows an empty one.
int readTables(int dir, pid_t pid, Scan& scan) {
  struct stat st {};
  if (fstatat(dir, "task", &st, 0) == 0 && st.st_nlink <= 3) return readTable(dir, "fd", pid, scan);
  const int taskDir = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (taskDir < 0) return errno;
  DIR* d = fdopendir(taskDir);
  if (!d) {
    close(taskDir);
    return EIO;
  }
  int failure = 0;
  std::vector<pid_t> tables;
  while (dirent* e = readdir(d)) {
    if (!allDigits(e->d_name)) continue;
    const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
    if (std::any_of(tables.begin(), tables.end(), [&](pid_t t) { return sameTable(t, tid); })) continue;
    const std::string path = std::string(e->d_name) + "/fd";
    const int r = readTable(taskDir, path.c_str(), pid, scan);
    if (r == 0) {
      tables.push_back(tid);
    } else if (r != ENOENT && r != ESRCH) {  // a thread that ended meanwhile held nothing
      failure = r;
      break;  // one table closed to us is enough to call the process hidden
    }
  }
  closedir(d);
  return failure;
}

// Real, effective, saved and file-system user ids are all `uid`.
bool runsWhollyAs(int dir, uid_t uid) {
  const int fd = openat(dir, "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "\nUid:");
  if (!line) return false;
  char* p = const_cast<char*>(line) + 5;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    if (end == p || v != uid) return false;
    p = end;
  }
  return true;
}

}  // namespace

std::optional<unsigned long> peerInode(int fd, int* status) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *status = errno;
    return std::nullopt;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *status = ENOTSOCK;
    return std::nullopt;
  }
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) {
    *status = errno;
    return std::nullopt;
  }
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_UNIX;
  msg.req.udiag_states = ~0u;
  msg.req.udiag_ino = static_cast<__u32>(st.st_ino);
  msg.req.udiag_show = UDIAG_SHOW_PEER;
  msg.req.udiag_cookie[0] = msg.req.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) {
    *status = sent < 0 ? errno : EIO;
    close(nl);
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = recv(nl, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  close(nl);
  if (n <= 0) {
    *status = n < 0 ? errno : EIO;
    return std::nullopt;
  }
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      *status = err->error ? -err->error : EIO;
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    if (m->udiag_ino != st.st_ino) continue;
    int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
    for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(m) + 1); RTA_OK(a, attrLen);
         a = RTA_NEXT(a, attrLen)) {
      if (a->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(a) < sizeof(__u32)) continue;
      __u32 peer = 0;
      std::memcpy(&peer, RTA_DATA(a), sizeof peer);
      *status = 0;
      return peer;
    }
    *status = ENOTCONN;  // the other end is gone
    return std::nullopt;
  }
  *status = ENOENT;
  return std::nullopt;
}

Holding scan(const std::vector<unsigned long>& inodes, uid_t uid) {
  Holding out;
  Scan scan;
  scan.out = &out;
  for (unsigned long ino : inodes) {
    scan.wanted["socket:[" + std::to_string(ino) + "]"] = ino;
    out.holders[ino];
  }
  const bool everyone = geteuid() == 0;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  const bool counted = everyone && kernelCountsOpenFiles(dirfd(proc));
  while (dirent* e = readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    struct stat st {};
    // The folder of a process belongs to its effective user. Other users' processes are passed
    // over on one look at the folder; the owner is looked at again once the folder is open,
    // as the process may have ended and its id been taken meanwhile.
    if (everyone ? counted && holdsNothing(dirfd(proc), e->d_name)
                 : (fstatat(dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != uid))
      continue;
    const int dir = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    if (everyone || (fstat(dir, &st) == 0 && st.st_uid == uid)) {
      const int r = readTables(dir, pid, scan);
      if (r != 0 && r != ENOENT && r != ESRCH && runsWhollyAs(dir, uid)) {
        // A process that has ended and not been reaped yet holds no descriptor, though its fd
        // folder is closed to its own user like a hidden one's: a browser's child that just
        // ended would otherwise have the browser itself refused.
        const auto stat = CodeIdentity::statAt(dir);
        if (!stat || (stat->state != 'Z' && stat->state != 'X'))
          out.hidden.push_back({pid, stat ? stat->startTicks : 0});
      }
    }
    close(dir);
  }
  closedir(proc);
  return out;
}

}  // namespace platform::SocketHolders
