#pragma once
#include <QString>
#include <QStringList>

// Only an installed copy may ask the desktop to open it at login; copies run from a build,
// staging or capture folder never may. This holds the installed-copy rule and its
// command-line self-test.
namespace LoginItemGate {
// The account record's home (never $HOME), with symbolic links resolved.
QString accountHome();
// The folders that directly hold an application bundle on the path, outermost first.
QStringList appParents(const QString& path);
// The install roots for an account home, in order.
QStringList roots(const QString& home);
// Installed by name: some bundle on the path sits directly in an install root (any case).
bool installed(const QString& path, const QString& home);
// Whether this running copy may talk to the login-item service.
bool mayAsk();
// "--selftest-login-gate": one line per case and a summary; 0 when every case passed, else 1.
// "--expect-refused" adds a case for the running copy, "--force-fail" a line that always fails.
int selftestCLI(const QStringList& args);
}  // namespace LoginItemGate
