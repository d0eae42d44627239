/*
 * Feeds fixed inputs to the record readers, the clock text and the sign-in helpers, and turns each
 * outcome into a row of pass flag and description. The rows of serviceData() stand alone. signIn()
 * drives one gate through a sequence in which the collected answers and the error count build up,
 * so its later rows depend on the order of the steps before them.
 */
#include "core/checks/ServiceChecks.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include "core/API.h"
#include "core/Format.h"
#include "core/QuorvaneSignIn.h"
#include "core/Records.h"

namespace ServiceChecks {

namespace {
QDateTime atTimeOfDay(int hour, int minute) {
  const QDateTime base = QDateTime::fromSecsSinceEpoch(1760000000).toLocalTime();
  QDateTime t(base.date(), QTime(hour, minute));
  // A time already past on the base date moves to the next day, so the result does not precede the
  // base. In UTC the base is 08:53:20: 14:05 stays on that date, while 8:00 lands on the day
  // after.
  if (t < base) t = QDateTime(base.date().addDays(1), QTime(hour, minute));
  return t;
}
}  // namespace

selftest::Rows serviceData(const QList<QJsonObject>& fivePackages) {
  selftest::Rows rows;
  {
    // One object covers several conversions at once: a numeric id becomes text, a text total
    // becomes a number, and a JSON null date becomes an absent one.
    QJsonObject o{{"id", 7},
                  {"title", "T"},
                  {"total", "12.50"},
                  {"status", "out_for_delivery"},
                  {"delivered_at", QJsonValue::Null}};
    const auto p = Package::from(o);
    rows.push_back({p && p->id == "7" && p->total == 12.5 && p->statusName() == "Out for delivery" && !p->deliveredAt,
                    "package: numeric id, string total, null date"});
  }
  rows.push_back(
      {!Package::from(QJsonObject{{"title", "no id"}}), "package: a row with no id is dropped, not invented"});
  {
    QJsonArray today;
    for (const auto& d : fivePackages) today.append(d);
    // "late" is text where a list belongs. It must come out empty without costing the five good
    // rows of "today".
    const Review r = Review::from(QJsonObject{{"date", "2026-10-21"}, {"today", today}, {"late", "oops"}});
    rows.push_back({r.today.size() == 5 && r.late.isEmpty(), "review: a malformed section degrades to empty"});
  }
  {
    const QString url = QStringLiteral("https://example.com/x");
    const DraftAlert d = DraftAlert::from(
        QJsonObject{{"type", "price"}, {"url", url}, {"title", "X"}, {"target_price", 99}, {"keywords", QJsonArray{}}});
    const QJsonObject body = d.createBody();
    const QJsonValue conditions = body.value("conditions");
    const bool ok = conditions.isObject() && conditions.toObject().value("target_price").isDouble() &&
                    conditions.toObject().value("target_price").toDouble() == 99 && body.value("url").toString() == url;
    rows.push_back({ok, "parse draft -> create body"});
  }
  rows.push_back({Dates::clock(atTimeOfDay(14, 5)) == "2:05pm", "clock: 12-hour, lowercase"});
  rows.push_back({Dates::clock(atTimeOfDay(8, 0)) == "8am", "clock: minutes only when nonzero"});
  return rows;
}

selftest::Rows signIn() {
  selftest::Rows rows;
  const QByteArray rfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters
  // without padding, the length the next row expects of a challenge.
  rows.push_back({QuorvaneSignIn::b64url(QCryptographicHash::hash(rfcVerifier, QCryptographicHash::Sha256)) ==
                      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                  "PKCE S256 matches RFC 7636"});

  const auto p = QuorvaneSignIn::makePKCE();
  const auto q = QuorvaneSignIn::makePKCE();
  rows.push_back({p && q && p->verifier.size() == 64 && p->challenge.size() == 43 && p->verifier != q->verifier,
                  "PKCE: 64-character verifier, 43-character challenge, fresh each time"});

  const QString origin = APIClient::webOrigin().toString();
  // If makePKCE() failed, the row above has already recorded it; an empty challenge lets the
  // remaining checks run without reading an absent value.
  const QString challenge = p ? p->challenge : QString();
  // The base passed in carries the path /api/v1, while the expected prefix has /auth directly
  // after the origin, so a start URL that kept the API path would fail.
  const auto start = QuorvaneSignIn::startURL(QUrl(origin + "/api/v1"), challenge, "mac", "Test Mac");
  rows.push_back(
      {start && start->toString().startsWith(origin + "/auth/quorvane/start?client=mac&challenge=" + challenge),
       "start URL is on the web origin, not the API path"});

  BrowserSignInGate gate;
  // Codes and cancels share this list, a cancel being an absent code. Errors are counted apart, so
  // a time-out cannot pass for a cancel.
  QList<std::optional<QString>> answers;
  int errors = 0;
  auto callback = [&](const BrowserSignInGate::Result& r) {
    if (r.error) ++errors;
    else answers.append(r.code);
  };
  const QUrl c1(QStringLiteral("tidewick://auth?code=C1"));

  // The return value tells that the URL belongs to the sign-in, not that it was used: here it is
  // true although nothing is answered.
  bool taken = gate.accept(c1);
  rows.push_back({taken && answers.isEmpty() && !gate.pending(),
                  "browser sign-in: a callback with no sign-in pending is rejected"});

  const bool mail = gate.accept(QUrl("tidewick://mail-oauth?code=x&state=s"));
  const bool web = gate.accept(QUrl("https://example.com/auth?code=x"));
  rows.push_back({!mail && !web, "browser sign-in: other URLs are not taken"});

  gate.begin(60, callback);
  const bool bare = gate.accept(QUrl("tidewick://auth"));
  const bool empty = gate.accept(QUrl("tidewick://auth?code="));
  rows.push_back({bare && empty && gate.pending() && answers.isEmpty(),
                  "browser sign-in: a callback without a code is refused and the sign-in keeps waiting"});

  taken = gate.accept(c1);
  rows.push_back({taken && answers == QList<std::optional<QString>>{QString("C1")} && !gate.pending(),
                  "browser sign-in: one valid callback is used"});

  taken = gate.accept(QUrl("tidewick://auth?code=C2"));
  rows.push_back({taken && answers == QList<std::optional<QString>>{QString("C1")},
                  "browser sign-in: a second callback is rejected"});

  gate.begin(60, callback);
  // The second begin() must answer the first callback with an absent code, which makes the list
  // two entries long. The newer sign-in stays pending for the end() step below.
  gate.begin(60, callback);
  rows.push_back({answers == QList<std::optional<QString>>{QString("C1"), std::nullopt},
                  "browser sign-in: a newer sign-in answers the older one as a cancel"});

  // Ending is silent: the list must still hold two answers afterwards.
  gate.end();
  taken = gate.accept(c1);
  rows.push_back({!gate.pending() && taken && answers.size() == 2, "browser sign-in: end() drops the pending sign-in"});

  gate.begin(0.05, callback);
  QElapsedTimer clock;
  clock.start();
  // Events must be processed here or the gate's time-out could not fire. The 400 ms window leaves
  // it ample room, and exactly one error also proves that the earlier cancel and end() reported
  // none.
  while (clock.elapsed() < 400) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  taken = gate.accept(c1);
  rows.push_back({errors == 1 && !gate.pending() && taken && answers.size() == 2,
                  "browser sign-in: a timeout answers with an error and later callbacks are rejected"});

  rows.push_back({!QuorvaneSignIn::declaresScheme(QMap<QString, QString>{{"MimeType", "x-scheme-handler/other;"}}),
                  "browser sign-in: a bundle without the tidewick URL type keeps the sheet"});
  // The capital T makes this row also require a match that ignores case.
  rows.push_back({QuorvaneSignIn::declaresScheme(QMap<QString, QString>{{"MimeType", "x-scheme-handler/Tidewick;"}}),
                  "browser sign-in control: a bundle declaring the tidewick URL type opens the browser tab"});
  return rows;
}

}  // namespace ServiceChecks
