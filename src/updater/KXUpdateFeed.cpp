// The update feed, the blocking fetch and the version rules.
#include <gnu/libc-version.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Bundle.h"
#include "platform/JsonBody.h"
#include "platform/OutsideText.h"
#include "platform/ReplyBody.h"
#include "platform/SerialQueue.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {

namespace {
constexpr double kMaxBuild = 9007199254740992.0;  // 2^53: every whole number up to it is exact
constexpr int kMaxNotes = 1000;

std::optional<qint64> wholeBuild(const QJsonValue& v) {
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > kMaxBuild) return std::nullopt;
    return qint64(d);
  }
  if (v.isString()) {
    const auto p = pieceValue(v.toString());
    if (!p || *p > qint64(kMaxBuild) || *p < -qint64(kMaxBuild)) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::optional<QUrl> httpsURL(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  const QUrl u(v.toString(), QUrl::StrictMode);
  if (!u.isValid() || u.scheme() != QLatin1String("https") || u.host().isEmpty()) return std::nullopt;
  return u;
}

QString cutNotes(const QString& notes) {
  if (notes.size() <= kMaxNotes) return notes;
  qsizetype n = kMaxNotes;
  if (notes.at(n - 1).isHighSurrogate()) --n;  // never half a character
  return notes.left(n);
}
}  // namespace

std::optional<qint64> pieceValue(const QString& piece) {
  static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
  if (!re.match(piece).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 v = piece.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return v;
}

bool usableVersion(const QString& version) {
  if (version.size() > kMaxVersionLength || version.contains(u'/') || version.startsWith(u'.')) return false;
  for (const QChar c : version)
    if (c.category() == QChar::Other_Control) return false;
  return true;
}

std::optional<Appcast> parseAppcast(const QByteArray& json, QString* why) {
  const auto refuse = [why](const QString& reason) -> std::optional<Appcast> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (json.size() > kMaxFeedBytes) return refuse(QStringLiteral("it is larger than %1 KB").arg(kMaxFeedBytes / 1024));
  QJsonParseError error{};
  // One number no double holds, in a field nobody reads, must not cost the whole feed.
  const QJsonDocument doc = platform::jsonBody(json, &error);
  if (error.error != QJsonParseError::NoError)
    return refuse(QStringLiteral("it is not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
  if (!doc.isObject()) return refuse(QStringLiteral("it is not a JSON object"));
  const QJsonObject o = doc.object();
  Appcast a;
  if (!o.value("version").isString()) return refuse(QStringLiteral("its version is missing or not text"));
  a.version = o.value("version").toString();
  if (a.version.size() > kMaxVersionLength)
    return refuse(
        QStringLiteral("its version is %1 characters long, more than %2").arg(a.version.size()).arg(kMaxVersionLength));
  if (!usableVersion(a.version))
    return refuse(QStringLiteral("its version holds a \"/\" or a control character, or starts with \".\""));
  const auto url = httpsURL(o.value("url"));
  if (!url) return refuse(QStringLiteral("its url is missing or not an https address"));
  a.url = *url;
  if (!o.value("sha256").isString()) return refuse(QStringLiteral("its sha256 is missing or not text"));
  a.sha256 = o.value("sha256").toString().toLower();
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  if (!hex.match(a.sha256).hasMatch()) return refuse(QStringLiteral("its sha256 is not 64 hexadecimal digits"));

  a.build = wholeBuild(o.value("build")).value_or(0);
  if (o.contains("signature")) {
    const QJsonValue s = o.value("signature");
    const auto decoded =
        QByteArray::fromBase64Encoding(s.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Present but unreadable is kept as a signature that cannot verify, never as none.
    a.signature = s.isString() && decoded && !decoded.decoded.isEmpty() ? decoded.decoded : QByteArray(1, '\0');
  }
  // Shown on the update card, so read as every text from outside is; cut by the notes' own rule.
  if (const QString notes = o.value("notes").toString(); !notes.isEmpty())
    a.notes = cutNotes(platform::outsideText(notes, notes.size()));
  a.notesURL = httpsURL(o.value("notes_url"));
  if (o.value("min_glibc").isString()) a.minGlibc = o.value("min_glibc").toString();
  a.critical = o.value("critical").isBool() && o.value("critical").toBool();
  if (o.value("pubdate").isString()) {
    const QDateTime d = QDateTime::fromString(o.value("pubdate").toString(), Qt::ISODateWithMs);
    if (d.isValid()) a.published = d;
  }
  return a;
}

std::optional<Appcast> fetchAppcast(QString* unusable) {
  if (unusable) unusable->clear();
  const Config& config = engine().config;
  const QUrl url(config.feedBase + "/" + config.appKey + "/appcast.json", QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return std::nullopt;
  bool overCap = false;
  const auto bytes = syncFetch(QNetworkRequest(url), kMaxFeedBytes, config.feedTimeoutSeconds, &overCap);
  if (overCap && unusable) *unusable = QStringLiteral("it is larger than %1 KB").arg(kMaxFeedBytes / 1024);
  if (!bytes) return std::nullopt;
  return parseAppcast(*bytes, unusable);
}

// ---- the blocking fetch ------------------------------------------------------------------------

namespace {
// Shared by the waiting caller and the network thread; guarded by the engine's waitMutex.
struct FetchBox {
  bool done = false;
  bool ok = false;
  bool overCap = false;           // a 200 answer larger than the cap
  QPointer<QNetworkReply> reply;  // touched on the network thread only
};

// Where a reply's body goes, piece by piece as it arrives, on the network thread; false ends the
// transfer. `announced` hears the length the reply announces, before any of its body; false ends
// the transfer there.
struct Sink {
  std::function<bool(const QByteArray&)> take;
  std::function<bool(qint64)> announced;
};

void startFetch(Engine& e, const std::shared_ptr<FetchBox>& box, QNetworkRequest request, qint64 cap,
                const std::shared_ptr<Sink>& sink) {
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // https may redirect to https, never to plain http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  {
    std::lock_guard<std::mutex> lock(e.certMutex);
    if (!e.extraCertificates.isEmpty()) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      ssl.addCaCertificates(e.extraCertificates);
      request.setSslConfiguration(ssl);
    }
  }
  platform::ReplyBody::askPlain(request);
  QNetworkReply* reply = e.network()->get(request);
  // Qt reads no further ahead than this: every byte passes through the sink as it comes.
  platform::ReplyBody::bound(reply);
  box->reply = reply;
  struct Progress {
    qint64 taken = 0;
    bool stopped = false;  // over the cap, or the sink said no
    bool overCap = false;
  };
  auto progress = std::make_shared<Progress>();
  // Past the cap the transfer ends at once, the connection with it.
  auto drain = [reply, progress, sink, cap] {
    while (!progress->stopped && reply->isOpen() && reply->bytesAvailable() > 0) {
      const QByteArray piece = reply->read(std::min(reply->bytesAvailable(), platform::ReplyBody::kReadBuffer));
      if (piece.isEmpty()) return;
      progress->taken += piece.size();
      progress->overCap = progress->taken > cap;
      if (progress->overCap || !sink->take(piece)) {
        progress->stopped = true;
        reply->abort();
      }
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, progress, sink, cap] {
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (!known || progress->stopped) return;
    progress->overCap = length > cap;
    if (progress->overCap || (sink->announced && !sink->announced(length))) {
      progress->stopped = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
  Engine* engine = &e;
  QObject::connect(reply, &QNetworkReply::finished, reply, [engine, box, reply, progress, drain] {
    drain();
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && code == 200 && !progress->stopped &&
                    reply->url().scheme() == QLatin1String("https");
    {
      std::lock_guard<std::mutex> lock(engine->waitMutex);
      box->ok = ok;
      box->overCap = progress->overCap && code == 200;
      box->done = true;
    }
    engine->wake();
    reply->deleteLater();
  });
}

// Blocks until the reply has ended, the time-out (at least one second) plus two seconds, or quit.
// Whether the whole body reached the sink; `overCap`, when given, whether a 200 answer was larger
// than the cap. When it returns the sink is called no more.
bool fetch(const QNetworkRequest& request, qint64 cap, int timeoutSeconds, const std::shared_ptr<Sink>& sink,
           bool* overCap = nullptr) {
  const int timeout = std::max(1, timeoutSeconds);
  auto box = std::make_shared<FetchBox>();
  Engine& e = engine();
  // The engine outlives the request: its network queue ends before it does.
  e.networkQueue().async([&e, box, request, cap, sink] { startFetch(e, box, request, cap, sink); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout + 2);
  std::unique_lock<std::mutex> lock(e.waitMutex);
  e.waitCondition.wait_until(lock, deadline, [&] { return box->done || e.stopping(); });
  const bool answered = box->done, ok = box->ok;
  if (overCap) *overCap = answered && box->overCap;
  lock.unlock();
  if (answered) return ok;
  // Ended on the network thread before this returns, so the sink is not called after it.
  e.networkQueue().sync([box] {
    if (box->reply) box->reply->abort();
  });
  if (e.stopping()) return false;
  const QString name = request.url().isEmpty() ? QStringLiteral("a request") : request.url().fileName();
  trace(QStringLiteral("gave up on %1 after %2 s; the request was cancelled").arg(name).arg(timeout + 2));
  return false;
}
}  // namespace

void setExtraCertificates(const QList<QSslCertificate>& certs) {
  Engine& e = engine();
  {
    std::lock_guard<std::mutex> lock(e.certMutex);
    e.extraCertificates = certs;
  }
  // Connections and sessions made under the old trust are not reused.
  e.networkQueue().sync([&e] {
    e.network()->clearConnectionCache();
    e.network()->clearAccessCache();
  });
}

std::optional<QByteArray> syncFetch(const QNetworkRequest& request, qint64 cap, int timeoutSeconds, bool* overCap) {
  // Pieces kept apart and joined once: a growing array would hold its old and new copies at once.
  auto pieces = std::make_shared<QByteArrayList>();
  auto sink = std::make_shared<Sink>();
  sink->take = [pieces](const QByteArray& piece) {
    *pieces << piece;
    return true;
  };
  if (!fetch(request, cap, timeoutSeconds, sink, overCap)) return std::nullopt;
  return pieces->join();
}

Download downloadTo(const QNetworkRequest& request, int fd, qint64 cap, int timeoutSeconds,
                    const std::function<bool(qint64)>& room) {
  auto written = std::make_shared<Download>();
  auto sink = std::make_shared<Sink>();
  sink->take = [written, fd](const QByteArray& piece) {
    const WriteResult w = writeAll(fd, piece);
    written->bytes += w.written;
    written->writeError = w.error;
    return w.error == 0;
  };
  sink->announced = [written, room](qint64 length) {
    written->announced = length;
    if (!room || room(length)) return true;
    written->noRoom = true;
    return false;
  };
  written->ok = fetch(request, cap, timeoutSeconds, sink);
  return *written;
}

// ---- versions ------------------------------------------------------------------------------------

Order compareVersions(const QString& a, const QString& b) {
  const QStringList pa = a.split(u'.', Qt::SkipEmptyParts), pb = b.split(u'.', Qt::SkipEmptyParts);
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const qint64 x = i < pa.size() ? pieceValue(pa[i]).value_or(0) : 0;
    const qint64 y = i < pb.size() ? pieceValue(pb[i]).value_or(0) : 0;
    if (x != y) return x < y ? Order::Ascending : Order::Descending;
  }
  return Order::Same;
}

bool osAtLeast(const QString& version) {
  const QStringList want = version.split(u'.', Qt::SkipEmptyParts);
  const QStringList have = QString::fromLatin1(gnu_get_libc_version()).split(u'.', Qt::SkipEmptyParts);
  for (int i = 0; i < 3; ++i) {
    const qint64 w = i < want.size() ? pieceValue(want[i]).value_or(0) : 0;
    const qint64 h = i < have.size() ? pieceValue(have[i]).value_or(0) : 0;
    if (h != w) return h > w;
  }
  return true;
}

Version currentVersion() {
  const QMap<QString, QString> info = runningInfo();
  Version v;
  v.version = info.value(QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0"));
  const QString raw = info.value(QStringLiteral("CFBundleVersion"));
  const auto build = pieceValue(raw);
  if (!build) trace(QStringLiteral("warning: CFBundleVersion is '%1' (not an integer); comparing as build 0").arg(raw));
  v.build = build.value_or(0);
  return v;
}

std::optional<Version> diskVersion() {
  const QString bundle = bundlePath();
  if (bundle.isEmpty()) return std::nullopt;
  const QMap<QString, QString> info = platform::Bundle::readInfo(bundle + "/Contents/Info");
  const auto it = info.constFind(QStringLiteral("CFBundleShortVersionString"));
  if (it == info.constEnd()) return std::nullopt;
  return Version{*it, pieceValue(info.value(QStringLiteral("CFBundleVersion"))).value_or(0)};
}

}  // namespace KXUpdate
