#include "platform/Workspace.h"

#include "platform/DesktopEntry.h"
#include "platform/Loopback.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>

namespace platform::Workspace {

namespace {

// Whether any application the desktop knows takes addresses of the scheme: an entry of the
// applications folders that declares it, where the launchers behind xdg-open look.
bool hasHandler(const QString& scheme) {
  const QString type = QStringLiteral("x-scheme-handler/") + scheme;
  for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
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

}  // namespace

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

bool open(const QUrl& url, const QStringList& extraSchemes, const std::function<void()>& failed) {
  if (!isAllowed(url, extraSchemes)) return false;
  // A launcher that finds no browser may still exit 0 having opened nothing (XFCE's exo-open
  // does): with no application for a web address nothing is asked, so no one waits for it.
  const QString scheme = url.scheme().toLower();
  if ((scheme == u"https" || scheme == u"http") && !hasHandler(scheme)) return false;
  // xdg-open itself, not a detached start: only its exit says whether a browser took the
  // address. The process is never destroyed while it runs (a destroyed QProcess kills it, and
  // with it a browser it waits for): it deletes itself when it ends.
  auto* opener = new QProcess();
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({QString::fromUtf8(url.toEncoded())});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(opener, &QProcess::finished, opener, [opener, failed](int code, QProcess::ExitStatus status) {
    opener->deleteLater();
    if ((status != QProcess::NormalExit || code != 0) && failed) failed();
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    opener->deleteLater();
    if (failed) failed();
  });
  opener->start(QIODevice::NotOpen);
  return true;
}

}  // namespace platform::Workspace
