/*
 * Holds the hub's configuration, checks addresses as they are stored, and works out endpoints,
 * labels and colours afresh on each call, so a changed setting shows at once. A refused origin
 * also clears the earlier one: the endpoints then turn empty and canSend() becomes false. The
 * network session is the exception, built once on first use and then shared.
 */
#include "feedback/Feedback.h"

#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPalette>

#include "platform/Loopback.h"

namespace FeedbackIntents {
QString rawValue(FeedbackIntent intent) {
  switch (intent) {
    case FeedbackIntent::idea: return QStringLiteral("idea");
    case FeedbackIntent::bug: return QStringLiteral("bug");
    case FeedbackIntent::praise: return QStringLiteral("praise");
  }
  return {};
}

std::optional<FeedbackIntent> fromRaw(const QString& raw) {
  for (FeedbackIntent i : {FeedbackIntent::idea, FeedbackIntent::bug, FeedbackIntent::praise})
    if (rawValue(i) == raw) return i;
  return std::nullopt;
}
}  // namespace FeedbackIntents

namespace Feedback {

QString appKey;
QString ingestKey;
bool snapshotAttachedByDefault = true;
std::optional<QString> assignedContactEmail;
std::optional<QString> composerDiagCode;
std::optional<QColor> accentColor = QColor::fromRgbF(0.784f, 0.659f, 0.447f, 1.0f);

namespace {
struct State {
  QUrl origin;
  QUrl creditURL;
  QVariantMap info;
  Timeouts timeouts;
};

State& state() {
  static State s;
  return s;
}

// Keeps nothing: the service sets no state of ours.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

QString infoText(const char* key) {
  const QVariant v = state().info.value(QString::fromLatin1(key));
  // The type is tested first because toString() would also turn a number into text; here a number
  // counts as absent.
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QUrl onOrigin(const QString& path) {
  const QUrl o = origin();
  if (!o.isValid() || o.isEmpty()) return {};
  QUrl u = o;
  u.setPath(path);
  return u;
}
}  // namespace

bool acceptableOrigin(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  // onOrigin() copies the origin and overwrites its path, so a query or fragment would leak into
  // each endpoint and a path such as /v1 would be lost. Both are refused here instead.
  if (!url.query().isEmpty() || !url.fragment().isEmpty()) return false;
  if (!url.path().isEmpty() && url.path() != u"/") return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"https") return true;
  if (scheme != u"http") return false;
  return platform::isLoopbackOrigin(url);
}

bool setOrigin(const QUrl& url) {
  if (!acceptableOrigin(url)) {
    state().origin = QUrl();
    return false;
  }
  QUrl o = url;
  o.setPath(QString());
  state().origin = o;
  return true;
}

QUrl origin() { return state().origin; }

bool setCreditURL(const QUrl& url) {
  const bool ok = url.isValid() && url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
  state().creditURL = ok ? url : QUrl();
  return ok;
}

QUrl creditURL() { return state().creditURL; }

bool canSend() { return !appKey.isEmpty() && !ingestKey.isEmpty() && !endpoint().isEmpty(); }

QUrl endpoint() { return onOrigin(QStringLiteral("/report")); }
QUrl screenshotEndpoint() { return onOrigin(QStringLiteral("/screenshot")); }
QUrl rewardsEndpoint() { return onOrigin(QStringLiteral("/rewards")); }

QUrl rewardsURL() {
  QUrl u = rewardsEndpoint();
  if (!u.isValid() || u.isEmpty()) return {};
  // Escaped as a query value: "&", "=", "+" and "#" in the key cannot split the query.
  u.setQuery(QStringLiteral("app=") + QString::fromLatin1(QUrl::toPercentEncoding(appKey)), QUrl::StrictMode);
  return u;
}

void setInfo(const QVariantMap& info) { state().info = info; }

QString productName() {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    const QVariant v = state().info.value(QString::fromLatin1(key));
    // The first key holding text wins, even when that text is empty; the fallback is for when
    // neither key holds text.
    if (v.typeId() == QMetaType::QString) return v.toString();
  }
  return QStringLiteral("this app");
}

QString version() { return infoText("CFBundleShortVersionString"); }
QString build() { return infoText("CFBundleVersion"); }
QString versionLabel() { return version() + " (" + build() + ")"; }

QNetworkAccessManager& session() {
  static QNetworkAccessManager* nam = [] {
    // The manager is a child of the application object and dies with it, so session() may be
    // called only while that object exists.
    auto* n = new QNetworkAccessManager(qApp);
    n->setCookieJar(new NoCookies(n));
    n->setCache(nullptr);
    // A redirect elsewhere is not followed: the key and the user's words stay on the origin.
    n->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    return n;
  }();
  return *nam;
}

Timeouts& timeouts() { return state().timeouts; }

QString distributionChannel() { return QStringLiteral("unknown"); }

QColor accent() {
  // An accent that is set but invalid falls back to the palette, just like an absent one.
  if (accentColor && accentColor->isValid()) return *accentColor;
  return QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

QColor accentInk(const QColor& fill) {
  if (!fill.isValid()) return Qt::white;
  const QColor c = fill.toRgb();
  // Weights the channels by how bright they look, green most. The default accent gives about 0.167
  // + 0.471 + 0.032 = 0.67, above 0.55, so it gets the dark ink; a pure blue gives 0.07 and gets
  // white.
  const double luminance = 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
  if (luminance > 0.55) return QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1.0f);
  return Qt::white;
}

}  // namespace Feedback
