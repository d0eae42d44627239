/*
 * Drives the app model against a scriptable HTTP service and a recording notification server, then
 * checks its getters, signals, stored settings and the requests it sent. Tests build the model
 * through the harness and mostly sign in before acting; only the demo test constructs one
 * directly. Calls that return a task are run to their end with QCoro::waitFor, while work the
 * model starts by itself is awaited with spinUntil or settle. Replies are scripted by method and
 * address, and recorded notes and requests are cleared first where a test counts them from zero.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "ModelHarness.h"
#include "core/API.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

namespace {
// Expected in errorText when a poll meets a 401. A 401 during addPackage is told differently: that
// call returns its own sentence as a note.
const QString kEnded = "Your sign-in ended. Sign in again to keep your alerts coming.";

// Gives each test a fresh harness. Tests take a raw pointer from makeModel and never delete it.
class Model : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so without a session bus the harness is not made and the test
  // body does not run. TearDown still runs, and resetting the null pointer does nothing.
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
  }
  void TearDown() override { h.reset(); }
  std::unique_ptr<ModelHarness> h;
};
}  // namespace

// Checks the defaults first, then builds a second model over stored values, one of them of the
// wrong type.
TEST_F(Model, FreshInstallDefaults) {
  auto m = h->makeModel();
  EXPECT_FALSE(m->signedIn());
  EXPECT_FALSE(m->messagesOn());
  EXPECT_TRUE(m->codesOn());
  EXPECT_EQ(m->packageFilter(), "active");
  EXPECT_EQ(m->alertFilter(), "live");
  EXPECT_FALSE(m->refreshing());

  // The text "false" would convert to a false boolean in a QVariant. Since the default is true, a
  // switch that stays on shows that the text was ignored and not converted.
  Profile::defaults().set(Settings::ostrelCodes.key(), QString("false"));
  Profile::defaults().set(Settings::readMessages.key(), true);
  // The settings changed after the first model was built, so a second one is made to read them at
  // construction.
  auto again = h->makeModel();
  EXPECT_TRUE(again->codesOn()) << "a text under the switch's key is not a boolean";
  EXPECT_TRUE(again->messagesOn());

  // Signed out: a refresh and a poll change nothing and ask nothing.
  QCoro::waitFor(m->refreshAll());
  EXPECT_EQ(QCoro::waitFor(m->pollEvents()), 0);
  EXPECT_FALSE(m->lastRefresh().has_value());
  // Covers the construction of both models as well as the refresh and the poll.
  EXPECT_TRUE(h->service.requests().empty());
}

// Follows events from the service to a posted note, through the seen mark, and back from a click
// on the note to the click handler.
TEST_F(Model, PollPostsFiredAlertsAndAClickCarriesThePayload) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  ASSERT_TRUE(m->signedIn());
  EXPECT_EQ(Profile::defaults().boolValue(Settings::firstPollAfterSignIn.key()), false);
  // The sign-in's own poll posts the sample events; let those arrive before counting.
  ASSERT_TRUE(
      spinUntil([&] { return h->notes->openCount() == int(h->server.notes.size()) && !h->server.notes.isEmpty(); }));
  // The condition never holds, so this just turns the event loop for 100 ms and lets late notes
  // arrive before the records are cleared.
  spinUntil([] { return false; }, 100);
  h->server.clear();
  h->service.clearRequests();

  ASSERT_FALSE(m->alerts().isEmpty());
  const std::string alertID = m->alerts().front().id.toStdString();
  // Read before the poll, because the request expected below must carry the value that was stored
  // when the poll began.
  const auto stored = Profile::defaults().integerIfInteger(Settings::eventsSince.key());
  ASSERT_TRUE(stored.has_value());
  const qint64 since = *stored;
  // Three events are fired but two are eligible: the second passes false and must not be posted.
  // An event of kind "error" is posted like a triggered one, so the poll returns 2.
  h->service.fireEvent(alertID, "Now $89 <at> Store & Co");
  h->service.fireEvent(alertID, "Quiet one", "triggered", false);
  h->service.fireEvent(alertID, "An error worth a note", "error", true);
  EXPECT_EQ(QCoro::waitFor(m->pollEvents()), 2);
  ASSERT_TRUE(spinUntil([&] { return h->server.notes.size() == 2; }));
  ASSERT_TRUE(ModelHarness::settle(*m));
  const auto& first = h->server.notes[0];
  // A note's body is read as markup, so the summary's own angle brackets and ampersand must arrive
  // escaped or they would be taken for tags and entities.
  EXPECT_EQ(first.body, "Now $89 &lt;at&gt; Store &amp; Co");
  EXPECT_EQ(first.actions.value(0), "default");
  EXPECT_EQ(m->unseenCount(), 2);
  // Three events were fired and two marked seen, which leaves the quiet one unseen at the service.
  // The model's own count is 2, the notes it posted.
  EXPECT_EQ(h->service.unseenCount(), 1) << "only the eligible events are marked seen";
  EXPECT_EQ(h->service.count("POST", "/api/v1/events/seen"), 1);
  EXPECT_EQ(h->service.count("GET", "/api/v1/events?since=" + std::to_string(since)), 1)
      << "the next poll starts a minute before the previous reply's time, as a whole number";

  // A second poll finds the same unnotified event again and posts nothing.
  EXPECT_EQ(QCoro::waitFor(m->pollEvents()), 0);
  // Waits before checking that nothing came: a wrongly posted note would reach the server only
  // after the poll has returned.
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(h->server.notes.size(), 2);
  EXPECT_EQ(m->unseenCount(), 2) << "nothing eligible keeps the count";

  QVariantMap clicked;
  h->notes->setClickHandler([&](const QString&, const QVariantMap& info) { clicked = info; });
  // Acts as the desktop does when the note itself is clicked: the "default" action is invoked by
  // the note's id, and the handler gets the payload stored with it.
  h->server.invokeAction(first.id);
  ASSERT_TRUE(spinUntil([&] { return !clicked.isEmpty(); }));
  EXPECT_EQ(clicked.value("alert_id").toString().toStdString(), alertID);
  EXPECT_TRUE(clicked.contains("url"));
}

// A 401 during a poll ends the session: the lists, the review and the unseen count are emptied,
// while the email and the stored keys stay.
TEST_F(Model, A401SignsOutWithTheReason) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  ASSERT_FALSE(m->alerts().isEmpty());
  const QString email = m->email();
  // The script names the address with its query, so it is this one request of the poll that is
  // refused.
  h->service.script("GET", "/api/v1/events?unseen=1", reply(401, R"({"error":"token revoked"})"));
  // The refusal does not reach the caller as an exception. The poll returns 0 and the reason is
  // found in errorText.
  EXPECT_EQ(QCoro::waitFor(m->pollEvents()), 0);
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_FALSE(m->signedIn());
  EXPECT_EQ(m->errorText(), kEnded);
  EXPECT_TRUE(m->alerts().isEmpty());
  EXPECT_TRUE(m->packages().isEmpty());
  EXPECT_FALSE(m->review().has_value());
  EXPECT_EQ(m->unseenCount(), 0);
  // The email outlives the sign-out, unlike the lists checked above.
  EXPECT_EQ(m->email(), email);
  EXPECT_TRUE(Profile::defaults().contains(Settings::eventsSince.key())) << "sign-out removes no key";
}

// A refresh from the menu reports through signals: it announces its start, then sends either the
// three counts or one failure text.
TEST_F(Model, MenuRefreshTellsCountsOrTheFailure) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  std::vector<std::tuple<int, int, int>> results;
  QStringList failures, refreshing;
  // Declared after the lists the slots write to, so it is destroyed before them and its
  // connections end while they still exist.
  QObject heard;
  QObject::connect(m, &AppModel::menuRefreshStarted, &heard, [&](const QString& host) { refreshing << host; });
  QObject::connect(m, &AppModel::menuRefreshFailed, &heard, [&](const QString& t) { failures << t; });
  QObject::connect(m, &AppModel::menuRefreshed, &heard, [&](int f, int w, int o) { results.emplace_back(f, w, o); });
  h->service.script("GET", "/api/v1/alerts",
                    reply(200, R"({"alerts":[{"id":"1","status":"active"},{"id":"2","status":"active"},
                              {"id":"3","status":"active"},{"id":"4","status":"paused"}]})"));
  h->service.script(
      "GET", "/api/v1/packages",
      reply(200, R"({"packages":[{"id":"p1","title":"A","delivered_at":1700000000},{"id":"p2","title":"B"}]})"));
  QCoro::waitFor(m->refreshFromMenu());
  ASSERT_EQ(results.size(), 1u);
  // Three of the four scripted alerts are active and one is paused, which gives the 3 in the
  // middle.
  EXPECT_EQ(results[0], std::make_tuple(0, 3, 1));
  EXPECT_EQ(refreshing.size(), 1);
  EXPECT_TRUE(failures.isEmpty());

  // One failing request is enough to fail the whole menu refresh. The text comes from the reply's
  // "error" field, and no counts are sent, so results stays at one entry.
  h->service.script("GET", "/api/v1/packages/review", reply(500, R"({"error":"The review is down."})"));
  QCoro::waitFor(m->refreshFromMenu());
  EXPECT_EQ(failures, QStringList{"The review is down."});
  EXPECT_EQ(results.size(), 1u);

  // A 404 on the review drops it without an error line.
  h->service.clearScripts();
  h->service.script("GET", "/api/v1/packages/review", reply(404, R"({"error":"no"})"));
  QCoro::waitFor(m->refreshAll());
  EXPECT_FALSE(m->review().has_value());
  EXPECT_FALSE(m->errorText().has_value());
}

// A list answered with a 200 that cannot be read, or a move the client does not follow, keeps
// what the model holds and says what to do, as a 500 does; it never empties Today, Alerts or
// Packages.
TEST_F(Model, AnUnreadableAnswerKeepsTheListsAndSaysSo) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  QCoro::waitFor(m->refreshAll());
  // Copies taken before any bad answer. They must not be empty, or a model that wiped its lists
  // would still pass the size checks.
  const QList<Alert> alerts = m->alerts();
  const QList<Package> packages = m->packages();
  const auto review = m->review();
  ASSERT_FALSE(alerts.isEmpty());
  ASSERT_FALSE(packages.isEmpty());
  const QString unreadable = "The service's answer could not be read. Check the connection and try again.";
  const QString unreachable = "Tidewick could not be reached. Check the connection and try again.";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string location;  // where a move points; "=" for the same address
    QString text;
  };
  // The 200 replies fail at reading and the 302 replies at reaching, hence the two texts. The data
  // address would yield a valid empty list if it were followed, so following it would empty the
  // alerts.
  const Case cases[] = {
      {"a captive portal's page", 200, "<html><body>Sign in to the hotel Wi-Fi</body></html>", "", unreadable},
      {"truncated", 200, R"({"alerts":[{"id":)", "", unreadable},
      {"empty", 200, "", "", unreadable},
      {"nested 100,000 deep", 200, std::string(100000, '[') + std::string(100000, ']'), "", unreadable},
      {"a redirect loop", 302, "", "=", unreachable},
      {"a redirect to empty lists in data", 302, "", "data:application/json,%7B%22alerts%22%3A%5B%5D%7D", unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->service.clearScripts();
    // Every list address gets the same bad reply, so no list is refilled by a good answer during
    // the refresh.
    for (const char* path : {"/api/v1/alerts", "/api/v1/packages", "/api/v1/packages/review", "/api/v1/events"}) {
      standin::Script s = reply(c.status, c.body);
      // "=" becomes the path being scripted, so each address redirects to itself.
      if (!c.location.empty()) s.headers["Location"] = c.location == "=" ? std::string(path) : c.location;
      h->service.script("GET", path, s);
    }
    QCoro::waitFor(m->refreshAll());
    EXPECT_EQ(m->alerts().size(), alerts.size());
    EXPECT_EQ(m->packages().size(), packages.size());
    EXPECT_EQ(m->review().has_value(), review.has_value());
    EXPECT_EQ(m->errorText(), c.text);
  }
}

// Holds one refresh open while a second runs to its end, to show that the flag covers both and
// does not fall with the first to finish.
TEST_F(Model, OverlappingRefreshesStayRefreshingUntilTheLastEnds) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  std::vector<bool> flips;
  QObject scope;
  // Reads the flag inside the slot, so the list records the value in force at each change.
  QObject::connect(m, &AppModel::refreshingChanged, &scope, [&] { flips.push_back(m->refreshing()); });
  // Applies once and is held until release(). The slow refresh takes it, and the second refresh
  // gets the service's ordinary answer.
  standin::Script slowMe = reply(0, {});
  slowMe.times = 1;
  slowMe.held = true;
  h->service.script("GET", "/api/v1/me", slowMe);
  const auto before = m->lastRefresh();
  const int asked = h->service.count("GET", "/api/v1/me");
  auto slow = m->refreshAll();
  // The slow request must have reached the service before the second refresh starts, or the second
  // might take the held reply and block the wait below.
  ASSERT_TRUE(spinUntil([&] { return h->service.count("GET", "/api/v1/me") > asked; }));
  QCoro::waitFor(m->refreshAll());
  EXPECT_TRUE(m->refreshing()) << "the slow refresh still runs";
  EXPECT_NE(m->lastRefresh(), before) << "a completed refresh moves the time";
  h->service.release();
  ASSERT_TRUE(ModelHarness::settle(*m));
  // One rise and one fall for two refreshes. A flag cleared by the quicker refresh would have
  // added a false while the slow one was still running.
  EXPECT_EQ(flips, (std::vector<bool>{true, false}));
  EXPECT_FALSE(m->refreshing());
}

// Two switches are changed while the first change is still unanswered; when that one fails, the
// second must survive.
TEST_F(Model, FailedSettingRollsBackOnlyItsOwnCell) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  const auto before = m->notify();
  // The two cells start at opposite values and each is flipped once, so both the rollback and the
  // kept change can be seen at the end.
  ASSERT_TRUE(before.value("alert_fired").value("push"));
  ASSERT_FALSE(before.value("page_trouble").value("push"));
  standin::Script refused = reply(500, R"({"error":"Settings are read-only."})");
  // Only the first PATCH meets the refusal, and it stays unanswered until release().
  refused.times = 1;
  refused.held = true;
  h->service.script("PATCH", "/api/v1/me/settings", refused);
  const int asked = h->service.count("PATCH", "/api/v1/me/settings");
  m->setNotify("alert_fired", "push", false);  // answered late, with a failure
  EXPECT_FALSE(m->notify().value("alert_fired").value("push")) << "the switch moves at once";
  // Makes sure the single held refusal has gone to the first change before the second is sent.
  ASSERT_TRUE(spinUntil([&] { return h->service.count("PATCH", "/api/v1/me/settings") > asked; }));
  m->setNotify("page_trouble", "push", true);  // answered first, accepted
  ASSERT_TRUE(spinUntil([&] { return m->busy() == 1; })) << "the second change is answered while the first is held";
  h->service.release();
  ASSERT_TRUE(ModelHarness::settle(*m));
  // Push for alert_fired went true, false and back to true. Restoring the whole earlier table
  // instead would also have reset page_trouble to false, which the next line would catch.
  EXPECT_TRUE(m->notify().value("alert_fired").value("push"));
  EXPECT_TRUE(m->notify().value("page_trouble").value("push"));
  EXPECT_EQ(m->errorText(), "Settings are read-only.");
}

// A model built with true works from its own sample data: changes answer at once and show in the
// getters, but they reach neither the service nor the stored settings.
TEST_F(Model, DemoModelHoldsFixturesAndSendsNothing) {
  AppModel demo(true);
  EXPECT_TRUE(demo.signedIn());
  EXPECT_TRUE(demo.sample());
  EXPECT_EQ(demo.unseenCount(), 1);
  EXPECT_EQ(demo.notifyStatus(), AppModel::NotifyStatus::Authorized);
  EXPECT_EQ(demo.messagesAccess(), AppModel::MessagesAccess::granted);
  for (const Package& p : demo.packages()) EXPECT_NE(p.status, "delivered");
  EXPECT_EQ(QCoro::waitFor(demo.addPackage("1Z999AA10123456784")), "Added");
  // The text is trimmed for the note. A signed-in model words it "Watching:" instead.
  EXPECT_EQ(QCoro::waitFor(demo.createAlert("  milk under $3 ")), "Created: milk under $3");
  demo.setNotify("page_trouble", "push", true);
  EXPECT_TRUE(demo.notify().value("page_trouble").value("push"));
  // The switch moves in memory only, so the key that would hold it must still be missing from the
  // profile.
  demo.codes().setCodesOn(false);
  EXPECT_FALSE(demo.codesOn());
  EXPECT_FALSE(Profile::defaults().contains(Settings::ostrelCodes.key()));
  EXPECT_EQ(QCoro::waitFor(demo.pollEvents()), 0);
  QCoro::waitFor(demo.alertAction(demo.alerts().front(), "pause"));
  // Taken after the changes above, so the comparison shows that a new filter and two refreshes
  // leave the sample packages as they were.
  const auto packages = demo.packages();
  demo.setPackageFilter("all");
  QCoro::waitFor(demo.refreshPackages());
  QCoro::waitFor(demo.refreshAlerts());
  EXPECT_EQ(demo.packages(), packages);
  EXPECT_TRUE(demo.sample());
  EXPECT_TRUE(demo.signedIn());
  EXPECT_TRUE(h->service.requests().empty());
}

// Text without spaces goes as a tracking number from 8 to 40 characters. ABCDEFG has 7 and goes as
// text, 40 letters are a tracking number and 41 are not; "ABCD EFGH IJ" has 12 but contains
// spaces.
TEST_F(Model, AddPackageChoosesTheKeyByCharacters) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  struct Case {
    QString text;
    const char* key;
  };
  const QString forty(40, 'A');
  const std::vector<Case> cases = {
      {"1Z999AA10123456784", "tracking_number"},
      {"ABCDEFG", "text"},
      {"ABCD EFGH IJ", "text"},
      {forty, "tracking_number"},
      {forty + "B", "text"},
      // Eight characters, sixteen bytes: a tracking number, not a short word.
      {QString::fromUtf8("ÄÖÜÄÖÜÄÖ"), "tracking_number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // Leaves only this case's requests, so the search below cannot find the POST of an earlier
    // case.
    h->service.clearRequests();
    const auto note = QCoro::waitFor(m->addPackage(c.text));
    ASSERT_TRUE(note.has_value());
    const auto reqs = h->service.requests();
    auto it = std::find_if(reqs.begin(), reqs.end(),
                           [](const auto& r) { return r.method == "POST" && r.path == "/api/v1/packages"; });
    ASSERT_NE(it, reqs.end());
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(it->body)).object();
    EXPECT_TRUE(body.contains(c.key)) << it->body;
  }
  // Text that is only white space yields no note at all, which differs from a failure, whose note
  // begins with "!".
  EXPECT_EQ(QCoro::waitFor(m->addPackage(" \n\t ")), std::nullopt);
  h->service.script("POST", "/api/v1/packages", reply(401, "{}"));
  EXPECT_EQ(QCoro::waitFor(m->addPackage("some words here")), "!Your sign-in has ended. Sign in again in Settings.");
  EXPECT_FALSE(m->signedIn());
}

// Seven events in one poll give six notes: the newest five on their own and one that sums up the
// rest.
TEST_F(Model, NotificationFieldsAndTheSummary) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  ASSERT_TRUE(spinUntil([&] { return h->notes->openCount() == int(h->server.notes.size()); }));
  spinUntil([] { return false; }, 100);
  h->server.clear();
  // Seven fresh events, one of them without title or alert; the ids are not all numbers.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  QJsonArray events;
  // Ids run from 901 to 906 and then "x7", with times rising from 9 to 3 seconds ago. The last
  // event has null for its alert and title.
  for (int i = 1; i <= 7; ++i)
    events.append(QJsonObject{{"id", i == 7 ? QString("x7") : QString::number(900 + i)},
                              {"kind", "triggered"},
                              {"summary", QString("event %1").arg(i)},
                              {"ts", double(now - (10 - i) * 1000)},
                              {"alert_id", i == 7 ? QJsonValue() : QJsonValue("a1")},
                              {"title", i == 7 ? QJsonValue() : QJsonValue("Price")}});
  const QJsonObject unseen{{"events", events}, {"now", double(now)}};
  h->service.script("GET", "/api/v1/events?unseen=1",
                    reply(200, QJsonDocument(unseen).toJson(QJsonDocument::Compact).toStdString(), 300, 1));
  // Started but not awaited, so the next call finds a poll under way and returns 0 without waiting
  // for it.
  auto first = m->pollEvents();
  EXPECT_EQ(QCoro::waitFor(m->pollEvents()), 0) << "a poll while one runs does nothing";
  EXPECT_EQ(QCoro::waitFor(std::move(first)), 7);
  ASSERT_TRUE(spinUntil([&] { return h->server.notes.size() == 6; }));
  QStringList bodies;
  for (const auto& n : h->server.notes) bodies << n.body;
  // Five events are posted oldest first, and 7 - 5 = 2 are left for the closing note. The ones
  // folded away are the oldest, event 1 and event 2.
  EXPECT_EQ(bodies, (QStringList{"event 3", "event 4", "event 5", "event 6", "event 7",
                                 "2 more alerts fired. Open Tidewick to see them."}));
  EXPECT_EQ(h->server.notes[4].summary, "Tidewick") << "no title";
  EXPECT_EQ(h->server.notes[5].summary, "Tidewick");
  EXPECT_EQ(m->unseenCount(), 7);
  const auto reqs = h->service.requests();
  // Requests were not cleared in this test, so the search runs backwards to take the latest report
  // of seen events.
  auto seen = std::find_if(reqs.rbegin(), reqs.rend(), [](const auto& r) { return r.path == "/api/v1/events/seen"; });
  ASSERT_NE(seen, reqs.rend());
  // Six ids are reported for seven events, as many as there are numeric ids; "x7" is not a number.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(seen->body)).object().value("event_ids").toArray().size(),
            6);

  QVariantMap clicked;
  h->notes->setClickHandler([&](const QString&, const QVariantMap& info) { clicked = info; });
  h->server.invokeAction(h->server.notes[4].id);
  ASSERT_TRUE(spinUntil([&] { return !clicked.isEmpty(); }));
  // The null alert id reaches the click handler as an empty text.
  EXPECT_EQ(clicked.value("alert_id"), QString(""));
}

// Follows a check, a pause and a creation through the signals, the error line and the returned
// notes.
TEST_F(Model, AlertActionsAndNewAlerts) {
  auto m = h->makeModel();
  ASSERT_TRUE(h->signIn(*m));
  QStringList seen;
  QObject heard;
  QObject::connect(m, &AppModel::alertCheckStarted, &heard, [&](const Alert& a) { seen << "checking " + a.id; });
  QObject::connect(m, &AppModel::alertChecked, &heard,
                   [&](const Alert& a) { seen << "checked " + a.id + (a.lastChecked ? " now" : ""); });
  QObject::connect(m, &AppModel::alertCheckFailed, &heard,
                   [&](const Alert& a, const QString& e) { seen << "failed " + a.id + ": " + e; });
  // A copy, which stays valid when the actions below change the model's list.
  const Alert a = m->alerts().front();
  QCoro::waitFor(m->alertAction(a, "check"));
  EXPECT_EQ(seen, (QStringList{"checking " + a.id, "checked " + a.id + " now"}));

  seen.clear();
  // An alert the service does not know, made from a real one. Its check still announces a start,
  // then fails with the 404 wording.
  Alert gone = a;
  gone.id = "no-such-alert";
  QCoro::waitFor(m->alertAction(gone, "check"));
  EXPECT_EQ(seen,
            (QStringList{"checking no-such-alert", "failed no-such-alert: That is not available on the server yet."}));
  EXPECT_FALSE(m->errorText().has_value()) << "a 404 shows no error line";

  QCoro::waitFor(m->alertAction(a, "pause"));
  // Kept in a local so that begin, end and the found element belong to the same list.
  const QList<Alert> after = m->alerts();
  const auto paused = std::find_if(after.begin(), after.end(), [&](const Alert& x) { return x.id == a.id; });
  ASSERT_NE(paused, after.end());
  EXPECT_EQ(paused->status, "paused");

  // White space at both ends is removed before the text is used in the note.
  EXPECT_EQ(QCoro::waitFor(m->createAlert("  a desk lamp under $40 \n")), "Watching: a desk lamp under $40");
  h->service.script("POST", "/api/v1/alerts", reply(201, R"({"alert":{"id":"z"}})"));
  EXPECT_EQ(QCoro::waitFor(m->createAlert("restock of blue mugs")), "Watching: restock of blue mugs")
      << "the draft's title";
  // With no body there is no "error" text to show, so the sentence is built from the status.
  h->service.script("POST", "/api/v1/alerts", reply(500, ""));
  EXPECT_EQ(QCoro::waitFor(m->createAlert("x")), "!The server answered 500.");
  // A 500 leaves the session alone, where a 401 would end it.
  EXPECT_TRUE(m->signedIn());
  EXPECT_EQ(QCoro::waitFor(m->createAlert(" \n ")), std::nullopt);
}
