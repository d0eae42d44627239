// Reading the gateway's replies: JSON-RPC bodies and event streams, tool replies, text
// listings and structured rows, full texts, sender names and entities.
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <cmath>

#include "codes/CodeExtractor.h"
#include "mail/MailLink.h"
#include "platform/JsonBody.h"
#include "platform/OutsideText.h"

namespace MailLink {

namespace {

// Strips only spaces and tabs, not other white space as QString::trimmed() would. A blank text
// gives an empty one.
QString trimSpacesTabs(const QString& s) {
  qsizetype a = 0, b = s.size();
  while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
  while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
  return s.mid(a, b - a);
}

QString trimChars(const QString& s, const QString& chars) {
  qsizetype a = 0, b = s.size();
  while (a < b && chars.contains(s[a])) ++a;
  while (b > a && chars.contains(s[b - 1])) --b;
  return s.mid(a, b - a);
}

// The first n user-visible characters; a character is never cut in half.
QString firstCharacters(const QString& s, int n) {
  // A character takes at least one UTF-16 unit, so a text this short cannot hold more than n.
  if (s.size() <= n) return s;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);
  int count = 0;
  // The finder starts at 0, so the first boundary it returns is the end of the first character and
  // the nth is the place to cut.
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary())
    if (++count == n) return s.left(at);
  return s;
}

// The part of a subject, preview or full text that the extractor reads: its first 8000
// UTF-16 units, never ending on half a surrogate pair.
QString head(const QString& text) {
  constexpr qsizetype kRead = 8000;
  if (text.size() <= kRead) return text;
  QString s = text.left(kRead);
  if (s.back().isHighSurrogate()) s.chop(1);
  return s;
}

// The first 8 bytes of the SHA-256 as 16 hex digits: short, and the same for the same input on
// every run.
QString hex16(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

// A missing key reads as undefined. An explicit null counts as missing too, so a reply with
// "error": null is judged by its result.
bool present(const QJsonValue& v) { return !v.isUndefined() && !v.isNull(); }

// Other JSON messages in a stream, such as progress notices, have neither member and give nothing,
// so the reader goes on to the next event.
std::optional<QJsonObject> replyOf(const QByteArray& data) {
  const QJsonDocument doc = platform::jsonBody(data);
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  if (present(o.value(QStringLiteral("result"))) || present(o.value(QStringLiteral("error")))) return o;
  return std::nullopt;
}

// An array whose elements are all objects, at most kMaxRowsPerReply of them; else nothing.
std::optional<QList<QJsonObject>> objects(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  QList<QJsonObject> out;
  for (const QJsonValue e : v.toArray()) {
    // One element of another type voids the whole list, even past the row limit: the limit stops
    // the adding, not the checking.
    if (!e.isObject()) return std::nullopt;
    if (out.size() < kMaxRowsPerReply) out << e.toObject();
  }
  return out;
}

QString stringOr(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

// The usable parts of one structured row, the window tested on the raw number before any
// date is made.
struct Row {
  QString mailbox, id, from, subject, snippet, ref;
  QDateTime at;
};

// Mailbox, id and time are required. Sender, subject and snippet may be missing and read as empty.
std::optional<Row> row(const QJsonObject& o, const QDateTime& now) {
  const QJsonValue mailbox = o.value(QStringLiteral("mailbox"));
  const QJsonValue id = o.value(QStringLiteral("id"));
  const QJsonValue ms = o.value(QStringLiteral("received_ms"));
  if (!mailbox.isString() || !id.isString() || id.toString().isEmpty() || !ms.isDouble()) return std::nullopt;
  const double received = ms.toDouble();
  const double age = double(now.toMSecsSinceEpoch()) - received;
  // The comparisons are negated so that a NaN fails them. A row 700 s old has age 700000 and
  // passes 720000; one 121 s ahead has -age 121000 and fails 120000. Only numbers near now reach
  // the integer conversion below, which would be undefined for huge ones.
  if (!std::isfinite(received) || !(age <= kWindowPastSeconds * 1000.0) || !(-age <= kWindowFutureSeconds * 1000.0))
    return std::nullopt;
  Row r;
  r.mailbox = mailbox.toString();
  r.id = id.toString();
  r.from = stringOr(o, "from");
  r.subject = stringOr(o, "subject");
  r.snippet = stringOr(o, "snippet");
  // The same form as the bracketed line parse() looks for, so a message whose text listing spells
  // it alike gets the same messageID() from both readings.
  r.ref = u'[' + r.mailbox + QStringLiteral(" id ") + r.id + u']';
  r.at = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(received)), Qt::UTC);
  return r;
}

// Declared early because toolReply() calls it; the body follows in a later unnamed namespace,
// which is the same one within a source file.
std::pair<QList<Hit>, QList<Pending>> readRows(const QJsonArray& messages, const QDateTime& now);

}  // namespace

// ---- bodies

QString query(const QDateTime& now) { return QStringLiteral("after:") + QString::number(now.toSecsSinceEpoch() - 600); }

// Takes bytes in pieces of any size. All of them are kept, since finish() may have to read the
// whole body as plain JSON. Once a reply is found, later bytes are ignored and the same reply is
// returned.
std::optional<QJsonObject> EventReader::feed(const QByteArray& bytes) {
  if (found_) return found_;
  body_.append(bytes);
  for (;;) {
    // A long line arriving in pieces is searched once, not again from its start.
    const qsizetype nl = body_.indexOf('\n', std::max(scanned_, searched_));
    if (nl < 0) {
      searched_ = body_.size();
      break;
    }
    QByteArray text = body_.mid(scanned_, nl - scanned_);
    scanned_ = nl + 1;
    // The carriage return is dropped only once its line feed has come, so the two may arrive in
    // separate reads.
    if (text.endsWith('\r')) text.chop(1);
    if (auto r = line(std::move(text))) return found_ = r;
  }
  return std::nullopt;
}

// Call once the body has ended. It tries the unfinished last line, then the event still open, then
// the whole body as JSON. That last step takes any object, even one without a result or error;
// toolReply() then reports the missing result.
std::optional<QJsonObject> EventReader::finish() {
  if (found_) return found_;
  if (scanned_ < body_.size()) {
    // The last line has no line feed: a carriage return at its end is its own.
    QByteArray text = body_.mid(scanned_);
    scanned_ = body_.size();
    if (auto r = line(std::move(text))) return found_ = r;
  }
  if (auto r = endEvent()) return found_ = r;
  const QJsonDocument whole = platform::jsonBody(body_);
  if (whole.isObject()) return found_ = whole.object();
  return std::nullopt;
}

// An empty line closes the event. Lines other than "data:" are ignored, and just one space after
// the colon is removed.
std::optional<QJsonObject> EventReader::line(QByteArray text) {
  if (text.isEmpty()) return endEvent();
  if (!text.startsWith("data:")) return std::nullopt;
  text.remove(0, 5);
  if (text.startsWith(' ')) text.remove(0, 1);
  // Data lines of one event are joined by line feeds. The flag, not the length of data_, tells
  // whether one came before, so an empty data line still counts.
  if (hasData_) data_.append('\n');
  data_.append(text);
  hasData_ = true;
  return std::nullopt;
}

std::optional<QJsonObject> EventReader::endEvent() {
  if (!hasData_) return std::nullopt;
  // The event's data is cleared whether or not it proves to be a reply, so nothing leaks into the
  // next event.
  const QByteArray data = std::exchange(data_, {});
  hasData_ = false;
  return replyOf(data);
}

std::optional<QJsonObject> rpcResult(const QByteArray& body) {
  EventReader reader;
  if (auto r = reader.feed(body)) {
    // A whole JSON object wins; it can never hold a data line, so this only keeps the order.
    return r;
  }
  return reader.finish();
}

// ---- tool replies

QString ToolReply::describe() const {
  switch (kind) {
    case Kind::text: return QStringLiteral("text(\"%1\")").arg(text);
    case Kind::structured:
      return QStringLiteral("structured(%1 hits, %2 pending)").arg(hits.size()).arg(pending.size());
    case Kind::heldBack: return QStringLiteral("heldBack(\"%1\")").arg(text);
    case Kind::failed: return QStringLiteral("failed(\"%1\")").arg(text);
  }
  return {};
}

// Judged in a fixed order: a JSON-RPC error, a missing result, a result marked isError, structured
// rows, and last plain text. Held back and failed are told apart only by words in the message,
// compared in lower case.
ToolReply toolReply(const QJsonObject& reply, const QDateTime& now) {
  const QJsonValue error = reply.value(QStringLiteral("error"));
  if (error.isObject()) {
    const QJsonValue m = error.toObject().value(QStringLiteral("message"));
    const QString message = m.isString() ? m.toString() : QStringLiteral("the gateway refused the call");
    const QString lower = message.toLower();
    if (lower.contains(u"held back") || lower.contains(u"unknown tool")) return ToolReply::makeHeldBack(message);
    return ToolReply::makeFailed(message);
  }
  const QJsonValue resultValue = reply.value(QStringLiteral("result"));
  if (!resultValue.isObject()) return ToolReply::makeFailed(QStringLiteral("the gateway's reply had no result"));
  const QJsonObject result = resultValue.toObject();
  QStringList texts;
  // Parts without text are skipped. If the content is no list of objects, the text stays empty.
  if (auto content = objects(result.value(QStringLiteral("content"))))
    for (const QJsonObject& c : *content)
      if (c.value(QStringLiteral("text")).isString()) texts << c.value(QStringLiteral("text")).toString();
  const QString text = texts.join(u'\n');
  // Only a JSON true counts; a missing member, the string "true" or the number 1 does not.
  if (result.value(QStringLiteral("isError")) == QJsonValue(true)) {
    const QString lower = text.toLower();
    // "Not found" counts as held back here, but not in the JSON-RPC error above.
    if (lower.contains(u"held back") || lower.contains(u"not found") || lower.contains(u"unknown tool"))
      return ToolReply::makeHeldBack(text);
    return ToolReply::makeFailed(text);
  }
  const QJsonValue structured = result.value(QStringLiteral("structuredContent"));
  if (structured.isObject()) {
    const QJsonValue messages = structured.toObject().value(QStringLiteral("messages"));
    // An empty list still gives a structured reply with no rows. A missing list, or one with a
    // non-object in it, falls back to the text.
    if (auto rows = objects(messages)) {
      QJsonArray arr;
      for (const QJsonObject& r : *rows) arr.append(r);
      const auto [found, toRead] = readRows(arr, now);
      return ToolReply::makeStructured(found, toRead);
    }
  }
  return ToolReply::makeText(text);
}

// ---- rows

bool inWindow(const QDateTime& at, const QDateTime& now) {
  // The sign is the opposite of the one in row(): a message 720000 ms old gives -720000 and is
  // still inside, one 1 ms older is not.
  const qint64 age = at.toMSecsSinceEpoch() - now.toMSecsSinceEpoch();  // negative: in the past
  return -age <= kWindowPastSeconds * 1000 && age <= kWindowFutureSeconds * 1000;
}

QString messageID(const QString& ref) { return QStringLiteral("email:") + hex16(ref.toUtf8()); }
// The sender and the message play no part, so two mails with the same code share one key and one
// codeID().
QString offerKey(const Hit& hit) { return QStringLiteral("c|") + hit.code; }
QString codeID(const Hit& hit) { return QStringLiteral("email:") + hex16(offerKey(hit).toUtf8()); }

// Marks mail worth reading in full when its preview held no code. The lookbehind concerns only the
// bare word "code": "your code" matches and "promo code" does not, but "promo code, sign in" does
// through "sign in".
const QRegularExpression& signinShape() {
  static const QRegularExpression re(
      QStringLiteral(
          R"((?i)(log\s?-?in|sign\s?-?in|verif|one[\s-]?time|passcode|security code|access code|login code|two-factor|2fa|(?<!promo |promotional |discount |coupon |zip |postal |dress |referral |gift |confirmation )\bcode\b))"),
      QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

std::optional<Hit> hit(const QString& sender, const QString& subject, const QString& snippet, const QString& ref,
                       const QDateTime& at, const QDateTime& now) {
  if (!inWindow(at, now)) return std::nullopt;
  const QString name = displayName(sender);
  // Each part is cut before they are joined, so a very long subject cannot push the snippet out.
  // The ". " keeps the two from running together as one phrase.
  const QString text = entities(head(subject) + QStringLiteral(". ") + head(snippet));
  const auto found = codes::CodeExtractor::extract(text, name);
  if (!found) return std::nullopt;
  // The sender's display name stands in when the extractor names no service.
  return Hit{messageID(ref), found->code, found->from.isEmpty() ? name : found->from, at};
}

// Reads a text listing. A row is "- time | sender | subject"; the lines up to the next "- " are
// its snippet, except a bracketed one with " id ", which is the message reference. Rows lacking a
// reference, a readable time or a code are left out but still count towards the limit.
QList<Hit> parse(const QString& text, const QDateTime& now) {
  QList<Hit> out;
  const QStringList lines = text.split(u'\n');
  int rows = 0;
  for (qsizetype i = 0; i < lines.size() && rows < kMaxRowsPerReply; ++i) {
    if (!lines[i].startsWith(QStringLiteral("- "))) continue;
    ++rows;
    const QStringList fields = lines[i].mid(2).split(QStringLiteral(" | "));
    QString ref, snippet;
    qsizetype j = i + 1;
    for (; j < lines.size() && !lines[j].startsWith(QStringLiteral("- ")); ++j) {
      const QString t = trimSpacesTabs(lines[j]);
      if (t.isEmpty()) continue;
      if (t.startsWith(u'[') && t.endsWith(u']') && t.contains(QStringLiteral(" id "))) ref = t;
      else snippet = snippet.isEmpty() ? t : snippet + u' ' + t;
    }
    // The loop's own increment then lands on the next row, or on the end.
    i = j - 1;
    if (fields.size() < 3 || ref.isEmpty()) continue;
    const auto at = date(fields[0], now);
    if (!at) continue;
    // A subject may itself contain " | ", so everything after the second separator is put back
    // together.
    const QString subject = fields.mid(2).join(QStringLiteral(" | "));
    if (auto h = hit(fields[1], subject, snippet, ref, *at, now)) out << *h;
  }
  return out;
}

namespace {

// Both readings of structured rows in one pass: each row's hit is looked for once.
std::pair<QList<Hit>, QList<Pending>> readRows(const QJsonArray& messages, const QDateTime& now) {
  QList<Hit> hits;
  QList<Pending> pending;
  int n = 0;
  for (const QJsonValue v : messages) {
    // Elements that are not objects count towards the limit as well.
    if (n++ == kMaxRowsPerReply) break;
    if (!v.isObject()) continue;
    const auto r = row(v.toObject(), now);
    if (!r) continue;
    if (auto h = hit(r->from, r->subject, r->snippet, r->ref, r->at, now)) {
      hits << *h;
      // A row ends up in one list at most: with its code found, there is no need to read the
      // message.
      continue;
    }
    if (!signinShape().match(head(r->subject) + u' ' + head(r->snippet)).hasMatch()) continue;
    // The sender stays as given because bodyHit() derives the name itself. The id is the one a hit
    // for this message would have had.
    pending << Pending{messageID(r->ref), r->mailbox, r->id, r->from, r->subject, r->at};
  }
  return {hits, pending};
}

}  // namespace

// This and pending() each make a full pass over the rows; toolReply() calls readRows() directly to
// get both from one.
QList<Hit> hits(const QJsonArray& messages, const QDateTime& now) { return readRows(messages, now).first; }

QList<Pending> pending(const QJsonArray& messages, const QDateTime& now) { return readRows(messages, now).second; }

// Looks for the code in the full text of a message whose preview had none. The hit keeps the
// pending row's id and time, so it stands for the same message.
std::optional<Hit> bodyHit(const Pending& p, const QString& body, const QDateTime& now) {
  const QString name = displayName(p.from);
  const QStringList lines = body.split(u'\n');
  qsizetype first = 0;
  static const QStringList headers = {"From:", "To:", "Cc:", "Date:", "Subject:"};
  // Skips header and blank lines at the top only; a line starting with "Date:" further down
  // belongs to the text.
  for (; first < lines.size(); ++first) {
    const QString t = trimSpacesTabs(lines[first]);
    const bool header = std::any_of(headers.begin(), headers.end(), [&](const QString& h) { return t.startsWith(h); });
    if (!t.isEmpty() && !header) break;
  }
  static const QRegularExpression links(QStringLiteral(R"(https?://\S+|www\.\S+)"));
  QString cleaned = lines.mid(first).join(u'\n');
  // Digits inside an address could be taken for a code. The space keeps the words on either side
  // apart.
  cleaned.replace(links, QStringLiteral(" "));
  // Tested again because time has passed since the row was listed. Only the past edge can newly
  // fail: a row too far in the future was already dropped by row().
  if (now.toMSecsSinceEpoch() - p.receivedAt.toMSecsSinceEpoch() > kWindowPastSeconds * 1000) return std::nullopt;
  const auto found =
      codes::CodeExtractor::extract(entities(head(p.subject) + QStringLiteral(". ") + head(cleaned)), name);
  if (!found) return std::nullopt;
  return Hit{p.id, found->code, found->from.isEmpty() ? name : found->from, p.receivedAt};
}

// ---- names and text

QString displayName(const QString& sender) {
  const QString s = trimSpacesTabs(sender);
  const qsizetype lt = s.indexOf(u'<');
  if (lt >= 0) {
    const QString name = trimChars(s.left(lt), QStringLiteral(" \""));
    if (!name.isEmpty()) return firstCharacters(name, 40);
  }
  const QString bare = trimChars(s, QStringLiteral("<>"));
  const qsizetype at = bare.indexOf(u'@');
  if (at < 0) return firstCharacters(bare, 40);
  const QStringList labels = bare.mid(at + 1).split(u'.', Qt::SkipEmptyParts);
  static const QStringList secondLevel = {"co", "com", "org", "net", "ac", "gov", "edu", "or", "ne", "go", "gob"};
  const qsizetype n = labels.size();
  QString label;
  if (n >= 3 && labels[n - 1].size() == 2 && secondLevel.contains(labels[n - 2])) label = labels[n - 3];
  else if (n >= 2) label = labels[n - 2];
  else if (n == 1) label = labels[0];
  if (label.isEmpty()) return label;
  return label.left(1).toUpper() + label.mid(1);
}

QString entities(const QString& text) {
  QString s = text;
  s.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
  s.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
  s.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  s.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  s.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
  // Must come last: decoded first, "&amp;lt;" would become "&lt;" and then "<", one decoding too
  // many.
  s.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  // This and the next are invisible characters, which could otherwise sit between the digits of a
  // code.
  s.remove(QChar(0x200C));
  s.remove(QChar(0x034F));
  return s;
}

QString describe(const Hit& hit) { return hit.code + QStringLiteral(" from ") + hit.from; }

QString describe(const QList<Hit>& list) {
  QStringList parts;
  for (const Hit& h : list) parts << u'"' + describe(h) + u'"';
  return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

QString scrub(const QString& text, const QStringList& secrets) {
  // Made fit to show first, so a secret split by a direction control is whole again when it is
  // looked for; then one line.
  QString s = platform::outsideText(text, text.size());
  // Very short secrets are passed over, since replacing one would blot out ordinary text wherever
  // its few characters occur.
  for (const QString& secret : secrets)
    if (secret.size() >= 4) s.replace(secret, QStringLiteral("[redacted]"));
  s.replace(u'\n', u' ');
  // The cut comes after the replacing: a secret cut in two would no longer match, and its first
  // part would be shown.
  return firstCharacters(s, kMaxShownText);
}

}  // namespace MailLink
