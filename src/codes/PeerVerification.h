#pragma once
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::CodeIdentity {
class Guest;
}

// The check a code-socket peer must pass before it is sent anything.
namespace codes::peer {

struct ProcessArguments {
  QStringList argv;
  QStringList env;
};

struct Policy {
  // The requirement the peer's executable must meet; compiled anew for every check.
  QString requirement;
  // Also refuse peers open to injection or debugging.
  bool hardening = true;
  // Set only by test code: stands in for the requirement check.
  std::function<int(const platform::CodeIdentity::Guest&)> requirementForTesting;
};

// What the bridge keeps of an admitted peer to look at it again before each code line.
struct Admission {
  pid_t pid = -1;
  unsigned long long startTicks = 0;
  std::string executable;
  unsigned long socketInode = 0;  // the peer's end of the connection
};

// The requirement this build gives the application's bridge.
QString configuredRequirement();

// The hardening rule alone, on made-up or real facts; nothing means the peer passes.
std::optional<QString> hardeningRefusal(uint32_t csflags, const QVariantMap& entitlements, const QStringList& argv,
                                        const QStringList& env);

// Argument record: count (32 bits, machine order), executable path, NUL padding, then
// NUL-terminated arguments followed by the environment. Nothing when malformed.
std::optional<ProcessArguments> parseProcArgs(const QByteArray& bytes);
// The arguments and environment of a running process (its cmdline and environ, laid out as
// an argument record and parsed as one); nothing when they cannot be read.
std::optional<ProcessArguments> processArguments(pid_t pid);
std::optional<ProcessArguments> processArguments(const platform::CodeIdentity::Guest& guest);

// The whole check for one connection accepted at `acceptedAtTicks` (boot clock ticks).
// Nothing means admit, and then `admitted` (when given) is filled.
std::optional<QString> refusal(int fd, unsigned long long acceptedAtTicks, const Policy& policy,
                               Admission* admitted = nullptr);

// Admitted peers looked at again, in one pass over the processes: each is still the same
// process, still the only one holding its end of the socket and, with hardening, not traced.
// One answer per peer, in order; nothing means it still passes.
std::vector<std::optional<QString>> recheck(const std::vector<Admission>& peers, const Policy& policy);

}  // namespace codes::peer
