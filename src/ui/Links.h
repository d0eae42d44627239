#pragma once
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QMenu;
class QWidget;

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
// When no browser takes it, at once or once the one asked has failed, the window of `near` (by
// default the button pressed, else the control with the focus) says so beside it, on screen and
// to a screen reader.
// `took` runs once the browser has taken it (at once where a test records the address).
bool open(const QString& text, QWidget* near = nullptr, const std::function<void()>& took = {});
// What a window says when a page it was asked to open did not open, and the saying of it beside
// `near` (its window where `near` is null: the one in front).
QString cannotOpenText();
void sayCannotOpen(QWidget* near, const QString& text = cannotOpenText());
// The saying for a page asked for now, beside `near` or what `open` would take in its place, run
// when the page turns out not to open: the control may be gone by then, and its window speaks.
// `text` says what did not open where that is not a web page (a folder).
std::function<void()> sayingCannotOpen(QWidget* near = nullptr, const QString& text = cannotOpenText());
// Has a page that `menu`'s items open and no browser takes said under the menu's title in its
// menu bar, where the person was looking, instead of beside the control with the focus.
void noteMenu(QMenu* menu);
// Replaces the browser launch while set (tests record what would open under a
// platform::ScopedOverride); empty means the browser. A hook, not an object: the session has
// one default browser, and the views open links from every depth of their trees.
std::function<void(const QUrl&)>& openerHook();
}  // namespace Links
