// Offscreen: the update menus and switches, the card, the toast and the experience layer; the
// idle and awake readings against fake desktop services on the private session bus.
#include <signal.h>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <thread>

#include "Fixture.h"
#include "platform/Idle.h"
#include "support/BadDisk.h"
#include "support/Spin.h"
#include "updater/KXUpdateCard.h"
#include "updater/KXUpdateExperience.h"
#include "updater/KXUpdateMenu.h"
#include "updater/KXUpdateToast.h"

using namespace KXUpdate;

namespace {
// One character, U+2026, not three dots: the titles are compared exactly, so an item spelled with
// "..." would not match.
const QString kEll = QString(QChar(0x2026));

// Flattens a menu into its item texts with "-" for a separator, so one list comparison checks the
// texts, their order and where the separators fall, including a doubled, leading or trailing one.
QStringList titles(const QMenu* m) {
  QStringList out;
  for (QAction* a : m->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return out;
}

// First item whose text matches exactly, or nullptr. Callers use the result at once without a
// check, so a wording changed in the menu has to be changed here too.
QAction* find(const QMenu* m, const QString& text) {
  for (QAction* a : m->actions())
    if (a->text() == text) return a;
  return nullptr;
}

const QPointingDevice* touchScreen() {
  // Made on first use and kept until the process ends, because mouse events hold a plain pointer
  // to their device and finger gestures throughout the file share this one.
  static const QPointingDevice* d =
      new QPointingDevice(QStringLiteral("test touch screen"), 4242, QInputDevice::DeviceType::TouchScreen,
                          QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 1, 0);
  return d;
}

// A press, moves and a release over a widget, from a finger or the mouse.
void gesture(QWidget* w, QPoint from, QList<QPoint> path, bool finger) {
  // Both kinds of gesture are sent as mouse events with the left button; the device they carry is
  // the one thing that tells a finger from the mouse.
  const QPointingDevice* dev = finger ? touchScreen() : QPointingDevice::primaryPointingDevice();
  // Screen positions are where the finger is, whatever the window does under it.
  const QPoint base = w->mapToGlobal(QPoint(0, 0));
  // Points are given in the widget's own coordinates. The global position adds the base taken
  // before the press, so moves from x = 20 to x = 90 read as 70 to the right on the screen even if
  // a swipe has shifted the window in between.
  auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(local), QPointF(local), QPointF(base + local), Qt::LeftButton, buttons, Qt::NoModifier,
                  dev);
    QApplication::sendEvent(w, &e);
  };
  // Through the application, as a real event, so the finger watch sees it first.
  send(QEvent::MouseButtonPress, from, Qt::LeftButton);
  for (const QPoint& p : path) send(QEvent::MouseMove, p, Qt::LeftButton);
  // With an empty path the release lands on the press point, which makes a tap or click; otherwise
  // it lands on the last point of the path. A release carries the buttons still down afterwards,
  // hence NoButton.
  send(QEvent::MouseButtonRelease, path.isEmpty() ? from : path.last(), Qt::NoButton);
}

// The desktop as the experience layer sees it: the readers set in SetUpTestSuite return these two
// at each call, so a test changes the answer just by assigning. SetUp puts them back to "not held"
// and "no idle reading".
bool held = false;
std::optional<qint64> idle;
}  // namespace

// Fixture for tests that touch the process-wide card, toast and hooks. Each test starts with the
// adopted hooks in place, nothing on screen, no version recorded as shown and neutral desktop
// readings, so the tests do not depend on their order.
class UiTest : public EngineTest {
 public:
  // The experience layer is adopted once in a process; the hooks it set are put back before
  // each test, since every test ends with the engine's hooks emptied.
  static void SetUpTestSuite() {
    // GoogleTest runs this again on each round of a repeated run, while the adoption and the copy
    // of the hooks must happen just once in the process.
    static bool once = false;
    if (once) return;
    once = true;
    // Set before adopt() so that there is an earlier hook to keep:
    // AdoptingTwiceChangesNothingAndEarlierHooksStillRun checks that it is still called.
    engine().hooks.onPendingUpdate = [](const QString& v) { earlierHook << v; };
    KXUpdateExperience::adopt(
        QString("Tidewick"), std::nullopt, [] { return QColor(0xD9, 0xB2, 0x6A); }, nullptr, true);
    KXUpdateExperience::idleReader = [] { return idle; };
    KXUpdateExperience::heldReader = [] { return held; };
    KXMenuController::shared();  // joins the status hook, as the application's menus make it do
    // Copied only after adopt() and the menu controller have put their hooks in, since this copy
    // is what SetUp restores. The values fill the fields of Hooks by position, so their order here
    // must follow the order declared there.
    adopted() = {engine().hooks.onStatus, engine().hooks.onPendingUpdate, engine().hooks.onNewerBuildInstalled,
                 engine().hooks.onJustUpdated, engine().hooks.shouldDeferInstall};
  }
  void SetUp() override {
    EngineTest::SetUp();
    const Hooks& h = adopted();
    engine().hooks.onStatus = h.status;
    engine().hooks.onPendingUpdate = h.pending;
    engine().hooks.onNewerBuildInstalled = h.newer;
    engine().hooks.onJustUpdated = h.just;
    engine().hooks.shouldDeferInstall = h.defer;
    idle.reset();
    held = false;
    // presentCard records the version it shows under this key and refuses that version the next
    // time. Many tests present "2.5", so a value left by one would keep the card from showing in
    // the next.
    platform::Defaults::standard().remove(Prefs::cardShownVersion.key());
    KXUpdateExperience::dismissCard();
    KXUpdateToastPanel::dismiss();
    // Clears the note of the last press, so that a finger gesture in an earlier test does not
    // colour how this one's input is read.
    KXUpdateFinger::notePress(false);
  }
  // The card and the toast are closed before the base class tears the engine down, the reverse of
  // SetUp, where the base class comes first.
  void TearDown() override {
    KXUpdateExperience::dismissCard();
    KXUpdateToastPanel::dismiss();
    EngineTest::TearDown();
  }
  // Puts the engine into the state of having a staged build by writing its fields under the lock,
  // without a download and without calling any hook. The staged path does not exist; these tests
  // only need it to be set. All five fields are overwritten, so a second call with defaults also
  // clears the critical flag and the notes of the first.
  void pend(const QString& version, bool critical = false, std::optional<QUrl> notesURL = std::nullopt,
            std::optional<QString> notes = std::nullopt) {
    QMutexLocker lock(&engine().stateLock);
    engine().state.pendingStaged = QStringLiteral("/nowhere/Tidewick.app");
    engine().state.pendingVersion = version;
    engine().state.pendingMetaCritical = critical;
    engine().state.pendingMetaNotesURL = notesURL;
    engine().state.pendingMetaNotes = notes;
  }
  // The versions received by the hook that was set before adoption, in order of arrival. It lasts
  // across tests, so a test that checks it clears it first.
  static QStringList earlierHook;

 private:
  // The four string hooks come first and the bool one last; SetUpTestSuite initialises them by
  // position, and swapping two string hooks would still compile.
  struct Hooks {
    std::function<void(const QString&)> status, pending, newer, just;
    std::function<bool()> defer;
  };
  // GoogleTest builds a new fixture object for each test, so the copy lives in a function static
  // to outlast them.
  static Hooks& adopted() {
    static Hooks h;
    return h;
  }
};
QStringList UiTest::earlierHook;

TEST_F(UiTest, TheHelpMenuHoldsWhatItIsGivenWithoutDoubleSeparators) {
  struct Case {
    std::optional<QString> website, support, notes;
    QStringList want;
  };
  // The cases are a website alone, nothing at all, and all three addresses. With nothing given the
  // Help item goes as well, and the menu starts straight with the check item, without a separator
  // left at the top.
  const std::vector<Case> cases = {
      {"https://tidewick.app",
       std::nullopt,
       std::nullopt,
       {"Tidewick Help", "-", "Tidewick Website", "-", "Check for Updates" + kEll, "Updates: automatic"}},
      {std::nullopt, std::nullopt, std::nullopt, {"Check for Updates" + kEll, "Updates: automatic"}},
      {"https://tidewick.app",
       "help@tidewick.app",
       "https://tidewick.app/notes",
       {"Tidewick Help", "What's New", "-", "Tidewick Website", "Contact Support" + kEll, "-",
        "Check for Updates" + kEll, "Updates: automatic"}},
  };
  for (const Case& c : cases) {
    // The menu comes back without a parent, so the test owns it and deletes it at the end of each
    // round.
    std::unique_ptr<QMenu> m(KXStandard::helpMenu("Tidewick", c.website, c.support, c.notes));
    EXPECT_EQ(m->title(), "Help");
    EXPECT_EQ(titles(m.get()), c.want);
  }
}

TEST_F(UiTest, TheStatusLineFollowsThePendingBuildAndTheReports) {
  std::unique_ptr<QMenu> m(KXStandard::helpMenu("Tidewick", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(KXMenuController::statusLine(), "Updates: automatic");
  // The lines rank by what matters most: the switch turned off here changes the line to manual,
  // yet the build made pending next takes over although the switch is still off.
  defaults().set(Prefs::autoCheck.key(), false);
  EXPECT_EQ(KXMenuController::statusLine(), "Updates: manual (auto-check off)");
  pend("2.5");
  EXPECT_EQ(KXMenuController::statusLine(), "Update v2.5 ready: choose Check for Updates to install");
  status("checked 3:07pm " + QString(QChar(0x00B7)) + " up to date");
  // The menu was built at the top of the test, before this report, so the text has to reach a menu
  // that already exists. It arrives through the event loop, hence the wait instead of a direct
  // check.
  ASSERT_TRUE(spinUntil([&] { return m->actions().last()->text().startsWith("Updates: on "); }));
  EXPECT_EQ(m->actions().last()->text(),
            "Updates: on " + QString(QChar(0x00B7)) + " checked 3:07pm " + QChar(0x00B7) + " up to date");
  EXPECT_FALSE(m->actions().last()->isEnabled());
}

// A build made without an update address, or without keys, never updates: its menus say so
// before anyone asks, offer no check and no automatic switches that would read on.
TEST_F(UiTest, ABuildWithoutUpdatesSaysSoInItsMenus) {
  // Each entry empties one part of the configuration, and any one of them being empty is enough to
  // turn updates off.
  const std::pair<const char*, std::function<void()>> builds[] = {
      {"no app key", [] { engine().config.appKey.clear(); }},
      {"no update keys", [] { engine().config.pinnedKeys.clear(); }},
      {"no feed address", [] { engine().config.feedBase.clear(); }},
  };
  const Config configured = engine().config;
  for (const auto& [label, make] : builds) {
    // Starts each round from the full configuration, so that exactly one part is missing and a
    // failure points to the entry named by its label.
    engine().config = configured;
    make();
    EXPECT_EQ(KXMenuController::statusLine(), "Updates: off in this build") << label;
    std::unique_ptr<QMenu> help(KXStandard::helpMenu("Tidewick", "https://tidewick.app", std::nullopt, std::nullopt));
    EXPECT_EQ(titles(help.get()),
              (QStringList{"Tidewick Help", "-", "Tidewick Website", "-", "Updates: off in this build"}))
        << label;
    EXPECT_FALSE(help->actions().last()->isEnabled()) << label;
    // With updates off, ensureMenuIn must leave an application menu as it found it, although this
    // one has an About item below which the update items would otherwise go.
    QMenu app;
    app.addAction("About Tidewick");
    app.addAction("Quit");
    KXUpdateExperience::ensureMenuIn(&app);
    EXPECT_EQ(titles(&app), (QStringList{"About Tidewick", "Quit"})) << label;
  }
}

TEST_F(UiTest, TheSwitchesShowTheirKeysAndWriteTheOpposite) {
  std::unique_ptr<QAction> item(KXStandard::updateSubmenu("Tidewick", nullptr));
  QMenu* m = item->menu();
  EXPECT_EQ(item->text(), "Software Update");
  EXPECT_EQ(titles(m), (QStringList{"Automatically keep Tidewick up to date", "-", "Automatically check for updates",
                                    "Automatically download updates", "Automatically install updates",
                                    "Install updates silently, even while I'm using Tidewick"}));
  // Lined up with the menu's positions: index 1 is the separator, skipped below, and its false
  // only fills the place. The first item is on while the last, silent one is off, so silent
  // updates do not count towards "keep up to date".
  const QList<bool> fresh = {true, false, true, true, true, false};
  for (qsizetype i = 0; i < m->actions().size(); ++i) {
    if (m->actions()[i]->isSeparator()) continue;
    EXPECT_EQ(m->actions()[i]->isChecked(), fresh[i]) << i;
  }
  // Nothing is stored yet and the default is on, so the first trigger must store an explicit
  // false. The silent switch, off by default, goes the other way and stores true.
  find(m, "Automatically check for updates")->trigger();
  EXPECT_EQ(defaults().boolIfBool(Prefs::autoCheck.key()), false);
  find(m, "Install updates silently, even while I'm using Tidewick")->trigger();
  EXPECT_EQ(defaults().boolIfBool(Prefs::silentWhenActive.key()), true);
  // The menu reads the keys again when it opens; another menu is left alone.
  KXMenuController::shared().menuNeedsUpdate(m);
  EXPECT_FALSE(find(m, "Automatically check for updates")->isChecked());
  EXPECT_FALSE(find(m, "Automatically keep Tidewick up to date")->isChecked());
  // The item carries the data value of an update switch and is checked, while the stored value for
  // checking is now false. Had the controller gone by the item's data alone it would have
  // unchecked it; staying checked shows that it looks at which menu is opening.
  QMenu other("Other");
  QAction* a = other.addAction("x");
  a->setData("updToggleCheck");
  a->setCheckable(true);
  a->setChecked(true);
  KXMenuController::shared().menuNeedsUpdate(&other);
  EXPECT_TRUE(a->isChecked());
  find(m, "Automatically keep Tidewick up to date")->trigger();
  // Turning the first switch on has to write all three keys, not just the one that was off.
  // Download and install had no stored value until now, so stored() tells a written true from a
  // default one.
  for (const auto* s : {&Prefs::autoCheck, &Prefs::autoDownload, &Prefs::autoInstall})
    EXPECT_EQ(s->stored(), true) << s->key().toStdString();
}

// The boxes form a chain: with checking off there is nothing to download, install or do silently,
// so the three below it are disabled. The test sets a box and then calls the handler itself
// instead of simulating a click.
TEST_F(UiTest, TheControlsEnableOnlyWhatTheirParentsAllow) {
  KXUpdateControls c("Tidewick");
  EXPECT_TRUE(c.download->isEnabled());
  c.check->setChecked(false);
  c.anyToggled();
  EXPECT_FALSE(c.download->isEnabled());
  EXPECT_FALSE(c.install->isEnabled());
  EXPECT_FALSE(c.silent->isEnabled());
  EXPECT_EQ(c.status->text(), "v2.4.1 (318)");
  // The master switch turns the parents back on, which is seen at the far end of the chain: the
  // silent box can be used again.
  c.master->setChecked(true);
  c.masterToggled();
  EXPECT_TRUE(c.silent->isEnabled());
}

// A box changed where the settings folder is on a full or a read-only disk: the controls say the
// change was not saved and why, and the boxes show what is in effect for this run. Runs as a child
// with a mount namespace of its own (see BadDisk.h).
TEST(UiUnsaved, TheControlsSayAChangeWasNotSaved) {
  for (const char* mode : {"full", "read-only"}) {
    SCOPED_TRACE(mode);
    const auto [code, output] = baddisk::runChild("UiTest.DISABLED_ControlsOnABadDisk", mode, QString());
    EXPECT_EQ(code, 0) << output.toStdString();
    // An exit code of 0 is not proof enough, because a child that skipped its test or matched none
    // by the name would also exit with 0. The output has to say that one test passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

// Run only as the child of the test above.
TEST_F(UiTest, DISABLED_ControlsOnABadDisk) {
  const QString mode = qEnvironmentVariable(baddisk::kModeVariable);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of UiUnsaved.TheControlsSayAChangeWasNotSaved";
  // Stored while the disk still works, so that there is a settings file to move and a known value
  // of true in it. The order matters: write, move the file onto the small disk, reload it from
  // there, and only then spoil the folder.
  ASSERT_TRUE(defaults().set(Prefs::autoCheck.key(), true));
  const QString file = defaults().filePath();
  const QString folder = QFileInfo(file).path();
  ASSERT_EQ(baddisk::moveOntoSmall(file), "");
  defaults().reload();
  ASSERT_EQ(baddisk::spoil(folder, mode), "");

  KXUpdateControls c("Tidewick");
  EXPECT_TRUE(c.unsaved->isHidden());
  c.check->setChecked(false);
  c.anyToggled();
  const QString why = mode == "full" ? "the disk is full" : "the settings folder is read-only";
  EXPECT_FALSE(c.unsaved->isHidden());
  EXPECT_EQ(c.unsaved->text(), "Could not save this setting: " + why);
  EXPECT_FALSE(c.check->isChecked()) << "the box shows what is in effect";
  // A second change that cannot be saved either: the message stays, and the boxes still follow the
  // new value in effect for this run.
  c.master->setChecked(true);
  c.masterToggled();
  EXPECT_EQ(c.unsaved->text(), "Could not save this setting: " + why);
  EXPECT_TRUE(c.check->isChecked());
  if (mode == "full") {
    // Removing the filler gives the disk room again, and the next change that saves must take the
    // message away. There is no such step for the read-only folder, so that mode ends here.
    ASSERT_TRUE(QFile::remove(folder + "/filler"));
    c.check->setChecked(false);
    c.anyToggled();
    EXPECT_TRUE(c.unsaved->isHidden());
  }
}

TEST(Legible, WhiteTextReadsOnAnyAccent) {
  // The fills run from white, on which white text would vanish, to a blue that needs no change.
  // legible() has to bring each one up to the required contrast.
  for (const QColor fill :
       {QColor(Qt::white), QColor(0xD9, 0xB2, 0x6A), QColor(Qt::yellow), QColor(0x33, 0x66, 0xCC)}) {
    const QColor c = KXUpdatePrimaryButton::legible(fill);
    EXPECT_GE(KXUpdatePrimaryButton::contrastOfWhiteOn(c), 4.6) << fill.name().toStdString();
  }
  // A fill that already carries white text must come back exactly as given, so an accent is
  // altered only when it has to be.
  EXPECT_EQ(KXUpdatePrimaryButton::legible(Qt::black), QColor(Qt::black));
  const QColor blue(0x33, 0x66, 0xCC);
  EXPECT_EQ(KXUpdatePrimaryButton::legible(blue), blue) << "already legible: unchanged";
}

TEST_F(UiTest, TheCardShowsOncePerVersionUnlessCritical) {
  pend("2.5");
  KXUpdateExperience::presentCard("2.5", false, false);
  ASSERT_TRUE(KXUpdateExperience::cardWindow());
  // The version is recorded when the card is shown, not when it is closed, so a card that is never
  // answered also counts as shown.
  EXPECT_EQ(platform::Defaults::standard().stringValue(Prefs::cardShownVersion.key()), "2.5");
  // While it is up, nothing else shows or records.
  KXUpdateExperience::presentCard("2.6", false, false);
  EXPECT_EQ(platform::Defaults::standard().stringValue(Prefs::cardShownVersion.key()), "2.5");
  KXUpdateExperience::presentCard("9.9.9", true, false);
  KXUpdateExperience::dismissCard();
  EXPECT_FALSE(KXUpdateExperience::cardWindow());
  KXUpdateExperience::presentCard("2.5", false, false);
  EXPECT_FALSE(KXUpdateExperience::cardWindow()) << "shown once for this version";
  // The pending build still says 2.5 here. Whether a version was shown before is judged by the
  // version passed in, while the engine's state only has to hold some pending build.
  KXUpdateExperience::presentCard("2.6", false, false);
  EXPECT_TRUE(KXUpdateExperience::cardWindow());
  KXUpdateExperience::dismissCard();
  pend("2.6", true);
  KXUpdateExperience::presentCard("2.6", false, false);
  EXPECT_TRUE(KXUpdateExperience::cardWindow()) << "critical shows again";
  KXUpdateExperience::dismissCard();
  {
    QMutexLocker lock(&engine().stateLock);
    // Clearing the staged path alone is enough for "nothing pending", although the pending version
    // still reads 2.6. The lock is held as in pend(), and released before presentCard is called.
    engine().state.pendingStaged.reset();
  }
  KXUpdateExperience::presentCard("2.7", false, false);
  EXPECT_FALSE(KXUpdateExperience::cardWindow()) << "nothing pending";
  // A card that was refused must not be recorded, or 2.7 would be held back once it really is
  // pending.
  EXPECT_EQ(platform::Defaults::standard().stringValue(Prefs::cardShownVersion.key()), "2.6");
  KXUpdateExperience::presentCard("2.7", false, true);
  EXPECT_TRUE(KXUpdateExperience::cardWindow()) << "relaunch-only needs nothing pending";
}

TEST_F(UiTest, TheCardsLayoutButtonsAndEscape) {
  pend("2.5", true, QUrl("https://tidewick.example/pending-notes"),
       QString(600, u'n').replace(QRegularExpression("(.{9})"), "\\1 "));
  KXUpdateExperience::presentCard("2.5", false, false);
  KXUpdateCardPanel* card = KXUpdateExperience::cardWindow();
  ASSERT_TRUE(card);
  auto* view = card->findChild<KXUpdateCardView*>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->width(), 380);
  EXPECT_FALSE(view->laterButton()) << "critical: no Later";
  EXPECT_TRUE(view->updateButton()->isDefault());
  EXPECT_EQ(view->link()->toString(), "https://tidewick.example/pending-notes");
  EXPECT_GT(view->notesLabel()->height(), 3 * view->notesLabel()->fontMetrics().height())
      << "long notes wrap and grow the card";
  EXPECT_GE(view->silentRow()->height(), 44);
  // Escape dismisses even without Later.
  card->reject();
  EXPECT_FALSE(KXUpdateExperience::cardWindow());

  pend("2.6");
  KXUpdateExperience::presentCard("2.6", false, false);
  // Fetched anew, because the earlier view belonged to the card that Escape dismissed. pend("2.6")
  // has also cleared the critical flag and the notes, so Later is back and the standard sentence
  // stands in for the notes.
  view = KXUpdateExperience::cardWindow()->findChild<KXUpdateCardView*>();
  ASSERT_TRUE(view->laterButton());
  EXPECT_FALSE(view->link()) << "no notes address, no fallback";
  EXPECT_EQ(view->notesLabel()->text(), "Downloaded and verified in the background. One quick relaunch finishes it.");
  view->laterButton()->click();
  EXPECT_FALSE(KXUpdateExperience::cardWindow());
}

// The card's icon is drawn at the scale of where it lands: at 2x every point of a fine icon
// shows its own detail, none is a 1x pixel blown up to a 2 x 2 block.
TEST_F(UiTest, TheCardsIconIsDrawnAtTheDevicesScale) {
  // A checkerboard of single pixels, the finest detail there is. The icon is 128 pixels wide and
  // shown at 64 points, so at 2x each of its pixels has exactly one device pixel to land on.
  QImage fine(128, 128, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < fine.height(); ++y)
    for (int x = 0; x < fine.width(); ++x) fine.setPixelColor(x, y, (x + y) % 2 ? Qt::black : Qt::white);
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(fine));
  pend("2.5");
  KXUpdateCardView card(QStringLiteral("Tidewick"), QStringLiteral("2.5"), [] { return QColor(Qt::darkBlue); }, icon,
                        {}, {});
  // The card is laid out and can be rendered as if shown, without a window appearing on the
  // screen.
  card.setAttribute(Qt::WA_DontShowOnScreen);
  card.show();
  QApplication::processEvents();
  auto* view = card.findChild<QWidget*>(QStringLiteral("appIcon"));
  ASSERT_TRUE(view);
  ASSERT_EQ(view->size(), QSize(64, 64));
  QImage shot(card.size() * 2, QImage::Format_ARGB32_Premultiplied);
  shot.setDevicePixelRatio(2);
  shot.fill(Qt::transparent);
  card.render(&shot);
  // mapTo gives points, while the image is read in device pixels, two to a point.
  const QPoint at = view->mapTo(&card, QPoint(0, 0)) * 2;
  int blocks = 0, detailed = 0;
  for (int y = 0; y < 128; y += 2)
    for (int x = 0; x < 128; x += 2, ++blocks) {
      // Each block is one point at 2x. Its top left pixel is compared with the ones to the right
      // and below: an icon drawn at 1x and enlarged gives equal pixels and counts 0, the
      // checkerboard gives different ones. Of 64 x 64 = 4096 blocks more than 3686 must show
      // detail.
      const QRgb a = shot.pixel(at.x() + x, at.y() + y);
      detailed += a != shot.pixel(at.x() + x + 1, at.y() + y) || a != shot.pixel(at.x() + x, at.y() + y + 1);
    }
  EXPECT_GT(detailed, blocks * 9 / 10) << detailed << " of " << blocks << " 2 x 2 blocks show detail";
}

// The feed's notes and version are shown as the text they are: markup neither restyles the card
// and the toast nor loads a local file into them.
TEST_F(UiTest, TheFeedsNotesAndVersionAreShownAsPlainText) {
  QTemporaryDir dir;
  // Large enough to give itself away: if a label took the markup as rich text and loaded this
  // image, it would become at least 300 high.
  QImage big(300, 300, QImage::Format_RGB32);
  big.fill(Qt::red);
  ASSERT_TRUE(big.save(dir.filePath("big.png")));
  const QString image = "<img src='file://" + dir.filePath("big.png") + "'>";
  const QString notes = "<h1 style='color:red'>Big</h1>" + image;
  const QString version = "2.5" + image;
  pend(version, false, std::nullopt, notes);
  KXUpdateExperience::presentCard(version, false, false);
  ASSERT_TRUE(KXUpdateExperience::cardWindow());
  auto* view = KXUpdateExperience::cardWindow()->findChild<KXUpdateCardView*>();
  ASSERT_TRUE(view);
  // text() returns the string a label was given whether or not it is rendered as markup, so this
  // only shows that nothing was stripped or escaped. The heights checked below tell how it is
  // drawn.
  EXPECT_EQ(view->notesLabel()->text(), notes);
  const int line = view->notesLabel()->fontMetrics().height();
  EXPECT_LT(view->notesLabel()->height(), 5 * line)
      << "the notes read as a few lines of text, not a heading and an image";
  QLabel* title = nullptr;
  for (QLabel* l : view->findChildren<QLabel*>())
    if (l->text().startsWith("Tidewick 2.5")) title = l;
  ASSERT_TRUE(title);
  // Lower than the image: the title's text, with the image's path in it, wraps to more lines the
  // longer the temporary folder's path is.
  EXPECT_LT(title->height(), big.height()) << "the title holds no image";
  KXUpdateExperience::dismissCard();

  KXUpdateToastPanel::show("Tidewick", version, std::nullopt);
  ASSERT_TRUE(spinUntil([] { return KXUpdateToastPanel::panel() != nullptr; }));
  QLabel* toastTitle = KXUpdateToastPanel::panel()->findChildren<QLabel*>().last();
  EXPECT_EQ(toastTitle->text(), "Tidewick updated to " + version);
  EXPECT_LT(toastTitle->sizeHint().height(), 2 * toastTitle->fontMetrics().height())
      << "the toast's title is one line of text";
}

TEST_F(UiTest, AFingerTapOnTheBoxRowTogglesAMouseClickDoesNot) {
  pend("2.5");
  KXUpdateExperience::presentCard("2.5", false, false);
  auto* view = KXUpdateExperience::cardWindow()->findChild<KXUpdateCardView*>();
  QWidget* row = view->silentRow();
  // Four from the left edge and halfway down. The events are sent straight to the row, so it is
  // the row's own handling that is tested, not that of the box or the label.
  const QPoint empty(4, row->height() / 2);
  gesture(row, empty, {}, false);
  EXPECT_FALSE(view->silentBox()->isChecked());
  EXPECT_FALSE(defaults().contains(Prefs::silentWhenActive.key())) << "nothing stored for a first value";
  gesture(row, empty, {}, true);
  EXPECT_TRUE(view->silentBox()->isChecked());
  EXPECT_EQ(defaults().boolIfBool(Prefs::silentWhenActive.key()), true);
  // A second tap stores an explicit false; the key is not removed. The mouse click on the label at
  // the end of the test then has to turn it back to true.
  gesture(row, empty, {}, true);
  EXPECT_EQ(defaults().boolIfBool(Prefs::silentWhenActive.key()), false);

  // The sentence wraps inside the card instead of being cut, and is the box's label: a mouse
  // click on it toggles, and assistive technology reads it as the box's name.
  auto* label = row->findChild<QLabel*>();
  ASSERT_TRUE(label);
  EXPECT_EQ(view->silentBox()->accessibleName(), label->text());
  // The height the wrapped text needs at the label's actual width: a label any lower would cut off
  // the last line.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  EXPECT_LE(label->geometry().right(), row->width());
  gesture(label, QPoint(2, 2), {}, false);
  EXPECT_EQ(defaults().boolIfBool(Prefs::silentWhenActive.key()), true);
}

// The box has no text of its own (its sentence is a wrapping label beside it), and a style draws
// the focus ring around a box's text: with the focus, a ring goes round the box itself.
TEST_F(UiTest, TheBoxWithoutTextOfItsOwnShowsAFocusRing) {
  pend("2.5");
  KXUpdateExperience::presentCard("2.5", false, false);
  auto* view = KXUpdateExperience::cardWindow()->findChild<KXUpdateCardView*>();
  QWidget* row = view->silentRow();
  QCheckBox* box = view->silentBox();
  QWidget* window = view->window();
  window->activateWindow();
  // A widget has the keyboard focus only in the active window. Without waiting for this, setFocus
  // would merely be remembered and the second picture would show no ring.
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == window; }));
  // The first picture must be taken without the focus, or both would show the ring and no
  // difference would be found.
  box->clearFocus();
  const QImage without = row->grab().toImage();
  // Given as if by the Tab key, since a style may draw the ring only when the focus came from the
  // keyboard.
  box->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(box->hasFocus());
  const QImage with = row->grab().toImage();
  ASSERT_EQ(with.size(), without.size());
  // Only what lies around the box: its own indicator may change as it likes.
  const QRect around = box->geometry().adjusted(-5, -5, 5, 5), inside = box->geometry();
  const qreal dpr = with.devicePixelRatio();
  int changed = 0;
  for (int y = around.top(); y <= around.bottom(); ++y)
    for (int x = around.left(); x <= around.right(); ++x) {
      if (inside.contains(x, y)) continue;
      const QPoint at(int(x * dpr), int(y * dpr));
      if (with.valid(at) && with.pixel(at) != without.pixel(at)) ++changed;
    }
  // The bound is the box's perimeter: for a box of 16 x 16 at least 64 points around it must
  // change, so a stray line or a ring on one side only does not pass.
  EXPECT_GE(changed, 2 * (inside.width() + inside.height())) << "no ring around the box with the focus";
}

TEST_F(UiTest, TheCardIsASheetOnAFreeTitledWindowElseFreeStanding) {
  QMainWindow host;
  host.setWindowTitle("Tidewick");
  host.resize(600, 400);
  host.show();
  pend("2.5");
  KXUpdateExperience::presentCard("2.5", false, false);
  ASSERT_TRUE(KXUpdateExperience::cardWindow());
  EXPECT_EQ(KXUpdateExperience::cardHost(), &host);
  EXPECT_EQ(KXUpdateExperience::cardWindow()->windowModality(), Qt::WindowModal);
  KXUpdateExperience::dismissCard();

  // Gives the only titled window a window-modal dialog, so it is no longer free and the next card
  // must stand alone. Version 2.6 is used because 2.5 was recorded as shown a few lines above.
  QDialog sheet(&host);
  sheet.setWindowModality(Qt::WindowModal);
  sheet.show();
  KXUpdateExperience::presentCard("2.6", false, false);
  ASSERT_TRUE(KXUpdateExperience::cardWindow());
  EXPECT_EQ(KXUpdateExperience::cardHost(), nullptr) << "the only window already has a sheet";
  EXPECT_TRUE(KXUpdateExperience::cardWindow()->testAttribute(Qt::WA_ShowWithoutActivating));
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Distance in x and y added together. A little is allowed, since halving odd sizes and placing
  // the window can shift the centre by a few points.
  EXPECT_LE((KXUpdateExperience::cardWindow()->geometry().center() - centre).manhattanLength(), 8);
}

TEST_F(UiTest, TheToastGoesAfterFourSecondsUnlessHeld) {
  KXUpdateToastPanel::show("Tidewick", "2.5", std::nullopt);
  // Asked for before the event loop has run, so the first toast is accepted but not yet on screen.
  // The second request must be dropped even then, not only once a panel exists.
  KXUpdateToastPanel::show("Tidewick", "2.6", std::nullopt);
  ASSERT_TRUE(spinUntil([] { return KXUpdateToastPanel::panel() != nullptr; }));
  // The condition never holds, so this simply runs the event loop for a while, giving a second
  // toast that was wrongly queued the chance to appear.
  spinUntil([] { return false; }, 50);
  QWidget* panel = KXUpdateToastPanel::panel();
  KXUpdateToastView* view = KXUpdateToastPanel::view();
  EXPECT_EQ(panel->findChildren<QLabel*>().last()->text(), "Tidewick updated to 2.5")
      << "the second request was dropped";
  EXPECT_FALSE(view->linkButton()) << "no notes address: no dot, no link";
  EXPECT_EQ(view->closeButton()->accessibleName(), "Close");
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_GE(view->height(), 44);
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(panel->geometry().right(), free.right() - 24);
  EXPECT_EQ(panel->geometry().bottom(), free.bottom() - 24);
  EXPECT_TRUE(KXUpdateToastPanel::timerRunning());

  // The pointer rests on it: no timer; it leaves: the full four seconds again.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(view, &enter);
  EXPECT_FALSE(KXUpdateToastPanel::timerRunning());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  EXPECT_TRUE(KXUpdateToastPanel::timerRunning());
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(spinUntil([] { return !KXUpdateToastPanel::panel(); }));
  // The toast's timer starts when the pointer leaves, a moment before t does, so the measured time
  // may fall slightly short of 4000 ms. A timer that went on from its old remainder would end well
  // before 3800 only if enough of it had run.
  EXPECT_GE(t.elapsed(), 3800);
}

// The toast takes no focus, so a reader meets it only as it shows: its window is a notification
// named by its line, and the texts inside it, which a reader reads where the name is not to be
// had, are that line alone (never a "middle dot" after it).
TEST_F(UiTest, TheToastIsANotificationThatCarriesItsLine) {
  struct Case {
    const char* what;
    std::optional<QUrl> notes;
  };
  const std::vector<Case> cases{{"without notes", std::nullopt}, {"with notes", QUrl("https://tidewick.example/n")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KXUpdateToastPanel::show("Tidewick", "2.5", c.notes);
    ASSERT_TRUE(spinUntil([] { return KXUpdateToastPanel::panel() != nullptr; }));
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(KXUpdateToastPanel::panel());
    ASSERT_TRUE(i);
    EXPECT_EQ(i->role(), QAccessible::Notification);
    EXPECT_EQ(i->text(QAccessible::Name).toStdString(), "Tidewick updated to 2.5");
    QStringList texts;
    // A std::function, because the lambda calls itself to go down the tree. It collects the names
    // of the static texts in tree order, so a separator dot beside the notes link would turn up as
    // a second entry in the joined string.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* n) {
      for (int k = 0; k < n->childCount(); ++k) {
        QAccessibleInterface* child = n->child(k);
        if (!child) continue;
        if (child->role() == QAccessible::StaticText) texts << child->text(QAccessible::Name);
        walk(child);
      }
    };
    walk(i);
    EXPECT_EQ(texts.join(" | ").toStdString(), "Tidewick updated to 2.5");
    // A request made while a toast is up is dropped, so without this the second case would examine
    // the toast of the first.
    KXUpdateToastPanel::dismiss();
  }
}

TEST_F(UiTest, AFingerPinsAndSwipesTheToastAMouseDoesNot) {
  // Waits for the panel to appear and returns its view. The pointer is good only as long as that
  // toast is: after a swipe closes it, the test has to call this again.
  auto show = [] {
    KXUpdateToastPanel::show("Tidewick", "2.5", QUrl("https://tidewick.example/notes"));
    spinUntil([] { return KXUpdateToastPanel::panel() != nullptr; });
    return KXUpdateToastPanel::view();
  };
  KXUpdateToastView* view = show();
  ASSERT_TRUE(view->linkButton());
  const QPoint start(20, view->height() / 2);
  const QPoint origin = KXUpdateToastPanel::panel()->pos();

  gesture(view, start, {start + QPoint(30, 0), start + QPoint(70, 0)}, false);
  EXPECT_FALSE(KXUpdateToastPanel::pinned()) << "a mouse drag neither moves nor pins";
  EXPECT_EQ(view->swipe(), 0);
  // A tap without movement pins the toast, which stops its timer; the drags that follow therefore
  // cannot be overtaken by the four seconds running out.
  gesture(view, start, {}, true);
  EXPECT_TRUE(KXUpdateToastPanel::pinned());
  EXPECT_FALSE(KXUpdateToastPanel::timerRunning());

  gesture(view, start, {start + QPoint(-30, 0), start + QPoint(-60, 0)}, true);
  EXPECT_EQ(KXUpdateToastPanel::panel()->pos(), origin) << "a drag to the left does not move it";
  gesture(view, start, {start + QPoint(25, 0), start + QPoint(50, 0)}, true);
  ASSERT_TRUE(KXUpdateToastPanel::panel()) << "50 points springs back";
  // The toast travels back over some time after the release, so both the swipe offset and the
  // window's position are awaited. With the next gesture this brackets the limit: 50 points
  // returns, 70 closes.
  EXPECT_TRUE(spinUntil([&] { return view->swipe() == 0 && KXUpdateToastPanel::panel()->pos() == origin; }))
      << view->swipe() << " " << KXUpdateToastPanel::panel()->pos().x() << " vs " << origin.x();
  gesture(view, start, {start + QPoint(35, 0), start + QPoint(70, 0)}, true);
  EXPECT_FALSE(KXUpdateToastPanel::panel()) << "70 points closes it";

  // The pinned state is kept for the panel as a whole and not by one view, so it has to be cleared
  // with the toast that was pinned.
  view = show();
  EXPECT_FALSE(KXUpdateToastPanel::pinned()) << "the next toast starts unpinned";
  EXPECT_TRUE(KXUpdateToastPanel::timerRunning());
}

TEST(InUse, TheRuleOfSnapshotIdleTimeAndAwakeDisplay) {
  struct Case {
    bool snapshot;
    std::optional<qint64> idleMs;
    bool held;
    bool want;
  };
  // Without a window in the snapshot the answer is no, whatever else holds. With one, idle times
  // below 900'000 ms (15 minutes) count as in use; from there up to 3'600'000 ms (an hour) only an
  // awake display does; from the hour on, not even that. A missing or negative idle time counts as
  // in use, so a failed reading never leads to an interruption.
  const std::vector<Case> cases = {
      {false, 0, true, false},        {true, 0, false, true},
      {true, 899'000, false, true},   {true, 900'000, false, false},
      {true, 900'000, true, true},    {true, 3'599'000, true, true},
      {true, 3'600'000, true, false}, {true, std::nullopt, false, true},
      {true, -5, false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KXUpdateExperience::inUseRule(c.snapshot, c.idleMs, [&] { return c.held; }), c.want)
        << c.snapshot << " " << c.idleMs.value_or(-1) << " " << c.held;
  using platform::Idle::Inhibitors;
  // No answer from either service counts as held, the cautious reading. One service saying yes is
  // enough; one saying no settles it only if the other does not say yes.
  EXPECT_TRUE(platform::Idle::heldAwake(Inhibitors{}));
  EXPECT_FALSE(platform::Idle::heldAwake(Inhibitors{false, std::nullopt}));
  EXPECT_FALSE(platform::Idle::heldAwake(Inhibitors{std::nullopt, false}));
  EXPECT_TRUE(platform::Idle::heldAwake(Inhibitors{false, true}));
  EXPECT_TRUE(platform::Idle::heldAwake(Inhibitors{true, std::nullopt}));
}

TEST_F(UiTest, TheSnapshotCountsOnlyTitledVisibleUncoveredWindows) {
  // A frameless tool window without a title, visible like any other but not something a person
  // works in, so it must not count.
  QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  panel.show();
  pend("2.5");
  KXUpdateExperience::presentCard("2.5", false, false);
  KXUpdateExperience::refreshInUseSnapshot();
  EXPECT_FALSE(KXUpdateExperience::inUseSnapshot()) << "only the card and a panel";
  QMainWindow window;
  window.show();
  // A window has to be really exposed by the window system before it counts, and that comes some
  // time after show(). The snapshot is taken only when refreshed, so each change of windows here
  // is followed by a refresh.
  ASSERT_TRUE(spinUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
  KXUpdateExperience::refreshInUseSnapshot();
  EXPECT_TRUE(KXUpdateExperience::inUseSnapshot());
  idle = 10'000;
  EXPECT_TRUE(KXUpdateExperience::isInUse());
  EXPECT_TRUE(engine().hooks.shouldDeferInstall()) << "the engine asks the experience";
  // About 16 minutes, past the 15 minute limit, with the display not held awake: no longer in use
  // although the snapshot still says yes.
  idle = 1'000'000;
  held = false;
  EXPECT_FALSE(KXUpdateExperience::isInUse());
  window.showMinimized();
  ASSERT_TRUE(spinUntil([&] { return window.windowHandle()->windowStates() & Qt::WindowMinimized; }));
  KXUpdateExperience::refreshInUseSnapshot();
  EXPECT_FALSE(KXUpdateExperience::inUseSnapshot());
}

TEST_F(UiTest, AdoptingTwiceChangesNothingAndEarlierHooksStillRun) {
  // All arguments differ from the first adoption, so a second one that took effect would show in
  // the name. The hook is then called directly: both the earlier hook and the card must respond,
  // each exactly as after a single adoption.
  KXUpdateExperience::adopt(QString("Other"), std::nullopt, nullptr, nullptr, false);
  EXPECT_EQ(KXUpdateExperience::appName(), "Tidewick");
  earlierHook.clear();
  pend("3.0");
  engine().hooks.onPendingUpdate("3.0");
  EXPECT_EQ(earlierHook, QStringList{"3.0"});
  ASSERT_TRUE(spinUntil([] { return KXUpdateExperience::cardWindow() != nullptr; }));
}

TEST_F(UiTest, TheUpdateItemsGoBelowAboutOrCheckOnce) {
  QMenu withCheck, withAbout, plain;
  withCheck.addAction("About Tidewick");
  withCheck.addAction("Check for Updates" + kEll);
  withCheck.addAction("Quit");
  withAbout.addAction("About Tidewick");
  withAbout.addAction("Quit");
  plain.addAction("Today");
  plain.addAction("Quit Tidewick");
  // The menus stand for the three places in order of preference: after an existing check item,
  // which is not doubled, else after About, else at the top. The second call on each must find the
  // items there and add nothing.
  for (QMenu* m : {&withCheck, &withAbout, &plain}) {
    KXUpdateExperience::ensureMenuIn(m);
    KXUpdateExperience::ensureMenuIn(m);
  }
  EXPECT_EQ(titles(&withCheck), (QStringList{"About Tidewick", "Check for Updates" + kEll, "Software Update", "Quit"}));
  EXPECT_EQ(titles(&withAbout), (QStringList{"About Tidewick", "Check for Updates" + kEll, "Software Update", "Quit"}));
  EXPECT_EQ(titles(&plain), (QStringList{"Check for Updates" + kEll, "Software Update", "Today", "Quit Tidewick"}));
}

TEST_F(UiTest, ANewerBuildOnDiskRelaunchesWhenIdleAndAsksWhenWorking) {
  // The log of an earlier run of this test must not answer for this one.
  flushLog();
  QFile::remove(logPath());
  int terminations = 0;
  // Counts the requests to quit instead of ending the test process, and lets the test see that
  // exactly one is made.
  engine().seams.terminate = [&] { ++terminations; };
  installBundle("2.6", "500");
  QMainWindow window;
  window.show();
  ASSERT_TRUE(spinUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
  KXUpdateExperience::refreshInUseSnapshot();

  // Automatic install off: nothing at all.
  defaults().set(Prefs::autoInstall.key(), false);
  engine().hooks.onNewerBuildInstalled("2.6 (500)");
  EXPECT_FALSE(KXUpdateExperience::cardWindow());
  EXPECT_FALSE(logText().contains("relaunching into the installed"));
  defaults().remove(Prefs::autoInstall.key());

  // Working, silent updates off: the relaunch-only card, whose version reads "<version> (<build>)".
  idle = 1000;
  engine().hooks.onNewerBuildInstalled("2.6 (500)");
  ASSERT_TRUE(KXUpdateExperience::cardWindow());
  EXPECT_TRUE(KXUpdateExperience::cardWindow()->findChild<QLabel*>() != nullptr);
  bool titled = false;
  for (QLabel* l : KXUpdateExperience::cardWindow()->findChildren<QLabel*>())
    titled = titled || l->text() == "Tidewick 2.6 (500) is ready";
  EXPECT_TRUE(titled);
  KXUpdateExperience::dismissCard();
  EXPECT_EQ(terminations, 0);

  // Idle: relaunched in the background at once.
  idle = 2'000'000;
  held = false;
  engine().hooks.onNewerBuildInstalled("2.6 (500)");
  ASSERT_TRUE(spinUntil([&] { return terminations > 0; }));
  // Runs what is still queued for the main thread, so that a second request to quit would be
  // counted before the check for exactly one.
  drainMain();
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(logText().contains("relaunching into the installed v2.6 (500), in the background"));
  const auto m = QRegularExpression(R"(swap shim started in its own session \(pid (\d+)\))").match(logText());
  // The relaunch starts a real helper process that would outlive the test. As leader of its own
  // session its pid is also its process group, and the negative number ends the whole group
  // without touching the test itself.
  if (m.hasMatch()) ::kill(-m.captured(1).toInt(), SIGKILL);
}

// A fake desktop service on the private session bus, answered from the main thread while a
// worker reads, as the update queue does.
class FakeIdle : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public slots:
  // A fixed, recognisable number: reading it back shows that the answer came from this service and
  // not from the X server's count.
  uint GetSessionIdleTime() { return 123456; }
};

class FakeSession : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")
 public slots:
  // Says yes only to a question asked with exactly the flags 8, so a reader that asked with other
  // flags would get false and fail the test.
  bool IsInhibited(uint flags) { return flags == 8 && inhibited; }

 public:
  bool inhibited = true;
};

TEST(Idle, TheSessionsServicesAnswerOffTheMainThread) {
  // A named connection of its own, so that the fake services are separate from the connection the
  // reading code uses.
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-desktop");
  ASSERT_TRUE(bus.isConnected()) << "the tests run on a private session bus";
  auto read = [] {
    std::optional<qint64> idleMs;
    platform::Idle::Inhibitors inh;
    std::atomic<bool> done{false};
    // The reading blocks its thread until the service answers, and the fakes answer from the main
    // thread's event loop. Reading on the main thread would leave nobody to reply, so a worker
    // reads while spinUntil keeps the loop going. The results are used only after join(), when the
    // worker has finished writing them.
    std::thread worker([&] {
      idleMs = platform::Idle::idleMs();
      inh = platform::Idle::readInhibitors();
      done = true;
    });
    spinUntil([&] { return done.load(); });
    worker.join();
    return std::make_pair(idleMs, inh);
  };
  // No service: the X server's count under the virtual display.
  const auto none = read();
  EXPECT_TRUE(none.first.has_value()) << "Xvfb answers the screen-saver extension";
  EXPECT_FALSE(none.second.sessionManager.has_value());

  FakeIdle idleService;
  FakeSession session;
  // The object is registered before the service name, so a caller that sees the name also finds
  // the object behind it.
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/ScreenSaver", &idleService, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.ScreenSaver"));
  ASSERT_TRUE(bus.registerObject("/org/gnome/SessionManager", &session, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.gnome.SessionManager"));
  auto got = read();
  EXPECT_EQ(got.first, 123456);
  EXPECT_EQ(got.second.sessionManager, true);
  EXPECT_TRUE(platform::Idle::heldAwake(got.second));
  session.inhibited = false;
  got = read();
  EXPECT_EQ(got.second.sessionManager, false);
  // Whether logind answers depends on the machine running the test, and its answer could be yes.
  // The verdict "not held" is therefore checked only where logind gave no reading and the fake
  // service alone decides.
  if (!got.second.logindIdle) {
    EXPECT_FALSE(platform::Idle::heldAwake(got.second)) << "readable and none: not held";
  }
  bus.unregisterService("org.freedesktop.ScreenSaver");
  bus.unregisterService("org.gnome.SessionManager");
}

#include "UiTest.moc"
