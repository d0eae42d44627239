/*
 * Drives a MailCodeWatcher against a scripted FakeMail, with its tokens kept in memory, and
 * reports whether it holds up when calls overlap, fail or repeat. Each scenario builds a token
 * Box, Recorders and a fake, switches the watcher on, and turns the event loop until a counter
 * shows that a check got far enough. It then changes the fake's replies or disconnects, and
 * compares what was offered, stored and reported. Races holds what the scenarios share, including
 * one settings store, so they run one after another. Expected offers are cumulative within a
 * scenario, which makes the order of its checks matter.
 */
#include "mail/checks/MailWatcherRaces.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>

#include "mail/MailCodeWatcher.h"
#include "mail/checks/FakeMail.h"
#include "mail/checks/MailChecks.h"
#include "platform/Defaults.h"
#include "platform/Settings.h"

namespace MailWatcherRaces {

namespace {

using MailLink::Tokens;
using MailLink::ToolReply;

// Keeps events flowing for a fixed time, since a plain sleep would stop the watcher's callbacks on
// this thread. The 1 ms sleep keeps an idle loop from taking a whole processor core.
void turn(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

// Turns the main loop in short slices until the condition holds or 3 s pass.
void waitUntil(const std::function<bool()>& condition) {
  // Gives no sign of whether the condition held or time ran out, so each caller tests its result
  // again afterwards. A condition that already holds returns without turning the loop.
  QElapsedTimer t;
  t.start();
  while (!condition() && t.elapsed() < 3000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

// For outcomes that must not happen: no event announces them, so the loop is given a fixed time in
// which a wrong offer or save could still show up.
void settle(double seconds) { turn(int(seconds * 1000)); }

QString list(const QStringList& items) {
  QStringList quoted;
  for (const QString& s : items) quoted << u'"' + s + u'"';
  return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

// Both token strings come from r, so a check can tell token sets apart: "r9" gives the access
// token "access-r9". The lifetime counts from the real clock; 30 seconds is what refreshInFlight
// passes to provoke a refresh, 3600 leaves one unneeded.
Tokens tokenSet(const QString& r, int lifetimeSeconds) {
  return Tokens{QStringLiteral("selftest-client"), QStringLiteral("access-") + r, r,
                QDateTime::currentDateTimeUtc().addSecs(lifetimeSeconds)};
}

double nowMs() { return double(QDateTime::currentMSecsSinceEpoch()); }

// One scenario's token box and the store over it.
struct Box {
  std::optional<Tokens> tokens;
  // The returned closures point back at this Box, so it must outlive the watcher that takes them;
  // the scenarios declare the Box first for that reason. With refuseSaves the save reports false
  // and leaves tokens as they were.
  MailStore store(bool refuseSaves = false) {
    return MailStore{[this] {
                       return MailLink::Stored{tokens, false};
                     },
                     [this, refuseSaves](const Tokens& t) {
                       if (refuseSaves) return false;
                       tokens = t;
                       return true;
                     },
                     [this] {
                       tokens.reset();
                       return true;
                     }};
  }
  // Gives "nil" both without tokens and without a refresh token, so the row messages always have
  // something to print.
  QString refresh() const { return tokens && tokens->refresh ? *tokens->refresh : QStringLiteral("nil"); }
};

// What the watcher's callbacks saw.
struct Recorders {
  int offered = 0;
  QStringList codes;
  QList<MailState> states;
  int ready = 0;
  int failures = 0;
};

// A throw-away store in the run's own folder, removed after its group.
struct Suite {
  Suite(const QTemporaryDir& folder, const QString& name)
      : defaults(platform::Defaults::scratch(folder.path() + u'/' + name + QStringLiteral(".json"))) {}
  ~Suite() {
    // The path is taken first because reset() destroys the object that knows it. The file goes
    // last, once the store no longer exists.
    const QString file = defaults->filePath();
    defaults.reset();
    QFile::remove(file);
  }
  std::unique_ptr<platform::Defaults> defaults;
};

std::unique_ptr<MailCodeWatcher> makeWatcher(const std::shared_ptr<FakeMail>& fake, MailStore store,
                                             platform::Defaults& d, Recorders& rec) {
  // The callbacks write into rec by reference, so rec too must be declared before the watcher. Two
  // watchers given the same rec add to the same counts.
  auto w = std::make_unique<MailCodeWatcher>(
      fake, std::move(store), d,
      [&rec](const codes::SigninCode& c) {
        ++rec.offered;
        rec.codes << c.code;
      },
      mailboxes());
  w->onState = [&rec](const MailState& s) {
    rec.states << s;
    // A ready state counts only when it carries the time of a check. Merely being connected is
    // also reported as ready, without that time, so this number stands for completed checks and is
    // what scenarios wait on.
    if (s.kind == MailState::Kind::ready && s.lastCheck) ++rec.ready;
    if (s.kind == MailState::Kind::failed) ++rec.failures;
  };
  return w;
}

// The flag is set before the restart, so the restart already acts on the new setting. Scenarios
// call restart(true) again whenever they want a further check.
void switchOn(MailCodeWatcher& w) {
  w.setEnabled(true);
  w.restart(true);
}

void switchOff(MailCodeWatcher& w) {
  w.setEnabled(false);
  w.restart(true);
}

ToolReply structured(const QList<MailLink::Hit>& h, const QList<MailLink::Pending>& p = {}) {
  return ToolReply::makeStructured(h, p);
}

// Judges the row against the real clock and not the fixed reference time, so a row must carry a
// recent received_ms to give a hit.
QList<MailLink::Hit> hitsOf(const QJsonObject& row) {
  return MailLink::hits(QJsonArray{row}, QDateTime::currentDateTimeUtc());
}

// What every scenario starts from: the mailboxes, the sample as a row received 30 s ago, the
// run's folder, and the store of the scenarios that need no store of their own.
struct Races {
  explicit Races(const QJsonObject& sample)
      : boxes(mailboxes()), sample(sample), base(sample), folder(QDir::tempPath() + "/tidewick-mail-races-XXXXXX") {
    // The sample is dated for the fixed reference time, while the watcher scenarios run on the
    // real clock. Moved to 30 seconds ago, the row lies inside the 10-minute window.
    base["received_ms"] = nowMs() - 30000;
    baseHits = hitsOf(base);
    shared = std::make_unique<Suite>(folder, QStringLiteral("com.quorvane.tidewick.selftest.mail"));
  }
  // Shared by the scenarios that do not check counters, so settings written by one are still there
  // for the next. Scenarios that check how many codes were counted bring a Suite of their own.
  platform::Defaults& mail() { return *shared->defaults; }

  // Sender and snippet stay those of the sample. A row with the subject "Your Acme code is 551902"
  // therefore still has 709439 in its snippet, and severalMailboxes expects the code from the
  // subject.
  QJsonObject boxRow(const QString& box, const QString& id, const QString& subject) const {
    QJsonObject r = base;
    r["mailbox"] = box;
    r["id"] = id;
    r["subject"] = subject;
    return r;
  }
  // Neither the snippet nor the subjects passed here contain a code, so the row ends up among the
  // mails to be read in full. agoMs counts back from now; a negative value lies in the future.
  QJsonObject signin(const QString& box, const QString& id, const QString& subject, double agoMs) const {
    QJsonObject r = boxRow(box, id, subject);
    r["from"] = "Acme <no-reply@acme.com>";
    r["snippet"] = "Use the button to log in, or enter the code below.";
    r["received_ms"] = nowMs() - agoMs;
    return r;
  }
  // Two sign-in mails in `box`, the n-th mailbox's, older as n grows.
  ToolReply six(const QString& box, int n) const {
    QJsonArray rows;
    // The ages follow from ((4 - n) * 2 + i) * 5 seconds: 30 and 35 for n = 1, 20 and 25 for n =
    // 2, 10 and 15 for n = 3. No two of the six mails are equally old, so newest first has one
    // answer. The id ends in n and i, for example 1a17ffff000030.
    for (int i = 0; i < 2; ++i)
      rows.append(signin(box, QStringLiteral("1a17ffff0000%1%2").arg(n).arg(i),
                         QStringLiteral("Your Acme login link %1%2").arg(n).arg(i), ((4 - n) * 2 + i) * 5000.0));
    return structured({}, MailLink::pending(rows, QDateTime::currentDateTimeUtc()));
  }

  const QStringList boxes;
  const QJsonObject sample;
  QJsonObject base;
  QList<MailLink::Hit> baseHits;
  QTemporaryDir folder;
  // Members are destroyed in reverse order, so the store's file is removed before the temporary
  // folder around it. Keep this one after folder.
  std::unique_ptr<Suite> shared;
};

selftest::Rows disconnectDuringCheck(Races& r) {
  Box box{tokenSet("r1", 3600)};
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  fake->setReply(structured(r.baseHits));
  // Holds the mail call but not a token refresh, so the check stops with a live code on its way
  // back.
  fake->hold(false, true);
  auto w = makeWatcher(fake, box.store(), r.mail(), rec);
  switchOn(*w);
  waitUntil([&] { return fake->suspended() == 1; });
  // Noted before release() lets the call go on. If no call was held, nothing raced with
  // Disconnect, and the absence of offers would prove nothing.
  const int noted = fake->suspended();
  // Disconnect comes while the reply is held, and only then is the reply let through. The late
  // result carries the live code 709439, which must be neither offered nor allowed to replace the
  // not-connected state.
  w->signOut();
  fake->release();
  settle(0.5);
  selftest::Rows rows{{noted == 1 && rec.offered == 0 && !box.tokens && !rec.states.isEmpty() &&
                           rec.states.last() == MailState::notConnected(),
                       QStringLiteral("email watcher: Disconnect during a check offers nothing, stores nothing, ends "
                                      "not connected (offered %1)")
                           .arg(rec.offered)}};
  switchOff(*w);
  return rows;
}

// A token refresh held in flight, then the poll cancelled (fast mode) or the user disconnecting.
selftest::Rows refreshInFlight(Races& r, bool disconnect) {
  // 30 seconds of lifetime left makes the watcher ask for new tokens before reading mail, and
  // hold(true, false) stops it in exactly that call.
  Box box{tokenSet("r1", 30)};
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  fake->setRefreshTo(tokenSet("r2", 3600));
  fake->hold(true, false);
  auto w = makeWatcher(fake, box.store(), r.mail(), rec);
  switchOn(*w);
  waitUntil([&] { return fake->suspended() == 1; });
  const int noted = fake->suspended();
  selftest::Rows rows;
  if (!disconnect) {
    // Changing to fast mode and restarting cancels the poll that is waiting for the refresh. The
    // refresh itself must still finish and store r2, or the Box would be left with the token set
    // that r2 replaces.
    if (!w->fast()) {
      w->setFast(true);
      w->restart(true);
    }
    fake->release();
    waitUntil([&] { return box.refresh() == u"r2"; });
    rows.push_back(
        {noted == 1 && box.refresh() == u"r2",
         QStringLiteral("email watcher: a refresh that finished after the poll was cancelled is kept (stored %1)")
             .arg(box.refresh())});
  } else {
    // Here the same late answer must be dropped: saving r2 after Disconnect would connect the user
    // again without being asked.
    w->signOut();
    fake->release();
    settle(0.5);
    rows.push_back(
        {noted == 1 && !box.tokens,
         QStringLiteral("email watcher: a refresh that finishes after Disconnect is never stored (stored %1)")
             .arg(box.refresh())});
  }
  switchOff(*w);
  return rows;
}

selftest::Rows refreshOutlivesCancelledPoll(Races& r) { return refreshInFlight(r, false); }
selftest::Rows refreshOutlivesDisconnect(Races& r) { return refreshInFlight(r, true); }

selftest::Rows refusedTokenSave(Races& r) {
  Box box;
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  // The store refuses saves, so the Box stays empty throughout. Seeing access-r9 in the fake's
  // calls therefore means that the watcher used the tokens it kept in memory.
  auto w = makeWatcher(fake, box.store(true), r.mail(), rec);
  switchOn(*w);
  const Tokens r9 = tokenSet("r9", 3600);
  w->signedIn(r9);
  waitUntil([&] { return fake->access().contains(r9.access); });
  selftest::Rows rows{{fake->access().contains(r9.access),
                       QStringLiteral("email watcher: a sign-in the Keychain refused is still used from memory (%1)")
                           .arg(list(fake->access()))}};
  switchOff(*w);
  return rows;
}

// The watcher is never switched on; it is simply dropped.
selftest::Rows connectWhileOff(Races& r) {
  Box box;
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  auto w = makeWatcher(fake, box.store(), r.mail(), rec);
  // The event loop is not turned before the result is read, so signedIn must save the tokens and
  // report the state before it returns. ready(std::nullopt) means connected with no check made
  // yet.
  w->signedIn(tokenSet("r5", 3600));
  return {{!rec.states.isEmpty() && rec.states.last() == MailState::ready(std::nullopt) && box.refresh() == u"r5",
           QStringLiteral("email watcher: Connect while codes are off reports connected")}};
}

// Two watchers over one client and one store, one after the other.
selftest::Rows restartReoffersLiveCode(Races& r) {
  // A fresh store, because this scenario compares exact counter values that earlier scenarios
  // could have raised.
  Suite suite(r.folder, QStringLiteral("com.quorvane.tidewick.selftest.mail7"));
  Box box{tokenSet("r1", 3600)};
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  fake->setReply(structured(r.baseHits));
  auto a = makeWatcher(fake, box.store(), *suite.defaults, rec);
  switchOn(*a);
  waitUntil([&] { return rec.offered == 1; });
  // Each count is noted before the next step, as rec keeps adding up across both watchers. An
  // offer too many makes the noted value differ and fails the row.
  const int d1 = rec.offered;
  switchOff(*a);
  settle(0.2);
  // A new watcher has none of the first one's memory but shares its store. It must offer the
  // still-live code again, since the user may need it, while the stored counter stays at 1.
  auto b = makeWatcher(fake, box.store(), *suite.defaults, rec);
  switchOn(*b);
  waitUntil([&] { return rec.offered == 2; });
  const int d2 = rec.offered;
  settle(0.2);
  const qint64 c1 = Settings::mailCodesOffered.coerced(*suite.defaults);
  // A new message id with a new code, 551902, must raise both numbers: three offers in total and
  // two codes counted.
  fake->setReply(structured(
      hitsOf(r.boxRow(r.boxes[0], QStringLiteral("1a16b356ee7a1d61"), QStringLiteral("Your Acme code is 551902")))));
  b->restart(true);
  waitUntil([&] { return rec.offered == 3; });
  const int d3 = rec.offered;
  settle(0.2);
  const qint64 c2 = Settings::mailCodesOffered.coerced(*suite.defaults);
  selftest::Rows rows{{d1 == 1 && d2 == 2 && d3 == 3 && c1 == 1 && c2 == 2,
                       QStringLiteral("email watcher: a restart re-offers a live code for Ostrel but counts it once; a "
                                      "new code still counts (delivered %1, counted %2 then %3)")
                           .arg(rec.offered)
                           .arg(c1)
                           .arg(c2)}};
  switchOff(*b);
  return rows;
}

// One watcher through three checks: the same code in two mailboxes and a refused one, a new
// code in the second mailbox, one sign-in mail in two mailboxes.
selftest::Rows severalMailboxes(Races& r) {
  const QStringList& boxes = r.boxes;
  Suite suite(r.folder, QStringLiteral("com.quorvane.tidewick.selftest.mail8"));
  platform::Defaults& d = *suite.defaults;
  Box box{tokenSet("r1", 3600)};
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  const QString subject = r.sample.value(QStringLiteral("subject")).toString();
  // One reply per mailbox. Entries not replaced between checks stay as they were, so old codes
  // keep coming back and must not be offered a second time.
  QMap<QString, ToolReply> per;
  per[boxes[0]] = structured(hitsOf(r.boxRow(boxes[0], QStringLiteral("1a17aaaa00000001"), subject)));
  per[boxes[1]] = structured(hitsOf(r.boxRow(boxes[1], QStringLiteral("1a17bbbb00000002"), subject)));
  // This refusal arrives as plain text and not as a failed reply, so the watcher has to recognise
  // it by its wording. The mailbox is skipped, and the check still ends ready with the other two
  // mailboxes listed as read.
  per[boxes[2]] = ToolReply::makeText(QStringLiteral("Could not read any mailbox:\n(%1: Google refused access to %1 "
                                                     "(unauthorized_client). The domain's Admin console delegation "
                                                     "may be missing.)")
                                          .arg(boxes[2]));
  fake->setPerBox(per);
  auto w = makeWatcher(fake, box.store(), d, rec);
  switchOn(*w);
  waitUntil([&] { return rec.ready == 1; });
  const int noted = rec.ready;
  // A second, repeated offer could still follow the ready state, so the loop runs a little longer
  // before the codes are compared.
  settle(0.1);
  QStringList readBoxes;
  for (const QVariant& v : Settings::mailBoxesRead.value(d)) readBoxes << v.toString();
  selftest::Rows rows;
  rows.push_back({noted == 1 && rec.codes == QStringList{"709439"} && Settings::mailCodesOffered.coerced(d) == 1 &&
                      Settings::mailStatus.stored(d) == QStringLiteral("ready") && readBoxes == boxes.mid(0, 2),
                  QStringLiteral("email watcher: one code in two mailboxes is offered once, and the refused mailbox is "
                                 "skipped, not failed (offered %1, read %2)")
                      .arg(list(rec.codes), list(readBoxes))});

  // Only the second mailbox changes. The first still returns 709439, so the expected list grows by
  // 551902 alone.
  per[boxes[1]] = structured(
      hitsOf(r.boxRow(boxes[1], QStringLiteral("1a17bbbb00000003"), QStringLiteral("Your Acme code is 551902"))));
  fake->setPerBox(per);
  w->restart(true);
  waitUntil([&] { return rec.ready == 2; });
  settle(0.1);
  rows.push_back({rec.ready == 2 && rec.codes == QStringList{"709439", "551902"},
                  QStringLiteral("email watcher: a different code in another mailbox is still offered (%1)")
                      .arg(list(rec.codes))});

  // Builds the same sign-in mail for a given mailbox with an id of its own. Like the first check's
  // rows, the two copies differ in mailbox and id, but here the code must be fetched with a full
  // read.
  auto ypo = [&](const QString& mailbox, const QString& id) {
    QJsonObject row = r.boxRow(mailbox, id, QStringLiteral("Your YPO Log in Link"));
    row["from"] = "YPO Concierge <concierge@ypo.org>";
    row["snippet"] =
        "To finish logging in, click the button below or enter the provided code. If you did not request this email,";
    return structured({}, MailLink::pending(QJsonArray{row}, QDateTime::currentDateTimeUtc()));
  };
  per[boxes[0]] = ypo(boxes[0], QStringLiteral("1a17cccc00000004"));
  per[boxes[1]] = ypo(boxes[1], QStringLiteral("1a17dddd00000005"));
  fake->setPerBox(per);
  fake->setBody(
      QStringLiteral("From: YPO Concierge <concierge@ypo.org>\nDate: Sun, Oct 25, 2026, 9:10am Eastern\n"
                     "Subject: Your YPO Log in Link\nCan't use the link? Enter a code instead: 318204 Thank You"));
  w->restart(true);
  waitUntil([&] { return rec.ready == 3; });
  settle(0.1);
  // reads() counts over the whole scenario, and the earlier checks found their codes in the rows.
  // The value 1 thus shows that the second copy was recognised before it was read, not just before
  // it was offered.
  rows.push_back({rec.ready == 3 && rec.codes == QStringList{"709439", "551902", "318204"} && fake->reads() == 1,
                  QStringLiteral("email watcher: a sign-in email in two mailboxes is read in full once and offered "
                                 "once (offered %1, reads %2)")
                      .arg(list(rec.codes))
                      .arg(fake->reads())});
  switchOff(*w);
  return rows;
}

// One watcher through four checks: a failed full read, a resend, the cap on full reads, every
// mailbox refused.
selftest::Rows fullReadsAndFailures(Races& r) {
  const QStringList& boxes = r.boxes;
  Suite suite(r.folder, QStringLiteral("com.quorvane.tidewick.selftest.mail9"));
  platform::Defaults& d = *suite.defaults;
  Box box{tokenSet("r1", 3600)};
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  const QJsonObject r6 =
      r.signin(boxes[0], QStringLiteral("1a17eeee00000006"), QStringLiteral("Your Acme login link"), 20000);
  QMap<QString, ToolReply> per;
  per[boxes[0]] = structured({}, MailLink::pending(QJsonArray{r6}, QDateTime::currentDateTimeUtc()));
  per[boxes[1]] = structured({});
  per[boxes[2]] = structured({});
  fake->setPerBox(per);
  fake->setBody(QStringLiteral("Subject: Your Acme login link\nEnter this code: 246810"));
  // Makes the first full read fail. The check must still end ready with nothing offered, and the
  // mail must not be marked as done.
  fake->setReadFailures(1);
  auto w = makeWatcher(fake, box.store(), d, rec);
  switchOn(*w);
  waitUntil([&] { return rec.ready == 1; });
  const int noted = rec.ready;
  settle(0.1);
  const QStringList firstList = rec.codes;
  w->restart(true);
  waitUntil([&] { return rec.ready == 2; });
  settle(0.1);
  selftest::Rows rows;
  // The two reads are the failed one and the repeat in the next check. firstList was copied
  // between them, to show that the code came from the repeat.
  rows.push_back(
      {noted == 1 && rec.ready == 2 && firstList.isEmpty() && rec.codes == QStringList{"246810"} && fake->reads() == 2,
       QStringLiteral("email watcher: a failed full-message read is tried again next check (offered %1 "
                      "then %2, reads %3)")
           .arg(list(firstList), list(rec.codes))
           .arg(fake->reads())});

  QJsonObject r7 =
      r.signin(boxes[0], QStringLiteral("1a17eeee00000007"), QStringLiteral("Your Acme login link"), -20000);
  // Sets the resend exactly 60 seconds after the first mail, replacing the time given to signin.
  // That lies ahead of the real clock, so pending() is handed a moment 61 seconds from now, at
  // which both mails are in the past.
  r7["received_ms"] = r6.value(QStringLiteral("received_ms")).toDouble() + 60000;
  per[boxes[0]] = structured({}, MailLink::pending(QJsonArray{r6, r7}, QDateTime::currentDateTimeUtc().addSecs(61)));
  fake->setPerBox(per);
  fake->setBody(QStringLiteral("Subject: Your Acme login link\nEnter this code: 135791"));
  w->restart(true);
  waitUntil([&] { return rec.ready == 3; });
  settle(0.1);
  rows.push_back(
      {rec.ready == 3 && rec.codes == QStringList{"246810", "135791"},
       QStringLiteral("email watcher: a resend with the same subject is read on its own (%1)").arg(list(rec.codes))});

  // The number of reads so far, used to cut the earlier ids off the list and leave those of this
  // check.
  const int before = fake->reads();
  per[boxes[0]] = r.six(boxes[0], 1);
  per[boxes[1]] = r.six(boxes[1], 2);
  per[boxes[2]] = r.six(boxes[2], 3);
  fake->setPerBox(per);
  fake->setBody(QStringLiteral("Subject: x\nNothing to see here."));
  w->restart(true);
  waitUntil([&] { return rec.ready == 4; });
  settle(0.1);
  const QStringList ids = fake->readIDs().mid(before);
  // Six mails wait, aged 10 to 35 seconds. The three newest are the third mailbox's two (10 and 15
  // seconds) and the second's first (20 seconds). A cap per mailbox, or reading in mailbox order,
  // would give another list.
  rows.push_back(
      {rec.ready == 4 && ids == QStringList{"1a17ffff000030", "1a17ffff000031", "1a17ffff000020"},
       QStringLiteral("email watcher: three full-message reads a check across all mailboxes, newest first (%1)")
           .arg(list(ids))});

  const ToolReply refused = ToolReply::makeFailed(QStringLiteral(
      "Google refused access to x (unauthorized_client). The domain's Admin console delegation may be missing."));
  // A single refused mailbox is skipped, but with all three refused nothing was read. The check
  // must then report a failure, and ready has to stay at 4.
  for (const QString& b : boxes) per[b] = refused;
  fake->setPerBox(per);
  w->restart(true);
  waitUntil([&] { return rec.failures >= 1; });
  settle(0.1);
  rows.push_back({rec.failures > 0 && rec.ready == 4 && Settings::mailStatus.stored(d) != QStringLiteral("ready"),
                  QStringLiteral("email watcher: every mailbox refused reports a failure, never ready")});
  switchOff(*w);
  return rows;
}

// Shows that this setup does offer a code when nothing interferes. Without it, the disconnect
// scenario's zero offers could just as well come from a fake or a row that yields nothing.
selftest::Rows undisturbedControl(Races& r) {
  Box box{tokenSet("r1", 3600)};
  Recorders rec;
  auto fake = std::make_shared<FakeMail>();
  fake->setReply(structured(r.baseHits));
  auto w = makeWatcher(fake, box.store(), r.mail(), rec);
  switchOn(*w);
  waitUntil([&] { return rec.ready == 1; });
  const bool once = rec.ready == 1 && rec.codes.size() == 1;
  w->restart(true);
  waitUntil([&] { return rec.ready == 2; });
  selftest::Rows rows{{once && rec.ready == 2 && rec.codes == QStringList{"709439"} &&
                           Settings::mailStatus.stored(r.mail()) == QStringLiteral("ready"),
                       QStringLiteral("email watcher control: an undisturbed check offers the code once, a second "
                                      "full check does not repeat it (%1, %2 checks)")
                           .arg(list(rec.codes))
                           .arg(rec.ready)}};
  switchOff(*w);
  return rows;
}

// The scenarios in the order the run reports them. A case whose checks share one watcher
// reports a row per check.
struct Case {
  const char* name;
  selftest::Rows (*run)(Races&);
};
constexpr Case kCases[] = {
    {"Disconnect during a check", disconnectDuringCheck},
    {"a refresh in flight when the poll is cancelled", refreshOutlivesCancelledPoll},
    {"a refresh in flight when the user disconnects", refreshOutlivesDisconnect},
    {"a sign-in the token store refused", refusedTokenSave},
    {"Connect while codes are off", connectWhileOff},
    {"a restart re-offers a live code", restartReoffersLiveCode},
    {"several mailboxes", severalMailboxes},
    {"full reads and failures", fullReadsAndFailures},
    {"control: an undisturbed check", undisturbedControl},
};

}  // namespace

// The first entry is the mailbox of the sample row, and scenarios address the list by index up to
// 2, so the order and at least three entries must be kept.
QStringList mailboxes() {
  return {MailChecks::mailbox(), QStringLiteral("sam.work@example.com"), QStringLiteral("sam.home@example.com")};
}

selftest::Rows run(const QDateTime&, const QJsonObject& sample) {
  selftest::Rows rows;
  {
    // The inner block destroys the shared store and its folder before the final turn of the event
    // loop.
    Races races(sample);
    // Each scenario returns its own rows, and these are appended in table order. A failed row does
    // not stop the scenarios after it.
    for (const Case& c : kCases) {
      const selftest::Rows more = c.run(races);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  // The switched-off watchers' loops end on the next turns of the loop; nothing is left waiting.
  settle(0.05);
  return rows;
}

}  // namespace MailWatcherRaces
