#include <gtest/gtest.h>

#include <QCoroTask>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include "support/Await.h"

#include "EndlessReply.h"
#include "StandIn.h"
#include "core/API.h"
#include "core/Format.h"
#include "core/Records.h"
#include "core/SourcesDownload.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/EndlessHold.h"
#include "support/PeakMemory.h"
#include "support/TempHome.h"

#include <zlib.h>
#include <functional>
#include <map>

namespace {

struct Outcome {
  std::optional<APIResponse> response;
  std::optional<APIError> error;
};

Outcome run(APIClient& client, QString method, QString path, std::optional<QJsonObject> body = std::nullopt,
            bool auth = true, QSet<int> accept = {}) {
  Outcome out;
  try {
    out.response = await(client.call(method, path, body, auth, accept));
  } catch (const APIError& e) {
    out.error = e;
  }
  return out;
}

QUrl url(const std::string& s) { return QUrl(QString::fromStdString(s)); }

}  // namespace

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    client = std::make_unique<APIClient>(url(service.apiBase()));
    client->setToken(QString::fromStdString(service.token()));
  }
  standin::StandIn service;
  std::unique_ptr<APIClient> client;
};

// A gzip stream of `bytes` zero bytes: a few hundred KB that unpack to all of it.
static std::string gzipBomb(qint64 bytes) {
  z_stream z{};
  // Runs of one byte are all a bomb holds: run-length matching packs them as tightly and fast.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_RLE), Z_OK);
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (qint64 left = bytes; left >= 0; left -= qint64(zeros.size())) {
    const bool last = left <= qint64(zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(last ? left : qint64(zeros.size()));
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// Every reply a service (or whatever answers in its place) can give: a success is read, anything
// else fails with a sentence that says what to do, and no reply takes memory beyond its cap.
TEST_F(Client, StatusesBecomeResponsesOrErrors) {
  standin::StandIn other;
  ASSERT_TRUE(other.start());
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool auth;
    QSet<int> accept;
    std::optional<APIError::Kind> error;
    QString text;  // the description, or empty for a success
    Headers headers = {};
    // What a success holds, read as the records' readers read it.
    std::function<void(const QJsonObject&)> read = [](const QJsonObject& json) { EXPECT_EQ(json, QJsonObject{}); };
  };
  const QString unreadable = "The service's answer could not be read. Check the connection and try again.";
  const QString unreachable = "Tidewick could not be reached. Check the connection and try again.";
  const QString alerts = R"({"alerts":[]})";
  const Case cases[] = {
      {"204 empty", 204, "", true, {}, std::nullopt, ""},
      {"200 array", 200, "[1,2]", true, {}, std::nullopt, ""},
      {"404 with text",
       404,
       R"({"error":"gone"})",
       true,
       {},
       APIError::Kind::NotFound,
       "That is not available on the server yet."},
      {"401 with auth",
       401,
       R"({"error":"no"})",
       true,
       {},
       APIError::Kind::SignedOut,
       "Your sign-in has ended. Sign in again in Settings."},
      {"401 without auth", 401, R"({"error":"Code refused."})", false, {}, APIError::Kind::Http, "Code refused."},
      {"401 without auth or text", 401, "", false, {}, APIError::Kind::Http, "The server answered 401."},
      {"410 accepted",
       410,
       R"({"status":"expired"})",
       false,
       {410},
       std::nullopt,
       "",
       {},
       [](const QJsonObject& json) {
         EXPECT_EQ(json, (QJsonObject{{"status", "expired"}}));
       }},
      {"500 empty error", 500, R"({"error":""})", true, {}, APIError::Kind::Http, "The server answered 500."},
      {"418 error text", 418, R"({"error":"Teapot."})", true, {}, APIError::Kind::Http, "Teapot."},
      // A server's text is the server's: its direction overrides are dropped and it is cut short.
      {"500 with overrides",
       500,
       "{\"error\":\"Down \u202Eetis\u202C for \u2066now\u2069.\"}",
       true,
       {},
       APIError::Kind::Http,
       "Down etis for now."},
      {"500 with 200 KB of text",
       500,
       R"({"error":")" + std::string(200 * 1024, 'x') + R"("})",
       true,
       {},
       APIError::Kind::Http,
       QString(299, u'x') + QChar(0x2026)},
      // A 200 whose body cannot be read is a failed call, never an empty success.
      {"200 a captive portal's page",
       200,
       "<html><body>Sign in to the hotel Wi-Fi</body></html>",
       true,
       {},
       APIError::Kind::Http,
       unreadable},
      {"200 truncated", 200, R"({"alerts":[{"id":"a","name":)", true, {}, APIError::Kind::Http, unreadable},
      {"200 empty", 200, "", true, {}, APIError::Kind::Http, unreadable},
      {"200 nested 100,000 deep",
       200,
       std::string(100000, '[') + std::string(100000, ']'),
       true,
       {},
       APIError::Kind::Http,
       unreadable},
      {"410 accepted, not JSON", 410, "gone", false, {410}, APIError::Kind::Http, unreadable},
      // A stream that unpacks to 64 times the cap, sent packed whatever was asked for: it is never
      // unpacked, so it is read as the 260 KB it is.
      {"200 a gzip bomb",
       200,
       gzipBomb(256LL << 20),
       true,
       {},
       APIError::Kind::Http,
       unreadable,
       Headers{{"Content-Encoding", "gzip"}}},
      // Redirects are followed only on the service's own origin: elsewhere the call did not
      // reach the service. A loop ends.
      {"a redirect loop",
       307,
       alerts.toStdString(),
       true,
       {},
       APIError::Kind::Transport,
       unreachable,
       Headers{{"Location", service.apiBase() + "/probe"}}},
      {"a redirect to a file",
       302,
       "",
       true,
       {},
       APIError::Kind::Transport,
       unreachable,
       Headers{{"Location", "file:///etc/hostname"}}},
      {"a redirect to data",
       302,
       "",
       true,
       {},
       APIError::Kind::Transport,
       unreachable,
       Headers{{"Location", "data:application/json,%7B%22alerts%22%3A%5B%5D%7D"}}},
      {"a redirect to another port",
       307,
       "",
       true,
       {},
       APIError::Kind::Transport,
       unreachable,
       Headers{{"Location", other.apiBase() + "/probe"}}},
      {"a redirect with a text of its own",
       302,
       R"({"error":"Call 555-0100 now."})",
       true,
       {},
       APIError::Kind::Transport,
       unreachable,
       Headers{{"Location", "https://example.com/"}}},
      // Numbers past their range: the number reads as absent, its record and the list stay.
      {"200 with numbers past a double",
       200,
       R"({"alerts":[{"id":"a","last_value":{"price":1.5e400},"trigger_count":-1e400},
                     {"id":"b","last_value":{"price":1e-400}}]})",
       true,
       {},
       std::nullopt,
       "",
       {},
       [](const QJsonObject& json) {
         const QList<QJsonObject> list = J::dicts(json, "alerts");
         ASSERT_EQ(list.size(), 2);
         const Alert a = *Alert::from(list[0]);
         EXPECT_EQ(a.id, "a");
         EXPECT_FALSE(a.price);
         EXPECT_EQ(a.triggerCount, 0);
         EXPECT_EQ(Alert::from(list[1])->price, 0.0);
       }},
      {"200 with ids and times past 64 bits",
       200,
       R"({"events":[{"id":18446744073709551615,"ts":18446744073709551615,"summary":"one"},
                     {"id":18446744073709551614,"ts":-9223372036854775809,"summary":"two"},
                     {"id":-9223372036854775808,"ts":9223372036854775807}]})",
       true,
       {},
       std::nullopt,
       "",
       {},
       [](const QJsonObject& json) {
         const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
         QStringList ids;
         for (const QJsonObject& o : J::dicts(json, "events")) {
           const auto e = AlertEvent::from(o, now);
           ASSERT_TRUE(e);
           ids << e->id;
           EXPECT_EQ(e->ts, now) << "a time past any calendar is none";
         }
         EXPECT_EQ(ids.join(' ').toStdString(), "18446744073709551615 18446744073709551614 -9223372036854775808")
             << "each id keeps every digit, so two never read as one";
       }},
  };
  constexpr qint64 MiB = 1024 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Script script{c.status, c.body, c.headers};
    service.script("POST", "/api/v1/probe", script);
    PeakMemory peak;
    ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
    const Outcome o = run(*client, "POST", "/probe", QJsonObject{{"k", 1}}, c.auth, c.accept);
    EXPECT_LT(peak.growthBytes(), APIClient::kReplyCap + 12 * MiB);
    if (c.error) {
      EXPECT_TRUE(o.error) << "a success";
      if (!o.error) continue;
      EXPECT_EQ(o.error->kind(), *c.error);
      EXPECT_EQ(o.error->description().toStdString(), c.text.toStdString());
    } else {
      EXPECT_TRUE(o.response) << (o.error ? o.error->description().toStdString() : "");
      if (!o.response) continue;
      EXPECT_EQ(o.response->status, c.status);
      c.read(o.response->json);
    }
  }
  EXPECT_EQ(other.requests().size(), 0u) << "nothing reached another origin";
  const auto sent = service.requests().back();
  EXPECT_EQ(sent.contentType, "application/json");
  EXPECT_EQ(sent.body, R"({"k":1})");
}

TEST_F(Client, TokenAndUserAgent) {
  const Outcome me = run(*client, "GET", "/me");
  ASSERT_TRUE(me.response);
  EXPECT_EQ(Me::from(me.response->json).email, QString::fromStdString(service.email()));
  EXPECT_EQ(service.requests().back().authorization, "Bearer " + service.token());

  const Outcome methods = run(*client, "GET", "/auth/methods", std::nullopt, false);
  ASSERT_TRUE(methods.response);
  EXPECT_EQ(service.requests().back().authorization, "");
  EXPECT_EQ(service.requests().back().userAgent, ("Tidewick-Mac/" + AppInfo::version()).toStdString());

  client->setToken(std::nullopt);
  service.clearRequests();
  const Outcome none = run(*client, "GET", "/me");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->kind(), APIError::Kind::SignedOut);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Client, IdsStayOneSegment) {
  const Outcome o = run(*client, "POST", APIClient::alertActionPath("a/b c?x", "check"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), APIError::Kind::NotFound);
  EXPECT_EQ(service.requests().back().target, "/api/v1/alerts/a%2Fb%20c%3Fx/check");
  EXPECT_EQ(APIClient::packagePath("../me"), "/packages/..%2Fme");
}

TEST_F(Client, RedirectsStayOnTheOrigin) {
  standin::StandIn other;
  ASSERT_TRUE(other.start());
  service.script("GET", "/api/v1/me", {302, "", {{"Location", other.apiBase() + "/me"}}});
  const Outcome away = run(*client, "GET", "/me");
  ASSERT_TRUE(away.error);
  EXPECT_EQ(away.error->kind(), APIError::Kind::Transport);
  EXPECT_EQ(other.count("GET", "/api/v1/me"), 0);

  service.script("GET", "/api/v1/me", {302, "", {{"Location", service.apiBase() + "/events"}}});
  const Outcome home = run(*client, "GET", "/me");
  ASSERT_TRUE(home.response);
  EXPECT_TRUE(home.response->json.contains("events"));
  EXPECT_EQ(service.requests().back().authorization, "Bearer " + service.token());
}

TEST_F(Client, TransportFailures) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 closed = probe.serverPort();
  probe.close();
  APIClient nowhere(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(closed)));
  const Outcome refused = run(nowhere, "GET", "/auth/methods", std::nullopt, false);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind(), APIError::Kind::Transport);
  EXPECT_EQ(refused.error->description(), "Tidewick could not be reached. Check the connection and try again.");

  client->setTimeouts(60000, 300);
  service.setDelay(2000);
  const Outcome slow = run(*client, "GET", "/auth/methods", std::nullopt, false);
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.error->kind(), APIError::Kind::Transport);
  service.setDelay(0);

  // Headers and half a body, then silence until the whole-request limit cuts it: not a success.
  QTcpServer stalls;
  ASSERT_TRUE(stalls.listen(QHostAddress::LocalHost));
  QObject::connect(&stalls, &QTcpServer::newConnection, [&stalls] {
    QTcpSocket* s = stalls.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
      s->readAll();
      s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"events\":");
    });
  });
  APIClient cut(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(stalls.serverPort())));
  cut.setTimeouts(60000, 300);
  const Outcome partial = run(cut, "GET", "/auth/methods", std::nullopt, false);
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.error->kind(), APIError::Kind::Transport);

  const Outcome bad = run(*client, "GET", "/x y\x01", std::nullopt, false);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->description(), "Bad address: /x y\x01");
}

// A JSON object of about `bytes` bytes: one list of small records under `key`, each with an id
// of its own, so the body packs no smaller than a real one would.
static std::string bigObject(const std::string& key, qint64 bytes, const std::string& extra = {}) {
  std::string s = "{" + extra + "\"" + key + "\":[";
  QRandomGenerator random(7);
  while (qint64(s.size()) < bytes)
    s += R"({"id":")" + QByteArray::number(random.generate64(), 36).toStdString() + R"(","kind":"triggered"},)";
  s.back() = ']';
  return s + "}";
}

// Replies are capped while they arrive: a page of events may be larger than any other reply,
// and a body over its cap is answered as a reply that could not be read, never a success.
// Small caps stand in for the real ones (which the endless reply below meets) to keep it quick.
TEST_F(Client, RepliesOverTheirCapFailLikeAnUnreadableReply) {
  constexpr qint64 KiB = 1024;
  client->setReplyCaps(64 * KiB, 256 * KiB);
  struct Case {
    const char* name;
    std::string target;  // as the stand-in sees it
    QString path;
    int status;
    std::string body;
    std::optional<APIError::Kind> error;
    QString text;
  };
  const Case cases[] = {
      {"a record under the cap", "/api/v1/me", "/me", 200, bigObject("alerts", 48 * KiB), std::nullopt, ""},
      {"a record over the cap", "/api/v1/me", "/me", 200, bigObject("alerts", 80 * KiB), APIError::Kind::Http,
       "The service's answer could not be read. Check the connection and try again."},
      {"an events page over the record cap", "/api/v1/events", "/events?since=5", 200, bigObject("events", 200 * KiB),
       std::nullopt, ""},
      {"an events page over its own cap", "/api/v1/events", "/events?unseen=1", 200, bigObject("events", 300 * KiB),
       APIError::Kind::Http, "The service's answer could not be read. Check the connection and try again."},
      {"a POST to the events is a record", "/api/v1/events/seen", "/events/seen", 200, bigObject("events", 80 * KiB),
       APIError::Kind::Http, "The service's answer could not be read. Check the connection and try again."},
      {"an error over the cap keeps no text of its own", "/api/v1/me", "/me", 500,
       bigObject("alerts", 80 * KiB, R"("error":"Big trouble.",)"), APIError::Kind::Http, "The server answered 500."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString method = c.path == "/events/seen" ? "POST" : "GET";
    service.script(method.toStdString(), c.target, {c.status, c.body});
    const Outcome o = run(*client, method, c.path);
    if (c.error) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->kind(), *c.error);
      EXPECT_EQ(o.error->description(), c.text);
    } else {
      ASSERT_TRUE(o.response);
      EXPECT_FALSE(o.response->json.isEmpty());
    }
    service.clearScripts();
  }
}

// A body with no announced length that never ends is cut off near the cap, long before the
// whole-request limit, and the connection is dropped.
TEST_F(Client, AnEndlessReplyIsCutOffWhileItArrives) {
  constexpr qint64 planned = 96 * 1024 * 1024;
  QTcpServer endless;
  ASSERT_TRUE(endless.listen(QHostAddress::LocalHost));
  qint64 sent = 0;
  bool dropped = false;
  QObject::connect(&endless, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = endless.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::disconnected, [&] { dropped = true; });
    auto more = [s, &sent] {
      static const QByteArray chunk = QByteArray(R"({"id":1,"kind":"triggered"},)").repeated(2048);
      while (sent < planned && s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 1024 * 1024)
        sent += s->write(chunk);
      if (sent >= planned) s->disconnectFromHost();
    };
    QObject::connect(s, &QTcpSocket::bytesWritten, s, more);
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, more] {
      s->readAll();
      s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"events\":[");
      more();
    });
  });
  APIClient client(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(endless.serverPort())));
  client.setToken(QStringLiteral("t"));
  client.setTimeouts(120000, 120000);
  Outcome o;
  try {
    o.response = await(client.call("GET", "/events", std::nullopt, true, {}), 120000);
  } catch (const APIError& e) {
    o.error = e;
  }
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->description(), "The service's answer could not be read. Check the connection and try again.");
  EXPECT_LT(sent, planned / 2) << "the body was read on well past its cap";
  QElapsedTimer t;
  t.start();
  while (!dropped && t.elapsed() < kPatienceMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(dropped);
}

// A server that writes an endless body as fast as it can, from a thread of its own: memory stays
// within a few MB of the reply's cap whatever it sends, also while the application is busy for
// a moment (Qt reads the socket on a thread of its own, which a cap checked only between events
// never caught up with); the call fails, and the next call is still sent.
TEST(ClientEndless, HostileBodiesKeepMemoryNearTheCap) {
  constexpr int64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    EndlessReply::Body body;
    QString path;
    qint64 cap;
  };
  // cpp-httplib compresses application/json for a client that accepts gzip, and the few KB of an
  // endless compressed body unpack to many MB in one step of Qt's network thread; a type with
  // parameters it sends as it is.
  const Case cases[] = {
      {"a record in 1 MB chunks",
       {200, R"({"alerts":[)", R"({"id":"a","name":"x"},)", 1 << 20, 1 << 30, "application/json; charset=utf-8"},
       "/me",
       APIClient::kReplyCap},
      {"a page of events in 64 KB chunks",
       {200, R"({"events":[)", R"({"id":1,"kind":"triggered"},)", 64 << 10, 1 << 30, "application/json; charset=utf-8"},
       "/events?since=1",
       APIClient::kEventsPageCap},
      {"an error text",
       {500, R"({"error":")", "trouble ", 1 << 20, 1 << 30, "application/json; charset=utf-8"},
       "/me",
       APIClient::kReplyCap},
      {"a record the server would compress",
       {200, R"({"alerts":[)", R"({"id":"a","name":"x"},)", 1 << 20, 256 << 20, "application/json"},
       "/me",
       APIClient::kReplyCap},
  };
  for (const Case& c : cases) {
    for (const bool busy : {true, false}) {
      const std::string what = std::string(c.name) + (busy ? ", the application busy" : "");
      SCOPED_TRACE(what);
      const auto server = endlessReply(c.body, busy ? QCoreApplication::instance() : nullptr, c.cap + 64 * MiB);
      ASSERT_TRUE(server->start());
      APIClient client(QUrl(QString::fromStdString(server->origin() + "/api/v1")));
      client.setToken(QStringLiteral("t"));
      client.setTimeouts(120000, 120000);
      // Each call measured from its own start: what the allocator kept of the first call's
      // freed slices is not the second call's, and on a busy machine the second may not reuse it.
      for (int round = 1; round <= (busy ? 1 : 2); ++round) {
        PeakMemory peak;
        ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
        const Outcome o = run(client, "GET", c.path);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind(), APIError::Kind::Http);
        EXPECT_EQ(server->requests(), round) << "a later call was not sent";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        EXPECT_LT(peak.growthBytes(), c.cap + 12 * MiB)
            << "call " << round << ", sent " << server->sent() / MiB << " MB";
        printPeak(what + ", call " + std::to_string(round), peak, *server);
      }
    }
  }
}

// The package-sources list from a server writing without end: nothing is taken, and memory stays
// near the limit, the application busy for a moment or not.
TEST(ClientEndless, AnEndlessSourcesListKeepsMemoryNearItsLimit) {
  constexpr int64_t MiB = 1024 * 1024;
  constexpr qint64 limit = 1 << 20;
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "the application busy" : "the application free");
    const auto server = endlessReply({200, R"({"sources":[)", R"({"name":"x","url":"https://example.com/x"},)", 1 << 20,
                                      1 << 30, "application/json; charset=utf-8"},
                                     busy ? QCoreApplication::instance() : nullptr, limit + 64 * MiB);
    ASSERT_TRUE(server->start());
    QNetworkAccessManager nam;
    PeakMemory peak;
    ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
    const QUrl address(QString::fromStdString(server->origin() + "/sources.json"));
    EXPECT_FALSE(await(SourcesDownload::fetch(nam, address, 120000, limit)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_LT(peak.growthBytes(), limit + 12 * MiB) << "sent " << server->sent() / MiB << " MB";
    printPeak(std::string("sources, ") + (busy ? "the application busy" : "the application free"), peak, *server);
  }
}

TEST(ClientBase, OnlyHttpsOrLoopbackHttp) {
  TempHome home;
  platform::Defaults& d = Profile::defaults();
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9/api/v1", "http://127.0.0.1:9/api/v1"},
      {"http://[::1]:9/api/v1", "http://[::1]:9/api/v1"},
      {"https://staging.example.com/api/v1", "https://staging.example.com/api/v1"},
      {"http://example.com/api/v1", nullptr},
      {"http://user:pw@127.0.0.1/api/v1", nullptr},
      {"file:///etc/passwd", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& [stored, expected] : cases) {
    d.set(Settings::apiBase.key(), QString::fromUtf8(stored));
    APIClient c;
    EXPECT_EQ(c.base(), expected ? QUrl(expected) : APIClient::defaultBase()) << stored;
  }
  d.remove(Settings::apiBase.key());
  EXPECT_EQ(APIClient().base(), APIClient::defaultBase());
  EXPECT_TRUE(APIClient::defaultBase().toString().endsWith("/api/v1"));
  EXPECT_EQ(APIClient::defaultBase().scheme(), "https");
}
