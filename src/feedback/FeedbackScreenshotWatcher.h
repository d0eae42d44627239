#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "feedback/FeedbackClock.h"
#include "platform/FileWatch.h"

// Notices a screenshot of the application: a still picture that lands in the Pictures folder
// (named "Screenshot…") or in its Screenshots folder (any name) within seconds of being made,
// while the application is in front or gave the focus up at most 10 s before (the screenshot
// tool takes it while the user picks a region). Calls onScreenshot at most once every 4 s.
// One watch set, read on the main thread; files are looked at, never opened.
class FeedbackScreenshotWatcher : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kActiveWindowMs = 10000;
  static constexpr qint64 kFireGapMs = 4000;

  // A watcher that does not follow the application is told its state through
  // applicationStateChanged() alone (tests drive it that way, on a clock of their own).
  explicit FeedbackScreenshotWatcher(QObject* parent = nullptr, bool followsApplication = true,
                                     FeedbackClock clock = {});
  ~FeedbackScreenshotWatcher() override;

  std::function<void()> onScreenshot;
  // Whose activity counts instead of ours (the external host mode); unset in this application.
  std::optional<qint64> ownerPID;
  std::function<void()> onOwnerResigned;

  void start();
  // The clock from now on; a test moves the wall clock between two screenshots.
  void setClock(FeedbackClock clock) { clock_ = std::move(clock); }
  bool started() const { return started_; }

  // $XDG_PICTURES_DIR when absolute, else the user-dirs.dirs entry, else ~/Pictures.
  static QString picturesFolder();
  static QString screenshotsFolder();
  // Whether a name can be a screenshot in the Pictures folder itself or in its Screenshots folder.
  static bool nameCounts(const QString& name, bool inScreenshotsFolder);

  // Whether a capture now began while we (or the owner) were in front.
  bool capturedWhileActive() const;
  bool activeNow() const;

 public slots:
  // The application's state; connected to the application object unless told otherwise.
  void applicationStateChanged(Qt::ApplicationState state);

 private:
  struct Folder {
    QString path;
    int wd = -1;
  };
  void arm();
  void readEvents(const std::vector<platform::FileWatch::Change>& batch);
  void scan(const QString& folder, bool inScreenshots);
  bool consider(const QString& folder, const QString& name, bool inScreenshots);
  void fire();
  void ownerFrontChanged();
  int watch(const QString& path, uint32_t mask);

  bool followsApplication_ = true;
  FeedbackClock clock_;
  bool started_ = false;
  platform::FileWatch* files_ = nullptr;  // a child; none before start()
  Folder pictures_, screenshots_, parent_;
  // On the clock file times are stamped with, so "made after the start" holds to the tick.
  qint64 startedAtNs_ = 0;
  bool active_ = false;
  std::optional<qint64> resignedAt_;
  std::optional<qint64> lastFired_;
};
