#pragma once
#include <sys/types.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "codes/CodeProtocol.h"
#include "codes/CodeStore.h"
#include "codes/PeerVerification.h"
#include "codes/SigninCode.h"
#include "platform/SerialQueue.h"

class QSocketNotifier;

namespace codes {

// The server side of the code socket: a private folder and a per-user Unix socket, peers
// checked on a second queue, hello and replay for admitted peers, every new code pushed to
// every peer, "used" lines taken back into the store. All state lives on `queue`.
class CodeBridge {
 public:
  using MessagesState = protocol::MessagesState;
  using Clock = std::function<QDateTime()>;

  // A set-up failure of start(); what() is the whole sentence. `remedy`, when not empty, is what
  // the user does about it where quitting and reopening alone would meet the same failure.
  class BridgeError : public std::runtime_error {
   public:
    enum class Kind { folder, socket };
    BridgeError(Kind kind, const QString& text, QString remedy = {})
        : std::runtime_error(text.toStdString()), kind_(kind), remedy_(std::move(remedy)) {}
    Kind kind() const { return kind_; }
    QString text() const { return QString::fromStdString(what()); }
    const QString& remedy() const { return remedy_; }

   private:
    Kind kind_;
    QString remedy_;
  };

  static constexpr int listenBacklog = 8;
  static constexpr int maxPeers = 4;
  static constexpr int acceptPauseMs = 1000;
  static constexpr int sendTimeoutMs = 1000;
  static constexpr int refusalLogLimit = 20;
  static constexpr int refusalLogWindowSeconds = 60;

  CodeBridge(QString path, QString requirement, bool hardening, Clock now = {});
  CodeBridge(QString path, peer::Policy policy, Clock now = {});
  // Stops sources and joins both queues, then closes what is still open.
  ~CodeBridge();
  CodeBridge(const CodeBridge&) = delete;
  CodeBridge& operator=(const CodeBridge&) = delete;

  // Synchronous on the queue; does nothing while listening. Never call from the queue.
  void start();
  // Synchronous: drops every peer, stops listening, removes the socket file if it is still ours.
  void stop();
  // Asynchronous: stores the code and, when it is new, sends its line to every peer.
  void offer(const SigninCode& code);
  // Asynchronous: a different state is announced to every peer with a fresh hello line.
  void setMessages(MessagesState state);
  // Synchronous read of the ids of live codes.
  QSet<QString> liveIDs();
  // Told the number of admitted peers, on the main thread. Set before start().
  std::function<void(int)> onClients;

  const QString& path() const { return path_; }
  bool hardening() const { return policy_.hardening; }
  const QString& requirementText() const { return policy_.requirement; }
  // The line object of a code: six members, seven with a source.
  static QJsonObject line(const SigninCode& code) { return protocol::line(code); }

  static std::optional<QString> hardeningRefusal(uint32_t csflags, const QVariantMap& entitlements,
                                                 const QStringList& argv, const QStringList& env) {
    return peer::hardeningRefusal(csflags, entitlements, argv, env);
  }
  static std::optional<peer::ProcessArguments> parseProcArgs(const QByteArray& bytes) {
    return peer::parseProcArgs(bytes);
  }
  static std::optional<peer::ProcessArguments> processArguments(pid_t pid) { return peer::processArguments(pid); }

 private:
  struct Client {
    int fd = -1;
    QSocketNotifier* source = nullptr;
    protocol::LineBuffer buffer;
    peer::Admission admission;
  };

  void startOnQueue();
  void stopOnQueue();
  void secureFolder(const QString& folder);
  void acceptAll();
  void afterCheck(int fd, const std::optional<QString>& verdict, const peer::Admission& admission);
  void admit(int fd, const peer::Admission& admission);
  // Looks at the peers again before code lines go out; drops those that no longer pass and
  // answers the others.
  std::vector<int> stillAdmitted(const std::vector<int>& fds);
  void readable(int fd);
  void handle(const QByteArray& line);
  bool send(int fd, const QJsonObject& object);
  void drop(int fd);
  void notifyClients();
  void refused(const QString& text, bool wasAdmitted = false);

  const QString path_;
  const peer::Policy policy_;
  const Clock now_;

  int listenFD_ = -1;
  std::optional<std::pair<dev_t, ino_t>> socketID_;
  QSocketNotifier* acceptSource_ = nullptr;
  bool acceptPaused_ = false;
  int verifying_ = 0;
  std::deque<std::chrono::steady_clock::time_point> refusalLog_;
  std::map<int, std::unique_ptr<Client>> clients_;
  CodeStore store_;
  MessagesState messages_ = MessagesState::off;
  // Counts already posted to the main thread are not delivered once the bridge is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  // Last, so that they go first: no job runs once the fields above are being destroyed.
  std::unique_ptr<platform::SerialQueue> queue_;
  std::unique_ptr<platform::SerialQueue> verifyQueue_;
};

}  // namespace codes
