#pragma once
#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "codes/MessagesDB.h"

#include "platform/FileWatch.h"

class QTimer;

namespace platform {
class SerialQueue;
}

namespace codes {

class CodeBridge;

// Turns new texts into sign-in codes for the bridge. Polls the Messages database every 2 s
// while a browser is connected and every 30 s otherwise, and watches the database files so a
// new text is read at most a quarter of a second after Messages writes it, usually within a
// few milliseconds. Every field lives on the watcher's own queue; the public calls return at once.
class SigninCodeWatcher {
 public:
  using Clock = std::function<QDateTime()>;

  static constexpr int fastIntervalMs = 2000;
  static constexpr int slowIntervalMs = 30000;
  static constexpr int quickTurnMs = 250;
  static constexpr qint64 lookBackSeconds = 300;
  static constexpr int rowsPerTurn = 300;
  // A turn this long after the latest file event of a burst, so the writes of one commit
  // cost one turn.
  static constexpr int settleMs = 2;

  // `folder` and `quickDelayMs` are for tests and measurements; the application passes none.
  explicit SigninCodeWatcher(CodeBridge& bridge, QString folder = MessagesDB::folder(), Clock now = {},
                             int quickDelayMs = quickTurnMs);
  // Stops the timer and the file watches and joins the queue; reports still on their way to
  // the main thread are dropped. Destroy it on the main thread.
  ~SigninCodeWatcher();
  SigninCodeWatcher(const SigninCodeWatcher&) = delete;
  SigninCodeWatcher& operator=(const SigninCodeWatcher&) = delete;

  void setEnabled(bool on);
  void setFast(bool on);
  void recheck();
  // Tests stretch a poll so that it cannot be what brought a row.
  void setIntervals(int slowMs, int fastMs);
  // Told the result of every access probe but a busy one, on the main thread. Set before the
  // first turn.
  std::function<void(MessagesDB::Access)> onAccess;

 private:
  void reschedule();
  // True when the turn read rows it had not seen.
  bool tick();
  void watchFiles();
  void watchFile(const QString& path);
  void unwatchFiles();
  void fileEvents(const std::vector<platform::FileWatch::Change>& changes);
  void soon();
  void early(int ms);
  void earlyTurn();

  CodeBridge& bridge_;
  const QString folder_;
  const Clock now_;
  const int quickDelayMs_;

  bool enabled_ = false;
  bool closing_ = false;
  std::optional<qint64> cursor_;
  QTimer* timer_ = nullptr;
  // Lives on the queue; none while the files are not watched.
  platform::FileWatch* files_ = nullptr;
  bool fast_ = false;
  int slowMs_ = slowIntervalMs;
  int fastMs_ = fastIntervalMs;
  bool pending_ = false;
  // Turns soon after the latest file event, until one finds a new row or the back-off ends.
  QTimer* early_ = nullptr;
  int retries_ = 0;
  // Read and cleared on the main thread only.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Last, so it goes first: no job runs once the fields above are being destroyed.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace codes
