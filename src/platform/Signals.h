#pragma once
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>

namespace platform {

// Distributed notifications: a named signal any process of this user may post, carried on the
// session bus as com.quorvane.KXUpdate.Post(s) on /com/quorvane/KXUpdate.
namespace Signals {
// Calls fn on the main thread each time a post with this name arrives, for as long as
// `context` lives. False when there is no session bus.
bool observe(const QString& name, QObject* context, std::function<void()> fn);
// Posts the name; false when there is no session bus.
bool post(const QString& name);

// Posts that carry a map of texts beside their name, sent by any process of this user as the
// session bus signal `interface`.`member`(s, a{ss}) on `path`; a map sent as a{sv} arrives with
// its values as text, any other second argument as an empty map. Calls fn on the main thread
// for each, for as long as `context` lives. False when there is no session bus.
using PayloadHandler = std::function<void(const QString& name, const QMap<QString, QString>& payload)>;
bool observePayloads(const QString& path, const QString& interface, const QString& member, QObject* context,
                     PayloadHandler fn);
}  // namespace Signals

}  // namespace platform
