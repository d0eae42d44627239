#include "platform/Workspace.h"

#include "platform/Loopback.h"

#include <QDesktopServices>

namespace platform::Workspace {

bool isAllowed(const QUrl& url, const QStringList& extraSchemes) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"https") return !url.host().isEmpty();
  if (scheme == u"http") {
    const QString host = url.host();
    // A caller that names http (a carrier's tracking page) takes plain web pages anywhere.
    if (extraSchemes.contains(QStringLiteral("http"), Qt::CaseInsensitive)) return !host.isEmpty();
    return isLoopbackOrigin(url);
  }
  for (const QString& s : extraSchemes)
    if (scheme == s.toLower()) return true;
  return false;
}

bool open(const QUrl& url, const QStringList& extraSchemes) {
  if (!isAllowed(url, extraSchemes)) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace platform::Workspace
