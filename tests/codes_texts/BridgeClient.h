#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstring>
#include <optional>

#include "codes/CodeBridge.h"
#include "platform/CodeIdentity.h"
#include "support/Spin.h"

// A browser stand-in on the code socket: connects and reads whole JSON lines.
class BridgeClient {
 public:
  explicit BridgeClient(const QString& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BridgeClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // The next line as a JSON object, or nothing when none comes within `ms`.
  std::optional<QJsonObject> next(int ms = kPatienceMs) {
    QElapsedTimer t;
    t.start();
    while (true) {
      const qsizetype nl = buffer_.indexOf('\n');
      if (nl >= 0) {
        const QByteArray line = buffer_.left(nl);
        buffer_.remove(0, nl + 1);
        return QJsonDocument::fromJson(line).object();
      }
      const int left = ms - int(t.elapsed());
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, n);
    }
  }
  // Skips lines until one of `type` (and, for hellos, that Messages state) arrives.
  std::optional<QJsonObject> nextOf(const QString& type, const QString& messages = {}, int ms = kPatienceMs) {
    QElapsedTimer t;
    t.start();
    while (true) {
      const int left = ms - int(t.elapsed());
      if (left <= 0) return std::nullopt;
      auto o = next(left);
      if (!o) return std::nullopt;
      if ((*o)["type"].toString() != type) continue;
      if (!messages.isEmpty() && (*o)["messages"].toString() != messages) continue;
      return o;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  QByteArray buffer_;
};

// Admits every peer: the requirement check is replaced and hardening is off. Test code only.
inline codes::peer::Policy admitEveryPeer() {
  codes::peer::Policy p;
  p.hardening = false;
  p.requirementForTesting = [](const platform::CodeIdentity::Guest&) { return 0; };
  return p;
}
