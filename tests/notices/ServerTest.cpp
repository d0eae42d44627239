#include <gtest/gtest.h>

#include <QApplication>

#include "FakeNotifyServer.h"
#include "KitFixture.h"
#include "PrivateBus.h"
#include "platform/Notifications.h"
#include "platform/ScopedOverride.h"
#include "platform/Screens.h"

// A desktop that does not let the application place its windows (Wayland): each notice reaches
// the desktop's notification server, the card's window never shows, and the server's buttons
// come back to the kit's hooks.
class ServerNoticeTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    ASSERT_TRUE(server.start()) << "another notification server holds the name on this bus";
    // The kit falls back to its card only once no server answered; this one does.
    bool asked = false;
    platform::Notifications::shared().settings([&](platform::Notifications::Status) { asked = true; });
    ASSERT_TRUE(spinUntil([&] { return asked; }));
  }
  void TearDown() override {
    server.stop();
    KitTest::TearDown();
  }
  bool panelShown() const { return KXNotice::panel() && KXNotice::panel()->isVisible(); }

  platform::ScopedOverride<std::optional<bool>> pinned{platform::Screens::placesWindowsHook(), false};
  FakeNotifyServer server;
};

TEST_F(ServerNoticeTest, EachNoticeIsANotificationWithItsButtonsAndExpiry) {
  struct Case {
    const char* name;
    KXNoticeContent notice;
    QStringList actions;
    int expireTimeout;
  };
  KXNoticeContent plain("Refreshed", "2 fired, 5 watching.");
  plain.dwell = 4;
  KXNoticeContent sticky("Refresh failed", "The service did not answer.", {}, {}, KXNoticeTone::negative);
  sticky.actions = {KXNoticeAction("retry", "Try Again", true), KXNoticeAction("dismiss", "Not Now")};
  KXNoticeContent keepsDefault("Signed in", "as demo@example.com");
  const Case cases[] = {
      {"a plain notice goes away after its dwell", plain, {"default", "Open"}, 4000},
      {"the server's own dwell is not used", keepsDefault, {"default", "Open"}, 6500},
      {"a failure stays, its buttons are actions",
       sticky,
       {"default", "Open", "retry", "Try Again", "dismiss", "Not Now"},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server.clear();
    KXNotice::show(k.notice);
    ASSERT_TRUE(spinUntil([&] { return !server.notes.isEmpty(); }));
    const FakeNotifyServer::Note& n = server.notes.back();
    EXPECT_EQ(n.summary, k.notice.title);
    EXPECT_EQ(n.body, k.notice.body);
    EXPECT_EQ(n.actions, k.actions);
    EXPECT_EQ(n.expireTimeout, k.expireTimeout);
    EXPECT_FALSE(panelShown()) << "the card's own window came up";
    EXPECT_FALSE(KXNotice::current()) << "nothing is on screen for the kit to dismiss";
  }
}

TEST_F(ServerNoticeTest, TheServersButtonsReachTheHostAndAnIdReplacesAndWithdraws) {
  QStringList heard;
  QObject listener;
  QObject::connect(&KXNotice::clicks(), &KXNoticeClicks::onClick, &listener,
                   [&](const KXNoticeContent& c) { heard << "click " + c.title; });
  QObject::connect(&KXNotice::clicks(), &KXNoticeClicks::onAction, &listener,
                   [&](const KXNoticeContent& c, const QString& id) { heard << id + " " + c.title; });
  KXNoticeContent c("Checking", "Acme 4K monitor");
  c.id = QStringLiteral("check");
  c.actions = {KXNoticeAction("open", "Open Alert")};
  std::optional<uint> posted;
  QObject::connect(&platform::Notifications::shared(), &platform::Notifications::posted, &server,
                   [&](const QString&, uint id) { posted = id; });
  KXNotice::show(c);
  ASSERT_TRUE(spinUntil([&] { return posted.has_value(); }));
  const uint first = *posted;

  server.invokeAction(first, "open");
  ASSERT_TRUE(spinUntil([&] { return heard.size() == 1; }));
  server.invokeAction(first, "default");
  ASSERT_TRUE(spinUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (QStringList{"open Checking", "click Checking"}));

  // The same id replaces the notification the server shows, and withdrawing it closes that one.
  posted.reset();
  KXNoticeContent done("Checked", "Acme 4K monitor: no change");
  done.id = QStringLiteral("check");
  KXNotice::show(done);
  ASSERT_TRUE(spinUntil([&] { return posted.has_value(); }));
  EXPECT_EQ(server.notes.back().replacesId, first);
  EXPECT_TRUE(KXNotice::withdraw(QStringLiteral("check")));
  ASSERT_TRUE(spinUntil([&] { return !server.closeCalls.isEmpty(); }));
  EXPECT_EQ(server.closeCalls.back(), *posted);
  EXPECT_FALSE(panelShown());
}

// Where windows can be placed, the card is the kit's own window and the server hears nothing.
TEST_F(ServerNoticeTest, WhereWindowsCanBePlacedTheCardIsShown) {
  platform::ScopedOverride placed(platform::Screens::placesWindowsHook(), true);
  KXNoticeContent c("Refreshed", "2 fired, 5 watching.");
  KXNotice::show(c);
  ASSERT_TRUE(spinUntil([&] { return panelShown(); }));
  EXPECT_TRUE(KXNotice::current());
  KXNotice::dismiss();
  EXPECT_TRUE(server.notes.isEmpty());
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A bus of this suite's own, before anything connects: no other suite's server meets ours.
  PrivateBus bus;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
