/*
 * Runs a real bridge on a socket in a private temporary folder and talks to it as a client from
 * the same process. The first bridge enforces the configured requirement and must close the client
 * without sending a byte. The second, on the same path, admits any peer and must deliver its
 * greeting and a code, then drop that code when told it was used. The first must be stopped before
 * the second starts, and the folder is removed on each way out once it has been set up.
 */
#include "codes/checks/CodeBridgeProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <cerrno>
#include <cstring>

#include "codes/CodeBridge.h"
#include "platform/CodeIdentity.h"

namespace BridgeProbe {

using codes::CodeBridge;
using codes::SigninCode;

// Sends the optional text at once, before reading, then gathers bytes until the other end closes
// or about 1.5 s pass. A failed socket or connect leaves `connected` false; a peer that keeps the
// connection open costs the full wait and leaves `closed` false.
Exchange exchange(const QString& path, const std::optional<QString>& send) {
  Exchange out;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path);
  // Copies at most one byte less than the field holds, so the zero left by memset still ends the
  // path.
  std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  out.connected = true;
  // MSG_NOSIGNAL matters because the bridge may already have closed the connection: the write then
  // fails quietly instead of killing the process with SIGPIPE. The read loop reports the close.
  if (send) {
    const QByteArray b = send->toUtf8();
    (void)::send(fd, b.constData(), static_cast<size_t>(b.size()), MSG_NOSIGNAL);
  }
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1500) {
    pollfd pf{fd, POLLIN, 0};
    // Waits in 100 ms slices so the deadline is looked at again even when nothing arrives; a
    // timeout or an interrupted poll just goes round.
    if (poll(&pf, 1, 100) != 1) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, n);
  }
  close(fd);
  return out;
}

namespace {

// Pieces that are not JSON objects are dropped, so an index into the result counts objects, not
// lines.
std::vector<QJsonObject> objects(const QByteArray& bytes) {
  std::vector<QJsonObject> out;
  for (const QString& piece : QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts)) {
    const QJsonDocument d = QJsonDocument::fromJson(piece.toUtf8());
    if (d.isObject()) out.push_back(d.object());
  }
  return out;
}

// The control bridge's requirement: every peer of this user meets it. Test code only.
codes::peer::Policy anyPeer() {
  codes::peer::Policy p;
  // The client is this very process, whose own flags, arguments or environment could fail
  // hardening, so that is off as well as the requirement being replaced.
  p.hardening = false;
  p.requirementForTesting = [](const platform::CodeIdentity::Guest&) { return 0; };
  return p;
}

// Removes a folder and everything in it without following a link: a link inside is removed
// itself, and a link at `name` is left alone.
void removeTree(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the directory stream owns fd and closedir closes it; only the failure branch
    // closes it directly.
    if (DIR* d = fdopendir(fd)) {
      while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Each entry is first unlinked as a non-directory; Linux answers EISDIR for a folder,
        // which leads to the recursion. Working relative to fd keeps the walk inside the folder
        // that was opened.
        if (unlinkat(fd, e->d_name, 0) != 0 && errno == EISDIR) removeTree(fd, e->d_name);
      }
      closedir(d);
    } else {
      close(fd);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

selftest::Rows run() {
  // A folder of our own (mkdtemp): a predictable name in a shared temporary folder can be
  // taken first, or planted as a link, by another account.
  QByteArray tmpl = QFile::encodeName(QDir::tempPath()) + "/tidewick-selftest-XXXXXX";
  // The sizeof counts the slash and the final NUL, 19 bytes in all, so with Linux's 108-byte
  // sun_path a template of up to 89 bytes is kept. A longer one would have its socket path cut
  // short.
  if (tmpl.size() + int(sizeof "/ostrel-codes.sock") > int(sizeof(sockaddr_un::sun_path)))
    tmpl = "/tmp/tidewick-selftest-XXXXXX";
  if (!mkdtemp(tmpl.data()))
    return {{false, QStringLiteral("codes socket: a private folder for the probe (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(errno)))}};
  // mkdtemp has filled in the X's inside tmpl itself, so this is the real folder name.
  const QByteArray f = tmpl;
  const QString folder = QFile::decodeName(f);
  const QString path = folder + "/ostrel-codes.sock";
  const QByteArray p = QFile::encodeName(path);
  // Opened up, with a stale file at the socket's place: the bridge must tighten and replace.
  chmod(f.constData(), 0755);
  const int fd = open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)write(fd, "stale", 5);
    close(fd);
  }
  auto cleanup = [&] { removeTree(AT_FDCWD, f.constData()); };
  selftest::Rows rows;

  {
    CodeBridge enforcing(path, codes::peer::configuredRequirement(), true);
    try {
      enforcing.start();
    } catch (const CodeBridge::BridgeError& e) {
      cleanup();
      return {{false, QStringLiteral("codes socket: binds (%1)").arg(e.text())}};
    }
    struct stat fst {
    }, sst{};
    // A failed stat gives 0, which can never equal 0700, so the row fails rather than judging an
    // unfilled struct.
    const mode_t folderBits = stat(QFile::encodeName(folder).constData(), &fst) == 0 ? (fst.st_mode & 07777) : 0;
    // lstat looks at the entry itself, so a link pointing to a socket does not count.
    const bool sock = lstat(QFile::encodeName(path).constData(), &sst) == 0 && S_ISSOCK(sst.st_mode);
    rows.push_back({sock && folderBits == 0700 && (sst.st_mode & 07777) == 0600,
                    QString::asprintf("codes socket: replaces a stale file, folder %o, socket 600", folderBits)});

    // The code is offered before the client connects, so there is something to withhold and an
    // empty answer means more.
    enforcing.offer({"probe1", "482913", "Google", QDateTime::currentDateTimeUtc(), std::nullopt});
    const Exchange x = BridgeProbe::exchange(path, std::nullopt);
    rows.push_back({x.connected && x.bytes.isEmpty() && x.closed,
                    QStringLiteral("codes socket: a client without Ostrel's signature is closed with nothing sent "
                                   "(connected %1, %2 bytes)")
                        .arg(x.connected ? "true" : "false")
                        .arg(x.bytes.size())});
    enforcing.stop();
    // QFile::exists follows links and is false for a dangling one, hence the separate link test.
    rows.push_back({!QFile::exists(path) && !QFileInfo(path).isSymLink(), "codes socket: removed on stop"});
  }

  // The same client on the same path now has to succeed, which shows that the silence above came
  // from the peer check and not from a broken socket.
  CodeBridge control(path, anyPeer());
  try {
    control.start();
  } catch (const CodeBridge::BridgeError& e) {
    rows.push_back({false, QStringLiteral("codes socket control: binds (%1)").arg(e.text())});
    cleanup();
    return rows;
  }
  // State and code are both set before connecting, so the greeting can report the state and the
  // "used" line names a code already on offer.
  control.setMessages(CodeBridge::MessagesState::needsFullDiskAccess);
  control.offer({"probe2", "739124", "Chase", QDateTime::currentDateTimeUtc(), std::nullopt});
  const Exchange x = BridgeProbe::exchange(path, QStringLiteral("{\"type\":\"used\",\"id\":\"probe2\"}\n"));
  const auto objs = objects(x.bytes);
  const bool helloOk = !objs.empty() && objs[0].value("type") == "hello" && objs[0].value("v").isDouble() &&
                       objs[0].value("v").toDouble() == 1 && objs[0].value("source") == "tidewick" &&
                       objs[0].value("messages") == "needs-full-disk-access";
  rows.push_back({helloOk, "codes socket control: a passing peer gets hello v1 with the Messages state"});
  const QSet<QString> six{"type", "id", "code", "from", "received_at", "expires_at"};
  bool codeOk = false;
  if (objs.size() >= 2) {
    const QStringList keys = objs[1].keys();
    // Comparing sets fails on a missing member as well as on an extra one, whatever their order.
    codeOk = QSet<QString>(keys.begin(), keys.end()) == six && objs[1].value("code") == "739124";
  }
  rows.push_back({codeOk, "codes socket control: a code line carries exactly the six fields"});
  // Leaves the bridge a moment to act on the "used" line before its live ids are read.
  QThread::msleep(200);
  rows.push_back({control.liveIDs().isEmpty(), "codes socket control: \"used\" from the client removes the code"});
  control.stop();
  cleanup();
  return rows;
}

}  // namespace BridgeProbe
