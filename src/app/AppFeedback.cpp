/*
 * Feeds the feedback hub its settings at launch and links it to the menus and to relaunches.
 * configure() starts from the compiled service and switches to a local one only when demoService()
 * accepts the origin from the environment together with the key profileKey() reads. The outcome
 * lands in the Feedback globals, which are filled before the reporter is activated.
 */
#include "app/AppFeedback.h"

#include <QFile>
#include <QMenu>
#include <QRegularExpression>

#include "BuildConfig.h"
#include "FeedbackBuildConfig.h"
#include "feedback/Feedback.h"
#include "feedback/FeedbackComposerWindow.h"
#include "feedback/FeedbackExternalHost.h"
#include "feedback/FeedbackReporter.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Profile.h"

namespace AppFeedback {

bool wellFormedKey(const QString& key) {
  // Lowercase digits only: a key containing A to F is refused, not folded.
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
  return hex.match(key).hasMatch();
}

QVariantMap infoValues() {
  QVariantMap info;
  // The manifest is taken whole and never mixed with compiled values, so a key it lacks stays
  // absent.
  if (platform::Bundle::isAppFolder()) {
    const auto& manifest = platform::Bundle::info();
    for (auto it = manifest.begin(); it != manifest.end(); ++it) info.insert(it.key(), it.value());
    return info;
  }
  info.insert(QStringLiteral("CFBundleName"), QStringLiteral("Tidewick"));
  info.insert(QStringLiteral("CFBundleShortVersionString"), QStringLiteral(TIDEWICK_VERSION));
  info.insert(QStringLiteral("CFBundleVersion"), QStringLiteral(TIDEWICK_BUILD));
  return info;
}

// The first "key=" line wins, and trimming drops a carriage return: "key=ab12\r" gives "ab12".
QString profileKey(const QString& profileDir) {
  QFile f(profileDir + QStringLiteral("/feedback.info"));
  // The empty test comes first, or an empty folder would open /feedback.info at the root.
  if (profileDir.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
  // A few short lines; anything longer is not the stand-in's.
  for (const QByteArray& line : f.read(4096).split('\n'))
    if (line.startsWith("key=")) return QString::fromUtf8(line.mid(4).trimmed());
  return {};
}

std::optional<Service> demoService(bool profileActive, const QString& origin, const QString& key) {
  if (!profileActive || origin.isEmpty() || !wellFormedKey(key)) return std::nullopt;
  const QUrl url(origin, QUrl::StrictMode);
  // An acceptable http origin is a loopback one.
  if (!Feedback::acceptableOrigin(url) || url.scheme() != u"http") return std::nullopt;
  return Service{url, key};
}

void configure() {
  Feedback::setInfo(infoValues());
  Feedback::setOrigin(QUrl(QStringLiteral(TIDEWICK_FEEDBACK_ORIGIN), QUrl::StrictMode));
  Feedback::setCreditURL(QUrl(QStringLiteral(TIDEWICK_FEEDBACK_CREDIT_URL), QUrl::StrictMode));
  QString key = QStringLiteral(TIDEWICK_FEEDBACK_INGEST_KEY);

  const QString demoOrigin = qEnvironmentVariable("TIDEWICK_DEMO_FEEDBACK_ORIGIN");
  // Not passed on to anything this process starts.
  qunsetenv("TIDEWICK_DEMO_FEEDBACK_ORIGIN");
  if (!demoOrigin.isEmpty()) {
    // Without a test profile the file is not read; the empty key then makes demoService() refuse.
    const QString demoKey = Profile::active() ? profileKey(platform::Paths::profileDir()) : QString();
    if (const auto demo = demoService(Profile::active(), demoOrigin, demoKey)) {
      // Origin and key change together, so the compiled key is never paired with the demo origin.
      Feedback::setOrigin(demo->origin);
      key = demo->key;
      platform::Log::info(
          "life", QStringLiteral("demo: feedback goes to the local service at %1").arg(demo->origin.toString()));
    } else {
      platform::Log::info("life",
                          QStringLiteral("demo: feedback service ignored outside a test profile on this machine"));
    }
  }

  Feedback::appKey = QStringLiteral("tidewick");
  Feedback::ingestKey = key;
  Feedback::snapshotAttachedByDefault = true;
  // Last, once origin, key and Info values are all in place.
  FeedbackReporter::activate();
}

void addTrayEntry(QMenu* trayMenu) { FeedbackMenu::appendTo(trayMenu); }

void addHelpMenuEntry(QMenu* helpMenu) { FeedbackMenu::appendTo(helpMenu); }

bool reopenHandled(bool hasVisibleWindows) {
  auto* reopen = FeedbackExternalHost::ReopenDelegate::installed();
  // The delegate answers false when it has dealt with the relaunch, hence the negation. With none
  // installed the result is false and the caller reopens the window itself.
  return reopen && !reopen->applicationShouldHandleReopen(hasVisibleWindows);
}

}  // namespace AppFeedback
