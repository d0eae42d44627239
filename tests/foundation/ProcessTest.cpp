#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include "BuildConfig.h"
#include "Processes.h"
#include "RunningCopy.h"
#include "StandIn.h"
#include "support/Fifo.h"

using namespace running;

namespace {

// Every file and folder under `root` but the world's own top folders.
QStringList leftovers(const QString& root) {
  QStringList out;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString rel = QDir(root).relativeFilePath(it.next());
    if (rel.contains('/')) out << rel;
  }
  return out;
}
}  // namespace

TEST(Process, SecondCopyHandsItsURLToTheRunningCopy) {
  AppWorld w;
  w.offline();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  QProcess first;
  startApp(first, {}, w.env);
  ASSERT_TRUE(first.waitForStarted(kPatienceMs));
  ASSERT_TRUE(waitForListener(w)) << first.readAllStandardError().toStdString();

  const Finished second = runApp({"tidewick://auth/probe-42?code=s3cret-code"}, w.env);
  EXPECT_TRUE(second.normal);
  EXPECT_EQ(second.code, 0);
  // Gone before any window, tray icon or log line.
  EXPECT_EQ(second.err, QString());
  EXPECT_EQ(second.out, QString());

  QString seen;
  EXPECT_TRUE(waitForErr(first, seen, "open: received tidewick://auth/probe-42")) << seen.toStdString();
  EXPECT_FALSE(seen.contains("s3cret")) << "the sign-in code must not reach the log";
  EXPECT_EQ(first.state(), QProcess::Running);

  // A copy under another profile is a world of its own and keeps running.
  AppWorld other;
  other.offline();
  QProcess third;
  startApp(third, {}, other.env);
  ASSERT_TRUE(third.waitForStarted(kPatienceMs));
  EXPECT_FALSE(third.waitForFinished(1500));
  stop(third);
  stop(first);
}

// As every program on the system: --help and --version answer and exit, an unknown option is an
// error that names it. None of them starts a copy or reaches the running one.
TEST(Process, TheCommandLineAnswersAndExits) {
  AppWorld w;
  w.offline();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  QProcess first;
  startApp(first, {}, w.env);
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(waitForListener(w)) << first.readAllStandardError().toStdString();
  struct Case {
    QStringList args;
    int code;
    QString outFirst, errFirst;  // the first line of each, when given
    QStringList outHas = {};     // options the output names
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: tidewick [OPTION]... [tidewick://ADDRESS]", {}, {"-FeedbackQAOffer", "-FeedbackQAMute"}},
      {{"-h"}, 0, "Usage: tidewick [OPTION]... [tidewick://ADDRESS]", {}},
      {{"--version"}, 0, "Tidewick " TIDEWICK_VERSION " (" TIDEWICK_BUILD ")", {}},
      {{"--verbose"}, 2, {}, "tidewick: unrecognized option '--verbose'"},
      {{"tidewick://auth/x", "--frobnicate=1"}, 2, {}, "tidewick: unrecognized option '--frobnicate=1'"},
  };
  for (const Case& c : cases) {
    const std::string label = c.args.join(' ').toStdString();
    const Finished f = runApp(c.args, w.env);
    ASSERT_TRUE(f.normal) << label;
    EXPECT_EQ(f.code, c.code) << label << "\n" << f.err.toStdString();
    if (!c.outFirst.isEmpty()) {
      EXPECT_EQ(f.outLines().value(0), c.outFirst) << label << "\n" << f.out.toStdString();
      EXPECT_EQ(f.err, QString()) << label;
    }
    for (const QString& option : c.outHas)
      EXPECT_TRUE(f.out.contains(
          QRegularExpression("^  " + QRegularExpression::escape(option) + "\\s", QRegularExpression::MultilineOption)))
          << label << " does not list " << option.toStdString() << "\n"
          << f.out.toStdString();
    if (!c.errFirst.isEmpty()) {
      EXPECT_EQ(f.errLines().value(0), c.errFirst) << label << "\n" << f.err.toStdString();
      EXPECT_EQ(f.errLines().value(1), "Try 'tidewick --help' for more information.") << label;
      EXPECT_EQ(f.out, QString()) << label;
    }
  }
  QString seen;
  first.waitForReadyRead(500);
  seen += QString::fromUtf8(first.readAllStandardError());
  EXPECT_FALSE(seen.contains("open: ")) << "nothing was handed to the running copy\n" << seen.toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  stop(first);
}

// Without a display to draw on, the program says what it needs instead of the toolkit's abort.
TEST(Process, WithoutADisplayItSaysItNeedsAGraphicalSession) {
  for (const QString& display : {QString(), QString(":4093")}) {
    AppWorld w;
    w.offline();
    w.headless();
    w.env.remove("QT_QPA_PLATFORM");
    if (!display.isEmpty()) w.env.insert("DISPLAY", display);
    const Finished f = runApp({}, w.env);
    const std::string label = display.isEmpty() ? "no DISPLAY" : "DISPLAY nobody serves";
    ASSERT_TRUE(f.normal) << label << " crashed\n" << f.err.toStdString();
    EXPECT_EQ(f.code, 1) << label;
    // The toolkit's own lines on the display may come first; the last one says what to do.
    ASSERT_FALSE(f.errLines().isEmpty()) << label;
    EXPECT_TRUE(f.errLines().last().startsWith("Tidewick needs a graphical session")) << label << "\n"
                                                                                      << f.err.toStdString();
    EXPECT_FALSE(f.err.contains("Reinstalling")) << label;
  }
}

// A copy that died without cleaning up leaves its lock and socket behind; the next launch
// must take over instead of forwarding into nothing.
TEST(Process, ACrashedCopyDoesNotBlockTheNext) {
  AppWorld w;
  w.offline();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  QProcess crashed;
  startApp(crashed, {}, w.env);
  ASSERT_TRUE(crashed.waitForStarted(kPatienceMs));
  ASSERT_TRUE(waitForListener(w));
  crashed.kill();
  crashed.waitForFinished();

  QProcess next;
  startApp(next, {}, w.env);
  ASSERT_TRUE(next.waitForStarted(kPatienceMs));
  EXPECT_FALSE(next.waitForFinished(1500)) << "the next launch must keep running";
  const Finished later = runApp({"tidewick://auth/after-crash"}, w.env);
  EXPECT_EQ(later.code, 0);
  QString seen;
  EXPECT_TRUE(waitForErr(next, seen, "open: received tidewick://auth/after-crash")) << seen.toStdString();
  stop(next);
}

// A FIFO where chat.db belongs would hold any open of it until a writer came. The launch goes
// on past it, delivery texts off as they are by default: the code road starts and a
// termination signal is answered.
TEST(Process, AFifoInPlaceOfChatDbHoldsNothingUp) {
  AppWorld w;
  w.offline();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  QDir().mkpath(w.profile() + "/Messages");
  Fifo fifo(w.profile() + "/Messages/chat.db");
  ASSERT_TRUE(fifo.made());
  QProcess app;
  startApp(app, {}, w.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  QString seen;
  EXPECT_TRUE(waitForErr(app, seen, "ostrel codes: listening", 120000)) << seen.toStdString();
  ::kill(pid_t(app.processId()), SIGTERM);
  EXPECT_TRUE(app.waitForFinished(120000)) << "the termination signal went unanswered";
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0) << (seen + QString::fromLocal8Bit(app.readAllStandardError())).toStdString();
  EXPECT_FALSE(fifo.rescued()) << "chat.db was opened as a FIFO";
  stop(app);
}

// A session without a runtime folder, where another account made the shared temp name first:
// the first launch still runs, and a later one hands it its callback instead of running too.
// A lock folder of the user's that others can enter, inside the private runtime folder that
// keeps them out, is used as it stands: it may be the person's own (a runtime folder at their
// home), whose mode is not Tidewick's to change. One of another account is never used, and the
// launch says why and ends.
TEST(Process, WithoutARuntimeFolderCopiesStillMeetAndAnUnsureClaimDoesNotStart) {
  {
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    w.env.remove("XDG_RUNTIME_DIR");
    const QString planted = w.root.path() + "/tmp/tidewick-" + QString::number(getuid());
    ASSERT_TRUE(QDir().mkpath(planted + "/tidewick"));
    ::chmod(qPrintable(planted), 0777);
    if (getuid() == 0) {
      ASSERT_EQ(::chown(qPrintable(planted), 65534, 65534), 0);
    }
    QProcess first;
    startApp(first, {}, w.env);
    ASSERT_TRUE(first.waitForStarted(kPatienceMs));
    QString seen;
    ASSERT_TRUE(waitForErr(first, seen, "launch")) << seen.toStdString();
    const Finished second = runApp({"tidewick://auth/no-runtime"}, w.env, 120000);
    EXPECT_EQ(second.code, 0);
    EXPECT_TRUE(waitForErr(first, seen, "open: received tidewick://auth/no-runtime")) << seen.toStdString();
    stop(first);
  }
  {
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    const QString folder = w.runtime() + "/tidewick";
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(qPrintable(folder), 0777);
    QProcess app;
    startApp(app, {}, w.env);
    ASSERT_TRUE(app.waitForStarted(kPatienceMs));
    QString seen;
    EXPECT_TRUE(waitForErr(app, seen, "launch")) << seen.toStdString();
    EXPECT_TRUE(waitForListener(w)) << seen.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(qPrintable(folder), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "the folder's mode was changed";
    stop(app);
  }
  if (getuid() == 0) {
    AppWorld w;
    w.offline();
    const QString folder = w.runtime() + "/tidewick";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chown(qPrintable(folder), 65534, 65534), 0);
    const Finished f = runApp({}, w.env, 120000);
    EXPECT_TRUE(f.normal) << "the launch must end by itself";
    EXPECT_NE(f.code, 0);
    EXPECT_TRUE(f.err.contains("Tidewick cannot start: ")) << f.err.toStdString();
    EXPECT_TRUE(QDir(folder).entryList(QDir::System | QDir::Files).isEmpty());
  }
}

TEST(Process, ProfileChildExitCodes) {
  auto writeSuite = [](const QString& folder, const QString& suite, const char* key) {
    QDir().mkpath(folder);
    QFile f(folder + "/" + suite + ".json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{key, QJsonObject{{"string", "https://user.example"}}}}).toJson());
  };
  struct Case {
    const char* what;
    std::function<void(AppWorld&)> setup;
    int code;
  };
  const std::vector<Case> cases = {
      {"no profile", [](AppWorld& w) { w.env.remove("TIDEWICK_PROFILE_DIR"); }, 1},
      {"empty profile variable", [](AppWorld& w) { w.env.insert("TIDEWICK_PROFILE_DIR", ""); }, 1},
      {"fresh profile", [](AppWorld&) {}, 0},
      {"own suite already holds apiBase",
       [&](AppWorld& w) {
         const QByteArray h = QCryptographicHash::hash(w.profile().toUtf8(), QCryptographicHash::Sha256);
         writeSuite(w.profile() + "/Preferences", "com.quorvane.tidewick.profile." + h.left(8).toHex(), "apiBase");
       },
       5},
      {"named suite already holds email",
       [&](AppWorld& w) {
         w.env.insert("VOVUD_CAPTURE_DEFAULTS_SUITE", "capture.named");
         writeSuite(w.profile() + "/Preferences", "capture.named", "email");
       },
       5},
      {"named suite is the standard store",
       [](AppWorld& w) { w.env.insert("VOVUD_CAPTURE_DEFAULTS_SUITE", "com.quorvane.tidewick"); }, 2},
      {"user's own settings are not the profile's",
       [&](AppWorld& w) { writeSuite(w.root.path() + "/config/Tidewick", "com.quorvane.tidewick", "email"); }, 0},
  };
  for (const Case& c : cases) {
    AppWorld w;
    c.setup(w);
    const Finished f = runApp({"--selftest-profile"}, w.env);
    EXPECT_TRUE(f.normal) << c.what;
    EXPECT_EQ(f.code, c.code) << c.what;
  }
}

TEST(Process, SelfTestSummaryAndForcedFailure) {
  AppWorld w;
  const Finished pass = runApp({"--selftest"}, w.env);
  ASSERT_TRUE(pass.normal);
  EXPECT_EQ(pass.code, 0) << pass.out.toStdString();
  const QStringList lines = pass.outLines();
  ASSERT_FALSE(lines.isEmpty());
  const qsizetype checks = lines.size() - 1;
  EXPECT_EQ(lines.last(), QString("selftest: PASS (%1 checks)").arg(checks));
  for (qsizetype i = 0; i < checks; ++i) EXPECT_TRUE(lines[i].startsWith("  ok    ")) << lines[i].toStdString();
  // Every group of the run, each with all its rows.
  EXPECT_EQ(checks, 207);
  EXPECT_FALSE(pass.err.contains("propagateSizeHints")) << pass.err.toStdString();

  const Finished fail = runApp({"--force-fail", "--selftest"}, w.env);
  ASSERT_TRUE(fail.normal);
  EXPECT_EQ(fail.code, 1);
  const QStringList red = fail.outLines();
  ASSERT_EQ(red.size(), lines.size() + 1) << fail.out.toStdString();
  EXPECT_EQ(red.last(), QString("selftest: FAIL (1 of %1)").arg(checks + 1));
  // The forced line sits between the palette rows and the profile group.
  const qsizetype forced = red.indexOf("  FAIL  forced failure (proves the selftest can go red)");
  ASSERT_GE(forced, 0);
  const qsizetype profile = lines.indexOf(QRegularExpression("^  ok    capture profile: .*"));
  ASSERT_GE(profile, 0);
  EXPECT_EQ(forced, profile);
  EXPECT_EQ(red.mid(0, forced), lines.mid(0, profile));
  EXPECT_EQ(red.mid(forced + 1, checks - profile), lines.mid(profile, checks - profile));

  // Nothing is left outside the profile; without one, nothing at all: the probes' folders are
  // gone and no store of the user's was opened.
  EXPECT_EQ(leftovers(w.root.path()).filter(QRegularExpression("^(?!profile/)")), QStringList());
  AppWorld bare;
  bare.env.remove("TIDEWICK_PROFILE_DIR");
  const Finished bareRun = runApp({"--selftest"}, bare.env);
  EXPECT_EQ(bareRun.code, 0) << bareRun.out.toStdString();
  EXPECT_EQ(leftovers(bare.root.path()), QStringList());
}

TEST(Process, ShotModeWritesEveryScreenAndPasses) {
  AppWorld w;
  const QString dir = w.root.path() + "/shots";
  // The shot run draws every screen in both themes: under the sanitizer on a loaded machine it
  // was still at work after a minute. The limit only bounds a hang.
  const Finished f = runApp({"--shot", dir}, w.env, 2 * kPatienceMs);
  ASSERT_TRUE(f.normal);
  EXPECT_EQ(f.code, 0) << f.out.toStdString() << f.err.toStdString();
  const QStringList lines = f.outLines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.last(), "shots: PASS (" + dir + ")");
  const QStringList shots = lines.filter(QRegularExpression("^  shot "));
  for (const char* name :
       {"window-today-light.png  1000x660  ", "window-alerts-dark.png  1000x660  ", "glyph-dark.png  160x40  ",
        "touch-window-packages-light.png  1000x660  ", "window-settings-email-connecting-light.png  1000x1500  ",
        "window-settings-email-connecting-dark.png  1000x1500  ", "update-card-light.png  380x",
        "update-toast-dark.png  ", "settings-email-awaiting-approval-dark.png  ", "settings-email-failed-light.png  ",
        "touch-window-settings-dark.png  1000x1500  "})
    EXPECT_EQ(shots.filter(QString("  shot ") + name).size(), 1) << name << "\n" << f.out.toStdString();
  // Every shot line names a file that exists.
  for (const QString& line : shots)
    EXPECT_TRUE(QFile::exists(dir + "/" + line.section(' ', 3, 3))) << line.toStdString();
  EXPECT_FALSE(QDir(dir).entryList({"notice-dark-*.png"}).isEmpty());
  // The window with its title bar is the window manager's to draw: the run says why it has none.
  for (const char* look : {"light", "dark"})
    EXPECT_EQ(
        lines.filter(QString("  no window-chrome-%1.png: the title bar is the window manager's").arg(look)).size(), 1)
        << f.out.toStdString();
  EXPECT_EQ(QDir(dir).entryList({"window-chrome-*"}), QStringList());
  // The offscreen platform's note about size hints, once per window, is not passed on.
  EXPECT_FALSE(f.err.contains("propagateSizeHints")) << f.err.toStdString();
}

// The application's own settings file, broken by hand: a start, signed out or signed in to the
// stand-in and through its first refresh and poll, and a quit write nothing over it. The log
// names the file, where it stopped reading and why.
TEST(Process, AStartNeverWritesOverAnUnreadableSettingsFile) {
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  // Taskbar only, chosen on an earlier run, and a mailbox added by hand last.
  const QByteArray mine = R"({
    "appPresence": {"integer": "1"},
    "appPresenceHasLaunched": {"bool": true},
    "appPresenceDockDefault20261018": {"bool": true},
    "mailBoxes": {"array": [{"string": "me@example.com"}]}
})";
  struct Spoilt {
    const char* name;
    QByteArray bytes;
    QString where;
  };
  const Spoilt spoilt[] = {
      {"a trailing comma after mailBoxes", QByteArray(mine).replace("}]}\n}", "}]},\n}"), "line 6, column"},
      {"cut short", mine.left(mine.size() - 4), "line 5, column"},
  };
  for (const Spoilt& s : spoilt)
    for (const bool signedIn : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (signedIn ? ", signed in to the stand-in" : ", signed out"));
      AppWorld w;
      w.env.insert("TIDEWICK_LOG_STDERR", "1");
      if (signedIn) {
        ASSERT_TRUE(w.pointAt(QString::fromStdString(service.apiBase())));
        w.env.insert("TIDEWICK_DEMO_TOKEN", QString::fromStdString(service.token()));
      } else {
        w.offline();
      }
      const QString folder = w.profile() + "/Preferences";
      const QString file = folder + "/com.quorvane.tidewick.json";
      {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(s.bytes);
      }
      const int polls = service.count("GET", "/api/v1/events");
      QProcess app;
      startApp(app, {}, w.env);
      ASSERT_TRUE(app.waitForStarted(kPatienceMs));
      QString seen;
      EXPECT_TRUE(waitForErr(app, seen, "ostrel codes: listening", 120000)) << seen.toStdString();
      if (signedIn) {
        EXPECT_TRUE(waitFor([&] { return service.count("GET", "/api/v1/events") > polls; }, 120000))
            << "no poll\n"
            << seen.toStdString();
      }
      ::kill(pid_t(app.processId()), SIGTERM);
      EXPECT_TRUE(app.waitForFinished(120000));
      seen += QString::fromUtf8(app.readAllStandardError());

      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), s.bytes) << "the user's file was written over\n" << seen.toStdString();
      EXPECT_EQ(QDir(folder).entryList({"com.quorvane.tidewick.json.unreadable-*"}, QDir::Files), QStringList());
      const QStringList told = seen.split('\n').filter(file).filter("does not parse");
      ASSERT_FALSE(told.isEmpty()) << seen.toStdString();
      EXPECT_TRUE(told.first().contains(s.where)) << told.first().toStdString();
      stop(app);
    }
}

// A test profile keeps every file of its run in the profile: a shot run and a start, through
// their quit, leave nothing in the home or in the XDG folders outside it.
TEST(Process, ATestProfileLeavesNothingOutsideIt) {
  struct Run {
    const char* name;
    std::function<void(AppWorld&)> run;
  };
  const Run runs[] = {
      {"a shot run",
       [](AppWorld& w) {
         const Finished f = runApp({"--shot", w.root.path() + "/tmp/shots"}, w.env, 2 * kPatienceMs);
         EXPECT_EQ(f.code, 0) << f.out.toStdString() << f.err.toStdString();
         QDir(w.root.path() + "/tmp/shots").removeRecursively();
       }},
      {"a start",
       [](AppWorld& w) {
         w.env.insert("TIDEWICK_LOG_STDERR", "1");
         QProcess app;
         startApp(app, {}, w.env);
         ASSERT_TRUE(app.waitForStarted(kPatienceMs));
         QString seen;
         EXPECT_TRUE(waitForErr(app, seen, "ostrel codes: listening", 120000)) << seen.toStdString();
         ::kill(pid_t(app.processId()), SIGTERM);
         EXPECT_TRUE(app.waitForFinished(120000));
         stop(app);
       }},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    AppWorld w;
    w.offline();
    r.run(w);
    EXPECT_EQ(leftovers(w.root.path()).filter(QRegularExpression("^(home|data|config|cache|state)/")), QStringList());
  }
}

TEST(Process, LoginGateSelfTest) {
  AppWorld w;
  const Finished pass = runApp({"--selftest-login-gate", "--selftest", "--expect-refused"}, w.env);
  EXPECT_EQ(pass.code, 0) << pass.out.toStdString();
  ASSERT_FALSE(pass.outLines().isEmpty());
  EXPECT_EQ(pass.outLines().last(), "login gate selftest: PASS");
  EXPECT_FALSE(pass.out.contains("selftest: PASS (")) << "only the login-gate test runs";
  const Finished fail = runApp({"--selftest-login-gate", "--force-fail"}, w.env);
  EXPECT_EQ(fail.code, 1);
  EXPECT_TRUE(fail.outLines().contains("FAIL  force-fail decoy (must FAIL)"));
  EXPECT_EQ(fail.outLines().last(), "login gate selftest: 1 FAIL");
}
