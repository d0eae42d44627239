#include "platform/Workspace.h"

#include "platform/DesktopEntry.h"
#include "platform/Loopback.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>

namespace platform::Workspace {

namespace {

// The applications folders xdg-open and its launchers search, most personal first.
QStringList applicationFolders(const QProcessEnvironment& env) {
  QString home = env.value(QStringLiteral("XDG_DATA_HOME"));
  if (home.isEmpty()) home = env.value(QStringLiteral("HOME")) + QStringLiteral("/.local/share");
  QString system = env.value(QStringLiteral("XDG_DATA_DIRS"));
  if (system.isEmpty()) system = QStringLiteral("/usr/local/share:/usr/share");
  QStringList folders;
  for (const QString& dir : (home + u':' + system).split(u':', Qt::SkipEmptyParts))
    folders << dir + QStringLiteral("/applications");
  return folders;
}

// Whether any application the desktop knows takes addresses of the scheme: an entry of the
// applications folders that declares it. Xfce's "Web Browser" entry names the scheme only under
// a key of its own and hands the address on to a helper that ends at $BROWSER or a browser
// by name: the rules below find those where they are.
bool hasHandler(const QString& scheme, const QProcessEnvironment& env) {
  const QString type = QStringLiteral("x-scheme-handler/") + scheme;
  for (const QString& dir : applicationFolders(env)) {
    QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const auto group = DesktopEntry::readEntryGroup(it.next());
      if (!group || group->value(QStringLiteral("Hidden")) == u"true") continue;
      for (const QString& t : group->value(QStringLiteral("MimeType")).split(u';', Qt::SkipEmptyParts))
        if (t.trimmed().compare(type, Qt::CaseInsensitive) == 0) return true;
    }
  }
  return false;
}

// Whether a command line's program runs: a path to an executable file, or a name found on the
// environment's PATH.
bool runs(const QString& command, const QProcessEnvironment& env) {
  const QString program = command.section(u' ', 0, 0, QString::SectionSkipEmpty);
  if (program.isEmpty()) return false;
  if (program.contains(u'/')) {
    const QFileInfo file(program);
    return file.isFile() && file.isExecutable();
  }
  return !QStandardPaths::findExecutable(program, env.value(QStringLiteral("PATH")).split(u':', Qt::SkipEmptyParts))
              .isEmpty();
}

}  // namespace

bool hasBrowser(const QString& scheme, const QProcessEnvironment& env) {
  if (hasHandler(scheme, env)) return true;
  // xdg-open drops itself from the list, so a $BROWSER that names only it names none.
  QStringList listed;
  for (const QString& entry : env.value(QStringLiteral("BROWSER")).split(u':', Qt::SkipEmptyParts))
    if (entry.trimmed() != u"xdg-open") listed << entry.trimmed();
  if (!listed.isEmpty())
    return std::any_of(listed.cbegin(), listed.cend(), [&](const QString& c) { return runs(c, env); });
  // With $BROWSER unset xdg-open tries browsers by name, the graphical ones only where a display
  // is named; the terminal ones it also tries show nothing when started from no terminal.
  if (env.value(QStringLiteral("DISPLAY")).isEmpty() && env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
    return false;
  static const char* const kByName[] = {"x-www-browser", "firefox",   "iceweasel", "seamonkey",        "mozilla",
                                        "epiphany",      "konqueror", "chromium",  "chromium-browser", "google-chrome"};
  return std::any_of(std::begin(kByName), std::end(kByName),
                     [&](const char* name) { return runs(QString::fromLatin1(name), env); });
}

bool isAllowed(const QUrl& url, const QStringList& extraSchemes) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"https") return !url.host().isEmpty();
  if (scheme == u"http") {
    const QString host = url.host();
    // A caller that names http (a carrier's tracking page) takes plain web pages anywhere.
    if (extraSchemes.contains(QStringLiteral("http"), Qt::CaseInsensitive)) return !host.isEmpty();
    return isLoopbackOrigin(url);
  }
  for (const QString& s : extraSchemes)
    if (scheme == s.toLower()) return true;
  return false;
}

std::function<std::function<void()>()>& cannotOpenHook() {
  static std::function<std::function<void()>()> hook;
  return hook;
}

bool open(const QUrl& url, const QStringList& extraSchemes, const std::function<void()>& given,
          const std::function<void()>& took) {
  if (!isAllowed(url, extraSchemes)) return false;
  const QString scheme = url.scheme().toLower();
  const bool web = scheme == u"https" || scheme == u"http";
  // A caller that says nothing itself about a page that did not open (a menu item, a kit's link)
  // still has it said: a press with no answer reads as a press that missed.
  const bool ours = !given && web && cannotOpenHook();
  const std::function<void()> failed = ours ? cannotOpenHook()() : given;
  // A launcher that finds no browser may still exit 0 having opened nothing (XFCE's exo-open
  // does): with no browser for a web address nothing is asked, so no one waits for it.
  if (web && !hasBrowser(scheme)) {
    if (ours && failed) failed();
    return false;
  }
  // xdg-open itself, not a detached start: only its exit says whether a browser took the
  // address. The process is never destroyed while it runs (a destroyed QProcess kills it, and
  // with it a browser it waits for): it deletes itself when it ends.
  auto* opener = new QProcess();
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({QString::fromUtf8(url.toEncoded())});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(opener, &QProcess::finished, opener, [opener, failed, took](int code, QProcess::ExitStatus status) {
    opener->deleteLater();
    if (status != QProcess::NormalExit || code != 0) {
      if (failed) failed();
    } else if (took) {
      took();
    }
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    opener->deleteLater();
    if (failed) failed();
  });
  // Opened for reading though nothing is read: a process opened for nothing has its error
  // output sent to the null device, which clashes with forwarding it (the toolkit warns on every
  // launch). What xdg-open or the browser says about a page that did not open reaches our own.
  opener->start(QIODevice::ReadOnly);
  return true;
}

}  // namespace platform::Workspace
