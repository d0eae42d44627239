/*
 * Tests how the shared platform::Appearance settles on light or dark, and whether Qt's stock
 * widgets draw to match. The first test plays the desktop's settings portal on the session bus and
 * watches the scheme arrive by a read and then by a change signal. The second pins each scheme in
 * turn and compares palettes and drawn pixels with the design's colours. Both work on the same
 * shared object, so each sets the override and portal scheme it starts from and lifts its override
 * at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>

#include "platform/Appearance.h"
#include "ui/Kit.h"

namespace {

// A stand-in for the desktop's settings portal on a connection of its own.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  uint scheme = 0;
 public slots:
  // ExportAllSlots publishes this under the interface named in Q_CLASSINFO. With scheme 1 the
  // reply is a variant holding a variant holding the uint 1.
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
    // The portal wraps the value twice.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
  }
};

// Runs the event loop in slices of up to 20 ms until `f` holds or 3 s pass. `f` is called again
// after it succeeds, so it must be repeatable.
bool waitFor(const std::function<bool()>& f) {
  QDeadlineTimer deadline(3000);
  while (!f() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return f();
}

TEST(Appearance, FollowsTheSettingsPortal) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
  FakePortal portal;
  portal.scheme = 1;
  // The object is registered before the name is claimed, so whoever sees the name finds an object
  // behind it.
  ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  if (!portalBus.registerService("org.freedesktop.portal.Desktop")) GTEST_SKIP() << "a portal already runs here";

  auto& look = platform::Appearance::shared();
  look.setOverride(std::nullopt);
  // Starting from 0 means that PreferDark below has to come from the fake portal's answer.
  look.setPortalScheme(0);
  std::vector<bool> seen;
  auto c = QObject::connect(&look, &platform::Appearance::changed, [&](bool d) { seen.push_back(d); });
  look.watch();
  look.refresh();
  // The fake's slot runs in this same thread, so the answer needs the event loop that waitFor
  // turns.
  EXPECT_TRUE(waitFor([&] { return look.portalScheme() == platform::Appearance::Scheme::PreferDark; }));
  EXPECT_TRUE(look.dark());

  QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                   "SettingChanged");
  // The signal wraps its value once, unlike Read. `portal.scheme` stays 1, so a fresh read would
  // still say dark: turning light shows that the signal's 2 was used.
  signal << QString("org.freedesktop.appearance") << QString("color-scheme")
         << QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(2))));
  ASSERT_TRUE(portalBus.send(signal));
  EXPECT_TRUE(waitFor([&] { return !look.dark(); }));
  EXPECT_FALSE(seen.empty());
  if (!seen.empty()) {
    EXPECT_FALSE(seen.back());
  }
  // A shot's pinned appearance wins over the portal.
  look.setOverride(true);
  EXPECT_TRUE(look.dark());
  look.setOverride(std::nullopt);
  look.setPortalScheme(0);
  // The lambda holds a reference to the local `seen`, while `look` outlives this test.
  QObject::disconnect(c);
  portalBus.unregisterService("org.freedesktop.portal.Desktop");
  QDBusConnection::disconnectFromBus("fake-portal");
}

// How light a widget draws on the whole: the mean lightness of its pixels, 0 (black) to 1.
double meanLightness(QWidget& w) {
  const QImage image = w.grab().toImage();
  double sum = 0;
  qint64 n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x, ++n) sum += image.pixelColor(x, y).lightnessF();
  return n ? sum / double(n) : -1;
}

// Qt's own widgets (menus, scroll bars, message boxes) draw in the design's colours of the
// scheme in force, and go back with it. The palette installed for dark never becomes the
// desktop's own choice when nothing else decides.
TEST(Appearance, QtsOwnWidgetsFollowTheScheme) {
  auto& look = platform::Appearance::shared();
  look.setOverride(std::nullopt);
  look.setPortalScheme(0);
  ASSERT_FALSE(look.dark()) << "the offscreen desktop is light";
  // Lifts the pin on leaving the test by whatever path, since the shared object carries it into
  // later tests.
  struct Unpin {
    ~Unpin() { platform::Appearance::shared().setOverride(std::nullopt); }
  } unpin;
  followAppearance();
  // The second dark round shows the switch works again after light, and leaves a dark palette
  // installed for the checks after the loop.
  for (const bool dark : {true, false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    look.setOverride(dark);
    QMenu menu;
    menu.addAction(QStringLiteral("Refresh"));
    menu.addAction(QStringLiteral("Quit Tidewick"));
    // The menu is never shown, so it is sized by hand before its pixels are grabbed.
    menu.resize(menu.sizeHint());
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100);
    bar.setPageStep(10);
    bar.resize(bar.sizeHint().width(), 300);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tidewick"), QStringLiteral("Couldn't send."));
    // Lets show() polish and lay out the box without putting a window on screen.
    box.setAttribute(Qt::WA_DontShowOnScreen);
    box.show();
    QApplication::processEvents();
    for (QWidget* w : {static_cast<QWidget*>(&menu), static_cast<QWidget*>(&bar), static_cast<QWidget*>(&box)}) {
      SCOPED_TRACE(w->metaObject()->className());
      EXPECT_EQ(w->palette().color(QPalette::Window), Color::aGround.resolve(dark));
      EXPECT_EQ(w->palette().color(QPalette::WindowText), Color::aText.resolve(dark));
      EXPECT_EQ(w->palette().color(QPalette::Base), Color::aCard.resolve(dark));
      const double lightness = meanLightness(*w);
      // The limits leave a gap: a muddled mean such as 0.5 fails in both schemes.
      if (dark) EXPECT_LT(lightness, 0.35);
      else EXPECT_GT(lightness, 0.65);
    }
    EXPECT_EQ(menu.palette().color(QPalette::Highlight), Color::aGoldFill.resolve(dark)) << "the chosen item";
    box.hide();
  }
  look.setOverride(std::nullopt);
  EXPECT_FALSE(look.dark()) << "the installed dark palette decided the appearance";
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), Color::aGround.resolve(false));
}

}  // namespace

#include "AppearanceTest.moc"
