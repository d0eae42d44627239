#pragma once
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What the code-signing facility of the design stands for on this system: a running process
// judged by its executable as the kernel shows it under /proc/<pid>, and a small requirement
// language that says which executable is acceptable. Clauses are joined by " and ":
//   path "<absolute path>"   the process runs that file (named without links, as the kernel
//                            names it), and it has not been deleted or replaced
//   owner root               that file and every folder above it belong to root and are not
//                            writable by group or others (the owner-root rule)
//   sha256 "<hex>"           the digest of the file the process runs
namespace CodeIdentity {

// Status values of our own; positive values are errno numbers from the system.
enum Status : int {
  ok = 0,
  badSyntax = -1,  // the requirement text does not parse
  wrongPath = -2,  // another executable, or the named file is not the running one
  executableDeleted = -3,
  notSystemOwned = -4,
  digestMismatch = -5,
};

// Status flags as the design names them: valid 0x1, get-task-allow 0x4, hardened runtime
// 0x10000, debugged 0x10000000.
constexpr uint32_t csValid = 0x1;
constexpr uint32_t csGetTaskAllow = 0x4;
constexpr uint32_t csRuntime = 0x10000;
constexpr uint32_t csDebugged = 0x10000000;

// A running process, pinned by an open descriptor on its /proc directory so that every
// later read concerns the same process even if its id is reused.
class Guest {
 public:
  // Nothing when the process cannot be opened or its executable not resolved; `status` gets
  // the errno.
  static std::optional<Guest> forPid(pid_t pid, int* status);
  Guest(Guest&& other) noexcept;
  Guest& operator=(Guest&&) = delete;
  ~Guest();

  pid_t pid() const { return pid_; }
  // The path the kernel gives for the executable (without any " (deleted)" mark).
  const std::string& executable() const { return exe_; }
  // The running image's file has been unlinked or replaced since the process started.
  bool executableDeleted() const { return deleted_; }
  // Start time in clock ticks after boot; nothing when the process is gone.
  std::optional<unsigned long long> startTime() const;
  // TracerPid from the status file; nothing when unreadable (`status` gets the errno).
  std::optional<long> tracerPid(int* status) const;
  // A file of the process's /proc directory ("cmdline", "environ", ...).
  std::optional<QByteArray> read(const char* name) const;
  // Opens the running image itself (works even when its path now names another file).
  int openImage() const;
  // Every file-backed executable mapping passes the owner-root rule: ok; notSystemOwned with
  // the first file that fails in `offender`; or the errno when the mappings cannot be read.
  // Anonymous executable memory (a JIT's) is no file and is not judged.
  // A mapping counts as the file at its path only when that file is the mapped one (same
  // inode, same device as the kernel names it); a deleted or replaced file cannot be judged.
  int checkMappings(std::string* offender) const;

 private:
  Guest() = default;
  pid_t pid_ = -1;
  int dir_ = -1;
  std::string exe_;
  bool deleted_ = false;
};

class Requirement {
 public:
  // Nothing when the text does not parse; `status` then holds badSyntax.
  static std::optional<Requirement> compile(const QString& text, int* status);
  // ok when the guest satisfies every clause, else the first failure's status.
  int check(const Guest& guest) const;

 private:
  struct Clause {
    enum Kind { Path, OwnerRoot, Sha256 } kind;
    std::string arg;
  };
  std::vector<Clause> clauses_;
};

// The owner-root rule: the file and every folder above it belong to root, and none is
// writable by group or others. Links along the way are refused.
bool systemOwned(const std::string& path);

// Lower-case hex SHA-256 of an open file, read from its start; empty on a read error.
std::string sha256Hex(int fd);

// The current time in the clock ticks that start times are counted in.
unsigned long long bootTicksNow();

// The state letter ('R', 'S', 'Z' for one that ended and was not reaped yet, ...) and start time
// of the process whose /proc folder is open as `procDir`, from one read of its stat file.
struct ProcessStat {
  char state = 0;
  unsigned long long startTicks = 0;
};
std::optional<ProcessStat> statAt(int procDir);
// Start time of the process whose /proc folder is open as `procDir`; nothing when it is gone.
std::optional<unsigned long long> startTicksAt(int procDir);

// Yama's ptrace_scope: 0 any process of the user may attach to another, 1 only to its
// descendants, 2 only with the capability, 3 never; nothing when Yama is absent, which allows
// what 0 allows.
std::optional<int> ptraceScope();

}  // namespace CodeIdentity
}  // namespace platform
