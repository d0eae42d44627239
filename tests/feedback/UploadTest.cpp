#include "EndlessReply.h"
#include "FeedbackFixture.h"
#include "ImageFixtures.h"
#include "feedback/FeedbackHTTP.h"
#include "feedback/FeedbackImage.h"
#include "feedback/FeedbackUpload.h"
#include "support/Await.h"
#include "support/EndlessHold.h"
#include "support/PeakMemory.h"

#include <QNetworkReply>
#include <cstdio>

using Feedback::ScreenshotUploadError;
using Kind = ScreenshotUploadError::Kind;

TEST(FeedbackImage, PreparationKeepsWhatFitsAndShrinksTheRest) {
  using namespace fixtures;
  const QByteArray fitting = encoded(picture(1400, 900, 0.5), "jpeg", 92);
  ASSERT_GT(fitting.size(), 300000);
  ASSERT_LT(fitting.size(), 1500000);
  const QByteArray png = encoded(picture(800, 600, 0.6), "png");
  const QByteArray wide = encoded(picture(3000, 1000, 0), "jpeg", 50);
  const QByteArray noisy = encoded(picture(2000, 1500, 1), "jpeg", 95);
  const QByteArray rotated = withOrientation6(encoded(picture(2000, 1000, 0), "jpeg", 80));
  ASSERT_LT(wide.size(), 1500000);

  struct Case {
    const char* what;
    QByteArray input;
    std::optional<int> edge;
    std::optional<qint64> bytes;
    bool same;   // the input comes back untouched
    QSize size;  // else the JPEG that comes back; invalid: nothing
  };
  const std::vector<Case> cases = {
      {"a JPEG within both limits", fitting, {}, {}, true, {}},
      {"a PNG is re-encoded once at its own size", png, {}, {}, false, {800, 600}},
      {"a JPEG 3000 wide shrinks to 1600", wide, {}, {}, false, {1600, 533}},
      {"every pass too big: the smallest of five", noisy, {}, 16000, false, {506, 380}},
      {"the 413 retry's limits", noisy, 800, 500000, false, {800, 600}},
      {"an edge limit below 64 counts as 64", wide, 10, {}, false, {64, 21}},
      {"EXIF orientation applied", rotated, {}, {}, false, {800, 1600}},
      {"no picture", QByteArray("this is not an image"), {}, {}, false, {}},
      {"a 60000 x 60000 header", hugePngHeader(), {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = Feedback::preparedScreenshot(c.input, c.edge, c.bytes);
    if (c.same) {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, c.input);
    } else if (!c.size.isValid()) {
      EXPECT_FALSE(out);
    } else {
      ASSERT_TRUE(out);
      const auto d = decode(*out);
      EXPECT_EQ(d.format, "jpeg");
      EXPECT_EQ(d.size, c.size);
    }
  }
  // A JPEG cut short decodes to something or nothing, and never takes the process down.
  (void)Feedback::preparedScreenshot(fitting.left(fitting.size() / 3));
  (void)Feedback::preparedScreenshot(fitting.left(200));
}

using UploadTest = FeedbackFixture;

TEST_F(UploadTest, RetriesWhereASecondTryCanHelp) {
  using namespace fixtures;
  const QByteArray big = encoded(picture(2000, 1500, 0.4), "jpeg", 80);
  const std::string ok = R"({"id":"abc123"})";
  struct Case {
    const char* what;
    std::vector<fbstandin::Script> scripts;
    int requests;
    std::optional<ScreenshotUploadError> error;
  };
  const std::vector<Case> cases = {
      {"413 then success, smaller", {{413, "{}"}}, 2, {}},
      {"404 is final", {{404, R"({"error":"no"})"}}, 1, ScreenshotUploadError::http(404)},
      {"403 is judged by its status", {{403, R"({"refusal":"x"})"}}, 1, ScreenshotUploadError::http(403)},
      {"503 twice", {{503, "{}", "application/json", 0, 2}}, 2, ScreenshotUploadError::http(503)},
      {"429 then success", {{429, "{}"}}, 2, {}},
      {"empty id twice",
       {{201, R"({"id":""})", "application/json", 0, 2}},
       2,
       ScreenshotUploadError::of(Kind::noScreenshotID)},
      {"an array, then a number id",
       {{201, R"([{"id":"a"}])"}, {201, R"({"id":7})"}},
       2,
       ScreenshotUploadError::of(Kind::noScreenshotID)},
      {"not UTF-8, then no body",
       {{201, "{\"id\":\"\xff\xfe\"}"}, {201, ""}},
       2,
       ScreenshotUploadError::of(Kind::noScreenshotID)},
      {"an id beside a number past a double", {{201, R"({"id":"abc123","bytes":1e400})"}}, 1, {}},
      {"a reply over 1 MiB, then success",
       {{201, R"({"id":"big","pad":")" + std::string(1100000, 'p') + "\"}"}},
       2,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.clearScripts();
    service.clearRequests();
    for (const auto& s : c.scripts) service.script("POST", "/screenshot", s);
    const auto result = await(Feedback::uploadScreenshotResult(big, "image/jpeg"));
    EXPECT_EQ(service.count("POST", "/screenshot"), c.requests);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error) << result.error().summary().toStdString();
    } else {
      ASSERT_TRUE(result.ok()) << result.error().summary().toStdString();
      EXPECT_TRUE(result.url().startsWith(QString::fromStdString(service.origin()) + "/screenshot/"));
    }
  }
}

TEST_F(UploadTest, TheRetryAfter413IsSmallAndAtOnceOthersWait700ms) {
  using namespace fixtures;
  const QByteArray big = encoded(picture(2000, 1500, 0.4), "jpeg", 80);
  EXPECT_EQ(Feedback::Timeouts{}.retryGapMs, 700);
  // A pause far past the patience: the retry after a 413 arriving at all shows it took none.
  Feedback::timeouts().retryGapMs = 10 * kPatienceMs;
  service.script("POST", "/screenshot", {413, "{}"});
  ASSERT_TRUE(await(Feedback::uploadScreenshotResult(big, "image/jpeg")).ok());
  auto got = service.requests("POST", "/screenshot");
  ASSERT_EQ(got.size(), 2u);
  const auto second = decode(QByteArray::fromStdString(got[1].body));
  EXPECT_LE(std::max(second.size.width(), second.size.height()), 800);
  EXPECT_LE(got[1].body.size(), 500000u);

  Feedback::timeouts().retryGapMs = Feedback::Timeouts{}.retryGapMs;
  service.clearRequests();
  service.script("POST", "/screenshot", {503, "{}", "application/json", 0, 2});
  const auto failed = await(Feedback::uploadScreenshotResult(big, "image/jpeg"));
  EXPECT_EQ(failed.error().summary(), "HTTP 503");
  got = service.requests("POST", "/screenshot");
  ASSERT_EQ(got.size(), 2u);
  // Arrivals are stamped when the server has read a whole body, which a loaded machine can delay
  // for the first more than the second: the wait shows as well over the quick retry's 600 ms.
  EXPECT_GE(got[1].arrivalMs - got[0].arrivalMs, 640);
  EXPECT_EQ(got[0].body, got[1].body);
}

TEST_F(UploadTest, HeadersTypesAndTheStoredPicture) {
  using namespace fixtures;
  const QByteArray fitting = encoded(picture(1400, 900, 0.5), "jpeg", 92);
  const auto result = await(Feedback::uploadScreenshotResult(fitting, "image/pjpeg"));
  ASSERT_TRUE(result.ok());
  auto got = service.requests("POST", "/screenshot");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["content-type"], "image/pjpeg");
  EXPECT_EQ(got[0].headers["x-app"], "tidewick");
  EXPECT_EQ(got[0].headers["x-purpose"], "debug");
  EXPECT_EQ(got[0].headers["x-app-version"], "2.4.1 (318)");
  EXPECT_EQ(got[0].headers.count("x-fb-key"), 0u);
  EXPECT_EQ(QByteArray::fromStdString(got[0].body), fitting);
  // The address serves the picture back.
  const std::string id = result.url().section('/', -1).toStdString();
  const auto stored = service.picture(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(QByteArray::fromStdString(stored->first), fitting);

  service.clearRequests();
  ASSERT_TRUE(await(Feedback::uploadScreenshotResult(encoded(picture(800, 600, 0.6), "png"), "image/png")).ok());
  EXPECT_EQ(service.requests("POST", "/screenshot").at(0).headers["content-type"], "image/jpeg");

  service.clearRequests();
  ASSERT_TRUE(await(Feedback::uploadScreenshotResult("not a picture", "application/x-thing")).ok());
  got = service.requests("POST", "/screenshot");
  EXPECT_EQ(got.at(0).headers["content-type"], "application/x-thing");
  EXPECT_EQ(got.at(0).body, "not a picture");
}

TEST_F(UploadTest, NoKeyNoServerAndAStallingServer) {
  Feedback::appKey.clear();
  auto result = await(Feedback::uploadScreenshotResult("x", "image/jpeg"));
  EXPECT_EQ(result.error().kind, Kind::appKeyMissing);
  EXPECT_EQ(result.error().summary(), "Feedback.appKey is not set");
  EXPECT_EQ(service.count("POST", "/screenshot"), 0);
  Feedback::appKey = "tidewick";

  // Each try ends at the idle time-out, whether or not the stand-in got to read it by then: the
  // tries are counted as the client ends them.
  Feedback::timeouts().screenshotMs = 300;
  fbstandin::Script stall{0, "", "", 0, 2};
  stall.held = true;
  service.script("POST", "/screenshot", stall);
  QObject context;
  QList<QNetworkReply::NetworkError> tries;
  QObject::connect(&Feedback::session(), &QNetworkAccessManager::finished, &context, [&](QNetworkReply* r) {
    if (r->url().path() == "/screenshot") tries << r->error();
  });
  result = await(Feedback::uploadScreenshotResult("x", "image/jpeg"));
  EXPECT_EQ(result.error().kind, Kind::network);
  EXPECT_TRUE(result.error().summary().startsWith("network error (")) << result.error().summary().toStdString();
  EXPECT_EQ(tries, (QList<QNetworkReply::NetworkError>{QNetworkReply::OperationCanceledError,
                                                       QNetworkReply::OperationCanceledError}));
  service.release();

  const std::string origin = service.origin();
  service.stop();
  ASSERT_TRUE(Feedback::setOrigin(QUrl(QString::fromStdString(origin))));
  result = await(Feedback::uploadScreenshotResult("x", "image/jpeg"));
  EXPECT_EQ(result.error().kind, Kind::network);
}

// A hub writing an endless reply from a thread of its own, to an upload and to a read: the body
// counts as unreadable and what the reader held of it stays near the limit (Qt reads the socket on
// a thread of its own, which a check made only between events never caught up with, and a reply
// whose buffer is not bounded holds all the server sent). The reader's own count is judged: the
// process's resident peak moves with whatever else a loaded machine lets run meanwhile, and is
// printed only.
TEST(FeedbackHTTP, AnEndlessReplyIsCutOffWithMemoryNearTheLimit) {
  constexpr int64_t MiB = 1024 * 1024;
  // Past the limit, what the reply may hold unread as the reader comes to it: its bounded buffer
  // and the socket reads Qt's network thread hands over while the reader waits for its turn.
  constexpr int64_t kBuffered = MiB;
  struct Case {
    const char* name;
    QByteArray verb;
    size_t chunkBytes;
  };
  const Case cases[] = {{"an upload answered in 1 MB chunks", "POST", 1 << 20},
                        {"a read answered in 64 KB chunks", "GET", 64 << 10}};
  for (const Case& c : cases) {
    for (const bool busy : {true, false}) {
      const std::string what = std::string(c.name) + (busy ? ", the application busy" : "");
      SCOPED_TRACE(what);
      const auto server =
          endlessReply({200, R"({"url":")", "x", c.chunkBytes, 1 << 30, "application/json; charset=utf-8"},
                       busy ? QCoreApplication::instance() : nullptr, 64 * MiB);
      ASSERT_TRUE(server->start());
      QNetworkRequest request(QUrl(QString::fromStdString(server->origin() + "/upload")));
      request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/jpeg"));
      PeakMemory peak;
      ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
      const FeedbackHTTP::Reply reply =
          await(FeedbackHTTP::send(request, c.verb, QByteArray(1000, 'j'), Feedback::kReplyLimit));
      QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.body);
      EXPECT_GT(reply.heldAtMost, 0) << "the reader read nothing";
      EXPECT_LE(reply.heldAtMost, Feedback::kReplyLimit + kBuffered)
          << "held " << reply.heldAtMost << " bytes; sent " << server->sent() / MiB << " MB";
      std::printf("[ memory   ] %s: the reader held %lld KB at most\n", what.c_str(),
                  static_cast<long long>(reply.heldAtMost / 1024));
      printPeak(what, peak, *server);
    }
  }
}
