// The mail client against the stand-in account server and gateway on a loopback port.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTimer>

#include "EndlessReply.h"
#include "Harness.h"
#include "core/API.h"
#include "support/EndlessHold.h"
#include "support/PeakMemory.h"

using MailLink::ToolReply;
using mailstandin::Recorded;
using mailstandin::Script;
using mailstandin::Style;

namespace {

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    client = std::make_unique<MailClient>(mailtest::endpoints(service));
    tokens = mailtest::signIn(*client);
    // Signing in has already sent a registration, an authorization page request and a code
    // exchange. They are dropped from the record so that a test counts its own requests alone.
    service.clearRequests();
  }

  // Keeps the requests to /mcp in order, leaving out the account server's, so tests can index the
  // calls of one exchange. The entries are copies and stay usable after clearRequests().
  std::vector<Recorded> gateway() const {
    std::vector<Recorded> out;
    for (const auto& r : service.requests())
      if (r.path == "/mcp") out.push_back(r);
    return out;
  }

  // Hands back the search without awaiting it, so that failure() or mailError() can await it
  // inside its own try block. search() below awaits at once and would throw before either helper
  // was entered.
  QCoro::Task<ToolReply> search2() {
    return client->recent(tokens.access, "sam@example.com", QDateTime::currentDateTimeUtc(), makeCancel());
  }

  ToolReply search(const QString& box = "sam@example.com") {
    return await(client->recent(tokens.access, box, QDateTime::currentDateTimeUtc(), makeCancel()));
  }

  // The sentence of the APIError a call threw.
  template <typename T>
  std::string failure(QCoro::Task<T> task) {
    // Other exception types pass through and fail the test. A call that throws nothing gives "no
    // failure", which some tests expect as their passing result.
    try {
      await(std::move(task));
    } catch (const APIError& e) {
      return e.description().toStdString();
    }
    return "no failure";
  }

  template <typename T>
  std::optional<MailError::Kind> mailError(QCoro::Task<T> task) {
    // An empty result covers both a call that succeeded and one that threw something else, so it
    // proves nothing by itself; compare the result with a definite kind.
    try {
      await(std::move(task));
    } catch (const MailError& e) {
      return e.kind();
    } catch (...) {
    }
    return std::nullopt;
  }

  mailstandin::MailStandIn service;
  std::unique_ptr<MailClient> client;
  MailLink::Tokens tokens;
};

Script jsonScript(int status, const QJsonObject& body, int times = 1) {
  Script s;
  s.status = status;
  s.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
  s.times = times;
  return s;
}

}  // namespace

// Follows one search on a new client through its three gateway posts: initialize with id 1, the
// confirmation, then mail_search with id 2. A second search then has to reuse the session.
TEST_F(Client, FirstSearchOpensAndConfirmsASessionThenSearches) {
  service.addMail("sam@example.com", mailtest::codeMail("m1", "551902"));
  service.setStructured(true);
  const ToolReply reply = search();
  ASSERT_EQ(reply.kind, ToolReply::Kind::structured) << reply.describe().toStdString();
  ASSERT_EQ(reply.hits.size(), 1);
  EXPECT_EQ(reply.hits[0].code, "551902");
  EXPECT_EQ(reply.hits[0].from, "Acme");

  const auto calls = gateway();
  // Fatal on purpose, as the lines below index calls[0] to calls[2].
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rpcMethod, "initialize");
  EXPECT_EQ(calls[0].rpcID, 1);
  EXPECT_EQ(calls[0].sessionID, "") << "initialize goes out without a session";
  const QJsonObject init = QJsonDocument::fromJson(QByteArray::fromStdString(calls[0].body)).object();
  EXPECT_EQ(init["params"].toObject()["protocolVersion"].toString(), "2025-06-18");
  EXPECT_EQ(init["params"].toObject()["clientInfo"].toObject()["name"].toString(), "Tidewick for Linux");
  EXPECT_EQ(calls[1].rpcMethod, "notifications/initialized");
  // A JSON-RPC notification has no id and expects no reply object, so the confirmation is judged
  // by its HTTP status instead.
  EXPECT_FALSE(calls[1].rpcID);
  EXPECT_FALSE(calls[1].sessionID.empty());
  EXPECT_EQ(calls[2].tool, "mail_search");
  EXPECT_EQ(calls[2].rpcID, 2);
  EXPECT_EQ(calls[2].sessionID, calls[1].sessionID);
  EXPECT_EQ(calls[2].arguments["account"].toString(), "sam@example.com");
  EXPECT_EQ(calls[2].arguments["limit"].toInt(), 25);
  EXPECT_TRUE(calls[2].arguments["query"].toString().startsWith("after:"));
  // The loop includes initialize, so the protocol version header is expected even on the request
  // that negotiates the version.
  for (const auto& c : calls) {
    EXPECT_EQ(c.authorization, "Bearer " + tokens.access.toStdString());
    EXPECT_EQ(c.accept, "application/json, text/event-stream");
    EXPECT_EQ(c.protocolVersion, "2025-06-18");
    EXPECT_EQ(c.contentType, "application/json");
  }
  EXPECT_EQ(client->mcpSession(), QString::fromStdString(calls[1].sessionID));

  // The session is reused; the text listing reads the same way.
  service.setStructured(false);
  const ToolReply text = search();
  ASSERT_EQ(text.kind, ToolReply::Kind::text);
  const auto listed = MailLink::parse(text.text, QDateTime::currentDateTimeUtc());
  ASSERT_EQ(listed.size(), 1);
  // Both forms of the reply must give one message the same id, or a mail seen first in a
  // structured reply would look new when it came back in a text listing.
  EXPECT_EQ(listed[0].id, reply.hits[0].id);
  EXPECT_EQ(listed[0].code, reply.hits[0].code);
  // The record has not been cleared since SetUp, so this single initialize covers both searches.
  EXPECT_EQ(service.count("initialize"), 1);
}

// The search after the loss makes four posts: the search under the old session, initialize, the
// confirmation, and the search again. The caller sees an ordinary text reply and nothing of the
// reopening.
TEST_F(Client, ALostSessionIsOpenedAgainOnceAndTheSearchResentAsThree) {
  search();
  service.dropSessions();
  service.clearRequests();
  EXPECT_EQ(search().kind, ToolReply::Kind::text);
  auto calls = gateway();
  ASSERT_EQ(calls.size(), 4u);
  // The earlier search already used id 2 and this one uses it again, so the ids are not a running
  // count; the resent search is told apart by id 3.
  EXPECT_EQ(calls[0].rpcID, 2);
  EXPECT_EQ(calls[1].rpcMethod, "initialize");
  EXPECT_EQ(calls[2].rpcMethod, "notifications/initialized");
  EXPECT_EQ(calls[3].rpcID, 3);

  // A second 404 is not retried.
  Script gone;
  gone.status = 404;
  gone.body = "Session not found";
  gone.contentType = "text/plain";
  // Two answers are needed: the first 404 makes the client open a new session, and the second
  // meets the resent search. The result is then a failed ToolReply, not an exception, and the
  // count of 2 shows that no third attempt was made.
  gone.times = 2;
  service.script("mail_search", gone);
  service.clearRequests();
  EXPECT_EQ(search(), ToolReply::makeFailed("the gateway answered 404 with no reply"));
  EXPECT_EQ(service.count("mail_search"), 2);
}

// Unlike a 404, a 401 is thrown as a MailError and is not retried. The client also forgets its
// session, so whatever call comes next starts with initialize.
TEST_F(Client, UnauthorizedSearchOrReadClosesTheSession) {
  search();
  Script refused;
  refused.status = 401;
  refused.body = "{}";
  service.script("mail_search", refused);
  EXPECT_EQ(mailError(client->recent(tokens.access, "sam@example.com", QDateTime::currentDateTimeUtc(), makeCancel())),
            MailError::Kind::gatewayUnauthorized);
  EXPECT_FALSE(client->initialized());
  EXPECT_FALSE(client->mcpSession());
  search();
  // One initialize came from the first search and one from the search after the refusal.
  EXPECT_EQ(service.count("initialize"), 2);

  service.script("mail_read", refused);
  EXPECT_EQ(mailError(client->read(tokens.access, "sam@example.com", "m1", makeCancel())),
            MailError::Kind::gatewayUnauthorized);
  EXPECT_FALSE(client->initialized());

  // An expired token is refused at the door.
  service.expireAccessTokens();
  // The refused read has just closed the session, so this call has to begin by opening a new one
  // with the expired token.
  EXPECT_EQ(mailError(client->recent(tokens.access, "sam@example.com", QDateTime::currentDateTimeUtc(), makeCancel())),
            MailError::Kind::gatewayUnauthorized);
}

TEST_F(Client, ABadOpeningOrConfirmationFailsWithItsStatusAndLeavesNoSession) {
  // The status is a good 200 but the reply has no result, so the opening is refused. The sentence
  // still quotes the status, which is why it says 200.
  service.script("initialize", jsonScript(200, {{"jsonrpc", "2.0"}, {"id", 1}}));
  EXPECT_EQ(failure(search2()), "The mail gateway did not start a session (200).");
  EXPECT_FALSE(client->mcpSession());
  // Here there is a result, but an error member stands beside it. Even an empty error object makes
  // the opening fail.
  service.script("initialize", jsonScript(200, {{"jsonrpc", "2.0"},
                                                {"id", 1},
                                                {"result", QJsonObject{{"protocolVersion", "x"}}},
                                                {"error", QJsonObject{}}}));
  EXPECT_EQ(failure(search2()), "The mail gateway did not start a session (200).");
  Script broken;
  broken.status = 500;
  broken.body = "oops";
  broken.contentType = "text/plain";
  // Initialize is not scripted this time and succeeds, so the client has been given a session id
  // when the confirmation fails. It must drop that id, or the next call would use a session that
  // was never confirmed.
  service.script("notifications/initialized", broken);
  EXPECT_EQ(failure(search2()), "The mail gateway did not accept the session (500).");
  EXPECT_FALSE(client->mcpSession());
  EXPECT_FALSE(client->initialized());
  EXPECT_EQ(search().kind, ToolReply::Kind::text) << "the next call opens a fresh session";
}

TEST_F(Client, EventStreamsInEveryShape) {
  service.addMail("sam@example.com", mailtest::codeMail("m1", "551902"));
  // All the variations are applied together: CRLF line ends, a progress event ahead of the reply,
  // and data split over several lines. Chunks of 7 bytes cut lines in the middle, so the reader
  // has to join what arrives before it can interpret it.
  Style style;
  style.events = true;
  style.crlf = true;
  style.progressFirst = true;
  style.splitData = true;
  style.chunkBytes = 7;
  service.setStyle(style);
  ToolReply reply = search();
  ASSERT_EQ(reply.kind, ToolReply::Kind::text);
  EXPECT_EQ(MailLink::parse(reply.text, QDateTime::currentDateTimeUtc()).size(), 1);

  // A stream left open after its reply is answered at once, not at the deadline: the stream
  // stays open until the stand-in stops and the limits are an hour away, so a reply at all was
  // read as it arrived.
  style.keepOpen = true;
  service.setStyle(style);
  // The first limit is the idle one and the second is the overall deadline of a search, as the
  // next test shows by shortening each in turn.
  client->setTimeouts(3600 * 1000, 3600 * 1000, 3600 * 1000);
  reply = search();
  EXPECT_EQ(reply.kind, ToolReply::Kind::text);
}

TEST_F(Client, CutTrickledAndOversizedRepliesFailWithASentence) {
  // Opens the session under the normal style, so that the first broken answer below is the
  // search's own and not the one to initialize.
  search();
  Style cut;
  cut.events = true;
  cut.cutMidway = true;
  service.setStyle(cut);
  EXPECT_EQ(failure(search2()), "The mail gateway's answer broke off. Tidewick tries again at the next check.");

  // A byte every 50 ms never lets the idle limit pass, and the padding makes the answer take
  // far longer than any wait of the test: only the overall deadline can end it.
  Style trickle;
  trickle.events = true;
  trickle.chunkBytes = 1;
  trickle.trickleMs = 50;
  trickle.padBytes = 20000;
  service.setStyle(trickle);
  // At one byte every 50 ms, 20000 bytes of padding take about 1000 seconds. The idle limit of 20
  // s is never reached between bytes, so the overall limit of 1.5 s ends the call.
  client->setTimeouts(20000, 1500, 60000);
  EXPECT_EQ(failure(search2()), "The mail gateway did not answer in time. Tidewick tries again at the next check.");

  // A gateway that goes quiet past the idle limit: the reply Qt aborted is not read again.
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { warnings << m; });
  trickle.trickleMs = 3000;
  trickle.padBytes = 0;
  service.setStyle(trickle);
  // The limits now swap roles: the bytes come 3 s apart, so the idle limit of 500 ms passes long
  // before the overall 60 s.
  client->setTimeouts(500, 60000, 60000);
  // The sentence is kept and checked after the previous handler is back, so the handler is in
  // place only for the call itself.
  const std::string quiet = failure(search2());
  qInstallMessageHandler(previous);
  EXPECT_EQ(quiet, "The mail gateway did not answer in time. Tidewick tries again at the next check.");
  // Qt warns that the device is not open when a closed reply is read, so such a warning would show
  // that the client had touched the aborted reply.
  EXPECT_FALSE(warnings.join('\n').contains("not open")) << warnings.join('\n').toStdString();
  client->setTimeouts(20000, 1500, 60000);

  Style big;
  big.events = true;
  // The padding alone passes the cap by 1000 bytes, however long the rest of the reply is.
  big.padBytes = size_t(MailClient::kMaxSearchBytes) + 1000;
  service.setStyle(big);
  EXPECT_EQ(failure(search2()), "The mail gateway sent an answer too large to read.");

  // After these failures the same client must still complete an ordinary search, so none of them
  // may leave state behind that blocks the next call.
  service.setStyle(Style{});
  client->setTimeouts(20000, 60000, 60000);
  EXPECT_EQ(search().kind, ToolReply::Kind::text);
}

// An account server or gateway writing an endless body from a thread of its own: the reply is
// cut off as too large while memory stays near the cap (Qt reads the socket on a thread of its
// own, which a count kept only between events never caught up with).
TEST(ClientEndless, EndlessAnswersAreCutOffWithMemoryNearTheCap) {
  constexpr int64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    EndlessReply::Body body;
    bool gateway;
    std::string sentence;
  };
  // Both bodies open a JSON string and go on filling it, so the reader never finds a complete
  // value to stop at. The gateway's carries id 1 because a new client's first call is initialize,
  // and that is where the cap is met.
  const Case cases[] = {
      {"an account server's JSON in 1 MB chunks",
       {200, R"({"client_id":")", "x", 1 << 20, 1 << 30, "application/json; charset=utf-8"},
       false,
       "The Quorvane account server sent an answer too large to read."},
      {"a gateway's event stream in 64 KB chunks",
       {200, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"x\":\"", "y", 64 << 10, 1 << 30, "text/event-stream"},
       true,
       "The mail gateway sent an answer too large to read."},
  };
  for (const Case& c : cases) {
    for (const bool busy : {true, false}) {
      const std::string what = std::string(c.name) + (busy ? ", the application busy" : "");
      SCOPED_TRACE(what);
      const auto server = endlessReply(c.body, busy ? QCoreApplication::instance() : nullptr, 64 * MiB);
      ASSERT_TRUE(server->start());
      const QUrl origin = MailLink::Endpoints::origin(QString::fromStdString(server->origin()), true);
      MailClient client({origin, origin});
      PeakMemory peak;
      ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
      // Stays empty when the call throws nothing, so the comparison below fails in that case too.
      std::string sentence;
      try {
        if (c.gateway) await(client.recent("token", "sam@example.com", QDateTime::currentDateTimeUtc(), makeCancel()));
        else await(client.registerClient(makeCancel()));
      } catch (const APIError& e) {
        sentence = e.description().toStdString();
      }
      // Signals from another thread wait as MetaCall events. They are delivered here, before the
      // peak is read, so that leftovers of one case are not carried into the next.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
      EXPECT_EQ(sentence, c.sentence);
      EXPECT_LT(peak.growthBytes(), 12 * MiB) << "sent " << server->sent() / MiB << " MB";
      printPeak(what, peak, *server);
    }
  }
}

// A number no double holds costs only its own value: the rest of the reply, a sign-in code
// included, is read as it stands.
TEST_F(Client, ANumberOutOfRangeCostsOnlyItsOwnValue) {
  search();
  const std::string now = std::to_string(QDateTime::currentMSecsSinceEpoch() - 30000);
  const std::string codeRow = R"({"mailbox":"sam@example.com","id":"m1","from":"Acme <no-reply@acme.example>",)"
                              R"("subject":"Your Acme code is 551902","snippet":"Use it to sign in.","received_ms":)" +
                              now + "}";
  // Puts the row with the odd number ahead of the row with the code, so a reader that gave up at
  // the number would lose the code. Both arguments are pasted in as raw text, which lets 1e400
  // stand as a bare JSON number.
  const auto reply = [&](const std::string& id, const std::string& otherReceived) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"listing"}],)" +
           R"("structuredContent":{"messages":[{"mailbox":"sam@example.com","id":"m0","subject":"Sign-in news",)" +
           R"("received_ms":)" + otherReceived + "}," + codeRow + "]}}}";
  };
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    int pending;  // the other row, sign-in shaped without a code, is to be read when its time is good
  };
  // In the first four cases the other row's time cannot be read and the row is dropped, giving 0
  // pending; 1e-400, too small for a double, counts as out of range as well. In the fifth the bad
  // number is the reply's id, so both rows are read and 1 is pending. The last spoils both the id
  // and the time.
  const Case cases[] = {
      {"1e400 in another row's received_ms", reply("2", "1e400"), "application/json", 0},
      {"-1e400 in another row's received_ms", reply("2", "-1e400"), "application/json", 0},
      {"1e-400 in another row's received_ms", reply("2", "1e-400"), "application/json", 0},
      {"400 digits in another row's received_ms", reply("2", std::string(400, '9')), "application/json", 0},
      {"1e400 as the reply's id", reply("1e400", now), "application/json", 1},
      {"1e400 as the id in an event stream", "event: message\ndata: " + reply("1e400", "1e400") + "\n\n",
       "text/event-stream", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script s;
    s.status = 200;
    s.body = c.body;
    s.contentType = c.contentType;
    service.script("mail_search", s);
    const ToolReply r = search();
    EXPECT_EQ(r.kind, ToolReply::Kind::structured) << r.describe().toStdString();
    EXPECT_EQ(MailLink::describe(r.hits), R"(["551902 from Acme"])");
    if (!r.hits.isEmpty()) {
      EXPECT_EQ(r.hits[0].id, MailLink::messageID("[sam@example.com id m1]"));
    }
    EXPECT_EQ(r.pending.size(), c.pending);
  }

  // The account server's replies likewise.
  Script registered;
  registered.status = 201;
  registered.body = R"({"client_id":"c-big","client_id_issued_at":1e400})";
  service.script("register", registered);
  // Passing here means that nothing was thrown: the unreadable issue time must not cost the client
  // id beside it.
  EXPECT_EQ(failure(client->registerClient(makeCancel())), "no failure");
  Script issued;
  issued.status = 200;
  issued.body = R"({"access_token":"a-big","refresh_token":"r-big","expires_in":1e400})";
  service.script("token", issued);
  const QDateTime before = QDateTime::currentDateTimeUtc();
  MailLink::Tokens t;
  try {
    t = await(client->refresh(tokens, makeCancel()));
  } catch (const APIError& e) {
    ADD_FAILURE() << e.description().toStdString();
  }
  EXPECT_EQ(t.access, "a-big");
  // 1e400 is treated like a missing lifetime and gives 3600 s. A huge number that a double does
  // hold, such as 1e308, is capped at a year instead, as RefreshRotatesAndReadsTheLifetime checks.
  EXPECT_NEAR(double(before.msecsTo(t.expiresAt)) / 1000.0, 3600, 2.0) << "a lifetime out of range is the default";
}

TEST_F(Client, TokensNeverFollowARedirectToAnotherOrigin) {
  mailstandin::MailStandIn elsewhere;
  ASSERT_TRUE(elsewhere.start());
  search();
  Script moved;
  // A 307 asks for the same method and body to be sent again at the new address, so following it
  // would hand the access token, or the refresh token in the second half, to another origin.
  moved.status = 307;
  moved.headers = {{"Location", elsewhere.origin() + "/mcp"}};
  moved.contentType = "text/plain";
  service.script("mail_search", moved);
  EXPECT_EQ(search(), ToolReply::makeFailed("the gateway answered 307 with no reply"));
  Script tokenMoved = moved;
  tokenMoved.headers = {{"Location", elsewhere.origin() + "/api/auth/mcp/token"}};
  service.script("token", tokenMoved);
  EXPECT_EQ(failure(client->refresh(tokens, makeCancel())), "The Quorvane account server answered 307.");
  // The message after << is evaluated only when the expectation fails, and then the list has a
  // first request to describe.
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.describe(elsewhere.requests().front());
}

TEST_F(Client, HeadersCarryOnlyVisibleAscii) {
  Script odd;
  odd.status = 200;
  odd.body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  odd.headers = {{"Mcp-Session-Id", "has space"}};
  service.script("initialize", odd);
  EXPECT_EQ(failure(search2()), "The mail gateway did not accept the session (404).");
  const auto calls = gateway();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].sessionID, "") << "a session id outside visible ASCII is never sent back";

  service.clearRequests();
  // The carriage return and line feed would end the Authorization header and begin another. The
  // client refuses the token with a sentence that tells the user how to replace it.
  EXPECT_EQ(
      failure(client->recent("tok\r\nX-Evil: 1", "sam@example.com", QDateTime::currentDateTimeUtc(), makeCancel())),
      "The email sign-in holds a token Tidewick cannot send. Disconnect and connect email again.");
  EXPECT_EQ(service.count("mcp"), 0);
}

// The search's answer is held until the test ends: the call can only finish because the cancel
// aborted it, given once the request is at the gateway.
TEST_F(Client, CancellingAbortsTheRequest) {
  // With the session already open, the held mail_search is the one request this call has to make.
  search();
  Script held;
  held.held = true;
  service.script("mail_search", held);
  // The search above is already counted, so the timer waits for the count to rise beyond it.
  const int before = service.count("mail_search");
  auto cancel = makeCancel();
  QTimer arrived;
  // Polls every 5 ms while await() waits, and cancels once the request has been recorded. The
  // timer is declared after the variables its lambda refers to and so is destroyed before them.
  QObject::connect(&arrived, &QTimer::timeout, [&] {
    if (service.count("mail_search") > before) cancel->cancel();
  });
  arrived.start(5);
  bool cancelled = false;
  try {
    await(client->recent(tokens.access, "sam@example.com", QDateTime::currentDateTimeUtc(), cancel));
  } catch (const MailCancelled&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_GT(service.count("mail_search"), before) << "cancelled before the request was sent";
}

// A read has three outcomes: the text, an empty optional when the reply has no content, and an
// exception carrying the gateway's own sentence when it refuses.
TEST_F(Client, ReadsGiveTheTextOrNothingAndThrowTheGatewaysRefusal) {
  service.addMail("sam@example.com", mailtest::codeMail("m1", "551902"));
  const auto text = await(client->read(tokens.access, "sam@example.com", "m1", makeCancel()));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->contains("Your Acme code is 551902."));
  EXPECT_TRUE(text->startsWith("From: Acme"));
  EXPECT_EQ(failure(client->read(tokens.access, "sam@example.com", "nope", makeCancel())),
            "No message with that id in this mailbox.");
  service.script("mail_read",
                 jsonScript(200, {{"jsonrpc", "2.0"}, {"id", 4}, {"result", QJsonObject{{"content", QJsonArray{}}}}}));
  EXPECT_FALSE(await(client->read(tokens.access, "sam@example.com", "m1", makeCancel())));
  const QString echo = "refused for token " + tokens.access;
  service.script("mail_read",
                 jsonScript(200, {{"jsonrpc", "2.0"}, {"id", 4}, {"error", QJsonObject{{"message", echo}}}}));
  const std::string refused = failure(client->read(tokens.access, "sam@example.com", "m1", makeCancel()));
  // The gateway's wording reaches the user, so a token repeated in it has to be replaced; the next
  // line checks that the replacement is there and the message was not simply emptied.
  EXPECT_EQ(refused.find(tokens.access.toStdString()), std::string::npos) << "a token echoed back is scrubbed";
  EXPECT_NE(refused.find("[redacted]"), std::string::npos);
}

TEST_F(Client, Registration) {
  EXPECT_TRUE(service.knowsClient(await(client->registerClient(makeCancel())).toStdString()));
  const QJsonObject sent = QJsonDocument::fromJson(QByteArray::fromStdString(service.requests().back().body)).object();
  EXPECT_EQ(sent, MailLink::registration());

  // Success depends on a non-empty client id, not on the status alone: an empty one fails with
  // 200, while the next script's 201 is accepted.
  service.script("register", jsonScript(200, {{"client_id", ""}}));
  EXPECT_EQ(failure(client->registerClient(makeCancel())), "Registering Tidewick with Quorvane failed (200).");
  service.script("register", jsonScript(201, {{"client_id", "c-201"}}));
  EXPECT_EQ(await(client->registerClient(makeCancel())), "c-201");
  struct Busy {
    std::map<std::string, std::string> headers;
    const char* phrase;
  };
  // X-Retry-After wins over Retry-After, so 120 seconds against 5 reads as 2 minutes, and 45
  // seconds becomes about a minute. Header names match in any case. A word, a zero or no header at
  // all falls back to a few minutes.
  const Busy busy[] = {
      {{{"X-Retry-After", "120"}, {"Retry-After", "5"}}, "in 2 minutes"},
      {{{"retry-after", "45"}}, "in about a minute"},
      {{{"Retry-After", "soon"}}, "in a few minutes"},
      {{{"Retry-After", "0"}}, "in a few minutes"},
      {{}, "in a few minutes"},
  };
  for (const Busy& b : busy) {
    Script s = jsonScript(429, {{"error", "slow_down"}});
    s.headers = b.headers;
    service.script("register", s);
    EXPECT_EQ(failure(client->registerClient(makeCancel())),
              std::string("The Quorvane account server is busy. Try again ") + b.phrase + ".");
  }
  Script html;
  html.status = 500;
  html.body = "<html>down</html>";
  html.contentType = "text/html";
  service.script("register", html);
  EXPECT_EQ(failure(client->registerClient(makeCancel())), "Registering Tidewick with Quorvane failed (500).");
}

TEST_F(Client, TokenErrorsAreReadFromTheBodyNotTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::optional<MailError::Kind> kind;
    std::string text;
  };
  // The error code in the body picks the kind. A 401 with plain text therefore has no kind and
  // gives a general sentence, while a 200 without an access token is still a failure.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", MailError::Kind::invalidGrant, ""},
      {400, R"({"error":"unauthorized_client"})", MailError::Kind::invalidClient, ""},
      {401, R"({"error":"invalid_client"})", MailError::Kind::invalidClient, ""},
      {401, "Unauthorized", std::nullopt, "The Quorvane account server answered 401."},
      {500, R"({"error":"server_error"})", std::nullopt, "The Quorvane account server answered 500."},
      {200, R"({"token_type":"Bearer"})", std::nullopt, "The Quorvane account server answered 200."},
  };
  for (const Case& c : cases) {
    Script s;
    s.status = c.status;
    s.body = c.body;
    service.script("token", s);
    if (c.kind) {
      EXPECT_EQ(mailError(client->refresh(tokens, makeCancel())), c.kind) << c.body;
    } else {
      EXPECT_EQ(failure(client->refresh(tokens, makeCancel())), c.text) << c.body;
    }
  }
  // With no refresh token there is nothing to send, and the caller is told that the user is signed
  // out. The kind is checked here rather than the sentence, hence the separate try block.
  MailLink::Tokens none = tokens;
  none.refresh.reset();
  bool signedOut = false;
  try {
    await(client->refresh(none, makeCancel()));
  } catch (const APIError& e) {
    signedOut = e.kind() == APIError::Kind::SignedOut;
  }
  EXPECT_TRUE(signedOut);
}

TEST_F(Client, RefreshRotatesAndReadsTheLifetime) {
  const MailLink::Tokens fresh = await(client->refresh(tokens, makeCancel()));
  EXPECT_NE(fresh.refresh, tokens.refresh);
  EXPECT_NE(fresh.access, tokens.access);
  EXPECT_EQ(fresh.clientID, tokens.clientID);
  // The first refresh already used up this token, so using the old set again is refused as
  // invalid_grant. A caller must store the new set each time.
  EXPECT_EQ(mailError(client->refresh(tokens, makeCancel())), MailError::Kind::invalidGrant) << "a spent refresh token";

  struct Life {
    std::optional<QJsonValue> expiresIn;
    double seconds;
  };
  // A number is taken as seconds; a string or a null gives the default of 3600. 1e308 is capped at
  // 365 days, which is 31536000 s, and -5 becomes 0, so the token counts as expired at once.
  const Life lives[] = {{QJsonValue(1800.5), 1800.5},
                        {QJsonValue("1800"), 3600},
                        {QJsonValue(), 3600},
                        {QJsonValue(1e308), 365 * 86400.0},
                        {QJsonValue(-5), 0}};
  MailLink::Tokens current = fresh;
  for (const Life& l : lives) {
    service.setExpiresIn(l.expiresIn);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // Each refresh spends the token it sends, so the loop carries the newest set into the next
    // round.
    current = await(client->refresh(current, makeCancel()));
    const double got = double(before.msecsTo(current.expiresAt)) / 1000.0;
    // The start time is taken before the request, so the measured lifetime includes part of the
    // round trip; 2 s of tolerance allows for that.
    EXPECT_NEAR(got, l.seconds, 2.0);
  }
  // A reply without a refresh token keeps the old one on a refresh.
  service.script("token", jsonScript(200, {{"access_token", "only-access"}}));
  const MailLink::Tokens kept = await(client->refresh(current, makeCancel()));
  EXPECT_EQ(kept.access, "only-access");
  EXPECT_EQ(kept.refresh, current.refresh);
}

TEST_F(Client, PrintedRequestsHoldNoToken) {
  search();
  // The search sent the access token and this sends the refresh token, so the record now holds
  // requests made with each, and neither may appear in the line that describe() prints for a
  // failed test.
  await(client->refresh(tokens, makeCancel()));
  for (const auto& r : service.requests()) {
    const std::string line = service.describe(r);
    EXPECT_EQ(line.find(tokens.access.toStdString()), std::string::npos) << line;
    EXPECT_EQ(line.find(tokens.refresh->toStdString()), std::string::npos) << line;
  }
}
