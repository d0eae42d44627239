#pragma once
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

namespace platform {

// The desktop's own settings, as its settings portal (org.freedesktop.portal.Settings) offers
// them by namespace and key: "org.gnome.desktop.interface" "enable-animations", ...
namespace DesktopSettings {
// Asks for one value without waiting. fn gets the plain value on the calling thread, or an
// invalid QVariant when the portal is missing, does not know the key or stays silent for two
// seconds; fn is dropped when `context` goes first. False when there is no session bus (then
// fn is never called).
bool read(const QString& ns, const QString& key, QObject* context, std::function<void(const QVariant&)> fn);
// Follows the portal's changes to one value: fn gets each new plain value on the main thread,
// for as long as `context` lives. False when there is no session bus.
bool observe(const QString& ns, const QString& key, QObject* context, std::function<void(const QVariant&)> fn);
}  // namespace DesktopSettings

}  // namespace platform
