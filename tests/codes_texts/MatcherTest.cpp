#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <random>

#include "codes/CodeExtractor.h"
#include "codes/DeliveryMatcher.h"
#include "codes/PackageSources.h"
#include "codes/checks/DeliveryChecks.h"

using namespace codes;

TEST(DeliveryMatcher, SelfTestTexts) {
  const auto rows = deliveryChecks();
  EXPECT_EQ(rows.size(), 18u);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
}

TEST(DeliveryMatcher, NormalizeSenderTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"+1 (800) 463-3339", "8004633339"},
      {"+1 (404) 555-0100", "4045550100"},
      {"UPS", "ups"},
      {"  Orders@Shop.Example.COM ", "orders@shop.example.com"},
      {"AMZN\n", "amzn\n"},
      {"a1b2c3", "123"},
      {"abc12", "abc12"},
      {"22345678901", "22345678901"},
      {"\t69877 ", "69877"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(PackageSources::normalizeSender(in).toStdString(), out) << in;
}

// Ten-digit numbers filling one line, with no carrier named after them.
QString numbersLine(qsizetype bytes) {
  QString s = QStringLiteral("Your package update: ");
  while (s.size() < bytes) s += QStringLiteral("1234567890 ");
  return s;
}

TEST(DeliveryMatcher, ShapedTable) {
  struct Row {
    QString sender, text;
    bool shaped;
  };
  const Row rows[] = {
      // A known short code, a shipment phrase, nothing else needed.
      {"69877", "Your parcel is on its way", true},
      // Twelve characters is enough, eleven is not.
      {"69877", "delivered!!!", true},
      {"69877", "delivered!!", false},
      // A person is never a business, a long code number neither.
      {"+1 404 555 0199", "Your UPS package 1Z999AA10123456784 was delivered", false},
      {"123456789", "Your UPS package was delivered", false},
      // Toll-free numbers are businesses; a tracking number is enough then.
      {"+1 (877) 555-0100", "Shipment TBA123456789012 arrives today", true},
      // A name counts only as a whole word.
      {"44444", "Free pickups are delayed today", false},
      {"44444", "Your order from ups: delayed", true},
      // A DHL ten-digit number needs the carrier named after it.
      {"44444", "Shipment 1234567890 with DHL is delayed", true},
      {"44444", "Shipment 1234567890 is delayed", false},
      // A hostile text of 400 KB, one number after another on a single line.
      {"44444", numbersLine(400 * 1024), false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(DeliveryMatcher::isDeliveryShaped(r.sender, r.text, PackageSources::builtIn()), r.shaped)
        << r.text.left(80).toStdString();
}

// The DHL rule as one pattern, "ten digits followed later on the same line by dhl", against
// the matcher on texts made of numbers, the carrier's name, line breaks and word characters
// that do or do not end a word. No names are listed, so only the tracking patterns can answer.
TEST(DeliveryMatcher, TrackingNumbersAsTheirPatternsRead) {
  std::vector<QRegularExpression> patterns;
  for (const char* p : {"\\b1Z[0-9A-Z]{16}\\b", "\\b9[2-5][0-9]{20,24}\\b", "\\bTBA[0-9]{9,14}\\b",
                        "\\b[0-9]{12}\\b|\\b[0-9]{15}\\b", "\\b[0-9]{10}\\b(?=.*\\bdhl\\b)"})
    patterns.emplace_back(QString::fromLatin1(p),
                          QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  const PackageSources bare{{}, {}, QStringLiteral("test")};
  const QStringList parts = {"1234567890", "12", " ", " ", "\n", "\r", "dhl", "DHL", "x", "_", "\u00e9", "-"};
  std::mt19937 rng(20261215);
  int shaped = 0;
  for (int i = 0; i < 4000; ++i) {
    QString text = QStringLiteral("Parcel news ");
    const int n = 1 + int(rng() % 10);
    for (int k = 0; k < n; ++k) text += parts[int(rng() % parts.size())];
    const bool expected =
        std::any_of(patterns.begin(), patterns.end(), [&](const auto& re) { return re.match(text).hasMatch(); });
    shaped += expected;
    ASSERT_EQ(DeliveryMatcher::isDeliveryShaped("44444", text, bare), expected) << text.toStdString();
  }
  EXPECT_GT(shaped, 100) << "the texts reach the rule";
}

// Locker and pickup texts carry a code the extractor takes for a sign-in code; they are still
// deliveries and must reach the service as packages. Wording that names a sign-in code keeps a
// text out whatever else it says.
TEST(DeliveryMatcher, DeliveryTextsWithACodeAreStillDeliveries) {
  struct Row {
    const char *sender, *text;
    bool shaped;
  };
  const Row rows[] = {
      {"69877", "Amazon: Your package is ready for pickup at Locker 'Zeta'. Pickup code: 482913", true},
      {"44444", "DHL: your parcel is waiting in parcel locker KRK01M. Use code 739201 to open it.", true},
      {"69877", "Your package is on its way. Use code 482913 to confirm delivery.", true},
      {"69877", "Your package is on its way. Your code is 482913.", false},
      {"69877", "Amazon delivery: your one-time code is 482913", false},
  };
  for (const Row& r : rows) {
    if (r.shaped) {
      EXPECT_TRUE(CodeExtractor::extract(r.text, r.sender)) << "no longer a text with a code: " << r.text;
    }
    EXPECT_EQ(DeliveryMatcher::isDeliveryShaped(r.sender, r.text, PackageSources::builtIn()), r.shaped) << r.text;
  }
}

TEST(PackageSources, RemoteListKeysDomainsAndNumbers) {
  const auto doc = QJsonDocument::fromJson(R"j({
    "Carriers": [{"carrier_phone": 5550123, "SMS": ["+1 (888) 555-0100", "123"], "phonebook": "55599",
                  "Names": ["Sample Post", "XY"], "brand": {"name": "Inner Co"}},
                 {"from": ["shipping.example"], "keywords": [["Deep Name"]]}]})j");
  const auto s = PackageSources::fromRemote(doc.object(), "tidewick.example");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->origin, "tidewick.example");
  EXPECT_TRUE(s->senders.contains("5550123"));
  EXPECT_TRUE(s->senders.contains("8885550100"));
  EXPECT_FALSE(s->senders.contains("123"));    // too short
  EXPECT_FALSE(s->senders.contains("55599"));  // "phonebook" is no sender key
  EXPECT_TRUE(s->senders.contains("28777"));   // the built-in ones stay
  EXPECT_TRUE(s->names.contains("sample post"));
  EXPECT_TRUE(s->names.contains("inner co"));
  EXPECT_TRUE(s->names.contains("deep name"));
  EXPECT_FALSE(s->names.contains("xy"));
  EXPECT_TRUE(std::is_sorted(s->names.begin(), s->names.end()));
  EXPECT_EQ(s->names.count("ups"), 1);
  EXPECT_TRUE(DeliveryMatcher::knownSender("Track@Mail.Shipping.Example", *s));
  EXPECT_FALSE(DeliveryMatcher::knownSender("track@noshipping.example", *s));
  EXPECT_FALSE(PackageSources::fromRemote(QJsonArray{1, "two", QJsonObject{{"x", 3}}}));
  EXPECT_EQ(PackageSources::fromRemote(QJsonValue()), std::nullopt);
}

// A hostile list: huge, and nested far deeper than any real file.
TEST(PackageSources, HostileListIsCappedAndDepthLimited) {
  QJsonArray senders, names;
  for (int i = 0; i < 5000; ++i) {
    senders.append(QString::number(100000 + i));
    names.append(QStringLiteral("name %1").arg(i));
  }
  const auto big = PackageSources::fromRemote(QJsonObject{{"senders", senders}, {"names", names}});
  ASSERT_TRUE(big);
  EXPECT_LE(big->senders.size(), 1000 + PackageSources::builtIn().senders.size());
  EXPECT_LE(big->names.size(), 1000 + PackageSources::builtIn().names.size());
  EXPECT_TRUE(big->names.contains("name 0"));

  QJsonValue deep = QJsonObject{{"senders", QJsonArray{"98765"}}};
  for (int i = 0; i < 40; ++i) deep = QJsonObject{{"next", deep}};
  EXPECT_FALSE(PackageSources::fromRemote(deep));  // the only sender sits below the limit
  QJsonValue shallow = QJsonObject{{"senders", QJsonArray{"98765"}}};
  for (int i = 0; i < 20; ++i) shallow = QJsonArray{shallow};
  ASSERT_TRUE(PackageSources::fromRemote(shallow));
  EXPECT_TRUE(PackageSources::fromRemote(shallow)->senders.contains("98765"));

  QByteArray nested(900, '[');
  nested += QByteArray(900, ']');
  EXPECT_FALSE(PackageSources::fromRemote(QJsonDocument::fromJson(nested).array()));
}
