#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "AppBundleUpdate.h"
#include "OstrelPlace.h"
#include "StandIn.h"
#include "TrayItem.h"
#include "core/API.h"
#include "core/Fixtures.h"
#include "foundation/Processes.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/AtSpi.h"
#include "support/Openbox.h"
#include "support/RecordingBrowser.h"

// Hears which objects of the application became visible, as a screen reader hears a window
// that opens: the tray panel is a pop-up, which no application lists among its windows.
namespace journey {
class ShowWatch : public QObject {
  Q_OBJECT
 public:
  QList<atspi::Node> shown;
 public slots:
  void stateChanged(const QDBusMessage& m) {
    const QVariantList a = m.arguments();
    if (a.size() >= 2 && a[0].toString() == "showing" && a[1].toInt() == 1) shown << atspi::Node{m.service(), m.path()};
  }
};
}  // namespace journey

// One person's day with the built application, as real processes on the virtual display: the
// stand-in service, a tray host and a notification server on the session bus, the test window
// manager, the accessibility bus a screen reader uses, a Messages database written by another
// program and the browser's stand-in on the code socket. Each phase names itself in a failure.
namespace {

using atspi::AtSpi;
using atspi::kButtonRoles;
using atspi::Node;

// How long a step of the journey may take before it counts as stuck. Only a hang reaches it: on
// a machine shared with other work a step may take many times what it takes on a quiet one.
constexpr int kPatience = 120000;

// Turns the event loop until `done` holds or `ms` pass, looking again every 50 ms.
bool until(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (true) {
    QCoreApplication::processEvents();
    if (done()) return true;
    if (t.elapsed() > ms) return false;
    QThread::msleep(50);
  }
}

// A program of the journey, its standard output read line by line.
class Child {
 public:
  ~Child() { stop(); }

  bool start(const QString& program, const QStringList& args,
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    p_.setProgram(program);
    p_.setArguments(args);
    p_.setProcessEnvironment(env);
    p_.start();
    return p_.waitForStarted(kPatience);
  }

  // The next line (after those taken before) that `wanted` accepts; lines passed over are taken.
  std::optional<QString> next(const std::function<bool(const QString&)>& wanted, int ms) {
    std::optional<QString> found;
    until(
        [&] {
          pull();
          while (taken_ < lines_.size())
            if (wanted(lines_[taken_++])) {
              found = lines_[taken_ - 1];
              return true;
            }
          return p_.state() == QProcess::NotRunning && !p_.bytesAvailable();
        },
        ms);
    return found;
  }
  std::optional<QString> next(const QString& prefix, int ms) {
    return next([&](const QString& l) { return l.startsWith(prefix); }, ms);
  }

  void write(const QString& line) {
    p_.write(line.toUtf8() + '\n');
    p_.waitForBytesWritten(kPatience);
  }
  QString everything() {
    pull();
    return lines_.join('\n') + "\n" + QString::fromUtf8(p_.readAllStandardError());
  }
  QProcess& process() { return p_; }

  void stop() {
    if (p_.state() == QProcess::NotRunning) return;
    p_.closeWriteChannel();
    p_.terminate();
    if (!p_.waitForFinished(5000)) {
      p_.kill();
      p_.waitForFinished(5000);
    }
  }

 private:
  void pull() {
    buf_ += p_.readAllStandardOutput();
    for (qsizetype nl; (nl = buf_.indexOf('\n')) >= 0; buf_.remove(0, nl + 1))
      lines_ << QString::fromUtf8(buf_.left(nl));
  }
  QProcess p_;
  QByteArray buf_;
  QStringList lines_;
  qsizetype taken_ = 0;
};

// The parent of an element, through the Accessible interface's Parent property.
std::optional<Node> parentOf(AtSpi& atspi, const Node& n) {
  const QDBusMessage r =
      atspi.call(n, "org.freedesktop.DBus.Properties", "Get", {QString(atspi::kAccessible), QString("Parent")});
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
  const QDBusArgument arg = r.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
  QString service;
  QDBusObjectPath path;
  arg.beginStructure();
  arg >> service >> path;
  arg.endStructure();
  if (path.path().isEmpty() || path.path() == "/org/a11y/atspi/null") return std::nullopt;
  return Node{service, path.path()};
}

// The window an element belongs to: its ancestor just below the application.
Node windowOf(AtSpi& atspi, Node n) {
  for (int depth = 0; depth < 64; ++depth) {
    const auto up = parentOf(atspi, n);
    if (!up || up->path == "/org/a11y/atspi/accessible/root") return n;
    n = *up;
  }
  return n;
}

bool nameHas(AtSpi& atspi, const Node& n, const QString& part) { return atspi.name(n).contains(part); }

class Journey : public ::testing::Test {
 protected:
  // Runs one phase: a failure in it names the phase, and a fatal one stops the journey there.
  bool phase(int number, const char* name, const std::function<void()>& body) {
    if (stopped_) return false;
    const std::string label = "journey phase " + std::to_string(number) + ", " + name;
    SCOPED_TRACE(label);
    std::printf("[journey] phase %d, %s\n", number, name);
    std::fflush(stdout);
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    QElapsedTimer t;
    t.start();
    body();
    bool failed = false;
    for (int i = partsBefore; i < result->total_part_count(); ++i) failed |= result->GetTestPartResult(i).failed();
    std::printf("[journey] phase %d, %s: %s in %lld ms\n", number, name, failed ? "FAILED" : "done", t.elapsed());
    if (HasFatalFailure()) stopped_ = true;
    if (failed) std::printf("[journey] the application's log so far:\n%s\n", qPrintable(appLog()));
    std::fflush(stdout);
    return !stopped_;
  }

  QString appLog() const {
    QFile f(world_.root.path() + "/app.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).right(6000) : QString();
  }

  AppWorld world_;
  bool stopped_ = false;
};

TEST_F(Journey, OnePersonsDayFromSignInToQuit) {
  if (qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "SKIPPED LOUDLY: no display. Run under scripts/with-desktop.";
  for (const char* tool : {"openbox", "xdg-open", "xprop"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(atspi::kLauncher).isExecutable())
      << atspi::kLauncher << " is missing: scripts/setup installs at-spi2-core";
  // The copy the person unpacked into ~/Applications is installed there by the account's own record.
  const QString noRecord = world_.accountAtHome();
  ASSERT_TRUE(noRecord.isEmpty()) << noRecord.toStdString();

  const QString root = world_.root.path();
  const QString socketPath = world_.profile() + "/Application Support/Tidewick/ostrel-codes.sock";
  standin::StandIn service;
  Openbox windowManager;
  Child trayHost, notifications, writer, app, peer;
  std::unique_ptr<QProcess> launcher;
  // The journey's connection to the accessibility bus and a launcher it started end with it,
  // and the display loses the AT_SPI_BUS address that launcher published: the next journey in
  // this process would otherwise be handed the old named connection, and an application it
  // starts would join a bus that has gone, never reaching the registry.
  struct AccessibilityEnd {
    std::unique_ptr<QProcess>& launcher;
    ~AccessibilityEnd() {
      QDBusConnection::disconnectFromBus("journey-atspi");
      if (!launcher || launcher->state() == QProcess::NotRunning) return;
      launcher->terminate();
      if (!launcher->waitForFinished(kPatience)) {
        launcher->kill();
        launcher->waitForFinished(kPatience);
      }
      QProcess::execute("xprop", {"-root", "-remove", "AT_SPI_BUS"});
    }
  } accessibilityEnd{launcher};
  std::optional<AtSpi> atspi;
  std::optional<Node> appNode;
  std::optional<TrayItem> tray;
  std::optional<OstrelPlace> ostrel;
  std::optional<appbundleupdate::AppBundleUpdate> update;
  journey::ShowWatch shows;
  RecordingBrowser browser(root);

  // The application's own elements, pressed by name as a screen reader presses them.
  auto find = [&](const std::function<bool(const Node&)>& wanted, int ms = kPatience) {
    std::optional<Node> n;
    until([&] { return appNode && (n = atspi->find(*appNode, wanted)); }, ms);
    return n;
  };
  auto button = [&](const QString& name, int ms = kPatience) {
    return find([&](const Node& n) { return atspi->name(n) == name && kButtonRoles.contains(atspi->roleName(n)); }, ms);
  };
  auto toggleSwitch = [&](const QString& name, int ms = kPatience) {
    return find([&](const Node& n) { return atspi->name(n) == name && atspi->roleName(n) == "check box"; }, ms);
  };
  auto press = [&](const std::optional<Node>& n, const QString& action = "Press") {
    return n && atspi->act(*n, action);
  };
  auto showSection = [&](const QString& section) {
    const auto row = button(section);
    ASSERT_TRUE(row) << "no sidebar row " << section.toStdString();
    ASSERT_TRUE(press(row)) << section.toStdString();
    ASSERT_TRUE(until([&] { return atspi->hasState(*row, atspi::kChecked); }, kPatience)) << section.toStdString();
  };
  auto requestsOf = [&](const std::string& method, const std::string& path) {
    std::vector<standin::Recorded> out;
    for (const auto& r : service.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  };
  const std::string bearer = "Bearer " + service.token();

  phase(1, "start signed out with the tray host, notification server and window manager", [&] {
    ASSERT_TRUE(service.start());
    QProcessEnvironment desktop = world_.env;
    ASSERT_TRUE(windowManager.start(desktop)) << "no window manager on the display";

    // The accessibility bus and its registry, and the events a screen reader listens for.
    const QString address = atspi::busAddress(launcher);
    ASSERT_FALSE(address.isEmpty()) << "the accessibility bus did not start";
    QDBusConnection bus = QDBusConnection::connectToBus(address, "journey-atspi");
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    atspi.emplace(bus);
    ASSERT_TRUE(atspi->listenFor("object:state-changed:showing")) << "the registry took no listener";
    ASSERT_TRUE(bus.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", &shows,
                            SLOT(stateChanged(QDBusMessage))));

    ASSERT_TRUE(trayHost.start(qEnvironmentVariable("TIDEWICK_TRAYWATCHER"), {}));
    ASSERT_TRUE(trayHost.next("watcher ready", kPatience)) << trayHost.everything().toStdString();
    ASSERT_TRUE(notifications.start(qEnvironmentVariable("TIDEWICK_NOTIFYSERVER"), {}));
    ASSERT_TRUE(notifications.next("tidewick-notifyserver: ready", kPatience))
        << notifications.everything().toStdString();

    // Messages holds a database before the application looks, written by another program.
    ASSERT_TRUE(writer.start(qEnvironmentVariable("TIDEWICK_CHATDB_WRITER"), {world_.profile() + "/Messages"}));
    ASSERT_TRUE(writer.next("ready", kPatience)) << writer.everything().toStdString();

    // The profile's own defaults suite points the application at the stand-in.
    ASSERT_TRUE(Settings::apiBase.set(*Profile::storeOf(world_.profile()), QString::fromStdString(service.apiBase())));

    QProcessEnvironment env = world_.env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.insert("TIDEWICK_LOG_STDERR", "1");
    // xdg-open finds the browser through the journey's own mimeapps.list, whatever desktop runs the tests.
    for (const char* v :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"})
      env.remove(v);
    // The person runs the copy they unpacked into ~/Applications; the update host stand-in
    // serves the next build from the update step on, and the profile names it.
    appbundleupdate::Options options;
    options.offerAtOnce = false;
    update.emplace(env, options);
    QString why;
    ASSERT_TRUE(update->prepare(&why)) << why.toStdString();
    app.process().setStandardOutputFile(root + "/app.log");
    app.process().setStandardErrorFile(root + "/app.log", QIODevice::Append);
    ASSERT_TRUE(app.start(update->executable(), {}, env));

    const auto item = trayHost.next("item ", kPatience);
    ASSERT_TRUE(item) << "no tray icon registered\n" << appLog().toStdString();
    const QStringList words = item->split(' ');
    ASSERT_GE(words.size(), 3);
    tray.emplace(words[2].startsWith('/') ? words[1] : words[2]);
    ASSERT_TRUE(until([&] { return bool(appNode = atspi->application(app.process().processId())); }, kPatience))
        << "the application never reached the accessibility bus";
    EXPECT_TRUE(until([&] { return QFileInfo::exists(socketPath); }, kPatience))
        << "no code socket at " << socketPath.toStdString();
    // Signed out: nobody has asked the service for an account yet.
    EXPECT_TRUE(requestsOf("GET", "/api/v1/me").empty());
  });

  phase(2, "open the tray panel", [&] {
    shows.shown.clear();
    ASSERT_TRUE(tray->activate()) << "the icon took no Activate";
    std::optional<Node> panel;
    ASSERT_TRUE(until(
        [&] {
          QList<Node> windows;
          for (const Node& n : shows.shown)
            if (n.service == appNode->service)
              if (const Node w = windowOf(*atspi, n); !windows.contains(w)) windows << w;
          for (const Node& w : windows)
            if (atspi->find(w, kButtonRoles, "Quit")) {
              panel = w;
              return true;
            }
          return false;
        },
        kPatience))
        << "no panel with its Quit verb came into view";
    const auto gear = atspi->find(*panel, kButtonRoles, "Settings");
    ASSERT_TRUE(gear) << "the panel has no Settings button";
    ASSERT_TRUE(press(gear));
  });

  std::string userCode;
  phase(3, "sign in with a device code through the sign-in view", [&] {
    // The Settings button opened the window at Settings, where the sign-in view waits.
    const auto other = button("Other ways to sign in");
    ASSERT_TRUE(other) << "the sign-in view has no Other ways to sign in";
    ASSERT_TRUE(press(other));
    const auto withCode = button("Sign in with a code");
    ASSERT_TRUE(withCode) << "no Sign in with a code";
    ASSERT_TRUE(press(withCode));
    // The device page opens in the browser; the person checks its code against the window's.
    const auto page = browser.waitFor([](const QString& u) { return u.contains("/device?user_code="); }, kPatience);
    ASSERT_TRUE(page) << "the device page never opened; opened: " << browser.opened().join(", ").toStdString();
    userCode = QUrlQuery(QUrl(*page)).queryItemValue("user_code").toStdString();
    ASSERT_FALSE(userCode.empty());
    // A reader spells the code out, one character at a time, under what it is.
    QStringList spelled;
    for (const QChar c : QString::fromStdString(userCode)) spelled << QString(c);
    const QString heard = "Sign-in code " + spelled.join(' ');
    EXPECT_TRUE(find([&](const Node& n) { return atspi->name(n) == heard; }))
        << "the window does not show the code " << userCode << " as " << heard.toStdString();
    ASSERT_TRUE(service.approveDevice(userCode));
    ASSERT_TRUE(button("Sign out", kPatience)) << "still signed out after the code was approved";
    bool sawToken = false;
    for (const auto& r : requestsOf("GET", "/api/v1/me")) sawToken |= r.authorization == bearer;
    EXPECT_TRUE(sawToken) << "the service never saw the approved token";
  });

  phase(4, "the pages fill", [&] {
    QString packageTitle, alertTitle;
    for (const QJsonObject& p : Fixtures::packageDicts())
      if (p.value("status").toString() == "in_transit") packageTitle = p.value("title").toString();
    for (const QJsonObject& a : Fixtures::alertDicts())
      if (a.value("status").toString() == "active") alertTitle = a.value("title").toString();
    ASSERT_FALSE(packageTitle.isEmpty());
    ASSERT_FALSE(alertTitle.isEmpty());
    for (const char* path : {"/api/v1/me", "/api/v1/alerts", "/api/v1/events", "/api/v1/packages"}) {
      const auto seen = requestsOf("GET", path);
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& r) { return r.authorization == bearer; }))
          << path << " was never asked for";
    }
    ASSERT_NO_FATAL_FAILURE(showSection("Packages"));
    EXPECT_TRUE(find([&](const Node& n) { return nameHas(*atspi, n, packageTitle); })) << packageTitle.toStdString();
    ASSERT_NO_FATAL_FAILURE(showSection("Alerts"));
    EXPECT_TRUE(find([&](const Node& n) { return nameHas(*atspi, n, alertTitle); })) << alertTitle.toStdString();
  });

  phase(5, "a fired alert becomes a notification whose click opens the alert page", [&] {
    const QJsonObject alert = Fixtures::alertDicts().value(1);
    const std::string alertID = alert.value("id").toString().toStdString();
    const QString summary = "Journey: back in stock at your size";
    service.fireEvent(alertID, summary.toStdString());
    // Refresh from the tray menu polls for fired alerts; pressed again while nothing comes, as a
    // person would, in case it met a poll still running from the sign-in.
    std::optional<QString> note;
    QElapsedTimer t;
    t.start();
    while (!note && t.elapsed() < kPatience) {
      ASSERT_TRUE(tray->click("Refresh"))
          << "the tray menu has no Refresh: " << tray->labels().join(" | ").toStdString();
      note = notifications.next([&](const QString& l) { return l.startsWith("notify ") && l.contains(summary); }, 8000);
    }
    ASSERT_TRUE(note) << "no notification for the fired alert\n" << notifications.everything().toStdString();
    const QString id = note->section(' ', 1, 1);
    EXPECT_TRUE(note->contains(alert.value("title").toString())) << note->toStdString();
    notifications.write("click " + id);
    const QString expected = APIClient::webOrigin().toString() + "/app/#/alert/" + QString::fromStdString(alertID);
    EXPECT_TRUE(browser.waitFor([&](const QString& u) { return u == expected; }, kPatience))
        << "the click did not open " << expected.toStdString()
        << "; opened: " << browser.opened().join(", ").toStdString() << "\nthe notification server said:\n"
        << notifications.everything().toStdString();
  });

  phase(6, "a delivery text written into Messages by another program becomes a package", [&] {
    const QString text = "UPS: Your package 1Z999AA10123456784 is out for delivery today.";
    writer.write("journey-ups\t69877\t" + text);
    ASSERT_TRUE(writer.next("journey-ups ", kPatience)) << "the writer did not commit";
    // Delivery texts are off until the person turns them on in Settings; turning them on reads
    // the last two days at once.
    ASSERT_NO_FATAL_FAILURE(showSection("Settings"));
    const auto texts = toggleSwitch("Read delivery texts from Messages");
    ASSERT_TRUE(texts) << "no Delivery texts switch";
    EXPECT_FALSE(atspi->hasState(*texts, atspi::kChecked));
    ASSERT_TRUE(press(texts, "Toggle"));
    std::optional<QJsonObject> sent;
    ASSERT_TRUE(until(
        [&] {
          for (const auto& r : requestsOf("POST", "/api/v1/packages/ingest")) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
            if (o.value("external_id").toString() == "messages:journey-ups") sent = o;
          }
          return sent.has_value();
        },
        kPatience))
        << "the stand-in never received the delivery text";
    EXPECT_EQ(sent->value("text").toString(), text);
    EXPECT_EQ(sent->value("from").toString(), "69877");
    ASSERT_NO_FATAL_FAILURE(showSection("Packages"));
    EXPECT_TRUE(find([&](const Node& n) { return nameHas(*atspi, n, text.left(40)); }))
        << "the new package is not on the Packages page";
  });

  phase(7, "a sign-in code written into Messages reaches the socket client", [&] {
    ostrel.emplace(qEnvironmentVariable("TIDEWICK_PEER_HELPER"));
    if (!ostrel->ready()) {
      // Only where the build's path cannot be had: a developer's machine without root.
      std::printf("[journey] SKIPPED LOUDLY: the code socket's peer cannot be verified here: %s\n",
                  qPrintable(ostrel->why()));
      return;
    }
    std::printf(
        "[journey] the build admits only %s on the code socket; the stand-in browser was put there for "
        "this run%s and is removed afterwards\n",
        OstrelPlace::kProgram, ostrel->madeFolder() ? " (with its folder)" : "");
    ASSERT_TRUE(peer.start(OstrelPlace::kProgram, {socketPath, "--stream"}, [&] {
      QProcessEnvironment clean;
      clean.insert("PATH", "/usr/bin:/bin");
      clean.insert("HOME", world_.env.value("HOME"));
      return clean;
    }()));
    ASSERT_TRUE(peer.next("connected", kPatience)) << peer.everything().toStdString();
    const auto hello =
        peer.next([](const QString& l) { return l.contains("\"type\":\"hello\"") || l == "closed"; }, kPatience);
    ASSERT_TRUE(hello && *hello != "closed")
        << "the application did not admit the browser: " << peer.everything().toStdString();

    writer.write("journey-code\t22000\t739124 is your Acme verification code.");
    const auto committed = writer.next("journey-code ", kPatience);
    ASSERT_TRUE(committed) << "the writer did not commit";
    const auto line =
        peer.next([](const QString& l) { return l.contains("\"code\":\"739124\"") || l == "closed"; }, kPatience);
    ASSERT_TRUE(line && *line != "closed") << "no code line reached the browser: " << peer.everything().toStdString();
    const double ms = (line->section(' ', 0, 0).toLongLong() - committed->section(' ', 1, 1).toLongLong()) / 1e6;
    // How fast is the benchmark's to judge; this build runs under sanitizers on a shared machine.
    std::printf("[journey] the code reached the browser %.1f ms after the writer committed\n", ms);
    RecordProperty("commit_to_browser_ms", QString::number(ms, 'f', 1).toStdString());
    const QJsonObject code = QJsonDocument::fromJson(line->section(' ', 1).toUtf8()).object();
    EXPECT_EQ(code.value("type").toString(), "code");
    EXPECT_EQ(code.value("from").toString(), "Acme");
  });

  phase(8, "a settings switch changes what the service receives", [&] {
    ASSERT_NO_FATAL_FAILURE(showSection("Settings"));
    const auto email = toggleSwitch("An alert finds what you asked for: email");
    ASSERT_TRUE(email) << "no switch for e-mail on fired alerts";
    EXPECT_FALSE(atspi->hasState(*email, atspi::kChecked));
    const size_t before = requestsOf("PATCH", "/api/v1/me/settings").size();
    ASSERT_TRUE(press(email, "Toggle"));
    std::optional<QJsonObject> body;
    ASSERT_TRUE(until(
        [&] {
          const auto sent = requestsOf("PATCH", "/api/v1/me/settings");
          if (sent.size() > before)
            body = QJsonDocument::fromJson(QByteArray::fromStdString(sent.back().body)).object();
          return body.has_value();
        },
        kPatience))
        << "the service received no settings change";
    EXPECT_EQ(body->value("notify").toObject().value("alert_fired").toObject(), (QJsonObject{{"email", true}}));
    EXPECT_TRUE(until([&] { return atspi->hasState(*email, atspi::kChecked); }, kPatience))
        << "the switch did not stay on";
  });

  phase(9, "an update is offered, installed into ~/Applications, and the new copy starts", [&] {
    update->offer();
    QString why;
    ASSERT_TRUE(update->requestCheck(kPatience, &why)) << why.toStdString();
    ASSERT_TRUE(update->waitForUpdate(kPatience, &why)) << why.toStdString();
    // The old copy quit for the swap, as a quit does, and said which copy it was.
    ASSERT_TRUE(until([&] { return app.process().state() == QProcess::NotRunning; }, kPatience))
        << "the old copy still runs";
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
    EXPECT_TRUE(appLog().contains("launched 1.0 (100) from " + update->installedPath()));
    EXPECT_TRUE(appLog().contains("quitting"));
    // The new copy takes the tray and the code socket.
    const auto item = trayHost.next("item ", kPatience);
    ASSERT_TRUE(item) << "the new copy registered no tray icon";
    const QStringList words = item->split(' ');
    ASSERT_GE(words.size(), 3);
    tray.emplace(words[2].startsWith('/') ? words[1] : words[2]);
    EXPECT_TRUE(until([&] { return QFileInfo::exists(socketPath); }, kPatience)) << "the new copy made no code socket";
    if (peer.process().state() != QProcess::NotRunning) {
      EXPECT_TRUE(peer.next("closed", kPatience)) << "the old copy left the browser's connection open";
    }
    const appbundleupdate::Figures f = update->figures();
    std::printf("[journey] update: check to staged %lld ms, to the new copy running %lld ms, update took %s s\n",
                qlonglong(f.checkToStagedMs), qlonglong(f.checkToRunningMs), qPrintable(f.updateTook));
  });

  phase(10, "quitting the new copy from the tray menu removes the code socket", [&] {
    const qint64 pid = update->newPid();
    ASSERT_GT(pid, 0);
    // Not our child: gone once /proc holds no live process of that number.
    auto gone = [pid] {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
      if (!stat.open(QIODevice::ReadOnly)) return true;
      const QByteArray text = stat.readAll();
      const qsizetype close = text.lastIndexOf(')');
      return close > 0 && text.mid(close + 2, 1) == "Z";
    };
    ASSERT_TRUE(until([&] { return tray->labels().endsWith("Quit Tidewick"); }, kPatience))
        << tray->labels().join(" | ").toStdString();
    ASSERT_TRUE(tray->click("Quit Tidewick"));
    ASSERT_TRUE(until(gone, kPatience)) << "the new copy still runs";
    EXPECT_FALSE(QFileInfo::exists(socketPath) || QFileInfo(socketPath).isSymLink())
        << "the code socket is still there";
  });
}

}  // namespace

#include "JourneyTest.moc"
