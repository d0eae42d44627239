#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "codes/CodeBridge.h"
#include "platform/CodeIdentity.h"
#include "support/Spin.h"

// A browser stand-in on the code socket: connects and reads whole JSON lines. A thread of its
// own drains the socket as a browser would, so a test that is slow to take its lines never fills
// the socket. A machine loaded enough to leave that thread itself unscheduled for the bridge's
// one-second send limit still gets the stand-in dropped, as it would a browser (see dropped()).
class BridgeClient {
 public:
  explicit BridgeClient(const QString& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_) reader_ = std::thread([this] { drain(); });
  }
  ~BridgeClient() {
    if (reader_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      reader_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // True once the bridge has closed the connection and every line it sent has been taken.
  bool dropped() {
    std::lock_guard lock(mutex_);
    return closed_ && buffer_.indexOf('\n') < 0;
  }

  // The next line as a JSON object, or nothing when none comes within `ms` or the bridge has
  // closed the connection.
  std::optional<QJsonObject> next(int ms = kPatienceMs) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    while (true) {
      const qsizetype nl = buffer_.indexOf('\n');
      if (nl >= 0) {
        const QByteArray line = buffer_.left(nl);
        buffer_.remove(0, nl + 1);
        return QJsonDocument::fromJson(line).object();
      }
      if (closed_) return std::nullopt;
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && buffer_.indexOf('\n') < 0)
        return std::nullopt;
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
  void drain() {
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        closed_ = true;
        arrived_.notify_all();
        return;
      }
      buffer_.append(buf, n);
      arrived_.notify_all();
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  QByteArray buffer_;
  bool closed_ = false;
};

// Admits every peer: the requirement check is replaced and hardening is off. Test code only.
inline codes::peer::Policy admitEveryPeer() {
  codes::peer::Policy p;
  p.hardening = false;
  p.requirementForTesting = [](const platform::CodeIdentity::Guest&) { return 0; };
  return p;
}
