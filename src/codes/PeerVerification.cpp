/*
 * Decides whether the process at the other end of a local socket may be talked to; an empty
 * optional admits it and a string gives the reason for refusal. A new connection goes through
 * refusal, which ties the kernel's peer credentials to one live process, makes sure no other
 * process holds the socket, and then judges its code and, if the policy asks for hardening, how it
 * was started. Success yields an Admission, which recheck later compares with the running process.
 * The argument parser and the hardening rules work on plain data, so they can be exercised without
 * a live peer.
 */
#include "codes/PeerVerification.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>

#include "platform/CodeIdentity.h"
#include "platform/SocketHolders.h"

namespace codes::peer {

namespace CI = platform::CodeIdentity;
namespace SH = platform::SocketHolders;

namespace {

const char* const refusedEntitlements[] = {"com.apple.security.get-task-allow",
                                           "com.apple.security.cs.allow-dyld-environment-variables"};
// Beside the runtime's own: the names that make the dynamic loader, GTK, GIO, Qt or iconv
// load code from a path of the caller's choosing.
const char* const refusedEnvNames[] = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS",   "ELECTRON_ENABLE_INSPECT",
                                       "GTK_MODULES",          "GTK3_MODULES",   "GTK_PATH",
                                       "GIO_EXTRA_MODULES",    "QT_PLUGIN_PATH", "GCONV_PATH"};
const char* const refusedEnvPrefixes[] = {"DYLD_", "LD_"};
const char* const refusedArgNames[] = {
    "-e", "--eval",        "-p",        "--print", "-r", "--require", "--import", "--loader", "--experimental-loader",
    "-i", "--interactive", "--js-flags"};
const char* const scriptSuffixes[] = {".js", ".mjs", ".cjs", ".ts"};

// Serves environment entries and options alike: "NODE_OPTIONS=x" and "--require=x" lose everything
// from the first "=", and a text without one is returned whole.
QString nameOf(const QString& s) {
  const qsizetype eq = s.indexOf('=');
  return eq < 0 ? s : s.left(eq);
}

bool refusedEnv(const QString& name) {
  for (const char* prefix : refusedEnvPrefixes)
    if (name.startsWith(QLatin1String(prefix))) return true;
  for (const char* n : refusedEnvNames)
    if (name == QLatin1String(n)) return true;
  return false;
}

bool refusedArg(const QString& name) {
  // Prefixes, because these options come in families, such as "--inspect-brk" and
  // "--remote-debugging-port".
  if (name.startsWith("--inspect") || name.startsWith("--remote-debugging")) return true;
  for (const char* n : refusedArgNames)
    if (name == QLatin1String(n)) return true;
  return false;
}

QString pidText(pid_t pid) { return QStringLiteral("pid %1: ").arg(pid); }

}  // namespace

QString configuredRequirement() { return QStringLiteral(TIDEWICK_PEER_REQUIREMENT); }

// Nothing means no objection. The tests run in a fixed order and the first to fail names the
// reason, so a process with several faults is reported for one.
std::optional<QString> hardeningRefusal(uint32_t csflags, const QVariantMap& entitlements, const QStringList& argv,
                                        const QStringList& env) {
  if (!(csflags & CI::csValid)) return QStringLiteral("signature no longer valid");
  if (!(csflags & CI::csRuntime)) return QStringLiteral("no hardened runtime");
  if (csflags & (CI::csGetTaskAllow | CI::csDebugged)) return QStringLiteral("debuggable or debugged");
  for (const char* key : refusedEntitlements) {
    // Only a boolean true counts; an absent key or a value of another type is no ground for
    // refusal.
    const QVariant v = entitlements.value(key);
    if (v.typeId() == QMetaType::Bool && v.toBool()) return QStringLiteral("entitlement ") + key;
  }
  for (const QString& e : env) {
    const QString name = nameOf(e);
    if (refusedEnv(name)) return QStringLiteral("started with ") + name;
  }
  if (argv.size() < 2) return std::nullopt;
  // Starts at 1 because argv[0] is the name the process was started under, not an option.
  for (qsizetype i = 1; i < argv.size(); ++i) {
    const QString& a = argv[i];
    const QString name = nameOf(a);
    if (refusedArg(name)) return QStringLiteral("started with ") + name;
    if (a.startsWith('-')) continue;
    // Lower-cased so that "Main.JS" is recognised as a script too.
    const QString lower = a.toLower();
    for (const char* suffix : scriptSuffixes)
      if (lower.endsWith(QLatin1String(suffix))) return QStringLiteral("started with a script");
  }
  return std::nullopt;
}

// Expects a four-byte argument count in native byte order, the executable path, NUL padding, then
// NUL-terminated strings. With a count of 2 and the strings "app", "-x", "HOME=/h", the first two
// become argv and the last env.
std::optional<ProcessArguments> parseProcArgs(const QByteArray& bytes) {
  if (bytes.size() < 5) return std::nullopt;
  int32_t argc = 0;
  std::memcpy(&argc, bytes.constData(), sizeof argc);
  if (argc < 0 || argc > 4095) return std::nullopt;
  const qsizetype n = bytes.size();
  qsizetype i = 4;
  while (i < n && bytes[i] != '\0') ++i;  // the executable path
  while (i < n && bytes[i] == '\0') ++i;  // its padding
  QStringList strings;
  while (i < n) {
    const qsizetype end = bytes.indexOf('\0', i);
    const qsizetype stop = end < 0 ? n : end;
    if (stop == i) break;  // two NULs in a row end the record
    strings << QString::fromUtf8(bytes.constData() + i, stop - i);
    i = stop + 1;
  }
  // An empty argument also ends the loop: "app", "", "x" with a count of 3 leaves one string. That
  // answers nothing, which refusal treats as unreadable arguments, rather than a list with a gap.
  if (strings.size() < argc) return std::nullopt;
  ProcessArguments out;
  out.argv = strings.mid(0, argc);
  out.env = strings.mid(argc);
  return out;
}

// Recasts the process's cmdline and environ as the record parseProcArgs reads, so both sources
// share one parser. The order of the appends below must follow that layout.
std::optional<ProcessArguments> processArguments(const CI::Guest& guest) {
  const auto cmdline = guest.read("cmdline");
  const auto environ = guest.read("environ");
  if (!cmdline || !environ) return std::nullopt;
  // A process without arguments (a kernel thread, a zombie) has nothing to judge.
  if (cmdline->isEmpty()) return std::nullopt;
  QByteArray args = *cmdline;
  // The count is taken from the NULs, so the last argument needs its own: "app", NUL, "-x" would
  // otherwise count as 1, and "-x" would be filed under the environment.
  if (!args.endsWith('\0')) args.append('\0');
  const qsizetype count = args.count('\0');
  if (count > 4095) return std::nullopt;
  const int32_t argc = static_cast<int32_t>(count);
  QByteArray record(reinterpret_cast<const char*>(&argc), sizeof argc);
  record += QByteArray::fromStdString(guest.executable());
  // At least one NUL must end the path, or it would run into the first argument; the parser skips
  // however many there are.
  record += QByteArray(4, '\0');
  record += args;
  record += *environ;
  return parseProcArgs(record);
}

std::optional<ProcessArguments> processArguments(pid_t pid) {
  int status = 0;
  const auto guest = CI::Guest::forPid(pid, &status);
  if (!guest) return std::nullopt;
  return processArguments(*guest);
}

namespace {

// The verified process must be the only one holding the peer's end: a child that inherited it,
// or a process that kept it across an exec into the genuine program, would read every line.
// A process of this user whose descriptors cannot be read and that is no older than the peer
// may have inherited it.
std::optional<QString> holdersRefusal(pid_t pid, unsigned long long started, unsigned long inode,
                                      const SH::Holding& holding) {
  // An inode missing from the scan is treated as having no holders, and the test for this pid then
  // refuses it.
  const auto it = holding.holders.find(inode);
  const std::vector<pid_t> none;
  const std::vector<pid_t>& pids = it == holding.holders.end() ? none : it->second;
  for (pid_t other : pids)
    if (other != pid) return QStringLiteral("the socket is also held by pid %1").arg(other);
  if (std::find(pids.begin(), pids.end(), pid) == pids.end())
    return QStringLiteral("the socket is not held by this process");
  // An equal start time is refused as well, since ticks are too coarse to show which process came
  // first: for a peer started at 5000, a hidden process at 5000 blocks it and one at 4999 does
  // not.
  for (const SH::Process& hidden : holding.hidden)
    if (hidden.pid != pid && hidden.startTicks >= started)
      return QStringLiteral("pid %1 of this user hides its open files").arg(hidden.pid);
  return std::nullopt;
}

}  // namespace

// acceptedAtTicks must be on the same clock as the process start times it is compared with. The
// one guest opened here serves all later checks, and admitted, which may be null, is written only
// on success.
std::optional<QString> refusal(int fd, unsigned long long acceptedAtTicks, const Policy& policy, Admission* admitted) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return QStringLiteral("no peer credentials");
  if (cred.uid != getuid()) return QStringLiteral("another user");
  // Linux reports pid 0 for a peer that has no id in this process's pid namespace, so there would
  // be nothing to look up.
  if (cred.pid <= 0) return QStringLiteral("no audit token");
  const pid_t pid = cred.pid;

  int status = 0;
  const auto guest = CI::Guest::forPid(pid, &status);
  const auto started = guest ? guest->startTime() : std::nullopt;
  // ESRCH stands in when the process was opened but its start time could not be read, as status
  // then holds no matching error.
  if (!guest || !started) return pidText(pid) + QStringLiteral("no code object (%1)").arg(guest ? ESRCH : status);
  // The credentials name whoever connected; a process born after that reuses its id.
  if (*started > acceptedAtTicks) return pidText(pid) + QStringLiteral("process is younger than the connection");

  // The credentials also outlive an exec: what counts is who can read the connection now.
  const auto inode = platform::SocketHolders::peerInode(fd, &status);
  if (!inode) return pidText(pid) + QStringLiteral("socket peer unknown (%1)").arg(status);
  if (auto r = holdersRefusal(pid, *started, *inode, SH::scan({*inode}, getuid()))) return pidText(pid) + *r;

  // Must be the last step on every path that admits. It reads the start time again, so that
  // findings gathered in between are not credited to a process that has exited or changed; an
  // unreadable time counts as a change.
  auto sameProcess = [&]() -> std::optional<QString> {
    if (guest->startTime() != started) return pidText(pid) + QStringLiteral("process changed while it was checked");
    if (admitted) *admitted = Admission{pid, *started, guest->executable(), *inode};
    return std::nullopt;
  };

  int verdict = CI::ok;
  if (policy.requirementForTesting) {
    verdict = policy.requirementForTesting(*guest);
  } else {
    const auto requirement = CI::Requirement::compile(policy.requirement, &status);
    // Without a pid, since the fault lies in the policy and not in the peer.
    if (!requirement) return QStringLiteral("requirement did not compile (%1)").arg(status);
    verdict = requirement->check(*guest);
  }
  if (verdict != CI::ok) return pidText(pid) + QStringLiteral("not Ostrel Browser's signature (%1)").arg(verdict);
  if (!policy.hardening) return sameProcess();

  const auto tracer = guest->tracerPid(&status);
  if (!tracer) return pidText(pid) + QStringLiteral("no signing information (%1)").arg(status);
  // Code mapped from a file that fails the owner-root rule is code the signature does not
  // cover: the running process is no longer what was signed.
  std::string offender;
  const int mapped = guest->checkMappings(&offender);
  // notSystemOwned is let through here on purpose: it leaves csValid unset below, and
  // hardeningRefusal then answers "signature no longer valid".
  if (mapped != CI::ok && mapped != CI::notSystemOwned)
    return pidText(pid) + QStringLiteral("no signing information (%1)").arg(mapped);
  // The findings are translated into signature flags so that hardeningRefusal can judge them. A
  // tracer pid of 812, for example, sets csDebugged and leads to "debuggable or debugged"; an
  // executable that is deleted or not system-owned leaves csRuntime unset.
  uint32_t flags = 0;
  if (mapped == CI::ok) flags |= CI::csValid;
  if (!guest->executableDeleted() && CI::systemOwned(guest->executable())) flags |= CI::csRuntime;
  if (*tracer != 0) flags |= CI::csDebugged;

  const auto args = processArguments(*guest);
  if (!args) return pidText(pid) + QStringLiteral("arguments unreadable");
  // The entitlement map is empty, so the verdict rests on the flags, the environment and the
  // arguments.
  if (auto r = hardeningRefusal(flags, {}, args->argv, args->env)) return pidText(pid) + *r;
  return sameProcess();
}

// Answers one entry per admission, in the order given, with nothing for a peer that still holds
// up. The code requirement, mappings and arguments are not examined again; the comparison with the
// stored Admission stands in for them.
std::vector<std::optional<QString>> recheck(const std::vector<Admission>& peers, const Policy& policy) {
  std::vector<unsigned long> inodes;
  inodes.reserve(peers.size());
  for (const Admission& a : peers) inodes.push_back(a.socketInode);
  // One scan covers all the sockets, so its cost is not repeated for each peer.
  const SH::Holding holding = SH::scan(inodes, getuid());
  std::vector<std::optional<QString>> out;
  for (const Admission& a : peers) {
    int status = 0;
    const auto guest = CI::Guest::forPid(a.pid, &status);
    // On Linux an exec keeps both the pid and the start time, so the executable is compared as
    // well.
    if (!guest || guest->startTime() != a.startTicks || guest->executable() != a.executable) {
      out.push_back(pidText(a.pid) + QStringLiteral("process changed since it was admitted"));
      continue;
    }
    if (auto r = holdersRefusal(a.pid, a.startTicks, a.socketInode, holding)) {
      out.push_back(pidText(a.pid) + *r);
      continue;
    }
    if (policy.hardening) {
      // Read again because a debugger can attach long after the peer was admitted.
      const auto tracer = guest->tracerPid(&status);
      if (!tracer) {
        out.push_back(pidText(a.pid) + QStringLiteral("no signing information (%1)").arg(status));
        continue;
      }
      if (*tracer != 0) {
        out.push_back(pidText(a.pid) + QStringLiteral("debuggable or debugged"));
        continue;
      }
    }
    out.push_back(std::nullopt);
  }
  return out;
}

}  // namespace codes::peer
