/*
 * Runs the mail-code parsing functions over fixed listings, rows, full texts and event streams,
 * and turns each comparison into a pass or fail row. codesFromEmail walks a table of cases over
 * one Fixture, handing each case a callback that appends a row. Some cases leave a finding in the
 * Fixture that later cases compare with, so the table order is part of the logic. Time is passed
 * in as a fixed reference moment, which keeps the window checks independent of the clock.
 * continuationGuard stands apart: it has one thread await a one-shot guard while another answers
 * it twice, and reports through semaphores.
 */
#include "mail/checks/MailChecks.h"

#include <QJsonArray>
#include <QSemaphore>
#include <atomic>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "core/MailState.h"
#include "core/QuorvaneSignIn.h"
#include "mail/MailCodeWatcher.h"
#include "mail/MailLink.h"
#include "platform/SerialQueue.h"

namespace MailChecks {

namespace {

using namespace MailLink;

const char* const kStubHub = "StubHub <noreply@stubhub.com>";
const char* const kConcierge = "YPO Concierge <concierge@ypo.org>";
// Ends just before the place where the full message gives its code, so a row with this snippet
// mentions a code but contains no digits to offer.
const char* const kYSnippet =
    "Dear Sam, You have requested an email link to log in to YPO Connect Integrated Sign In. To finish logging in, "
    "click the button below or enter the provided code. If you did not request this email,";

QString textReply() {
  const QString box = mailbox();
  QStringList lines;
  // At 8:03pm this row is one minute ahead of the 8:02pm reference time, inside the accepted clock
  // difference. Its time therefore does not rule it out: the parser has to reject it for its
  // content, although it holds numbers such as 2026 and 4.
  lines << "- Oct 23, 8:03pm | noreply@statuspage.io | [Northwind Cloud] Elevated errors on API requests - Oct 23, 2026"
        << QString::fromUtf8(
               "  Identified - 4 components affected - We have identified the cause of elevated "
               "errors... \u200C \u200C")
        << "  [" + box + " id 1a16b37df93a5f24]";
  // Received at 8:00pm, two minutes before the reference time. The message id and the pin are
  // those of sampleRow, which lets structuredRows demand the same hit id from both reply formats.
  lines << QStringLiteral("- Oct 23, 8:00pm | %1 | Your StubHub One Time Pin: 709439").arg(QLatin1String(kStubHub))
        << "  Sam: Use the code below to access your StubHub account. It expires in 10 minutes. 709439 If you "
           "didn&#39;t make this request, see our Support Centre."
        << "  [" + box + " id 1a16b356ee7a1d5e]";
  // A well-formed code mail, but 22 minutes old at 8:02pm, so the 10-minute window must drop it.
  // textListing expects exactly one hit and would fail if this one came through.
  lines << "- Oct 23, 7:40pm | Acme <no-reply@acme.com> | Your Acme code is 551902"
        << "  Use it to sign in."
        << "  [" + box + " id 1a16b00000000000]";
  return lines.join(u'\n');
}

// JSON numbers are doubles, and milliseconds since the epoch (about 1.79e12 here) lie far below
// 2^53, so the conversion loses nothing and exact time comparisons still work.
double ms(const QDateTime& t) { return double(t.toMSecsSinceEpoch()); }

// The sign-in mail as a listing row, received one minute before d and so well inside the window.
// It yields no hit but a queued full read; linksAndNotices also copies it and changes only subject
// and snippet, so that the wording alone decides.
QJsonObject rowY(const QDateTime& d) {
  return QJsonObject{{"mailbox", mailbox()}, {"id", "1a1732ebe55311db"},          {"received_ms", ms(d.addSecs(-60))},
                     {"from", kConcierge},   {"subject", "Your YPO Log in Link"}, {"snippet", kYSnippet}};
}

// The full message belonging to rowY. Besides the code 318204 it carries other numbers (a date, a
// time, 15 minutes), so the reader has to pick the one introduced as a code.
QString fullTextF() {
  return QStringList{
      QStringLiteral("From: %1").arg(QLatin1String(kConcierge)),
      "To: " + mailbox(),
      "Date: Sun, Oct 25, 2026, 9:10am Eastern",
      "Subject: Your YPO Log in Link",
      QStringLiteral("Dear Sam, You have requested an email link to log in to YPO Connect Integrated Sign In. To "
                     "finish logging in, click the button below or enter the provided code. If you did not request "
                     "this email, please email us at concierge@ypo.org. Log In This link expires in 15 minutes. "
                     "Can't use the link? Enter a code instead: 318204 Thank You, YPO Concierge"),
  }
      .join(u'\n');
}

std::optional<int> idOf(const std::optional<QJsonObject>& o) {
  if (!o) return std::nullopt;
  const QJsonValue id = o->value(QStringLiteral("id"));
  // toInt() gives 0 for a value that is not a number, so a missing or textual id is turned into
  // nullopt first. Callers compare the optional with a number, and an empty optional compares
  // unequal to it, so an unread reply fails the check.
  if (!id.isDouble()) return std::nullopt;
  return id.toInt();
}

// Shared by the awaiting coroutine, the answering thread and the waiting caller through a
// shared_ptr, so it outlives whichever of them ends first. The caller reads the results after
// acquiring both semaphores, each of which is released after its result was written.
struct GuardBox {
  std::atomic<int> value{0};
  // Starts as the failing value: if the second answer were not tried, the check could not pass by
  // accident.
  std::atomic<bool> second{true};  // must become false
  QSemaphore done;
  // The answering thread has tried its second answer: the task may finish before it does.
  QSemaphore answered;
};

// Suspends on a guard made on this (the queue's) thread; another thread answers twice.
QCoro::Task<> awaitGuard(std::shared_ptr<GuardBox> box, std::shared_ptr<platform::SerialQueue> resumer) {
  // Held by both the coroutine and the answering closure, so the guard still exists when the
  // second answer arrives, even if the coroutine has finished by then.
  auto once = std::make_shared<ResumeOnce<int>>();
  // The first answer, 1, is the one the coroutine must receive. The second, 2, must be turned
  // down, which resumeValue reports by returning false.
  resumer->after(20, [once, box] {
    once->resumeValue(1);
    box->second = once->resumeValue(2);
    box->answered.release();
  });
  try {
    // An exception out of the wait is recorded as -1, which fails the check. Without the catch,
    // done would not be released and the caller would sit out its full time limit.
    box->value = co_await once->wait();
  } catch (...) {
    box->value = -1;
  }
  box->done.release();
}

// What the checks of the connector's replies share: the reference time, the mailbox, the
// sample row and the sign-in row, and what earlier checks found, which later ones build on.
struct Fixture {
  QDateTime d = referenceTime();
  QString box = mailbox();
  QJsonObject m = sampleRow(d);
  QJsonObject y = rowY(d);
  std::optional<Hit> first;  // the text listing's hit
  QList<Pending> queued;     // the sign-in mail queued to be read in full
  std::optional<Hit> h;      // the code read from its full text
};
using Check = std::function<void(bool, const QString&)>;

void textListing(Fixture& f, const Check& check) {
  const QDateTime& d = f.d;
  const QList<Hit> found = parse(textReply(), d);
  // The size test comes first so that found[0] is read only when it exists; an empty result fails
  // the row instead of indexing out of range.
  check(found.size() == 1 && found[0].code == u"709439" && found[0].from == u"StubHub",
        "email codes: StubHub's pin 709439 found, the status-page decoy skipped (" + describe(found) + ")");
  // Kept for structuredRows. It stays empty when nothing was found, and that later check tests for
  // this before using it.
  f.first = found.isEmpty() ? std::nullopt : std::optional<Hit>(found[0]);
  // The prefix "email:" has 6 characters and the hex message id 16, which gives the 22.
  check(f.first && f.first->id.startsWith(u"email:") && f.first->id.size() == 22,
        "email codes: id is email: plus 16 hex");
  // One hour on, the reference is 9:02pm and even the newest row, from 8:03pm, is 59 minutes old,
  // so the whole listing must be dropped.
  check(parse(textReply(), d.addSecs(3600)).isEmpty(),
        "email codes: nothing older than the 10-minute window is offered");
}

void queryAndNames(Fixture& f, const Check& check) {
  // 1000600 - 600 = 1000000, so the query starts exactly where the 10-minute window does.
  check(query(QDateTime::fromSecsSinceEpoch(1000600, Qt::UTC)) == u"after:1000000",
        "email codes: Gmail query is after:<now - 600 s>, never newer_than (m means months)");
  // 200 seconds is 3.33 minutes and must round up to 4, so that the user is not told to return too
  // early. 45 seconds stays under a minute, and a missing value gets a vague phrase instead of an
  // invented number.
  check(retryPhrase(QStringLiteral("200")) == u"in 4 minutes" &&
            retryPhrase(QStringLiteral("45")) == u"in about a minute" &&
            retryPhrase(std::nullopt) == u"in a few minutes",
        "email codes: the account server's x-retry-after reads as minutes");
  // With no display name in the address, the name comes from the domain: chase.com becomes Chase.
  check(displayName(kStubHub) == u"StubHub" && displayName("alerts@chase.com") == u"Chase",
        "email codes: sender display name");
  // The second address differs from the first only in its state and the third only in its host, so
  // each refusal can be put down to that one difference.
  check(callbackCode(QStringLiteral("tidewick://mail-oauth?code=abc&state=s1"), "s1") == QStringLiteral("abc") &&
            !callbackCode(QStringLiteral("tidewick://mail-oauth?code=abc&state=s2"), "s1") &&
            !callbackCode(QStringLiteral("tidewick://auth?code=abc&state=s1"), "s1"),
        "email codes: sign-in callback needs the matching state and the mail-oauth address");
  const QString heldText = QStringLiteral("Some of your private tools are held back for this app");
  const ToolReply held = toolReply(
      QJsonObject{{"result", QJsonObject{{"isError", true},
                                         {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", heldText}}}}}}});
  const ToolReply plain = toolReply(QJsonObject{
      {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "No matches."}}}}}}});
  check(held == ToolReply::makeHeldBack(heldText) && plain == ToolReply::makeText("No matches."),
        "email codes: a held-back reply reads as awaiting approval, a normal reply as text");
}

void streamedReply(Fixture& f, const Check& check) {
  // One event: an event line, a data line and the blank line that ends it.
  const QByteArray s1 = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n";
  check(idOf(rpcResult(s1)) == 2, "email codes: a streamed reply is read");
}

void structuredRows(Fixture& f, const Check& check) {
  const QDateTime& d = f.d;
  const QJsonObject& m = f.m;
  const std::optional<Hit>& first = f.first;
  // The reply carries both forms. The text part contains no code, so a hit can only have come from
  // structuredContent.
  const ToolReply structured = toolReply(
      QJsonObject{{"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "ignored"}}}},
                                         {"structuredContent", QJsonObject{{"messages", QJsonArray{m}}}}}}},
      d);
  // The hits are examined only when the reply is of the structured kind; for another kind a
  // failing row names what came back.
  if (structured.kind != ToolReply::Kind::structured) {
    check(false, "email codes: structured rows win over the text (got " + structured.describe() + ")");
  } else {
    const auto& h = structured.hits;
    check(
        h.size() == 1 && h[0].code == u"709439" && first && h[0].id == first->id && h[0].receivedAt == d.addSecs(-120),
        "email codes: structured rows win over the text, keep the exact receive time, and give the same id as the "
        "text path");
  }
}

void windowAndRows(Fixture& f, const Check& check) {
  const QDateTime& d = f.d;
  const QString& box = f.box;
  const QJsonObject& m = f.m;
  QJsonObject future = m;
  // Ten minutes ahead is far beyond the two minutes allowed for clock difference. Without an upper
  // bound, a message dated in the future would stay inside the window long after it arrived.
  future["received_ms"] = ms(d.addSecs(600));
  check(hits(QJsonArray{future}, d).isEmpty(), "email codes: a message dated ten minutes in the future is refused");
  const QString u =
      QStringLiteral("- someday | %1 | Your StubHub One Time Pin: 709439\n  pin\n  [%2 id 1a16b356ee7a1d5f]")
          .arg(QLatin1String(kStubHub), box);
  check(parse(u, d).isEmpty(), "email codes: an unreadable time is refused, never treated as now");
  // Both texts hold a run of digits, 48213977 and 552901. Only the second is introduced as a
  // verification code, so taking the first number met would offer the order number.
  const QJsonObject shop{{"mailbox", box},
                         {"id", "1a16b356ee7a1d60"},
                         {"received_ms", ms(d)},
                         {"from", "Shop <no-reply@shop.example>"},
                         {"subject", "Order 48213977: confirm it's you"},
                         {"snippet", "Your verification code is 552901."}};
  const QList<Hit> shopHits = hits(QJsonArray{shop}, d);
  check(!shopHits.isEmpty() && shopHits[0].code == u"552901",
        "email codes: the code in the snippet wins over an order number in the subject");
}

void entitiesAndDomains(Fixture& f, const Check& check) {
  // Decoding &amp; first would turn &amp;lt; into &lt; and then into <, decoding the text twice.
  // Last, it leaves &lt; as the sender wrote it.
  check(entities("&amp;lt;b&amp;gt; &amp; &#39;x&#39;") == u"&lt;b&gt; & 'x'",
        "email codes: &amp; is decoded last, so &amp;lt; stays the text &lt;");
  // A single event whose JSON is split over two data lines; neither line parses alone, so they
  // must be joined before parsing.
  const QByteArray s2 = "event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"id\":2,\"result\":{}}\n\n";
  // The first event is a progress notification with a method and no result. Stopping at the first
  // event would miss the reply with id 5 behind it.
  const QByteArray s3 =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\ndata: "
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n";
  const bool fromS2 = idOf(rpcResult(s2)) == 2;
  check(fromS2 && idOf(rpcResult(s3)) == 5,
        "email codes: a streamed reply joins its data lines and skips events with no result");
  // Taking the label before the last dot would name barclays.co.uk "Co", so co.uk counts as one
  // ending. In mail.chase.com the subdomain is what has to be dropped.
  check(displayName("alerts@barclays.co.uk") == u"Barclays" && displayName("no-reply@mail.chase.com") == u"Chase",
        "email codes: two-level country domains");
}

void signinMailReadInFull(Fixture& f, const Check& check) {
  const QDateTime& d = f.d;
  // Both findings of this case are stored in the Fixture: refusedMailboxOneOffer works on f.h and
  // linksAndNotices on f.queued.
  f.queued = pending(QJsonArray{f.y}, d);
  const QList<Pending>& queued = f.queued;
  check(hits(QJsonArray{f.y}, d).isEmpty() && queued.size() == 1,
        "email codes: a sign-in email with no code in its preview is queued to be read in full");
  f.h = queued.isEmpty() ? std::nullopt : bodyHit(queued[0], fullTextF(), d);
  const std::optional<Hit>& h = f.h;
  // h can hold a value only if queued was not empty, so the && order also protects queued[0]. The
  // id must be the queued mail's own, which ties the code to the message it was read from.
  check(h && h->code == u"318204" && h->from == u"YPO Concierge" && h->id == queued[0].id,
        "email codes: YPO's code after 'Enter a code instead:' is read from the full text (" +
            (h ? describe(*h) : QStringLiteral("none")) + ")");
}

void refusedMailboxOneOffer(Fixture& f, const Check& check) {
  const QString& box = f.box;
  const std::optional<Hit>& h = f.h;
  const QString refused = "Google refused access to " + box +
                          " (unauthorized_client). The domain's Admin console delegation may be missing.";
  const QString failure = "Gmail 500 for " + box;
  using Outcome = MailCodeWatcher::Outcome;
  check(MailCodeWatcher::outcome(ToolReply::makeFailed(refused)) == Outcome::skipped &&
            MailCodeWatcher::outcome(ToolReply::makeFailed(failure)) == Outcome::failed,
        "email codes: a mailbox Google refuses is told apart from a real failure");
  // Without a code from the previous case there is nothing to compare, and that case has already
  // reported the failure. h2 differs from h in its id alone and must share its key; h3 also has
  // another code and must not.
  if (h) {
    Hit h2 = *h;
    h2.id = QStringLiteral("email:other-mailbox");
    Hit h3 = h2;
    h3.code = QStringLiteral("999999");
    check(offerKey(*h) == offerKey(h2) && offerKey(*h) != offerKey(h3),
          "email codes: the same code arriving in two mailboxes is one offer");
  }
}

void linksAndNotices(Fixture& f, const Check& check) {
  const QDateTime& d = f.d;
  const QList<Pending>& queued = f.queued;
  const QJsonObject& y = f.y;
  // In the first text the numbers 482910 and 773311 occur only inside the link, so nothing may be
  // found. The second keeps a link and adds 551177 outside it, which shows that the link is
  // skipped and not the whole message.
  if (!queued.isEmpty()) {
    const auto none = bodyHit(
        queued[0], "Subject: x\nVerify your sign-in here: https://www.ypo.org/login?id=482910&t=773311 Thanks", d);
    const auto code = bodyHit(
        queued[0], "Subject: x\nVerify your sign-in here: https://www.ypo.org/login?id=482910 or enter code 551177", d);
    check(!none && code && code->code == u"551177",
          "email codes: numbers inside a link in the full text are never offered as a code");
  }
  // The word "code" appears in both subject and snippet, so that word alone must not be enough to
  // have a message read in full.
  QJsonObject promo = y;
  promo["subject"] = "Your promo code inside";
  promo["snippet"] = "Save 20% this weekend with a promo code.";
  check(pending(QJsonArray{promo}, d).isEmpty(), "email codes: a promo-code email is not read in full");
  QJsonObject shipped = y;
  shipped["subject"] = "Your order has shipped";
  shipped["snippet"] = "Your package is on the way and arrives Tuesday.";
  check(pending(QJsonArray{shipped}, d).isEmpty(),
        "email codes: a non-sign-in email without a code is never read in full");
}

void oauthClockAndLabels(Fixture& f, const Check& check) {
  const QDateTime& d = f.d;
  const QJsonObject& m = f.m;
  check(oauthError("{\"error\":\"invalid_grant\"}") == QStringLiteral("invalid_grant") && !oauthError("busy"),
        "email codes: the OAuth error code is read, not guessed from the status");
  QJsonObject ahead = m;
  ahead["received_ms"] = ms(d.addSecs(60));
  // Probes both sides of the two-minute limit: 60 seconds ahead must give a hit, 180 seconds ahead
  // none. The second probe runs only if the first passed, and both share one row.
  bool clock = hits(QJsonArray{ahead}, d).size() == 1;
  if (clock) {
    ahead["received_ms"] = ms(d.addSecs(180));
    clock = hits(QJsonArray{ahead}, d).isEmpty();
  }
  check(clock, "email codes: up to two minutes of clock difference is accepted, three minutes ahead is refused");
  // The first event does have a result key, but its value is null. Testing only for the key would
  // return id 3 instead of 4.
  const QByteArray s4 =
      "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":null}\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n";
  check(idOf(rpcResult(s4)) == 4, "email codes: a JSON null result is not a reply");
  check(displayName("codes@shop.or.jp") == u"Shop", "email codes: or.jp is a two-level country domain");
  check(MailState::label(MailState::awaitingApproval("abcdefghijklmnop")) == u"awaiting approval" &&
            MailState::label(MailState::failed("server said something")) == u"failed",
        "email codes: saved status labels are fixed, never an id or server text");
}

// In the order the rows are reported; a case that builds on an earlier one's finding comes after it.
struct Case {
  const char* name;
  void (*run)(Fixture&, const Check&);
};
// structuredRows needs the hit from textListing, while the refused-mailbox and links cases need
// what the full read of the sign-in mail left behind. Moving one of these ahead of its source
// makes it fail or drop a row.
constexpr Case kEmailCases[] = {
    {"the text listing", textListing},
    {"query, retry phrase, names, callback, held back", queryAndNames},
    {"a streamed reply", streamedReply},
    {"structured rows win over the text", structuredRows},
    {"window and rows", windowAndRows},
    {"entities, streams, country domains", entitiesAndDomains},
    {"a sign-in mail read in full", signinMailReadInFull},
    {"a refused mailbox, one offer per code", refusedMailboxOneOffer},
    {"links, promotions and shipping notices", linksAndNotices},
    {"OAuth errors, clock difference, null results, or.jp, labels", oauthClockAndLabels},
};

}  // namespace

// Makes the guard on one queue and answers it from another, then blocks the calling thread until
// both sides have signalled. Passing needs the first answer delivered and the second turned down.
selftest::Row continuationGuard() {
  auto box = std::make_shared<GuardBox>();
  auto home = std::make_shared<platform::SerialQueue>(QStringLiteral("com.quorvane.tidewick.selftest.continuation"));
  auto resumer = std::make_shared<platform::SerialQueue>(QStringLiteral("com.quorvane.tidewick.selftest.resumer"));
  // A QCoro task starts at once and keeps running when the returned Task is dropped, so the
  // closure need not wait for it. The coroutine takes its arguments by value and so holds its own
  // references.
  home->async([box, resumer] { awaitGuard(box, resumer); });
  // Bounds a hang only: a loaded machine may take seconds to run either thread.
  constexpr int kHangMs = 120000;
  // Both signals are needed: after done alone, the second answer may not have been tried and
  // box->second would still be true. Each wait has its own limit of 120 seconds.
  const bool signalled = box->done.tryAcquire(1, kHangMs) && box->answered.tryAcquire(1, kHangMs);
  const bool ok = signalled && box->value == 1 && !box->second;
  if (!signalled) {
    // The task may still run: its queues are left to it until the process ends.
    new std::shared_ptr<platform::SerialQueue>(home);
    new std::shared_ptr<platform::SerialQueue>(resumer);
  }
  return {ok,
          QStringLiteral("sign-in sheet: a continuation resumes once; a late second answer is ignored, never a crash")};
}

QDateTime referenceTime() {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1792800000, Qt::UTC);
  // 8:02pm Eastern is 00:02 UTC on the next day, which is also now plus 120 seconds. The fallback
  // thus names the same instant, and a date that cannot be read does not shift the fixtures.
  return date(QStringLiteral("Oct 23, 8:02pm"), now).value_or(now.addSecs(120));
}

QString mailbox() { return QStringLiteral("sam@example.com"); }

// Matches the StubHub row of the text listing in id, pin and, at the reference time, receive time.
// Changing it here alone breaks the comparison of the two formats.
QJsonObject sampleRow(const QDateTime& at) {
  return QJsonObject{{"mailbox", mailbox()},
                     {"id", "1a16b356ee7a1d5e"},
                     {"received_ms", ms(at.addSecs(-120))},
                     {"from", kStubHub},
                     {"subject", "Your StubHub One Time Pin: 709439"},
                     {"snippet", "Sam: Use the code below to access your StubHub account. 709439"}};
}

selftest::Rows codesFromEmail() {
  selftest::Rows rows;
  // Appends to the local rows by reference. A failed check does not stop the run, so later cases
  // still report.
  const Check check = [&](bool ok, const QString& name) { rows.push_back({ok, name}); };
  Fixture f;
  for (const Case& c : kEmailCases) c.run(f, check);
  return rows;
}

}  // namespace MailChecks
