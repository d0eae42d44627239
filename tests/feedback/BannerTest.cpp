/*
 * Drives the feedback banner from outside: its geometry as plain arithmetic, the choice of the
 * window it rides on, the course of an offer, and the handover to the composer. Most tests share a
 * fixture with a real window painted red and a clock they move by hand. An offer made on the
 * shared FeedbackReporter snapshots that window and shows the shared FeedbackBannerPanel, and
 * acting on it opens the composer or calls a host's handler. Reporter and composer outlive a
 * single test, so the fixture resets the one and closes the other. The last test runs a helper
 * process instead, because its switches come from the arguments and environment a process starts
 * with.
 */
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>

#include "FeedbackFixture.h"
#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackComposerWindow.h"
#include "feedback/FeedbackReporter.h"
#include "feedback/FeedbackView.h"
#include "platform/ScopedOverride.h"
#include "platform/Screens.h"
#include "support/Spin.h"

namespace {
using Geometry = FeedbackBannerGeometry::Anchor;

// A plain window painted in one colour, so snapshots of it can be told apart.
class Painted : public QWidget {
 public:
  explicit Painted(QSize size, Qt::WindowFlags flags = Qt::Window) : QWidget(nullptr, flags) {
    resize(size);
    setAttribute(Qt::WA_DontShowOnScreen, false);
  }
  // Read at paint time, so a new colour reaches the screen only after update() and a turn of the
  // event loop. The tests that change it do both before they rely on it.
  QColor colour = Qt::red;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }
};

// close() alone may leave the window waiting for its deferred deletion, which needs an event loop.
// Sending those events here destroys it before the function returns, so the next test does not
// meet the old composer through current().
void closeComposer() {
  if (FeedbackComposerWindow* w = FeedbackComposerWindow::current()) w->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// The rectangles have y growing upwards. The panel is the capsule plus 68 in width, and the
// capsule is the window's width less 24, held between 280 and 460. For the 400-wide window that is
// 376 + 68 = 444, centred on x 400, so it starts at 178. The 300-wide one would give 276, is
// raised to 280, and ends at 348.
TEST(FeedbackBannerGeometry, PanelFrames) {
  using FeedbackBannerGeometry::panelFrame;
  struct Case {
    const char* what;
    // The window's frame, then the y of its content area's top edge. The second number sets the
    // height: the panel's top edge lies 12 above the capsule, which itself starts 6 below the
    // content's top, so 400 gives a bottom of 400 - 6 + 12 - 108 = 298.
    std::optional<Geometry> anchor;
    // Matters in the rows without an anchor. The capsule then ends 12 in from the right edge and 8
    // below the top, which is 40 + 1000 = 1040 here. With no screen either, the expected frame is
    // the one a screen ending at 1440 by 900 would give.
    std::optional<QRectF> screen;
    QRectF frame;
  };
  const std::vector<Case> cases = {
      // A 300-wide window at x 100, its content area's top at y 700.
      {"300 wide: the narrowest capsule", Geometry{{100, 300, 300, 420}, 700}, {}, {76, 700 - 6 + 12 - 108, 348, 108}},
      {"600 wide: the widest capsule", Geometry{{0, 0, 600, 400}, 372}, {}, {36, 372 - 102, 528, 108}},
      {"400 wide", Geometry{{200, 0, 400, 400}, 400}, {}, {178, 298, 444, 108}},
      {"no anchor: top right of the screen",
       {},
       QRectF(0, 40, 1920, 1000),
       {1920 - 528 - 12 + 34, 1040 - 8 + 12 - 108, 528, 108}},
      {"no screen either", {}, {}, {1440 - 506, 900 - 104, 528, 108}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(panelFrame(c.anchor, c.screen), c.frame);
  }
}

// Gives each test a visible, active 600 by 400 window that qualifies as an anchor, and a reporter
// with no offer left over from the test before.
class BannerTest : public FeedbackFixture {
 protected:
  void SetUp() override {
    FeedbackFixture::SetUp();
    now = 1'000'000;
    FeedbackReporter::shared().resetForTests();
    // The reporter calls this lambda whenever it needs the time, and it captures the fixture. It
    // must therefore be replaced before the fixture goes, which TearDown does.
    FeedbackReporter::shared().setClock({[this] { return now; }, {}});
    main = std::make_unique<Painted>(QSize(600, 400));
    main->setWindowTitle("main");
    main->move(200, 200);
    main->show();
    main->activateWindow();
    // The windowing system activates a window in its own time. The banner looks for the active
    // window, so a test that offered too early could find no anchor.
    spinUntil([&] { return QApplication::activeWindow() == main.get(); });
  }
  void TearDown() override {
    FeedbackReporter::shared().resetForTests();
    // Takes out the lambda that points into this fixture. The reporter lives on, and would
    // otherwise read a destroyed object at its next look at the clock.
    FeedbackReporter::shared().setClock({});
    closeComposer();
    main.reset();
    FeedbackFixture::TearDown();
  }
  // The reporter's time in milliseconds. Adding to it ages an offer at once, without waiting. It
  // does not move the banner's own countdown, which runs in real time.
  qint64 now = 0;
  std::unique_ptr<Painted> main;
};

// One property at a time is varied against a plain 400 by 300 window, so each refusal has a single
// cause. Kind, size, visibility, modality, window flags and the tray panel's property each decide
// on their own.
TEST_F(BannerTest, WhichWindowsCanCarryTheBanner) {
  struct Case {
    const char* what;
    QSize size;
    Qt::WindowFlags flags;
    // Changes that a size and flags cannot express. Empty for the rows that need none, hence the
    // check before each call.
    std::function<void(QWidget*)> tweak;
    bool anchors;
  };
  const std::vector<Case> cases = {
      {"an ordinary window", {400, 300}, Qt::Window, {}, true},
      {"a non-modal dialog", {400, 300}, Qt::Dialog, {}, true},
      {"250 wide", {250, 300}, Qt::Window, {}, false},
      {"100 high", {400, 100}, Qt::Window, {}, false},
      {"hidden", {400, 300}, Qt::Window, [](QWidget* w) { w->hide(); }, false},
      {"a modal dialog", {400, 300}, Qt::Dialog, [](QWidget* w) { w->setWindowModality(Qt::ApplicationModal); }, false},
      {"a tool window (notice cards, toasts)", {400, 300}, Qt::Tool, {}, false},
      {"a window kept on top", {400, 300}, Qt::Window | Qt::WindowStaysOnTopHint, {}, false},
      {"a window that takes no focus", {400, 300}, Qt::Window | Qt::WindowDoesNotAcceptFocus, {}, false},
      {"a splash screen", {400, 300}, Qt::SplashScreen, {}, false},
      {"the tray panel", {400, 300}, Qt::Window, [](QWidget* w) { w->setProperty("tidewickTrayPanel", true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Painted w(c.size, c.flags);
    // Qt applies a change of modality only when a window is shown, so this one must come before
    // show(). The other tweaks come after it, since show() would undo a hide().
    if (c.tweak && std::string(c.what) == "a modal dialog") c.tweak(&w);
    w.show();
    if (c.tweak && std::string(c.what) != "a modal dialog") c.tweak(&w);
    EXPECT_EQ(FeedbackBannerPanel::canAnchor(&w), c.anchors);
  }
  // The composer is never an anchor.
  FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  // Stops the test here if nothing opened. The next line would otherwise ask about a null window,
  // and its answer would say nothing about composers.
  ASSERT_TRUE(FeedbackComposerWindow::current());
  EXPECT_FALSE(FeedbackBannerPanel::canAnchor(FeedbackComposerWindow::current()));
}

// Three windows become active in turn: main, second, small. The small one is too small to qualify,
// so the choice falls back through the earlier ones in order of last use, skipping those that are
// hidden.
TEST_F(BannerTest, TheAnchorIsTheActiveWindowElseTheLastActiveOne) {
  Painted second(QSize(500, 300));
  second.setWindowTitle("second");
  second.show();
  second.activateWindow();
  ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == &second; }));
  EXPECT_EQ(FeedbackBannerPanel::anchorWindow(), &second);
  // A small window in front: the last active one that qualifies carries the banner.
  Painted small(QSize(200, 200));
  small.show();
  small.activateWindow();
  ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == &small; }));
  EXPECT_EQ(FeedbackBannerPanel::anchorWindow(), &second);
  second.hide();
  EXPECT_EQ(FeedbackBannerPanel::anchorWindow(), main.get());
  main->hide();
  // The small window is still visible and active here. No anchor at all is preferred to one that
  // does not qualify.
  EXPECT_EQ(FeedbackBannerPanel::anchorWindow(), nullptr);
}

TEST_F(BannerTest, OfferRidesOnTheWindowAndFollowsIt) {
  FeedbackReporter& r = FeedbackReporter::shared();
  r.offer(FeedbackReporter::Trigger::screenshot);
  ASSERT_TRUE(r.phase().offering);
  ASSERT_TRUE(r.snapshot());
  FeedbackBannerPanel* panel = FeedbackBannerPanel::existing();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->anchor(), main.get());
  // The window is 600 wide, so the capsule is capped at 460 and the panel is 460 + 68 = 528, as in
  // the geometry table.
  EXPECT_EQ(panel->width(), 528);
  EXPECT_EQ(panel->height(), 108);
  EXPECT_EQ(panel->geometry().center().x(), main->frameGeometry().center().x());
  // Its capsule starts 6 below the top of the window's content.
  EXPECT_EQ(panel->y() + 12, main->mapToGlobal(QPoint(0, 0)).y() + 6);
  const Qt::WindowFlags flags = panel->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  // A transient child is kept above its parent by the window manager. That puts the banner over
  // its own window without the stay-on-top flag, which would also put it over other applications.
  EXPECT_EQ(panel->windowHandle()->transientParent(), main->windowHandle());
  EXPECT_EQ(panel->windowTitle(), "Tarnby Feedback");
  EXPECT_EQ(panel->findChild<QLabel*>("bannerTitle")->text(), "Screenshot taken");
  EXPECT_EQ(accessibleName(panel->findChild<QWidget*>("tellUs")), "Share an idea or report a problem");
  EXPECT_EQ(accessibleName(panel->findChild<QWidget*>("dismiss")), "Dismiss");

  main->move(300, 260);
  // The panel follows from the window's move and resize events, so they have to be delivered
  // before its geometry is read.
  QApplication::processEvents();
  EXPECT_EQ(panel->geometry().center().x(), main->frameGeometry().center().x());
  main->resize(400, 400);
  QApplication::processEvents();
  // Measured on the frame, which may be wider than the 400 asked for. Without side borders it is
  // min(376, 460) + 68 = 444.
  EXPECT_EQ(panel->width(), std::min(main->frameGeometry().width() - 24, 460) + 68);
  EXPECT_LT(panel->width(), 528);

  // The window it rides on goes away: the banner stays up, on top at the screen's top right.
  main->hide();
  QApplication::processEvents();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->anchor(), nullptr);
  r.dismiss("user");
  EXPECT_FALSE(panel->isVisible());
  // Two offers close together count as one, so the clock goes on by 3000 to make the next one
  // count as new.
  now += 3000;
  r.offer(FeedbackReporter::Trigger::screenshot);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->anchor(), nullptr);
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const auto screen = platform::Screens::main();
  ASSERT_TRUE(screen);
  // Screens describes the visible frame with y growing upwards, so the panel is converted to
  // match. Going through QRectF also matters: its right() is x plus width, while QRect's is one
  // less. The capsule ends 34 before the panel does, and 12 before the visible frame.
  const QRectF frame = platform::Screens::toBottomLeft(QRectF(panel->geometry()));
  EXPECT_EQ(frame.right() - 34, screen->visibleFrame.right() - 12);
}

// Where the windowing system does not let the application place windows (Wayland), the banner
// is part of the window it rides on: never a window of its own, and only its capsule takes clicks.
TEST_F(BannerTest, WhereWindowsCannotBePlacedTheBannerIsPartOfTheWindow) {
  platform::ScopedOverride pinned(platform::Screens::placesWindowsHook(), false);
  // A widget inside another is not among the top-level ones, so a banner that is part of the
  // window adds nothing to this list, and one with a window of its own shows up in it.
  auto shownWindows = [] {
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) out << w;
    return out;
  };
  FeedbackReporter& r = FeedbackReporter::shared();
  r.offer(FeedbackReporter::Trigger::screenshot);
  ASSERT_TRUE(r.phase().offering);
  FeedbackBannerPanel* panel = FeedbackBannerPanel::existing();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(panel->isWindow());
  EXPECT_EQ(panel->window(), main.get());
  EXPECT_EQ(shownWindows(), QList<QWidget*>{main.get()});
  EXPECT_EQ(panel->width(), 528);
  EXPECT_EQ(panel->geometry().center().x(), main->rect().center().x());
  // Its capsule starts 6 below the top of the window's content.
  EXPECT_EQ(panel->y() + 12, 6);
  const QRect capsule = panel->view()->geometry();
  EXPECT_TRUE(panel->mask().contains(capsule.center()));
  EXPECT_FALSE(panel->mask().contains(QPoint(2, 2))) << "the clear corner would take the window's clicks";
  // A point inside the capsule's rectangle but outside its round corner. The mask has to follow
  // the shape, or clicks beside the curve would not reach the window.
  EXPECT_FALSE(panel->mask().contains(QPoint(capsule.left() + 1, capsule.top() + 1)));

  // An offer while it is up pictures the window without the banner in it.
  now += 3000;
  r.offer(FeedbackReporter::Trigger::screenshot);
  ASSERT_TRUE(r.snapshot());
  EXPECT_TRUE(panel->isVisible());
  const QImage picture = QImage::fromData(*r.snapshot());
  // The point of the window that lies under the middle of the capsule. The window is plain red, so
  // another colour here would mean that the banner was pictured too.
  const QColor under = picture.pixelColor(panel->mapTo(main.get(), capsule.center()));
  EXPECT_TRUE(under.red() > 200 && under.green() < 60 && under.blue() < 60) << under.name().toStdString();

  main->resize(400, 400);
  QApplication::processEvents();
  EXPECT_EQ(panel->width(), 400 - 24 + 68);
  EXPECT_EQ(panel->geometry().center().x(), main->rect().center().x());

  // With no window to ride on it has nowhere to be: still no window of its own.
  main->hide();
  QApplication::processEvents();
  r.dismiss("user");
  now += 3000;
  r.offer(FeedbackReporter::Trigger::screenshot);
  // The reporter takes the offer even though nothing can be shown for it. What is missing is the
  // place for the banner, not the offer.
  EXPECT_TRUE(r.phase().offering);
  EXPECT_TRUE(shownWindows().isEmpty());
  r.dismiss("user");
}

TEST_F(BannerTest, OffersTooCloseTogetherCountOnce) {
  FeedbackReporter& r = FeedbackReporter::shared();
  r.offer(FeedbackReporter::Trigger::screenshot);
  const QByteArray first = r.snapshot().value();
  main->colour = Qt::blue;
  main->update();
  // The condition is never true, so this is a plain wait of 200 ms with events running. The blue
  // gets painted, and the countdown falls from 8000 to about 7800, below the 7850 checked next.
  spinUntil([] { return false; }, 200);
  EXPECT_LE(r.dismissRemainingMs(), 7850);
  // The clock now stands 1500 after the first offer, which is still too close. The snapshot stays
  // the red one although the window is blue by now.
  now += 1500;
  r.offer(FeedbackReporter::Trigger::screenshot);
  // Neither a new snapshot nor a new 8 seconds.
  EXPECT_EQ(r.snapshot().value(), first);
  EXPECT_LE(r.dismissRemainingMs(), 7850);
  // Now 2100 after the first offer but only 600 after the one that was ignored. That this one
  // counts shows that an ignored offer does not start the interval again.
  now += 600;
  QElapsedTimer sinceOffer;
  sinceOffer.start();
  r.offer(FeedbackReporter::Trigger::screenshot);
  EXPECT_NE(r.snapshot().value(), first);
  // A new 8 seconds from this offer, however long the machine took to get here.
  EXPECT_GE(r.dismissRemainingMs() + sinceOffer.elapsed(), 7900);

  // The banner goes by itself, and takes its snapshot with it.
  r.armDismiss(0.2);
  ASSERT_TRUE(spinUntil([&] { return !r.phase().offering; }));
  EXPECT_FALSE(r.snapshot());
  EXPECT_FALSE(FeedbackBannerPanel::existing()->isVisible());

  // While a composer is open, no banner.
  FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  // Far enough from the last offer that closeness cannot be the reason for the refusal. Only the
  // open composer is left.
  now += 5000;
  r.offer(FeedbackReporter::Trigger::screenshot);
  EXPECT_FALSE(r.phase().offering);
}

TEST_F(BannerTest, TellUsOpensTheComposerWithTheOfferTimeSnapshot) {
  FeedbackReporter& r = FeedbackReporter::shared();
  Feedback::composerDiagCode = "D-1";
  r.offer(FeedbackReporter::Trigger::screenshot);
  const QByteArray atOffer = r.snapshot().value();
  main->colour = Qt::green;
  main->update();
  // Lets the green reach the window. A snapshot taken at the click instead of at the offer would
  // then differ from the one kept above.
  spinUntil([] { return false; }, 100);
  QAbstractButton* tell = FeedbackBannerPanel::existing()->findChild<QAbstractButton*>("tellUs");
  tell->click();
  EXPECT_FALSE(r.phase().offering);
  EXPECT_FALSE(r.snapshot());
  EXPECT_FALSE(Feedback::composerDiagCode);
  EXPECT_FALSE(FeedbackBannerPanel::existing()->isVisible());
  ASSERT_TRUE(FeedbackComposerWindow::current());
  FeedbackView* view = FeedbackComposerWindow::current()->view();
  EXPECT_EQ(view->intent(), FeedbackIntent::idea);
  EXPECT_EQ(view->screenshot(), atOffer);

  // A "Tell us" with nothing offered does nothing.
  tell->click();
  EXPECT_EQ(FeedbackComposerWindow::current()->view(), view);
}

TEST_F(BannerTest, AHostHandlerTakesTellUsInstead) {
  FeedbackReporter& r = FeedbackReporter::shared();
  int called = 0;
  r.handler = [&] { ++called; };
  r.offer(FeedbackReporter::Trigger::shake);
  EXPECT_EQ(FeedbackBannerPanel::existing()->findChild<QLabel*>("bannerTitle")->text(), "Shake detected");
  r.act();
  EXPECT_EQ(called, 1);
  // The snapshot is still there after act(), unlike when the composer opens, so a host's handler
  // can use it.
  EXPECT_TRUE(r.snapshot());
  EXPECT_FALSE(FeedbackComposerWindow::isOpen());
  // The handler refers to a local variable of this test and the reporter outlives it, so it is
  // taken out before the test returns.
  r.handler = nullptr;
}

TEST_F(BannerTest, TheComposerWindowIsOneAndNeverPicturesItself) {
  QMenu menu;
  menu.addAction("Quit Tidewick");
  FeedbackMenu::appendTo(&menu);
  const auto actions = menu.actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Send Feedback…");
  EXPECT_TRUE(actions[2]->shortcut().isEmpty());

  // The entry snapshots the main window.
  actions[2]->trigger();
  // A QPointer turns null when the window is deleted, which the check for a new composer further
  // down depends on.
  QPointer<FeedbackComposerWindow> first = FeedbackComposerWindow::current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->windowTitle(), "Send Feedback");
  EXPECT_EQ(first->size(), QSize(460, 580));
  EXPECT_EQ(first->minimumSize(), first->maximumSize());
  EXPECT_FALSE(first->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(first->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  ASSERT_TRUE(first->view()->screenshot());
  const QImage picture = QImage::fromData(*first->view()->screenshot());
  // The picture is in device pixels. On a display with a ratio of 2, the 600 by 400 window gives
  // 1200 by 800.
  EXPECT_EQ(picture.size(), main->size() * main->devicePixelRatio());
  first->view()->findChild<QAbstractButton*>("intent.bug")->click();

  // Again: the open composer comes forward as it was; nothing of it is pictured.
  main->hide();
  actions[2]->trigger();
  EXPECT_EQ(FeedbackComposerWindow::current(), first);
  EXPECT_EQ(first->view()->intent(), FeedbackIntent::bug);
  EXPECT_EQ(QImage::fromData(*first->view()->screenshot()).size(), picture.size());
  // Asks for another kind and another picture. An open composer takes neither, so what a person
  // has already entered is not lost.
  FeedbackComposerWindow::present(FeedbackIntent::praise, QByteArray("other"));
  EXPECT_EQ(first->view()->intent(), FeedbackIntent::bug);

  // Closed, then asked for again: a new composer, empty, on the idea card.
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_FALSE(FeedbackComposerWindow::isOpen());
  main->show();
  actions[2]->trigger();
  ASSERT_TRUE(FeedbackComposerWindow::current());
  EXPECT_EQ(FeedbackComposerWindow::current()->view()->intent(), FeedbackIntent::idea);
  EXPECT_TRUE(FeedbackComposerWindow::current()->view()->message().isEmpty());
}

TEST_F(BannerTest, TheComposerStartsWithTheRememberedAddress) {
  // An empty assigned address counts as none, so the stored one is used, with the spaces around it
  // removed.
  Feedback::assignedContactEmail = "";
  platform::Defaults::standard().set("signedInEmail", " fay@example.com ");
  FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  EXPECT_EQ(FeedbackComposerWindow::current()->view()->contact(), "fay@example.com");
  // Needed between the two halves: present() would only bring the open composer forward, with the
  // old address still in it.
  closeComposer();
  // An assigned address wins over the stored one and is shown exactly as it is, leading space
  // included.
  Feedback::assignedContactEmail = " gus@example.com";
  FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  EXPECT_EQ(FeedbackComposerWindow::current()->view()->contact(), " gus@example.com");
}

TEST(FeedbackQA, SwitchesFromTheProcessItself) {
  const QString helper = qEnvironmentVariable("TIDEWICK_FEEDBACK_HELPER");
  // The path to the helper comes from whoever starts the tests. Without it the test fails at once
  // instead of passing with nothing run.
  ASSERT_FALSE(helper.isEmpty());
  QTemporaryDir pictures;
  struct Case {
    const char* what;
    QStringList args;
    QStringList env;
    QByteArray out;
  };
  const std::vector<Case> cases = {
      {"the argument", {"-FeedbackQAOffer"}, {}, "offering"},
      {"the variable", {}, {"FEEDBACK_QA_OFFER=1"}, "offering"},
      {"muted by argument", {"-FeedbackQAOffer", "-FeedbackQAMute"}, {}, "idle"},
      {"muted by variable", {}, {"FEEDBACK_QA_OFFER=1", "FEEDBACK_QA_MUTE=1"}, "idle"},
      {"neither", {}, {}, "idle"},
  };
  // All at once: each waits out the 2 s before the QA offer.
  std::vector<std::unique_ptr<QProcess>> runs;
  for (const Case& c : cases) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child would inherit these from the shell that runs the tests, and the cases that expect
    // "idle" would then depend on that shell.
    env.remove("FEEDBACK_QA_OFFER");
    env.remove("FEEDBACK_QA_MUTE");
    env.insert("XDG_PICTURES_DIR", pictures.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Splits at the first equals sign: "FEEDBACK_QA_OFFER=1" gives the name and "1". A value with
    // further equals signs would stay whole.
    for (const QString& kv : c.env) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p->setProcessEnvironment(env);
    p->start(helper, QStringList{"qa"} + c.args);
    runs.push_back(std::move(p));
  }
  // The runs are already under way, so the waits overlap, and the whole test takes about as long
  // as its slowest process.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(runs[i]->waitForFinished(120000));
    EXPECT_EQ(runs[i]->readAllStandardOutput().trimmed(), cases[i].out)
        << runs[i]->readAllStandardError().toStdString();
  }
}
