#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <functional>

#include "ViewKit.h"
#include "codes_texts/ChatDb.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "model/ModelHarness.h"
#include "panel/SettingsView.h"
#include "panel/SignInView.h"
#include "platform/Appearance.h"
#include "platform/Bundle.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "support/BadDisk.h"
#include "support/NoBrowser.h"
#include "support/Spin.h"
#include "support/TempHome.h"
#include "system/AppPresencePicker.h"
#include "system/LoginItemGate.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Switch.h"

namespace {
using Access = AppModel::MessagesAccess;

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    QDir(folder()).removeRecursively();
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
  }
  void TearDown() override {
    view.reset();
    TouchDensity::shared().setFinger(false);
    h.reset();
    QDir(folder()).removeRecursively();
  }
  static QString folder() { return platform::Paths::messagesFolder(); }
  // Delivery texts on, over a chat.db that is no database: the model asks for access.
  void makeModelWithAnUnreadableDatabase() {
    QDir().mkpath(folder());
    {
      QFile f(folder() + "/chat.db");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4096, 'x'));
    }
    Profile::defaults().set(::Settings::readMessages.key(), true);
    m = h->makeModel();
  }
  // The notification-state reads the server has answered of all the model sent so far: a bus
  // delivers one connection's calls in order, so once a call sent after them is answered, every
  // read sent before it has been counted (a read still on its way is not missed, as a count taken
  // at once could).
  int readsSoFar() {
    QDBusMessage probe =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "GetServerInformation");
    QDBusPendingCallWatcher answered(QDBusConnection::sessionBus().asyncCall(probe));
    EXPECT_TRUE(spinUntil([&] { return answered.isFinished(); }));
    return h->server.capabilityCalls;
  }
  void open() {
    view = std::make_unique<SettingsView>(*m, TouchDensity::shared(), outside);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(1000, 1500);
    view->show();
    // Showing the page probes Messages off the main thread; the answer redraws the page.
    ModelHarness::settle(*m);
    settle();
  }
  Switch* notifySwitch(const QString& key, const QString& channel) {
    return child<Switch>(view.get(), key + ":" + channel);
  }
  std::unique_ptr<ModelHarness> h;
  AppModel* m = nullptr;
  SettingsView::Outside outside;
  std::unique_ptr<SettingsView> view;
};
}  // namespace

TEST(SettingsLines, DeliveryAndCodesCards) {
  const QString f = "/home/u/Library/Messages";
  const QString watching = "Watching for delivery texts. New ones are checked every 2 minutes.";
  struct Delivery {
    bool on;
    Access access;
    std::optional<QString> log;
    QString origin;
    QStringList lines;
  };
  const Delivery delivery[] = {
      {false, Access::granted, std::nullopt, "built-in", {}},
      {false, Access::needsFullDiskAccess, std::nullopt, "built-in", {}},
      {true,
       Access::granted,
       std::nullopt,
       "built-in",
       {watching, "Matching the built-in list of carriers and stores."}},
      {true,
       Access::granted,
       QString("3:05pm: sent 2 delivery texts, 1 added or updated"),
       "tidewick.app",
       {"3:05pm: sent 2 delivery texts, 1 added or updated", "Matching tidewick.app's list of carriers and stores."}},
      {true,
       Access::needsFullDiskAccess,
       std::nullopt,
       "built-in",
       {"One step: Tidewick cannot read the Messages database.",
        "This account cannot read " + f +
            "/chat.db, or the copy there is damaged. Give this account read access to the "
            "file, or put a good copy in its place. Tidewick notices on its own."}},
      {true,
       Access::noMessages,
       std::nullopt,
       "built-in",
       {"There is no Messages database on this computer. Copy chat.db from a Mac's Messages folder into " + f +
        " and texts appear here."}},
  };
  for (const Delivery& c : delivery)
    EXPECT_EQ(SettingsView::deliveryLines(c.on, c.access, c.log, c.origin, "tidewick.app", f), c.lines)
        << c.lines.join(" | ").toStdString();

  const QString error =
      "Ostrel cannot reach Tidewick on this computer: another copy of Tidewick is serving codes. "
      "Quit and reopen Tidewick to try again.";
  const QString waiting = "Ready. Codes from the last 5 minutes are waiting for Ostrel Browser to open.";
  const QString connected = "Ready. Ostrel Browser is connected, and new texts are read within 2 seconds.";
  // Where reopening alone would meet the same failure, the line says what to do instead.
  const QString folderInTheWay =
      "Ostrel cannot reach Tidewick on this computer: a folder sits at /d/ostrel-codes.sock. Move or delete the "
      "folder at /d/ostrel-codes.sock, then quit and reopen Tidewick.";
  struct Codes {
    bool on;
    Access access;
    std::optional<QString> bridgeError;
    QString remedy;
    bool connected;
    QStringList lines;
  };
  const Codes codes[] = {
      {false, Access::granted, QString("x"), "", true, {}},
      {true, Access::granted, std::nullopt, "", false, {waiting}},
      {true, Access::granted, std::nullopt, "", true, {connected}},
      {true, Access::granted, QString("another copy of Tidewick is serving codes"), "", false, {error, waiting}},
      {true,
       Access::granted,
       QString("a folder sits at /d/ostrel-codes.sock"),
       "Move or delete the folder at /d/ostrel-codes.sock, then quit and reopen Tidewick.",
       false,
       {folderInTheWay, waiting}},
      {true,
       Access::needsFullDiskAccess,
       QString("another copy of Tidewick is serving codes"),
       "",
       false,
       {error, "One step: Tidewick cannot read sign-in codes from the Messages database.",
        "This account cannot read " + f +
            "/chat.db, or the copy there is damaged. Give this account read access to the "
            "file, or put a good copy in its place. Tidewick notices on its own within 30 seconds."}},
      {true,
       Access::noMessages,
       std::nullopt,
       "",
       true,
       {"There is no Messages database on this computer. Copy chat.db from a Mac's Messages folder into " + f +
        " and codes from your texts reach Ostrel."}},
  };
  for (const Codes& c : codes)
    EXPECT_EQ(SettingsView::codesLines(c.on, c.access, c.bridgeError, c.remedy, c.connected, f), c.lines)
        << c.lines.join(" | ").toStdString();
}

TEST_F(SettingsPage, SignedOutAndIn) {
  open();
  for (const char* title : {"Account", "Notifications", "Delivery texts", "Sign-in codes"})
    EXPECT_TRUE(view->card(title)->isVisibleTo(view.get())) << title;
  EXPECT_FALSE(view->card("What you hear about")->isVisibleTo(view.get()));
  EXPECT_TRUE(view->card("Account")->findChild<SignInView*>());
  EXPECT_TRUE(
      texts(view.get()).contains("Tidewick " + AppInfo::version() + " (" + AppInfo::build() + ") by Quorvane Studios"));

  ASSERT_TRUE(h->signIn(*m));
  settle();
  EXPECT_TRUE(view->card("What you hear about")->isVisibleTo(view.get()));
  EXPECT_FALSE(view->card("Account")->findChild<SignInView*>());
  EXPECT_EQ(child<Text>(view.get(), "email")->text(), m->email());
  EXPECT_EQ(child<Pill>(view.get(), "openWeb")->title(), "Open " + m->host());
  // Each kind has its switches; the morning review has no notification.
  for (const SettingsView::Kind& k : SettingsView::kinds()) {
    ASSERT_TRUE(notifySwitch(k.key, "email")) << k.key.toStdString();
    EXPECT_EQ(notifySwitch(k.key, "email")->accessibleName(), k.title + ": email");
    EXPECT_EQ(notifySwitch(k.key, "push") != nullptr, k.push) << k.key.toStdString();
  }
  EXPECT_EQ(notifySwitch("package_each", "push")->accessibleName(), "Each package update: notification");
  // The switches show the account's settings as the service gave them.
  EXPECT_TRUE(notifySwitch("alert_fired", "push")->isOn());
  EXPECT_FALSE(notifySwitch("alert_fired", "email")->isOn());
  child<Pill>(view.get(), "signOut")->click();
  settle();
  EXPECT_FALSE(m->signedIn());
  EXPECT_FALSE(view->card("What you hear about")->isVisibleTo(view.get()));
}

TEST_F(SettingsPage, NotificationsByStatus) {
  open();
  using S = AppModel::NotifyStatus;
  struct Case {
    S status;
    const char* title;
    bool turnOn;
  };
  // The fake server answers, so the page reads "on"; the other states are set directly.
  ASSERT_TRUE(spinUntil([&] { return m->notifyStatus() == S::Authorized; }));
  settle();
  EXPECT_EQ(child<Text>(view.get(), "notificationsTitle")->text(), "Notifications are on");
  EXPECT_FALSE(child(view.get(), "turnOn"));
  const Case cases[] = {{S::NotDetermined, "Turn on notifications", true},
                        {S::Denied, "Notifications are off for Tidewick", false},
                        {S::Authorized, "Notifications are on", false}};
  for (const Case& c : cases) EXPECT_EQ(SettingsView::notificationsTitle(c.status), c.title);
  h->server.stop();
  m->refreshNotificationStatus();
  ASSERT_TRUE(spinUntil([&] { return m->notifyStatus() == S::Denied; }));
  settle();
  EXPECT_EQ(child<Text>(view.get(), "notificationsTitle")->text(), "Notifications are off for Tidewick");
  EXPECT_TRUE(texts(view.get()).join('\n').contains("No notification service answers on this desktop"));
  EXPECT_FALSE(child(view.get(), "turnOn")) << "no settings to open on a desktop";
}

TEST_F(SettingsPage, ASwitchSendsOnePatchAndRollsBack) {
  ASSERT_TRUE(h->signIn(*m));
  open();
  h->service.clearRequests();
  Switch* email = notifySwitch("alert_fired", "email");
  ASSERT_TRUE(email && !email->isOn());
  h->service.script("PATCH", "/api/v1/me/settings", reply(500, R"({"error":"Settings are read-only today."})", 0, 1));
  email->toggle();
  EXPECT_TRUE(email->isOn());
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  email = notifySwitch("alert_fired", "email");
  EXPECT_FALSE(email->isOn()) << "rolled back";
  EXPECT_EQ(h->service.count("PATCH", "/api/v1/me/settings"), 1) << "the rollback sends nothing";
  EXPECT_EQ(m->errorText(), "Settings are read-only today.");

  // Accepted: the service's answer stands and is not sent back.
  email->toggle();
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  EXPECT_TRUE(notifySwitch("alert_fired", "email")->isOn());
  EXPECT_EQ(h->service.count("PATCH", "/api/v1/me/settings"), 2);
}

// A card's own switch is the regular size; only the grid of What you hear about is small.
TEST_F(SettingsPage, CardSwitchesAreRegularTheNotificationGridSmall) {
  ASSERT_TRUE(h->signIn(*m));
  open();
  QStringList regular;
  for (const Switch* s : view->findChildren<Switch*>()) {
    if (!s->isVisibleTo(view.get())) continue;
    if (s->objectName().contains(u':')) {
      EXPECT_EQ(s->controlSize(), Switch::Size::small) << s->objectName().toStdString();
      continue;
    }
    if (s->objectName() == QLatin1String("presencePicker")) continue;
    EXPECT_EQ(s->controlSize(), Switch::Size::regular) << s->accessibleName().toStdString();
    regular << s->accessibleName();
  }
  for (const char* name : {"Read delivery texts from Messages", "Sign-in codes for Ostrel", "Open at login"})
    EXPECT_TRUE(regular.contains(QString::fromLatin1(name))) << name;
}

TEST_F(SettingsPage, FingerTapsAnywhereInTheCell) {
  ASSERT_TRUE(h->signIn(*m));
  open();
  h->service.clearRequests();
  Switch* push = notifySwitch("package_each", "push");
  QWidget* cell = push->parentWidget();
  EXPECT_EQ(push->controlSize(), Switch::Size::small);
  // With the pointer, the cell around the switch does nothing.
  clickAt(cell, QPoint(2, cell->height() / 2));
  settle();
  EXPECT_EQ(h->service.count("PATCH", "/api/v1/me/settings"), 0);
  TouchDensity::shared().setFinger(true);
  settle();
  EXPECT_EQ(push->controlSize(), Switch::Size::regular);
  EXPECT_GE(cell->height(), 44);
  EXPECT_EQ(cell->width(), 84);
  const bool before = push->isOn();
  clickAt(cell, QPoint(2, 2));
  settle();
  EXPECT_NE(push->isOn(), before);
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_EQ(h->service.count("PATCH", "/api/v1/me/settings"), 1);
}

TEST_F(SettingsPage, EachShowingReadsTheStateAgain) {
  // A readable database appears while the page is closed: the next showing finds it.
  open();
  EXPECT_EQ(m->messagesAccess(), Access::noMessages);
  const int asked = readsSoFar();
  view->hide();
  { ChatDb db(folder()); }
  view->show();
  ModelHarness::settle(*m);
  EXPECT_EQ(m->messagesAccess(), Access::granted);
  EXPECT_EQ(readsSoFar(), asked + 1) << "one notification-state read per showing";

  // A demo model's page shows with no watcher and no desktop query.
  AppModel demo(true);
  SettingsView page(demo, TouchDensity::shared());
  page.setAttribute(Qt::WA_DontShowOnScreen);
  page.show();
  settle();
  EXPECT_EQ(demo.messagesAccess(), Access::granted);
}

TEST_F(SettingsPage, UnreadableDatabaseBlockAndFollowUp) {
  ASSERT_NO_FATAL_FAILURE(makeModelWithAnUnreadableDatabase());
  QList<QUrl> opened;
  outside.openFolder = [&](const QUrl& u) { opened << u; };
  open();
  ASSERT_EQ(m->messagesAccess(), Access::needsFullDiskAccess);
  const auto blocks = children(view.get(), "unreadable");
  ASSERT_EQ(blocks.size(), 2) << "both cards";
  child<Pill>(view->card("Delivery texts"), "openFolder")->click();
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(folder()));
  // The page closes; the model's follow-up finds the repaired file on its own.
  view.reset();
  QFile::remove(folder() + "/chat.db");
  { ChatDb db(folder()); }
  EXPECT_TRUE(spinUntil([&] { return m->messagesAccess() == Access::granted; }));
  // Switched off, the card shows only its switch.
  open();
  EXPECT_TRUE(child(view->card("Delivery texts"), "unreadable") == nullptr);
  m->codes().setMessagesOn(false);
  settle();
  EXPECT_EQ(texts(view->card("Delivery texts")).size(), 3) << "header, title and detail";
}

// The Messages folder where nothing opens folders (no file manager; a browser, working or not,
// is not one): the page says so beside the button, with the folder to go to.
TEST_F(SettingsPage, AMessagesFolderThatCannotOpenIsSaidBesideItsButton) {
  ASSERT_NO_FATAL_FAILURE(makeModelWithAnUnreadableDatabase());
  open();
  ASSERT_EQ(m->messagesAccess(), Access::needsFullDiskAccess);
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(NoBrowser::name(failing));
    const NoBrowser session(failing);
    auto* button = child<Pill>(view->card("Delivery texts"), "openFolder");
    ASSERT_TRUE(button);
    delete view->findChild<QWidget*>("linkNote");
    button->click();
    EXPECT_TRUE(spinUntil([&] { return !saidBeside(button).isEmpty(); }));
    EXPECT_EQ(saidBeside(button).toStdString(),
              ("The folder could not open. Open " + folder() + " in your file manager.").toStdString());
  }
  ModelHarness::settle(*m);
}

TEST_F(SettingsPage, SwitchesFollowTheModelWithoutEchoing) {
  open();
  auto* codes = child<Switch>(view->card("Sign-in codes"), QString());
  Q_UNUSED(codes);
  Switch* messages = view->card("Delivery texts")->findChild<Switch*>();
  ASSERT_TRUE(messages);
  EXPECT_FALSE(messages->isOn());
  m->codes().setMessagesOn(true);
  settle();
  EXPECT_TRUE(messages->isOn());
  EXPECT_TRUE(Profile::defaults().boolValue(::Settings::readMessages.key()));
  messages->toggle();
  settle();
  EXPECT_FALSE(m->messagesOn());
  Switch* codesSwitch = view->card("Sign-in codes")->findChild<Switch*>();
  EXPECT_TRUE(codesSwitch->isOn());
  codesSwitch->toggle();
  EXPECT_FALSE(m->codesOn());
  EXPECT_EQ(Profile::defaults().boolIfBool(::Settings::ostrelCodes.key()), false);
  settle();
  EXPECT_EQ(texts(view->card("Sign-in codes")).size(), 3) << "off: no status lines";
}

// A settings file the person broke by hand, or a crash cut short: the model runs on every choice
// that can be read of it, and a switch that hands data on is off where its choice cannot be read;
// the page shows that, says which file does not parse, where and why, in a line that comes first
// in the Tab order. Repaired by hand while Tidewick runs, the
// file is run on at once and the line goes; a change in Settings instead keeps the file aside and
// writes one with every value that could be read and the switches as they ran.
TEST_F(SettingsPage, ADamagedSettingsFileRunsOnWhatCanBeReadAndOnTheRepair) {
  struct Case {
    const char* name;
    std::function<QByteArray(const QByteArray&)> spoil;
    QStringList read;  // of the keys below
    QString where;
  };
  const QStringList all = {"loginItemPushedAt", "mailBoxes", "messagesCursor", "ostrelCodes", "readMessages"};
  const Case cases[] = {
      {"a trailing comma", [](const QByteArray& b) { return QByteArray(b).replace("}]}\n}", "}]},\n}"); }, all,
       "line 8, column"},
      {"a missing closing brace", [](const QByteArray& b) { return b.left(b.lastIndexOf('}')); }, all,
       "line 8, column"},
      {"one mistyped value", [](const QByteArray& b) { return QByteArray(b).replace("false}", "flase}"); },
       QStringList{"loginItemPushedAt", "mailBoxes", "messagesCursor", "readMessages"}, "line 6, column"},
      {"garbage",
       [](const QByteArray&) { return QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(3, '\0') + "IHDR"; },
       {},
       "line 1, column"},
      {"a file cut in the middle", [](const QByteArray& b) { return b.left(b.indexOf("false}") + 3); },
       QStringList{"loginItemPushedAt", "messagesCursor", "readMessages"}, "line 6, column"},
  };
  for (const Case& c : cases) {
    for (const bool repaired : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (repaired ? ", then repaired by hand" : ", then a change in Settings"));
      view.reset();
      h.reset();
      h = std::make_unique<ModelHarness>();
      // Delivery texts on and codes off: the two switches that start the other way.
      const QByteArray whole = QStringLiteral(R"({
    "apiBase": {"string": "%1"},
    "readMessages": {"bool": true},
    "loginItemPushedAt": {"string": "2026-01-02T03:04:05Z"},
    "messagesCursor": {"integer": "41"},
    "ostrelCodes": {"bool": false},
    "mailBoxes": {"array": [{"string": "me@example.com"}]}
}
)")
                                   .arg(Profile::defaults().stringValue(::Settings::apiBase.key()))
                                   .toUtf8();
      const QByteArray bytes = c.spoil(whole);
      const QString file = Profile::defaults().filePath();
      const QFileInfo info(file);
      const auto write = [&](const QByteArray& b) {
        QSaveFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(b);
        ASSERT_TRUE(f.commit());
      };
      const auto onDisk = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
      };
      // The next case finds the profile's store readable and the folder without copies.
      const auto tidy = qScopeGuard([&] {
        view.reset();
        for (const QString& name : info.dir().entryList({info.fileName() + "*"}, QDir::Files))
          QFile::remove(info.dir().filePath(name));
        Profile::defaults().reload();
      });
      write(bytes);
      Profile::defaults().reload();
      m = h->makeModel();
      open();

      // What runs and what the page shows: delivery texts as read, codes off (read so, or unread).
      const bool messages = c.read.contains("readMessages");
      EXPECT_EQ(m->messagesOn(), messages);
      EXPECT_FALSE(m->codesOn());
      Switch* messagesSwitch = view->card("Delivery texts")->findChild<Switch*>();
      Switch* codes = view->card("Sign-in codes")->findChild<Switch*>();
      ASSERT_TRUE(messagesSwitch && codes);
      EXPECT_EQ(messagesSwitch->isOn(), messages);
      EXPECT_FALSE(codes->isOn());
      EXPECT_EQ(onDisk(), bytes) << "the model's start wrote over the user's file";

      auto* line = child<QLabel>(view.get(), "unreadableSettings");
      ASSERT_NE(line, nullptr) << texts(view.get()).join('\n').toStdString();
      EXPECT_TRUE(line->text().contains(file)) << line->text().toStdString();
      EXPECT_TRUE(line->text().contains(c.where)) << line->text().toStdString();
      EXPECT_TRUE(line->focusPolicy() & Qt::TabFocus) << "the keyboard stops at it";
      EXPECT_EQ(line->accessibleName(), line->text());
      // Where it shows, above the cards: Tab meets it before the first switch, also when the page
      // is shown again (each showing reads the file again and makes the note anew).
      for (int showing = 1; showing <= 2; ++showing) {
        if (showing == 2) {
          view->hide();
          view->show();
          ModelHarness::settle(*m);
          settle();
          line = child<QLabel>(view.get(), "unreadableSettings");
          ASSERT_NE(line, nullptr);
        }
        QWidget* stop = view.get();
        do stop = stop->nextInFocusChain();
        while (stop != line && stop != messagesSwitch && stop != codes && stop != view.get());
        EXPECT_EQ(stop, line) << "the note is not where it shows in the Tab order, showing " << showing;
      }

      if (repaired) {
        write(whole);
        EXPECT_TRUE(spinUntil([&] {
          return m->messagesOn() && !m->codesOn() && !child<QLabel>(view.get(), "unreadableSettings");
        })) << "the repair is not run on";
        EXPECT_TRUE(messagesSwitch->isOn());
        EXPECT_FALSE(codes->isOn());
        continue;
      }

      // The user turns codes on: the damaged file is kept aside, and a fresh one holds every value
      // read and the switches as they ran.
      codes->toggle();
      settle();
      const QStringList aside = info.dir().entryList({info.fileName() + ".unreadable-*"}, QDir::Files);
      ASSERT_EQ(aside.size(), 1);
      QFile kept(info.dir().filePath(aside.first()));
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), bytes);
      const auto fresh = platform::Defaults::scratch(file);
      QTemporaryDir dir;
      {
        QFile f(dir.filePath("whole.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(whole);
      }
      const auto expected = platform::Defaults::scratch(dir.filePath("whole.json"));
      for (const QString& key : c.read) {
        if (key != "ostrelCodes") {
          EXPECT_EQ(fresh->object(key), expected->object(key)) << key.toStdString();
        }
      }
      EXPECT_EQ(fresh->boolIfBool(::Settings::ostrelCodes.key()), true);
      EXPECT_EQ(fresh->boolIfBool(::Settings::readMessages.key()), messages);
      EXPECT_EQ(child<QLabel>(view.get(), "unreadableSettings"), nullptr) << "the file reads again";
    }
  }
}

// The delivery-texts switch turned off where the settings folder is on a full or a read-only
// disk: the card says the change was not saved and why, the switch shows the value in effect for
// this run, and a later save that works takes the note away. Runs as a child with a mount
// namespace of its own (see BadDisk.h).
TEST(SettingsUnsaved, ASwitchTheDiskRefusedSaysSo) {
  for (const char* mode : {"full", "read-only"}) {
    SCOPED_TRACE(mode);
    const auto [code, output] = baddisk::runChild("SettingsOnABadDisk.DISABLED_SwitchOff", mode, QString());
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

namespace {
class SettingsOnABadDisk : public SettingsPage {};
}  // namespace

// Run only as the child of the test above.
TEST_F(SettingsOnABadDisk, DISABLED_SwitchOff) {
  const QString mode = qEnvironmentVariable(baddisk::kModeVariable);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of SettingsUnsaved.ASwitchTheDiskRefusedSaysSo";
  m->codes().setMessagesOn(true);
  open();
  // The settings folder moves onto the small disk with what it holds.
  const QString file = Profile::defaults().filePath();
  const QString folder = QFileInfo(file).path();
  ASSERT_EQ(baddisk::moveOntoSmall(file), "");
  Profile::defaults().reload();
  ASSERT_EQ(baddisk::spoil(folder, mode), "");

  Switch* messages = view->card("Delivery texts")->findChild<Switch*>();
  ASSERT_TRUE(messages && messages->isOn());
  messages->toggle();
  settle();
  const QString why = mode == "full" ? "the disk is full" : "the settings folder is read-only";
  EXPECT_TRUE(texts(view->card("Delivery texts")).contains("Could not save this setting: " + why))
      << texts(view->card("Delivery texts")).join('\n').toStdString();
  EXPECT_FALSE(messages->isOn()) << "the switch shows what is in effect";
  EXPECT_FALSE(m->messagesOn());
  EXPECT_TRUE(platform::Defaults::scratch(file)->boolValue(::Settings::readMessages.key())) << "the file still says on";
  EXPECT_TRUE(texts(view->card("Sign-in codes")).filter("Could not save").isEmpty()) << "said where it was changed";
  if (mode == "full") {
    ASSERT_TRUE(QFile::remove(folder + "/filler"));
    messages->toggle();
    settle();
    EXPECT_TRUE(texts(view->card("Delivery texts")).filter("Could not save").isEmpty());
  }
}

// --- General --------------------------------------------------------------------------------------

namespace {
// The gate judges this path instead of the test program.
struct RunsFrom {
  explicit RunsFrom(const QString& path) { LoginItemGate::setTestPath(path); }
  ~RunsFrom() { LoginItemGate::setTestPath(std::nullopt); }
};
const QString kTray = "Tidewick starts quietly in the tray so notifications keep coming after a restart.";
bool entryExists() { return QFileInfo::exists(platform::LoginItem::entryPath()); }
}  // namespace

TEST(SettingsLines, LoginCaption) {
  const QString path = "/home/u/Downloads/Tidewick.app";
  EXPECT_EQ(SettingsView::loginCaption(true, false, path), kTray);
  EXPECT_EQ(SettingsView::loginCaption(false, true, path), kTray);
  EXPECT_EQ(SettingsView::loginCaption(false, false, path),
            "Only the installed Tidewick asks the desktop about its login item; this copy runs from "
            "/home/u/Downloads/Tidewick.app.");
}

TEST_F(SettingsPage, GeneralCardPlacesThePresencePickerInTheThemesColours) {
  open();
  Card* general = view->card("General");
  ASSERT_TRUE(general && general->isVisibleTo(view.get()));
  EXPECT_EQ(general->parentWidget()->layout()->indexOf(general), general->parentWidget()->layout()->count() - 1)
      << "the last card";
  auto* picker = child<AppPresencePicker>(general, "presencePicker");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->label(), "Show in");
  EXPECT_TRUE(picker->showsCaption());
  // The picker's colours follow the appearance.
  auto& look = platform::Appearance::shared();
  const auto pinned = look.override();
  for (bool dark : {true, false}) {
    look.setOverride(dark);
    EXPECT_EQ(picker->colors().accent, Color::aGoldFill.resolve(dark));
    EXPECT_EQ(picker->colors().ground, Color::aText.withOpacity(0.06).resolve(dark));
    EXPECT_EQ(picker->colors().selectedLabel, Color::aOnGold.resolve(dark));
    EXPECT_EQ(picker->colors().captionColor, Color::aText.withOpacity(0.75).resolve(dark));
    EXPECT_EQ(picker->colors().primary, Color::aText.resolve(dark));
  }
  look.setOverride(pinned);
}

TEST_F(SettingsPage, OpenAtLoginShowsTheDesktopsAnswerAndNeverEchoesIt) {
  TempHome home;
  RunsFrom installed("/Applications/Tidewick.app");
  open();
  auto* login = child<Switch>(view.get(), "loginSwitch");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->accessibleName(), "Open at login");
  EXPECT_EQ(child<Text>(view.get(), "loginCaption")->text(), kTray);
  EXPECT_FALSE(login->isOn());
  int sent = 0;
  QObject::connect(login, &Switch::toggled, [&] { ++sent; });
  login->toggle();
  EXPECT_TRUE(entryExists());
  EXPECT_TRUE(login->isOn());
  login->toggle();
  EXPECT_FALSE(entryExists());
  EXPECT_FALSE(login->isOn());

  // The desktop refuses the "on" (our entry's name is taken by a folder): the switch reads off
  // again without sending that "off", which would have removed what stands there.
  QDir().mkpath(platform::LoginItem::entryPath());
  login->toggle();
  EXPECT_FALSE(login->isOn());
  EXPECT_EQ(sent, 3);
  EXPECT_TRUE(QFileInfo(platform::LoginItem::entryPath()).isDir());
  ASSERT_TRUE(m->errorText().has_value());
  EXPECT_TRUE(m->errorText()->startsWith("Tidewick could not write its autostart entry"))
      << m->errorText()->toStdString();
  QDir(platform::LoginItem::entryPath()).removeRecursively();

  // Turned on elsewhere while the page was away: the next showing reads it.
  view->hide();
  ASSERT_TRUE(LoginItemGate::registerItem(LoginItemGate::Item::mainApp()));
  view->show();
  settle();
  EXPECT_TRUE(login->isOn());
  EXPECT_EQ(sent, 3);
}

TEST_F(SettingsPage, OpenAtLoginOfACopyThatMayNotAskOrADemo) {
  TempHome home;
  {
    RunsFrom staged("/home/x/src/tidewick/build/Tidewick.app");
    open();
    auto* login = child<Switch>(view.get(), "loginSwitch");
    EXPECT_EQ(child<Text>(view.get(), "loginCaption")->text(),
              SettingsView::loginCaption(false, false, platform::Bundle::path()));
    EXPECT_TRUE(child<Text>(view.get(), "loginCaption")->text().endsWith(platform::Bundle::path() + "."));
    EXPECT_FALSE(login->isOn());
    login->toggle();
    EXPECT_FALSE(login->isOn());
    EXPECT_EQ(m->errorText(), "Open at login works once Tidewick is in Applications.");
    EXPECT_FALSE(entryExists());
    view.reset();
  }
  AppModel demo(true);
  SettingsView page(demo, TouchDensity::shared());
  auto* login = child<Switch>(&page, "loginSwitch");
  EXPECT_TRUE(login->isOn());
  EXPECT_EQ(child<Text>(&page, "loginCaption")->text(), kTray);
  login->toggle();
  EXPECT_TRUE(login->isOn()) << "a demo model keeps it on";
  EXPECT_FALSE(entryExists());
}

TEST_F(SettingsPage, FingerTapsOnAToggleRowsText) {
  open();
  auto label = [&](const QString& title) {
    for (Text* t : view->findChildren<Text*>())
      if (t->text() == title) return t;
    return static_cast<Text*>(nullptr);
  };
  Text* title = label("Read delivery texts from Messages");
  ASSERT_TRUE(title);
  QWidget* text = title->parentWidget();
  // With the pointer the text is only text.
  clickAt(title, QPoint(2, 2));
  settle();
  EXPECT_FALSE(m->messagesOn());
  TouchDensity::shared().setFinger(true);
  settle();
  clickAt(title, QPoint(2, 2));
  settle();
  EXPECT_TRUE(m->messagesOn());
  EXPECT_TRUE(view->card("Delivery texts")->findChild<Switch*>()->isOn());
  // Anywhere in the text's rectangle, on either card.
  clickAt(text, QPoint(text->width() - 2, text->height() - 2));
  settle();
  EXPECT_FALSE(m->messagesOn());
  clickAt(label("Sign-in codes for Ostrel"), QPoint(2, 2));
  settle();
  EXPECT_FALSE(m->codesOn());
}
