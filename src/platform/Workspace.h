#pragma once
#include <QStringList>
#include <QUrl>
#include <functional>

namespace platform {

// Opens addresses in the user's default handlers. Only https, http on a loopback address, or
// a scheme the caller names is ever handed on: a link never starts a local file or program.
namespace Workspace {
bool isAllowed(const QUrl& url, const QStringList& extraSchemes = {});
// False when the address is not allowed or no handler took it, a web address also when no
// application declares its scheme. A handler may fail after it was asked (xdg-open finds no
// browser, or the browser exits with an error): `failed` then runs, on this thread.
bool open(const QUrl& url, const QStringList& extraSchemes = {}, const std::function<void()>& failed = {});
}  // namespace Workspace

}  // namespace platform
