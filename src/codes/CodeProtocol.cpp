/*
 * Builds the outgoing lines of the code socket and reads the incoming ones. hello() and line()
 * make JSON objects, and encode() turns them into bytes with its own recursive writer, because the
 * escaped solidus is part of the format. In the other direction LineBuffer::take() cuts received
 * bytes into lines, and usedId() picks the id out of one. LineBuffer alone keeps state between
 * calls.
 */
#include "codes/CodeProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

namespace codes::protocol {

QString wireValue(MessagesState state) {
  switch (state) {
    case MessagesState::granted: return QStringLiteral("granted");
    case MessagesState::needsFullDiskAccess: return QStringLiteral("needs-full-disk-access");
    case MessagesState::off: break;
  }
  return QStringLiteral("off");
}

QString isoTime(const QDateTime& t) {
  const qint64 ms = t.toMSecsSinceEpoch();
  // Rounds down on both sides of 1970, which plain division would not do for negative values: 1999
  // ms gives 1 s, and -1500 ms gives -(2499 / 1000) = -2 s, not -1.
  const qint64 secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + 'Z';
}

QJsonObject hello(MessagesState state) {
  return QJsonObject{{"type", "hello"}, {"v", protocolVersion}, {"source", "tidewick"}, {"messages", wireValue(state)}};
}

QJsonObject line(const SigninCode& code) {
  QJsonObject o{{"type", "code"},
                {"id", code.id},
                {"code", code.code},
                {"from", code.from},
                {"received_at", isoTime(code.receivedAt)},
                {"expires_at", isoTime(code.expiresAt())}};
  if (code.source) o.insert("source", *code.source);
  return o;
}

namespace {

void writeString(QByteArray& out, const QString& s) {
  out += '"';
  const QByteArray utf8 = s.toUtf8();
  for (const char ch : utf8) {
    // Unsigned, so that the bytes of a multi-byte UTF-8 character, 0x80 and up, are copied as they
    // are. Where char is signed they would be negative and fall under the control-character test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void writeValue(QByteArray& out, const QJsonValue& v);

void writeObject(QByteArray& out, const QJsonObject& o) {
  QStringList keys = o.keys();
  std::sort(keys.begin(), keys.end());
  out += '{';
  bool first = true;
  for (const QString& k : keys) {
    if (!first) out += ',';
    first = false;
    writeString(out, k);
    out += ':';
    writeValue(out, o.value(k));
  }
  out += '}';
}

void writeValue(QByteArray& out, const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out += "null"; break;
    case QJsonValue::Bool: out += v.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: {
      const double d = v.toDouble();
      // Whole numbers below 9.0e15, just under 2^53, are exact in a double and go out without
      // exponent or fraction. Other finite values get 17 significant digits, enough to read the
      // same double back.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
        out += QByteArray::number(static_cast<qint64>(d));
      else out += QByteArray::number(d, 'g', 17);
      break;
    }
    case QJsonValue::String: writeString(out, v.toString()); break;
    case QJsonValue::Array: {
      out += '[';
      const QJsonArray a = v.toArray();
      for (qsizetype i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        writeValue(out, a.at(i));
      }
      out += ']';
      break;
    }
    case QJsonValue::Object: writeObject(out, v.toObject()); break;
  }
}

// Counts characters (grapheme clusters), stopping once past `limit`.
bool atMostCharacters(const QString& s, qsizetype limit) {
  // A character takes at least one UTF-16 unit, so a short string needs no boundary search. Forty
  // emoji of two units each are 80 units, yet pass a limit of 64.
  if (s.size() <= limit) return true;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype n = 0;
  while (f.toNextBoundary() != -1)
    if (++n > limit) return false;
  return true;
}

}  // namespace

QByteArray encode(const QJsonObject& object) {
  QByteArray out;
  writeObject(out, object);
  // writeString() escapes line feeds inside strings, so this is the only raw one and a reader can
  // split on it.
  out += '\n';
  return out;
}

std::optional<QString> usedId(const QByteArray& line) {
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const QJsonValue type = o.value("type");
  const QJsonValue id = o.value("id");
  // Other keys are ignored. An empty id passes and comes back as an empty string, not as nothing.
  if (!type.isString() || type.toString() != "used" || !id.isString()) return std::nullopt;
  const QString s = id.toString();
  if (!atMostCharacters(s, maxUsedIdLength)) return std::nullopt;
  return s;
}

// Bytes after the last line feed wait in pending_: "a\nb" and then "c\n" give "a", then "bc".
// overflowed() therefore measures only that tail, not the lines already cut.
std::vector<QByteArray> LineBuffer::take(const char* data, qsizetype size) {
  pending_.append(data, size);
  std::vector<QByteArray> lines;
  qsizetype start = 0;
  for (;;) {
    const qsizetype nl = pending_.indexOf('\n', start);
    if (nl < 0) break;
    lines.push_back(pending_.mid(start, nl - start));
    start = nl + 1;
  }
  if (start > 0) pending_.remove(0, start);
  return lines;
}

}  // namespace codes::protocol
