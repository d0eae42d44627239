// The mail code watcher: the race rows shared with the self-test, its loop and refresh rules,
// its counters against hostile stores, and a code from the stand-in gateway reaching a browser
// on a real code socket.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include "Harness.h"
#include "codes_texts/BridgeClient.h"
#include "core/API.h"
#include "core/Life.h"
#include "mail/MailCodeWatcher.h"
#include "mail/checks/FakeMail.h"
#include "mail/checks/MailChecks.h"
#include "mail/checks/MailWatcherRaces.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "support/Spin.h"

using MailLink::Tokens;
using MailLink::ToolReply;

namespace {

// The access token is built from the refresh token, so a test can tell from "access-r2" which pair
// a request used. The default hour counts as fresh; tests pass 30 seconds to make a check begin
// with a refresh.
Tokens tokens(const QString& r, int lifetime = 3600) {
  return {"client-1", "access-" + r, r, QDateTime::currentDateTimeUtc().addSecs(lifetime)};
}

// A mail as the gateway would list it, received 30 seconds ago unless told otherwise. The time is
// a double because JSON numbers are.
QJsonObject row(const QString& box, const QString& id, const QString& from, const QString& subject,
                const QString& snippet, double agoMs = 30000) {
  return QJsonObject{
      {"mailbox", box}, {"id", id},           {"received_ms", double(QDateTime::currentMSecsSinceEpoch()) - agoMs},
      {"from", from},   {"subject", subject}, {"snippet", snippet}};
}

ToolReply structured(const QJsonArray& rows) {
  // Hits and pending rows are judged against the same moment, so a mail cannot count as recent for
  // one and old for the other.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  return ToolReply::makeStructured(MailLink::hits(rows, now), MailLink::pending(rows, now));
}

// The watcher's callbacks write straight into these fields through this, so a watcher has to go
// before the fixture does. Tests keep theirs in local variables, which are destroyed before
// TearDown runs.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override { defaults = platform::Defaults::scratch(folder.path() + "/watcher.json"); }
  // Loops that were switched off or whose watcher is gone end on the next turns of the loop.
  void TearDown() override {
    // The condition never holds, so this simply turns the event loop for 100 ms. The tests use the
    // same form to give an unwanted check or report time to show up.
    spinUntil([] { return false; }, 100);
  }

  // Builds a watcher over the in-memory box without switching it on, so a test can still adjust
  // intervals or the fake first. The store reads box and locked at each call, which lets a test
  // change them while the watcher runs. Saving works even when locked; only forgetting fails.
  std::unique_ptr<MailCodeWatcher> make(std::shared_ptr<MailFetching> client,
                                        QStringList boxes = {"a@example.com", "b@example.com"}) {
    MailStore store{[this] {
                      ++loads;
                      return MailLink::Stored{box, locked};
                    },
                    [this](const Tokens& t) {
                      box = t;
                      return true;
                    },
                    [this] {
                      // The attempt is counted before the lock is looked at, so a refused removal
                      // counts too.
                      ++forgets;
                      if (locked) return false;
                      box.reset();
                      return true;
                    }};
    auto w = std::make_unique<MailCodeWatcher>(
        client, store, *defaults, [this](const codes::SigninCode& c) { offered.push_back(c); }, boxes);
    // Set after construction, so the recorded states begin with what the watcher reports once it
    // is in use.
    w->onState = [this](const MailState& s) { states << s; };
    return w;
  }

  // Counts finished checks: a ready state without a lastCheck says only that the sign-in is usable
  // and is left out.
  int readyCount() const {
    return int(std::count_if(states.begin(), states.end(),
                             [](const MailState& s) { return s.kind == MailState::Kind::ready && s.lastCheck; }));
  }

  QTemporaryDir folder;
  std::unique_ptr<platform::Defaults> defaults;
  // The sign-in as the store holds it. Tests begin signed in with an hour left, unless they
  // replace or reset this.
  std::optional<Tokens> box = tokens("r1");
  bool locked = false;
  int loads = 0;
  int forgets = 0;
  std::vector<codes::SigninCode> offered;
  QList<MailState> states;
};

}  // namespace

TEST(MailRaces, EveryRowHolds) {
  const QDateTime d = MailChecks::referenceTime();
  const selftest::Rows rows = MailWatcherRaces::run(d, MailChecks::sampleRow(d));
  // The count guards against rows that silently stop running, since a shorter list would still
  // pass the loop below. Adding a race row means raising it.
  EXPECT_EQ(rows.size(), 14u);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
}

TEST(MailCheck, ReplyOutcomes) {
  using O = MailCodeWatcher::Outcome;
  const QString refusal = "Could not read any mailbox:\n(a: Google refused access to a (unauthorized_client).)";
  // A refusal by Google makes a mailbox skipped, whether it stands inside a text reply or is the
  // failure itself; other errors such as "Gmail 500" are failed. The match is case-sensitive, as
  // the row with a small "google" shows. No matches and an empty structured reply still count as
  // read.
  const std::pair<ToolReply, O> cases[] = {
      {ToolReply::makeText("- Oct 23, 8:00pm | a | b\n  [m id 1]"), O::read},
      {ToolReply::makeText(refusal), O::skipped},
      {ToolReply::makeText("Could not read any mailbox: Gmail 500"), O::failed},
      {ToolReply::makeText("No matches."), O::read},
      {ToolReply::makeStructured({}, {}), O::read},
      {ToolReply::makeHeldBack("held back"), O::heldBack},
      {ToolReply::makeFailed("Google refused access to a"), O::skipped},
      {ToolReply::makeFailed("google refused access to a"), O::failed},
      {ToolReply::makeFailed("Gmail 500 for a"), O::failed},
  };
  for (const auto& [reply, want] : cases)
    EXPECT_EQ(MailCodeWatcher::outcome(reply), want) << reply.describe().toStdString();
}

TEST_F(Watcher, SwitchingOnAndRestartingAtOnceGivesOneCheck) {
  auto fake = std::make_shared<FakeMail>();
  auto w = make(fake);
  w->setEnabled(true);
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  // The first ready state has already arrived; a doubled check would need a little longer, so the
  // loop keeps turning before the counts are judged.
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(fake->recents(), 2) << "one search per mailbox";
  EXPECT_EQ(readyCount(), 1);

  // Assigning the same mode does nothing; a restart during the sleep checks at once.
  w->setFast(false);
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(fake->recents(), 2);
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 2; }));
  // A restart without a check waits its interval.
  w->restart(false);
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(readyCount(), 2);
  // Switched off, a restart starts nothing.
  w->setEnabled(false);
  w->restart(true);
  spinUntil([] { return false; }, 300);
  // Two checks of two mailboxes make four searches, so neither the restart without a check nor the
  // one after switching off has asked anything.
  EXPECT_EQ(fake->recents(), 4);
}

// Each loop in turn with the other's interval an hour long: the checks that follow can only
// come from the loop under test.
TEST_F(Watcher, ALoopChecksAgainAtItsInterval) {
  constexpr int kHour = 3600 * 1000;
  auto fake = std::make_shared<FakeMail>();
  auto w = make(fake);
  // The first interval is the slow one and the second the fast one, both in milliseconds.
  w->setIntervals(300, kHour);
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() >= 3; })) << "the slow interval";
  // The slow interval becomes an hour before fast mode is switched on, so the slow loop cannot
  // supply the checks counted next.
  w->setIntervals(kHour, 100);
  w->setFast(true);
  const int before = readyCount();
  // Four more checks are too many to come from the switch itself or from a slow check already
  // under way, so the fast interval must have repeated.
  ASSERT_TRUE(spinUntil([&] { return readyCount() >= before + 4; })) << "the fast interval";
  w->setEnabled(false);
}

TEST_F(Watcher, ARestartMidRefreshRefreshesOnceAndUsesTheFreshTokens) {
  // Thirty seconds left is too little for a check to go ahead, so it starts with a refresh.
  box = tokens("r1", 30);
  auto fake = std::make_shared<FakeMail>();
  fake->setRefreshTo(tokens("r2"));
  fake->setValid(QStringLiteral("r1"));
  // Holds the refresh but lets the searches through. The test below uses the same two switches the
  // other way round for its mid-check round.
  fake->hold(true, false);
  auto w = make(fake);
  w->setEnabled(true);
  // The restarts must land while the refresh is suspended. Without this wait they could come
  // before it had begun and prove nothing.
  ASSERT_TRUE(spinUntil([&] { return fake->suspended() == 1; }));
  w->restart(true);
  w->restart(true);
  fake->release();
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(fake->refreshes(), 1);
  EXPECT_EQ(box->refresh, "r2");
  // One entry for each mailbox, both with the new token: no search went out with the old one.
  EXPECT_EQ(fake->access(), (QStringList{"access-r2", "access-r2"}));
}

TEST_F(Watcher, DestroyedMidCheckOrMidRefreshIsSafe) {
  // The first round suspends the search with an hour-long token; the second suspends the refresh
  // with one that has 30 seconds left.
  for (const bool midRefresh : {false, true}) {
    box = tokens("r1", midRefresh ? 30 : 3600);
    auto fake = std::make_shared<FakeMail>();
    fake->setRefreshTo(tokens("r2"));
    // The reply carries a code, so a check that carried on after its watcher was gone would show
    // up in offered.
    fake->setReply(
        structured(QJsonArray{row("a@example.com", "m1", "Acme <a@acme.com>", "Your Acme code is 551902", "")}));
    fake->hold(midRefresh, !midRefresh);
    auto w = make(fake);
    w->setEnabled(true);
    ASSERT_TRUE(spinUntil([&] { return fake->suspended() == 1; }));
    // Taken before the watcher is destroyed, so reports made up to then are allowed and one made
    // afterwards is not.
    const int reports = int(states.size());
    w.reset();
    // The held call resumes only now, with its watcher already gone. The test's own pointer keeps
    // the fake alive for it, and suspended() at 0 shows that the call did end.
    fake->release();
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(int(states.size()), reports);
    EXPECT_EQ(fake->suspended(), 0);
  }
}

TEST_F(Watcher, ATwinMailIsReadOnceOverTwoChecks) {
  auto fake = std::make_shared<FakeMail>();
  QMap<QString, ToolReply> per;
  const QString from = "YPO Concierge <concierge@ypo.org>", subject = "Your YPO Log in Link",
                snippet = "To finish logging in, click the button below or enter the provided code.";
  per["a@example.com"] = structured(QJsonArray{row("a@example.com", "t1", from, subject, snippet)});
  // The same mail as in the first mailbox with another id, a time five seconds later and the
  // sender in capitals. Twins are therefore matched on neither id nor exact time, and the sender's
  // case does not matter.
  per["b@example.com"] = structured(QJsonArray{row("b@example.com", "t2", from.toUpper(), subject, snippet, 25000)});
  fake->setPerBox(per);
  // The snippet promises a code without showing it, which makes the watcher read the body. The
  // body has none either, so a repeated read could not be explained by a code still to be offered.
  fake->setBody(QStringLiteral("Subject: Your YPO Log in Link\nNothing to type here."));
  auto w = make(fake);
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  EXPECT_EQ(fake->reads(), 1);
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 2; }));
  EXPECT_EQ(fake->reads(), 1) << "the copy in the second mailbox is not read at the next check";
  w->setEnabled(false);
}

TEST_F(Watcher, ALockedKeyringIsAPauseNotADisconnect) {
  // With no tokens in the box, only the locked flag tells this apart from a user who never
  // connected.
  box.reset();
  locked = true;
  auto fake = std::make_shared<FakeMail>();
  auto w = make(fake);
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return !states.isEmpty(); }));
  EXPECT_EQ(states.last(), MailState::failed(MailCodeWatcher::keyringLockedText()));
  // The sign-in must not be removed just because it could not be read.
  EXPECT_EQ(forgets, 0);
  EXPECT_EQ(fake->recents(), 0);

  // Unlocked, Try again checks again.
  locked = false;
  box = tokens("r1");
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));

  // A Disconnect that cannot remove the sign-in says so, and the next check tries again.
  locked = true;
  // The removal fails because the store is locked, so the tokens stay in the box. The watcher has
  // to remember the wish to disconnect: the next check ends in notConnected rather than using
  // them.
  w->signOut();
  EXPECT_EQ(states.last(), MailState::failed(MailCodeWatcher::forgetFailedText()));
  locked = false;
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return states.last() == MailState::notConnected(); }));
  EXPECT_FALSE(box);
  // One failed attempt from signOut and one successful attempt from the check after it.
  EXPECT_EQ(forgets, 2);
  w->setEnabled(false);
}

TEST_F(Watcher, NoMailboxMeansNothingIsAsked) {
  auto fake = std::make_shared<FakeMail>();
  auto w = make(fake, {});
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return !states.isEmpty(); }));
  EXPECT_EQ(states.last(), MailState::failed(MailCodeWatcher::noMailboxText(defaults->filePath())));
  EXPECT_TRUE(states.last().text.contains("\"mailBoxes\" list of " + defaults->filePath()))
      << "names the key and the file";
  EXPECT_EQ(fake->recents(), 0);
  // The missing mailbox is noticed before the tokens are touched, so not even a refresh goes out.
  EXPECT_EQ(fake->refreshes(), 0);
  w->setEnabled(false);
}

// The mailboxes are read from the settings at the start of every check: a list the user writes
// into the settings file while the watcher runs is asked at the next Try again.
TEST_F(Watcher, MailboxesNamedWhileRunningCountAtTheNextCheck) {
  auto fake = std::make_shared<FakeMail>();
  // Built by hand because make() passes a fixed list, while this test needs the function that
  // reads the settings again for each check.
  auto w = std::make_unique<MailCodeWatcher>(
      fake,
      MailStore{[this] {
                  return MailLink::Stored{box, false};
                },
                [](const Tokens&) { return true; }, [] { return true; }},
      *defaults, [](const codes::SigninCode&) {},
      MailCodeWatcher::Mailboxes([this] { return MailLink::mailboxes(*defaults); }));
  w->onState = [this](const MailState& s) { states << s; };
  defaults->set(Settings::mailStatus.key(), QString("not connected"));  // the store has written its file
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return !states.isEmpty(); }));
  ASSERT_EQ(states.last().kind, MailState::Kind::failed);

  // Another writer (the user's editor) adds the list to the file.
  auto editor = platform::Defaults::scratch(defaults->filePath());
  // Written through a second Defaults on the same file, so the watcher's own object learns of it
  // only by looking at the file again.
  ASSERT_TRUE(editor->set(Settings::mailBoxes.key(), QVariantList{QString("me@example.com")}));
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  EXPECT_EQ(fake->recents(), 1);
  // Read through a third Defaults, so the list has to be in the file itself and not just in the
  // memory of one of the other two.
  EXPECT_EQ(platform::Defaults::scratch(defaults->filePath())->arrayIfArray(Settings::mailBoxes.key()),
            QVariantList{QString("me@example.com")})
      << "the watcher's own writes keep the user's list";
  w->setEnabled(false);
}

TEST_F(Watcher, StatesAreLoggedOnceEachAndAlwaysSaved) {
  platform::Log::setCapture(true);
  Life::setMuted(false);
  auto fake = std::make_shared<FakeMail>();
  auto w = make(fake);
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  w->restart(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 2; }));
  const QString at = defaults->stringIfString(Settings::mailStatusAt.key()).value_or("");
  EXPECT_EQ(defaults->stringIfString(Settings::mailStatus.key()), QString("ready"));
  EXPECT_TRUE(QDateTime::fromString(at, Qt::ISODate).isValid() && at.endsWith('Z')) << at.toStdString();
  // The second "Gmail 503" repeats the state before it: it must be reported but not logged again.
  // The two ready checks above are the same case, with one log line between them.
  for (const char* text : {"Gmail 500", "Gmail 503", "Gmail 503"}) {
    fake->setReply(ToolReply::makeFailed(text));
    const int before = int(states.size());
    w->restart(true);
    // Waits for one more report rather than for a failed state, because after the first round the
    // last state is already failed.
    ASSERT_TRUE(spinUntil([&] { return int(states.size()) > before; }));
  }
  w->setEnabled(false);
  const QStringList lines = platform::Log::captured();
  platform::Log::setCapture(false);
  EXPECT_EQ(lines.filter("email codes ready").size(), 1);
  EXPECT_EQ(lines.filter("email codes failed: Gmail 500").size(), 1);
  EXPECT_EQ(lines.filter("email codes failed: Gmail 503").size(), 1);
  EXPECT_EQ(defaults->stringIfString(Settings::mailStatus.key()), QString("failed"));
}

TEST_F(Watcher, HostileCountersNeverMisbehave) {
  auto fake = std::make_shared<FakeMail>();
  fake->setReply(
      structured(QJsonArray{row("a@example.com", "m1", "Acme <a@acme.com>", "Your Acme code is 551902", ""),
                            row("a@example.com", "m2", "Acme <a@acme.com>", "Your Acme code is 771234", "")}));
  // One below the largest value, with two codes to count: the first reaches the limit and the
  // second would overflow it.
  defaults->set(Settings::mailCodesOffered.key(), std::numeric_limits<qint64>::max() - 1);
  QVariantMap many;
  for (int i = 0; i < 2000; ++i) many.insert(QString::number(i), 4.0e9);
  defaults->set(Settings::mailCounted.key(), many);
  auto w = make(fake);
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(defaults->integerValue(Settings::mailCodesOffered.key()), std::numeric_limits<qint64>::max())
      << "saturates";
  // The map starts with 2000 entries and gains two more, yet has to be back within the limit after
  // a single check.
  EXPECT_LE(defaults->dictionaryIfDictionary(Settings::mailCounted.key())->size(), MailCodeWatcher::kMaxCounted);
  for (const auto& c : offered) {
    EXPECT_EQ(c.source, QString("email"));
    EXPECT_TRUE(c.id.startsWith("email:"));
    EXPECT_EQ(c.from, "Acme");
  }

  // A counted map of the wrong shape starts over, and a new watcher counts nothing twice.
  defaults->set(Settings::mailCounted.key(), QVariantMap{{"x", "text"}});
  // A text where a number belongs counts as zero, so the two codes offered next bring the counter
  // to exactly 2.
  defaults->set(Settings::mailCodesOffered.key(), "lots");
  offered.clear();
  auto again = make(fake);
  again->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return offered.size() == 2; }));
  EXPECT_EQ(defaults->integerValue(Settings::mailCodesOffered.key()), 2);
  auto third = make(fake);
  third->setEnabled(true);
  // A new watcher does not know what the earlier ones offered, so it offers both codes again and
  // the total goes from 2 to 4. The stored map of counted codes is what keeps the counter at 2.
  ASSERT_TRUE(spinUntil([&] { return offered.size() == 4; }));
  EXPECT_EQ(defaults->integerValue(Settings::mailCodesOffered.key()), 2) << "re-offered, not counted again";
  w->setEnabled(false);
  again->setEnabled(false);
  third->setEnabled(false);
}

TEST_F(Watcher, AnExpiryOutOfRangeIsRefreshedFirst) {
  // An instant long past, in place of the hour the fixture starts with. The check must renew the
  // tokens before it searches, and once is enough.
  box->expiresAt = QDateTime::fromMSecsSinceEpoch(978307200000LL, Qt::UTC);
  auto fake = std::make_shared<FakeMail>();
  fake->setRefreshTo(tokens("r2"));
  auto w = make(fake);
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return readyCount() == 1; }));
  EXPECT_EQ(fake->refreshes(), 1);
  w->setEnabled(false);
}

// The real client on the stand-in: a 401 that arrives after Disconnect starts no refresh,
// and a code in the gateway reaches a browser on the code socket as one e-mail line.
TEST_F(Watcher, AgainstTheStandIn) {
  mailstandin::MailStandIn service;
  ASSERT_TRUE(service.start());
  service.setStructured(true);
  auto client = std::make_shared<MailClient>(mailtest::endpoints(service));
  box = mailtest::signIn(*client);

  QTemporaryDir sockets;
  // The socket lies in a folder of the test's own. The bridge is declared before the watcher,
  // whose offer callback refers to it, so it outlives the watcher.
  codes::CodeBridge bridge(sockets.path() + "/codes.sock", admitEveryPeer());
  ASSERT_NO_THROW(bridge.start());
  BridgeClient browser(bridge.path());
  ASSERT_TRUE(browser.connected());
  // The browser has been greeted before the watcher starts, so it is already listening when the
  // code is offered.
  ASSERT_TRUE(browser.nextOf("hello"));

  auto w = std::make_unique<MailCodeWatcher>(
      client,
      MailStore{[this] {
                  return MailLink::Stored{box, false};
                },
                [this](const Tokens& t) {
                  box = t;
                  return true;
                },
                [this] {
                  box.reset();
                  return true;
                }},
      *defaults, [&bridge](const codes::SigninCode& c) { bridge.offer(c); }, QStringList{"sam@example.com"});
  w->onState = [this](const MailState& s) { states << s; };
  service.addMail("sam@example.com", mailtest::codeMail("m1", "551902"));
  w->setEnabled(true);
  ASSERT_TRUE(spinUntil([&] { return !bridge.liveIDs().isEmpty(); }));
  const auto line = browser.nextOf("code");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["code"].toString(), "551902");
  EXPECT_EQ((*line)["source"].toString(), "email");
  EXPECT_EQ((*line)["from"].toString(), "Acme");
  // The exact number of fields is checked, so adding one to the code line means changing this as
  // well.
  EXPECT_EQ(line->size(), 7);
  EXPECT_FALSE(browser.nextOf("code", {}, 500)) << "one line";

  // Disconnect while the gateway is about to refuse the old token.
  mailstandin::Script refused;
  refused.status = 401;
  refused.body = "{}";
  refused.delayMs = 500;
  service.script("mail_search", refused);
  w->restart(true);
  // The first search belonged to the check that found the code. At two, the second request has
  // reached the gateway and its answer is being held for 500 ms; signOut falls into that gap.
  ASSERT_TRUE(spinUntil([&] { return service.count("mail_search") == 2; }));
  w->signOut();
  // Twice the gateway's delay, so the 401 has arrived and been handled before the token requests
  // are counted.
  spinUntil([] { return false; }, 1000);
  EXPECT_EQ(service.count("token"), 1) << "only the sign-in's exchange: no refresh after Disconnect";
  EXPECT_EQ(states.last(), MailState::notConnected());
  w->setEnabled(false);
  bridge.stop();
}
