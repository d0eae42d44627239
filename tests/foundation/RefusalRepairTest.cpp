// A start Tidewick refuses names a repair that works: the refusal's command, run as it is
// written, or the start it tells the person to make, lets Tidewick start. And the single-copy
// lock stays in folders of Tidewick's own: a runtime folder that is not this user's private one
// is not used, and nothing in it is made or changed. The real program, offscreen, as this
// account (root here) and as another one (nobody, through setpriv).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "Processes.h"
#include "RunningCopy.h"

using namespace running;

namespace {
constexpr uid_t kOther = 65534;

QString quoted(const QString& path) { return "'" + QString(path).replace("'", R"('\'')") + "'"; }

QString nameOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? QString::fromLocal8Bit(pw->pw_name) : QString("user %1").arg(uid);
}

// The name a profile's locks go by (the first 16 hex digits of the SHA-256 of the identifier, a
// line feed and the profile's path).
QString keyOf(const AppWorld& w) {
  const QByteArray scope = ("com.quorvane.tidewick\n" + QFileInfo(w.profile()).canonicalFilePath()).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex().left(16));
}
QString sessionFolder(const AppWorld& w) { return w.runtime() + "/tidewick"; }
QString fallbackFolder(const AppWorld& w) { return w.root.path() + "/state/Tidewick/single-copy"; }
QString profileFolder(const AppWorld& w) { return w.profile() + "/Application Support/Tidewick/single-copy"; }
QString sessionLock(const AppWorld& w) { return sessionFolder(w) + "/" + keyOf(w) + ".lock"; }

bool run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program, args);
  return p.waitForFinished(kPatienceMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Hands the world (every folder of it) to `uid`, as that account's own.
bool giveTo(const AppWorld& w, uid_t uid) { return run("chown", {"-R", QString("%1:%1").arg(uid), w.root.path()}); }

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A launch of the program as `uid`: this test's own account, or another one through setpriv.
struct Launch {
  QProcess p;
  QString seen;
  Launch(uid_t uid, const QProcessEnvironment& env, const QStringList& args = {}) {
    p.setProcessEnvironment(env);
    if (uid == ::geteuid()) {
      p.start(appBinary(), args);
    } else {
      p.start("setpriv", QStringList{QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid), "--clear-groups",
                                     "--", appBinary()} +
                             args);
    }
  }
  ~Launch() { stop(p); }
  // Whether it runs as the copy: it logged its launch and listens.
  bool starts() { return startsAsTheCopy(p, seen); }
  Finished end(int ms = kPatienceMs) {
    Finished f = finish(p, ms);
    f.err = seen + f.err;
    return f;
  }
};

bool listensIn(const QString& folder) {
  return waitFor([&] { return !QDir(folder).entryList({"*.sock"}, QDir::System).isEmpty(); });
}

QProcessEnvironment envOf(AppWorld& w) {
  QProcessEnvironment env = w.env;
  env.insert("TIDEWICK_LOG_STDERR", "1");
  // Another account cannot reach this account's session bus; a copy without one still runs.
  // Named as absent rather than unset: unset, the bus library starts a bus of its own, which writes
  // its address into HOME and XDG_RUNTIME_DIR, the folders these rows check are left alone.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  return env;
}

// The command a refusal names, as root runs it: "sudo" is what a person types, and root needs none.
QString commandIn(const QString& why) {
  const qsizetype at = why.lastIndexOf(" with: ");
  if (at < 0) return {};
  QString command = why.mid(at + 7);
  if (command.endsWith('.')) command.chop(1);
  if (command.startsWith("sudo ")) command.remove(0, 5);
  return command;
}

bool rootHere() {
  if (::geteuid() == 0) return true;
  std::printf("[ SKIPPED  ] making folders another account's needs root (CI runs as root)\n");
  return false;
}
}  // namespace

// {the refusal's sentence, its repair}: the sentence as the launch says it, and the repair, done,
// lets Tidewick start.
TEST(RefusalRepair, EveryRefusalNamesARepairThatLetsTidewickStart) {
  if (!rootHere()) GTEST_SKIP() << "needs root";
  ASSERT_FALSE(QStandardPaths::findExecutable("setpriv").isEmpty()) << "setpriv (util-linux) is missing";
  struct Row {
    const char* name;
    uid_t owner;  // whose world it is, and who starts Tidewick after the repair
    uid_t runAs;  // who starts Tidewick and is refused
    // Spoils the world; gives what follows "Tidewick cannot start: ".
    std::function<QString(AppWorld&)> spoil;
    bool repairIsACommand;  // or else: start as the world's owner
    // What the refused start must have left alone.
    std::function<void(AppWorld&, const char*)> untouched;
  };
  const std::vector<Row> rows = {
      {"the session's folder left root's by a start with sudo", kOther, kOther,
       [](AppWorld& w) {
         const QString f = sessionFolder(w);
         QDir().mkpath(f);
         ::chown(QFile::encodeName(f).constData(), 0, 0);
         ::chmod(QFile::encodeName(f).constData(), 0700);
         return QString(
                    "the single-copy folder %1 belongs to root, not to %2 (a start with sudo leaves it so). Repair "
                    "it with: sudo chown -R %2: %3")
             .arg(f, nameOf(kOther), quoted(f));
       },
       true, nullptr},
      {"the session's folder closed to its owner too (chmod 000)", kOther, kOther,
       [](AppWorld& w) {
         const QString f = sessionFolder(w);
         QDir().mkpath(f);
         ::chown(QFile::encodeName(f).constData(), kOther, kOther);
         ::chmod(QFile::encodeName(f).constData(), 0);
         return QString("the single-copy folder %1 cannot be opened (Permission denied). Repair it with: chmod 700 %2")
             .arg(f, quoted(f));
       },
       true, nullptr},
      {"root started with another account's folders (sudo -E, su without -)", kOther, 0,
       [](AppWorld& w) {
         return QString(
                    "%1 belongs to %2, and this start runs as root with %2's folders (sudo -E and su without - "
                    "start it so). Do not run Tidewick as root on another account's folders: start it as %2 without "
                    "sudo, or as root with root's own folders (sudo -i or su -).")
             .arg(w.root.path() + "/state", nameOf(kOther));
       },
       false,
       [](AppWorld& w, const char* name) {
         EXPECT_FALSE(QFileInfo::exists(sessionFolder(w))) << name << ": root made a folder in the account's";
         EXPECT_FALSE(QFileInfo::exists(w.root.path() + "/state/Tidewick"))
             << name << ": root made a folder in the account's";
       }},
      {"a folder where the session's lock file belongs", 0, 0,
       [](AppWorld& w) {
         const QString lock = sessionLock(w);
         QDir().mkpath(lock);
         QFile kept(lock + "/the person's file");
         if (!kept.open(QIODevice::WriteOnly) || kept.write("kept\n") != 5) return QString();
         ::chmod(QFile::encodeName(sessionFolder(w)).constData(), 0700);
         return QString(
                    "the single-copy lock %1 cannot be taken: a folder sits where the lock file belongs. Move it "
                    "aside with: mv %2 %3")
             .arg(lock, quoted(lock), quoted(lock + ".aside"));
       },
       true,
       [](AppWorld& w, const char* name) {
         EXPECT_TRUE(QFileInfo::exists(sessionLock(w) + "/the person's file")) << name;
       }},
  };
  for (const Row& r : rows) {
    AppWorld w;
    w.offline();
    ASSERT_TRUE(giveTo(w, r.owner)) << r.name;
    const QString why = r.spoil(w);
    ASSERT_FALSE(why.isEmpty()) << r.name << ": could not set the world up";
    const QProcessEnvironment env = envOf(w);
    {
      Launch refused(r.runAs, env);
      const Finished f = refused.end();
      EXPECT_TRUE(f.normal) << r.name << ": the start did not end\n" << f.err.toStdString();
      EXPECT_EQ(f.code, 1) << r.name << "\n" << f.err.toStdString();
      EXPECT_TRUE(f.errLines().contains("Tidewick cannot start: " + why)) << r.name << "\n" << f.err.toStdString();
    }
    if (r.untouched) r.untouched(w, r.name);
    if (r.repairIsACommand) {
      const QString command = commandIn(why);
      ASSERT_FALSE(command.isEmpty()) << r.name << ": the refusal names no command";
      EXPECT_TRUE(run("sh", {"-c", command})) << r.name << ": the repair failed: " << command.toStdString();
    }
    Launch repaired(r.owner, env);
    EXPECT_TRUE(repaired.starts()) << r.name << ": not after the repair\n" << repaired.seen.toStdString();
    EXPECT_TRUE(listensIn(sessionFolder(w))) << r.name;
  }
}

// XDG_RUNTIME_DIR that is not this user's private folder is passed over: the copy keeps its lock
// and socket where a session without one keeps them, and makes or changes nothing in it.
TEST(RefusalRepair, ARuntimeFolderThatIsNotTheUsersOwnIsLeftAlone) {
  if (!rootHere()) GTEST_SKIP() << "needs root";
  struct Row {
    const char* name;
    uid_t runAs;
    // Points XDG_RUNTIME_DIR at the folder; gives the folder.
    std::function<QString(AppWorld&)> setUp;
  };
  const std::vector<Row> rows = {
      {"the home folder (0755), with the person's own folder named tidewick", 0,
       [](AppWorld& w) {
         const QString home = w.env.value("HOME");
         ::chmod(QFile::encodeName(home).constData(), 0755);
         QDir().mkpath(home + "/tidewick");
         ::chmod(QFile::encodeName(home + "/tidewick").constData(), 0755);
         QFile own(home + "/tidewick/notes");
         own.open(QIODevice::WriteOnly);
         own.write("the person's\n");
         return home;
       }},
      {"a folder open to others (0755)", 0,
       [](AppWorld& w) {
         ::chmod(QFile::encodeName(w.runtime()).constData(), 0755);
         return w.runtime();
       }},
      {"another account's folder (root's, and the copy runs as another account)", kOther,
       [](AppWorld& w) {
         giveTo(w, kOther);
         ::chown(QFile::encodeName(w.runtime()).constData(), 0, 0);
         return w.runtime();
       }},
  };
  for (const Row& r : rows) {
    AppWorld w;
    w.offline();
    const QString folder = r.setUp(w);
    w.env.insert("XDG_RUNTIME_DIR", folder);
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden);
    QMap<QString, mode_t> modes;
    for (const QString& e : before) modes[e] = modeOf(folder + "/" + e);
    const mode_t mode = modeOf(folder);
    Launch copy(r.runAs, envOf(w));
    EXPECT_TRUE(copy.starts()) << r.name << "\n" << copy.seen.toStdString();
    EXPECT_TRUE(listensIn(fallbackFolder(w))) << r.name << "\n" << copy.seen.toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden), before)
        << r.name << ": something was made in it";
    EXPECT_EQ(modeOf(folder), mode) << r.name;
    for (const QString& e : before) EXPECT_EQ(modeOf(folder + "/" + e), modes[e]) << r.name << ": " << e.toStdString();
    if (folder == w.env.value("HOME")) {
      EXPECT_EQ(QDir(folder + "/tidewick").entryList(QDir::Files | QDir::System), QStringList{"notes"}) << r.name;
    }
  }
}

// A lock file with a second name (a hard link to a file of the person's) is not written through:
// the file keeps its text, and the copy takes a lock file of its own.
TEST(RefusalRepair, ALockFileWithASecondNameIsNeverWrittenThrough) {
  AppWorld w;
  w.offline();
  const QString notes = w.env.value("HOME") + "/notes";
  QFile f(notes);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("the person's notes\n") > 0);
  f.close();
  QDir().mkpath(sessionFolder(w));
  ::chmod(QFile::encodeName(sessionFolder(w)).constData(), 0700);
  ASSERT_EQ(::link(QFile::encodeName(notes).constData(), QFile::encodeName(sessionLock(w)).constData()), 0);
  Launch copy(::geteuid(), envOf(w));
  ASSERT_TRUE(copy.starts()) << copy.seen.toStdString();
  QFile read(notes);
  ASSERT_TRUE(read.open(QIODevice::ReadOnly));
  EXPECT_EQ(read.readAll(), QByteArray("the person's notes\n"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(notes).constData(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the lock still names the person's file";
  QFile lock(sessionLock(w));
  ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
  EXPECT_EQ(lock.readLine().trimmed(), QByteArray::number(copy.p.processId()));
}

// The profile's lock folder left another account's (root's, after a start with sudo): it is moved
// aside and the copy holds the profile's lock in a folder of its own, so a launch of the profile
// from another session meets it instead of running beside it.
TEST(RefusalRepair, AProfileLockFolderOfAnotherAccountNeverLetsTwoCopiesRun) {
  if (!rootHere()) GTEST_SKIP() << "needs root";
  AppWorld w;
  w.offline();
  const QString other = w.root.path() + "/runtime-2";
  QDir().mkpath(other);
  ::chmod(QFile::encodeName(other).constData(), 0700);
  QDir().mkpath(profileFolder(w));
  ASSERT_TRUE(giveTo(w, kOther));
  ::chown(QFile::encodeName(profileFolder(w)).constData(), 0, 0);
  ::chmod(QFile::encodeName(profileFolder(w)).constData(), 0700);
  const QProcessEnvironment env = envOf(w);
  Launch copy(kOther, env);
  ASSERT_TRUE(copy.starts()) << copy.seen.toStdString();
  EXPECT_TRUE(
      waitForErr(copy.p, copy.seen, "single-copy: moved another account's folder " + profileFolder(w) + " aside to "))
      << copy.seen.toStdString();
  ASSERT_TRUE(listensIn(sessionFolder(w)));
  QProcessEnvironment elsewhere = env;
  elsewhere.insert("XDG_RUNTIME_DIR", other);
  Launch later(kOther, elsewhere, {"tidewick://auth/from-another-session"});
  const Finished f = later.end(60000);
  EXPECT_TRUE(f.normal && f.code == 0) << "a second copy ran beside the first\n" << f.err.toStdString();
  EXPECT_TRUE(waitForErr(copy.p, copy.seen, "open: received tidewick://auth/from-another-session"))
      << copy.seen.toStdString();
}
