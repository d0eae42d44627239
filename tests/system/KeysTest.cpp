/*
 * Checks what Ctrl+W and Ctrl+Q do once KXWindowCommands::install() has run, for plain windows,
 * tool panels, popups, sheets and modal dialogs, and with menu items bound to the same keys. The
 * tests show a window, wait until it is active or exposed, send a key to its native window and
 * then look at visibility, dialog results and counters. Sending to the native window matters: the
 * key then passes through Qt's own dispatch, where shortcuts, filters and focus compete for it.
 * Quitting is tested in a second process running this same binary, because it ends an event loop.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "support/Spin.h"
#include "system/KXWindowCommands.h"

namespace {

// `w` must be a top-level widget that has already been shown, since windowHandle() gives null
// before a native window exists. Events are processed first so that pending show and focus changes
// settle before the key, and afterwards so that work queued by the key is done when the caller
// checks.
void press(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
  QApplication::processEvents();
  QTest::keyClick(w->windowHandle(), key, mods);
  QApplication::processEvents();
}

// The assertion returns only from this helper: if activation times out, the test is marked failed
// but the caller carries on.
void showActive(QWidget* w) {
  w->show();
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w, kPatienceMs));
}

// A field that records every key it receives.
class Field : public QLineEdit {
 public:
  QList<QKeyCombination> keys;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Presses of the modifier keys themselves are left out, so Ctrl+Shift+W adds one entry, not
    // three.
    const int k = e->key();
    if (k != Qt::Key_Shift && k != Qt::Key_Control && k != Qt::Key_Alt && k != Qt::Key_Meta)
      keys << e->keyCombination();
    QLineEdit::keyPressEvent(e);
  }
};

class Keys : public ::testing::Test {
 protected:
  void SetUp() override { KXWindowCommands::install(); }
};

TEST_F(Keys, OnlyCtrlWAndCtrlQAreTaken) {
  QWidget window;
  auto* field = new Field;
  field->setParent(&window);
  showActive(&window);
  field->setFocus();
  press(&window, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  press(&window, Qt::Key_W, Qt::ControlModifier | Qt::AltModifier);
  press(&window, Qt::Key_E);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(field->keys.size(), 3) << "each passed on to the focused field";
  // The window closes while the count stays at 3, so the field never saw this key: it was taken
  // before reaching the focus widget.
  press(&window, Qt::Key_W, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_FALSE(window.isVisible()) << "a keypad flag is no modifier";
  EXPECT_EQ(field->keys.size(), 3);
}

TEST_F(Keys, AMenuItemForTheKeyKeepsItAndActsOnce) {
  QMainWindow window;
  int closes = 0;
  QMenu* menu = window.menuBar()->addMenu("Window");
  QAction* close = menu->addAction("Close");
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  close->setProperty(KXWindowCommands::kPerformCloseProperty, true);
  QObject::connect(close, &QAction::triggered, [&] { ++closes; });
  showActive(&window);
  press(&window, Qt::Key_W);
  // The item's handler only counts and closes nothing, so a hidden window here would mean the key
  // had been acted on a second time.
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(window.isVisible()) << "the item did the work; the filter did nothing";

  // An item a submenu only gets when it opens is found and triggered by the filter itself.
  QMenu* lazy = window.menuBar()->addMenu("File");
  int quits = 0;
  QObject::connect(lazy, &QMenu::aboutToShow, lazy, [&] {
    // aboutToShow can fire more than once. A second Quit item with the same shortcut would make it
    // ambiguous, and Qt then triggers neither action.
    if (!lazy->actions().isEmpty()) return;
    QAction* q = lazy->addAction("Quit");
    q->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(q, &QAction::triggered, [&] { ++quits; });
  });
  bool quitAsked = false;
  QMetaObject::Connection guard = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitAsked = true; });
  // The File menu is still empty at this press, so no action owns Ctrl+Q yet; quits can reach 1
  // only if the menu is made to fill itself first.
  press(&window, Qt::Key_Q);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(quitAsked);
  press(&window, Qt::Key_Q);
  EXPECT_EQ(quits, 2) << "once filled, the shortcut pass has it";
  // qApp outlives this test and the lambda refers to the local quitAsked, so the connection is cut
  // before that variable goes away.
  QObject::disconnect(guard);
}

TEST_F(Keys, CtrlWHidesToolPanelsAndPopupsAndClosesWindows) {
  for (Qt::WindowType type : {Qt::Tool, Qt::Popup}) {
    QWidget owner;
    showActive(&owner);
    QWidget panel(nullptr, type);
    panel.resize(100, 80);
    panel.show();
    // Only the tool panel is waited for as the active window; the popup gets its key straight
    // through its own window handle.
    if (type == Qt::Tool) showActive(&panel);
    QApplication::processEvents();
    press(&panel, Qt::Key_W);
    EXPECT_FALSE(panel.isVisible()) << int(type);
    EXPECT_TRUE(owner.isVisible()) << int(type);
  }
  // The tray panel is marked as a popup: its own Escape handling comes first.
  QDialog marked;
  marked.setProperty(KXWindowCommands::kPopoverProperty, true);
  showActive(&marked);
  press(&marked, Qt::Key_W);
  EXPECT_FALSE(marked.isVisible());
  EXPECT_EQ(marked.result(), QDialog::Rejected);

  // A sheet ends through Escape.
  QWidget parent;
  showActive(&parent);
  QDialog sheet(&parent);
  sheet.setWindowModality(Qt::WindowModal);
  sheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet, kPatienceMs));
  EXPECT_EQ(KXWindowCommands::kind(&sheet), KXWindowCommands::Front::sheet);
  // Counting the signal also tells a single rejection from a repeated one.
  int rejected = 0;
  QObject::connect(&sheet, &QDialog::rejected, [&] { ++rejected; });
  press(&sheet, Qt::Key_W);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(rejected, 1);

  // A sheet without a close button (the update card) ends through Escape too.
  QDialog bareSheet(&parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  bareSheet.setWindowModality(Qt::WindowModal);
  bareSheet.resize(200, 100);
  int bareRejected = 0;
  QObject::connect(&bareSheet, &QDialog::rejected, [&] { ++bareRejected; });
  bareSheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&bareSheet, kPatienceMs));
  // CustomizeWindowHint drops the default title bar buttons and no close button hint is given, so
  // there is nothing to close the sheet by.
  EXPECT_FALSE(KXWindowCommands::closable(&bareSheet));
  press(&bareSheet, Qt::Key_W);
  EXPECT_FALSE(bareSheet.isVisible());
  EXPECT_EQ(bareRejected, 1);

  // A plain window is asked to close; it may refuse.
  struct Refusing : QWidget {
    bool refuse = true;
    // Ignoring the event keeps the window on screen, so surviving the first press and going at the
    // second shows that Ctrl+W sends a close event instead of hiding the window outright.
    void closeEvent(QCloseEvent* e) override { refuse ? e->ignore() : e->accept(); }
  } window;
  showActive(&window);
  press(&window, Qt::Key_W);
  EXPECT_TRUE(window.isVisible());
  window.refuse = false;
  press(&window, Qt::Key_W);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(Keys, AModalDialogIsDismissedByCtrlWAndKeepsCtrlQ) {
  QWidget owner;
  showActive(&owner);
  bool quitAsked = false;
  QMetaObject::Connection guard = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitAsked = true; });

  QDialog closable(&owner);
  closable.setModal(true);
  closable.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&closable, kPatienceMs));
  // The presses below mean something only while this dialog is the active modal widget, hence the
  // fatal check.
  ASSERT_EQ(QApplication::activeModalWidget(), &closable);
  press(&closable, Qt::Key_Q);
  EXPECT_TRUE(closable.isVisible()) << "Ctrl+Q is swallowed while a modal dialog runs";
  EXPECT_FALSE(quitAsked);
  press(&closable, Qt::Key_W);
  EXPECT_FALSE(closable.isVisible());
  EXPECT_EQ(closable.result(), QDialog::Rejected);

  // Without a close button the dialog's Escape button is pressed.
  QDialog bare(&owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  bare.setModal(true);
  auto* keep = new QPushButton("Keep", &bare);
  auto* cancel = new QPushButton("Cancel", &bare);
  // The Escape shortcut is what marks this button out. Keep was created first, so picking simply
  // the first button would raise keeps instead of cancels.
  cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  cancel->move(0, 40);
  int keeps = 0, cancels = 0;
  QObject::connect(keep, &QPushButton::clicked, [&] { ++keeps; });
  QObject::connect(cancel, &QPushButton::clicked, [&] {
    ++cancels;
    bare.reject();
  });
  EXPECT_FALSE(KXWindowCommands::closable(&bare));
  EXPECT_EQ(KXWindowCommands::escapeButton(&bare), cancel);
  bare.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&bare, kPatienceMs));
  press(&bare, Qt::Key_W);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(keeps, 0);
  EXPECT_FALSE(bare.isVisible());
  QObject::disconnect(guard);
}

// open() makes a dialog window-modal; without a parent it blocks no window, so the window
// that has the key keeps Ctrl+W.
TEST_F(Keys, ADialogOpenedWithoutAParentLeavesTheKeysToTheKeyWindow) {
  QDialog box;
  box.setAttribute(Qt::WA_DeleteOnClose, false);
  box.resize(200, 100);
  box.open();
  // Being on screen is enough here; the plain window shown next is the one meant to become active.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, kPatienceMs));
  QWidget window;
  showActive(&window);
  press(&window, Qt::Key_W);
  EXPECT_FALSE(window.isVisible()) << "Ctrl+W closes the window that has the key";
  EXPECT_TRUE(box.isVisible()) << "not the dialog";
  // Once the dialog itself is active the same key closes it, so what decides is which window has
  // the key.
  showActive(&box);
  press(&box, Qt::Key_W);
  EXPECT_FALSE(box.isVisible());
}

TEST_F(Keys, AHeldCtrlWClosesOneWindow) {
  QWidget first, second;
  showActive(&first);
  showActive(&second);
  press(&second, Qt::Key_W);
  EXPECT_FALSE(second.isVisible());
  showActive(&first);
  for (int i = 0; i < 3; ++i) {
    // The last argument marks the event as an auto-repeat, as from a key kept down after `second`
    // closed. All three must leave the next window open.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier, "w", true);
    QCoreApplication::sendEvent(first.windowHandle(), &repeat);
  }
  EXPECT_TRUE(first.isVisible());
}

// Only as the child of CtrlQWithoutAnItemQuits: runs its own event loop until the key ends it.
// With KEYS_CHILD_BESIDE_DIALOG set, a dialog opened without a parent is on screen too.
TEST(KeysChild, DISABLED_QuitsOnCtrlQ) {
  // This test is outside the Keys fixture, so it has to install the commands itself.
  KXWindowCommands::install();
  QDialog box;
  if (qEnvironmentVariableIsSet("KEYS_CHILD_BESIDE_DIALOG")) box.open();
  QWidget window;
  window.show();
  window.activateWindow();
  // The timer fires only once exec() is running, as there must be a loop for the key to end. The
  // window is activated again so that it, not the dialog, has the key.
  QTimer::singleShot(100, &window, [&] {
    window.activateWindow();
    QTest::keyClick(window.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  });
  // Code 3 tells a timeout from a normal quit, which gives 0, and 60 seconds is well inside the
  // 120 the parent waits, so the child can still report it.
  QTimer::singleShot(60000, [] { QCoreApplication::exit(3); });  // bounds a hang only
  const int rc = QApplication::exec();
  std::printf("event loop ended with %d\n", rc);
  EXPECT_EQ(rc, 0);
}

TEST(KeysQuit, CtrlQWithoutAnItemQuits) {
  for (bool besideDialog : {false, true}) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (besideDialog) env.insert("KEYS_CHILD_BESIDE_DIALOG", "1");
    child.setProcessEnvironment(env);
    // The name's DISABLED_ prefix keeps the child test out of ordinary runs, so it needs the flag
    // that allows such tests as well as the filter that selects it.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=KeysChild.DISABLED_QuitsOnCtrlQ"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    // The printed line proves that the loop ran and ended with 0; the exit code alone could also
    // be 0 if the filter matched no test.
    EXPECT_TRUE(out.contains("event loop ended with 0")) << besideDialog << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << besideDialog << out.toStdString();
  }
}

}  // namespace
