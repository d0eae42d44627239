/*
 * Accepts a URL whose host is localhost, in any letter case, or a literal loopback address; no
 * name is looked up.
 */
#include "platform/Loopback.h"

#include <QHostAddress>

namespace platform {

bool isLoopbackOrigin(const QUrl& url) {
  const QString host = url.host();
  if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace platform
