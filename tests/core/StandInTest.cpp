// The flows of the stand-in that other suites lean on, driven through the real client.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "StandIn.h"
#include "core/API.h"
#include "core/Records.h"
#include "support/Await.h"

namespace {
// Waits for the answer, so a test reads as a straight run of steps. A status listed in `accept`
// comes back as a response to inspect; an error status that isn't listed, like the 503 scripted in
// the last test, is thrown as an APIError.
APIResponse post(APIClient& c, const QString& path, const QJsonObject& body, bool auth = true, QSet<int> accept = {}) {
  return await(c.call("POST", path, body, auth, accept));
}
APIResponse get(APIClient& c, const QString& path) { return await(c.call("GET", path, std::nullopt, true, {})); }
}  // namespace

class StandInFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no flow runs against a service
    // that did not start.
    ASSERT_TRUE(service.start());
    client = std::make_unique<APIClient>(QUrl(QString::fromStdString(service.apiBase())));
    client->setToken(QString::fromStdString(service.token()));
  }
  // Declared before the client, so it is destroyed after it: the client goes while its service
  // still exists.
  standin::StandIn service;
  std::unique_ptr<APIClient> client;
};

TEST_F(StandInFlows, DeviceCode) {
  const APIResponse start = post(*client, "/auth/device", {{"client", "tidewick-mac"}, {"name", "Mac"}}, false);
  const QString device = *J::str(start.json, "device_code");
  const QString user = *J::str(start.json, "user_code");
  EXPECT_TRUE(J::str(start.json, "verify_url")->startsWith(QString::fromStdString(service.origin())));
  // The device code polls and the user code approves. 410 is accepted here so that the last poll,
  // after the code was spent, can read the status instead of catching an exception.
  auto poll = [&] { return post(*client, "/auth/device/poll", {{"device_code", device}}, false, {410}); };
  EXPECT_EQ(J::str(poll().json, "status"), QString("pending"));
  ASSERT_TRUE(service.approveDevice(user.toStdString()));
  const APIResponse done = poll();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(J::str(done.json, "status"), QString("approved"));
  EXPECT_EQ(J::str(done.json, "api_token")->toStdString(), service.token());
  EXPECT_EQ(poll().status, 410);  // used up
}

TEST_F(StandInFlows, EventsAreMarkedSeen) {
  // The fired event makes three unseen. Marking it and event 1 as seen must leave just event 2.
  const std::string fired = service.fireEvent("a3", "Sample: the page changed", "triggered", true);
  const APIResponse unseen = get(*client, "/events?unseen=1");
  EXPECT_EQ(J::dicts(unseen.json, "events").size(), 3);
  EXPECT_TRUE(J::num(unseen.json, "now"));
  // Ids come back from the service as strings but are sent here as JSON numbers, hence the stoi.
  post(*client, "/events/seen", {{"event_ids", QJsonArray{1, std::stoi(fired)}}});
  const auto left = J::dicts(get(*client, "/events?unseen=1").json, "events");
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(J::str(left[0], "id"), QString("2"));
  // The window is counted back from the service's own `now`, so the local clock plays no part. The
  // cast to an integer matters: arg would write a double this large in exponent form.
  const double now = *J::num(unseen.json, "now");
  EXPECT_EQ(J::dicts(get(*client, QStringLiteral("/events?since=%1").arg(qint64(now) - 60000)).json, "events").size(),
            1);
}

// The package filters the Packages page's chips send: "On the way" holds nothing that arrived.
TEST_F(StandInFlows, PackagesAnswerTheStatusFilter) {
  // With s4 archived and s5 received, "active" must leave s1 and s2, "delivered" must hold s3 but
  // not the received s5, and "all" must still list the five.
  await(client->call("PATCH", APIClient::packagePath("s4"), QJsonObject{{"status", "archived"}}, true, {}));
  await(client->call("PATCH", APIClient::packagePath("s5"), QJsonObject{{"status", "received"}}, true, {}));
  // Keeps the order of the answer, so the comparisons below check the order of the packages as
  // well as which ones are there.
  auto ids = [&](const QString& filter) {
    QStringList out;
    for (const QJsonObject& p : J::dicts(get(*client, "/packages?status=" + filter).json, "packages"))
      out << *J::str(p, "id");
    return out;
  };
  EXPECT_EQ(ids("active"), (QStringList{"s1", "s2"}));
  EXPECT_EQ(ids("delivered"), (QStringList{"s3"}));
  EXPECT_EQ(ids("all"), (QStringList{"s1", "s2", "s3", "s4", "s5"}));
}

TEST_F(StandInFlows, PackagesAlertsAndScripts) {
  const QJsonObject text{{"from", "UPS"},
                         {"subject", "Text message"},
                         {"text", "Your package is out for delivery"},
                         {"received_at", 1760000000000.0},
                         {"source", "messages"},
                         {"external_id", "messages:g1"}};
  EXPECT_EQ(J::str(post(*client, "/packages/ingest", text).json, "result"), QString("added"));
  // The identical text, with the same external_id, must not be added a second time.
  EXPECT_EQ(J::str(post(*client, "/packages/ingest", text).json, "result"), QString("ignored"));

  const APIResponse patched =
      await(client->call("PATCH", APIClient::packagePath("s1"), QJsonObject{{"status", "received"}}, true, {}));
  EXPECT_EQ(Package::from(patched.json.value("package").toObject())->status, "received");
  const APIResponse review = get(*client, "/packages/review");
  EXPECT_EQ(Review::from(review.json).today.size(), 1);

  const APIResponse checked = post(*client, APIClient::alertActionPath("a4", "resume"), {});
  EXPECT_EQ(Alert::from(checked.json.value("alert").toObject())->status, "active");
  // The parsed spec goes straight back as the body of a new alert, so this covers the whole path
  // from typed text to creation: "$1,500" must arrive as the number 1500.
  const DraftAlert draft =
      DraftAlert::from(post(*client, "/parse", {{"text", "MacBook under $1,500"}}).json.value("spec").toObject());
  EXPECT_EQ(draft.targetPrice, 1500);
  const APIResponse created = post(*client, "/alerts", draft.createBody());
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(J::dicts(get(*client, "/alerts").json, "alerts").size(), 5);

  // Scripted paths carry the /api/v1 prefix that the client's calls leave out. The script answers
  // one request: the first /me throws and the second gets the real account. A count of 2 shows
  // that the scripted answer is counted too and that the client did not retry by itself.
  service.script("GET", "/api/v1/me", {503, R"({"error":"Down for a moment."})", {}, 0, 1});
  EXPECT_THROW(get(*client, "/me"), APIError);
  EXPECT_EQ(Me::from(get(*client, "/me").json).email.toStdString(), service.email());
  EXPECT_EQ(service.count("GET", "/api/v1/me"), 2);
  EXPECT_EQ(service.count("GET", "/api/v1/packages/review"), 1);

  // Kept for the end, since it replaces the token that the calls above need.
  client->setToken(QString("wrong"));
  // A try block rather than EXPECT_THROW, because the kind of the error has to be read as well.
  try {
    get(*client, "/alerts");
    FAIL();
  } catch (const APIError& e) {
    EXPECT_EQ(e.kind(), APIError::Kind::SignedOut);
  }
}
