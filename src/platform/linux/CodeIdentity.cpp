/*
 * Identifies a running process through its /proc directory and judges it by its executable and the
 * code it has mapped. Guest::forPid opens that directory once and later reads go through the same
 * descriptor, so a pid reused meanwhile is not mistaken for the first process.
 * Requirement::compile turns a text into clauses, and check() tests them against a Guest in the
 * order written, stopping at the first that fails. Guest::checkMappings is a separate test of each
 * executable file mapping. Results are ok, an errno value or one of the codes for a failed rule.
 */
#include "platform/CodeIdentity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QList>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace platform::CodeIdentity {

namespace {

// The kernel adds this to the target of the exe link once the file has been unlinked.
constexpr char deletedMark[] = " (deleted)";

// Inode numbers are unique only within one file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads to the end instead of asking for the size, since files in /proc commonly report a size of
// 0. An empty file gives an empty array and a failure gives nothing; checkMappings relies on that
// difference. A name that is itself a symbolic link is refused.
std::optional<QByteArray> readAllAt(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  QByteArray out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  close(fd);
  return out;
}

// The running image's file still sits at the path the kernel names for it.
bool imageAtPath(const Guest& g) {
  if (g.executableDeleted()) return false;
  const int fd = g.openImage();
  if (fd < 0) return false;
  struct stat image {
  }, named{};
  // stat() follows the name afresh while the descriptor holds the running image, so a new file put
  // at the same path shows up as a different inode.
  const bool ok = fstat(fd, &image) == 0 && image.st_nlink > 0 && stat(g.executable().c_str(), &named) == 0 &&
                  sameFile(image, named);
  close(fd);
  return ok;
}

// The owner-root rule with the verdict of each folder kept, since most libraries share them.
class OwnerRule {
 public:
  // Walks up to the root: "/usr/lib/a.so" needs the file, "/usr/lib", "/usr" and "/" each owned by
  // root, writable by neither group nor others, and not a symbolic link. One writable folder is
  // enough to fail, because whoever can write there can swap what lies below it. Relative and
  // empty paths fail.
  bool owned(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    const auto it = memo_.find(path);
    if (it != memo_.end()) return it->second;
    struct stat st {};
    bool ok =
        lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
    if (ok && path != "/") {
      const size_t slash = path.find_last_of('/');
      ok = owned(slash == 0 ? std::string("/") : path.substr(0, slash));
    }
    memo_[path] = ok;
    return ok;
  }

 private:
  // Verdicts last as long as the object and are not refreshed, so a rule object should serve one
  // check only.
  std::unordered_map<std::string, bool> memo_;
};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
struct Mapping {
  // Lets DeviceNames find the line of a mapping it made itself.
  unsigned long start = 0;
  bool executable = false;
  dev_t dev = 0;
  unsigned long inode = 0;
  std::string path;
};

// The line "7f00-8f00 r-xp 00000000 08:01 42   /usr/lib/a b.so" gives start 0x7f00, executable,
// device 8:1, inode 42 and the path "/usr/lib/a b.so". The path is taken to the end of the line
// because it may hold spaces.
std::optional<Mapping> parseMapping(std::string_view line) {
  size_t i = 0;
  auto field = [&]() {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t s = i;
    while (i < line.size() && line[i] != ' ') ++i;
    return line.substr(s, i - s);
  };
  // Each call moves on by one field, so these must stay in the order of the line, the unused
  // offset included.
  const std::string_view range = field(), perms = field(), offset = field(), dev = field(), inode = field();
  if (inode.empty() || perms.size() < 4) return std::nullopt;
  Mapping m;
  m.start = std::strtoul(std::string(range.substr(0, range.find('-'))).c_str(), nullptr, 16);
  m.executable = perms[2] == 'x';
  const size_t colon = dev.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string hi(dev.substr(0, colon)), lo(dev.substr(colon + 1));
  m.dev = makedev(std::strtoul(hi.c_str(), nullptr, 16), std::strtoul(lo.c_str(), nullptr, 16));
  m.inode = std::strtoul(std::string(inode).c_str(), nullptr, 10);
  while (i < line.size() && line[i] == ' ') ++i;
  m.path.assign(line.substr(i));
  (void)offset;
  return m;
}

// The device number the kernel's maps give files of a file system can differ from the one
// stat() gives (btrfs subvolumes, overlayfs): learn it by mapping a file of that file system
// into this process and reading our own maps.
class DeviceNames {
 public:
  // Asks once per file system and remembers a failure as well. An empty result equals no device,
  // so checkMappings then rejects the file.
  std::optional<dev_t> mapsDevice(const std::string& path, const struct stat& st) {
    const auto it = memo_.find(st.st_dev);
    if (it != memo_.end()) return it->second;
    std::optional<dev_t> found;
    // O_NONBLOCK keeps the open from waiting should a FIFO now stand at the path.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    struct stat opened {};
    // The path may have changed hands since the caller's lstat(); only the same inode may teach
    // the device number.
    if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
      // One byte maps a whole page, enough for a line in our maps. It must stay mapped until they
      // have been read.
      void* p = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        const auto start = reinterpret_cast<unsigned long>(p);
        if (const auto maps = readAllAt(AT_FDCWD, "/proc/self/maps")) {
          for (const QByteArray& line : maps->split('\n')) {
            const auto m = parseMapping(std::string_view(line.constData(), static_cast<size_t>(line.size())));
            if (m && m->start == start && m->inode == st.st_ino) found = m->dev;
          }
        }
        munmap(p, 1);
      }
    }
    if (fd >= 0) close(fd);
    memo_[st.st_dev] = found;
    return found;
  }

 private:
  std::map<dev_t, std::optional<dev_t>> memo_;
};

}  // namespace

// On failure nothing is returned and the status holds an errno value; on success it is ok.
std::optional<Guest> Guest::forPid(pid_t pid, int* status) {
  if (pid <= 0) {
    *status = ESRCH;
    return std::nullopt;
  }
  Guest g;
  g.pid_ = pid;
  const std::string dirPath = "/proc/" + std::to_string(pid);
  g.dir_ = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.dir_ < 0) {
    *status = errno;
    return std::nullopt;
  }
  char buf[4096];
  const ssize_t n = readlinkat(g.dir_, "exe", buf, sizeof buf - 1);
  // readlinkat() adds no terminator, so the count it returns sets the length of the path.
  if (n <= 0) {
    *status = n < 0 ? errno : ENOENT;
    return std::nullopt;
  }
  g.exe_.assign(buf, static_cast<size_t>(n));
  const size_t markLen = sizeof deletedMark - 1;
  if (g.exe_.size() > markLen && g.exe_.compare(g.exe_.size() - markLen, markLen, deletedMark) == 0) {
    struct stat named {};
    // A file whose name really ends so is told apart by comparing it with the image.
    if (stat(g.exe_.c_str(), &named) != 0) {
      g.exe_.resize(g.exe_.size() - markLen);
      g.deleted_ = true;
    }
  }
  // The exe link opens the image itself even when its path is gone. A link count of zero then
  // reveals a deletion that the link's text did not show.
  const int image = g.openImage();
  if (image < 0) {
    *status = errno;
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(image, &st) == 0 && st.st_nlink == 0) g.deleted_ = true;
  close(image);
  *status = ok;
  return g;
}

Guest::Guest(Guest&& other) noexcept
    : pid_(other.pid_), dir_(other.dir_), exe_(std::move(other.exe_)), deleted_(other.deleted_) {
  // The moved-from Guest is still destroyed, and without this its destructor would close the
  // descriptor the new one now owns.
  other.dir_ = -1;
}

Guest::~Guest() {
  if (dir_ >= 0) close(dir_);
}

std::optional<unsigned long long> Guest::startTime() const { return startTicksAt(dir_); }

// For "42 (a) b) S 1 ..." the cut after the last ')' leaves "S", "1" and so on, so a command name
// cannot shift the fields.
std::optional<ProcessStat> statAt(int procDir) {
  const auto stat = readAllAt(procDir, "stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: count fields after the last ')'.
  const qsizetype paren = stat->lastIndexOf(')');
  if (paren < 0) return std::nullopt;
  const QList<QByteArray> fields = stat->mid(paren + 2).split(' ');
  // Field 3 of the file (the state) is the first after the name, field 22 the 20th.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  bool okNum = false;
  const unsigned long long start = fields[19].toULongLong(&okNum);
  if (!okNum) return std::nullopt;
  return ProcessStat{fields[0][0], start};
}

std::optional<unsigned long long> startTicksAt(int procDir) {
  const auto stat = statAt(procDir);
  return stat ? std::optional<unsigned long long>(stat->startTicks) : std::nullopt;
}

std::optional<long> Guest::tracerPid(int* status) const {
  // Cleared so that a leftover error is not reported as the cause of this failure.
  errno = 0;
  const auto text = readAllAt(dir_, "status");
  if (!text) {
    *status = errno ? errno : EIO;
    return std::nullopt;
  }
  for (const QByteArray& line : text->split('\n')) {
    if (line.startsWith("TracerPid:")) {
      bool okNum = false;
      const long v = line.mid(10).trimmed().toLong(&okNum);
      // Zero means that no process is tracing this one.
      if (okNum) return v;
    }
  }
  *status = EPROTO;
  return std::nullopt;
}

std::optional<QByteArray> Guest::read(const char* name) const { return readAllAt(dir_, name); }

// Follows the link, unlike readAllAt, because the image behind it is wanted. The caller closes the
// descriptor.
int Guest::openImage() const { return openat(dir_, "exe", O_RDONLY | O_CLOEXEC); }

// Passes only when each executable file mapping is a regular file that root alone controls. The
// offender is written only along with notSystemOwned.
int Guest::checkMappings(std::string* offender) const {
  errno = 0;
  const auto maps = readAllAt(dir_, "maps");
  if (!maps) return errno ? errno : EIO;
  if (maps->isEmpty()) return ESRCH;  // no address space left: the process has ended
  OwnerRule rule;
  DeviceNames devices;
  std::unordered_map<std::string, bool> judged;
  for (const QByteArray& line : maps->split('\n')) {
    const auto m = parseMapping(std::string_view(line.constData(), static_cast<size_t>(line.size())));
    // Inode 0: anonymous memory, the stack, [vdso] and the like.
    if (!m || !m->executable || m->inode == 0) continue;
    // A library usually has several mappings, and this key has it judged once. The NUL, which no
    // path can contain, keeps the path apart from the numbers.
    const std::string key = m->path + '\0' + std::to_string(m->dev) + ':' + std::to_string(m->inode);
    auto it = judged.find(key);
    if (it == judged.end()) {
      struct stat st {};
      // The path names the mapped file only when it is that inode on that device; a deleted,
      // replaced or elsewhere-mounted file (another mount namespace, a memfd) is not judged.
      const bool ok = !m->path.empty() && m->path[0] == '/' && lstat(m->path.c_str(), &st) == 0 &&
                      S_ISREG(st.st_mode) && st.st_ino == m->inode && devices.mapsDevice(m->path, st) == m->dev &&
                      rule.owned(m->path);
      it = judged.emplace(key, ok).first;
    }
    if (!it->second) {
      *offender = m->path;
      return notSystemOwned;
    }
  }
  return ok;
}

// Takes clauses joined by "and": path "/usr/bin/a" and owner root gives a Path and an OwnerRoot
// clause. The status starts as badSyntax so that each early return reports it. An empty text, a
// trailing "and" or an unknown word is refused, so a compiled requirement has at least one clause.
std::optional<Requirement> Requirement::compile(const QString& text, int* status) {
  *status = badSyntax;
  const std::string s = text.toStdString();
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  auto word = [&]() -> std::string {
    skipSpaces();
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '"') ++i;
    return s.substr(start, i - start);
  };
  auto quoted = [&]() -> std::optional<std::string> {
    skipSpaces();
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    ++i;
    std::string out;
    while (i < s.size() && s[i] != '"') {
      // A backslash escapes only a quote or another backslash; before any other character it is
      // kept as it stands.
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
      out += s[i++];
    }
    if (i >= s.size()) return std::nullopt;
    ++i;
    return out;
  };

  Requirement r;
  for (;;) {
    const std::string kind = word();
    if (kind == "path") {
      auto p = quoted();
      if (!p || p->empty() || (*p)[0] != '/') return std::nullopt;
      r.clauses_.push_back({Clause::Path, *p});
    } else if (kind == "owner") {
      if (word() != "root") return std::nullopt;
      r.clauses_.push_back({Clause::OwnerRoot, {}});
    } else if (kind == "sha256") {
      auto h = quoted();
      if (!h || h->size() != 64) return std::nullopt;
      for (char& c : *h) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // sha256Hex writes lower case and check() compares the strings exactly.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      r.clauses_.push_back({Clause::Sha256, *h});
    } else {
      return std::nullopt;
    }
    skipSpaces();
    if (i == s.size()) break;
    if (word() != "and") return std::nullopt;
  }
  *status = ok;
  return r;
}

int Requirement::check(const Guest& guest) const {
  for (const Clause& c : clauses_) {
    switch (c.kind) {
      case Clause::Path:
        if (guest.executableDeleted()) return executableDeleted;
        // Equal text is not enough, since another file may have taken the path after the process
        // started.
        if (guest.executable() != c.arg || !imageAtPath(guest)) return wrongPath;
        break;
      case Clause::OwnerRoot:
        if (!imageAtPath(guest) || !systemOwned(guest.executable())) return notSystemOwned;
        break;
      case Clause::Sha256: {
        const int fd = guest.openImage();
        if (fd < 0) return errno;
        const std::string digest = sha256Hex(fd);
        close(fd);
        // A failed read gives an empty digest, which never equals the 64 digits compile() demands,
        // so it ends as a mismatch.
        if (digest != c.arg) return digestMismatch;
        break;
      }
    }
  }
  return ok;
}

bool systemOwned(const std::string& path) { return OwnerRule().owned(path); }

// Hashes from the start wherever the descriptor stood, and leaves closing it to the caller.
std::string sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  if (lseek(fd, 0, SEEK_SET) < 0) return {};
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out += hex[md[k] >> 4];
    out += hex[md[k] & 15];
  }
  return out;
}

// Counts in the unit of the start time in /proc, so the two can be compared: at 100 ticks a second
// a tick is 10000000 ns, and 12.345 s after boot gives 1234.
unsigned long long bootTicksNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = sysconf(_SC_CLK_TCK);
  const unsigned long long perTick = 1000000000ULL / static_cast<unsigned long long>(hz > 0 ? hz : 100);
  return (static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec)) /
         perTick;
}

// Nothing is returned where the kernel offers no such setting, as without Yama, or where its value
// is not a number.
std::optional<int> ptraceScope() {
  const auto text = readAllAt(AT_FDCWD, "/proc/sys/kernel/yama/ptrace_scope");
  if (!text) return std::nullopt;
  bool okNum = false;
  const int v = text->trimmed().toInt(&okNum);
  if (!okNum) return std::nullopt;
  return v;
}

}  // namespace platform::CodeIdentity
