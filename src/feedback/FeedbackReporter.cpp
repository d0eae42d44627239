/*
 * Turns the notice of a screenshot into a short banner offer, and the user's answer into an open
 * composer. The watcher's callback leads to offer(), which keeps a snapshot of the window and puts
 * the banner up. From there act() or dismiss() ends the offer, the latter also when the timer runs
 * out. Both return at once unless phase_ says an offer is up, so the first of them wins.
 */
#include "feedback/FeedbackReporter.h"

#include <QFile>

#include "feedback/Feedback.h"
#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackCapture.h"
#include "feedback/FeedbackComposerWindow.h"
#include "feedback/FeedbackScreenshotWatcher.h"
#include "platform/Process.h"

FeedbackReporter& FeedbackReporter::shared() {
  // Allocated and not deleted, so its destructor does not run among the static destructors at
  // exit.
  static FeedbackReporter* r = new FeedbackReporter;
  return *r;
}

FeedbackReporter::FeedbackReporter() : watcher_(new FeedbackScreenshotWatcher(this)) {
  dismiss_.setSingleShot(true);
  dismiss_.setTimerType(Qt::PreciseTimer);
  connect(&dismiss_, &QTimer::timeout, this, [this] { dismiss(QStringLiteral("timed out")); });
  watcher_->onScreenshot = [this] { offer(Trigger::screenshot); };
}

QString FeedbackReporter::rawValue(Trigger t) {
  return t == Trigger::shake ? QStringLiteral("shake") : QStringLiteral("screenshot");
}

QStringList FeedbackReporter::processArguments() {
  return platform::Process::ownArguments().value_or(QCoreApplication::arguments());
}

bool FeedbackReporter::envMuted() {
  static const bool muted =
      qgetenv("FEEDBACK_QA_MUTE") == "1" || processArguments().contains(QStringLiteral("-FeedbackQAMute"));
  return muted;
}

bool FeedbackReporter::qaOfferRequested() {
  return qgetenv("FEEDBACK_QA_OFFER") == "1" || processArguments().contains(QStringLiteral("-FeedbackQAOffer"));
}

void FeedbackReporter::activate() {
  FeedbackReporter& r = shared();
  // Recency of our windows counts from now.
  FeedbackBannerPanel::byRecency();
  r.watcher().start();
  Feedback::refreshRewards();
  if (qaOfferRequested()) QTimer::singleShot(2000, &r, [] { shared().offer(Trigger::screenshot); });
}

void FeedbackReporter::offer(Trigger trigger) {
  if (envMuted()) return;
  if (FeedbackComposerWindow::isOpen()) return;
  const qint64 now = clock_.monotonicMs();
  // Counted from the last offer let through; a refused one does not extend the gap. After an offer
  // at 10000 ms, one at 12000 is dropped and one at 12001 goes on.
  if (lastOfferedAt_ && now - *lastOfferedAt_ <= kOfferGapMs) return;
  lastOfferedAt_ = now;
  snapshot_ = Feedback::captureWindowSnapshot(FeedbackBannerPanel::anchorWindow());
  phase_ = Phase{true, trigger};
  emit phaseChanged();
  FeedbackBannerPanel::shared().present();
  armDismiss(kDismissAfter);
}

void FeedbackReporter::act() {
  if (!phase_.offering) return;
  dismiss_.stop();
  phase_ = Phase{};
  emit phaseChanged();
  FeedbackBannerPanel::shared().dismissPanel();
  // The handler runs with snapshot_ still in place, so it can read it through snapshot().
  if (handler) {
    handler();
    return;
  }
  Feedback::composerDiagCode.reset();
  // Copied out first, because the member is cleared before the composer gets the picture.
  const std::optional<QByteArray> snapshot = snapshot_;
  snapshot_.reset();
  FeedbackComposerWindow::present(FeedbackIntent::idea, snapshot);
}

void FeedbackReporter::dismiss(const QString& reason) {
  Q_UNUSED(reason);
  if (!phase_.offering) return;
  dismiss_.stop();
  phase_ = Phase{};
  snapshot_.reset();
  emit phaseChanged();
  FeedbackBannerPanel::shared().dismissPanel();
}

void FeedbackReporter::resetForTests() {
  dismiss(QStringLiteral("reset"));
  handler = nullptr;
  lastOfferedAt_.reset();
}

void FeedbackReporter::armDismiss(double seconds) {
  dismiss_.stop();
  dismiss_.start(int(seconds * 1000));
}
