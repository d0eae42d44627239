#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QWindow>
#include <optional>

#include "ViewKit.h"
#include "core/AppModel.h"
#include "model/ModelHarness.h"
#include "panel/PanelView.h"
#include "panel/PanelWindow.h"
#include "system/KXWindowCommands.h"

namespace {
class TrayPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "the popup needs a display";
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
    ASSERT_TRUE(h->signIn(*m));
    h->service.clearRequests();
  }
  void TearDown() override {
    toggle.reset();
    settle();
    if (m) ModelHarness::settle(*m);
    h.reset();
  }
  void make(QRect icon = {}) {
    toggle = std::make_unique<PanelToggle>(
        *m, PanelToggle::Hooks{
                [this](TidewickSection s) { windows << s; }, [this] { ++settles; }, [icon] { return icon; }, {}});
    toggle->setKind(PanelWindow::Kind::popup);
  }
  // Opens the panel with the pointer at a spot of the display, in Qt's frame.
  PanelWindow* openAt(QPoint pointer) {
    QCursor::setPos(pointer);
    spinUntil([&] { return QCursor::pos() == pointer; }, 1000);
    toggle->toggle();
    settle();
    return toggle->window();
  }
  static QRect screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  std::unique_ptr<ModelHarness> h;
  AppModel* m = nullptr;
  std::unique_ptr<PanelToggle> toggle;
  QList<TidewickSection> windows;
  int settles = 0;
  qint64 now = 1'000'000;  // a test's clock, in milliseconds
};

// The frame a panel window has as it goes on screen: its native window is told to show (and
// the X server maps it) right after the window's show event.
class MappedAt : public QObject {
 public:
  MappedAt() { qApp->installEventFilter(this); }
  ~MappedAt() override { qApp->removeEventFilter(this); }
  std::optional<QRect> frame;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && qobject_cast<QWindow*>(o))
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<PanelWindow*>(w) && w->windowHandle() == o) frame = w->geometry();
    return false;
  }
};
}  // namespace

TEST_F(TrayPanel, PlacedByThePointerOrTheIcon) {
  struct Case {
    const char* name;
    QRect icon;
    QPoint pointer;
    // Where the panel's top-left lands, from the panel's width and height.
    std::function<QPoint(QSize)> at;
  };
  const QRect s = screen();
  const Case cases[] = {
      {"pointer on a top bar",
       {},
       {s.left() + 1500, s.top() + 10},
       [&](QSize) { return QPoint(s.left() + 1350, s.top() + 10); }},
      {"pointer on a bottom bar",
       {},
       {s.left() + 1500, s.bottom() - 10},
       [&](QSize z) { return QPoint(s.left() + 1350, s.bottom() - 10 - z.height()); }},
      {"icon on a top bar",
       {s.left() + 1490, s.top(), 22, 22},
       {s.left() + 1500, s.top() + 10},
       [&](QSize) { return QPoint(s.left() + 1351, s.top() + 22); }},
      {"pointer at the right edge",
       {},
       {s.right(), s.top() + 5},
       [&](QSize z) { return QPoint(s.right() + 1 - z.width(), s.top() + 5); }},
  };
  for (const Case& c : cases) {
    make(c.icon);
    const MappedAt mapped;
    PanelWindow* w = openAt(c.pointer);
    ASSERT_TRUE(w) << c.name;
    ASSERT_TRUE(spinUntil([&] { return w->isVisible(); })) << c.name;
    // Qt takes a window's size from each of the X server's notices as they come in, and the
    // position from the server as it is now: a late notice of an earlier size shows the panel
    // at its place with that size until the notice of the last one arrives.
    ASSERT_TRUE(spinUntil([&] { return w->size() == w->view()->fittingSize(); }))
        << c.name << ": " << w->height() << " tall, the panel wants " << w->view()->fittingSize().height();
    EXPECT_EQ(w->geometry().topLeft(), c.at(w->size()))
        << c.name << ": " << w->geometry().x() << "," << w->geometry().y();
    EXPECT_TRUE(s.contains(w->geometry())) << c.name;
    // Measured before its rows were on show, it went on screen short and elsewhere, and jumped.
    ASSERT_TRUE(mapped.frame) << c.name;
    EXPECT_EQ(*mapped.frame, w->geometry()) << c.name << ": on screen at " << mapped.frame->x() << ","
                                            << mapped.frame->y() << ", " << mapped.frame->height() << " tall";
    toggle.reset();
    settle();
  }
}

TEST_F(TrayPanel, ToggleClosesGuardsTheReturningClickAndStartsAfresh) {
  make();
  PanelWindow* w = openAt({screen().left() + 800, screen().top() + 5});
  ASSERT_TRUE(w && w->isVisible());
  EXPECT_TRUE(w->property(PanelWindow::kMarker).toBool());
  // A window assistive technology sees (a Qt popup is left out of its tree), marked as the
  // popover that Ctrl+W hides.
  EXPECT_NE(w->windowType(), Qt::Popup);
  EXPECT_TRUE(w->property(KXWindowCommands::kPopoverProperty).toBool());
  EXPECT_EQ(settles, 1);
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_EQ(h->service.count("GET", "/api/v1/me"), 1) << "one refresh per opening";
  // A draft typed in this opening...
  const QRect before = w->geometry();
  w->view()->startComposing();
  w->view()->setDraft("Tell me when the lens is back");
  settle();
  EXPECT_GT(w->height(), before.height());
  EXPECT_EQ(w->geometry().top(), before.top()) << "grown, the panel keeps its top edge";

  // The guard runs on a clock the test moves: a slow turn of the event loop never takes the
  // returning click past it.
  toggle->setClock([this] { return now; });
  toggle->toggle();
  settle();
  EXPECT_FALSE(toggle->shown());
  // The click that closed it comes back as an activation: ignored, up to the guard's end.
  now += PanelToggle::kReopenGuardMs - 1;
  toggle->toggle();
  settle();
  EXPECT_FALSE(toggle->shown());
  now += 1;
  toggle->toggle();
  settle();
  ASSERT_TRUE(toggle->shown());
  // ...is gone in the next.
  EXPECT_FALSE(toggle->window()->view()->composing());
  EXPECT_TRUE(toggle->window()->view()->draft().isEmpty());
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_EQ(h->service.count("GET", "/api/v1/me"), 2);
  EXPECT_EQ(settles, 2);

  // A navigation closes the panel before the window opens.
  static_cast<QuietButton*>(child(toggle->window(), "settingsGear"))->click();
  settle();
  EXPECT_FALSE(toggle->shown());
  EXPECT_EQ(windows, QList<TidewickSection>({TidewickSection::settings}));
  EXPECT_FALSE(MenuBarPanelAnchor::current()) << "the anchor goes with the panel";
}

TEST_F(TrayPanel, ANormalWindowClosesOnEscapeAndOnceItLosesTheActivation) {
  EXPECT_EQ(PanelWindow::kindFor("wayland"), PanelWindow::Kind::window);
  EXPECT_EQ(PanelWindow::kindFor("wayland-egl"), PanelWindow::Kind::window);
  EXPECT_EQ(PanelWindow::kindFor("xcb"), PanelWindow::Kind::popup);
  {
    // Not yet active, losing what it never had closes nothing; once active, losing it closes.
    QPointer<PanelWindow> w = new PanelWindow(*m, {}, std::nullopt, PanelWindow::Kind::window);
    int closed = 0;
    QObject::connect(w, &PanelWindow::closed, [&] { ++closed; });
    EXPECT_EQ(w->windowTitle(), "Tidewick");
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(w->property(PanelWindow::kMarker).toBool());
    w->activationChanged(false);
    EXPECT_EQ(closed, 0);
    w->activationChanged(true);
    w->activationChanged(false);
    EXPECT_EQ(closed, 1);
    settle();
    EXPECT_FALSE(w) << "it deletes itself";
  }
  make();
  toggle->setKind(PanelWindow::Kind::window);
  toggle->toggle();
  settle();
  ASSERT_TRUE(toggle->shown());
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(toggle->window(), &esc);
  settle();
  EXPECT_FALSE(toggle->shown());
}
