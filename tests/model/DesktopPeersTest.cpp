#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdint>

#include "FakeNotifyServer.h"
#include "platform/IconTheme.h"
#include "platform/Notifications.h"
#include "platform/Wake.h"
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
