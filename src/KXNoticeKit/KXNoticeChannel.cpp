#include <QCoreApplication>
#include <QSaveFile>
#include <charconv>
#include <cmath>
#include <string>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticeState.h"
#include "KXNoticeKit/KXNoticeText.h"
#include "platform/OutsideText.h"
#include "platform/Paths.h"
#include "platform/Signals.h"

namespace KXNotice {
using detail::state;

namespace {
// A cap in UTF-16 units beside each cap in characters, so that one character carrying
// thousands of combining marks cannot make an oversize card.
constexpr int kUnitsPerCharacter = 4;

// A text another process posted, made fit to show as every text from outside is, then cut.
QString capped(const QString& s, int characters) {
  return KXNoticeText::prefix(platform::outsideText(s, s.size()), characters,
                              qsizetype(characters) * kUnitsPerCharacter);
}

std::optional<double> strictNumber(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  const std::string s = text.toStdString();
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars takes no leading '+'; a plain number may carry one.
  if (*begin == '+' && begin + 1 < end && begin[1] != '-' && begin[1] != '+') ++begin;
  double v = 0;
  const auto r = std::from_chars(begin, end, v);
  if (r.ptr != end) return std::nullopt;
  // Too large or too small to hold: the infinity or zero it tends to, as Qt reads it in every
  // locale (the C library's strtod follows LC_NUMERIC: under de_DE "1.5e400" stopped at the "."
  // and read 1).
  if (r.ec == std::errc::result_out_of_range) return QString::fromLatin1(begin, end - begin).toDouble();
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

KXNoticeClock::Now& channelClock() {
  static KXNoticeClock::Now now = &KXNoticeClock::monotonicNow;
  return now;
}

// Owns the one subscription to posts; replaced when the application listens again.
QObject*& listener() {
  static QObject* l = nullptr;
  return l;
}
}  // namespace

KXNoticeContent fromQuery(const QMap<QString, QString>& q) {
  KXNoticeContent c(capped(q.value("title"), 80), capped(q.value("body"), 240));
  QStringList keys;
  for (const QString& piece : q.value("keys").split('|', Qt::SkipEmptyParts)) {
    if (keys.size() == 3) break;
    const QString k = capped(piece, 24);
    keys << k;
  }
  keys.removeAll(QString());
  c.keys = keys;
  c.keysNote = capped(q.value("note"), 60);
  c.tone = KXNoticeTones::fromRaw(q.value("tone")).value_or(KXNoticeTone::neutral);
  if (q.contains("dwell")) {
    if (auto v = strictNumber(q.value("dwell"))) {
      double d = *v;
      if (std::isnan(d)) d = 30;
      c.dwell = std::clamp(d, 2.0, 30.0);
    }
  }
  if (q.contains("id")) c.id = capped(q.value("id"), 64);
  return c;
}

QString listenerMarker(const QString& channel) { return platform::Paths::cacheFolder() + "/" + channel + ".listener"; }

bool listen(const QString& channel, Compose compose) {
  // The name becomes a file name: it may not leave the caches folder.
  if (channel.contains('/') || channel.contains("..")) return false;
  QObject*& l = listener();
  delete l;
  l = new QObject;
  platform::Signals::observePayloads(
      QString::fromLatin1(busPath), QString::fromLatin1(busInterface), QString::fromLatin1(busSignal), l,
      [channel, compose = std::move(compose)](const QString& name, const QMap<QString, QString>& payload) {
        if (name == channel) receive(payload, compose);
      });
  const QString marker = listenerMarker(channel);
  if (platform::Paths::ensureFolder(platform::Paths::cacheFolder())) {
    QSaveFile f(marker);
    if (f.open(QIODevice::WriteOnly)) {
      f.write(QByteArray::number(QCoreApplication::applicationPid()) + "\n");
      f.commit();
    }
  }
  return true;
}

bool receive(const QMap<QString, QString>& payload, const Compose& compose) {
  auto& s = state();
  const double now = channelClock()();
  while (!s.recent.empty() && now - s.recent.front() >= rateLimitWindow) s.recent.pop_front();
  if (int(s.recent.size()) >= rateLimitCount) return false;
  if (!compose) return false;
  const std::optional<KXNoticeContent> c = compose(payload);
  if (!c || c->title.isEmpty()) return false;
  s.recent.push_back(now);
  show(*c);
  return true;
}

void setChannelClock(KXNoticeClock::Now now) {
  channelClock() = now ? std::move(now) : KXNoticeClock::Now(&KXNoticeClock::monotonicNow);
}
void clearRecent() { state().recent.clear(); }
int recentCount() { return int(state().recent.size()); }

}  // namespace KXNotice
