/*
 * Builds the sentences that name the service's host, and holds small helpers for the computer's
 * name, poll delays and text length. Sentences that need no host are constants in the header.
 */
#include "core/ModelText.h"

#include <QFile>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <algorithm>

#include "core/API.h"

namespace ModelText {

QString host() { return APIClient::hostName(); }

QString demoEmail() { return QStringLiteral("sample@") + host(); }

QString deviceNotAvailable() {
  return "Browser sign-in is being switched on at " + host() + ". Paste your token for now: " + host() +
         ", Settings, Connect an assistant.";
}

QString tokenTooShort() { return "That token looks too short. Copy it again from " + host() + "."; }

QString tokenNotRecognised() {
  return host() + " did not recognize that token. Copy it again from Settings, Connect an assistant.";
}

QString computerName() {
  QFile f("/etc/machine-info");
  if (f.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
      QString v = QString::fromUtf8(line.mid(16)).trimmed();
      // The length check keeps a lone quote from counting as both ends. The line
      // PRETTY_HOSTNAME="Desk" gives Desk; an empty value falls through to the machine's host
      // name.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.mid(1, v.size() - 2);
      if (!v.isEmpty()) return v;
    }
  }
  const QString h = QSysInfo::machineHostName();
  return h.isEmpty() ? QStringLiteral("Mac") : h;
}

int devicePollDelayMs(std::optional<double> intervalSeconds) {
  if (!intervalSeconds) return 3000;
  // Bounded before the conversion to int: 0.5 gives 2000, 5 gives 5000 and 600 gives 60000.
  return int(std::clamp(*intervalSeconds, 2.0, 60.0) * 1000);
}

int characterCount(const QString& text) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
  // Each boundary after the start closes one cluster, so "e" with a combining accent counts once
  // and an empty text gives 0.
  int n = 0;
  while (f.toNextBoundary() > 0) ++n;
  return n;
}

QString trimmed(const QString& text) {
  // Unicode white space and line breaks, as QString::trimmed() knows them.
  return text.trimmed();
}

}  // namespace ModelText
