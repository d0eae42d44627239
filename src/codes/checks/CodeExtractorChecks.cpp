/*
 * Runs the code extractor over fixed pairs of sender and text and returns a pass-or-fail row for
 * each expectation. Texts that carry a sign-in code must give that code and the service's name,
 * while order numbers, amounts, phone numbers and door codes must give nothing. Further rows keep
 * a verification text out of the delivery matcher and pin down the form of code ids. A failed row
 * stops nothing, so one run shows every failure.
 */
#include "codes/checks/CodeExtractorChecks.h"

#include "codes/CodeExtractor.h"
#include "codes/DeliveryMatcher.h"
#include "codes/PackageSources.h"
#include "codes/checks/DeliveryChecks.h"

namespace codes {

selftest::Rows codesFromTextsChecks() {
  selftest::Rows rows;
  struct Find {
    const char *sender, *text, *code, *service;
  };
  // Digits sent in groups must come back joined: "73 91 24" is expected as "739124". The sixth
  // text names no service, so "Google" can only come from the sender 22000. The last has the same
  // sender but must give "One Medical", so a name in the text wins over the sender's.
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
    // got is tested first, so an empty result fails the row instead of being dereferenced.
    rows.push_back({got && got->code == f.code && got->from == f.service,
                    QStringLiteral("codes find %1 from %2: %3").arg(f.code, f.service, firstCharacters(f.text, 40))});
  }
  // Many of these put a code word near digits that are not a sign-in code, such as a phone number,
  // a date or a card ending, so neither sign is enough alone. The last three do state a code, but
  // for a door, a stay or a lockbox.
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
  rows.push_back(
      {!DeliveryMatcher::isDeliveryShaped("262966", "Your Amazon verification code is 448812. Do not share this code.",
                                          PackageSources::builtIn()),
       "codes stay out of delivery ingest (the delivery matcher still rejects a verification text)"});
  // The second argument differs between the calls for the same guid (1 and 9) and must not change
  // the id.
  const QString a = CodeExtractor::id("p:0/ABC-123", 1);
  const bool hex = a.size() == 16 && std::all_of(a.begin(), a.end(), [](QChar c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  rows.push_back({hex && a == CodeExtractor::id("p:0/ABC-123", 9) && a != CodeExtractor::id("p:0/ABC-124", 1),
                  "codes: id is 16 hex of the guid, stable, distinct per message"});
  return rows;
}

}  // namespace codes
