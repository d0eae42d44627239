#pragma once
#include <QString>

namespace platform {

// Moves a process we started out of the application's own cgroup into a transient scope unit
// of the session's user manager, so it outlives the application's unit (a scope whose PIDs
// is the child and whose CollectMode is "inactive-or-failed").
namespace SessionScope {
// False with the reason when there is no user manager on the session bus or it refused.
bool adopt(qint64 pid, const QString& unitName, QString* why);
}  // namespace SessionScope

}  // namespace platform
