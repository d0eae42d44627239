#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

#include "feedback/FeedbackClock.h"

class FeedbackScreenshotWatcher;

// After a screenshot of the application, offers the banner; its "Tell us" opens the composer
// with the window as it was when the banner came up. One instance, on the main thread.
class FeedbackReporter : public QObject {
  Q_OBJECT
 public:
  enum class Trigger { screenshot, shake };
  struct Phase {
    bool offering = false;
    Trigger trigger = Trigger::screenshot;
    bool operator==(const Phase& o) const { return offering == o.offering && (!offering || trigger == o.trigger); }
  };
  static constexpr double kDismissAfter = 8;
  static constexpr qint64 kOfferGapMs = 2000;

  // One per process, made at first use: one banner offer follows one screenshot watcher.
  static FeedbackReporter& shared();
  // Once at launch, after the hub's keys are set: starts the watcher, refreshes the rewards and
  // honours the QA offer switch.
  static void activate();
  // FEEDBACK_QA_MUTE=1 or "-FeedbackQAMute" among the process's own arguments; read once.
  static bool envMuted();
  static bool qaOfferRequested();
  // The process's arguments as it was started (Qt takes its own options out of argv).
  static QStringList processArguments();
  static QString rawValue(Trigger t);

  Phase phase() const { return phase_; }
  const std::optional<QByteArray>& snapshot() const { return snapshot_; }
  bool dismissArmed() const { return dismiss_.isActive(); }
  int dismissRemainingMs() const { return dismiss_.remainingTime(); }
  FeedbackScreenshotWatcher& watcher() { return *watcher_; }
  // The one instance is made at first use: tests replace the clock the offers keep their distance
  // on.
  void setClock(FeedbackClock clock) { clock_ = std::move(clock); }

  // When set, "Tell us" calls it instead of opening the composer.
  std::function<void()> handler;

  void offer(Trigger trigger);
  void act();
  void dismiss(const QString& reason);
  void armDismiss(double seconds);
  // Tests: no offer up, no handler, and no earlier offer for the next to keep its distance from.
  void resetForTests();

 signals:
  void phaseChanged();

 private:
  FeedbackReporter();
  Phase phase_;
  std::optional<QByteArray> snapshot_;
  std::optional<qint64> lastOfferedAt_;
  FeedbackClock clock_;
  QTimer dismiss_;
  FeedbackScreenshotWatcher* watcher_;
};
