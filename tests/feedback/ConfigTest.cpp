/*
 * Exercises the reward settings, contact lookup, accent ink, bundle info and origin rules of
 * Feedback. Most tests walk a table of cases: they set static state or stored defaults, call
 * Feedback, and compare what it then reports. The rewards tests also script a reply on the
 * fixture's service, await the refresh, and read the result back through Feedback::rewards().
 * Because that state outlives a single case, each loop sets it anew before checking, and some
 * checks rely on what an earlier call left behind.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include "FeedbackFixture.h"
#include "support/Await.h"

namespace {
// Holds every key the rewards tests need, and its source differs from both "previous" and
// "builtin", so that one field tells which record is in force. The bad bodies are cut from this
// text, so changing its spelling or key order can break the replacements below.
const std::string kGood =
    R"({"base_usd":20,"max_usd":80,"source":"service","copy":{"settings_line":"s","sheet_line":"Sheet","confirm_bug":"B","confirm_idea":"I"}})";

// Changes the first match only. If the text is not found, find gives npos and replace throws
// std::out_of_range, so a stale search string stops the test instead of quietly sending an
// unchanged body.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// A valid record that differs from the built-in one only in its source, so keeping the cache can
// be told apart from falling back to the defaults.
QByteArray previousRecord() {
  Feedback::Rewards r = Feedback::Rewards::builtIn();
  r.source = "previous";
  return r.encode();
}
}  // namespace

using ConfigTest = FeedbackFixture;

TEST_F(ConfigTest, RewardsReplyIsCachedOnlyWhenWholeAndWellTyped) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* sourceAfter;
  };
  // Still well-formed JSON with each key present; only its size is wrong. The source alone is 70 *
  // 1024 = 71680 bytes, over the limit of 65536.
  const std::string big = replaced(kGood, "\"service\"", "\"" + std::string(70 * 1024, 'x') + "\"");
  const std::vector<Case> cases = {
      {"a 200 with every key", 200, kGood, "service"},
      {"HTML in the copy is kept as text", 200, replaced(kGood, "\"Sheet\"", "\"<b>bold</b> & <a href=x>y</a>\""),
       "service"},
      {"copy without confirm_idea", 200, replaced(kGood, ",\"confirm_idea\":\"I\"", ""), "previous"},
      // 204 and 304 carry no body on the wire.
      {"204", 204, "", "previous"},
      {"304", 304, "", "previous"},
      {"500", 500, kGood, "previous"},
      {"not JSON", 200, "<html>rewards</html>", "previous"},
      {"an array", 200, "[" + kGood + "]", "previous"},
      {"a missing key", 200, replaced(kGood, "\"source\":\"service\",", ""), "previous"},
      {"10.5 as an integer", 200, replaced(kGood, "20", "10.5"), "previous"},
      {"1e300 as an integer", 200, replaced(kGood, "80", "1e300"), "previous"},
      {"1e400 as an integer", 200, replaced(kGood, "80", "1e400"), "previous"},
      {"a number past a double beside the record", 200, replaced(kGood, "\"source\"", "\"ttl\":1e400,\"source\""),
       "service"},
      {"a body over 64 KiB", 200, big, "previous"},
      {"no body", 200, "", "previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded again for each case, since an accepted reply overwrites the record and the next
    // rejected one would then find "service" instead of "previous".
    platform::Defaults::standard().set(Feedback::rewardsCacheKey(), previousRecord());
    service.clearRequests();
    service.script("GET", "/rewards", {c.status, c.body});
    await(finished(Feedback::refreshRewardsNow()));
    // Rejected replies are not retried: one refresh makes one request whatever comes back. The
    // count depends on clearRequests above.
    EXPECT_EQ(service.count("GET", "/rewards"), 1);
    EXPECT_EQ(Feedback::rewards().source, c.sourceAfter);
  }
  // The cached record is read back as it came, HTML and all.
  platform::Defaults::standard().remove(Feedback::rewardsCacheKey());
  service.script("GET", "/rewards", {200, replaced(kGood, "\"Sheet\"", "\"<b>bold</b>\"")});
  await(finished(Feedback::refreshRewardsNow()));
  EXPECT_EQ(Feedback::rewards().copy.sheetLine, "<b>bold</b>");
  EXPECT_EQ(Feedback::rewards().baseUSD, 20);
  // Its lines are texts from outside: no direction control or control character is shown.
  service.script("GET", "/rewards", {200, replaced(kGood, "\"Sheet\"", "\"Earn \\u202E05$\\u202C\\u0007now\"")});
  await(finished(Feedback::refreshRewardsNow()));
  // The reply has no space between "$" and "now", yet one is expected: the characters removed
  // there leave a single space, while the one before "05" leaves no extra gap.
  EXPECT_EQ(Feedback::rewards().copy.sheetLine, "Earn 05$ now");
}

TEST_F(ConfigTest, RewardsWithoutAppKeyOrWithACorruptCache) {
  // An empty app key stops the refresh before any request is sent, and with nothing cached the
  // built-in record answers.
  Feedback::appKey.clear();
  await(finished(Feedback::refreshRewardsNow()));
  EXPECT_EQ(service.count("GET", "/rewards"), 0);
  EXPECT_EQ(Feedback::rewardsCacheKey(), "quorvane.fb.rewards.");
  EXPECT_EQ(Feedback::rewards().source, "builtin");

  Feedback::appKey = "tidewick";
  platform::Defaults::standard().set(Feedback::rewardsCacheKey(), QByteArray::fromStdString(kGood));
  EXPECT_EQ(Feedback::rewards().baseUSD, 20);
  EXPECT_EQ(Feedback::rewards().source, "service");
  // The first 30 bytes end just inside the "source" key, so 20 and 80 are both still in the text.
  // Expecting 10 and 50 shows that a damaged record is dropped whole, with no amounts salvaged
  // from it.
  platform::Defaults::standard().set(Feedback::rewardsCacheKey(), QByteArray::fromStdString(kGood).left(30));
  const Feedback::Rewards builtIn = Feedback::rewards();
  EXPECT_EQ(builtIn.source, "builtin");
  EXPECT_EQ(builtIn.baseUSD, 10);
  EXPECT_EQ(builtIn.maxUSD, 50);
  EXPECT_TRUE(builtIn.copy.confirmIdea.endsWith("lands at"));
}

TEST_F(ConfigTest, RewardsRequestCarriesTheAppKeyAsOneQueryValueAndNoIngestKey) {
  Feedback::appKey = "a&b=c d";
  await(finished(Feedback::refreshRewardsNow()));
  const auto got = service.requests("GET", "/rewards");
  // ASSERT rather than EXPECT, because got[0] below would be out of range if no request had
  // arrived.
  ASSERT_EQ(got.size(), 1u);
  // Unescaped, "&" would start a second parameter and the key would arrive as just "a".
  EXPECT_EQ(got[0].target, "/rewards?app=a%26b%3Dc%20d");
  EXPECT_EQ(got[0].headers.count("x-fb-key"), 0u);
  EXPECT_EQ(got[0].headers.count("cookie"), 0u);
}

TEST_F(ConfigTest, ContactSearchAndRemembering) {
  auto& d = platform::Defaults::standard();
  struct Case {
    const char* what;
    // QVariant values let a case store something other than text, such as 42, which the search
    // must pass over to reach the next key.
    QVariantMap stored;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, ""},
      {"blanks around are trimmed", {{"feedback.contact.email", "  ann@example.com \n"}}, "ann@example.com"},
      {"a leading at sign is skipped",
       {{"feedback.contact.email", "@example.com"}, {"account.email", "bo@example.com"}},
       "bo@example.com"},
      {"a space inside is skipped",
       {{"feedback.contact.email", "ann @example.com"}, {"signedInEmail", "cy@example.org"}},
       "cy@example.org"},
      {"only the last key holds an address", {{"signedInEmail", "di@example.net"}}, "di@example.net"},
      {"a value that is not text",
       {{"feedback.contact.email", 42}, {"quorvaneAccountEmail", "ed@example.com"}},
       "ed@example.com"},
      {"no full stop", {{"feedback.contact.email", "ann@localhost"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, an address left by an earlier case could satisfy a later one that expects an
    // empty result.
    d.clear();
    for (auto it = c.stored.begin(); it != c.stored.end(); ++it) d.set(it.key(), it.value());
    EXPECT_EQ(Feedback::resolveContactEmail(d), c.expected);
  }
  d.clear();
  d.set("account.email", "fay@example.com");
  // The list passed in replaces the default keys, so the address under account.email is not found.
  EXPECT_EQ(Feedback::resolveContactEmail(d, QStringList{"signedInEmail"}), "");

  // Remembering takes an address that the search would skip, and trims it.
  Feedback::rememberContact("  @team.example.com ");
  EXPECT_EQ(d.stringIfString("feedback.contact.email"), "@team.example.com");
  EXPECT_EQ(Feedback::assignedContactEmail, "@team.example.com");
  Feedback::rememberContact("not an address");
  // A refused value leaves the remembered contact as it was instead of clearing it.
  EXPECT_EQ(d.stringIfString("feedback.contact.email"), "@team.example.com");
}

TEST(FeedbackConfig, AccentInkAndChannel) {
  struct Case {
    const char* what;
    QColor fill;
    QColor ink;
  };
  const QColor nearBlack = QColor::fromRgbF(0.1f, 0.1f, 0.12f);
  // The ink turns on a luminance of 0.55. The default accent gives 0.2126 * 0.784 + 0.7152 * 0.659
  // + 0.0722 * 0.447 = 0.670, hence dark ink; pure blue gives only 0.0722, hence white. For a grey
  // the weights add up to 1, so 0.549 falls just short.
  const std::vector<Case> cases = {
      {"the default accent (luminance 0.670)", QColor::fromRgbF(0.784f, 0.659f, 0.447f), nearBlack},
      {"pure blue", QColor(0, 0, 255), Qt::white},
      {"white", Qt::white, nearBlack},
      {"luminance just below 0.55", QColor::fromRgbF(0.549f, 0.549f, 0.549f), Qt::white},
      {"no colour", QColor(), Qt::white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared through rgb(), at 8 bits a channel, so differences in how QColor stores
    // floating-point and integer colours do not matter.
    EXPECT_EQ(Feedback::accentInk(c.fill).rgb(), c.ink.rgb());
  }
  EXPECT_EQ(Feedback::distributionChannel(), "unknown");
}

TEST(FeedbackConfig, InfoValuesFallBack) {
  struct Case {
    const char* what;
    QVariantMap info;
    QString product, label;
  };
  // The label is the short version, a space, and the build in brackets; a missing part becomes
  // empty text, so no info at all gives " ()". Numbers and booleans count as missing even though
  // QVariant could convert them to text.
  const std::vector<Case> cases = {
      {"display name first",
       {{"CFBundleDisplayName", "Tide"},
        {"CFBundleName", "Tidewick"},
        {"CFBundleShortVersionString", "2.4.1"},
        {"CFBundleVersion", "318"}},
       "Tide",
       "2.4.1 (318)"},
      {"bundle name next", {{"CFBundleName", "Tidewick"}, {"CFBundleShortVersionString", "1.0"}}, "Tidewick", "1.0 ()"},
      {"nothing", {}, "this app", " ()"},
      {"values that are not text",
       {{"CFBundleDisplayName", 7}, {"CFBundleShortVersionString", 2.5}, {"CFBundleVersion", true}},
       "this app",
       " ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each call replaces the whole map: the empty case expects "this app" although the case before
    // it set a bundle name.
    Feedback::setInfo(c.info);
    EXPECT_EQ(Feedback::productName(), c.product);
    EXPECT_EQ(Feedback::versionLabel(), c.label);
  }
}

TEST(FeedbackConfig, OnlyAnHttpsOrLoopbackOriginIsTaken) {
  struct Case {
    const char* origin;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"https://feedback.tarnby.example", true},
      {"https://feedback.tarnby.example:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost:9", true},
      {"http://feedback.tarnby.example", false},
      {"http://10.0.0.1", false},
      {"https://user:pw@feedback.tarnby.example", false},
      {"http://user@127.0.0.1:8080", false},
      {"https://feedback.tarnby.example/api", false},
      {"https://feedback.tarnby.example/?x=1", false},
      {"ftp://127.0.0.1", false},
      {"file:///tmp", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(Feedback::setOrigin(QUrl(c.origin)), c.taken);
    // A refusal also drops the origin taken before it: the first refused case follows an accepted
    // localhost one, and the endpoint must then be empty.
    EXPECT_EQ(Feedback::endpoint().isEmpty(), !c.taken);
    if (c.taken) {
      EXPECT_EQ(Feedback::endpoint().path(), "/report");
    }
  }
  // The accepted URL has to come first, so that the empty result at the end shows the refused one
  // cleared it.
  EXPECT_TRUE(Feedback::setCreditURL(QUrl("https://quorvane.example/cash")));
  EXPECT_FALSE(Feedback::setCreditURL(QUrl("http://quorvane.example/cash")));
  EXPECT_TRUE(Feedback::creditURL().isEmpty());
}
