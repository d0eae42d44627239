#pragma once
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
}  // namespace Signals

}  // namespace platform
