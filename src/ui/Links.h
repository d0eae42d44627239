#pragma once
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// Addresses that come from service data are opened only when they are web addresses (https,
// or http where the workspace allows it) with a host; anything else is not offered at all.
namespace Links {
// The address when the text is a valid http(s) URL with a host, else nothing.
std::optional<QUrl> webAddress(const QString& text);
// The alert's page on the service's web site, when it forms a web address.
std::optional<QUrl> alertPage(const QString& alertID);
// The configured web origin ("https://tidewick.app").
QString webOrigin();
// Opens a web address in the default browser; false (and nothing opened) for anything else.
bool open(const QString& text);
// Replaces the browser launch while set (tests record what would open under a
// platform::ScopedOverride); empty means the browser. A hook, not an object: the session has
// one default browser, and the views open links from every depth of their trees.
std::function<void(const QUrl&)>& openerHook();
}  // namespace Links
