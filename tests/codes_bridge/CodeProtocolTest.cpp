/*
 * Pins the wire format of the codes protocol in both directions. Outgoing sign-in codes and hello
 * messages are built as JSON objects and encoded to bytes, which are compared exactly, so a change
 * in key order, escaping or line ending fails here. Incoming text goes through two separate steps:
 * a line buffer that cuts raw pieces at newlines, and a parser that takes the id out of a "used"
 * line or yields nothing. The tests share no state.
 */
#include <gtest/gtest.h>

#include "codes/CodeProtocol.h"
#include "codes/checks/CodeBridgeChecks.h"

namespace proto = codes::protocol;
using codes::SigninCode;

TEST(CodeProtocol, LinesAreCompactSortedAndEscaped) {
  // Fractions of a second are dropped from both times.
  const QDateTime received = QDateTime::fromMSecsSinceEpoch(1773480413'750, Qt::UTC);  // 2026-03-14T09:26:53.750Z
  const SigninCode text{"0123456789abcdef", "482913", "Google/Accounts \"x\"", received, std::nullopt};
  // The expiry is derived from the receipt time: 09:26:53 plus ten minutes gives 09:36:53. With no
  // source set, the "source" key is left out altogether.
  EXPECT_EQ(proto::encode(proto::line(text)),
            QByteArray(R"({"code":"482913","expires_at":"2026-03-14T09:36:53Z","from":"Google\/Accounts \"x\"",)"
                       R"("id":"0123456789abcdef","received_at":"2026-03-14T09:26:53Z","type":"code"})"
                       "\n"));
  SigninCode mail = text;
  mail.id = "email:0123456789abcdef";
  mail.from = "Zoë";
  mail.source = "email";
  EXPECT_EQ(
      proto::encode(proto::line(mail)),
      QByteArray(R"({"code":"482913","expires_at":"2026-03-14T09:36:53Z","from":"Zoë",)"
                 R"("id":"email:0123456789abcdef","received_at":"2026-03-14T09:26:53Z","source":"email","type":"code"})"
                 "\n"));
  EXPECT_EQ(proto::encode(proto::hello(proto::MessagesState::granted)),
            QByteArray("{\"messages\":\"granted\",\"source\":\"tidewick\",\"type\":\"hello\",\"v\":1}\n"));
  EXPECT_EQ(
      proto::encode(proto::hello(proto::MessagesState::needsFullDiskAccess)),
      QByteArray("{\"messages\":\"needs-full-disk-access\",\"source\":\"tidewick\",\"type\":\"hello\",\"v\":1}\n"));
  EXPECT_EQ(proto::wireValue(proto::MessagesState::off), "off");
  // Control characters inside a value are escaped, so the only raw newline is the one that ends
  // the line; otherwise a value could split its own message in two.
  EXPECT_EQ(proto::encode(QJsonObject{{"t", "a\nb\x01"}}), QByteArray("{\"t\":\"a\\nb\\u0001\"}\n"));
}

TEST(CodeProtocol, SocketLineRowsPass) {
  for (const auto& r : codes::checks::socketLine()) EXPECT_TRUE(r.ok) << r.name.toStdString();
}

TEST(CodeProtocol, OnlyWellFormedUsedLinesCount) {
  const QString id64(64, 'a');
  struct Case {
    QByteArray line;
    // nullopt means the line does not count. An empty id is still an id, so it differs from a
    // missing one.
    std::optional<QString> id;
  };
  const Case cases[] = {
      {R"({"type":"used","id":"probe2"})", QString("probe2")},
      {R"({ "id" : "x", "type" : "used", "extra": [1,2] })", QString("x")},
      {"{\"type\":\"used\",\"id\":\"" + id64.toUtf8() + "\"}", id64},
      {"{\"type\":\"used\",\"id\":\"" + id64.toUtf8() + "a\"}", std::nullopt},
      {R"({"type":"used","id":""})", QString("")},
      {R"({"type":"used"})", std::nullopt},
      {R"({"type":"used","id":42})", std::nullopt},
      {R"({"type":"used","id":null})", std::nullopt},
      {R"({"type":"Used","id":"x"})", std::nullopt},
      {R"({"type":["used"],"id":"x"})", std::nullopt},
      {R"([{"type":"used","id":"x"}])", std::nullopt},
      {R"("used")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"used","id":"x"} trailing)", std::nullopt},
      {QByteArray("\xff\xfe{", 3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(proto::usedId(c.line), c.id) << c.line.toStdString();
  // 64 characters, though more UTF-16 units: counted as a user would count them.
  const QString accented = QString(64, QChar(0x00E9));
  // Each é is two bytes in UTF-8, so this id takes 128 bytes on the wire; a limit counted in bytes
  // would refuse it.
  EXPECT_EQ(proto::usedId("{\"type\":\"used\",\"id\":\"" + accented.toUtf8() + "\"}"), accented);
  // A character may take many units: 64 families of four (11 units each) are still 64.
  const QString family = QString::fromUtf8(
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
      "\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6");
  const QString families = family.repeated(64);
  EXPECT_EQ(proto::usedId("{\"type\":\"used\",\"id\":\"" + families.toUtf8() + "\"}"), families);
  // One family more makes 65 characters, one past the limit.
  EXPECT_FALSE(proto::usedId("{\"type\":\"used\",\"id\":\"" + (families + family).toUtf8() + "\"}"));
}

TEST(CodeProtocol, LineBufferJoinsPiecesAndBoundsTheUnfinishedLine) {
  proto::LineBuffer b;
  EXPECT_TRUE(b.take("{\"type\":\"us", 11).empty());
  // The first newline completes the line begun in the earlier call, the second yields an empty
  // line, and the four bytes of "next" stay pending.
  auto lines = b.take("ed\"}\n\nnext", 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"type\":\"used\"}");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(b.pending(), 4);

  proto::LineBuffer big;
  const QByteArray k16(16000, 'x');
  EXPECT_TRUE(big.take(k16.constData(), k16.size()).empty());
  EXPECT_FALSE(big.overflowed());
  EXPECT_EQ(big.take("\n", 1).size(), 1u);
  const QByteArray k20(20000, 'x');
  big.take(k20.constData(), k20.size());
  EXPECT_TRUE(big.overflowed());

  // The limit itself is still allowed; one byte more without a newline overflows.
  proto::LineBuffer edge;
  const QByteArray limit(proto::maxUnfinishedLine, 'x');
  edge.take(limit.constData(), limit.size());
  EXPECT_FALSE(edge.overflowed());
  edge.take("x", 1);
  EXPECT_TRUE(edge.overflowed());
}
