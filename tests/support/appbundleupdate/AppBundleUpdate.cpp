/*
 * Puts a Tidewick bundle through a real update against a local update host and judges the result
 * from outside. prepare() must succeed first: it builds, seals and hosts the next version,
 * installs the starting one and writes the settings that point the application at the host.
 * offer() then publishes the new feed, requestCheck() gets the running copy to look at it, and one
 * of the wait methods polls until the swap is complete. Progress is read from the updater log, the
 * installed Info file, the staging folder and /proc, and inPlace() has the last word on the
 * bundle. The destructor ends whatever still runs.
 */
#include "AppBundleUpdate.h"

#include "platform/Profile.h"

#include <signal.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>

#include "platform/Bundle.h"
#include "platform/CodeSeal.h"
#include "platform/Settings.h"
#include "platform/Signals.h"
#include "updater/KXUpdate.h"

namespace appbundleupdate {
namespace {
QString orDefault(const QString& value, const char* fallback) {
  return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

// A file that is missing and a file that is empty both give empty bytes. The polling code relies
// on this: a log not written yet or a process that has gone reads as nothing and is no error.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The bytes reach `path` only at commit(), so a short write leaves an earlier file as it was. The
// mode is set after that, because the commit puts a new file in place.
bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions mode) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) return false;
  return QFile::setPermissions(path, mode);
}

// Runs a tool to its end; false with its output in why.
bool run(const QString& program, const QStringList& args, QString* why, QString* out = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  // False also when the program could not be started, not only after two minutes. Either way the
  // process is killed and waited for below, so none is left behind.
  const bool finished = p.waitForFinished(120000);
  const QString text = QString::fromUtf8(p.readAll());
  if (out) *out = text;
  if (finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return true;
  if (!finished) {
    p.kill();
    p.waitForFinished();
  }
  if (why) *why = QStringLiteral("%1 %2 failed: %3").arg(program, args.join(u' '), text.trimmed());
  return false;
}

// A process gone or left as a zombie no longer runs.
bool runs(qint64 pid) {
  const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
  // The name in brackets may itself hold a ')', so the last one counts. In "812 (tidewick) S 1" it
  // is at index 13 and the state letter two further, at 15.
  const qsizetype paren = stat.lastIndexOf(')');
  return paren > 0 && stat.size() > paren + 2 && stat.at(paren + 2) != 'Z';
}

// Counted after the name, the fields are state, parent, process group and session, hence index 3:
// "S 1 812 812" gives 812. A process that has gone gives -1, which matches no pid.
qint64 sessionOf(qint64 pid) {
  const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
  const qsizetype paren = stat.lastIndexOf(')');
  const QList<QByteArray> fields = paren < 0 ? QList<QByteArray>() : stat.mid(paren + 2).split(' ');
  return fields.size() > 3 ? fields[3].toLongLong() : -1;
}

// Adds up file lengths, not disk blocks. Hidden files count; symbolic links do not, so a linked
// file is not counted twice.
qint64 folderBytes(const QString& root) {
  qint64 total = 0;
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) total += QFileInfo(it.next()).size();
  return total;
}

// What a swap or a check that went wrong leaves in the log: the update cannot land any more.
const char* const kDeadEnds[] = {"relaunch FAILED", "rolled back:",   "copy FAILED",     "into place FAILED",
                                 "did not take",    "check refused:", "feed unreachable"};
}  // namespace

AppBundleUpdate::AppBundleUpdate(QProcessEnvironment env, Options options)
    : env_(std::move(env)), options_(std::move(options)) {
  // Tools left empty in the options fall back to paths fixed at build time. nextProgram is not
  // filled in here: prepare() uses `program` when it is empty.
  options_.program = orDefault(options_.program, TW_TIDEWICK);
  options_.exchangeTool = orDefault(options_.exchangeTool, TW_EXCHANGE);
  options_.sealTool = orDefault(options_.sealTool, TW_SEAL);
  // One key serves the feed's path on the host, the release tool and the name of the check signal,
  // so all of them must use this same string. On a 64-bit PC build it is "tidewick-linux-x86_64".
  appKey_ = QStringLiteral("tidewick-linux-") + QSysInfo::buildCpuArchitecture();
  clock_.start();
}

// The copy is ended while the host still answers, so it never runs on against a host that has
// stopped.
AppBundleUpdate::~AppBundleUpdate() {
  endCopy();
  host_.stop();
}

// Reads the environment handed to the constructor, not the test process's own. An unset variable
// gives an empty string.
QString AppBundleUpdate::env(const char* name) const { return env_.value(QString::fromLatin1(name)); }

// The folders as the application finds them from its environment.
QString AppBundleUpdate::preferencesFolder() const {
  if (!env("TIDEWICK_PROFILE_DIR").isEmpty()) return env("TIDEWICK_PROFILE_DIR") + "/Preferences";
  // A relative value counts as unset, as the XDG rules ask: with XDG_CONFIG_HOME=conf the folder
  // is $HOME/.config/Tidewick.
  const QString config = env("XDG_CONFIG_HOME");
  return (QDir::isAbsolutePath(config) ? config : env("HOME") + "/.config") + "/Tidewick";
}

QString AppBundleUpdate::stagingRoot() const {
  if (!env("TIDEWICK_PROFILE_DIR").isEmpty()) return env("TIDEWICK_PROFILE_DIR") + "/Caches/Tidewick/KXUpdate";
  const QString cache = env("XDG_CACHE_HOME");
  return (QDir::isAbsolutePath(cache) ? cache : env("HOME") + "/.cache") + "/Tidewick/KXUpdate";
}

QString AppBundleUpdate::logPath() const {
  if (!env("TIDEWICK_PROFILE_DIR").isEmpty()) return env("TIDEWICK_PROFILE_DIR") + "/State/Tidewick/updater.log";
  const QString state = env("XDG_STATE_HOME");
  return (QDir::isAbsolutePath(state) ? state : env("HOME") + "/.local/state") + "/Tidewick/updater.log";
}

QString AppBundleUpdate::log() const { return QString::fromUtf8(readAll(logPath())); }

QString AppBundleUpdate::installedPath() const { return env("HOME") + "/Applications/Tidewick.app"; }

QString AppBundleUpdate::executable() const { return installedPath() + "/Contents/MacOS/tidewick"; }

// The bundle target's own layout, with this version and build in Contents/Info.
bool AppBundleUpdate::layOut(const QString& app, const QString& program, const QString& version, const QString& build,
                             QString* why) {
  // The -D values must stand before -P, since cmake gives a script only the variables defined
  // ahead of it.
  return run(QStringLiteral(TW_CMAKE),
             {"-DAPP=" + app, "-DPROGRAM=" + program, "-DEXCHANGE=" + options_.exchangeTool,
              QStringLiteral("-DDATA=" TW_DATA), QStringLiteral("-DINFO_IN=" TW_INFO_IN), "-DVERSION=" + version,
              "-DBUILD=" + build, "-P", QStringLiteral(TW_BUNDLE_SCRIPT)},
             why);
}

// The settings go in through the program's own store and settings, next to what the file holds.
bool AppBundleUpdate::writeSettings(const QString& suite, const std::function<bool(platform::Defaults&)>& write,
                                    QString* why) {
  const auto store = platform::Defaults::scratch(preferencesFolder() + "/" + suite + ".json");
  if (write(*store)) return true;
  *why = "cannot write " + store->filePath();
  return false;
}

bool AppBundleUpdate::prepare(QString* why) {
  const QString home = env("HOME"), profile = env("TIDEWICK_PROFILE_DIR");
  // The profile folder is required because the preferences, staging and log paths all go under it;
  // without it they would resolve to the XDG folders. HOME still decides where the bundle is
  // installed.
  if (home.isEmpty() || profile.isEmpty()) {
    *why = QStringLiteral("the environment names no HOME or no test profile (TIDEWICK_PROFILE_DIR)");
    return false;
  }
  // The host has to be up this early because its address goes into the release and into the
  // settings below.
  if (!work_.isValid() || !host_.start()) {
    *why = QStringLiteral("no work folder or the update host did not start");
    return false;
  }
  const QString w = work_.path();
  // This run's key seals both versions. Its public half goes into the settings and is what
  // inPlace() later compares the installed seal with.
  const updatehost::Key key = updatehost::makeKey();
  publicKey_ = key.publicHex;
  const QString keyFile = w + "/signing.pem";
  certFile_ = w + "/update-host.pem";
  if (!writeFile(keyFile, key.privatePem, QFile::ReadOwner | QFile::WriteOwner) ||
      !writeFile(certFile_, host_.certificatePem(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)) {
    *why = QStringLiteral("cannot write the key or the certificate");
    return false;
  }

  // v2 as a release is made: sealed, zipped and signed, with its feed document.
  const QString next = w + "/v2/Tidewick.app", out = w + "/release";
  // With no nextProgram both versions hold the same program and differ in the version and build
  // written to Info.
  if (!layOut(next, options_.nextProgram.isEmpty() ? options_.program : options_.nextProgram, options_.toVersion,
              options_.toBuild, why))
    return false;
  QString said;
  if (!run(options_.sealTool, {"release", next, keyFile, out, appKey_, host_.base()}, why, &said)) return false;
  const QString archive = QStringLiteral("Tidewick-%1-%2.zip").arg(options_.toVersion, options_.toBuild);
  const QByteArray zip = readAll(out + "/" + archive), feed = readAll(out + "/appcast.json");
  // Also catches a tool that succeeded but named its archive differently: for 2.0 and build 200
  // only Tidewick-2.0-200.zip is looked for, and a missing file reads as empty.
  if (zip.isEmpty() || feed.isEmpty()) {
    *why = "the release tool left no archive or feed document: " + said;
    return false;
  }
  figures_.archiveBytes = zip.size();
  host_.put("/" + appKey_ + "/" + archive, zip, "application/zip");
  feed_ = feed;
  if (options_.offerAtOnce) {
    host_.put("/" + appKey_ + "/appcast.json", feed, "application/json");
  } else {
    // Until offer() is called, the host serves the same document with the installed version and
    // build written over the new ones, so the feed names nothing newer.
    QJsonObject current = QJsonDocument::fromJson(feed).object();
    current.insert("version", options_.fromVersion);
    current.insert("build", options_.fromBuild.toLongLong());
    host_.put("/" + appKey_ + "/appcast.json", QJsonDocument(current).toJson(), "application/json");
  }

  // v1 where a person unpacks it: a folder of theirs that nobody else may write.
  const QString apps = home + "/Applications";
  // mkpath() follows the umask, so the mode is set outright afterwards: under umask 002 the folder
  // would otherwise be 0775 and writable by its group.
  QDir().mkpath(apps);
  ::chmod(QFile::encodeName(apps).constData(), 0755);
  if (!layOut(installedPath(), options_.program, options_.fromVersion, options_.fromBuild, why)) return false;
  if (!run(options_.sealTool, {"seal", installedPath(), keyFile}, why)) return false;

  const QString named = env("VOVUD_CAPTURE_DEFAULTS_SUITE");
  const QString own = named.isEmpty() ? Profile::suiteFor(profile) : named;
  const auto updateHost = [this](platform::Defaults& d) {
    return Settings::updateFeedBase.set(d, host_.base()) && Settings::updateKeys.set(d, publicKey_) &&
           Settings::updateTrustPEM.set(d, certFile_);
  };
  if (!writeSettings(own, updateHost, why)) return false;
  // A suite named in the environment takes both kinds of settings. Otherwise the host's address
  // and keys go to the profile's suite, and the updater's preferences to the standard one.
  const QString updaterSuite = named.isEmpty() ? QString::fromLatin1(platform::Defaults::kStandardSuite) : named;
  // Only a departure from the usual behaviour is written; with autoInstall on and
  // installWhileInUse off, neither preference is touched.
  if (!options_.autoInstall &&
      !writeSettings(
          updaterSuite, [](platform::Defaults& d) { return KXUpdate::Prefs::autoInstall.set(d, false); }, why))
    return false;
  if (options_.installWhileInUse &&
      !writeSettings(
          updaterSuite, [](platform::Defaults& d) { return KXUpdate::Prefs::silentWhenActive.set(d, true); }, why))
    return false;
  return true;
}

void AppBundleUpdate::offer() {
  host_.put("/" + appKey_ + "/appcast.json", feed_, "application/json");
  // Counted in characters of the decoded log, the unit mid() uses in requestCheck(), so a check
  // logged before the offer is not taken for the new one.
  offeredAt_ = log().size();
}

bool AppBundleUpdate::requestCheck(int ms, QString* why) {
  const QString signal = "kxupdate." + appKey_ + ".checkForUpdates";
  QElapsedTimer t;
  t.start();
  // Makes the first pass post at once: 0 - (-1000) is already past the 300 ms between posts.
  qint64 lastPost = -1000;
  bool heard = false;
  while (t.elapsed() < ms) {
    const QString text = log().mid(offeredAt_);
    if (text.contains("app: check started (interactive=false")) {
      // This is when the line was seen, not when it was written. waitForUpdate() measures from
      // here, and leaves its two durations unset if no check was recorded.
      checkStartedAt_ = clock_.elapsed();
      return true;
    }
    // The check that was running when v2 was offered found it, and its swap is on its way.
    if (text.contains("app: check requested (interactive=false) after a swap was already scheduled")) {
      checkStartedAt_ = clock_.elapsed();
      return true;
    }
    for (const char* end : kDeadEnds)
      if (text.contains(QLatin1String(end))) {
        *why = QStringLiteral("the check cannot start (%1):\n%2").arg(QLatin1String(end), text);
        return false;
      }
    // Until the copy's updater listens, a post goes unheard; one heard while a check was still
    // running started none: post again.
    const qsizetype heardPosts = text.count("app: background check requested by notification");
    // Kept only for the timeout message, to tell a copy that never listened from one that heard
    // the signal and started nothing.
    heard = heard || heardPosts > 0;
    // Posts again only when every post heard so far met a running check. With one heard and none
    // turned away, 1 <= 0 is false and the loop waits for that check to start; once it is turned
    // away, 1 <= 1 allows another.
    if (heardPosts <= text.count("app: check requested (interactive=false) while a check is already in flight") &&
        t.elapsed() - lastPost >= 300) {
      if (!platform::Signals::post(signal)) {
        *why = QStringLiteral("no session bus to post the check signal on");
        return false;
      }
      lastPost = t.elapsed();
    }
    QThread::msleep(20);
  }
  *why = QStringLiteral("no background check started within %1 ms (%2); the updater log:\n%3")
             .arg(ms)
             .arg(heard ? "the signal was heard" : "the signal was never heard", log());
  return false;
}

qint64 AppBundleUpdate::findCopy() const {
  const QString target = QFileInfo(executable()).canonicalFilePath();
  // Without this, an absent executable would give an empty target, and that equals the empty link
  // of any process whose exe cannot be read.
  if (target.isEmpty()) return -1;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    // The kernel shows the resolved path, which is why the target is canonical. A process whose
    // file was moved or deleted shows another path or a " (deleted)" ending, so an old copy does
    // not match after the swap.
    if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == target && runs(pid)) return pid;
  }
  return -1;
}

bool AppBundleUpdate::waitForUpdate(int ms, QString* why) {
  const QString installing = "app: installing v" + options_.toVersion;
  const QString running = "app: running v" + options_.toVersion + " after a swap; update took ";
  static const QRegularExpression took(QStringLiteral(R"(update took ([0-9.]+) s)"));
  QElapsedTimer t;
  t.start();
  QStringList missing;
  while (t.elapsed() < ms) {
    const QString text = log();
    const qint64 now = clock_.elapsed();
    // Each duration is taken once, on the first pass that sees its line, so it can be late by
    // about one polling pause.
    if (figures_.checkToStagedMs < 0 && text.contains(installing) && checkStartedAt_ >= 0)
      figures_.checkToStagedMs = now - checkStartedAt_;
    if (figures_.checkToRunningMs < 0 && text.contains(running) && checkStartedAt_ >= 0)
      figures_.checkToRunningMs = now - checkStartedAt_;
    for (const char* end : kDeadEnds)
      if (text.contains(QLatin1String(end))) {
        *why = QStringLiteral("the update went wrong (%1):\n%2").arg(QLatin1String(end), text);
        return false;
      }
    if (text.contains(QStringLiteral("update to v%1 failed").arg(options_.toVersion))) {
      *why = "the update failed:\n" + text;
      return false;
    }
    const QMap<QString, QString> info = platform::Bundle::readInfo(installedPath() + "/Contents/Info");
    const bool isNext = info.value("CFBundleShortVersionString") == options_.toVersion &&
                        info.value("CFBundleVersion") == options_.toBuild;
    newPid_ = findCopy();
    const bool staging = !QDir(stagingRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
    // Rebuilt on each pass, so all conditions must hold in the same pass, and a timeout reports
    // just what was still lacking at the end.
    missing.clear();
    if (!text.contains("shim: done; relaunch requested")) missing << "the swap script has not finished";
    if (!text.contains(running)) missing << "the new copy has not reported v" + options_.toVersion;
    if (!isNext) missing << "the installed bundle is not v" + options_.toVersion + " (" + options_.toBuild + ")";
    if (newPid_ < 0) missing << "no process runs from " + executable();
    if (staging) missing << "a staging folder is left in " + stagingRoot();
    if (missing.isEmpty()) break;
    QThread::msleep(25);
  }
  if (!missing.isEmpty()) {
    *why = QStringLiteral("after %1 ms: %2; the updater log:\n%3").arg(t.elapsed()).arg(missing.join("; "), log());
    return false;
  }
  // From "update took 3.4 s" this keeps "3.4", the updater's own figure beside the ones measured
  // here.
  if (const auto m = took.match(log()); m.hasMatch()) figures_.updateTook = m.captured(1);
  figures_.bundleBytes = folderBytes(installedPath());
  // Nothing may lie beside the bundle here, unlike after an install at quit.
  return inPlace(options_.toVersion, options_.toBuild, {}, why);
}

// Searches the whole log, so text written before the call counts and returns at once.
bool AppBundleUpdate::waitForLog(const QString& text, int ms, QString* why) const {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (log().contains(text)) return true;
    QThread::msleep(25);
  }
  *why = QStringLiteral("no \"%1\" in the updater log after %2 ms:\n%3").arg(text).arg(ms).arg(log());
  return false;
}

bool AppBundleUpdate::waitForInstallAtQuit(int ms, QString* why) {
  QElapsedTimer t;
  t.start();
  QStringList missing;
  while (t.elapsed() < ms) {
    const QString text = log();
    for (const char* end : kDeadEnds)
      if (text.contains(QLatin1String(end))) {
        *why = QStringLiteral("the update went wrong (%1):\n%2").arg(QLatin1String(end), text);
        return false;
      }
    const QMap<QString, QString> info = platform::Bundle::readInfo(installedPath() + "/Contents/Info");
    missing.clear();
    // The line break matters: "shim: done; relaunch requested" must not pass for the plain ending
    // expected when the application has quit.
    if (!text.contains(QRegularExpression(QStringLiteral("shim: done\n"))))
      missing << "the swap script has not finished";
    if (info.value("CFBundleShortVersionString") != options_.toVersion ||
        info.value("CFBundleVersion") != options_.toBuild)
      missing << "the installed bundle is not v" + options_.toVersion + " (" + options_.toBuild + ")";
    if (!QDir(stagingRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
      missing << "a staging folder is left in " + stagingRoot();
    if (missing.isEmpty()) break;
    QThread::msleep(25);
  }
  if (!missing.isEmpty()) {
    *why = QStringLiteral("after %1 ms: %2; the updater log:\n%3").arg(t.elapsed()).arg(missing.join("; "), log());
    return false;
  }
  // The swap alone is not enough: the application was quit, so neither a relaunch request nor a
  // running copy may be found.
  if (log().contains("shim: done; relaunch requested") || findCopy() > 0) {
    *why = "an install at quit opened the application again:\n" + log();
    return false;
  }
  // The previous bundle is expected to remain as Tidewick.app.old on this path.
  return inPlace(options_.toVersion, options_.toBuild, {QStringLiteral("Tidewick.app.old")}, why);
}

bool AppBundleUpdate::inPlace(const QString& version, const QString& build, const QStringList& beside,
                              QString* why) const {
  const QMap<QString, QString> info = platform::Bundle::readInfo(installedPath() + "/Contents/Info");
  if (info.value("CFBundleShortVersionString") != version || info.value("CFBundleVersion") != build) {
    *why = QStringLiteral("the installed bundle is v%1 (%2), not v%3 (%4)")
               .arg(info.value("CFBundleShortVersionString"), info.value("CFBundleVersion"), version, build);
    return false;
  }
  const platform::CodeIdentity::SealCheck seal = platform::CodeIdentity::verifySeal(installedPath());
  // A seal that verifies is not enough, as another key could have made it; it must be this run's.
  // Both versions carry that key, so the version check above is what tells them apart.
  if (!seal.ok() || seal.keyHex != publicKey_) {
    *why = QStringLiteral("the installed bundle's seal does not verify with this run's key: %1 (key %2)")
               .arg(seal.detail, seal.keyHex);
    return false;
  }
  const QStringList found =
      QDir(QFileInfo(installedPath()).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  QStringList expected = QStringList{QStringLiteral("Tidewick.app")} + beside;
  // The lists are compared in order and entryList() sorts by name. Hidden entries are listed too,
  // so a leftover dot file also fails the check.
  expected.sort();
  if (found != expected) {
    *why = "beside the bundle: " + found.join(", ") + "; expected: " + expected.join(", ");
    return false;
  }
  return true;
}

void AppBundleUpdate::endCopy() {
  // waitForUpdate() may have left no pid, or never have run, so /proc is searched then. A copy
  // gets five seconds to end on SIGTERM before it is killed.
  const qint64 pid = newPid_ > 0 ? newPid_ : findCopy();
  if (pid > 0 && runs(pid)) {
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer t;
    t.start();
    while (runs(pid) && t.elapsed() < 5000) QThread::msleep(20);
    if (runs(pid)) ::kill(pid_t(pid), SIGKILL);
  }
  // A swap script that never finished, in the session it leads.
  const QString text = log();
  const auto m =
      QRegularExpression(QStringLiteral(R"(swap shim started in its own session \(pid (\d+)\))")).match(text);
  if (m.hasMatch() && !text.contains("shim: done")) {
    const qint64 shim = m.captured(1).toLongLong();
    // The pid comes from the log and may belong to another process by now, so it must still lead
    // its own session. A session leader also leads the group of the same number: for 4321,
    // kill(-4321) reaches the script and the children still in its group.
    if (runs(shim) && sessionOf(shim) == shim) ::kill(-pid_t(shim), SIGKILL);
  }
}

}  // namespace appbundleupdate
