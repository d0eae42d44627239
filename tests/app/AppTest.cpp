#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest/QTest>
#include <optional>

#include "BuildConfig.h"
#include "FeedbackStandIn.h"
#include "app/AppDelegate.h"
#include "app/AppFeedback.h"
#include "app/AppLaunch.h"
#include "app/AppUpdates.h"
#include "app/DesktopIntegration.h"
#include "core/API.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "feedback/Feedback.h"
#include "feedback/FeedbackExternalHost.h"
#include "feedback/FeedbackReport.h"
#include "feedback/FeedbackReporter.h"
#include "feedback/FeedbackScreenshotWatcher.h"
#include "model/ModelHarness.h"
#include "notices/Notices.h"
#include "panel/PanelViews.h"
#include "panel/SettingsView.h"
#include "platform/Appearance.h"
#include "platform/Paths.h"
#include "platform/ScopedOverride.h"
#include "selftest/Shots.h"
#include "support/Await.h"
#include "support/NoBrowser.h"
#include "system/AboutPanel.h"
#include "system/AppPresence.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Links.h"
#include "ui/MainView.h"

namespace {
// The live model reads the profile once: it must point at the harness's stand-in by then.
const bool kProfile = (ModelHarness::useThrowawayProfile(), true);

// The server's id of the notification with this title, once it has arrived.
uint waitForNote(FakeNotifyServer& server, const QString& summary) {
  uint id = 0;
  spinUntil([&] {
    for (const auto& n : server.notes)
      if (n.summary == summary) id = n.id;
    return id != 0;
  });
  return id;
}
}  // namespace

// The window a person's launch opens, its main menu, notification clicks, and a second launch.
TEST(AppDelegate, TheWindowItsMenuNotificationClicksAndASecondLaunch) {
  ModelHarness h;
  QList<QUrl> opened;
  platform::ScopedOverride opener(ModelServices::pageOpenerHook(), [&](const QUrl& u) {
    opened << u;
    return true;
  });
  {
    // scripts/run's hand-over: the profile points at the stand-in, so its token signs in.
    qputenv("TIDEWICK_DEMO_TOKEN", QByteArray::fromStdString(h.service.token()));
    AppDelegate delegate;
    delegate.didFinishLaunching();
    AppModel& model = delegate.model();
    EXPECT_FALSE(qEnvironmentVariableIsSet("TIDEWICK_DEMO_TOKEN")) << "handed on to child processes";
    ASSERT_TRUE(spinUntil([&] { return model.signedIn(); }));
    ASSERT_TRUE(ModelHarness::settle(model, 120000));

    // A person's launch (no login mark), and no tray on this bus: the window shows at Today.
    MainWindow* window = delegate.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Tidewick");
    // The page is the size the window opens at, as much of it as the screen holds (the
    // offscreen screen is narrower); the menu bar comes on top of it.
    const QSize room = window->screen()->availableGeometry().size().shrunkBy(window->windowHandle()->frameMargins()) -
                       (window->size() - window->view()->size());
    EXPECT_EQ(window->view()->size(), QSize(1000, 660).boundedTo(room));
    EXPECT_EQ(window->view()->section(), TidewickSection::today);

    // It carries the main menu, which leaves the page its smallest size at the window's own.
    AppPresence& presence = AppPresence::shared();
    ASSERT_NE(presence.mainMenu(), nullptr);
    EXPECT_EQ(window->menuWidget(), presence.mainMenu());
    QStringList menus;
    for (QAction* a : presence.mainMenu()->actions()) menus << a->text();
    EXPECT_EQ(menus, QStringList({"&" + presence.appName(), "&Edit", "&View", "&Window", "&Help"}));
    ASSERT_NE(presence.helpMenu(), nullptr);
    QStringList help;
    for (QAction* a : presence.helpMenu()->actions()) help << (a->isSeparator() ? QString("-") : a->text());
    // The tests' build has no update address: the Help menu says so where the check would be,
    // and no other menu offers a check or switches.
    const QString name = presence.appName();
    EXPECT_EQ(help, QStringList({name + " Help", "-", name + " Website", "-", "Updates: off in this build", "-",
                                 "Send Feedback…"}));
    for (QMenu* m : {presence.mainMenu()->actions()[0]->menu(), delegate.desktop().trayMenu()})
      for (QAction* a : m ? m->actions() : QList<QAction*>())
        EXPECT_FALSE(a->text().startsWith("Check for Updates") || a->text() == "Software Update")
            << a->text().toStdString();

    // View: the pages by Ctrl+1..3 and Refresh by Ctrl+R; Settings… stays the one presence made.
    QMenu* view = presence.mainMenu()->actions()[2]->menu();
    ASSERT_NE(view, nullptr);
    QStringList viewItems;
    for (QAction* a : view->actions())
      viewItems << (a->isSeparator() ? QString("-") : a->text() + " " + a->shortcut().toString());
    EXPECT_EQ(viewItems, QStringList({"Today Ctrl+1", "Packages Ctrl+2", "Alerts Ctrl+3", "-", "Refresh Ctrl+R"}));
    view->actions()[1]->trigger();
    EXPECT_EQ(window->view()->section(), TidewickSection::packages);
    int commas = 0;
    for (QAction* a : presence.mainMenu()->actions()[0]->menu()->actions())
      commas += a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Comma);
    EXPECT_EQ(commas, 1);
    view->actions()[0]->trigger();
    window->resize(window->minimumSize());
    ASSERT_TRUE(spinUntil([&] { return window->size() == window->minimumSize(); }));
    QApplication::processEvents();
    EXPECT_EQ(window->view()->size(), QSize(MainWindow::kMinWidth, MainWindow::kMinHeight).boundedTo(room));
    EXPECT_GT(window->minimumSize().height(), MainWindow::kMinHeight);
    window->resize(1000, 660);

    // A notification without an alert opens the same window at Alerts, and the request is taken.
    window->close();
    platform::Notifications::shared().add({"summary", "3 more alerts fired", "", "", {}});
    h.server.invokeAction(waitForNote(h.server, "3 more alerts fired"));
    ASSERT_TRUE(spinUntil([&] { return window->view()->section() == TidewickSection::alerts; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(delegate.window(), window);
    EXPECT_FALSE(model.requestedSection().has_value());

    // A click on a notice card opens its page: Today for the signed-in card, else Alerts.
    emit KXNotice::clicks().onClick(Notices::signedIn("a@b.c"));
    EXPECT_EQ(window->view()->section(), TidewickSection::today);
    emit KXNotice::clicks().onClick(Notices::refreshed(1, 1, 1));
    EXPECT_EQ(window->view()->section(), TidewickSection::alerts);

    // One naming an alert opens its page on the web and leaves the window where it was.
    delegate.showWindow(TidewickSection::packages);
    EXPECT_EQ(window->view()->section(), TidewickSection::packages);
    platform::Notifications::shared().add({"alert-a7", "Price dropped", "", "", {{"alert_id", "a7"}}});
    h.server.invokeAction(waitForNote(h.server, "Price dropped"));
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened[0].toString(), APIClient::webOrigin().toString() + "/app/#/alert/a7");
    EXPECT_EQ(window->view()->section(), TidewickSection::packages);

    // Without a tray host closing keeps the window in the taskbar. A second launch without a URL
    // brings it back at Today; one with a URL leaves it minimised.
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    delegate.open({"tidewick", "tidewick://auth/elsewhere"});
    EXPECT_TRUE(window->isMinimized());
    delegate.open({"tidewick"});
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(window->view()->section(), TidewickSection::today);
    EXPECT_EQ(delegate.window(), window);

    // About shows the version and build as Settings does, also outside a bundle.
    QAction* aboutItem = nullptr;
    for (QAction* a : presence.mainMenu()->actions()[0]->menu()->actions())
      if (a->text() == "About " + name) aboutItem = a;
    ASSERT_NE(aboutItem, nullptr);
    aboutItem->trigger();
    ASSERT_NE(AboutPanel::current(), nullptr);
    QStringList aboutTexts;
    for (QLabel* label : AboutPanel::current()->findChildren<QLabel*>()) aboutTexts << label->text();
    EXPECT_TRUE(aboutTexts.contains("Version " + AppInfo::version() + " (" + AppInfo::build() + ")"))
        << aboutTexts.join(" | ").toStdString();
    AboutPanel::current()->close();

    // Help's pages where no browser takes them, at once or once asked: the window says so under
    // the Help menu's title, where the person was looking, as it does for every page.
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(NoBrowser::name(failing));
      const NoBrowser session(failing);
      QMenu* help = presence.helpMenu();
      QMenuBar* bar = presence.mainMenu();
      ASSERT_TRUE(help && bar);
      const QRect title = bar->actionGeometry(help->menuAction());
      for (const QString& item : {name + " Help", name + " Website"}) {
        SCOPED_TRACE(item.toStdString());
        delete window->findChild<QWidget*>("linkNote");
        QAction* page = nullptr;
        for (QAction* a : help->actions())
          if (a->text() == item) page = a;
        ASSERT_NE(page, nullptr);
        // Chosen from the open menu with the keyboard, as a person does.
        help->popup(bar->mapToGlobal(title.bottomLeft()));
        ASSERT_TRUE(spinUntil([&] { return help->isVisible(); }));
        help->setActiveAction(page);
        QTest::keyClick(help, Qt::Key_Return);
        EXPECT_TRUE(spinUntil([&] { return !saidBeside(bar, title).isEmpty(); })) << "nothing said under Help";
        EXPECT_EQ(saidBeside(bar, title).toStdString(), Links::cannotOpenText().toStdString());
      }
    }

    EXPECT_TRUE(ModelHarness::settle(model, 120000)) << model.busy();
  }
}

// Each launch makes its own model: a later launch in the same process starts from what is
// stored (nothing here: a test profile never reads the keyring), not from a model an earlier
// launch signed in.
TEST(AppDelegate, EachLaunchStartsFromItsOwnModel) {
  ModelHarness h;
  {
    qputenv("TIDEWICK_DEMO_TOKEN", QByteArray::fromStdString(h.service.token()));
    AppDelegate first;
    first.didFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return first.model().signedIn(); }));
    ASSERT_TRUE(ModelHarness::settle(first.model(), 120000));
  }
  // The notice cards still name the service once the first launch's model is gone.
  EXPECT_EQ(Notices::host(), ModelText::host());
  AppDelegate second;
  second.didFinishLaunching();
  EXPECT_FALSE(second.model().signedIn()) << "signed in by the launch before";
  EXPECT_TRUE(second.model().alerts().isEmpty());
  EXPECT_TRUE(ModelHarness::settle(second.model(), 120000));
}

TEST(AppDelegate, TrayToolTipFollowsTheNews) {
  ModelHarness h;
  AppModel* live = h.makeModel();  // signed out: no review yet
  AppModel demo(true);             // the demo review has packages today and late
  QObject context;
  QStringList tips;
  AppLaunch::bindGlyph(*live, &context, [&](bool news) { tips << AppLaunch::toolTip(news); });
  EXPECT_EQ(tips.last(), "Tidewick");
  live->setUnseenCount(2);
  EXPECT_EQ(tips.last(), "Tidewick: something new");
  live->setUnseenCount(0);
  EXPECT_EQ(tips.last(), "Tidewick");

  demo.setUnseenCount(0);
  EXPECT_TRUE(AppLaunch::hasNews(demo));
}

TEST(AppLaunch, DemoTokenOnlyForATestProfileOnThisMachine) {
  struct Case {
    bool profile, stored;
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {true, true, "http://127.0.0.1:4000/api/v1", true},         {true, true, "http://[::1]:4000/api/v1", true},
      {true, true, "http://localhost:4000/api/v1", true},         {false, true, "http://127.0.0.1:4000/api/v1", false},
      {true, false, "http://127.0.0.1:4000/api/v1", false},       {true, true, "https://tidewick.app/api/v1", false},
      {true, true, "http://127.0.0.1.example.com/api/v1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppLaunch::acceptsDemoToken(c.profile, c.stored, QUrl(c.base)), c.accepted)
        << c.base << c.profile << c.stored;
}

TEST(AppFeedback, DemoServiceOnlyForATestProfileOnThisMachine) {
  const QString key(40, 'a');
  struct Case {
    bool profile;
    const char* origin;
    QString key;
    bool taken;
  };
  const Case cases[] = {
      {true, "http://127.0.0.1:4100", key, true},
      {true, "http://localhost:4100", key, true},
      {true, "http://[::1]:4100", key, true},
      {false, "http://127.0.0.1:4100", key, false},
      {true, "https://feedback.tarnby.example", key, false},
      {true, "http://10.1.2.3:4100", key, false},
      {true, "http://user@127.0.0.1:4100", key, false},
      {true, "http://127.0.0.1:4100", QString(40, 'A'), false},
      {true, "http://127.0.0.1:4100", QString(39, 'a'), false},
      {true, "http://127.0.0.1:4100", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppFeedback::demoService(c.profile, c.origin, c.key).has_value(), c.taken) << c.origin << c.profile;
}

TEST(AppUpdates, ProfileUpdateHostOnlyForATestProfileOnThisMachine) {
  const QString key(64, 'a'), other(64, 'B');
  const QVariant none;
  struct Case {
    bool profile;
    QVariant base, keys, trust;
    bool taken;
    QString why;  // a part of the log line; empty: nothing to say
  };
  const Case cases[] = {
      {true, "https://127.0.0.1:4443", key, "/tmp/ca.pem", true, ""},
      {true, "https://localhost:4443/feed", key + "," + other, none, true, ""},
      {true, "https://[::1]:4443", key + ";" + other, none, true, ""},
      {true, none, none, none, false, ""},
      {false, none, none, none, false, ""},
      {false, "https://127.0.0.1:4443", key, none, false, "no test profile"},
      {true, "http://127.0.0.1:4443", key, none, false, "not an https address"},
      {true, "https://127.0.0.1:4443/", key, none, false, "trailing slash"},
      {true, "https://updates.tidewick.app", key, none, false, "not on this machine"},
      {true, "https://10.1.2.3:4443", key, none, false, "not on this machine"},
      {true, "https://127.0.0.1.example.com", key, none, false, "not on this machine"},
      {true, "https://user@127.0.0.1:4443", key, none, false, "not an https address"},
      {true, "https://127.0.0.1:4443", none, none, false, "both"},
      {true, none, key, none, false, "both"},
      {true, "https://127.0.0.1:4443", QString(63, 'a'), none, false, "not hex Ed25519"},
      {true, "https://127.0.0.1:4443", key + ",zz", none, false, "not hex Ed25519"},
      {true, "https://127.0.0.1:4443", ",", none, false, "not hex Ed25519"},
      {true, "https://127.0.0.1:4443", QVariant(qint64(5)), none, false, "as text"},
      {true, "https://127.0.0.1:4443", key, "ca.pem", false, "absolute path"},
      {true, "https://127.0.0.1:4443", key, QVariant(true), false, "absolute path"},
  };
  for (const Case& c : cases) {
    QString why;
    const auto source = AppUpdates::profileSource(c.profile, c.base, c.keys, c.trust, &why);
    const std::string label = (c.base.toString() + " " + c.keys.toString() + " " + c.trust.toString()).toStdString();
    EXPECT_EQ(source.has_value(), c.taken) << label;
    if (c.why.isEmpty()) EXPECT_TRUE(why.isEmpty()) << label << ": " << why.toStdString();
    else EXPECT_TRUE(why.contains(c.why)) << label << ": " << why.toStdString();
    if (source) {
      EXPECT_FALSE(AppUpdates::appKey(*source).isEmpty()) << label;
    }
  }
  // Keys are taken lower-case, as the engine compares them.
  const auto two = AppUpdates::profileSource(true, "https://127.0.0.1:4443", key + ", " + other, none);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->keys, (QStringList{key, other.toLower()}));
  EXPECT_TRUE(two->trustPEM.isEmpty());
  EXPECT_TRUE(AppUpdates::appKey({}).isEmpty()) << "no address and no keys: the updater stays off";
}

TEST(AppFeedback, ConfiguredAtLaunchAndAReportReachesTheService) {
  fbstandin::FeedbackStandIn service;
  ASSERT_TRUE(service.start());
  // The key comes from the profile, never the environment: a process's starting environment
  // stays readable in /proc after it is unset.
  QFile info(platform::Paths::profileDir() + "/feedback.info");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  info.write(QByteArray::fromStdString("origin=" + service.origin() + "\nkey=" + service.key() + "\n"));
  info.close();
  qputenv("TIDEWICK_DEMO_FEEDBACK_ORIGIN", QByteArray::fromStdString(service.origin()));
  AppFeedback::configure();
  info.remove();
  EXPECT_FALSE(qEnvironmentVariableIsSet("TIDEWICK_DEMO_FEEDBACK_ORIGIN")) << "handed on to child processes";
  EXPECT_EQ(Feedback::ingestKey, QString::fromStdString(service.key()));
  EXPECT_EQ(Feedback::appKey, "tidewick");
  EXPECT_TRUE(Feedback::snapshotAttachedByDefault);
  EXPECT_EQ(Feedback::origin().toString(), QString::fromStdString(service.origin()));
  EXPECT_EQ(Feedback::productName(), "Tidewick");
  EXPECT_EQ(Feedback::version(), TIDEWICK_VERSION);
  EXPECT_TRUE(FeedbackReporter::shared().watcher().started());
  ASSERT_TRUE(spinUntil([&] { return service.count("GET", "/rewards") == 1; }));

  const Feedback::SendOutcome outcome =
      await(Feedback::sendOutcome(FeedbackIntent::praise, "Lovely", "", "", std::nullopt));
  EXPECT_EQ(outcome, Feedback::SendOutcome::sent("TW-0001"));
  ASSERT_EQ(service.reports().size(), 1u);
  Feedback::session().clearConnectionCache();
  service.stop();
}

TEST(AppFeedback, AnInstalledReopenDelegateIsAskedFirst) {
  struct Taking : FeedbackExternalHost::ReopenDelegate {
    int asked = 0;
    bool applicationShouldHandleReopen(bool) override {
      ++asked;
      return false;
    }
  } taking;
  EXPECT_FALSE(AppFeedback::reopenHandled(true));
  FeedbackExternalHost::ReopenDelegate::install(&taking);
  EXPECT_TRUE(AppFeedback::reopenHandled(false));
  EXPECT_EQ(taking.asked, 1);
  FeedbackExternalHost::ReopenDelegate::install(nullptr);
}

TEST(Shots, DistinctColorsSampleEveryOtherPixel) {
  auto stripes = [](int colors, int width) {
    QImage img(width, 2, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x) img.setPixel(x, 0, qRgb(0, (x / 2 % colors) >> 8, (x / 2 % colors) & 0xff));
    for (int x = 0; x < width; ++x) img.setPixel(x, 1, qRgb(255, 0, 0));  // odd rows are never read
    return img;
  };
  QImage flat(64, 64, QImage::Format_ARGB32);
  flat.fill(QColor(20, 30, 40));
  EXPECT_EQ(Shots::distinctColors(QImage()), 0);
  EXPECT_EQ(Shots::distinctColors(flat), 1);
  EXPECT_EQ(Shots::distinctColors(stripes(39, 78)), 39);
  EXPECT_EQ(Shots::distinctColors(stripes(40, 80)), 40);
  EXPECT_EQ(Shots::distinctColors(stripes(9000, 18000)), 5001);
}

// A blank or one-colour image is still written but fails the run; so does a missing bitmap.
TEST(Shots, ABlankShotFailsTheRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage flat(100, 60, QImage::Format_ARGB32);
  flat.fill(QColor(20, 30, 40));
  QImage busy(100, 60, QImage::Format_RGB32);
  for (int y = 0; y < busy.height(); ++y)
    for (int x = 0; x < busy.width(); ++x) busy.setPixel(x, y, qRgb(x * 2, y * 4, (x + y) % 256));

  Shots::Session good(dir.path());
  good.shoot("busy", false, QSize(50, 30), busy);
  testing::internal::CaptureStdout();
  EXPECT_EQ(good.finish(), 0);
  EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()), "shots: PASS (" + dir.path() + ")\n");

  Shots::Session bad(dir.path());
  bad.shoot("busy", true, QSize(50, 30), busy);
  bad.shoot("flat", false, QSize(50, 30), flat);
  bad.shoot("missing", false, QSize(50, 30), QImage());
  EXPECT_EQ(bad.failures(), QStringList({"flat-light: only 1 colors, likely blank", "missing: no bitmap"}));
  EXPECT_EQ(bad.written(), QStringList({"busy-dark.png", "flat-light.png"}));
  EXPECT_TRUE(QFile::exists(dir.filePath("flat-light.png")));
  testing::internal::CaptureStdout();
  EXPECT_EQ(bad.finish(), 1);
  EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()),
            "FAIL  flat-light: only 1 colors, likely blank\nFAIL  missing: no bitmap\nshots: FAIL\n");
}

// The tall settings shots hold every card, with the pointer and with a finger.
TEST(Shots, TallSettingsHoldEveryCard) {
  platform::Appearance::shared().setOverride(false);
  for (bool finger : {false, true}) {
    TouchDensity::shared().setFinger(finger);
    AppModel demo(true);
    demo.codes().setCodesOn(true);
    demo.codes().setMailState(MailState::connecting());
    // The window's settings page comes from the panel layer.
    MainView view(demo, TidewickSection::settings, &PanelViews::pages());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1000, 1500);
    view.show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    auto* page = view.findChild<SettingsView*>();
    ASSERT_NE(page, nullptr);
    for (const char* title :
         {"Account", "Notifications", "What you hear about", "Delivery texts", "Sign-in codes", "General"}) {
      Card* card = page->card(title);
      ASSERT_NE(card, nullptr) << title;
      EXPECT_TRUE(card->isVisible()) << title;
      const QPoint bottom = card->mapTo(page->viewport(), QPoint(0, card->height()));
      EXPECT_LE(bottom.y(), page->viewport()->height()) << title << (finger ? " with a finger" : "");
    }
  }
  TouchDensity::shared().setFinger(false);
  platform::Appearance::shared().setOverride(std::nullopt);
}

// The light and dark sets show the same account: every window shot's sidebar (the badges)
// matches that of a fresh demo model, whatever the shots before it did to their model.
TEST(Shots, EachSetStartsFromAFreshDemoModel) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_EQ(Shots::run(dir.path()), 0);
  for (const char* set : {"window", "touch-window"}) {
    const bool finger = QString(set) == "touch-window";
    for (bool dark : {false, true}) {
      for (TidewickSection s : {TidewickSection::today, TidewickSection::packages, TidewickSection::alerts}) {
        const QString name = QString("%1-%2-%3.png").arg(set, TidewickSections::rawValue(s), dark ? "dark" : "light");
        const QImage shot(dir.filePath(name));
        ASSERT_FALSE(shot.isNull()) << name.toStdString();
        TouchDensity::shared().setFinger(finger);
        AppModel fresh(true);
        const QString wantFile = dir.filePath("want.png");
        ASSERT_TRUE(MainView::snapshot(fresh, s, dark, QSize(1000, 660), 2.0).save(wantFile));
        TouchDensity::shared().setFinger(false);
        const QRect sidebar(0, 0, 340, shot.height());
        EXPECT_TRUE(shot.copy(sidebar) == QImage(wantFile).copy(sidebar))
            << name.toStdString() << ": the sidebar differs";
        if (finger) {
          // The finger's 44-point rows are in the picture: the touch page is not the pointer's.
          const QImage pointer(
              dir.filePath(QString("window-%1-%2.png").arg(TidewickSections::rawValue(s), dark ? "dark" : "light")));
          EXPECT_FALSE(shot.copy(sidebar) == pointer.copy(sidebar))
              << name.toStdString() << ": drawn without touch mode";
        }
      }
    }
  }
}
