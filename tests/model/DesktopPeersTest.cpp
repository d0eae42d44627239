#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FakeNotifyServer.h"
#include "platform/IconTheme.h"
#include "platform/Notifications.h"
#include "platform/Wake.h"
#include "support/Need.h"
#include "support/Spin.h"

using platform::Notifications;

namespace {
bool haveBus() { return QDBusConnection::sessionBus().isConnected(); }
}  // namespace

TEST(Notifications, PostsRoutesClickAndForgetsClosed) {
  if (!haveBus()) GTEST_SKIP() << "no session bus (run under scripts/with-desktop)";
  FakeNotifyServer server;
  ASSERT_TRUE(server.start());
  Notifications n(QDBusConnection::sessionBus());
  QString clickedId;
  QVariantMap clicked;
  n.setClickHandler([&](const QString& id, const QVariantMap& info) {
    clickedId = id;
    clicked = info;
  });
  n.add({"event-7", "Price drop", "Now <b>&</b> less", "a1", {{"alert_id", "a1"}, {"url", "u"}}});
  ASSERT_TRUE(spinUntil([&] { return n.openCount() == 1; }));
  ASSERT_EQ(server.notes.size(), 1);
  const auto& note = server.notes.front();
  EXPECT_EQ(note.summary, "Price drop");
  EXPECT_EQ(note.body, "Now &lt;b&gt;&amp;&lt;/b&gt; less");
  EXPECT_EQ(note.actions, (QStringList{"default", "Open"}));

  server.invokeAction(note.id + 1000);  // another program's notification
  server.invokeAction(note.id, "other");
  server.invokeAction(note.id);
  ASSERT_TRUE(spinUntil([&] { return !clickedId.isEmpty(); }));
  EXPECT_EQ(clickedId, "event-7");
  EXPECT_EQ(clicked.value("alert_id").toString(), "a1");

  server.close(note.id);
  ASSERT_TRUE(spinUntil([&] { return n.openCount() == 0; }));
}

// A person may click the moment the notification shows, and a busy application may handle that
// click before the server's answer naming the notification's id: the click still counts.
TEST(Notifications, AClickHandledBeforeTheServersAnswerStillCounts) {
  if (!haveBus()) GTEST_SKIP() << "no session bus";
  FakeNotifyServer server;
  ASSERT_TRUE(server.start());
  server.beforeReply = [&](const FakeNotifyServer::Note& note) {
    server.invokeAction(note.id + 1000);  // another program's notification
    server.invokeAction(note.id);
  };
  Notifications n(QDBusConnection::sessionBus());
  QStringList clicked;
  n.setClickHandler([&](const QString& id, const QVariantMap&) { clicked << id; });
  n.add({"early", "T", "b", {}, {}});
  ASSERT_TRUE(spinUntil([&] { return n.openCount() == 1; }));
  EXPECT_EQ(clicked, QStringList{"early"});
}

TEST(Notifications, PlainBodyForServersWithoutMarkupAndSameIdentifierReplaces) {
  if (!haveBus()) GTEST_SKIP() << "no session bus";
  FakeNotifyServer server({"body", "actions"});
  ASSERT_TRUE(server.start());
  Notifications n(QDBusConnection::sessionBus());
  n.add({"refresh", "T", "a < b", {}, {}});
  ASSERT_TRUE(spinUntil([&] { return n.openCount() == 1; }));
  n.add({"refresh", "T", "again", {}, {}});
  ASSERT_TRUE(spinUntil([&] { return server.notes.size() == 2; }));
  EXPECT_EQ(server.notes[0].body, "a < b");
  EXPECT_EQ(server.notes[1].replacesId, server.notes[0].id);
}

// A server that takes the name from another is asked again whether it reads markup: a body
// escaped for the last one shows its escapes, one left bare for it is read as tags.
TEST(Notifications, AServerThatTakesTheNameIsAskedAboutMarkupAgain) {
  if (!haveBus()) GTEST_SKIP() << "no session bus";
  struct Row {
    const char* what;
    QStringList first, second;
    const char* body;  // as the second server receives "a < b"
  };
  const Row rows[] = {
      {"plain, then markup", {"body", "actions"}, {"body", "body-markup", "actions"}, "a &lt; b"},
      {"markup, then plain", {"body", "body-markup", "actions"}, {"body", "actions"}, "a < b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Notifications n(QDBusConnection::sessionBus());
    QString secondOwner;
    {
      FakeNotifyServer first(row.first);
      ASSERT_TRUE(first.start());
      n.add({"one", "T", "a < b", {}, {}});
      ASSERT_TRUE(spinUntil([&] { return first.notes.size() == 1; }));
    }
    FakeNotifyServer second(row.second);
    ASSERT_TRUE(second.start());
    // The bus tells of the new owner before it answers a call made after, and both reach this
    // thread's event queue in that order: once the answer has been handed out here, the client
    // has seen the change. A call merely finished may still have the change waiting in the queue.
    QDBusPendingCallWatcher owner(QDBusConnection::sessionBus().interface()->asyncCall(
        "GetNameOwner", QStringLiteral("org.freedesktop.Notifications")));
    bool answered = false;
    QObject::connect(&owner, &QDBusPendingCallWatcher::finished, [&] { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    n.add({"two", "T", "a < b", {}, {}});
    ASSERT_TRUE(spinUntil([&] { return second.notes.size() == 1; }));
    EXPECT_EQ(second.notes[0].body.toStdString(), row.body);
  }
}

TEST(Notifications, NameTheInstalledEntryAndTheIconTheServerCanFind) {
  if (!haveBus()) GTEST_SKIP() << "no session bus";
  FakeNotifyServer server;
  ASSERT_TRUE(server.start());
  // Data folders of the test's own: the icon is first missing from the desktop's theme, then
  // installed there.
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  const QByteArray home = qgetenv("XDG_DATA_HOME"), dirs = qgetenv("XDG_DATA_DIRS");
  auto restore = qScopeGuard([&] {
    qputenv("XDG_DATA_HOME", home);
    qputenv("XDG_DATA_DIRS", dirs);
  });
  qputenv("XDG_DATA_HOME", (data.path() + "/home").toUtf8());
  qputenv("XDG_DATA_DIRS", (data.path() + "/system").toUtf8());
  Notifications n(QDBusConnection::sessionBus());
  n.add({"not-installed", "T", "b", {}, {}});
  ASSERT_TRUE(spinUntil([&] { return server.notes.size() == 1; }));
  const QString folder = data.path() + "/system/icons/hicolor/scalable/apps";
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::copy(qEnvironmentVariable("TIDEWICK_SOURCE_DIR") + "/data/com.quorvane.tidewick.svg",
                          folder + "/com.quorvane.tidewick.svg"));
  n.add({"installed", "T", "b", {}, {}});
  ASSERT_TRUE(spinUntil([&] { return server.notes.size() == 2; }));
  for (const auto& note : server.notes)
    EXPECT_EQ(note.hints.value("desktop-entry").toString(), "com.quorvane.tidewick");
  // A copy that is not installed names its own file (a server cannot look it up by name).
  EXPECT_EQ(server.notes[0].appIcon, platform::IconTheme::localFile("com.quorvane.tidewick"));
  EXPECT_EQ(server.notes[1].appIcon, "com.quorvane.tidewick");
}

TEST(Notifications, StatusFollowsWhetherAServerAnswers) {
  if (!haveBus()) GTEST_SKIP() << "no session bus";
  Notifications n(QDBusConnection::sessionBus());
  std::optional<Notifications::Status> got;
  {
    FakeNotifyServer server;
    ASSERT_TRUE(server.start());
    n.settings([&](Notifications::Status s) { got = s; });
    ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, Notifications::Status::Authorized);
  }
  got.reset();
  n.settings([&](Notifications::Status s) { got = s; });
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, Notifications::Status::Denied);
}

namespace {
const char* kNotifications = "org.freedesktop.Notifications";

QString ownerOfNotifications() {
  const auto owner = QDBusConnection::sessionBus().interface()->serviceOwner(kNotifications);
  return owner.isValid() ? owner.value() : QString();
}

// A notification server that can be replaced by a new one, as when the desktop's daemon is
// restarted: the new one owns the name under another unique name and counts its ids afresh.
class RestartableServer {
 public:
  virtual ~RestartableServer() = default;
  // Empty when the server is up, else what kept it from starting.
  virtual QString start() = 0;
  virtual QString restart() = 0;
  // The person's click on the notification with this id, the only one the server shows.
  virtual void click(uint id) = 0;
  // How many notifications the server shows.
  virtual int shown() = 0;
};

class FakeServer : public RestartableServer {
 public:
  QString start() override {
    server_ = std::make_unique<FakeNotifyServer>();
    return server_->start() ? QString() : "the fake server could not take the name";
  }
  QString restart() override {
    server_.reset();
    return start();
  }
  void click(uint id) override { server_->invokeAction(id); }
  int shown() override {
    QSet<uint> ids;
    for (const auto& note : server_->notes) ids.insert(note.id);
    return int(ids.size());
  }

 private:
  std::unique_ptr<FakeNotifyServer> server_;
};

// dunst as installed, drawing on an X server of its own so that nothing shows on the display
// that other suites look at, and keeping every notification until it is acted on.
class Dunst : public RestartableServer {
 public:
  ~Dunst() override {
    stop(dunst_);
    stop(x_);
  }
  QString start() override {
    for (const char* tool : {"Xvfb", "dunst", "dunstctl"})
      if (QStandardPaths::findExecutable(tool).isEmpty())
        return QString(tool) + " is missing: scripts/setup installs it";
    if (!dir_.isValid()) return "no temporary folder";
    QFile rc(dir_.filePath("dunstrc"));
    if (!rc.open(QIODevice::WriteOnly)) return "cannot write dunstrc";
    rc.write(
        "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n[urgency_critical]\n    timeout = 0\n");
    rc.close();
    x_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    x_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
    if (!spinUntil([&] { return x_.canReadLine() || x_.state() == QProcess::NotRunning; }) || !x_.canReadLine())
      return "Xvfb did not start";
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("DISPLAY", ":" + QString::fromLatin1(x_.readLine().trimmed()));
    env_.remove("WAYLAND_DISPLAY");
    return startDunst({});
  }
  QString restart() override {
    const QString before = ownerOfNotifications();
    // A daemon restarted by its session: it ends on the signal, as it would on a logout.
    dunst_.terminate();
    if (!dunst_.waitForFinished(kPatienceMs)) return "dunst did not end";
    return startDunst(before);
  }
  void click(uint) override { run({"action", "0"}); }
  int shown() override { return run({"count", "displayed"}).trimmed().toInt(); }

 private:
  QString startDunst(const QString& before) {
    dunst_.setProcessEnvironment(env_);
    dunst_.setProcessChannelMode(QProcess::MergedChannels);
    dunst_.start("dunst", {"-config", dir_.filePath("dunstrc")});
    if (!spinUntil([&] {
          const QString owner = ownerOfNotifications();
          return (!owner.isEmpty() && owner != before) || dunst_.state() == QProcess::NotRunning;
        }) ||
        dunst_.state() == QProcess::NotRunning)
      return "dunst never took the name: " + QString::fromUtf8(dunst_.readAll());
    return {};
  }
  QByteArray run(const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start("dunstctl", args);
    p.waitForFinished(kPatienceMs);
    return p.readAllStandardOutput();
  }
  static void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(kPatienceMs)) p.kill();
    p.waitForFinished(kPatienceMs);
  }
  QTemporaryDir dir_;
  QProcess x_, dunst_;
  QProcessEnvironment env_;
};

// Another program's notification, posted over a connection of its own; its id, or 0.
uint postAsAnotherProgram(QDBusConnection& other) {
  QDBusMessage m =
      QDBusMessage::createMethodCall(kNotifications, "/org/freedesktop/Notifications", kNotifications, "Notify");
  m << QString("Mail") << uint(0) << QString() << QString("New mail from Ana") << QString("Lunch?")
    << QStringList{"default", "Open"} << QVariantMap{} << 0;
  QDBusPendingReply<uint> reply = other.asyncCall(m, kPatienceMs);
  spinUntil([&] { return reply.isFinished(); });
  return reply.isValid() ? reply.value() : 0;
}
}  // namespace

// The desktop's notification server restarts while one of ours is up. The new server counts its
// ids afresh, so another program's notification may get the id ours had: a click on it opens
// nothing of ours, and our notice posted again replaces none of its notifications. dunst tells a
// click only to the program whose notification it was; a server that tells every listener (as
// xfce4-notifyd does, and the fake one) is where a click on the other's reaches us at all.
TEST(Notifications, AfterTheServerRestartsAnotherProgramsIdsAreNotOurs) {
  NEED(haveBus() ? "" : "no session bus (run under scripts/with-desktop)");
  struct Row {
    const char* name;
    std::function<std::unique_ptr<RestartableServer>()> make;
  };
  const Row rows[] = {
      {"the fake server", [] { return std::make_unique<FakeServer>(); }},
      {"dunst", [] { return std::make_unique<Dunst>(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto server = row.make();
    const QString trouble = server->start();
    ASSERT_TRUE(trouble.isEmpty()) << trouble.toStdString();
    Notifications n(QDBusConnection::sessionBus());
    QStringList clicked;
    n.setClickHandler([&](const QString& id, const QVariantMap&) { clicked << id; });
    std::optional<uint> posted;
    QObject::connect(&n, &Notifications::posted, [&](const QString&, uint id) { posted = id; });
    const Notifications::Request alert{"event-a1", "Price drop", "Now less", "a1", {{"alert_id", "a1"}}};
    n.add(alert);
    ASSERT_TRUE(spinUntil([&] { return posted.has_value(); }));
    const uint ours = *posted;

    const QString restarted = server->restart();
    ASSERT_TRUE(restarted.isEmpty()) << restarted.toStdString();
    const QString name = "another-program-" + QUuid::createUuid().toString(QUuid::Id128);
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    auto disconnect = qScopeGuard([&] { QDBusConnection::disconnectFromBus(name); });
    const uint theirs = postAsAnotherProgram(other);
    ASSERT_NE(theirs, 0u);
    // Only meaningful where the new server handed out the id ours had.
    ASSERT_EQ(theirs, ours) << "the restarted server did not count its ids afresh";
    server->click(theirs);

    // Posted again, as an alert that fires anew; its answer comes after the click above.
    posted.reset();
    n.add(alert);
    ASSERT_TRUE(spinUntil([&] { return posted.has_value(); }));
    EXPECT_TRUE(clicked.isEmpty()) << "a click on another program's notification opened ours: "
                                   << clicked.join(", ").toStdString();
    EXPECT_NE(*posted, theirs) << "ours replaced the other program's notification";
    EXPECT_EQ(server->shown(), 2) << "the other program's notification and ours";
  }
}

TEST(Wake, LogindResumeSignalWakes) {
  if (!haveBus()) GTEST_SKIP() << "no session bus";
  // A stand-in logind on the private session bus.
  const QString name = "fake-logind-" + QUuid::createUuid().toString(QUuid::Id128);
  QDBusConnection logind = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
  platform::Wake w(QDBusConnection::sessionBus(), nullptr);
  ASSERT_TRUE(w.usesLogind());
  int wakes = 0;
  QObject::connect(&w, &platform::Wake::didWake, [&] { ++wakes; });
  auto emitSleep = [&](bool starting) {
    QDBusMessage s =
        QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    s << starting;
    logind.send(s);
  };
  emitSleep(true);
  emitSleep(false);
  ASSERT_TRUE(spinUntil([&] { return wakes >= 1; }));
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(wakes, 1);
  logind.unregisterService("org.freedesktop.login1");
  QDBusConnection::disconnectFromBus(name);
}

// Without logind the clocks are compared when the kernel says the wall clock moved against
// the monotonic one (a resume does), not on a timer: a copy at rest is not woken for them.
TEST(Wake, WithoutLogindTheClocksAreComparedOnTheKernelsNotice) {
  {
    platform::Wake w;
    EXPECT_TRUE(w.usesLogind() || !w.polls());
  }
  qint64 mono = 0, boot = 0;
  int reads = 0;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  platform::Wake w(
      [&] {
        ++reads;
        return platform::Wake::Reading{mono, boot};
      },
      platform::Wake::Notice{fd}, nullptr);
  EXPECT_FALSE(w.polls());
  int wakes = 0;
  QObject::connect(&w, &platform::Wake::didWake, [&] { ++wakes; });
  auto notice = [&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
  };
  // The wall clock set by hand: both clocks moved alike.
  mono += 10;
  boot += 10;
  notice();
  ASSERT_TRUE(spinUntil([&] { return reads == 2; }));
  EXPECT_EQ(wakes, 0);
  boot += 3600'000;  // an hour asleep
  notice();
  ASSERT_TRUE(spinUntil([&] { return wakes == 1; }));
  EXPECT_EQ(reads, 3);
}

TEST(Wake, ClockJumpWakes) {
  qint64 mono = 0, boot = 0;
  platform::Wake w([&] { return platform::Wake::Reading{mono, boot}; }, 5, nullptr);
  int wakes = 0;
  QObject::connect(&w, &platform::Wake::didWake, [&] { ++wakes; });
  mono += 10;
  boot += 10;
  spinUntil([] { return false; }, 30);
  EXPECT_EQ(wakes, 0);
  boot += 3600'000;  // an hour asleep
  ASSERT_TRUE(spinUntil([&] { return wakes == 1; }));
}
