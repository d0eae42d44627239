/*
 * Checks how the application lives either in the tray or in the taskbar, and how that choice is
 * stored, applied and shown. Most tests give AppPresence a throwaway settings store, act on it,
 * and read back the process policy, the windows, the menus or recorded callbacks. PersonGate
 * decides whether a launch was a person's, and tests swap its launch mark and active probe for a
 * scope. The policy in App::shared() is common to all tests, so those that judge it set a starting
 * value first. Window changes reach the policy through queued events, which is why tests process
 * events before looking. The picker tests drive the widget and the AppPresence object behind it
 * and expect the two to agree.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <cstdio>
#include <optional>

#include "platform/App.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "platform/WindowManager.h"
#include "support/FocusLog.h"
#include "support/Spin.h"
#include "support/TempHome.h"
#include "system/AppPresence.h"
#include "system/AppPresencePicker.h"
#include "system/KXWindowCommands.h"

using platform::App;
using platform::Defaults;

namespace {

// A new UUID in the name gives each call a store of its own, so a choice saved by one case cannot
// reach the next.
Defaults& freshSuite() {
  Defaults* d = Defaults::suite("presence.test." + QUuid::createUuid().toString(QUuid::WithoutBraces));
  d->clear();
  return *d;
}

// The gate as a person's unmarked launch meets it, for the scope of a test.
struct PersonsLaunch {
  // Mark::none means a launch that carries neither the login nor the background mark. The empty
  // function below leaves the gate without a replacement probe.
  platform::ScopedOverride<std::optional<PersonGate::Mark>> mark{PersonGate::launchMarkHook(), PersonGate::Mark::none};
  platform::ScopedOverride<std::function<bool()>> active{PersonGate::activeProbeHook(), {}};
};

TEST(Presence, StartUpReadsTheStoredChoiceOnlyAfterTheResetRan) {
  TempHome home;
  // An invalid QVariant leaves its key unset, which differs from storing false or 0. A storedAfter
  // of -1 means that the stored value is not checked for that case.
  struct Case {
    const char* what;
    QVariant stored;
    QVariant reset;
    PresenceChoice expected;
    qint64 storedAfter;
  };
  const QVariant none;
  // A stored 1 stands for the taskbar and 0 for the tray. Trace the second case: 1 is stored but
  // the reset key is not, so the constructor runs the reset, writes 0 and chooses the tray. In the
  // third case the key is true, so the same 1 survives and is honoured.
  const std::vector<Case> cases = {
      {"nothing stored", none, none, PresenceChoice::menuBar, 0},
      {"taskbar only before the reset: the first run starts in the tray", qint64(1), none, PresenceChoice::menuBar, 0},
      {"taskbar only after the reset", qint64(1), true, PresenceChoice::dockOnly, 1},
      {"tray after the reset", qint64(0), true, PresenceChoice::menuBar, 0},
      {"2 reads as the tray", qint64(2), true, PresenceChoice::menuBar, 2},
      {"a text \"1\" reads as the tray", QString("1"), true, PresenceChoice::menuBar, -1},
      {"a list reads as the tray", QVariantList{qint64(1)}, true, PresenceChoice::menuBar, -1},
      {"a reset key stored false runs the reset", qint64(1), false, PresenceChoice::menuBar, 0},
  };
  for (const Case& c : cases) {
    Defaults& store = freshSuite();
    if (c.stored.isValid()) store.set(Settings::appPresence.key(), c.stored);
    if (c.reset.isValid()) store.set(Settings::appPresenceDockDefault.key(), c.reset);
    // Constructing the object is the whole start-up under test: it runs the reset if that is due
    // and then reads the choice.
    AppPresence presence(store);
    EXPECT_EQ(presence.choice(), c.expected) << c.what;
    EXPECT_TRUE(store.boolValue(Settings::appPresenceDockDefault.key())) << c.what;
    if (c.storedAfter >= 0) {
      EXPECT_EQ(store.integerIfInteger(Settings::appPresence.key()), c.storedAfter) << c.what;
    }
    // The next launch honours what the user stores from now on.
    store.set(Settings::appPresence.key(), qint64(1));
    // A second object on the same store stands for the next launch. The reset key is true by now,
    // so the stored 1 must be kept in every case, whatever was there before.
    EXPECT_EQ(AppPresence(store).choice(), PresenceChoice::dockOnly) << c.what;
  }
}

TEST(Presence, PolicyFollowsTheChoiceAndTheTitledWindows) {
  TempHome home;
  // The counts field says whether a window of this kind should keep the application in the taskbar
  // while the tray choice is set.
  struct Kind {
    const char* what;
    std::function<QWidget*()> make;
    bool minimise;
    bool counts;
  };
  const std::vector<Kind> kinds = {
      {"no window", [] { return nullptr; }, false, false},
      {"a titled window", [] { return new QWidget; }, false, true},
      {"a minimised titled window", [] { return new QWidget; }, true, true},
      {"a dialog", [] { return new QDialog; }, false, true},
      {"a frameless window", [] { return new QWidget(nullptr, Qt::FramelessWindowHint); }, false, false},
      {"a tool panel", [] { return new QWidget(nullptr, Qt::Tool); }, false, false},
      {"a popup", [] { return new QWidget(nullptr, Qt::Popup); }, false, false},
      {"the tray panel",
       [] {
         // A plain titled widget that would count by its flags. The property alone has to keep it
         // out.
         auto* w = new QWidget;
         w->setProperty(KXWindowCommands::kPopoverProperty, true);
         return w;
       },
       false, false},
  };
  for (PresenceChoice choice : PresenceChoices::all) {
    Defaults& store = freshSuite();
    // With the reset marked as done, the constructor honours the choice stored next. Otherwise it
    // would put every round back to the tray.
    store.set(Settings::appPresenceDockDefault.key(), true);
    store.set(Settings::appPresence.key(), qint64(PresenceChoices::rawValue(choice)));
    AppPresence presence(store);
    ASSERT_EQ(presence.choice(), choice);
    for (const Kind& k : kinds) {
      // The window is destroyed at the end of the round, so the next kind starts from a count of
      // zero. The first kind returns null, which skips showing anything.
      std::unique_ptr<QWidget> w(k.make());
      if (w) {
        w->resize(200, 100);
        k.minimise ? w->showMinimized() : w->show();
        QApplication::processEvents();
      }
      // Starts from Regular, so an Accessory result shows that the policy was really changed and
      // not left over from the round before.
      App::shared().setPolicy(App::Policy::Regular);
      presence.applyPolicy();
      // The taskbar choice is Regular even with no window. With the tray choice a dialog gives a
      // count of 1 and Regular, while a popup gives 0 and Accessory.
      const bool regular = choice == PresenceChoice::dockOnly || k.counts;
      EXPECT_EQ(presence.visibleWindowCount(), k.counts ? 1 : 0) << k.what;
      EXPECT_EQ(App::shared().policy(), regular ? App::Policy::Regular : App::Policy::Accessory)
          << k.what << " with choice " << PresenceChoices::rawValue(choice);
    }
  }
  // A prohibited process stays prohibited.
  Defaults& store = freshSuite();
  AppPresence presence(store);
  App::shared().setPolicy(App::Policy::Prohibited);
  presence.applyPolicy();
  EXPECT_EQ(App::shared().policy(), App::Policy::Prohibited);
  // The policy is shared by the whole process, so it is put back for the tests that follow.
  App::shared().setPolicy(App::Policy::Regular);
}

TEST(Presence, WindowEventsQueueAPolicyStep) {
  TempHome home;
  // A fresh store means the tray choice, so the policy depends on the windows alone.
  AppPresence presence(freshSuite());
  App::shared().setPolicy(App::Policy::Regular);
  presence.launch();
  QApplication::processEvents();
  EXPECT_EQ(App::shared().policy(), App::Policy::Accessory);
  QWidget w;
  w.show();
  // Showing or closing a window queues the policy step instead of running it inside the event.
  // Without a turn of the event loop the old policy would still be read.
  QApplication::processEvents();
  EXPECT_EQ(App::shared().policy(), App::Policy::Regular);
  w.close();
  QApplication::processEvents();
  EXPECT_EQ(App::shared().policy(), App::Policy::Accessory);
}

TEST(Presence, ChangingTheChoiceStoresShowsOrHidesTheTrayAndTellsOnce) {
  TempHome home;
  Defaults& store = freshSuite();
  AppPresence presence(store);
  // Records every call in order, so both the values and the number of calls can be compared.
  std::vector<bool> tray;
  presence.setStatusItemVisible = [&](bool on) { tray.push_back(on); };
  QSignalSpy changed(&presence, &AppPresence::appPresenceChanged);
  App::shared().setPolicy(App::Policy::Accessory);
  presence.set(PresenceChoice::dockOnly);
  EXPECT_EQ(store.integerIfInteger(Settings::appPresence.key()), 1);
  EXPECT_EQ(App::shared().policy(), App::Policy::Regular);
  EXPECT_EQ(tray, std::vector<bool>{false});
  EXPECT_EQ(changed.count(), 1);
  // With the key removed, a repeated write would show: if set() stored the unchanged choice again,
  // the key would be back.
  store.remove(Settings::appPresence.key());
  presence.set(PresenceChoice::dockOnly);  // the same choice again: nothing
  EXPECT_FALSE(store.contains(Settings::appPresence.key()));
  EXPECT_EQ(changed.count(), 1);
  presence.set(PresenceChoice::menuBar);
  EXPECT_EQ(tray, (std::vector<bool>{false, true}));
  EXPECT_EQ(changed.count(), 2);
}

TEST(Presence, ReopenWithinThirtySecondsOfALoginLaunchIsIgnoredUnlessActive) {
  TempHome home;
  platform::Log::setCapture(true);
  struct Case {
    const char* what;
    PersonGate::Mark mark;
    qint64 afterMs;
    bool active;
    bool opens;
  };
  // Next to the first case, each of the others changes one thing, be it the elapsed time, the
  // activity or the launch mark, so a wrong result points to one condition.
  const std::vector<Case> cases = {
      {"login launch, 10 s, inactive", PersonGate::Mark::login, 10'000, false, false},
      {"login launch, 31 s, inactive", PersonGate::Mark::login, 31'000, false, true},
      {"login launch, 10 s, active", PersonGate::Mark::login, 10'000, true, true},
      {"background relaunch, 10 s, inactive", PersonGate::Mark::background, 10'000, false, false},
      {"a person's launch, 10 s, inactive", PersonGate::Mark::none, 10'000, false, true},
  };
  for (const Case& c : cases) {
    platform::ScopedOverride mark(PersonGate::launchMarkHook(), c.mark);
    platform::ScopedOverride active(PersonGate::activeProbeHook(), [&] { return c.active; });
    qint64 now = 1'000'000;
    AppPresence presence(freshSuite());
    // The clock reads the local variable by reference, so time moves without waiting. Adding
    // 10'000 takes it from 1'000'000 to 1'010'000, inside the thirty seconds, while 31'000 takes
    // it past them.
    presence.setClock([&] { return now; });
    int opened = 0;
    presence.openMainWindow = [&] { ++opened; };
    now += c.afterMs;
    presence.reopen();
    EXPECT_EQ(opened, c.opens ? 1 : 0) << c.what;
  }
  // Two of the five cases are ignored, the login and the background launch at 10 s while inactive,
  // and each writes this line once.
  EXPECT_EQ(platform::Log::captured().count("[presence] AppPresence: reopen ignored inside the 30s login race"), 2);
  platform::Log::setCapture(false);
}

TEST(Presence, AMarkedLaunchWaitsForActivationAndOtherwiseStaysQuiet) {
  TempHome home;
  platform::ScopedOverride mark(PersonGate::launchMarkHook(), PersonGate::Mark::login);
  // The probe says that the application is not active, so a marked launch has to wait instead of
  // being settled at once.
  platform::ScopedOverride active(PersonGate::activeProbeHook(), [] { return false; });
  // Activation while the gate waits shows; activation after the wait ended finds the gate settled.
  for (bool duringWait : {true, false}) {
    int shown = 0, other = 0;
    QElapsedTimer waited;
    waited.start();
    // One of the two callbacks runs: the first if a person turns up during the wait, the second if
    // the wait runs out.
    PersonGate::whenPersonOpened([&] { ++shown; }, [&] { ++other; });
    ASSERT_TRUE(PersonGate::waiting());
    if (!duringWait) {
      // Lets the wait run out before activation is posted. With a wait of 1500 ms the lower bound
      // below is 1500 - 75 = 1425 ms.
      ASSERT_TRUE(spinUntil([] { return !PersonGate::waiting(); }));
      // The whole 1.5 s (a coarse timer may end it a twentieth early).
      EXPECT_GE(waited.elapsed(), PersonGate::kWaitMs - PersonGate::kWaitMs / 20);
    }
    // Posted in both rounds. In the second the gate is already settled, so the notice must not run
    // the first callback as well: shown stays 0 and other stays 1.
    App::shared().post(App::Notice::DidBecomeActive);
    EXPECT_FALSE(PersonGate::waiting()) << duringWait;
    EXPECT_EQ(shown, duringWait ? 1 : 0) << duringWait;
    EXPECT_EQ(other, duringWait ? 0 : 1) << duringWait;
  }
  // A forwarded second launch is a person's: at once.
  int shown = 0;
  // The third argument marks the launch as a person's, so the callback runs before the call
  // returns, although the login mark is still in place.
  PersonGate::whenPersonOpened([&] { ++shown; }, {}, true);
  EXPECT_EQ(shown, 1);

  // Did-finish-launching of a login launch nobody comes to: no window with a tray icon, a
  // minimised one without.
  for (bool tray : {true, false}) {
    AppPresence presence(freshSuite());
    int opened = 0, minimised = 0;
    presence.openMainWindow = [&] { ++opened; };
    presence.openMainWindowMinimized = [&] { ++minimised; };
    // Answers whether a tray icon is really on screen. Without one and without a window the user
    // would have no way to reach the application, hence the minimised window.
    presence.statusItemShown = [tray] { return tray; };
    presence.didFinishLaunching();
    ASSERT_TRUE(spinUntil([] { return !PersonGate::waiting(); })) << tray;
    EXPECT_EQ(opened, 0) << tray;
    EXPECT_EQ(minimised, tray ? 0 : 1) << tray;
  }
}

TEST(Presence, APersonsLaunchOpensTheWindowUnlessTheFirstRunMayNot) {
  TempHome home;
  PersonsLaunch launch;
  Defaults& store = freshSuite();
  AppPresence first(store);
  // Holds the window back on the first run. The tray icon is still shown, so that run is not
  // invisible.
  first.openWindowOnFirstRun = false;
  int opened = 0;
  bool trayShown = false;
  first.openMainWindow = [&] { ++opened; };
  first.setStatusItemVisible = [&](bool on) { trayShown = on; };
  first.didFinishLaunching();
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(trayShown);
  EXPECT_TRUE(store.boolValue(Settings::appPresenceHasLaunched.key()));
  // The same store now holds the has-launched key, so this is no longer a first run. The flag is
  // false here too and must make no difference: the shared counter goes from 0 to 1.
  AppPresence later(store);
  later.openWindowOnFirstRun = false;
  later.openMainWindow = [&] { ++opened; };
  later.didFinishLaunching();
  EXPECT_EQ(opened, 1);
}

TEST(Presence, TaskbarOnlyMinimisesTheMainWindowInsteadOfClosingIt) {
  TempHome home;
  AppPresence presence(freshSuite());
  QMainWindow window;
  presence.launch();
  presence.attach(&window);
  EXPECT_EQ(window.menuBar(), presence.mainMenu());
  window.show();
  presence.set(PresenceChoice::dockOnly);
  // close() returns false because the close event is refused. Qt still calls a minimised window
  // visible, so isVisible() and isMinimized() are both true.
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
  presence.set(PresenceChoice::menuBar);
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
}

// Only as the child of TaskbarOnlyStillQuits: runs its own event loop until the quit ends it.
TEST(PresenceChild, DISABLED_QuitsWithTheMainWindowOpen) {
  TempHome home;
  AppPresence presence(freshSuite());
  presence.launch();
  presence.set(PresenceChoice::dockOnly);
  QMainWindow window;
  presence.attach(&window);
  window.show();
  // Both timers start counting now but can fire only inside exec(). The quit is thus asked for
  // while the main window is open.
  QTimer::singleShot(100, [] { QCoreApplication::quit(); });
  // The code 3 differs from the 0 of a proper quit, so the parent can tell a quit that was given
  // up from one that worked.
  QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });  // bounds a hang only
  const int rc = QApplication::exec();
  std::printf("event loop ended with %d, window %s\n", rc, window.isVisible() ? "open" : "closed");
}

// A quit asks every window to close and gives up while one stays on screen: the main window
// that taskbar only keeps minimised must close then.
TEST(Presence, TaskbarOnlyStillQuits) {
  QProcess child;
  // Starts this same test binary. A quit ends the event loop of the process it happens in, so it
  // cannot be tried in the process that runs the other tests.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_also_run_disabled_tests", "--gtest_filter=PresenceChild.DISABLED_QuitsWithTheMainWindowOpen"});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  EXPECT_TRUE(out.contains("event loop ended with 0, window closed")) << out.toStdString();
}

// With a tray the application's window only hides when closed.
class HidingWindow : public QMainWindow {
 protected:
  // Ignoring the event makes QWidget::close() return false although the window is gone from the
  // screen. During a quit that false would count as a refusal.
  void closeEvent(QCloseEvent* e) override {
    hide();
    e->ignore();
  }
};

// Closes the window while a quit is under way, then keeps the quit from ending anything.
class QuitProbe : public QObject {
 public:
  explicit QuitProbe(QWidget* window) : window_(window) {}
  // Empty until a quit event arrives, so "no quit was seen" stays apart from "the close was
  // refused".
  std::optional<bool> closed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Acts on a quit sent to the application object alone and passes every other event on
    // untouched.
    if (event->type() != QEvent::Quit || watched != qApp) return false;
    closed = window_->close();
    // Returning true stops the event here, so the application does not act on the quit and the
    // test run goes on.
    return true;
  }

 private:
  QWidget* window_;
};

// A quit asks every window to close and gives up as soon as one refuses, leaving the rest (a
// notice card) on screen: the window that a close only hides must close during a quit.
TEST(Presence, DuringAQuitTheWindowThatOnlyHidesOnCloseCloses) {
  TempHome home;
  HidingWindow window;
  QuitProbe probe(&window);
  // Installed first, so presence sees the quit before the probe does.
  qApp->installEventFilter(&probe);
  // Qt calls the event filter installed last first. Creating presence after the probe was
  // installed means it knows of the quit by the time the probe closes the window.
  AppPresence presence(freshSuite());
  presence.launch();
  presence.set(PresenceChoice::menuBar);
  presence.attach(&window);
  window.show();
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible()) << "outside a quit the window hides";
  window.show();
  QEvent quit(QEvent::Quit);
  // sendEvent delivers at once, so the filters have run when it returns and probe.closed can be
  // read.
  QCoreApplication::sendEvent(qApp, &quit);
  qApp->removeEventFilter(&probe);
  // Must hold before the value is read, since dereferencing an empty optional is undefined.
  ASSERT_TRUE(probe.closed);
  EXPECT_TRUE(*probe.closed) << "the window refused the quit's close";
  EXPECT_FALSE(window.isVisible());
}

// Compares the full text, so a mnemonic's ampersand would have to be part of it. Gives null when
// no action matches.
QAction* findAction(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// Counts visible windows alone, so a closed panel that has not been deleted yet does not disturb
// the count.
QList<QWidget*> visibleWindowsTitled(const QString& title) {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) out << w;
  return out;
}

TEST(Presence, TheAboutPanelShowsIconNameVersionAndCopyrightUnclippedAndOnce) {
  TempHome home;
  AppPresence presence(freshSuite());
  // Any picture that is not null will do, because the test asks just whether a visible label
  // carries a pixmap.
  QPixmap mark(128, 128);
  mark.fill(Qt::darkCyan);
  presence.about.version = "1.4.2";
  presence.about.build = "87";
  presence.about.copyright = QString::fromUtf8("\u00A9 2026 Quorvane Studios");
  presence.about.icon = QIcon(mark);
  presence.launch();
  const QString name = presence.appName();
  // The application menu comes first in the bar, so index 0 holds the About item.
  QAction* about = findAction(presence.mainMenu()->actions()[0]->menu(), "About " + name);
  ASSERT_TRUE(about);
  about->trigger();
  QList<QWidget*> shown = visibleWindowsTitled("About " + name);
  ASSERT_EQ(shown.size(), 1);
  QWidget* panel = shown.first();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, kPatienceMs));
  // It blocks nothing: Ctrl+W and Ctrl+Q stay with the window that has the key.
  EXPECT_EQ(panel->windowModality(), Qt::NonModal);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  QStringList texts;
  bool icon = false;
  for (QLabel* label : panel->findChildren<QLabel*>()) {
    if (!label->isVisible()) continue;
    if (!label->text().isEmpty()) texts << label->text();
    icon |= !label->pixmap().isNull();
    // A label narrower than its size hint would cut its text, so each visible label must get at
    // least the width it asks for.
    EXPECT_GE(label->width(), label->sizeHint().width()) << "clipped: " << label->text().toStdString();
  }
  EXPECT_TRUE(icon) << "no icon";
  EXPECT_TRUE(texts.contains(name)) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("Version 1.4.2 (87)")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(presence.about.copyright)) << texts.join(" | ").toStdString();
  // Room for the whole title beside a title bar's buttons.
  EXPECT_GE(panel->width(), panel->fontMetrics().horizontalAdvance(panel->windowTitle()) + 100) << panel->width();

  // Asking again fronts the panel that is open.
  about->trigger();
  // Compares pointers, so a second panel fails the check, and so does a replacement for the first.
  EXPECT_EQ(visibleWindowsTitled("About " + name), QList<QWidget*>{panel});
  panel->close();
}

TEST(Presence, TheMainMenuCarriesTheApplicationEditWindowAndHelpMenus) {
  TempHome home;
  QString helpFor;
  AppPresence presence(freshSuite());
  // Connected before launch(), because launch() is what asks for the help menu. With no handler
  // the bar has no Help menu, as the keyboard test below shows with its shorter list of titles.
  QObject::connect(&presence, &AppPresence::helpMenuWanted, &presence, [&](const QString& name) {
    helpFor = name;
    auto* help = new QMenu(QStringLiteral("Help"));
    help->addAction(name + " Website");
    presence.addHelpMenu(help);
  });
  presence.launch();
  QMenuBar* bar = presence.mainMenu();
  ASSERT_TRUE(bar);
  QStringList titles;
  for (QAction* a : bar->actions()) titles << a->text();
  const QString name = presence.appName();
  // Each with its own Alt+letter.
  EXPECT_EQ(titles, QStringList({"&" + name, "&Edit", "&Window", "&Help"}));
  EXPECT_EQ(helpFor, name);
  ASSERT_TRUE(presence.helpMenu());
  EXPECT_TRUE(findAction(presence.helpMenu(), name + " Website"));

  QMenu* app = bar->actions()[0]->menu();
  QStringList items;
  for (QAction* a : app->actions())
    if (!a->isSeparator()) items << a->text();
  EXPECT_EQ(items, QStringList({"About " + name, QString::fromUtf8("Settings\u2026"), "Show In", "Hide " + name,
                                "Quit " + name}));
  EXPECT_EQ(findAction(app, "Quit " + name)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  QAction* close = findAction(presence.windowMenu(), "Close");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
  // The property tells this action apart as the one that performs a window close, so its mark is
  // checked beside its shortcut.
  EXPECT_TRUE(close->property(KXWindowCommands::kPerformCloseProperty).toBool());

  // "Show In" marks the choice each time it opens, also after a change made elsewhere.
  QMenu* showIn = presence.showInMenu();
  ASSERT_TRUE(showIn);
  QAction* tray = findAction(showIn, "Tray");
  QAction* taskbar = findAction(showIn, "Taskbar only");
  ASSERT_TRUE(tray && taskbar);
  presence.set(PresenceChoice::dockOnly);
  // Sets the wrong mark on purpose. Emitting aboutToShow then has to correct it from the stored
  // choice, without a menu being opened on screen.
  tray->setChecked(true);
  emit showIn->aboutToShow();
  EXPECT_FALSE(tray->isChecked());
  EXPECT_TRUE(taskbar->isChecked());
  tray->trigger();
  EXPECT_EQ(presence.choice(), PresenceChoice::menuBar);

  // Hide sends the titled windows to the taskbar; Copy reaches the focused field.
  QWidget titled;
  titled.show();
  QApplication::processEvents();
  findAction(app, "Hide " + name)->trigger();
  EXPECT_TRUE(titled.isMinimized());
  QLineEdit field("copied text");
  field.show();
  field.activateWindow();
  field.setFocus();
  field.selectAll();
  QApplication::processEvents();
  // Copy and Paste go to whatever has the focus, so without this the checks below could act on
  // another widget.
  ASSERT_EQ(QApplication::focusWidget(), &field);
  QMenu* editMenu = bar->actions()[1]->menu();
  findAction(editMenu, "Copy")->trigger();
  // Drops the selection and moves to the end, so Paste adds to the text. With the selection kept
  // it would replace the text by itself, and a Paste that did nothing would look the same.
  field.deselect();
  field.setCursorPosition(field.text().size());
  findAction(editMenu, "Paste")->trigger();
  EXPECT_EQ(field.text(), "copied textcopied text");
}

TEST(Presence, TheKeyboardOpensTheMainMenuByAltLetterAndF10) {
  TempHome home;
  AppPresence presence(freshSuite());
  presence.launch();
  QMainWindow window;
  presence.attach(&window);
  QMenuBar* bar = presence.mainMenu();
  ASSERT_TRUE(bar);
  // A menu added later gets a letter of its own, not one taken.
  auto* view = new QMenu("View", bar);
  view->addAction("Today");
  // Index 2 is the Window menu at this point, so View goes in just before it.
  bar->insertMenu(bar->actions().value(2), view);
  QStringList titles;
  for (QAction* a : bar->actions()) titles << a->text();
  // Skips the first title, which holds the application's name.
  EXPECT_EQ(titles.mid(1), QStringList({"&Edit", "&View", "&Window"}));
  auto* other = new QMenu("Extras", bar);  // E is taken: the next free letter
  bar->addMenu(other);
  EXPECT_EQ(other->title(), "E&xtras");

  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kPatienceMs));
  struct Case {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QMenu* opens;
  };
  // F10 opens the first menu in the bar, the others open by their letter. View is in the list to
  // prove that a menu added after launch() answers too.
  const Case cases[] = {
      {"Alt+E", Qt::Key_E, Qt::AltModifier, bar->actions()[1]->menu()},
      {"Alt+V", Qt::Key_V, Qt::AltModifier, view},
      {"Alt+W", Qt::Key_W, Qt::AltModifier, presence.windowMenu()},
      {"F10", Qt::Key_F10, Qt::NoModifier, bar->actions()[0]->menu()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.opens);
    // The key goes to the window and not to the menu bar, as it would when a person types with the
    // window in front.
    QTest::keyClick(&window, c.key, c.modifiers);
    EXPECT_TRUE(spinUntil([&] { return c.opens->isVisible(); })) << "the menu did not open";
    // Escape closes the menu, a second one leaves the menu bar.
    QTest::keyClick(c.opens, Qt::Key_Escape);
    QTest::keyClick(bar, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !c.opens->isVisible(); }));
  }
}

TEST(Picker, ArrowsStepTheChoiceAndThePickerFollowsChangesElsewhere) {
  TempHome home;
  AppPresence presence(freshSuite());
  AppPresencePicker::Colors colors{QColor("#c9a227"), QColor(0, 0, 0, 15), std::nullopt, QColor(0, 0, 0, 190),
                                   Qt::black};
  AppPresencePicker picker(presence, "Show in", colors, true);
  picker.resize(picker.sizeHint());
  picker.show();
  EXPECT_TRUE(picker.selected(0));
  // Left from the first segment wraps round to the last, and Right from the last wraps to the
  // first. The third press is a plain step to the right.
  QTest::keyClick(&picker, Qt::Key_Left);
  EXPECT_EQ(presence.choice(), PresenceChoice::dockOnly);
  QTest::keyClick(&picker, Qt::Key_Right);
  EXPECT_EQ(presence.choice(), PresenceChoice::menuBar);
  QTest::keyClick(&picker, Qt::Key_Right);
  EXPECT_EQ(presence.choice(), PresenceChoice::dockOnly);
  // Space and Return take the other choice, as they press every other control.
  EXPECT_TRUE(picker.focusPolicy() & Qt::TabFocus);
  QTest::keyClick(&picker, Qt::Key_Space);
  EXPECT_EQ(presence.choice(), PresenceChoice::menuBar);
  QTest::keyClick(&picker, Qt::Key_Return);
  EXPECT_EQ(presence.choice(), PresenceChoice::dockOnly);

  // Clicking the selected segment changes nothing; the other one picks it.
  QSignalSpy changed(&presence, &AppPresence::appPresenceChanged);
  QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(1).center());
  EXPECT_EQ(changed.count(), 0);
  QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(0).center());
  EXPECT_EQ(presence.choice(), PresenceChoice::menuBar);
  EXPECT_TRUE(picker.caption().endsWith(
      " lives in the tray. It shows in the taskbar and Alt+Tab while one of its windows is open."));
  // With no tray host the tray choice stays selected but acts, and is explained, as taskbar only.
  presence.setTrayHostPresent(false);
  // The user's choice and its effect part here: the tray segment stays selected while the
  // effective choice is the taskbar. A tray host that comes back can thus restore the old
  // behaviour with nothing stored anew.
  EXPECT_TRUE(picker.selected(0));
  EXPECT_EQ(presence.effectiveChoice(), PresenceChoice::dockOnly);
  EXPECT_EQ(picker.caption(),
            presence.appName() + " stays in the taskbar and Alt+Tab all the time, with no tray item.");
  // One signal came from the click and one from losing the tray host, since that changes the
  // effective choice.
  EXPECT_EQ(changed.count(), 2);
  presence.setTrayHostPresent(true);
  EXPECT_TRUE(picker.caption().endsWith(
      " lives in the tray. It shows in the taskbar and Alt+Tab while one of its windows is open."));
  presence.set(PresenceChoice::dockOnly);
  EXPECT_TRUE(picker.selected(1));
  EXPECT_EQ(picker.caption(),
            presence.appName() + " stays in the taskbar and Alt+Tab all the time, with no tray item.");
  // Where the window manager never minimises (i3), a closed window leaves the screen: the caption
  // says what brings it back instead.
  {
    // The caption is worked out again inside this scope, where the hook says that windows are not
    // minimised.
    platform::ScopedOverride noMinimise(platform::WindowManager::minimizesHook(), false);
    EXPECT_EQ(picker.caption(), presence.appName() + " keeps running all the time, with no tray item. Starting " +
                                    presence.appName() + " again brings its window back.");
  }

  // Without the caption the picker is shorter by the caption and its spacing.
  AppPresencePicker bare(presence, "Show in", colors, false);
  // Both pickers are measured at the same width, 300, because the caption's height depends on how
  // it wraps.
  EXPECT_LT(bare.heightForWidth(300), picker.heightForWidth(300) - 8);
  // At its smallest both titles still fit.
  EXPECT_GE(picker.minimumSizeHint().width(), QFontMetrics(picker.font()).horizontalAdvance("Taskbar only"));
}

TEST(Picker, AScreenReaderSeesOneNamedElementWithTheSelectedSegmentMarked) {
  TempHome home;
  AppPresence presence(freshSuite());
  AppPresencePicker picker(presence, "Show in", {Qt::darkYellow, Qt::lightGray, Qt::black, Qt::gray, Qt::black}, true);
  // The height is asked for at the width used, so the wrapped caption gets its full room.
  picker.resize(300, picker.heightForWidth(300));
  picker.show();
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&picker);
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->text(QAccessible::Name), "Show in");
  ASSERT_EQ(iface->childCount(), 2);
  QAccessibleInterface* tray = iface->child(0);
  QAccessibleInterface* taskbar = iface->child(1);
  EXPECT_EQ(tray->text(QAccessible::Name), "Tray");
  EXPECT_EQ(taskbar->text(QAccessible::Name), "Taskbar only");
  EXPECT_TRUE(tray->state().selected);
  EXPECT_FALSE(taskbar->state().selected);
  // A reader walks the tree both ways, so each segment has to lead back to the picker as well as
  // being listed under it.
  EXPECT_EQ(tray->parent(), iface);
  auto* press = taskbar->actionInterface();
  ASSERT_TRUE(press);
  // Presses through the accessibility interface, as a reader would, with no mouse or key event.
  // The interfaces fetched earlier must then report the new state.
  press->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presence.choice(), PresenceChoice::dockOnly);
  EXPECT_TRUE(taskbar->state().selected);
  EXPECT_FALSE(tray->state().selected);
}

// From the keyboard the picker is a group of radio buttons: Tab and Shift+Tab come into it on the
// chosen segment, never on the group, and an arrow takes the choice and the focus to the other.
TEST(Picker, TheKeyboardEntersOnTheChosenSegmentAndAnArrowTakesTheFocusWithTheChoice) {
  TempHome home;
  AppPresence presence(freshSuite());
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QPushButton("Before");
  auto* picker =
      new AppPresencePicker(presence, "Show in", {Qt::darkYellow, Qt::lightGray, Qt::black, Qt::gray, Qt::black}, true);
  auto* after = new QPushButton("After");
  for (QWidget* w : {static_cast<QWidget*>(before), static_cast<QWidget*>(picker), static_cast<QWidget*>(after)})
    column->addWidget(w);
  window.show();
  window.activateWindow();
  // Keyboard focus needs an active window, so the steps wait for it before the first key.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kPatienceMs));
  before->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(before->hasFocus());

  struct Step {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString focus;  // the name a reader hears as the focus lands
    PresenceChoice choice;
  };
  // The steps form one chain: each starts from the focus and the choice the step before left.
  // Coming back with Shift+Tab lands on "Taskbar only" because Right chose it two steps earlier.
  const std::vector<Step> steps{
      {"Tab into it", Qt::Key_Tab, Qt::NoModifier, "Tray", PresenceChoice::menuBar},
      {"Right", Qt::Key_Right, Qt::NoModifier, "Taskbar only", PresenceChoice::dockOnly},
      {"Tab out", Qt::Key_Tab, Qt::NoModifier, "After", PresenceChoice::dockOnly},
      {"Shift+Tab back into it", Qt::Key_Backtab, Qt::ShiftModifier, "Taskbar only", PresenceChoice::dockOnly},
      {"Left", Qt::Key_Left, Qt::NoModifier, "Tray", PresenceChoice::menuBar},
      {"Shift+Tab out", Qt::Key_Backtab, Qt::ShiftModifier, "Before", PresenceChoice::menuBar},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A new log for each step, so it holds only the moves this one key causes.
    FocusLog log;
    QTest::keyClick(QApplication::focusWidget(), step.key, step.modifiers);
    QStringList moves;
    for (const FocusLog::Move& m : log.moves) moves << m.name;
    // Joins every move, not just the last. A stop on the group on the way in would give "Show in >
    // Tray" instead of "Tray" and fail.
    EXPECT_EQ(moves.join(" > ").toStdString(), step.focus.toStdString()) << "the focus went elsewhere on the way";
    EXPECT_EQ(presence.choice(), step.choice);
    QAccessibleInterface* focused = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    ASSERT_TRUE(focused);
    // The two buttons outside the picker are checked by name alone, as the rest concerns radio
    // buttons.
    if (step.focus != "Before" && step.focus != "After") {
      EXPECT_EQ(focused->role(), QAccessible::RadioButton);
      EXPECT_TRUE(focused->state().checked);
      EXPECT_TRUE(focused->state().focused);
      EXPECT_EQ(focused->parent(), QAccessible::queryAccessibleInterface(picker));
    }
  }
}

TEST(Picker, TheSelectedLabelIsTheMoreReadableOfBlackAndWhite) {
  // Inverts the sRGB luminance formula, with its linear part for very dark values. Equal channels
  // make the colour weights add up to 1, so one channel value is enough. For 0.18 the upper branch
  // gives about 0.461.
  auto grey = [](double l) {
    // The channel value whose luminance is l.
    const double c = l <= 0.03928 / 12.92 ? l * 12.92 : std::pow(l, 1 / 2.4) * 1.055 - 0.055;
    return QColor::fromRgbF(float(c), float(c), float(c));
  };
  struct Case {
    const char* what;
    QColor accent;
    QColor expected;
  };
  // The two greys sit on either side of the turning point. Contrast with white is 1.05 / (L +
  // 0.05) and with black (L + 0.05) / 0.05, and they meet near L = 0.1791. At 0.179 white has
  // about 4.585 against 4.58, while at 0.18 black has 4.6 against about 4.565.
  const std::vector<Case> cases = {
      {"white", Qt::white, Qt::black},
      {"black", Qt::black, Qt::white},
      {"no colour at all", QColor(), Qt::white},
      {"grey of luminance 0.18", grey(0.18), Qt::black},
      {"grey of luminance 0.179", grey(0.179), Qt::white},
      {"an HSV yellow", QColor::fromHsv(50, 255, 255), Qt::black},
  };
  for (const Case& c : cases) EXPECT_EQ(PresenceContrast::labelOn(c.accent), c.expected) << c.what;
  // Full red, green and blue must add up to 1, which holds only if the channel weights do.
  EXPECT_NEAR(PresenceContrast::luminance(1, 1, 1), 1.0, 1e-9);
  // The caller's own label colour wins.
  TempHome home;
  AppPresence presence(freshSuite());
  // On a white accent the computed label would be black, so getting red back proves that the given
  // colour was used.
  AppPresencePicker picker(presence, "Show in", {Qt::white, Qt::gray, QColor(Qt::red), Qt::gray, Qt::black}, true);
  EXPECT_EQ(picker.selectedText(), QColor(Qt::red));
}

}  // namespace
