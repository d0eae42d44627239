#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

#include "codes/SigninCode.h"

// The line protocol of the code socket: one compact JSON object per line, keys sorted,
// "/" written as "\/", times in whole seconds UTC.
namespace codes::protocol {

enum class MessagesState { granted, needsFullDiskAccess, off };

constexpr int protocolVersion = 1;
constexpr qsizetype readPiece = 4096;
constexpr qsizetype maxUnfinishedLine = 16384;
constexpr qsizetype maxUsedIdLength = 64;

QString wireValue(MessagesState state);
// 2026-03-14T09:26:53Z: fractions of a second are dropped.
QString isoTime(const QDateTime& t);

QJsonObject hello(MessagesState state);
// "type", "id", "code", "from", "received_at", "expires_at", and "source" only when set.
QJsonObject line(const SigninCode& code);
// Compact JSON with sorted keys and escaped solidus, followed by a line feed.
QByteArray encode(const QJsonObject& object);

// The id of a "used" line, or nothing for every other line.
std::optional<QString> usedId(const QByteArray& line);

// Joins the pieces a connection reads into whole lines.
class LineBuffer {
 public:
  // Appends and cuts every complete line (without its line feed).
  std::vector<QByteArray> take(const char* data, qsizetype size);
  // The unfinished line has grown past the limit: the connection must be closed.
  bool overflowed() const { return pending_.size() > maxUnfinishedLine; }
  qsizetype pending() const { return pending_.size(); }

 private:
  QByteArray pending_;
};

}  // namespace codes::protocol
