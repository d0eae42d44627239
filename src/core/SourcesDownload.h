#pragma once
#include <qcoro/qcorotask.h>
#include <QJsonValue>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

// One download of the package-sources list. It carries no token and no cookie, follows
// redirects only within the address's own origin, gives up after `timeoutMs` however slowly
// the body arrives, and drops a body larger than `maxBytes` without reading the rest.
namespace SourcesDownload {
// The parsed JSON of a 200 reply, or nothing: another status, a body that is not JSON (or is
// nested too deeply to read), too large, too slow, or a failed request.
QCoro::Task<std::optional<QJsonValue>> fetch(QNetworkAccessManager& nam, QUrl url, int timeoutMs, qint64 maxBytes);
}  // namespace SourcesDownload
