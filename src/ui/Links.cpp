#include "ui/Links.h"

#include "core/API.h"
#include "platform/Workspace.h"

namespace Links {
namespace {
const QStringList kWebSchemes{QStringLiteral("http")};
}  // namespace

std::function<void(const QUrl&)>& openerHook() {
  static std::function<void(const QUrl&)> f;
  return f;
}

std::optional<QUrl> webAddress(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  // Carriers still hand out plain-http tracking pages: web addresses of either kind are offered.
  if (!platform::Workspace::isAllowed(url, kWebSchemes)) return std::nullopt;
  return url;
}

QString webOrigin() { return APIClient::webOrigin().toString(); }

std::optional<QUrl> alertPage(const QString& alertID) {
  if (alertID.isEmpty()) return std::nullopt;
  return webAddress(webOrigin() + QStringLiteral("/app/#/alert/") + alertID);
}

bool open(const QString& text) {
  const auto url = webAddress(text);
  if (!url) return false;
  if (openerHook()) openerHook()(*url);
  else return platform::Workspace::open(*url, kWebSchemes);
  return true;
}
}  // namespace Links
