// The event-stream reader against rpcResult: every split of a body gives the same answer.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "mail/MailLink.h"

using MailLink::EventReader;
using MailLink::rpcResult;

namespace {

// Turns an answer into text that can be compared and printed. A missing answer becomes "none",
// which cannot be mistaken for an object because those start with a brace.
QByteArray json(const std::optional<QJsonObject>& o) {
  return o ? QJsonDocument(*o).toJson(QJsonDocument::Compact) : QByteArray("none");
}

// No expected answers are listed: rpcResult supplies them, so a new body needs only its text. The
// bodies are built from C strings, so a zero byte inside one would cut it short.
const QByteArray kBodies[] = {
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}",
    "{\"anything\":true}",
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n",
    "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":2,\"result\":{}}\r\n\r\n",
    ": keep-alive\n\nid: 7\nevent: message\ndata:{\"id\":3,\"result\":null}\n\ndata: "
    "{\"id\":4,\"error\":{\"code\":1}}\n\n",
    "data: {\"method\":\"notifications/progress\"}\n\ndata: {\"id\":5,\"result\":{}}\n\ndata: "
    "{\"id\":6,\"result\":{}}\n\n",
    "data: {\"id\":8,\n\rdata: \"result\":{}}\n\n",  // a lone CR is part of a line
    "data: {\"id\":9,\"result\":{}}",                // no blank line at the end
    "data: {\"id\":10,\"result\":{}}\r",             // nor a line feed
    "data: {\"id\":11,\"result\":{}}\r\n\rdata: x\n\n",
    "data: not json\n\ndata: [1,2]\n\n",
    "data: {\"id\":12,\"result\":{}}\n\n\xff\xfe garbage after\n\n",
    "\xff\xfe",
    "",
    "<html>Bad gateway</html>",
    "data: {\"id\":13,\n\ndata: \"result\":{}}\n\n",  // split across events: neither parses
};

}  // namespace

TEST(EventReader, EverySplitOfABodyGivesRpcResultsAnswer) {
  for (const QByteArray& body : kBodies) {
    const QByteArray want = json(rpcResult(body));
    // The cut runs from 0 to the size inclusive, so the first and last rounds feed one empty
    // piece. A 17-byte body gives 18 rounds, each with a fresh reader.
    for (qsizetype cut = 0; cut <= body.size(); ++cut) {
      EventReader r;
      auto got = r.feed(body.left(cut));
      if (!got) got = r.feed(body.mid(cut));
      if (!got) got = r.finish();
      EXPECT_EQ(json(got), want) << "cut " << cut << " of " << body.toStdString();
    }
    EventReader bytes;
    std::optional<QJsonObject> got;
    for (char c : body)
      if (!got) got = bytes.feed(QByteArray(1, c));
    if (!got) got = bytes.finish();
    EXPECT_EQ(json(got), want) << "byte by byte: " << body.toStdString();
  }
}

TEST(EventReader, AnswersAtTheFirstEventWithAResultWhileTheStreamStaysOpen) {
  EventReader r;
  // The first event is complete but has no result, and the second breaks off inside the word
  // "result", so nothing can be answered yet.
  EXPECT_FALSE(r.feed("event: message\ndata: {\"method\":\"x\"}\n\ndata: {\"id\":2,\"res"));
  const auto got = r.feed("ult\":{\"content\":[]}}\r\n\r\n: still open\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value("id").toInt(), 2);
  EXPECT_EQ(json(r.feed("data: {\"id\":3,\"result\":{}}\n\n")), json(got)) << "the first answer stays";
}

TEST(EventReader, AnEndlessEventNeverAnswersButIsCountedForTheCap) {
  EventReader r;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(r.feed("data: {\"id\":1,\n"));
  // 1000 lines of 15 bytes make 15000. The payloads alone, 8 bytes each, would come to 8000 and
  // fail, so size() has to count more than those.
  EXPECT_GT(r.size(), 10000);
  EXPECT_FALSE(r.finish());
}
