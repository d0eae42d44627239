/*
 * Decides whether the running copy counts as installed, and passes login-item calls on to the
 * platform code only if it does. A copy qualifies when its app folder sits directly in an
 * Applications folder, judged by name or by identity on disk, or when its executable passes the
 * location and ownership checks for program folders. Every call that could reach the service asks
 * this first; a refusal gives false or no value. A test path and a trap, both process-wide, stand
 * in for the real copy and the real service, so the self-test at the end can count calls without
 * making them.
 */
#include "system/LoginItemGate.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>

#include "BuildConfig.h"
#include "platform/Bundle.h"
#include "platform/DesktopEntry.h"
#include "platform/Log.h"

namespace LoginItemGate {
namespace {
// canonicalFilePath() is empty for a path that does not exist; such a path is only made absolute
// and cleaned, with its links left unresolved.
QString resolved(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
}

// Reads the home folder from the account record, because QDir::homePath() follows HOME and would
// let the environment choose which Applications folder counts. It is the fallback when there is no
// usable record.
QString recordHome() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    const QByteArray raw(pw->pw_dir);
    QString text = QString::fromUtf8(raw);
    if (text.toUtf8() == raw) return text;  // not valid UTF-8 otherwise
  }
  return QDir::homePath();
}

// The running copy, taken when the process started.
QString runningPath() { return platform::Bundle::path(); }

// Guards noted, which holds one "verb item" key, such as "register mainApp", for each refusal
// already logged.
QMutex noteLock;
QSet<QString> noted;
// Written by the self-test only, before anything else runs.
std::optional<QString> gTestPath;
std::atomic<bool> gTrap{false};
std::atomic<int> gTrapped{0};

// Logs a refusal once per verb and item, so repeated status calls do not fill the log. The inner
// block releases the lock before the log call.
void skip(const QString& verb, const Item& item) {
  const QString key = verb + " " + item.description();
  {
    QMutexLocker lock(&noteLock);
    if (noted.contains(key)) return;
    noted.insert(key);
  }
  platform::Log::notice("login-gate", QStringLiteral("skipped %1 %2: not an installed copy (%3)")
                                          .arg(verb, item.description(), gTestPath.value_or(runningPath())));
}

// Whether the item has a service to ask; the trap counts the call instead.
bool service(const Item& item) {
  // Tested before the kind, so with the trap on an agent or daemon is counted too.
  if (gTrap) {
    ++gTrapped;
    return false;
  }
  return item.kind == Item::Kind::mainApp;
}

QString word(Status s) {
  switch (s) {
    case Status::notRegistered: return QStringLiteral("notRegistered");
    case Status::enabled: return QStringLiteral("enabled");
    case Status::requiresApproval: return QStringLiteral("requiresApproval");
    case Status::notFound: return QStringLiteral("notFound");
  }
  return QStringLiteral("unknown");
}

// Both fields are needed: inode numbers are unique only within one device.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Kind { file, folder };

bool ownedSafely(const QString& path, uid_t user, Kind kind) {
  return platform::LoginItem::ownedSafely(path, user, kind == Kind::folder);
}
}  // namespace

QString Item::description() const {
  switch (kind) {
    case Kind::agent: return "agent " + name;
    case Kind::daemon: return "daemon " + name;
    case Kind::loginItem: return "loginItem " + name;
    case Kind::mainApp: return QStringLiteral("mainApp");
  }
  return {};
}

QString accountHome() { return resolved(recordHome()); }

// Returns the folder that holds each app bundle on the path. "/Applications/My
// App.app/Contents/Library/LoginItems/Helper.app" gives "/Applications" and "/Applications/My
// App.app/Contents/Library/LoginItems"; a path without a bundle gives an empty list.
QStringList appParents(const QString& path) {
  const QStringList parts = path.split('/', Qt::SkipEmptyParts);
  QStringList parents;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QString& c = parts[i];
    // ".app" alone has four characters, so at least five demands a name before the suffix. The
    // suffix may be in any case.
    if (c.size() < 5 || !c.toLower().endsWith(QLatin1String(".app"))) continue;
    // A bundle is either the last part or is followed by Contents. In
    // "/Applications/Archive.app/My App.app" this skips Archive.app, leaving
    // "/Applications/Archive.app" as the only parent, which is no install folder.
    if (i + 1 < parts.size() && parts[i + 1] != QLatin1String("Contents")) continue;
    parents << "/" + parts.mid(0, i).join('/');
  }
  return parents;
}

// The order matters: installedOnDisk() takes the first two entries as the real folders, and the
// other two are the Data-volume spellings of the same ones.
QStringList roots(const QString& home) {
  const QString homeApps = QDir::cleanPath(home + "/Applications");
  return {"/Applications", homeApps, "/System/Volumes/Data/Applications", "/System/Volumes/Data" + homeApps};
}

// The parent must equal a root exactly, case included, so a copy in "/Applications/Old" does not
// match.
bool installed(const QString& path, const QString& home) {
  const QStringList rs = roots(home);
  for (const QString& p : appParents(path))
    if (rs.contains(p)) return true;
  return false;
}

// Compares device and inode instead of names, which finds an install folder reached through a
// link. Only the parent folder is looked up, so the bundle itself need not exist; roots and
// parents that cannot be read are passed over.
bool installedOnDisk(const QString& path, const QString& home) {
  std::vector<struct stat> rootIds;
  for (const QString& r : roots(home).mid(0, 2)) {
    struct stat st {};
    if (::stat(QFile::encodeName(r).constData(), &st) == 0) rootIds.push_back(st);
  }
  for (const QString& p : appParents(path)) {
    struct stat st {};
    if (::stat(QFile::encodeName(p).constData(), &st) != 0) continue;
    for (const struct stat& r : rootIds)
      if (sameFile(st, r)) return true;
  }
  return false;
}

QStringList programRoots() {
  QStringList folders{QDir::cleanPath(QStringLiteral(TIDEWICK_INSTALL_BINDIR))};
  if (!folders.contains(QStringLiteral("/usr/bin"))) folders << QStringLiteral("/usr/bin");
  return folders;
}

bool installedProgram(const QString& program, const QStringList& binFolders) {
  // Only an absolute path already in its cleaned form goes on, so ".." or a doubled slash cannot
  // make the folder comparison below misleading.
  if (!QDir::isAbsolutePath(program) || QDir::cleanPath(program) != program) return false;
  QString folder = QFileInfo(program).path();
  if (!binFolders.contains(folder)) return false;
  if (!ownedSafely(program, ::geteuid(), Kind::file)) return false;
  // The prefix is root's alone, up to the top: no other account can swap a folder on the way.
  for (;;) {
    if (!ownedSafely(folder, 0, Kind::folder)) return false;
    // For /usr/bin the loop checks /usr/bin, /usr and then /, and succeeds only after the top
    // folder has passed as well.
    if (folder == u"/") return true;
    folder = QFileInfo(folder).path();
  }
}

bool mayAsk() {
  const QString home = accountHome();
  // A test path is judged by name alone; the disk and program checks would describe the running
  // copy instead.
  if (gTestPath) return installed(*gTestPath, home);
  const QString p = runningPath();
  return installed(p, home) || installedOnDisk(p, home) ||
         installedProgram(platform::Bundle::executable(), programRoots());
}

// False means the service was not asked, either because the copy was refused or because the item
// is not the main app. A failure reported by the service is thrown as Error.
bool registerItem(const Item& item) {
  if (!mayAsk()) {
    skip(QStringLiteral("register"), item);
    return false;
  }
  if (!service(item)) return false;
  if (auto error = platform::LoginItem::registerProgram(platform::DesktopEntry::runningProgram())) throw Error(*error);
  return true;
}

bool unregister(const Item& item) {
  if (!mayAsk()) {
    skip(QStringLiteral("unregister"), item);
    return false;
  }
  if (!service(item)) return false;
  if (auto error = platform::LoginItem::unregister()) throw Error(*error);
  return true;
}

// No value means the question was not put, while notFound is the answer for any item but the main
// app. The trap is therefore checked here: false from service() would not tell the two apart.
std::optional<Status> status(const Item& item) {
  if (!mayAsk()) {
    skip(QStringLiteral("status"), item);
    return std::nullopt;
  }
  if (gTrap) {
    ++gTrapped;
    return std::nullopt;
  }
  if (item.kind != Item::Kind::mainApp) return Status::notFound;
  return platform::LoginItem::status(platform::DesktopEntry::runningProgram());
}

// Builds one line such as "mainApp=enabled", with items separated by spaces; an empty list asks
// about the main app. A refusal here is not logged.
std::optional<QString> readAtLaunch(const QList<Item>& items) {
  if (!mayAsk()) return std::nullopt;
  const QList<Item> asked = items.isEmpty() ? QList<Item>{Item::mainApp()} : items;
  QStringList words;
  for (const Item& item : asked) {
    QString w;
    if (gTrap) {
      ++gTrapped;
      w = QStringLiteral("not asked (not an installed copy)");
    } else {
      w = word(item.kind == Item::Kind::mainApp ? platform::LoginItem::status(platform::DesktopEntry::runningProgram())
                                                : Status::notFound);
    }
    words << item.description() + "=" + w;
  }
  return words.join(u' ');
}

void setTestPath(std::optional<QString> path) {
  gTestPath = std::move(path);
  // Another copy is judged: its refusals have not been logged yet.
  QMutexLocker lock(&noteLock);
  noted.clear();
}
void setTrap(bool on) { gTrap = on; }
int trapped() { return gTrapped; }
void resetTrapped() { gTrapped = 0; }
void forgetRefusals() {
  QMutexLocker lock(&noteLock);
  noted.clear();
}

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
  // The order counts: cases[5], the staging copy, is used again below as the refused path.
  const Case cases[] = {
      {"/Applications/My App.app", true, "/Applications copy may ask"},
      {"/Users/x/Applications/My App.app", true, "~/Applications copy may ask"},
      {"/Applications/My App.app/Contents/Library/LoginItems/Helper.app", true,
       "a helper inside the installed app may ask"},
      {"/Applications/My App.app/Contents/MacOS/myapp", true, "the binary inside the installed app may ask"},
      {"/Applications/Old/My App.app", false, "a copy in a SUBFOLDER of /Applications may NOT ask"},
      {"/Users/x/Developer/.mac-sendloom-wt/myapp/build.noindex/release-288/My App.app", false,
       "sendloom staging copy may NOT ask (the 2026-11-20 outage)"},
      {"/Users/x/Developer/myapp/build.noindex/stage/My App.app/Contents/Library/LoginItems/Helper.app", false,
       "a helper inside a staged copy may NOT ask"},
      {"/private/tmp/capture/My App.app", false, "capture copy in /private/tmp may NOT ask"},
      {"/Users/x/Developer/Applications-old/My App.app", false,
       "a folder merely NAMED Applications elsewhere may NOT ask"},
      {"/Users/y/Applications/My App.app", false, "another account's Applications may NOT ask"},
      {"/Users/x/Developer/myapp/.build/debug/myapp", false, "a bare binary may NOT ask"},
      {"/System/Volumes/Data/Applications/My App.app", true, "the Data-volume spelling of /Applications may ask"},
      {"/applications/My App.APP", false, "a case variant of the install folder may NOT ask (another folder here)"},
      {"/Applications/Archive.app/My App.app", false,
       "a copy inside a plain folder that ends in .app in /Applications may NOT ask"},
      {"/Users/x.app/Developer/build.noindex/My App.app", false,
       "a folder that merely ENDS in .app above the install folder does not make a copy installed", "/Users/x.app"},
  };
  for (const Case& c : cases) line(installed(c.path, c.home) == c.expected, c.sentence);

  // Against the real disk, in a home of our own: an install folder named by another path is the
  // same folder; a staging folder is not.
  QTemporaryDir scratch;
  // Resolved first, so that a link in the temporary folder's own path does not affect the
  // comparisons by name.
  const QString base = resolved(scratch.path());
  const QString home = base + "/home";
  const bool made = QDir().mkpath(home + "/Applications") && QFile::link(home + "/Applications", base + "/apps-link");
  line(made && installedOnDisk(base + "/apps-link/Probe.app", home) && !installed(base + "/apps-link/Probe.app", home),
       "an Applications folder reached through a link is found by identity on disk, not by name");
  line(made && !installedOnDisk(base + "/build.noindex/Probe.app", home),
       "a staging folder is NOT found by identity on disk");

  // The rule must judge the account's real folders even when HOME says otherwise.
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", "/nonexistent-home-for-login-gate");
  const QString underOtherHome = accountHome();
  qputenv("HOME", savedHome);
  line(underOtherHome == resolved(recordHome()) && !underOtherHome.startsWith("/nonexistent-home"),
       "account home is the account record's home");

  // The trap counts every call that would reach the service.
  setTrap(true);
  resetTrapped();
  setTestPath(QString(cases[5].path));
  bool quiet = true;
  try {
    quiet = !status(Item::mainApp()) && !registerItem(Item::mainApp()) && !unregister(Item::agent("x.plist")) &&
            !readAtLaunch({Item::mainApp(), Item::loginItem("x")});
  } catch (const Error&) {
    quiet = false;
  }
  line(quiet && trapped() == 0,
       "a refused copy gets nil / false from every entry point and reaches the login-item service 0 times");
  // Each of the four calls now passes the gate and adds one to the trap's count; the empty list in
  // the last stands for one item.
  setTestPath(QStringLiteral("/Applications/My App.app"));
  resetTrapped();
  try {
    (void)status(Item::mainApp());
    (void)registerItem(Item::mainApp());
    (void)unregister(Item::mainApp());
    (void)readAtLaunch({});
  } catch (const Error&) {
  }
  line(trapped() == 4, "an installed copy reaches the login-item service once per call (4 calls)");
  // Both are reset before the next check, so that mayAsk() judges the real running copy.
  setTrap(false);
  setTestPath(std::nullopt);

  if (args.contains(QStringLiteral("--expect-refused")))
    line(!mayAsk(), "this copy (" + runningPath() + ") is refused by the gate");
  if (args.contains(QStringLiteral("--force-fail"))) line(false, "force-fail decoy (must FAIL)");

  if (failed == 0) std::printf("login gate selftest: PASS\n");
  else std::printf("login gate selftest: %d FAIL\n", failed);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace LoginItemGate
