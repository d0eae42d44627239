#pragma once
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>
#include <functional>

namespace platform {

// Opens addresses in the user's default handlers. Only https, http on a loopback address, or
// a scheme the caller names is ever handed on: a link never starts a local file or program.
namespace Workspace {
bool isAllowed(const QUrl& url, const QStringList& extraSchemes = {});
// Whether xdg-open, run in `env`, reaches a browser for a web address of the scheme (http or
// https): an application entry that declares the scheme, else the commands $BROWSER lists (a
// ':'-separated list, xdg-open itself left out), else when $BROWSER names none and a display is
// named the graphical browsers xdg-open tries by name. A command counts when it is a program on
// env's PATH.
bool hasBrowser(const QString& scheme, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
// False when the address is not allowed or no handler took it, a web address also when no
// browser is there (hasBrowser). A handler may fail after it was asked (xdg-open finds no
// browser, or the browser exits with an error): `failed` then runs, on this thread. `took` runs
// once the handler has ended having taken it.
bool open(const QUrl& url, const QStringList& extraSchemes = {}, const std::function<void()>& failed = {},
          const std::function<void()>& took = {});
// For a web address opened with no `failed` of its own (the kits' menus and links): made as the
// address is asked for, so it can note what was pressed, and run when no browser takes it, at
// once or later. Empty: such a failure goes unsaid.
std::function<std::function<void()>()>& cannotOpenHook();
}  // namespace Workspace

}  // namespace platform
