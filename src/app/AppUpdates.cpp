/*
 * Decides where updates come from and which keys vouch for them, then starts the updater.
 * configure() takes the compiled source unless profileSource() accepts one named in a test
 * profile's settings, and writes the choice into the engine's config. start() relies on that
 * config, so it has to come after configure(). The background mark is separate state, set by
 * takeLaunchMarks() and read through backgroundLaunch().
 */
#include "app/AppUpdates.h"

#include <QDir>
#include <QMenu>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSysInfo>
#include <QUrl>

#include "UpdaterConfig.h"
#include "platform/Log.h"
#include "platform/Loopback.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "system/AppPresence.h"
#include "ui/Theme.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateExperience.h"

namespace AppUpdates {
namespace {
// The launch's mark belongs to the process: taken in main before any object is made.
bool gBackground = false;

// Keys as the build takes them: hex Ed25519 public keys separated by "," or ";".
std::optional<QStringList> parseKeys(const QString& text) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
  QStringList keys;
  // One bad piece rejects the whole list, so a mistyped key is reported instead of dropped. Empty
  // pieces are skipped, so a trailing separator does no harm.
  for (const QString& piece : text.split(QRegularExpression(QStringLiteral("[,;]")), Qt::SkipEmptyParts)) {
    const QString key = piece.trimmed();
    if (!hex.match(key).hasMatch()) return std::nullopt;
    keys << key.toLower();
  }
  // Text such as ",;" has no pieces and gets here with nothing collected.
  if (keys.isEmpty()) return std::nullopt;
  return keys;
}

std::optional<Source> refuse(QString* why, const QString& text) {
  if (why) *why = text;
  return std::nullopt;
}
}  // namespace

void takeLaunchMarks() {
  // Presence reads the marks once and clears them; both ask it, so they agree.
  gBackground = PersonGate::launchMark() == PersonGate::Mark::background;
  // Unset so that processes started from here do not inherit it.
  qunsetenv("KX_FOREGROUND_LAUNCH");
}

bool backgroundLaunch() { return gBackground; }

Source compiledSource() {
  return {QStringLiteral(TIDEWICK_UPDATE_FEED_BASE),
          QStringLiteral(TIDEWICK_UPDATE_KEYS).split(u',', Qt::SkipEmptyParts),
          {}};
}

// Nothing returned with `why` empty means the profile names no source; nothing returned with `why`
// filled means it named one that was refused. configure() logs only the second case.
std::optional<Source> profileSource(bool profileActive, const QVariant& feedBase, const QVariant& keys,
                                    const QVariant& trustPEM, QString* why) {
  if (why) why->clear();
  if (!feedBase.isValid() && !keys.isValid() && !trustPEM.isValid()) return std::nullopt;
  if (!profileActive) return refuse(why, QStringLiteral("no test profile is active"));
  // Also catches a certificate named on its own, since the missing address and keys are not
  // strings.
  if (feedBase.typeId() != QMetaType::QString || keys.typeId() != QMetaType::QString)
    return refuse(why, QStringLiteral("it needs both an update address and keys, as text"));
  const QString base = feedBase.toString();
  const QUrl url(base, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https" || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
      base.endsWith(u'/'))
    return refuse(why, QStringLiteral("%1 is not an https address without a trailing slash").arg(base));
  if (!platform::isLoopbackOrigin(url)) return refuse(why, QStringLiteral("%1 is not on this machine").arg(base));
  const auto parsed = parseKeys(keys.toString());
  if (!parsed) return refuse(why, QStringLiteral("the keys are not hex Ed25519 public keys"));
  Source source{base, *parsed, {}};
  if (trustPEM.isValid()) {
    // A relative path would depend on the folder the process was started in.
    if (trustPEM.typeId() != QMetaType::QString || !QDir::isAbsolutePath(trustPEM.toString()))
      return refuse(why, QStringLiteral("the certificate is not named by an absolute path"));
    source.trustPEM = QDir::cleanPath(trustPEM.toString());
  }
  return source;
}

QString appKey(const Source& source) {
  // Without a feed or keys the app key is empty too.
  if (source.feedBase.isEmpty() || source.keys.isEmpty()) return {};
  // The architecture this binary was built for, not the one the machine reports: an x86_64 build
  // gives "tidewick-linux-x86_64".
  return "tidewick-linux-" + QSysInfo::buildCpuArchitecture();
}

void configure() {
  Source source = compiledSource();
  QList<QSslCertificate> trust;
  // A test profile may point the updater at a host on this machine, as it does the service.
  QString why;
  if (auto named = profileSource(Profile::active(), Settings::updateFeedBase.object(), Settings::updateKeys.object(),
                                 Settings::updateTrustPEM.object(), &why)) {
    // FixedString takes the path literally, so "*" or "[" in a folder name is not read as a
    // pattern.
    if (!named->trustPEM.isEmpty())
      trust = QSslCertificate::fromPath(named->trustPEM, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    // A source naming no certificate is fine as it is; one whose certificate cannot be loaded is
    // dropped whole, and the compiled source stays.
    if (named->trustPEM.isEmpty() || !trust.isEmpty()) {
      source = *named;
      platform::Log::info("life", QStringLiteral("demo: updates come from the local host at %1").arg(source.feedBase));
    } else {
      // Reuses `why`, so this refusal is logged below like those from profileSource().
      why = QStringLiteral("%1 holds no certificate").arg(named->trustPEM);
    }
  }
  if (!why.isEmpty())
    platform::Log::info("life", QStringLiteral("demo: the profile's update host is ignored: %1").arg(why));

  KXUpdate::Config& config = KXUpdate::engine().config;
  config.appKey = appKey(source);
  config.feedBase = source.feedBase;
  config.pinnedKeys = source.keys;
  // Only the updater's own connections trust it.
  if (!trust.isEmpty()) KXUpdate::setExtraCertificates(trust);
}

void start(std::function<QList<QMenu*>()> menus) {
  // Handed over as a function, not a finished list, because the caller looks the menus up each
  // time it is asked.
  KXUpdateExperience::setMenuTargets(std::move(menus));
  KXUpdateExperience::adopt(
      QStringLiteral("Tidewick"), std::nullopt, [] { return DynamicColor(Ink::goldFill).current(); }, nullptr, true);
  KXUpdate::start();
}

}  // namespace AppUpdates
