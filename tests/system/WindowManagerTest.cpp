#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdio>

#include "platform/App.h"
#include "platform/Defaults.h"
#include "platform/WindowManager.h"
#include "support/Need.h"
#include "support/Openbox.h"
#include "support/Spin.h"
#include "support/XRequests.h"
#include "system/AboutPanel.h"
#include "system/AppPresencePicker.h"
#include "updater/KXUpdateDialogs.h"

// Dialogs under a real window manager on the virtual display: each one asked for comes above
// the window it was opened over and takes the focus.
namespace {

xcb_connection_t* connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

xcb_atom_t atom(const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(connection(), xcb_intern_atom(connection(), 0, strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// The root window's list of window ids under `name`, bottom first.
QList<quint32> rootWindows(const char* name) {
  QList<quint32> out;
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      connection(), xcb_get_property(connection(), 0, root(), atom(name), XCB_ATOM_WINDOW, 0, 4096), nullptr);
  if (!r) return out;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
  for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) out << ids[i];
  free(r);
  return out;
}

// Whether `w` has the focus and the manager stacks it above `under`.
bool inFront(QWidget* w, QWidget* under) {
  if (!w || QApplication::activeWindow() != w) return false;
  const QList<quint32> stack = rootWindows("_NET_CLIENT_LIST_STACKING");
  const qsizetype top = stack.indexOf(quint32(w->winId())), below = stack.indexOf(quint32(under->winId()));
  return below >= 0 && top > below;
}

// Asks for the focus until `w` has it, above `under` when given: a manager still starting up
// lets a new window be without taking it.
bool focus(QWidget& w, QWidget* under = nullptr) {
  QElapsedTimer asked;
  return spinUntil([&] {
    if (w.isActiveWindow() && (!under || inFront(&w, under))) return true;
    if (!asked.isValid() || asked.elapsed() > 1000) {
      w.activateWindow();
      asked.start();
    }
    return false;
  });
}

// A person clicks the main window: it comes above the rest.
void personFronts(QMainWindow& main, QWidget* other) {
  ASSERT_TRUE(focus(main, other)) << "the main window never came back to the front";
}

QList<QMessageBox*> visibleBoxes() {
  QList<QMessageBox*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) out << box;
  return out;
}

class Dialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::platformName() != "xcb") return;
    if (!Openbox::installed()) return;
    wm = new Openbox;
    if (!wm->start()) std::fprintf(stderr, "no window manager claimed the display\n");
  }
  static void TearDownTestSuite() {
    delete wm;
    wm = nullptr;
  }
  void SetUp() override {
    NEED(QGuiApplication::platformName() == "xcb" ? "" : "no display. Run under scripts/with-desktop.");
    NEED(Openbox::installed() ? "" : "openbox is not installed (scripts/setup installs it)");
    main.setWindowTitle("main");
    main.resize(700, 500);
    main.show();
    ASSERT_TRUE(focus(main)) << "the main window never got the focus";
  }
  void TearDown() override {
    for (QMessageBox* box : visibleBoxes()) box->close();
    if (QDialog* about = AboutPanel::current()) about->close();
    QApplication::processEvents();
  }
  static Openbox* wm;
  QMainWindow main;
};
Openbox* Dialogs::wm = nullptr;

TEST_F(Dialogs, ActivatingTheApplicationKeepsTheWindowThatCameForwardLast) {
  QDialog dialog;
  dialog.setWindowTitle("opened over the main window");
  dialog.resize(300, 200);
  dialog.show();
  platform::App::shared().activate(true);
  EXPECT_TRUE(spinUntil([&] { return inFront(&dialog, &main); })) << "the main window was raised over the dialog";
  personFronts(main, &dialog);
  platform::App::shared().activate(true);
  EXPECT_TRUE(spinUntil([&] { return inFront(&main, &dialog); }));
}

TEST_F(Dialogs, AnUpdateAlertComesToTheFrontAndASecondOneReusesIt) {
  KXUpdate::presentAlert("You're up to date", "Build 7 (v1.2) is the newest published build.");
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    const QList<QMessageBox*> boxes = visibleBoxes();
    box = boxes.size() == 1 ? boxes.first() : nullptr;
    return inFront(box, &main);
  })) << "the alert stayed behind the main window";
  EXPECT_EQ(box->text(), "You're up to date");

  personFronts(main, box);
  KXUpdate::presentAlert("Already checking for updates", "A check started a moment ago is still running.");
  EXPECT_TRUE(spinUntil([&] { return inFront(box, &main); })) << "the open alert was not brought back";
  EXPECT_EQ(visibleBoxes(), QList<QMessageBox*>{box}) << "one box, not one per request";
  EXPECT_EQ(box->text(), "Already checking for updates");
}

TEST_F(Dialogs, TheInstallQuestionComesToTheFrontAndAnswersOnce) {
  QList<bool> first, second;
  KXUpdate::presentInstallQuestion("1.3", 8, [&](bool yes) { first << yes; });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    const QList<QMessageBox*> boxes = visibleBoxes();
    box = boxes.size() == 1 ? boxes.first() : nullptr;
    return inFront(box, &main);
  })) << "the question stayed behind the main window";

  // Asked again while the first question waits unanswered: that one counts as Later.
  personFronts(main, box);
  KXUpdate::presentInstallQuestion("1.4", 9, [&](bool yes) { second << yes; });
  EXPECT_TRUE(spinUntil([&] { return inFront(box, &main); }));
  EXPECT_EQ(visibleBoxes(), QList<QMessageBox*>{box});
  EXPECT_EQ(first, QList<bool>{false});
  EXPECT_TRUE(box->informativeText().contains("v1.4 (9)")) << box->informativeText().toStdString();
  QAbstractButton* install = nullptr;
  for (QAbstractButton* b : box->buttons())
    if (b->text() == "Install and Relaunch") install = b;
  ASSERT_TRUE(install);
  install->click();
  EXPECT_EQ(second, QList<bool>{true});
  EXPECT_EQ(first, QList<bool>{false});
}

TEST_F(Dialogs, TheAboutPanelComesToTheFrontAndASecondRequestFrontsTheSame) {
  const AboutDetails details{"Tidewick", "1.2", "7", "(c) Quorvane Studios", {}};
  QDialog* panel = AboutPanel::show(details);
  ASSERT_TRUE(spinUntil([&] { return inFront(panel, &main); }));
  personFronts(main, panel);
  EXPECT_EQ(AboutPanel::show(details), panel);
  EXPECT_TRUE(spinUntil([&] { return inFront(panel, &main); }));
}

}  // namespace

// Whether the window manager minimises: i3 says it does not while it runs; once it has left, the
// lists it leaves on the root window speak for nobody, and openbox says it does.
TEST(WindowManagers, OnlyARunningManagerThatListsNoMinimiseIsTakenNotToMinimise) {
  NEED(QGuiApplication::platformName() == "xcb" ? "" : "no display. Run under scripts/with-desktop.");
  ASSERT_FALSE(QStandardPaths::findExecutable("i3").isEmpty()) << "i3 is missing: scripts/setup installs it";
  ASSERT_TRUE(Openbox::installed()) << "openbox is missing: scripts/setup installs it";
  QTemporaryDir home;
  QFile config(home.path() + "/i3config");
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  // The first line keeps i3 from taking the file for an old one and adding a bar of its own.
  config.write("# i3 config file (v4)\nfont pango:DejaVu Sans 8\n");
  config.close();
  QProcess i3;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", home.path());
  i3.setProcessEnvironment(env);
  i3.start("i3", {"-c", config.fileName()});
  ASSERT_TRUE(i3.waitForStarted());
  EXPECT_TRUE(spinUntil([] { return !platform::WindowManager::minimizes(); })) << "i3 was taken to minimise";
  i3.terminate();
  ASSERT_TRUE(i3.waitForFinished(kPatienceMs));
  EXPECT_TRUE(spinUntil([] { return platform::WindowManager::minimizes(); }))
      << "the lists i3 left behind still spoke for it";
  Openbox openbox;
  ASSERT_TRUE(openbox.start());
  EXPECT_TRUE(platform::WindowManager::minimizes());
}

// Painting the presence picker waits on the X server for nothing: its taskbar-only caption
// depends on whether the manager minimises, which is asked once and kept until the manager
// changes, not asked again at each paint and each height asked of it.
TEST(WindowManagers, PaintingThePresencePickerAsksTheServerNothing) {
  NEED(QGuiApplication::platformName() == "xcb" ? "" : "no display. Run under scripts/with-desktop.");
  ASSERT_TRUE(Openbox::installed()) << "openbox is missing: scripts/setup installs it";
  Openbox openbox;
  ASSERT_TRUE(openbox.start());
  platform::Defaults* store = platform::Defaults::suite("presence.paint.test");
  store->clear();
  AppPresence presence(*store);
  presence.set(PresenceChoice::dockOnly);
  AppPresencePicker picker(presence, "Show in", {Qt::darkYellow, Qt::lightGray, std::nullopt, Qt::gray, Qt::black},
                           true);
  picker.resize(320, picker.heightForWidth(320));
  ASSERT_TRUE(xEventsCaughtUp());
  QImage canvas(picker.size(), QImage::Format_ARGB32_Premultiplied);
  auto paint = [&] {
    picker.render(&canvas);
    picker.heightForWidth(300);
  };
  paint();  // the first one may ask what the manager does
  EXPECT_EQ(xRequestsDuring(paint), 0);
  EXPECT_EQ(xRequestsDuring(paint), 0);
  EXPECT_EQ(picker.caption(),
            presence.appName() + " stays in the taskbar and Alt+Tab all the time, with no tray item.");
}

int main(int argc, char** argv) {
  // This suite needs the real X server.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
  QTemporaryDir profile;
  setenv("TIDEWICK_PROFILE_DIR", qPrintable(profile.path()), 1);
  QApplication app(argc, argv);
  // As in the application, the platform's application object watches our windows from the start.
  platform::App::shared();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
