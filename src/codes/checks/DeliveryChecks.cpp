/*
 * Checks the delivery matcher against the built-in sources, then the reading of a source list from
 * JSON. The matcher is tried both ways, on texts it must accept and on near misses it must refuse.
 * The JSON rows pass small lists through fromRemote and look at the senders and names that come
 * out, or ask knownSender about them. The helper that shortens texts for row names also serves the
 * code extractor's checks.
 */
#include "codes/checks/DeliveryChecks.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include "codes/DeliveryMatcher.h"
#include "codes/PackageSources.h"

namespace codes {

// The first n characters (grapheme clusters), so a name never cuts a character in half.
QString firstCharacters(const QString& s, int n) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype end = 0;
  // A text with fewer than n characters runs out of boundaries (-1) and is returned whole: "abc"
  // with n = 5 gives "abc", with n = 2 the loop ends at 2 and gives "ab".
  for (int i = 0; i < n; ++i) {
    const qsizetype next = f.toNextBoundary();
    if (next == -1) return s;
    end = next;
  }
  return s.left(end);
}

namespace {
// Text that does not parse, or is not an object at the top, becomes an empty object and raises no
// error.
QJsonValue json(const char* text) { return QJsonDocument::fromJson(text).object(); }
}  // namespace

selftest::Rows deliveryChecks() {
  selftest::Rows rows;
  const PackageSources& builtIn = PackageSources::builtIn();
  // The senders cover three forms: a short number, an email address and a phone number with
  // punctuation.
  const std::pair<const char*, const char*> sends[] = {
      {"69877", "UPS: Your package 1Z999AA10123456784 is out for delivery today."},
      {"262966", "Delivered: your Amazon package was left at the front door."},
      {"orders@shop.example.com", "Your order #4471 has shipped. Track it: 9400100000000000000000"},
      {"+1 (800) 463-3339", "FedEx: shipment 123456789012 will arrive Thursday by 8pm."},
  };
  for (const auto& [sender, text] : sends)
    rows.push_back(
        {DeliveryMatcher::isDeliveryShaped(sender, text, builtIn), "matcher sends: " + firstCharacters(text, 48)});
  // Neither a known sender nor delivery words suffice alone. 69877 is accepted above but refused
  // here with a passcode, and a tracking number with "out for delivery" is refused from a personal
  // number. "cups" guards against finding "ups" inside a word.
  const std::pair<const char*, const char*> skips[] = {
      {"262966", "Your Amazon verification code is 448812. Do not share this code."},
      {"+1 404 555 0100", "Hey, are we still on for dinner tonight?"},
      {"+1 404 555 0101", "lol the package finally arrived"},
      {"69877", "UPS: your one-time passcode is 1234"},
      {"+1 404 555 0102", "Can you pick up some cups for the party?"},
      {"44444", "Your bank: a payment of $40 was made"},
      {"+1 404 555 0103", "UPS says 1Z999AA10123456784 is out for delivery, can you grab it?"},
      {"+1 404 555 0104", "I ordered it from Amazon, it shipped yesterday"},
  };
  for (const auto& [sender, text] : skips)
    rows.push_back(
        {!DeliveryMatcher::isDeliveryShaped(sender, text, builtIn), "matcher skips: " + firstCharacters(text, 48)});

  rows.push_back({PackageSources::normalizeSender("+1 (404) 555-0100") == "4045550100",
                  "sender normalization strips the country code"});

  // The senders sit under "sms_senders" here and under "senders" in the next list, so both keys
  // must be read. Names are looked up in lower case.
  const auto nested =
      PackageSources::fromRemote(json(R"j({"carriers": [{"name": "Sample Courier", "sms_senders": ["55501"]}]})j"));
  rows.push_back({nested && nested->senders.contains("55501") && nested->names.contains("sample courier"),
                  "remote sources: senders and names read from nested JSON"});

  const auto listed = PackageSources::fromRemote(json(
      R"j({"carriers": [{"id": "usps", "name": "USPS Informed Delivery (daily mail and package preview)", "senders": ["usps.com"]}],)j"
      R"j( "retailers": [{"id": "amazon", "name": "Amazon", "senders": ["amazon.com"]}]})j"));
  rows.push_back({listed && listed->names.contains("usps informed delivery"),
                  "remote sources: a parenthetical note is not part of the name"});
  rows.push_back({listed && DeliveryMatcher::knownSender("Auto-Confirm@Amazon.com", *listed),
                  "remote sources: an email at a listed domain is a known sender"});
  // "notamazon.com" ends with "amazon.com", so a plain ends-with test on the address would wrongly
  // match it.
  rows.push_back({listed && !DeliveryMatcher::knownSender("auto-confirm@notamazon.com", *listed),
                  "remote sources: a lookalike domain is not"});

  // A valid object without senders or names must give no result at all, not an empty list.
  rows.push_back({!PackageSources::fromRemote(json(R"j({"nothing": 1})j")),
                  "remote sources: an unrelated file is not mistaken for a list"});
  return rows;
}

}  // namespace codes
