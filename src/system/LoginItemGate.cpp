#include "system/LoginItemGate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace LoginItemGate {
namespace {
QString resolved(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
}

QString recordHome() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    const QByteArray raw(pw->pw_dir);
    const QString text = QString::fromUtf8(raw);
    if (text.toUtf8() == raw) return text;  // not valid UTF-8 otherwise
  }
  return QDir::homePath();
}

QString runningPath() { return resolved(QCoreApplication::applicationFilePath()); }
}  // namespace

QString accountHome() { return resolved(recordHome()); }

QStringList appParents(const QString& path) {
  const QStringList parts = path.split('/', Qt::SkipEmptyParts);
  QStringList parents;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QString& c = parts[i];
    if (c.size() < 5 || !c.toLower().endsWith(QLatin1String(".app"))) continue;
    if (i + 1 < parts.size() && parts[i + 1] != QLatin1String("Contents")) continue;
    parents << "/" + parts.mid(0, i).join('/');
  }
  return parents;
}

QStringList roots(const QString& home) {
  const QString homeApps = QDir::cleanPath(home + "/Applications");
  return {"/Applications", homeApps, "/System/Volumes/Data/Applications", "/System/Volumes/Data" + homeApps};
}

bool installed(const QString& path, const QString& home) {
  QStringList lower;
  for (const QString& r : roots(home)) lower << r.toLower();
  for (const QString& p : appParents(path))
    if (lower.contains(p.toLower())) return true;
  return false;
}

bool mayAsk() { return installed(runningPath(), accountHome()); }

int selftestCLI(const QStringList& args) {
  int failed = 0;
  auto line = [&](bool ok, const QString& sentence) {
    if (!ok) ++failed;
    std::printf("%s  %s\n", ok ? "PASS" : "FAIL", sentence.toUtf8().constData());
  };
  struct Case {
    const char* path;
    bool expected;
    const char* sentence;
    const char* home = "/Users/x";
  };
  const Case cases[] = {
      {"/Applications/My App.app", true, "/Applications copy may ask"},
      {"/Users/x/Applications/My App.app", true, "~/Applications copy may ask"},
      {"/Applications/My App.app/Contents/Library/LoginItems/Helper.app", true, "a helper inside the installed app may ask"},
      {"/Applications/My App.app/Contents/MacOS/myapp", true, "the binary inside the installed app may ask"},
      {"/Applications/Old/My App.app", false, "a copy in a SUBFOLDER of /Applications may NOT ask"},
      {"/Users/x/Developer/.mac-sendloom-wt/myapp/build.noindex/release-288/My App.app", false,
       "sendloom staging copy may NOT ask (the 2026-11-20 outage)"},
      {"/Users/x/Developer/myapp/build.noindex/stage/My App.app/Contents/Library/LoginItems/Helper.app", false,
       "a helper inside a staged copy may NOT ask"},
      {"/private/tmp/capture/My App.app", false, "capture copy in /private/tmp may NOT ask"},
      {"/Users/x/Developer/Applications-old/My App.app", false, "a folder merely NAMED Applications elsewhere may NOT ask"},
      {"/Users/y/Applications/My App.app", false, "another account's Applications may NOT ask"},
      {"/Users/x/Developer/myapp/.build/debug/myapp", false, "a bare binary may NOT ask"},
      {"/System/Volumes/Data/Applications/My App.app", true, "the Data-volume spelling of /Applications may ask"},
      {"/applications/My App.APP", true, "a case variant of the install folder may ask"},
      {"/Applications/Archive.app/My App.app", false,
       "a copy inside a plain folder that ends in .app in /Applications may NOT ask"},
      {"/Users/x.app/Developer/build.noindex/My App.app", false,
       "a folder that merely ENDS in .app above the install folder does not make a copy installed", "/Users/x.app"},
  };
  for (const Case& c : cases) line(installed(c.path, c.home) == c.expected, c.sentence);

  // The rule must judge the account's real folders even when HOME says otherwise.
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", "/nonexistent-home-for-login-gate");
  const QString underOtherHome = accountHome();
  qputenv("HOME", savedHome);
  line(underOtherHome == resolved(recordHome()) && !underOtherHome.startsWith("/nonexistent-home"),
       "account home is the account record's home");

  if (args.contains(QStringLiteral("--expect-refused")))
    line(!mayAsk(), "this copy (" + runningPath() + ") is refused by the gate");
  if (args.contains(QStringLiteral("--force-fail"))) line(false, "force-fail decoy (must FAIL)");

  if (failed == 0) std::printf("login gate selftest: PASS\n");
  else std::printf("login gate selftest: %d FAIL\n", failed);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace LoginItemGate
