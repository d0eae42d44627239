// The connector's pure readers and builders on tables of cases.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include "mail/MailLink.h"
#include "mail/checks/MailChecks.h"
#include "platform/Defaults.h"
#include "platform/Settings.h"
#include "support/TempHome.h"

using namespace MailLink;

namespace {

// The trailing Z in each text makes Qt read it as UTC, so the tests compare instants and don't
// depend on the time zone of the machine.
QDateTime utc(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate); }

}  // namespace

TEST(MailChecks, EveryCheckOfTheGroupHolds) {
  const selftest::Rows rows = MailChecks::codesFromEmail();
  // The count is pinned because the loop below would also pass on a group that had lost rows.
  // Whoever adds or removes a check has to change this number too.
  EXPECT_EQ(rows.size(), 28u);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
  EXPECT_EQ(MailChecks::referenceTime(), utc("2026-10-24T00:02:00Z"));
}

TEST(MailLink, RetryPhrase) {
  // Seconds are rounded up to whole minutes: 61 gives 2, and 200 gives 4 because 200 / 60 is 3.33.
  // Zero, negatives and whatever doesn't parse as a whole number get the vague phrase. The long
  // values sit at the limit of a signed 64-bit integer. 9223372036854775800 is an exact multiple
  // of 60 and ends in 930, while the largest value is 7 seconds more and rounds up to 931, so
  // rounding by first adding 59 would overflow. One past the limit no longer parses.
  const std::pair<std::optional<QString>, const char*> cases[] = {
      {std::nullopt, "in a few minutes"},
      {"", "in a few minutes"},
      {"+60", "in about a minute"},
      {"1", "in about a minute"},
      {" 61 ", "in 2 minutes"},
      {"\t120\t", "in 2 minutes"},
      {"200", "in 4 minutes"},
      {"-5", "in a few minutes"},
      {"0", "in a few minutes"},
      {"+", "in a few minutes"},
      {"1e3", "in a few minutes"},
      {"12 s", "in a few minutes"},
      {"9223372036854775807", "in 153722867280912931 minutes"},
      {"9223372036854775800", "in 153722867280912930 minutes"},
      {"9223372036854775808", "in a few minutes"},
      {"-9223372036854775808", "in a few minutes"},
      {"-9223372036854775809", "in a few minutes"},
  };
  for (const auto& [header, phrase] : cases)
    EXPECT_EQ(retryPhrase(header).toStdString(), phrase) << (header ? header->toStdString() : "none");
}

TEST(MailLink, FormEncodesEveryValueCharacterButTheUnreservedOnes) {
  // A space has to become %20 and not '+', and a literal '+' becomes %2B. The é is escaped as its
  // two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(form({{"a", "x y&z"}, {"b", "AZaz09-._~"}, {"c", "é/+="}}),
            QByteArray("a=x%20y%26z&b=AZaz09-._~&c=%C3%A9%2F%2B%3D"));
  // A lone surrogate has no UTF-8 form. Its value is sent empty, but the key stays and the pair
  // after it is unharmed.
  EXPECT_EQ(form({{"bad", QString(QChar(0xD800))}, {"ok", "1"}}), QByteArray("bad=&ok=1"));
  EXPECT_EQ(form({}), QByteArray());
}

TEST(MailLink, AuthorizeKeepsAHostileClientIDOneValue) {
  const Endpoints e{Endpoints::origin("https://accounts.example", false),
                    Endpoints::origin("https://mail.example", false)};
  // Each special character here would do harm if it went out raw: '&' and '=' would add a second
  // client_id, and '#' would cut off the parameters that follow.
  const QString hostile = "x&client_id=evil+1#frag=y z";
  const auto url = authorize(e, hostile, "CHAL", "ST");
  ASSERT_TRUE(url);
  const QString text = url->toString(QUrl::FullyEncoded);
  EXPECT_TRUE(text.startsWith("https://accounts.example/api/auth/mcp/authorize?response_type=code&client_id="));
  // A raw '#' would start the fragment, and the redirect, challenge and state after it would never
  // reach the server.
  EXPECT_FALSE(text.contains('#'));
  const QUrlQuery q(*url);
  const auto items = q.queryItems(QUrl::FullyDecoded);
  // An '&' that leaked out of the client ID would make a ninth item. The assertion stops the test
  // here because the loop and the lines below index the list directly.
  ASSERT_EQ(items.size(), 8);
  const QStringList names = {"response_type",         "client_id", "redirect_uri", "code_challenge",
                             "code_challenge_method", "scope",     "resource",     "state"};
  // The order of the parameters is part of what is checked, not only their presence.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(items[i].first, names[i]);
  EXPECT_EQ(items[1].second, hostile);
  EXPECT_EQ(items[2].second, "tidewick://mail-oauth");
  EXPECT_EQ(items[5].second, "openid email offline_access");
  EXPECT_EQ(items[6].second, "https://mail.example/mcp");
  EXPECT_TRUE(text.contains("redirect_uri=tidewick://mail-oauth&")) << "':' and '/' stay as they are";
  EXPECT_TRUE(text.contains("scope=openid%20email%20offline_access"));
  // Default endpoints hold no valid origin, so the result is no URL at all rather than a relative
  // one.
  EXPECT_FALSE(authorize(Endpoints{}, "c", "x", "s"));
}

TEST(MailLink, CallbackCases) {
  // The padding comes after state and code, so this shows that a callback of over 64 KiB is still
  // read and not refused for its length.
  const QString big = "tidewick://mail-oauth?state=s1&code=abc&pad=" + QString(64 * 1024, 'x');
  // The first state decides: s1 followed by s2 is accepted, s2 followed by s1 is not. Scheme and
  // host must match letter for letter. QUrl lower-cases both when it parses, so the two upper-case
  // rows hold only while the raw text is what gets compared. An escaped '&' inside the code is
  // decoded after the query is split, which is why a%26b comes out as a&b.
  const std::pair<QString, std::optional<QString>> cases[] = {
      {"tidewick://mail-oauth?code=abc&state=s1", "abc"},
      {"tidewick://mail-oauth/?state=s1&code=abc", "abc"},
      {"tidewick://mail-oauth?code=abc&state=s2", std::nullopt},
      {"tidewick://mail-oauth?code=abc&state=s1&state=s2", "abc"},
      {"tidewick://mail-oauth?code=abc&state=s2&state=s1", std::nullopt},
      {"tidewick://mail-oauth?code=&state=s1", std::nullopt},
      {"tidewick://mail-oauth?state=s1", std::nullopt},
      {"tidewick://mail-oauth?code=abc", std::nullopt},
      {"tidewick://mail-oauth?error=access_denied&state=s1", std::nullopt},
      {"tidewick://auth?code=abc&state=s1", std::nullopt},
      {"tidewick://MAIL-OAUTH?code=abc&state=s1", std::nullopt},
      {"Tidewick://mail-oauth?code=abc&state=s1", std::nullopt},
      {"tidewick://mail-oauthx?code=abc&state=s1", std::nullopt},
      {"tidewick://mail-oauth.evil?code=abc&state=s1", std::nullopt},
      {"https://mail-oauth?code=abc&state=s1", std::nullopt},
      {"tidewick://mail-oauth?code=a%26b&state=s1", "a&b"},
      {big, "abc"},
  };
  // Only the first 80 characters are printed on failure, because one case is longer than 64 KiB.
  for (const auto& [raw, code] : cases) EXPECT_EQ(callbackCode(raw, "s1"), code) << raw.left(80).toStdString();
  // The overload for an optional URL takes the absence of a callback as no code.
  EXPECT_FALSE(callbackCode(std::optional<QUrl>(), "s1"));
  EXPECT_EQ(callbackCode(std::optional<QUrl>(QUrl("tidewick://mail-oauth?code=abc&state=s1")), "s1"), "abc");
}

TEST(MailLink, OAuthErrorsAndRegistration) {
  EXPECT_EQ(oauthError("{\"error\":\"invalid_client\",\"error_description\":\"x\"}"), "invalid_client");
  // The error is taken only from a string member of a JSON object. A number, an array or an HTML
  // page gives none, so callers can pass on a reply body without checking its form first.
  EXPECT_FALSE(oauthError("{\"error\":42}"));
  EXPECT_FALSE(oauthError("[\"error\"]"));
  EXPECT_FALSE(oauthError("<html>401</html>"));
  const QJsonObject r = registration();
  // The number of fields is pinned, so an addition to what is sent to the registration endpoint
  // has to be made here as well.
  EXPECT_EQ(r.size(), 6);
  EXPECT_EQ(r["client_name"].toString(), "Tidewick for Linux (email codes)");
  // With "none" the client is registered as a public one, which sends no client secret to the
  // token endpoint.
  EXPECT_EQ(r["token_endpoint_auth_method"].toString(), "none");
  // This has to stay the same address as the redirect_uri that authorize() sends, since an OAuth
  // server compares the two.
  EXPECT_EQ(r["redirect_uris"].toArray(), QJsonArray{"tidewick://mail-oauth"});
}

TEST(MailLink, OriginsAreHttpsOrAConfiguredLoopback) {
  // The origin is normalized: the host is lower-cased, the closing slash goes and an explicit port
  // stays.
  EXPECT_EQ(Endpoints::origin("https://Mail.Example:8443/", false).toString(), "https://mail.example:8443");
  EXPECT_FALSE(Endpoints::origin("http://mail.example", false).isValid());
  // The second argument marks an override. Plain http to a loopback address is accepted only with
  // it, as the next line shows.
  EXPECT_FALSE(Endpoints::origin("http://127.0.0.1:5000", false).isValid());
  EXPECT_TRUE(Endpoints::origin("http://127.0.0.1:5000", true).isValid());
  EXPECT_TRUE(Endpoints::origin("https://localhost:5000", true).isValid());
  EXPECT_FALSE(Endpoints::origin("https://mail.example", true).isValid()) << "an override is for this machine only";
  // An origin is scheme, host and port alone, so user info and a path are each refused rather than
  // stripped.
  EXPECT_FALSE(Endpoints::origin("https://user@mail.example", false).isValid());
  EXPECT_FALSE(Endpoints::origin("https://mail.example/path", false).isValid());
  EXPECT_FALSE(Endpoints::origin("file:///etc/passwd", true).isValid());
  const Endpoints e{Endpoints::origin("https://a.example", false), Endpoints::origin("https://g.example", false)};
  EXPECT_EQ(e.tokenURL().toString(), "https://a.example/api/auth/mcp/token");
  EXPECT_EQ(e.registerURL().toString(), "https://a.example/api/auth/mcp/register");
  EXPECT_EQ(e.gatewayEndpoint().toString(), "https://g.example/mcp");
  EXPECT_TRUE(Endpoints::configured().valid());
  EXPECT_EQ(Endpoints::configured().account.scheme(), "https");
}

TEST(MailLink, DisplayNames) {
  const std::pair<QString, QString> cases[] = {
      {"StubHub <noreply@stubhub.com>", "StubHub"},
      {"\"Bank, Inc.\" <alerts@bank.com>", "Bank, Inc."},
      {"  <alerts@mybank.com>", "Mybank"},
      {"alerts@mybank.com", "Mybank"},
      {"alerts@mybank.co.uk", "Mybank"},
      {"codes@shop.or.kr", "Shop"},
      {"no-reply@mail.mybank.com", "Mybank"},
      {"x@localhost", "Localhost"},
      {"x@", ""},
      {"Plain Name", "Plain Name"},
      {QString(50, 'n') + " <a@b.com>", QString(40, 'n')},
  };
  for (const auto& [sender, name] : cases) EXPECT_EQ(displayName(sender), name) << sender.toStdString();
}

TEST(MailLink, EntitiesDecodeAmpersandLast) {
  // If &amp; were decoded first, "&amp;lt;b" would turn into "&lt;b" and then into "<b", a tag the
  // sender had only written as text. Decoded last, it stops at "&lt;b".
  EXPECT_EQ(entities("&amp;lt;b&amp;gt; &amp; &#39;x&#39;"), "&lt;b&gt; & 'x'");
  // A non-breaking space comes out as a plain one, so later matching sees ordinary white space.
  EXPECT_EQ(entities("&quot;a&quot;&nbsp;&lt;b&gt;"), "\"a\" <b>");
  // U+200C and U+034F are invisible and can split a word. They are dropped, so "code" is whole
  // again.
  EXPECT_EQ(entities(QString::fromUtf8("co\u200Cde\u034F 12")), "code 12");
  EXPECT_EQ(entities("&eacute;"), "&eacute;") << "no other entity is decoded";
}

TEST(MailLink, NewYorkDatesAcrossDaylightSavingAndTheYearsEnd) {
  struct Case {
    const char* text;
    const char* now;
    std::optional<const char*> at;
  };
  // The texts carry neither year nor zone: the zone is New York's and the year follows from now.
  // In October New York is 4 hours behind UTC, so 8:03pm on the 23rd is 00:03 on the 24th; in
  // January it is 5 hours. The year of now can't simply be copied: at 05:30 UTC on January 1,
  // 2027, "Dec 31" belongs to 2026, while at 04:00 UTC it is still December 31 in New York and
  // "Jan 1" lies in 2027. February 29 gives no date outside a leap year.
  const Case cases[] = {
      {"Oct 23, 8:03pm", "2026-10-24T12:00:00Z", "2026-10-24T00:03:00Z"},    // EDT
      {"Jan 4, 12:00pm", "2026-01-05T00:00:00Z", "2026-01-04T17:00:00Z"},    // EST
      {"Jul 4, 12:00am", "2026-07-04T12:00:00Z", "2026-07-04T04:00:00Z"},    // midnight is 12am
      {" Mar 8, 3:30am\t", "2026-03-08T12:00:00Z", "2026-03-08T07:30:00Z"},  // the first EDT hour
      {"Mar 7, 11:30pm", "2026-03-08T12:00:00Z", "2026-03-08T04:30:00Z"},
      {"Dec 31, 11:50pm", "2027-01-01T05:30:00Z", "2027-01-01T04:50:00Z"},  // read on New Year's Day
      {"Jan 1, 12:10am", "2027-01-01T04:00:00Z", "2027-01-01T05:10:00Z"},   // read on New Year's Eve
      {"Feb 29, 1:00pm", "2028-03-01T12:00:00Z", "2028-02-29T18:00:00Z"},
      {"Feb 29, 1:00pm", "2026-03-01T12:00:00Z", std::nullopt},
      {"Oct 32, 8:03pm", "2026-10-24T12:00:00Z", std::nullopt},
      {"Oct 23, 13:03pm", "2026-10-24T12:00:00Z", std::nullopt},
      {"Oct 23, 8:03pm extra", "2026-10-24T12:00:00Z", std::nullopt},
      {"Oct 23 2026, 8:03pm", "2026-10-24T12:00:00Z", std::nullopt},
      {"someday", "2026-10-24T12:00:00Z", std::nullopt},
      {"", "2026-10-24T12:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = date(c.text, utc(c.now));
    if (c.at) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, utc(*c.at)) << c.text << " -> " << got->toString(Qt::ISODate).toStdString();
    } else {
      // The message is built only when the expectation fails, and then got holds a value, so it
      // can be dereferenced here.
      EXPECT_FALSE(got) << c.text << " -> " << got->toString(Qt::ISODate).toStdString();
    }
  }
}

TEST(MailLink, WindowBoundsAreInclusive) {
  const QDateTime now = utc("2026-10-24T00:00:00Z");
  // JSON numbers are doubles. Milliseconds since the epoch stay far below 2^53, so the
  // one-millisecond steps of the cases are exact.
  auto row = [&](double ms) {
    return QJsonObject{{"mailbox", "m"},
                       {"id", "1"},
                       {"received_ms", ms},
                       {"from", "Acme <a@acme.com>"},
                       {"subject", "Your Acme code is 551902"},
                       {"snippet", ""}};
  };
  const double t = double(now.toMSecsSinceEpoch());
  // The window runs from 12 minutes (720000 ms) before now to 2 minutes (120000 ms) after it, both
  // ends included. 1e300 doesn't fit a 64-bit integer, so such a time must be turned away and not
  // wrap into the window.
  const std::pair<double, bool> cases[] = {
      {t - 720000, true}, {t - 720001, false}, {t + 120000, true}, {t + 120001, false},
      {t, true},          {1e300, false},      {-1e300, false},    {0, false},
  };
  for (const auto& [ms, in] : cases) EXPECT_EQ(hits(QJsonArray{row(ms)}, now).size(), in ? 1 : 0) << ms;
  EXPECT_TRUE(inWindow(now.addSecs(-720), now));
  EXPECT_FALSE(inWindow(now.addMSecs(-720001), now));
  EXPECT_TRUE(inWindow(now.addSecs(120), now));
  EXPECT_FALSE(inWindow(now.addMSecs(120001), now));
}

TEST(MailLink, RowsWithWrongTypesAreDroppedAndBigRepliesCapped) {
  const QDateTime now = utc("2026-10-24T00:00:00Z");
  const double t = double(now.toMSecsSinceEpoch());
  // The snippet has the wrong type on purpose. That alone doesn't drop a row, since the code is in
  // the subject; mailbox, id and time are the fields it can't do without.
  const QJsonObject good{{"mailbox", "m"},
                         {"id", "1"},
                         {"received_ms", t},
                         {"from", "Acme <a@acme.com>"},
                         {"subject", "Your Acme code is 551902"},
                         {"snippet", 7}};
  QJsonObject noBox = good, emptyID = good, textTime = good;
  noBox.remove("mailbox");
  emptyID["id"] = "";
  textTime["received_ms"] = QString::number(t);
  // Of the six entries only the good row is left. A time written as text is not converted, and
  // entries that aren't objects are skipped.
  EXPECT_EQ(hits(QJsonArray{good, noBox, emptyID, textTime, 5, QJsonValue()}, now).size(), 1);

  QJsonArray many;
  for (int i = 0; i < 10000; ++i) {
    QJsonObject r = good;
    // The ids all differ, so repeated messages can't be what makes the result shorter than the
    // input.
    r["id"] = QString::number(i);
    many.append(r);
  }
  EXPECT_EQ(hits(many, now).size(), kMaxRowsPerReply);
  // The cap has to hold on the whole path through toolReply() too, not only when hits() is called
  // directly.
  const ToolReply big =
      toolReply(QJsonObject{{"result", QJsonObject{{"structuredContent", QJsonObject{{"messages", many}}}}}}, now);
  EXPECT_EQ(big.kind, ToolReply::Kind::structured);
  EXPECT_EQ(big.hits.size(), kMaxRowsPerReply);

  QString listing;
  // 8:00pm on October 23 in New York is 00:00 UTC on the 24th, exactly now, so these rows are
  // inside the window and only the cap limits them.
  for (int i = 0; i < 10000; ++i)
    listing += QStringLiteral("- Oct 23, 8:00pm | Acme <a@acme.com> | Your Acme code is 551902\n  [m id %1]\n").arg(i);
  EXPECT_LE(parse(listing, now).size(), kMaxRowsPerReply);
}

// Subject and preview are each read up to their first 8000 characters, as a full text is: a
// code further in is not found in the preview, however long the preview a reply carries, and
// a sign-in message is then read in full instead.
TEST(MailLink, PreviewsAreReadUpToTheirCap) {
  const QDateTime now = utc("2026-10-24T00:00:00Z");
  // The filler has no digits, so it can't be taken for a code itself, and it is cut to exactly n
  // characters so that the cases can sit right at the cap.
  auto padding = [](qsizetype n) {
    QString s;
    while (s.size() < n) s += QStringLiteral("Lorem ipsum dolor sit amet. ");
    return s.left(n);
  };
  const QString code = QStringLiteral(" Your Acme code is 551902");
  struct Case {
    const char* name;
    QString subject, snippet;
    bool hit;
  };
  // The code text has 25 characters. After 7975 of padding its last digit is the 8000th character
  // and is still read; after 8000 of padding it starts just past the cap.
  const Case cases[] = {
      {"code inside the preview's cap", "Sign in to Acme", padding(8000 - code.size()) + code, true},
      {"code past the preview's cap", "Sign in to Acme", padding(8000) + code, false},
      {"code past the subject's cap", "Sign in to Acme " + padding(8000) + code, "", false},
      {"a preview of a MiB", "Sign in to Acme", padding(1 << 20) + code, false},
  };
  for (const Case& c : cases) {
    const QJsonObject row{{"mailbox", "m"},
                          {"id", "1"},
                          {"received_ms", double(now.toMSecsSinceEpoch())},
                          {"from", "Acme <a@acme.com>"},
                          {"subject", c.subject},
                          {"snippet", c.snippet}};
    const ToolReply reply = toolReply(
        QJsonObject{{"result", QJsonObject{{"structuredContent", QJsonObject{{"messages", QJsonArray{row}}}}}}}, now);
    EXPECT_EQ(reply.hits.size(), c.hit ? 1 : 0) << c.name;
    // The row must land in exactly one list: with a code it is a hit, without one the sign-in
    // subject makes it pending.
    EXPECT_EQ(reply.pending.size(), c.hit ? 0 : 1) << c.name;
    // The same limits are checked on the text form of a reply, whose time again equals now.
    const QString listing =
        "- Oct 23, 8:00pm | Acme <a@acme.com> | " + c.subject + "\n  " + c.snippet + "\n  [m id 1]\n";
    EXPECT_EQ(parse(listing, now).size(), c.hit ? 1 : 0) << c.name;
  }
}

TEST(MailLink, ToolReplies) {
  const QDateTime now = utc("2026-10-24T00:00:00Z");
  auto content = [](const QString& text) { return QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}; };
  struct Case {
    QJsonObject reply;
    ToolReply want;
  };
  // The same words count differently by where they stand: "Tool not found" as a protocol error is
  // a failure, but inside a result marked isError it means held back. The mark must be the boolean
  // true, so 1 leaves an ordinary text. An error that isn't an object is ignored in favour of the
  // result. One content entry that isn't an object empties the whole text, and a message that
  // isn't an object sends the reply back to its text. An empty message list still counts as
  // structured.
  const Case cases[] = {
      {QJsonObject{{"error", QJsonObject{{"code", -32000}}}}, ToolReply::makeFailed("the gateway refused the call")},
      {QJsonObject{{"error", QJsonObject{{"message", "Unknown tool: mail_search"}}}},
       ToolReply::makeHeldBack("Unknown tool: mail_search")},
      {QJsonObject{{"error", QJsonObject{{"message", "Tool not found"}}}}, ToolReply::makeFailed("Tool not found")},
      {QJsonObject{{"error", "text"}, {"result", QJsonObject{{"content", content("hi")}}}}, ToolReply::makeText("hi")},
      {QJsonObject{{"result", QJsonValue()}}, ToolReply::makeFailed("the gateway's reply had no result")},
      {QJsonObject{{"result", "x"}}, ToolReply::makeFailed("the gateway's reply had no result")},
      {QJsonObject{}, ToolReply::makeFailed("the gateway's reply had no result")},
      {QJsonObject{{"result", QJsonObject{{"isError", true}, {"content", content("Tool not found")}}}},
       ToolReply::makeHeldBack("Tool not found")},
      {QJsonObject{{"result", QJsonObject{{"isError", true}, {"content", content("Gmail 500")}}}},
       ToolReply::makeFailed("Gmail 500")},
      {QJsonObject{{"result", QJsonObject{{"isError", 1}, {"content", content("Gmail 500")}}}},
       ToolReply::makeText("Gmail 500")},
      {QJsonObject{
           {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"text", "a"}}, QJsonObject{{"type", "image"}},
                                                         QJsonObject{{"text", "b"}}}}}}},
       ToolReply::makeText("a\nb")},
      {QJsonObject{{"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"text", "a"}}, "b"}}}}},
       ToolReply::makeText("")},
      {QJsonObject{{"result", QJsonObject{{"content", content("t")},
                                          {"structuredContent", QJsonObject{{"messages", QJsonArray{1}}}}}}},
       ToolReply::makeText("t")},
      {QJsonObject{{"result", QJsonObject{{"content", content("t")},
                                          {"structuredContent", QJsonObject{{"messages", QJsonArray{}}}}}}},
       ToolReply::makeStructured({}, {})},
  };
  for (const Case& c : cases) {
    const ToolReply got = toolReply(c.reply, now);
    // The cases have no names, so the failure message prints the reply itself to tell which one
    // broke.
    EXPECT_EQ(got, c.want) << got.describe().toStdString() << " for "
                           << QJsonDocument(c.reply).toJson(QJsonDocument::Compact).toStdString();
  }
}

TEST(MailLink, TextAndStructuredPathsGiveOneMessageID) {
  const QDateTime d = MailChecks::referenceTime();
  // Tabs, mixed indentation and trailing blanks surround the id line on purpose: they must not
  // change the ID made from it.
  const QString listing =
      "- Oct 23, 8:00pm | StubHub <noreply@stubhub.com> | Your StubHub One Time Pin: 709439\n"
      "\tpin below\n  \t[" +
      MailChecks::mailbox() + " id 1a16b356ee7a1d5e]  \n";
  const auto text = parse(listing, d);
  const auto rows = hits(QJsonArray{MailChecks::sampleRow(d)}, d);
  // Both sizes are asserted before the first elements are used below.
  ASSERT_EQ(text.size(), 1);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(text[0].id, rows[0].id);
  // The ID is the one messageID() gives for the bracketed marker alone, so a structured row, which
  // has no such marker, has to arrive at the same text from its mailbox and id.
  EXPECT_EQ(text[0].id, messageID("[" + MailChecks::mailbox() + " id 1a16b356ee7a1d5e]"));
  Hit other = rows[0];
  other.id = "email:elsewhere";
  // The ID of a code doesn't depend on the message ID, so the same code found in a second message
  // is recognized as the same one.
  EXPECT_EQ(codeID(other), codeID(rows[0]));
  EXPECT_EQ(codeID(rows[0]).size(), 22);
}

TEST(MailLink, ScrubbedTextsHoldNoSecretNoControlCharacterAndAreShort) {
  QString big;
  // Each round adds a tag, a line break and a terminal colour sequence. 20000 rounds make 360000
  // characters, far more than may be shown.
  for (int i = 0; i < 20000; ++i) big += "<b>line</b>\r\n\x1b[31m";
  const QString token = "acc-0123456789";
  const QString out = scrub("token " + token + " echoed\n" + big, {token, ""});
  EXPECT_FALSE(out.contains(token));
  EXPECT_TRUE(out.startsWith("token [redacted] echoed "));
  EXPECT_LE(out.size(), kMaxShownText);
  // This category covers line breaks and the escape character but not direction controls, which
  // Unicode files under format characters. Those are checked separately below.
  for (QChar c : out) EXPECT_NE(c.category(), QChar::Other_Control);

  // A server's direction controls are dropped as every text from outside loses them, also
  // inside a token it echoes, which is then still redacted.
  const QString turned =
      scrub("Gmail \u202Edenifer\u202C " + token.left(5) + "\u2066" + token.mid(5) + "\u2069.", {token});
  // The echoed token is split into "acc-0" and "123456789" by U+2066. It is found only if the
  // controls are removed before the search for secrets; in the other order it would be shown in
  // full.
  EXPECT_EQ(turned, "Gmail denifer [redacted].");
}

TEST(MailLink, MailboxesComeFromTheStoreElseTheBuild) {
  TempHome home;
  auto store = platform::Defaults::scratch(home.path() + "/prefs/mail.json");
  EXPECT_EQ(mailboxes(*store), configuredMailboxes());
  QVariantList hostile = {42,
                          "",
                          " a@example.com ",
                          "a@example.com",
                          "b@example.com",
                          QString(300, 'x'),
                          "bad\nbox",
                          "with space@example.com",
                          QVariantMap{{"x", 1}}};
  // Forty more valid addresses push the list past kMaxMailboxes, so the cap is tested together
  // with the filter.
  for (int i = 0; i < 40; ++i) hostile << QStringLiteral("n%1@example.com").arg(i);
  store->set(Settings::mailBoxes.key(), hostile);
  const QStringList boxes = mailboxes(*store);
  ASSERT_EQ(boxes.size(), kMaxMailboxes);
  EXPECT_EQ(boxes[0], "a@example.com");
  EXPECT_EQ(boxes[1], "b@example.com");
  EXPECT_EQ(boxes[2], "n0@example.com");
  // A list from which no address is left counts as nothing stored and gives the build's mailboxes,
  // not an empty list.
  store->set(Settings::mailBoxes.key(), QVariantList{7, ""});
  EXPECT_EQ(mailboxes(*store), configuredMailboxes());
  // A single string is not read as a list of one, even when it is a valid address.
  store->set(Settings::mailBoxes.key(), "a@example.com");
  EXPECT_EQ(mailboxes(*store), configuredMailboxes());
}
