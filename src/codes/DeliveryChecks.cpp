/*
 * Runs fixed inputs through the delivery matcher, the package source lists, the Messages reader
 * and the code extractor, and returns a row for each expectation: whether it held, and a label. A
 * failed expectation is a false row and does not stop the ones after it. The three check functions
 * share no results and can run in any order. Many expected answers rest on the built-in source
 * list or on the extractor's own service names, so a change there can turn a row false.
 */
#include "codes/DeliveryChecks.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include "codes/CodeExtractor.h"
#include "codes/DeliveryMatcher.h"
#include "codes/MessagesDB.h"
#include "codes/PackageSources.h"

namespace codes {
namespace {

// The first n characters (grapheme clusters), so a name never cuts a character in half.
QString firstCharacters(const QString& s, int n) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype end = 0;
  for (int i = 0; i < n; ++i) {
    const qsizetype next = f.toNextBoundary();
    // Fewer than n characters: the whole text is the answer.
    if (next == -1) return s;
    end = next;
  }
  return s.left(end);
}

// Text that does not parse gives an empty object, not an error, so a typing mistake in a literal
// below shows up only as a failed row.
QJsonValue json(const char* text) { return QJsonDocument::fromJson(text).object(); }

}  // namespace

selftest::Rows deliveryChecks() {
  selftest::Rows rows;
  const PackageSources& builtIn = PackageSources::builtIn();
  // Each sender passes a different way: 69877 and 262966 have four to six digits, the third has an
  // "@", and the fourth is toll-free once normalized to 8004633339. The Amazon text holds no
  // tracking number, so it needs the built-in list to know its sender or a name in it.
  const std::pair<const char*, const char*> sends[] = {
      {"69877", "UPS: Your package 1Z999AA10123456784 is out for delivery today."},
      {"262966", "Delivered: your Amazon package was left at the front door."},
      {"orders@shop.example.com", "Your order #4471 has shipped. Track it: 9400100000000000000000"},
      {"+1 (800) 463-3339", "FedEx: shipment 123456789012 will arrive Thursday by 8pm."},
  };
  for (const auto& [sender, text] : sends)
    rows.push_back({DeliveryMatcher::isDeliveryShaped(sender, text, builtIn),
                    "matcher sends: " + firstCharacters(text, 48)});
  // These stop at different tests. The 404 numbers have ten digits and no toll-free prefix, so
  // their wording is not even read, not even a full 1Z number. The verification and passcode texts
  // meet a reject phrase, and the bank text has a business sender but no shipment phrase.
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
    rows.push_back({!DeliveryMatcher::isDeliveryShaped(sender, text, builtIn),
                    "matcher skips: " + firstCharacters(text, 48)});

  rows.push_back({PackageSources::normalizeSender("+1 (404) 555-0100") == "4045550100",
                  "sender normalization strips the country code"});

  // The name is expected in lower case because mentionsName() searches lower-cased text. Testing
  // the optional first turns an unread list into a failed row instead of an invalid access.
  const auto nested = PackageSources::fromRemote(json(R"j({"carriers": [{"name": "Sample Courier", "sms_senders": ["55501"]}]})j"));
  rows.push_back({nested && nested->senders.contains("55501") && nested->names.contains("sample courier"),
                  "remote sources: senders and names read from nested JSON"});

  // The raw strings need the j delimiter: the name ends in a parenthesis followed by a quote,
  // which would close a plain raw string early. Were the note kept, the name would match only
  // texts that repeat it in full.
  const auto listed = PackageSources::fromRemote(json(
      R"j({"carriers": [{"id": "usps", "name": "USPS Informed Delivery (daily mail and package preview)", "senders": ["usps.com"]}],)j"
      R"j( "retailers": [{"id": "amazon", "name": "Amazon", "senders": ["amazon.com"]}]})j"));
  rows.push_back({listed && listed->names.contains("usps informed delivery"),
                  "remote sources: a parenthetical note is not part of the name"});
  // The list holds only the domain, so the match comes from the part after the "@", and the
  // capitals must be gone by then.
  rows.push_back({listed && DeliveryMatcher::knownSender("Auto-Confirm@Amazon.com", *listed),
                  "remote sources: an email at a listed domain is a known sender"});
  // notamazon.com does end with amazon.com, but knownSender() also wants a dot just before the
  // listed part and finds a "t" there.
  rows.push_back({listed && !DeliveryMatcher::knownSender("auto-confirm@notamazon.com", *listed),
                  "remote sources: a lookalike domain is not"});

  rows.push_back({!PackageSources::fromRemote(json(R"j({"nothing": 1})j")),
                  "remote sources: an unrelated file is not mistaken for a list"});
  return rows;
}

selftest::Rows messagesReaderChecks() {
  selftest::Rows rows;
  const QDateTime start = QDateTime::fromSecsSinceEpoch(1760000000, Qt::UTC);
  // The start is 781,692,800 s after 2001, about 7.8e17 as nanoseconds. Less than 1 ms of
  // difference means the same millisecond.
  const QDateTime back = MessagesDB::appleDate(MessagesDB::appleNanoseconds(start));
  rows.push_back({std::llabs(back.toMSecsSinceEpoch() - start.toMSecsSinceEpoch()) < 1,
                  "Messages date round-trips (nanoseconds since 2001)"});
  // appleDate() takes both units, so it has to recognise this small value as seconds. Read as
  // nanoseconds, it would land 0.7 s after the start of 2001, far outside the tolerance.
  const QDateTime legacy = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(700000000);
  rows.push_back({std::llabs(MessagesDB::appleDate(700000000).msecsTo(legacy)) < 1000,
                  "Messages date reads legacy seconds"});
  const QString body = QStringLiteral("Your package is out for delivery");
  const QByteArray blob = AttributedBody::archive(body);
  rows.push_back({AttributedBody::text(blob) == body, "attributedBody: unarchive path"});
  // Called directly on the same blob, so this row depends on scan() alone and not on which way
  // text() found its answer.
  rows.push_back({AttributedBody::scan(blob) == body, "attributedBody: byte-scan fallback"});
  rows.push_back({!AttributedBody::scan("garbage"), "attributedBody: garbage reads as nothing"});
  return rows;
}

selftest::Rows codesFromTextsChecks() {
  selftest::Rows rows;
  struct Find {
    const char *sender, *text, *code, *service;
  };
  // The rows cover digits split by spaces, which are joined ("73 91 24" gives 739124), a "G-"
  // prefix, which is dropped, and a bracketed name. Sender 22000 appears three times: it supplies
  // Google when the text names no service, but a name in the text, One Medical, wins over it.
  const Find finds[] = {
      {"22000", "G-482913 is your Google verification code.", "482913", "Google"},
      {"24273", "Your Chase one-time code is 73 91 24. Don't share it.", "739124", "Chase"},
      {"32665", "123456 is your Instagram code", "123456", "Instagram"},
      {"89203", "Your Uber code: 4821", "4821", "Uber"},
      {"55512", "[Acme] Use code 551 902 to sign in.", "551902", "Acme"},
      {"22000", "Your code is 482913. It expires in 10 minutes.", "482913", "Google"},
      {"44444", "Your Chase One Time Code is 482913.", "482913", "Chase"},
      {"22000", "Your One Medical verification code is 551902.", "551902", "One Medical"},
  };
  for (const Find& f : finds) {
    const auto got = CodeExtractor::extract(f.text, f.sender);
    rows.push_back({got && got->code == f.code && got->from == f.service,
                    QStringLiteral("codes find %1 from %2: %3").arg(f.code, f.service, firstCharacters(f.text, 40))});
  }
  // The first five have a number but no sign-in wording. Several later rows add such wording to
  // the same order, phone and amount, so that only what surrounds the number can reject it. The
  // last three do call the number a code, but one for a door, a stay or a lockbox.
  const std::pair<const char*, const char*> skips[] = {
      {"69877", "UPS: Your package 1Z999AA10123456784 is out for delivery. Tracking 123456789012"},
      {"262966", "Your order #123456 shipped."},
      {"44444", "Call 404-555-1212"},
      {"44444", "$1,234.56 charged"},
      {"44444", "Reply 1 to confirm"},
      {"262966", "Your order #123456 shipped. Enter your zip to track it."},
      {"44444", "A verification code was requested. Call 404-555-1212 if this was not you."},
      {"44444", "$1,234.56 charged. Reply 1 to confirm, or enter your passcode in the app."},
      {"44444", "Your card ending in 4821 was used. Enter the app to review."},
      {"44444", "Your verification code expired on Oct 23, 2026."},
      {"44444", "Your one-time code request: call (800) 555-1212 for help."},
      {"44444", "Security alert: 2026-10-23 sign-in. Enter the app to review."},
      {"44444", "Your verification code was sent. Card ****4821 was charged."},
      {"44444", "Use code at checkout: card \u2022\u2022\u20224821, ending 4821"},
      {"44444", "Enter your PIN. A charge of EUR 4500 and 4500\u20ac is pending."},
      {"+14045550100", "Your door code is 4821. Enter it at the keypad."},
      {"+14045550100", "Your confirmation code is 482913 for the stay. Enter it at check-in."},
      {"+14045550100", "Your lockbox code is 7391, use code at the side gate."},
  };
  for (const auto& [sender, text] : skips) {
    const QString t = QString::fromUtf8(text);
    rows.push_back({!CodeExtractor::extract(t, sender), "codes skip: " + firstCharacters(t, 48)});
  }
  // The sender is the one whose delivered Amazon package the matcher accepts, so here the wording
  // has to make the difference.
  rows.push_back({!DeliveryMatcher::isDeliveryShaped(
                      "262966", "Your Amazon verification code is 448812. Do not share this code.",
                      PackageSources::builtIn()),
                  "codes stay out of delivery ingest (the delivery matcher still rejects a verification text)"});
  const QString a = CodeExtractor::id("p:0/ABC-123", 1);
  const bool hex = a.size() == 16 && std::all_of(a.begin(), a.end(), [](QChar c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  // Row ids 1 and 9 must give the same id, since the row id counts only when the guid is empty.
  // Changing the guid's last digit must change it.
  rows.push_back({hex && a == CodeExtractor::id("p:0/ABC-123", 9) && a != CodeExtractor::id("p:0/ABC-124", 1),
                  "codes: id is 16 hex of the guid, stable, distinct per message"});
  return rows;
}

}  // namespace codes
