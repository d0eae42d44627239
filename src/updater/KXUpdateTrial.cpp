// A build a swap put in place is on trial until it has stayed up a while or quit normally: the
// previous bundle waits at ".old" until then. A build that crashes at start or soon after, or
// hangs, never gets that far; its next start puts the previous bundle back and runs that.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

#include "platform/Bundle.h"
#include "platform/CodeIdentity.h"
#include "platform/Log.h"
#include "platform/OwnedFd.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {
namespace {
// Before the engine exists: straight to the updater log and the system log.
void note(const QString& message) {
  platform::Log::write("KXUpdate", platform::Log::Level::Notice, message);
  const QString when = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  appendLogLine(when + " app: " + message + "\n");
}

// TERM, and KILL for what is still there ten seconds later: a copy that hangs holding the
// single-copy lock would take the previous build's start for a second copy.
void endCopiesOf(const QString& program) {
  QList<qint64> pids = platform::Process::running(program);
  if (pids.isEmpty()) return;
  QStringList named;
  for (const qint64 pid : pids) named << QString::number(pid);
  note(QStringLiteral("ending the copy of %1 that never stayed up (pid %2)").arg(program, named.join(u' ')));
  for (const qint64 pid : pids) ::kill(pid_t(pid), SIGTERM);
  for (int i = 0; i < 100 && !(pids = platform::Process::running(program)).isEmpty(); ++i) QThread::msleep(100);
  for (const qint64 pid : pids) ::kill(pid_t(pid), SIGKILL);
  for (int i = 0; i < 600 && !platform::Process::running(program).isEmpty(); ++i) QThread::msleep(100);
}

bool isFolder(const QString& path) {
  const QFileInfo f(path);
  return f.isDir() && !f.isSymLink();
}

// One process of the record: "start <pid> <start ticks>" when a start was counted, "confirmed
// <pid> <start ticks>" when that start came up.
struct Copy {
  qint64 pid = 0;
  unsigned long long ticks = 0;
  bool operator==(const Copy& o) const { return pid == o.pid && ticks == o.ticks; }
};

QByteArray line(const char* word, const Copy& c) {
  return QByteArray(word) + ' ' + QByteArray::number(c.pid) + ' ' + QByteArray::number(c.ticks) + '\n';
}

Copy self() { return {qint64(::getpid()), platform::Process::ownStartTime().value_or(0)}; }

struct Record {
  QString previous;
  // The digests of the build on trial and of the one before it; empty in a record an older swap
  // wrote, after its exchange, which named no build, and in one cut short or damaged, which is read
  // as such a record: the previous build waits at ".old".
  QString trial, before;
  QList<Copy> starts, confirmed;
  bool unknownStart = false;  // a start counted without its process (an older build's line)
};

// A digest as a swap writes it: 64 lowercase hex digits.
bool identityForm(const QByteArray& word) {
  return word.size() == 64 &&
         std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Record parse(const QByteArray& text) {
  Record r;
  const QList<QByteArray> lines = text.split('\n');
  // The path comes first in a whole record; an empty one that a start wrote into begins with that
  // start.
  const bool pathFirst = lines.value(0).startsWith('/');
  if (pathFirst) r.previous = QFile::decodeName(lines.value(0));
  for (qsizetype i = pathFirst ? 1 : 0; i < lines.size(); ++i) {
    const QList<QByteArray> f = lines[i].split(' ');
    // The rule stated with trialPathFor: the last line of each kind with an identity counts (a
    // start that rolls back an older record appends both).
    if (f.value(0) == "trial" && identityForm(f.value(1))) r.trial = QString::fromLatin1(f.value(1));
    if (f.value(0) == "previous" && identityForm(f.value(1))) r.before = QString::fromLatin1(f.value(1));
    if (f.value(0) != "start" && f.value(0) != "confirmed") continue;
    bool pidOk = false, ticksOk = false;
    const Copy c{f.value(1).toLongLong(&pidOk), f.value(2).toULongLong(&ticksOk)};
    const bool known = f.size() == 3 && pidOk && ticksOk && c.pid > 0;
    if (f[0] == "confirmed") {
      if (known) r.confirmed << c;
    } else if (known) {
      r.starts << c;
    } else {
      r.unknownStart = true;
    }
  }
  // One identity without the other names no pair to trust.
  if (r.trial.isEmpty() || r.before.isEmpty()) {
    r.trial.clear();
    r.before.clear();
  }
  return r;
}

QByteArray readAllOf(int fd) {
  QByteArray text;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  return text;
}

Record readRecord(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? parse(f.read(64 * 1024)) : Record{};
}

// Where a swap leaves the build it replaced: its ".old" name, or the incoming copy's name when it
// was cut off between the exchange and the move.
QStringList besides(const QString& bundle) {
  const QFileInfo b(bundle);
  return {bundle + ".old", b.path() + "/." + b.fileName() + ".incoming"};
}

// The copy beside the bundle that holds the build the record names as the one before the trial
// (an older record names none: its ".old").
QString previousCopy(const QString& bundle, const Record& r) {
  for (const QString& p : besides(bundle)) {
    if (!isFolder(p)) continue;
    if (r.trial.isEmpty() ? p.endsWith(QLatin1String(".old")) : (!r.before.isEmpty() && buildIdentity(p) == r.before))
      return p;
  }
  return {};
}

// The build this process runs, wherever its folder is now: an exchange since its start may have
// moved it beside the path it was started from.
QString runningBuildIdentity() {
  const QString exe = platform::Process::ownImage();
  const qsizetype at = exe.lastIndexOf(QLatin1String("/Contents/MacOS/"));
  return at > 0 ? buildIdentity(exe.left(at)) : QString();
}

double secondsSince(const Copy& c) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  const unsigned long long now = platform::CodeIdentity::bootTicksNow();
  return now > c.ticks ? double(now - c.ticks) / double(hz > 0 ? hz : 100) : 0.0;
}

// The trial record lives with the account whose update put the build in place. Another account
// that shares the folder starts the build with no record of its own: should the build fail, only
// that account's next start puts the previous one back, so this start says so first.
void noteTrialOfAnotherAccount(const QString& bundle) {
  struct stat st {};
  if (::stat(QFile::encodeName(bundle).constData(), &st) != 0 || st.st_uid == ::geteuid()) return;
  QString waiting;
  for (const QString& p : besides(bundle))
    if (isFolder(p)) waiting = p;
  if (waiting.isEmpty()) return;
  const passwd* pw = ::getpwuid(st.st_uid);
  const QString account = pw && pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid);
  const QString sentence =
      QStringLiteral(
          "Tidewick at %1 was updated by the account %2, which has not run the new version long enough to "
          "keep it; the previous version waits at %3. If Tidewick does not open, ask %2 to start it once: "
          "a new version that does not start is then replaced by the previous one.")
          .arg(bundle, account, waiting);
  note(sentence);
  std::fprintf(stderr, "%s\n", sentence.toLocal8Bit().constData());
}

bool appendLine(int fd, const QByteArray& text) {
  const WriteResult w = writeAll(fd, text);
  ::fsync(fd);
  return w.error == 0;
}

// After `record`, the text read from the file: a record cut in the middle of a line gets its own
// line end first, so the line appended is read as written.
bool appendLine(int fd, const QByteArray& record, const QByteArray& text) {
  return appendLine(fd, record.isEmpty() || record.endsWith('\n') ? text : '\n' + text);
}
}  // namespace

QString trialPathFor(const QString& bundlePath) {
  QString lock = lockPathFor(bundlePath);
  lock.chop(int(qstrlen(".swaplock")));
  return lock + ".trial";
}

QString retiredTrialPathFor(const QString& bundlePath) { return trialPathFor(bundlePath) + ".retired"; }

QString didNotStayUpPath() { return QFileInfo(lockPathFor(QStringLiteral("/"))).path() + "/did-not-stay-up"; }

void rememberDidNotStayUp(const QString& bundle) {
  const QString identity = buildIdentity(bundle);
  if (identity.isEmpty()) return;
  const QMap<QString, QString> info = platform::Bundle::readInfo(bundle + "/Contents/Info");
  // As the swap script writes it: a build or version with other characters is not named.
  static const QRegularExpression buildForm(QStringLiteral("^[A-Za-z0-9._-]+$"));
  static const QRegularExpression versionForm(QStringLiteral("^[A-Za-z0-9._+~-]*$"));
  QString build = info.value(QStringLiteral("CFBundleVersion"));
  QString version = info.value(QStringLiteral("CFBundleShortVersionString"));
  if (!buildForm.match(build).hasMatch()) build = QStringLiteral("-");
  if (!versionForm.match(version).hasMatch()) version.clear();
  const QString path = didNotStayUpPath();
  platform::Paths::ensureFolder(QFileInfo(path).path());
  const platform::OwnedFd fd(
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0 || !appendLine(fd.fd, (identity + " " + build + " " + version + "\n").toUtf8())) return;
  note(QStringLiteral("v%1 (%2) did not stay up; it is not installed again by itself").arg(version, build));
}

std::optional<FailedBuild> didNotStayUp(const QString& version, qint64 build, const QString& identity) {
  QFile f(didNotStayUpPath());
  if (QFileInfo(f.fileName()).isSymLink() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
  // The newest lines are at the end: a list grown past its read size keeps those.
  if (f.size() > 256 * 1024) f.seek(f.size() - 256 * 1024);
  const QList<QByteArray> lines = f.readAll().split('\n');
  for (const QByteArray& raw : lines) {
    const QString line = QString::fromUtf8(raw);
    const QString id = line.section(u' ', 0, 0), b = line.section(u' ', 1, 1), v = line.section(u' ', 2);
    if (!identityForm(id.toLatin1()) || b.isEmpty()) continue;
    const bool sameBuild = !v.isEmpty() && b == QString::number(build) && compareVersions(v, version) == Order::Same;
    if (sameBuild || (!identity.isEmpty() && id == identity)) return FailedBuild{id, b, v};
  }
  return std::nullopt;
}

QString buildIdentity(const QString& bundle) {
  for (const char* name : {"/Contents/Seal/manifest", "/Contents/Info"}) {
    const QFileInfo file(bundle + name);
    if (!file.isFile() || file.isSymLink()) continue;
    QFile f(file.filePath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f)) return {};
    return QString::fromLatin1(hash.result().toHex());
  }
  return {};
}

bool keptForTrial(const QString& bundle, const QString& copy) {
  if (QFileInfo::exists(retiredTrialPathFor(bundle))) return true;
  const QString trial = trialPathFor(bundle);
  if (!QFileInfo::exists(trial)) return false;
  const Record r = readRecord(trial);
  if (r.trial.isEmpty()) return copy == bundle + ".old";
  return !r.before.isEmpty() && isFolder(copy) && buildIdentity(copy) == r.before;
}

void confirmLaunch() {
  const QString bundle = bundlePath();
  if (bundle.isEmpty()) return;
  const QString marker = launchMarkerFor(bundle);
  platform::Paths::ensureFolder(QFileInfo(marker).path());
  QFile f(marker);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    trace(QStringLiteral("cannot confirm this launch at %1: %2").arg(marker, f.errorString()));
  // A build on trial notes that this start came up: a later start while it runs is a second
  // copy, not a sign that it failed.
  const platform::OwnedFd trial(
      ::open(QFile::encodeName(trialPathFor(bundle)).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (trial.fd >= 0) appendLine(trial.fd, line("confirmed", self()));
}

namespace {
// Becomes the program of the bundle at `bundle` with the same arguments; returns only when it
// cannot.
void becomeBuildAt(const QString& bundle, char** argv) {
  const QString exe = platform::Bundle::readInfo(bundle + "/Contents/Info").value(QStringLiteral("CFBundleExecutable"));
  if (exe.isEmpty() || exe == QLatin1String(".") || exe == QLatin1String("..") || exe.contains(u'/')) return;
  const QByteArray program = QFile::encodeName(bundle + "/Contents/MacOS/" + exe);
  ::execv(program.constData(), argv);
  note(QStringLiteral("opening the previous bundle at %1 FAILED: %2")
           .arg(bundle, QString::fromLocal8Bit(strerror(errno))));
}

// A rollback after its record was retired, holding the swap lock: the previous build is put back
// at the path unless it is there already, then whatever is left of the failed build beside it
// goes, then the retired record. Run by the start that rolled back, and by any later start that
// finds the record retired, so a rollback cut off anywhere is completed, never reversed. Whether
// the previous build is at the path.
bool finishRollback(const QString& bundle) {
  const QString retired = retiredTrialPathFor(bundle);
  const Record r = readRecord(retired);
  // The failed build runs as this program wherever it sits: at the path, or beside it once it was
  // put aside.
  const QString program = "/Contents/MacOS/" + QFileInfo(platform::Bundle::executable()).fileName();
  QString here = buildIdentity(bundle);
  if (!r.trial.isEmpty() && here == r.trial) {
    // A copy of it started since the rollback began (a double click as it was cut off) would run
    // on from a folder about to be deleted.
    endCopiesOf(bundle + program);
    const QString previous = previousCopy(bundle, r);
    if (previous.isEmpty() || !platform::Paths::exchange(previous, bundle)) {
      note(QStringLiteral("the build at %1 did not stay up; putting back the previous bundle FAILED: %2")
               .arg(bundle, previous.isEmpty() ? QStringLiteral("no copy beside it holds it") : previous));
      if (previous.isEmpty()) QFile::remove(retired);
      return false;
    }
    ::sync();
    here = buildIdentity(bundle);
  }
  if (r.before.isEmpty() || here != r.before) {
    note(QStringLiteral("a rollback at %1 was cut off, and neither its failed build nor the previous one is there now; "
                        "leaving it as it is")
             .arg(bundle));
    QFile::remove(retired);
    return false;
  }
  note(QStringLiteral("the previous bundle is in place at %1; removing the build that did not stay up").arg(bundle));
  for (const QString& copy : besides(bundle)) {
    if (!isFolder(copy)) continue;
    endCopiesOf(copy + program);
    QDir(copy).removeRecursively();
  }
  QFile::remove(retired);
  note(QStringLiteral("the build at %1 did not stay up after its last start; the previous bundle is back at %1")
           .arg(bundle));
  return true;
}
}  // namespace

void recoverAtLaunch(char** argv, int confirmSeconds) {
  // A run with an option is a test or auxiliary mode, not a start of the application.
  if (!platform::Bundle::isAppFolder() || (argv[0] && argv[1] && argv[1][0] == '-' && argv[1][1] == '-')) return;
  const QString bundle = platform::Bundle::path();
  const QByteArray trial = QFile::encodeName(trialPathFor(bundle));
  const QByteArray lockPath = QFile::encodeName(lockPathFor(bundle));
  platform::OwnedFd record, lock;
  // A rollback that was cut off is finished first, unless a swap script (or another start) is
  // at work on the bundle.
  if (QFileInfo::exists(retiredTrialPathFor(bundle))) {
    lock = platform::OwnedFd(::open(lockPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0 && QFileInfo::exists(retiredTrialPathFor(bundle))) {
      const Record r = readRecord(retiredTrialPathFor(bundle));
      // This process runs the failed build when that build was still at the path.
      const bool failedBuildRuns = !r.trial.isEmpty() && buildIdentity(bundle) == r.trial;
      if (finishRollback(bundle) && failedBuildRuns) {
        lock = platform::OwnedFd();
        becomeBuildAt(bundle, argv);
      }
    }
    lock = platform::OwnedFd();
  }
  bool waitNoted = false;
  Record r;
  QByteArray text;
  // Under the record's own lock each start reads what the starts before it left and adds itself,
  // so two starts at once (a double click) never both take themselves for the first.
  for (;;) {
    // Only a swap script writes the record; a start with no update behind it has none to keep,
    // and one removed meanwhile belongs to a build that stayed up.
    record = platform::OwnedFd(::open(trial.constData(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (record.fd < 0) {
      if (!waitNoted) noteTrialOfAnotherAccount(bundle);
      return;
    }
    ::flock(record.fd, LOCK_EX);
    if (!QFileInfo::exists(QFile::decodeName(trial))) return;
    text = readAllOf(record.fd);
    r = parse(text);
    // A swap script holding the lock opened this copy and judges it itself.
    lock = platform::OwnedFd(::open(lockPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const bool scriptAtWork = lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0;
    // The record is about one build: a start of another is none of its business. With no script at
    // work the record is left from a swap cut off before its exchange, and goes.
    if (!r.trial.isEmpty() && buildIdentity(bundle) != r.trial) {
      if (!scriptAtWork) {
        note(QStringLiteral("the build at %1 is not the one a swap put on trial there; that swap was cut off before "
                            "it, and its record goes")
                 .arg(bundle));
        QFile::remove(QFile::decodeName(trial));
      }
      return;
    }
    // This process may run another build than the one at the path now (an exchange since its start
    // moved the one it runs beside it): it is no start of the build on trial.
    if (!r.trial.isEmpty() && runningBuildIdentity() != r.trial) return;
    if (scriptAtWork || (r.starts.isEmpty() && !r.unknownStart)) {
      appendLine(record.fd, text, line("start", self()));
      return;
    }
    // A start of this build that is still running is no failure: this one is a second copy, which
    // hands over to it once it has come up, and counts for nothing itself.
    QList<Copy> coming;
    bool up = false;
    for (const Copy& c : r.starts) {
      if (!platform::Process::alive(c.pid, c.ticks)) continue;
      if (r.confirmed.contains(c)) up = true;
      else coming << c;
    }
    if (up) return;
    if (coming.isEmpty()) break;
    // One that has not come up in the time a start takes hangs: it is ended, and so has failed.
    if (secondsSince(coming.first()) >= confirmSeconds) {
      note(QStringLiteral("the start of %1 as pid %2 has not come up in %3 seconds")
               .arg(bundle)
               .arg(coming.first().pid)
               .arg(confirmSeconds));
      break;
    }
    if (!waitNoted) {
      note(QStringLiteral("another start of %1 (pid %2) is still coming up; this start waits for it")
               .arg(bundle)
               .arg(coming.first().pid));
      waitNoted = true;
    }
    record = platform::OwnedFd();
    lock = platform::OwnedFd();
    QThread::msleep(100);
  }
  const QString previous = previousCopy(bundle, r);
  if (previous.isEmpty()) {
    note(QStringLiteral("the build at %1 did not stay up after its last start, but no previous bundle waits beside it")
             .arg(bundle));
    QFile::remove(QFile::decodeName(trial));
    return;
  }
  endCopiesOf(platform::Bundle::executable());
  note(QStringLiteral("the build at %1 did not stay up after its last start; putting back the previous bundle from %2")
           .arg(bundle, previous));
  rememberDidNotStayUp(bundle);
  // A record an older swap wrote names no build: it is told which, so that a rollback cut off
  // from here on is finished the same way.
  if (r.trial.isEmpty()) {
    appendLine(record.fd, text,
               "trial " + buildIdentity(bundle).toLatin1() + "\nprevious " + buildIdentity(previous).toLatin1() + "\n");
  }
  // Retired before anything is touched: from here on every start finishes this rollback.
  if (::rename(trial.constData(), QFile::encodeName(retiredTrialPathFor(bundle)).constData()) != 0) {
    note(QStringLiteral("cannot retire the trial record of %1: %2; the previous bundle stays at %3")
             .arg(bundle, QString::fromLocal8Bit(strerror(errno)), previous));
    return;
  }
  ::sync();
  record = platform::OwnedFd();
  const bool back = finishRollback(bundle);
  lock = platform::OwnedFd();
  if (back) becomeBuildAt(bundle, argv);
}

bool settleLaunch() {
  const QString bundle = bundlePath();
  if (bundle.isEmpty()) return false;
  const QString trial = trialPathFor(bundle);
  if (!QFile::exists(trial)) return false;
  // Only the build on trial ends its trial: a copy of the previous build, started as the swap
  // began, runs on from beside the path and knows nothing of how the new one does.
  const Record r = readRecord(trial);
  if (!r.trial.isEmpty() && runningBuildIdentity() != r.trial) return false;
  if (!QFile::remove(trial)) return false;
  trace(QStringLiteral("this build stayed up: the previous bundle is no longer kept"));
  return true;
}

}  // namespace KXUpdate
