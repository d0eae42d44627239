/*
 * Plays finger touches into real widgets and checks what the touch handling makes of them: taps,
 * long presses, scrolling, replayed presses, and the lines it logs. The gesture tests go through a
 * fixture that sends press, move and release and runs the event loop after each, then they compare
 * the events a widget got, its clicks or scroll position, and the log. The handler and its finger
 * mode are one object shared by the whole process, so the fixture resets it after each test and
 * the settle test sets the mode itself at both ends. Long presses are waited for in real time,
 * while the replay pause, the log limit and the settle delay run on clocks the tests move.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "support/Spin.h"
#include "support/TempHome.h"
#include "system/TouchDensity.h"
#include "system/TouchReady.h"

namespace {

// One device for the whole run, made on first use, so that a press and the move and release after
// it come from the same screen.
QPointingDevice* touchScreen() {
  static QPointingDevice* d = QTest::createTouchDevice();
  return d;
}

// Counts what one widget receives.
class Recorder : public QObject {
 public:
  // The filter sees each event before the widget does. Qt drops it by itself when the Recorder
  // goes away, so one on the stack may die before its widget.
  explicit Recorder(QWidget* w) { w->installEventFilter(this); }
  int presses = 0, releases = 0, moves = 0, menus = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      // Qt sends the second press of a double click as this type instead of a plain press.
      // Counting both makes two quick taps give two presses.
      case QEvent::MouseButtonDblClick: ++presses; break;
      case QEvent::MouseButtonRelease: ++releases; break;
      case QEvent::MouseMove: ++moves; break;
      case QEvent::ContextMenu: ++menus; break;
      default: break;
    }
    // Passes the event on, so watching a widget does not change how it behaves.
    return false;
  }
};

// A row with a context menu of its own.
class MenuRow : public QWidget {
 public:
  int menus = 0;

 protected:
  // QWidget's own handler ignores the event, which lets it go on to the parent. Accepting it is
  // what marks the menu as opened here.
  void contextMenuEvent(QContextMenuEvent* e) override {
    ++menus;
    e->accept();
  }
};

// A button that opens a menu of its own, as the package and alert rows do.
class MenuButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  int menus = 0;

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override {
    ++menus;
    e->accept();
  }
};

// Each test gets a new window. It is a member, so it is destroyed after TearDown has reset the
// handler, and it deletes the child widgets the tests allocate without freeing.
class Touch : public ::testing::Test {
 protected:
  void SetUp() override {
    TouchReady::install("Tidewick", true, true);
    window.resize(300, 400);
    window.move(40, 40);
  }
  void TearDown() override {
    // Let the next press start clean, on the real clock, with no pause or rate limit left over.
    QApplication::processEvents();
    TouchReady::shared().resetForTests();
  }
  // Gives queued work several passes to finish. It does not wait for time to pass, so whatever
  // hangs on a timer, such as a long press, needs spinUntil as well.
  void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  void press(QWidget* w, QPoint at) {
    // The sequence QTest returns is a temporary that sends its event when destroyed, at the end of
    // this statement. Point id 0 here, in move and in release makes the three one finger;
    // positions are relative to w.
    QTest::touchEvent(w, touchScreen()).press(0, at, w);
    settle();
  }
  void move(QWidget* w, QPoint at) {
    QTest::touchEvent(w, touchScreen()).move(0, at, w);
    settle();
  }
  void release(QWidget* w, QPoint at) {
    QTest::touchEvent(w, touchScreen()).release(0, at, w);
    settle();
  }
  QStringList logLines() {
    // Pending lines have to reach the file before it is read. A file that cannot be opened gives
    // an empty list, the same as an empty log.
    TouchReady::shared().flushLog();
    QFile f(TouchReady::logPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  static int countWith(const QStringList& lines, const QString& part) {
    int n = 0;
    // Adds 1 per matching line, however often the part occurs in it.
    for (const QString& l : lines) n += l.contains(part);
    return n;
  }
  TempHome home;
  QWidget window;
};

TEST_F(Touch, ATapPressesOnceAndMovesWithinEightPointsStayATap) {
  auto* button = new QPushButton("Go", &window);
  // The button spans x 20 to 139 and y 20 to 59 in the window, so both (60, 40) and the wobble to
  // (66, 40) lie on it.
  button->setGeometry(20, 20, 120, 40);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  Recorder rec(button);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatienceMs));

  press(&window, {60, 40});
  EXPECT_EQ(rec.presses, 0) << "the press is held until the finger lifts";
  release(&window, {60, 40});
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(rec.presses, 1);

  // Six points of wobble are swallowed: the gesture still ends as one tap, here the second of a
  // double tap.
  press(&window, {60, 40});
  move(&window, {66, 40});
  release(&window, {66, 40});
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(rec.presses, 2);
  EXPECT_EQ(rec.moves, 0);
  EXPECT_TRUE(TouchReady::fingerInUse());
  // The exact count of two below also shows that the swallowed wobble logged no scroll or drag
  // line.
  QStringList lines = logLines();
  // The install line is written once per process, into whichever test ran first.
  lines.removeIf([](const QString& l) { return l.contains(" touch.install "); });
  EXPECT_EQ(countWith(lines, "touch.tap view=QPushButton window="), 2) << lines.join('\n').toStdString();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(" clicks=1"));
  EXPECT_TRUE(lines[1].endsWith(" clicks=2"));
}

TEST_F(Touch, ALongPressOpensARowsMenuAndAButtonStaysATap) {
  auto* row = new MenuRow;
  auto* button = new QPushButton("Go");
  auto* layout = new QVBoxLayout(&window);
  // The stretch of 1 gives the row the spare height above the button.
  layout->addWidget(row, 1);
  layout->addWidget(button);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  Recorder rowRec(row);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatienceMs));

  const QPoint onRow = row->mapTo(&window, row->rect().center());
  press(&window, onRow);
  ASSERT_TRUE(spinUntil([&] { return row->menus > 0; })) << "the long press never opened the row's menu";
  EXPECT_EQ(row->menus, 1);
  release(&window, onRow);
  EXPECT_EQ(rowRec.releases, 1) << "only the right button's release; the finger's is swallowed";

  const QPoint onButton = button->mapTo(&window, button->rect().center());
  press(&window, onButton);
  // The button opens no menu that could be watched, so the log is read again on each try until the
  // verdict shows up.
  ASSERT_TRUE(spinUntil([&] { return countWith(logLines(), "touch.longpress view=QPushButton") > 0; }))
      << "the long press on the button was never judged";
  // The verdict alone must not click; the click comes when the finger lifts.
  EXPECT_EQ(clicks, 0);
  release(&window, onButton);
  EXPECT_EQ(clicks, 1);
  const QStringList lines = logLines();
  EXPECT_EQ(countWith(lines, "-> rightMouseDown"), 1);
  EXPECT_EQ(countWith(lines, "touch.longpress view=QPushButton plain control, no menu -> stays a tap"), 1);
}

// A button that takes the context-menu event has a menu: a long press opens it and is no click,
// and a menu the button leaves does not open its parent's instead.
TEST_F(Touch, ALongPressOpensAMenuButtonsMenuWithoutAClick) {
  auto* row = new MenuRow;
  auto* rowLayout = new QVBoxLayout(row);
  auto* menuButton = new MenuButton("Package");
  auto* plain = new QPushButton("Plain");
  rowLayout->addWidget(menuButton);
  rowLayout->addWidget(plain);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(row);
  int clicks = 0;
  QObject::connect(menuButton, &QPushButton::clicked, [&] { ++clicks; });
  QObject::connect(plain, &QPushButton::clicked, [&] { ++clicks; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatienceMs));

  const QPoint onMenuButton = menuButton->mapTo(&window, menuButton->rect().center());
  press(&window, onMenuButton);
  ASSERT_TRUE(spinUntil([&] { return menuButton->menus > 0; })) << "the long press never opened the button's menu";
  EXPECT_EQ(menuButton->menus, 1);
  release(&window, onMenuButton);
  EXPECT_EQ(clicks, 0) << "the long press that opened the menu is no tap";

  const QPoint onPlain = plain->mapTo(&window, plain->rect().center());
  press(&window, onPlain);
  // MenuButton has no meta-object of its own, so the log names it QPushButton too. Its long press
  // already left one such line, hence more than 1.
  ASSERT_TRUE(spinUntil([&] { return countWith(logLines(), "touch.longpress view=QPushButton") > 1; }))
      << "the long press on the plain button was never judged";
  release(&window, onPlain);
  EXPECT_EQ(clicks, 1) << "a button without a menu stays a tap";
  EXPECT_EQ(row->menus, 0) << "the row's menu is not the button's";
  const QStringList lines = logLines();
  EXPECT_EQ(countWith(lines, "touch.longpress view=QPushButton -> contextMenu"), 1) << lines.join('\n').toStdString();
}

struct ScrollFixture {
  QScrollArea* area;
  QWidget* content;
  QLineEdit* field;
  QSlider* slider;
};

// The caller frees nothing: the window owns the area, setWidget hands the content to the area, and
// the field and slider are children of the content. The pointers hold as long as the window does.
// Content 2000 high in an area 400 high leaves plenty to scroll.
ScrollFixture makeScroll(QWidget* window) {
  ScrollFixture f{};
  f.area = new QScrollArea(window);
  f.area->setGeometry(0, 0, 300, 400);
  f.content = new QWidget;
  f.content->setFixedSize(280, 2000);
  f.field = new QLineEdit(f.content);
  f.field->setGeometry(10, 150, 200, 30);
  f.slider = new QSlider(Qt::Horizontal, f.content);
  f.slider->setGeometry(10, 200, 200, 30);
  f.area->setWidget(f.content);
  return f;
}

TEST_F(Touch, ADragScrollsWithTheFingerUnlessItStartsOnAFieldOrASliderOrFollowsAWheel) {
  ScrollFixture f = makeScroll(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatienceMs));
  QScrollBar* bar = f.area->verticalScrollBar();
  bar->setValue(100);
  Recorder content(f.content);

  press(&window, {250, 300});
  // The offsets count from the press, not from the last move, so the finger ends 30 lower and the
  // bar goes from 100 to 70. x = 250 is right of the field and the slider, which end at 209, so
  // the touch is on bare content.
  for (int dy : {10, 20, 30}) move(&window, {250, 300 + dy});
  EXPECT_EQ(bar->value(), 70) << "the content follows the finger down by 30";
  release(&window, {250, 330});
  EXPECT_EQ(content.presses + content.releases, 0) << "a scrolling gesture delivers nothing";
  // Clamped to the content.
  press(&window, {250, 100});
  // 200 down from a value of 70 would give -130; the bar stops at 0.
  move(&window, {250, 300});
  release(&window, {250, 300});
  EXPECT_EQ(bar->value(), 0);

  // On a text field or a slider the press and the move are handed over as they came.
  bar->setValue(100);
  for (QWidget* control : std::initializer_list<QWidget*>{f.field, f.slider}) {
    Recorder rec(control);
    // Mapped while the bar stands at 100, so the point allows for the scrolled content.
    const QPoint at = control->mapTo(&window, QPoint(20, 15));
    press(&window, at);
    move(&window, at + QPoint(30, 30));
    release(&window, at + QPoint(30, 30));
    EXPECT_EQ(bar->value(), 100) << control->metaObject()->className();
    EXPECT_EQ(rec.presses, 1) << control->metaObject()->className();
    EXPECT_GE(rec.moves, 1) << control->metaObject()->className();
    EXPECT_EQ(rec.releases, 1) << control->metaObject()->className();
  }

  // A real wheel a moment ago: this drag is not turned into scrolling.
  QWheelEvent wheel(QPointF(250, 300), window.mapToGlobal(QPointF(250, 300)), QPoint(), QPoint(0, -1), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(window.windowHandle(), &wheel);
  // The wheel may have moved the bar itself, so the drag is compared with the value after it, not
  // with 100.
  const int afterWheel = bar->value();
  const int before = content.presses;
  press(&window, {250, 300});
  move(&window, {250, 330});
  release(&window, {250, 330});
  EXPECT_EQ(bar->value(), afterWheel);
  EXPECT_EQ(content.presses, before + 1) << "the press was replayed";
  const QStringList lines = logLines();
  EXPECT_GE(countWith(lines, "touch.scroll view="), 1);
  EXPECT_GE(countWith(lines, "touch.drag view="), 1);
}

TEST_F(Touch, TwentyReplaysInASecondPauseHandlingForThreeSeconds) {
  qint64 fakeNow = 10'000'000;
  TouchReady::shared().setClock([&] { return fakeNow; });
  auto* button = new QPushButton("Go", &window);
  button->setGeometry(20, 20, 120, 40);
  Recorder rec(button);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatienceMs));
  // The clock moves 10 ms per tap, so the 20 replays span 190 ms, well inside the one second.
  for (int i = 0; i < TouchReady::kLoopReplays; ++i) {
    press(&window, {60, 40});
    release(&window, {60, 40});
    fakeNow += 10;
  }
  EXPECT_EQ(rec.presses, TouchReady::kLoopReplays) << "the tripping replay is still delivered";
  // Paused: a press passes straight through.
  press(&window, {60, 40});
  // The count rises before the finger lifts, which tells a press passed through from one held and
  // replayed on release.
  EXPECT_EQ(rec.presses, TouchReady::kLoopReplays + 1);
  release(&window, {60, 40});
  fakeNow += TouchReady::kLoopPauseMs + 1;
  press(&window, {60, 40});
  EXPECT_EQ(rec.presses, TouchReady::kLoopReplays + 1) << "held again after the pause";
  release(&window, {60, 40});
  // Drops the lambda, which refers to a local of this test.
  TouchReady::shared().setClock({});
  const QStringList lines = logLines();
  EXPECT_EQ(countWith(lines, "touch.loop replays=20 in 1s: touch handling paused 3s"), 1);
}

TEST_F(Touch, LogLimitsRepeatedDragLinesAndStartsOverPastTheSizeCap) {
  TouchReady& t = TouchReady::shared();
  qint64 fakeNow = 50'000'000;
  t.setClock([&] { return fakeNow; });
  t.log("touch.scroll view=A");
  t.log("touch.scroll view=B");  // within a second of the last: dropped
  t.log("touch.tap view=C window=key clicks=1");
  t.log("touch.tap view=D window=key clicks=1");
  // Exactly one second after line A is enough: E is written. The tap lines in between were not
  // limited, though they share one instant.
  fakeNow += 1000;
  t.log("touch.scroll view=E");
  QStringList lines = logLines();
  EXPECT_EQ(countWith(lines, "touch.scroll"), 2);
  EXPECT_EQ(countWith(lines, "touch.tap"), 2);
  EXPECT_TRUE(lines.last().endsWith(" touch.scroll view=E"));
  // The stamp is UTC to the second, and the install line, if it comes first, must fit the pattern
  // too.
  EXPECT_TRUE(
      QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ touch\\.").match(lines.first()).hasMatch());

  // Past 512,000 bytes the file is removed before the next line.
  {
    // Appending a full limit's worth to the lines already there puts the file past the cap. The
    // block closes the file before the next log call.
    QFile f(TouchReady::logPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write(QByteArray(TouchReady::kLogLimit, 'x'));
  }
  t.log("touch.tap view=F window=key clicks=1");
  lines = logLines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].endsWith("touch.tap view=F window=key clicks=1"));

  // An unwritable log loses the line, nothing else.
  QFile::remove(TouchReady::logPath());
  ASSERT_TRUE(QDir().mkpath(TouchReady::logPath()));  // a folder where the file should be
  t.log("touch.tap view=G window=key clicks=1");
  t.flushLog();
  EXPECT_TRUE(QFileInfo(TouchReady::logPath()).isDir());
  t.setClock({});
}

TEST(TouchNames, SanitizeKeepsLettersDigitsAndDashesUpToFortyEight) {
  // Spaces, slashes and dots are dropped, not replaced, so no path separator is left in the name.
  // The underscore stays, as does a letter outside ASCII.
  EXPECT_EQ(TouchReady::sanitize("Tide wick/../x"), "Tidewickx");
  EXPECT_EQ(TouchReady::sanitize("my_App-2"), "my_App-2");
  EXPECT_EQ(TouchReady::sanitize("Äpfel😀"), "Äpfel");
  EXPECT_EQ(TouchReady::sanitize(QString(60, 'a')).size(), 48);
  QLineEdit e;
  EXPECT_EQ(TouchReady::className(&e), "QLineEdit");
  EXPECT_EQ(TouchReady::className(nullptr), "none");
}

// Input-kind changes apply once the input has settled and no button is held. The delay is
// measured on a clock the test moves, and each step runs the settle step its timer would run,
// so a slow machine never moves a change to the other side of the delay.
TEST(TouchSettle, FingerModeFollowsTheInputKindOnceSettled) {
  TouchReady& ready = TouchReady::shared();
  // Earlier tests may have left finger mode on. The change is delivered before density exists, so
  // it starts from a settled state.
  ready.setFinger(false);
  QApplication::processEvents();
  // The buttons and the clock are declared before density, whose probes refer to them, so they
  // outlive it.
  Qt::MouseButtons buttons = Qt::NoButton;
  qint64 now = 1'000'000;
  TouchDensity density;
  density.setButtonsProbe([&] { return buttons; });
  density.setClock([&] { return now; });
  int changes = 0;
  QObject::connect(&density, &TouchDensity::fingerChanged, [&] { ++changes; });

  // One row of a running story: each step starts from the state and clock the last one left, so
  // the order matters. The changes field is the total so far, not the count for the step.
  struct Step {
    const char* what;
    std::function<void()> act;
    int laterMs;  // how far the clock moves before the settle step
    bool finger;
    int changes;
  };
  const std::vector<Step> steps = {
      {"a touch press does not switch at once", [&] { ready.setFinger(true); }, 100, false, 0},
      // 0.4 s after the first change, 0.3 s after the last.
      {"a second change within 0.35 s restarts the wait",
       [&] {
         ready.setFinger(false);
         ready.setFinger(true);
       },
       300, false, 0},
      {"0.35 s after the last change it applies", [] {}, 50, true, 1},
      {"touch and back within the delay changes nothing",
       [&] {
         ready.setFinger(false);
         // Delivers the switch to off on its own, so density hears of both changes and not just of
         // the final state.
         QApplication::processEvents();
         ready.setFinger(true);
       },
       600, true, 1},
      {"a held button postpones the switch",
       [&] {
         buttons = Qt::LeftButton;
         ready.setFinger(false);
       },
       900, true, 1},
      {"released, the next check applies it", [&] { buttons = Qt::NoButton; }, 0, false, 2},
  };
  for (const Step& s : steps) {
    s.act();
    QApplication::processEvents();  // TouchReady tells of a change from the event loop
    now += s.laterMs;
    density.runSettleStep();
    EXPECT_EQ(density.finger(), s.finger) << s.what;
    EXPECT_EQ(changes, s.changes) << s.what;
    // In the first step the input is a finger but the mode is still off, so a change is pending;
    // after touch and back the two agree and nothing is.
    EXPECT_EQ(density.settling(), s.finger != ready.fingerInUse()) << s.what << ": a step is pending until it applied";
  }

  // settleNow applies at once and the pending step never fires.
  ready.setFinger(true);
  QApplication::processEvents();
  ASSERT_TRUE(density.settling());
  density.settleNow();
  EXPECT_TRUE(density.finger());
  EXPECT_FALSE(density.settling());
  EXPECT_EQ(changes, 3);
  // Well past the 350 ms delay, so a change still pending would apply now and make the count 4.
  now += 1000;
  density.runSettleStep();
  EXPECT_EQ(changes, 3);
  // Leaves the shared handler with finger mode off, as the test began.
  ready.setFinger(false);
  QApplication::processEvents();
}

}  // namespace
