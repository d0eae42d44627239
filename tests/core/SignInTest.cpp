#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QtGlobal>
#include <atomic>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "StandIn.h"
#include "core/API.h"
#include "core/Fixtures.h"
#include "core/QuorvaneSignIn.h"
#include "core/checks/ServiceChecks.h"
#include "platform/DesktopEntry.h"
#include "platform/Workspace.h"
#include "support/Await.h"
#include "support/ProcFs.h"
#include "support/RecordingBrowser.h"
#include "support/Spin.h"
#include "support/TempHome.h"

TEST(SignInChecks, SelfTestRowsHold) {
  for (const auto& rows : {ServiceChecks::serviceData(Fixtures::packageDicts()), ServiceChecks::signIn()}) {
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
  }
}

TEST(SignIn, PKCEIsUrlSafeAndMatchesItsChallenge) {
  const auto p = QuorvaneSignIn::makePKCE();
  ASSERT_TRUE(p);
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{64}$").match(p->verifier).hasMatch()) << p->verifier.toStdString();
  EXPECT_EQ(p->challenge,
            QuorvaneSignIn::b64url(QCryptographicHash::hash(p->verifier.toUtf8(), QCryptographicHash::Sha256)));
}

TEST(SignIn, StartURL) {
  const QString flag = QString::fromUtf8("🇳🇴");  // two code points, one character
  const QString name = QString(79, u'x') + flag + "tail";
  const auto u = QuorvaneSignIn::startURL(QUrl("http://127.0.0.1:8123/api/v1"), "CH", "Mac", name);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path(), "/auth/quorvane/start");
  EXPECT_EQ(u->port(), 8123);
  const QUrlQuery q(*u);
  EXPECT_EQ(q.queryItemValue("name", QUrl::FullyDecoded), QString(79, u'x') + flag);

  const auto plus = QuorvaneSignIn::startURL(QUrl("https://tidewick.app/api/v1"), "CH", "Mac", "Ann's Mac+Pro & co");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->toString(QUrl::FullyEncoded),
            "https://tidewick.app/auth/quorvane/start?client=Mac&challenge=CH&name=Ann%27s%20Mac%2BPro%20%26%20co");
  EXPECT_FALSE(QuorvaneSignIn::startURL(QUrl("not a url"), "CH", "Mac", "n"));
}

TEST(SignIn, DeclaresSchemeReadsTheDesktopEntry) {
  using Entry = std::optional<QMap<QString, QString>>;
  const std::pair<Entry, bool> cases[] = {
      {std::nullopt, false},
      {QMap<QString, QString>{}, false},
      {QMap<QString, QString>{{"Name", "Tidewick"}}, false},
      {QMap<QString, QString>{{"MimeType", "x-scheme-handler/https;"}}, false},
      {QMap<QString, QString>{{"MimeType", "text/plain;X-Scheme-Handler/TideWick;"}}, true},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(QuorvaneSignIn::declaresScheme(entry), expected);

  // The entry the desktop routes the scheme to; one the folder's cache does not list routes nothing.
  TempHome home;
  EXPECT_FALSE(QuorvaneSignIn::installedDesktopEntry());
  const QString apps = home.path() + "/data/applications";
  QDir().mkpath(apps);
  QFile f(apps + "/tidewick.desktop");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=sh\nMimeType=x-scheme-handler/tidewick;\n"
      "[Desktop Action x]\nMimeType=none\n");
  f.close();
  EXPECT_FALSE(QuorvaneSignIn::installedDesktopEntry());
  QProcess update;
  update.start("update-desktop-database", {"-q", apps});
  ASSERT_TRUE(update.waitForFinished(120000) && update.exitCode() == 0)
      << "update-desktop-database did not run (scripts/setup installs desktop-file-utils)";
  EXPECT_TRUE(QuorvaneSignIn::declaresScheme(QuorvaneSignIn::installedDesktopEntry()));
}

// The entry the project installs is the one a browser callback depends on.
TEST(SignIn, ShippedDesktopEntryDeclaresTheScheme) {
  EXPECT_TRUE(QuorvaneSignIn::declaresScheme(platform::DesktopEntry::readEntryGroup(
      qEnvironmentVariable("TIDEWICK_SOURCE_DIR") + "/data/com.quorvane.tidewick.desktop")));
}

// After `cmake --install`, the desktop itself routes the scheme to the installed entry: GIO
// reads the applications folder's cache, not the folder, so the install refreshes it (and the
// icon theme's cache) with the tools the system has.
TEST(SignIn, AnInstallIsRoutedByGIOAtOnce) {
  QTemporaryDir root;
  const QString prefix = root.path() + "/prefix";
  QProcess install;
  install.start(QStringLiteral("cmake"), {"--install", QStringLiteral(TIDEWICK_BUILD_DIR), "--prefix", prefix});
  ASSERT_TRUE(install.waitForFinished(600000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
  for (const char* d : {"data", "config"}) QDir(root.path()).mkpath(d);
  QProcessEnvironment env;
  env.insert("PATH", prefix + "/bin:" + qEnvironmentVariable("PATH"));
  env.insert("HOME", root.path());
  env.insert("XDG_DATA_DIRS", prefix + "/share");
  env.insert("XDG_DATA_HOME", root.path() + "/data");
  env.insert("XDG_CONFIG_HOME", root.path() + "/config");
  env.insert("LC_ALL", "C");
  QProcess gio;
  gio.setProcessEnvironment(env);
  gio.start(QStringLiteral("gio"), {"mime", "x-scheme-handler/tidewick"});
  ASSERT_TRUE(gio.waitForFinished(120000));
  const QString answer = QString::fromUtf8(gio.readAllStandardOutput());
  EXPECT_TRUE(answer.contains("Registered applications:\n\tcom.quorvane.tidewick.desktop")) << answer.toStdString();
  EXPECT_TRUE(QFileInfo::exists(prefix + "/share/icons/hicolor/icon-theme.cache"));
}

// The README's install route in a home that never had a menu entry: the bundle in
// ~/Applications, then the README's menu-entry commands as written. A tidewick:// link then
// runs the bundle's program with the address.
TEST(SignIn, TheReadmesMenuEntryRoutesLinksInAFreshHome) {
  const QString source = qEnvironmentVariable("TIDEWICK_SOURCE_DIR");
  QFile readme(source + "/README.md");
  ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(readme.readAll()).split(u'\n');
  qsizetype at = 0;
  while (at < lines.size() && !lines[at].contains("To give it a menu entry")) ++at;
  ASSERT_LT(at, lines.size()) << "the README gives no menu-entry commands";
  // The first indented block that follows, its blank lines included.
  while (at < lines.size() && !lines[at].startsWith("    ")) ++at;
  QStringList block;
  for (; at < lines.size() && (lines[at].isEmpty() || lines[at].startsWith("    ")); ++at) block << lines[at].mid(4);
  while (!block.isEmpty() && block.last().isEmpty()) block.removeLast();
  ASSERT_FALSE(block.isEmpty());

  QTemporaryDir root;
  const QString home = root.path() + "/home";
  const QString app = home + "/Applications/Tidewick.app/Contents";
  ASSERT_TRUE(QDir().mkpath(app + "/MacOS") && QDir().mkpath(app + "/Resources"));
  for (const char* name : {"com.quorvane.tidewick.desktop", "com.quorvane.tidewick.svg"})
    ASSERT_TRUE(QFile::copy(source + "/data/" + name, app + "/Resources/" + name));
  // The program notes what it was started with.
  QFile program(app + "/MacOS/tidewick");
  ASSERT_TRUE(program.open(QIODevice::WriteOnly));
  program.write(
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened.part\" && mv \"$HOME/opened.part\" \"$HOME/opened\"\n");
  program.close();
  ASSERT_TRUE(program.setPermissions(program.permissions() | QFileDevice::ExeOwner));

  // A fresh home: nothing of the session's own folders.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_DIRS",
                        "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "TIDEWICK_PROFILE_DIR"})
    env.remove(v);
  env.insert("HOME", home);
  env.insert("LC_ALL", "C");
  QProcess steps;
  steps.setProcessEnvironment(env);
  steps.setWorkingDirectory(home);
  steps.start("bash", {"-euo", "pipefail", "-c", block.join(u'\n')});
  ASSERT_TRUE(steps.waitForFinished(120000));
  ASSERT_EQ(steps.exitCode(), 0) << block.join(u'\n').toStdString() << "\n"
                                 << steps.readAllStandardError().toStdString();

  QProcess gio;
  gio.setProcessEnvironment(env);
  gio.start("gio", {"open", "tidewick://check/1"});
  ASSERT_TRUE(gio.waitForFinished(120000));
  ASSERT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
  QFile opened(home + "/opened");
  ASSERT_TRUE(spinUntil([&] { return opened.exists(); })) << "the link did not start the bundle's program";
  ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
  EXPECT_EQ(opened.readAll(), "tidewick://check/1\n");
}

namespace {
QCoro::Task<int> awaitOnce(std::shared_ptr<ResumeOnce<int>> once, Qt::HANDLE* thread) {
  const int v = co_await once->wait();
  *thread = QThread::currentThreadId();
  co_return v;
}
}  // namespace

TEST(SignIn, ResumeOnceRacedFromThreadsResumesOnce) {
  for (int round = 0; round < 20; ++round) {
    auto once = std::make_shared<ResumeOnce<int>>();
    Qt::HANDLE resumedOn = nullptr;
    auto task = awaitOnce(once, &resumedOn);
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (once->resumeValue(i)) ++wins;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    const int v = await(std::move(task));
    EXPECT_TRUE(v >= 0 && v < 8);
    EXPECT_EQ(resumedOn, QThread::currentThreadId());
    EXPECT_FALSE(once->resumeValue(99));
  }
}

namespace {
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// Every run may register the callback handler: on temporary folders, never the user's.
class Runner : public ::testing::Test {
 protected:
  void TearDown() override { QuorvaneSignIn::gate().end(); }
  TempHome home;
  QuorvaneSignIn runner;
  QString entryPath() const { return home.path() + "/data/applications/com.quorvane.tidewick.desktop"; }
  QString listPath() const { return home.path() + "/config/mimeapps.list"; }
  QString defaultHandler() const {
    QProcess p;
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_DIRS", home.path() + "/none");
    env.insert("XDG_CONFIG_DIRS", home.path() + "/none");
    p.setProcessEnvironment(env);
    p.start("xdg-mime", {"query", "default", "x-scheme-handler/tidewick"});
    if (!p.waitForFinished(120000)) return "xdg-mime did not run (scripts/setup installs xdg-utils)";
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
};

// A copy the desktop routes tidewick:// to no installed entry of (the build folder, an unpacked
// bundle, an install whose folder cache was never refreshed) registers itself as the handler
// before the browser opens, so the callback can come back. A launcher of the user's own under the
// application's id is left as it is: the handler takes an id of its own.
TEST_F(Runner, ACopyWithoutADeclaringEntryRegistersItselfFirst) {
  const QByteArray program = platform::DesktopEntry::runningProgram();
  const QString exec = "Exec=" + platform::DesktopEntry::execValue({program}, "%u").value_or("?") + "\n";
  const QString own = "com.quorvane.tidewick.desktop", handler = "com.quorvane.tidewick.signin.desktop";
  // The shipped entry, its program where an install would have put it.
  const QByteArray installed = readAll(qEnvironmentVariable("TIDEWICK_SOURCE_DIR") + "/data/" + own)
                                   .replace("Exec=tidewick %u\n", exec.toUtf8());
  ASSERT_TRUE(installed.contains(exec.toUtf8()));
  struct Case {
    const char* name;
    QByteArray installed;  // the entry found before the run, if any
    bool cached;           // update-desktop-database has run on its folder
    bool registers;
    QString id;  // the scheme's default afterwards
  };
  const Case cases[] = {
      {"no entry at all", {}, false, true, own},
      {"the user's own entry without the scheme", "[Desktop Entry]\nType=Application\nName=T\nExec=/usr/bin/tidewick\n",
       true, true, handler},
      {"an earlier copy's own registration",
       "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=/gone/tidewick %u\n"
       "MimeType=x-scheme-handler/tidewick;\nX-Tidewick-Sign-In-Handler=true\n",
       true, true, own},
      {"an installed entry that declares it, the folder's cache not refreshed", installed, false, true, handler},
      {"an installed entry that declares it, in the folder's cache", installed, true, false, own},
  };
  const QString apps = QFileInfo(entryPath()).path();
  for (const Case& c : cases) {
    QFile::remove(entryPath());
    QFile::remove(apps + '/' + handler);
    QFile::remove(apps + "/mimeinfo.cache");
    QFile::remove(listPath());
    if (!c.installed.isEmpty()) {
      QDir().mkpath(QFileInfo(entryPath()).path());
      QFile f(entryPath());
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.installed);
    }
    if (c.cached) {
      QProcess update;
      update.start("update-desktop-database", {"-q", apps});
      ASSERT_TRUE(update.waitForFinished(120000) && update.exitCode() == 0)
          << c.name << ": update-desktop-database did not run (scripts/setup installs desktop-file-utils)";
    }
    QStringList opened;
    runner.setOpener([&](const QUrl& u) {
      // By the time the browser opens, the callback already has its way back.
      opened << (readAll(apps + '/' + c.id).contains(exec.toUtf8()) && QFileInfo::exists(listPath())
                     ? "registered"
                     : "not registered");
      return true;
    });
    auto task = runner.run(QUrl("https://tidewick.app/auth/quorvane/start"));
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); })) << c.name;
    EXPECT_EQ(opened, QStringList{c.registers ? "registered" : "not registered"}) << c.name;
    EXPECT_EQ(defaultHandler().toStdString(), c.id.toStdString()) << c.name;
    if (!c.registers) {
      EXPECT_FALSE(QFileInfo::exists(listPath())) << c.name;
    }
    if (!c.registers || c.id == handler) {
      EXPECT_EQ(readAll(entryPath()), c.installed) << c.name << ": an entry of the user's own was changed";
    }
    EXPECT_TRUE(QuorvaneSignIn::gate().accept(QUrl("tidewick://auth?code=C1")));
    EXPECT_EQ(await(std::move(task)), QString("C1")) << c.name;
  }
}

TEST_F(Runner, AHandlerThatCannotBeRegisteredFailsAtOnce) {
  QFile blocker(home.path() + "/data");  // no applications folder can be made under a file
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  bool opened = false;
  runner.setOpener([&](const QUrl&) { return opened = true; });
  QElapsedTimer t;
  t.start();
  try {
    await(runner.run(QUrl("https://tidewick.app/auth/quorvane/start")));
    FAIL() << "expected an error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.description(), "The sign-in sheet could not open. Press Continue with Quorvane again.");
  }
  // At once means well before the ten-minute wait for the browser that would follow a handler
  // that was taken as registered; a minute leaves room for a busy sanitizer run.
  EXPECT_LT(t.elapsed(), 60000);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(QuorvaneSignIn::gate().pending());
  EXPECT_FALSE(QFileInfo::exists(listPath()));
}

TEST_F(Runner, BrowserThatWillNotOpenFailsWithItsSentence) {
  runner.setOpener([](const QUrl&) { return false; });
  try {
    await(runner.run(QUrl("https://tidewick.app/auth/quorvane/start")));
    FAIL() << "expected an error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.description(), "Your browser could not open. Press Continue with Quorvane again.");
  }
  EXPECT_FALSE(QuorvaneSignIn::gate().pending());
}

// The default browser fails after it was asked (xdg-open exits non-zero): the wait ends at once
// with the sentence, not when the sign-in's own ten minutes run out.
TEST_F(Runner, ABrowserThatFailsAfterItWasAskedEndsTheWait) {
  const RecordingBrowser browser = RecordingBrowser::broken(home.path());
  try {
    await(runner.run(QUrl("https://tidewick.app/auth/quorvane/start")));
    FAIL() << "expected an error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.description(), "Your browser could not open. Press Continue with Quorvane again.");
  }
  EXPECT_FALSE(QuorvaneSignIn::gate().pending());
  EXPECT_EQ(browser.opened(), QStringList{"https://tidewick.app/auth/quorvane/start"});
}

TEST_F(Runner, CancelAndANewerRunEndTheWaitAsCancelled) {
  runner.setOpener([](const QUrl&) { return true; });
  QTimer::singleShot(20, [&] { runner.cancel(); });
  EXPECT_EQ(await(runner.run(QUrl("https://tidewick.app/s"))), std::nullopt);
  EXPECT_FALSE(QuorvaneSignIn::gate().pending());

  QuorvaneSignIn other;
  other.setOpener([](const QUrl&) { return true; });
  auto first = runner.run(QUrl("https://tidewick.app/s"));
  std::optional<QCoro::Task<std::optional<QString>>> second;
  QTimer::singleShot(20, [&] { second.emplace(other.run(QUrl("https://tidewick.app/s"))); });
  EXPECT_EQ(await(std::move(first)), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_TRUE(QuorvaneSignIn::gate().accept(QUrl("tidewick://auth?code=late")));
  EXPECT_EQ(await(std::move(*second)), QString("late"));
}

TEST_F(Runner, BrowserSignInAgainstTheStandIn) {
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  APIClient client(QUrl(QString::fromStdString(service.apiBase())));
  const auto pkce = QuorvaneSignIn::makePKCE();
  ASSERT_TRUE(pkce);
  const auto start = QuorvaneSignIn::startURL(client.base(), pkce->challenge, "Mac", "Test Mac");
  ASSERT_TRUE(start);

  // The "browser": loads the start page and hands the redirect to the gate, as the desktop would.
  QNetworkAccessManager browser;
  browser.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  runner.setOpener([&](const QUrl& u) {
    QNetworkReply* r = browser.get(QNetworkRequest(u));
    QObject::connect(r, &QNetworkReply::finished, [r] {
      QuorvaneSignIn::gate().accept(QUrl(QString::fromUtf8(r->rawHeader("Location"))));
      r->deleteLater();
    });
    return true;
  });
  const auto code = await(runner.run(*start));
  ASSERT_TRUE(code);

  const auto wrong = [&] {
    try {
      await(client.call("POST", "/auth/app/token", QJsonObject{{"code", *code}, {"verifier", "x"}}, false, {}));
      return QString();
    } catch (const APIError& e) {
      return e.description();
    }
  }();
  EXPECT_EQ(wrong, "That sign-in code does not match this app.");
  const APIResponse r = await(
      client.call("POST", "/auth/app/token", QJsonObject{{"code", *code}, {"verifier", pkce->verifier}}, false, {}));
  EXPECT_EQ(r.json.value("api_token").toString().toStdString(), service.token());
  EXPECT_EQ(r.json.value("email").toString().toStdString(), service.email());
}

TEST(Workspace, OpensOnlyWebAndNamedSchemes) {
  const std::pair<const char*, bool> cases[] = {
      {"https://tidewick.app/app/#/alert/a1", true},
      {"http://127.0.0.1:8080/device", true},
      {"http://[::1]/x", true},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tidewick://auth?code=x", false},
      {"https://", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(platform::Workspace::isAllowed(QUrl(url)), allowed) << url;
  EXPECT_TRUE(platform::Workspace::isAllowed(QUrl("mailto:help@example.com"), {"mailto"}));
  EXPECT_FALSE(platform::Workspace::open(QUrl("file:///bin/sh")));
}

namespace {
QStringList warnings;
void keepWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg) warnings << text;
}
}  // namespace

// A page handed to the browser through xdg-open: what the launcher and the browser say on their
// error output still reaches this program's own (a reason a page did not open is read there),
// and the toolkit finds nothing amiss in how the launcher's channels are set up, which a
// newcomer would read as a fault.
TEST(Workspace, APageOpensWithTheLaunchersErrorsForwardedAndNoWarning) {
  ASSERT_FALSE(QStandardPaths::findExecutable("xdg-open").isEmpty())
      << "xdg-open is missing: scripts/setup installs it";
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString bin = root.path() + "/bin", log = root.path() + "/opened.txt", said = root.path() + "/stderr.txt";
  ASSERT_TRUE(QDir().mkpath(bin));
  {
    QFile f(bin + "/rec");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\necho \"rec: opening $1\" >&2\nprintf '%s\\n' \"$1\" >> '" + log + "'\n").toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // xdg-open's generic road, to the browser $BROWSER names, in folders of the test's own.
  const char* const vars[] = {"BROWSER",
                              "PATH",
                              "XDG_CURRENT_DESKTOP",
                              "XDG_DATA_HOME",
                              "XDG_DATA_DIRS",
                              "XDG_CONFIG_HOME",
                              "DESKTOP_SESSION",
                              "KDE_FULL_SESSION",
                              "GNOME_DESKTOP_SESSION_ID"};
  std::vector<std::optional<QByteArray>> saved;
  for (const char* v : vars) saved.push_back(qEnvironmentVariableIsSet(v) ? std::optional(qgetenv(v)) : std::nullopt);
  auto restore = qScopeGuard([&] {
    for (size_t i = 0; i < saved.size(); ++i) saved[i] ? qputenv(vars[i], *saved[i]) : qunsetenv(vars[i]);
  });
  for (const char* v : {"DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) qunsetenv(v);
  qputenv("BROWSER", (bin + "/rec").toUtf8());
  qputenv("PATH", (bin + ":" + qEnvironmentVariable("PATH")).toUtf8());
  qputenv("XDG_CURRENT_DESKTOP", "X-Generic");
  qputenv("XDG_DATA_HOME", (root.path() + "/data").toUtf8());
  qputenv("XDG_DATA_DIRS", (root.path() + "/system").toUtf8());
  qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());

  warnings.clear();
  const QtMessageHandler before = qInstallMessageHandler(keepWarning);
  auto handler = qScopeGuard([&] { qInstallMessageHandler(before); });
  // This process's error output goes to a file while the launcher starts, which inherits it.
  const int file = ::open(said.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int own = dup(2);
  ASSERT_GE(own, 0);
  dup2(file, 2);
  bool failed = false;
  const bool asked =
      platform::Workspace::open(QUrl("https://tidewick.test/app/#/alert/a7"), {}, [&] { failed = true; });
  dup2(own, 2);
  ::close(own);
  ::close(file);
  ASSERT_TRUE(asked);

  auto read = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  ASSERT_TRUE(spinUntil([&] { return read(log).contains("https://tidewick.test/app/#/alert/a7") || failed; }))
      << "the browser was never handed the page";
  EXPECT_FALSE(failed);
  EXPECT_TRUE(spinUntil([&] { return read(said).contains("rec: opening https://tidewick.test/app/#/alert/a7"); }))
      << "what the browser said did not reach this program's error output: " << read(said).toStdString();
  EXPECT_EQ(warnings.join("\n").toStdString(), "");
  // xdg-open may still be ending: its process object goes only once it has, and one left behind
  // at exit counts as a leak.
  EXPECT_TRUE(spinUntil([] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const procs::Process& p : procs::childrenOf(::getpid()))
      if (p.name == "xdg-open") return false;
    return true;
  })) << "xdg-open never ended";
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Whether a browser is there, decided as xdg-open finds one, and checked against the real
// xdg-open in the same environment (its generic road): a row that finds a browser has xdg-open
// hand it the address, a row that finds none has xdg-open open nothing. Each row is a world of
// its own: no desktop entries but its own, its programs first on the PATH.
TEST(Workspace, FindsABrowserWhereXdgOpenDoes) {
  ASSERT_FALSE(QStandardPaths::findExecutable("xdg-open").isEmpty())
      << "xdg-open is missing: scripts/setup installs it";
  struct Row {
    const char* name;
    std::optional<QString> browser;  // $BROWSER, with "{bin}" for the row's program folder
    QStringList programs;            // recording browsers in the row's program folder
    QString entry;                   // a desktop entry's lines after its Exec, when there is one
    // The entry runs a relay in the way of Xfce's "Web Browser": it hands the address to
    // $BROWSER when that is set, and else opens nothing and still exits 0, as exo-open does.
    bool relay;
    bool display;
    bool found;
  };
  const QString handles = "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  const QString xfce = "X-XFCE-MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  const Row rows[] = {
      {"$BROWSER names a program on the PATH", "rec", {"rec"}, {}, false, true, true},
      {"$BROWSER is a path with %s", "{bin}/rec %s", {"rec"}, {}, false, true, true},
      {"$BROWSER is a path, with no display", "{bin}/rec", {"rec"}, {}, false, false, true},
      {"$BROWSER names a missing program", "no-such-browser", {}, {}, false, true, false},
      {"$BROWSER names a missing program, then one there", "no-such-browser:rec", {"rec"}, {}, false, true, true},
      {"$BROWSER names a file that does not run", "{bin}/notes.txt", {}, {}, false, true, false},
      {"$BROWSER names only xdg-open", "xdg-open", {}, {}, false, true, false},
      {"$BROWSER names a program, Xfce's Web Browser relays to it", "rec", {"rec"}, xfce, true, true, true},
      {"no $BROWSER, an entry declares the scheme", std::nullopt, {}, handles, false, true, true},
      {"no $BROWSER, no entry", std::nullopt, {}, {}, false, true, false},
      {"no $BROWSER, Xfce's Web Browser finds none", std::nullopt, {}, xfce, true, true, false},
      {"no $BROWSER, x-www-browser on the PATH", std::nullopt, {"x-www-browser"}, {}, false, true, true},
      {"no $BROWSER, x-www-browser on the PATH, no display", std::nullopt, {"x-www-browser"}, {}, false, false, false},
  };
  // The rows that find no browser count on this machine having none by name on its PATH.
  QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
  bare.remove("BROWSER");
  bare.insert("DISPLAY", ":0");
  bare.insert("XDG_DATA_DIRS", "/nonexistent");
  bare.insert("XDG_DATA_HOME", "/nonexistent");
  const bool browserByName = platform::Workspace::hasBrowser("https", bare);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.found && browserByName) {
      std::cout << "SKIPPED LOUDLY: a browser by name is on this machine's PATH: " << row.name << std::endl;
      continue;
    }
    QTemporaryDir root;
    const QString bin = root.path() + "/bin", log = root.path() + "/opened.txt";
    for (const char* dir : {"/bin", "/data/applications", "/system", "/config", "/home"})
      ASSERT_TRUE(QDir().mkpath(root.path() + dir));
    auto write = [](const QString& path, const QString& text, bool runs) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(text.toUtf8());
      f.close();
      if (runs) f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    const QString recorder = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n";
    for (const QString& program : row.programs) write(bin + "/" + program, recorder, true);
    write(bin + "/notes.txt", recorder, false);
    if (!row.entry.isEmpty()) {
      write(bin + "/entry-browser",
            row.relay ? "#!/bin/sh\n[ -n \"$BROWSER\" ] && exec $BROWSER \"$1\"\nexit 0\n" : recorder, true);
      write(root.path() + "/data/applications/entry-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Entry Browser\nExec=" + bin + "/entry-browser %u\n" + row.entry,
            false);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"BROWSER", "DISPLAY", "WAYLAND_DISPLAY", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "KDE_FULL_SESSION", "XDG_CONFIG_DIRS"})
      env.remove(v);
    env.insert("HOME", root.path() + "/home");
    env.insert("XDG_DATA_HOME", root.path() + "/data");
    env.insert("XDG_CONFIG_HOME", root.path() + "/config");
    env.insert("XDG_DATA_DIRS", root.path() + "/system");
    env.insert("XDG_CURRENT_DESKTOP", "X-Generic");
    env.insert("PATH", bin + ":" + env.value("PATH"));
    if (row.display) env.insert("DISPLAY", qEnvironmentVariable("DISPLAY", ":0"));
    if (row.browser) env.insert("BROWSER", QString(*row.browser).replace("{bin}", bin));

    EXPECT_EQ(platform::Workspace::hasBrowser("https", env), row.found);
    QProcess opener;
    opener.setProcessEnvironment(env);
    opener.start("xdg-open", {"https://tidewick.test/app/#/alert/a7"});
    ASSERT_TRUE(opener.waitForFinished(kPatienceMs));
    QFile opened(log);
    const QString got = opened.open(QIODevice::ReadOnly) ? QString::fromUtf8(opened.readAll()).trimmed() : QString();
    EXPECT_EQ(got.toStdString(), row.found ? "https://tidewick.test/app/#/alert/a7" : "")
        << "xdg-open decided otherwise";
  }
}
