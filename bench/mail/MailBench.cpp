// Main-thread time of one check's parsing: three search replies at the row cap, as event
// streams, read into hits and sign-in mails; then three full texts read for their code. A
// second case takes replies and texts at the byte cap.
#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include "mail/MailClient.h"
#include "mail/MailLink.h"

namespace {

// One moment for the whole run: rows are dated back from it and the parser gets it as the present,
// so no mail grows older while the benchmark repeats.
const QDateTime kNow = QDateTime::currentDateTimeUtc();

// Builds one message row. All variety comes from draws on `rng` in a fixed order, so a seed gives
// the same senders, subjects and numbers each run; `i` goes only into the id, which keeps ids
// unique within a reply (10 ends in 00000000000a).
QJsonObject row(QRandomGenerator& rng, int i) {
  static const QStringList senders = {"Acme <no-reply@acme.com>", "StubHub <noreply@stubhub.com>",
                                      "alerts@chase.com",         "YPO Concierge <concierge@ypo.org>",
                                      "news@shop.co.uk",          "Team <hello@newsletter.io>"};
  static const QStringList subjects = {"Your Acme code is %1",          "Your weekly digest",
                                       "Sign in to your account",       "Your order %1 has shipped",
                                       "Your StubHub One Time Pin: %1", "Security alert"};
  // Between 100000 and 999999, so it has six digits and no leading zero. Subject and snippet share
  // it.
  const QString n = QString::number(100000 + rng.bounded(900000));
  QString subject = subjects.at(rng.bounded(int(subjects.size())));
  subject.replace(QStringLiteral("%1"), n);
  QString snippet = QStringLiteral("Hello Sam, here is what happened on your account today &amp; what to do next. ");
  snippet += QStringLiteral("Use the button to log in, or enter the code below. Order %1 ships Tuesday.").arg(n);
  return QJsonObject{{"mailbox", "sam@example.com"},
                     {"id", QStringLiteral("1a17%1").arg(i, 12, 16, QChar('0'))},
                     {"received_ms", double(kNow.toMSecsSinceEpoch() - rng.bounded(700000))},
                     {"from", senders.at(rng.bounded(int(senders.size())))},
                     {"subject", subject},
                     {"snippet", snippet}};
}

// A search reply as the gateway streams it: the listing as text and as rows, padded with an
// event-stream comment up to `bytes` when asked.
QByteArray searchReply(int seed, qsizetype bytes = 0) {
  QRandomGenerator rng(seed);
  QJsonArray rows;
  QStringList listing;
  for (int i = 0; i < MailLink::kMaxRowsPerReply; ++i) {
    const QJsonObject r = row(rng, i);
    rows.append(r);
    listing << QStringLiteral("- Oct 23, 8:00pm | %1 | %2").arg(r["from"].toString(), r["subject"].toString())
            << "  " + r["snippet"].toString() << QStringLiteral("  [sam@example.com id %1]").arg(r["id"].toString());
  }
  // The same rows go in twice, as readable lines under `content` and as objects under
  // `structuredContent`, so the parser is handed both forms at full size.
  const QJsonObject reply{
      {"jsonrpc", "2.0"},
      {"id", 2},
      {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", listing.join('\n')}}}},
                             {"structuredContent", QJsonObject{{"messages", rows}}}}}};
  QByteArray body = "event: message\r\n";
  const QByteArray data = "data: " + QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\r\n\r\n";
  // A line that starts with a colon is a comment in an event stream. The event line is 16 bytes
  // and the comment's own marks are 6, so a padded body ends 2 bytes above `bytes`. A reply
  // already near or over that size is left unpadded.
  if (bytes > data.size() + 20) body += ": " + QByteArray(bytes - data.size() - 20, 'x') + "\r\n\r\n";
  return body + data;
}

// One full text as plain JSON, without event framing. `bytes` steers the length of the text before
// JSON quoting.
QByteArray readReply(qsizetype bytes) {
  QString text =
      QStringLiteral("From: Acme <no-reply@acme.com>\nTo: sam@example.com\nSubject: Sign in to your account\n\n");
  // Each filler line carries six-digit numbers inside a link, and the real code comes only after
  // the last of them, so there are many near matches ahead of it.
  while (text.size() < bytes - 200)
    text += QStringLiteral("<p>Hello Sam, visit https://www.acme.com/account?id=482910&t=773311 for details.</p>\n");
  text += QStringLiteral("Can't use the link? Enter a code instead: 318204 Thank you.");
  const QJsonObject reply{
      {"jsonrpc", "2.0"}, {"id", 4}, {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"text", text}}}}}}};
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// Times the parsing only: the bodies are built by the caller before the loop starts. Results are
// dereferenced at once, so each body passed in has to hold a complete, readable reply.
void check(benchmark::State& state, const std::vector<QByteArray>& searches, const std::vector<QByteArray>& reads) {
  // Sender and subject repeat the headers that readReply() writes, and the mail is dated 30
  // seconds before `kNow`.
  const MailLink::Pending p{
      "email:0", "sam@example.com", "1", "Acme <no-reply@acme.com>", "Sign in to your account", kNow.addSecs(-30)};
  for (auto _ : state) {
    int hits = 0;
    for (const QByteArray& body : searches) {
      MailLink::EventReader reader;
      // Feeds the body in pieces of 16 KiB, as a network would, with a new reader for each reply.
      // A body of 100000 bytes takes seven calls, the last with 1696 bytes. The copy made by mid()
      // is part of the measured time.
      for (qsizetype at = 0; at < body.size(); at += 16384) reader.feed(body.mid(at, 16384));
      const auto object = reader.finish();
      const MailLink::ToolReply r = MailLink::toolReply(*object, kNow);
      hits += int(r.hits.size() + r.pending.size());
    }
    for (const QByteArray& body : reads) {
      const MailLink::ToolReply r = MailLink::toolReply(*MailLink::rpcResult(body), kNow);
      hits += MailLink::bodyHit(p, r.text, kNow) ? 1 : 0;
    }
    // Uses the sum of all results, so the compiler can't drop the parsing as dead work.
    benchmark::DoNotOptimize(hits);
  }
}

void BM_CheckParsingAtTheRowCap(benchmark::State& state) {
  // Three different seeds, so the three replies differ in senders, subjects and numbers.
  check(state, {searchReply(1), searchReply(2), searchReply(3)},
        {readReply(64 * 1024), readReply(64 * 1024), readReply(64 * 1024)});
}

void BM_CheckParsingAtTheByteCap(benchmark::State& state) {
  // Stays 1024 bytes below each cap, which leaves room for the 2 bytes that searchReply() adds
  // beyond the size asked for.
  const qsizetype search = MailClient::kMaxSearchBytes - 1024, read = MailClient::kMaxReadBytes - 1024;
  check(state, {searchReply(1, search), searchReply(2, search), searchReply(3, search)},
        {readReply(read), readReply(read), readReply(read)});
}

}  // namespace

BENCHMARK(BM_CheckParsingAtTheRowCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckParsingAtTheByteCap)->Unit(benchmark::kMillisecond);
