#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticeCard.h"
#include "ui/AppIcon.h"
#include "ui/Containers.h"

namespace {

QImage brandMark(int side) {
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  BrandMark::draw(p, side);
  return img;
}

bool near(QRgb a, QRgb b, int tolerance = 12) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

// The icon is the brand mark: the same figure wherever it is drawn, at any size.
TEST(AppIcon, IsTheBrandMark) {
  const QRgb tile = qRgb(0x11, 0x11, 0x14), ivory = qRgb(0xF3, 0xEE, 0xE4), gold = qRgb(0xD9, 0xB2, 0x6A);
  struct Probe {
    const char* what;
    double x, y;  // on the 128-unit grid
    QRgb colour;
  };
  const Probe probes[] = {
      {"outside the rounded corner", 1, 1, qRgba(0, 0, 0, 0)},
      {"tile", 64, 8, tile},
      {"ring, top", 58, 37, ivory},
      {"ring, left", 30, 65, ivory},
      {"between ring and dot", 58, 48, tile},
      {"dot", 58, 65, gold},
      {"stem", 93, 72, ivory},
      {"stem's round cap", 93, 45, ivory},
      {"below the stem", 93, 104, tile},
  };
  for (int side : {128, 256}) {
    const QImage icon = AppIcon::render(side).convertToFormat(QImage::Format_ARGB32);
    const QImage mark = brandMark(side).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.size(), QSize(side, side));
    const double u = side / 128.0;
    for (const auto& p : probes) {
      const QPoint at(int(p.x * u), int(p.y * u));
      EXPECT_TRUE(near(icon.pixel(at), p.colour)) << side << " " << p.what << ": " << std::hex << icon.pixel(at);
      EXPECT_TRUE(near(mark.pixel(at), p.colour)) << side << " brand mark " << p.what;
    }
    // Apart from edge smoothing, every pixel agrees with the painted mark.
    int differing = 0;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) differing += !near(icon.pixel(x, y), mark.pixel(x, y), 40);
    EXPECT_LT(differing, side * side / 100) << side;
  }
  // The window icon offers every size a desktop asks for.
  const QIcon icon = AppIcon::icon();
  ASSERT_FALSE(icon.isNull());
  for (int side : {16, 22, 24, 32, 48, 64, 128, 256})
    EXPECT_TRUE(icon.availableSizes().contains(QSize(side, side))) << side;
}

// The desktop entry names the icon, and the install puts the SVG in the hicolor theme under
// that same name, where the desktop looks it up.
TEST(AppIcon, DesktopEntryAndThemeAgreeOnTheName) {
  const QString source = qEnvironmentVariable("TIDEWICK_SOURCE_DIR");
  ASSERT_FALSE(source.isEmpty());
  QSettings entry(source + "/data/com.quorvane.tidewick.desktop", QSettings::IniFormat);
  EXPECT_EQ(entry.value("Desktop Entry/Icon").toString(), AppIcon::kName);

  QTemporaryDir prefix;
  QProcess install;
  install.start("cmake", {"--install", TIDEWICK_BUILD_DIR, "--component", "icon", "--prefix", prefix.path()});
  ASSERT_TRUE(install.waitForFinished(120000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
  QFile installed(prefix.path() + "/share/icons/hicolor/scalable/apps/" + AppIcon::kName + ".svg");
  ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
  QFile compiled(AppIcon::kResource);
  ASSERT_TRUE(compiled.open(QIODevice::ReadOnly));
  EXPECT_EQ(installed.readAll(), compiled.readAll()) << "one icon, installed and compiled in";
}

// Set as the window icon, it heads every notice card that brings no mark of its own.
TEST(AppIcon, HeadsTheNoticeCard) {
  const QIcon before = QApplication::windowIcon();
  QApplication::setWindowIcon(AppIcon::icon());
  ASSERT_FALSE(KXNotice::defaultMark());
  auto clock = std::make_shared<KXNoticeClock>(6.5, false);
  KXNoticeCard card(KXNoticeContent("Up to date", "Nothing new fired since your last look."), KXNoticeTheme::system(),
                    clock, 344, {}, {}, {}, true);
  QImage img(card.size() * 2, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::transparent);
  card.render(&img);
  QApplication::setWindowIcon(before);
  // The mark's 16-point frame starts 12 points in; its gold dot sits where the brand puts it.
  const QImage head = img.copy(QRect(QPoint(24, 0), QSize(32, 80))).convertToFormat(QImage::Format_ARGB32);
  int gold = 0, ivory = 0;
  for (int y = 0; y < head.height(); ++y)
    for (int x = 0; x < head.width(); ++x) {
      gold += near(head.pixel(x, y), qRgb(0xD9, 0xB2, 0x6A), 30);
      ivory += near(head.pixel(x, y), qRgb(0xF3, 0xEE, 0xE4), 30);
    }
  EXPECT_GT(gold, 4) << "the dot";
  EXPECT_GT(ivory, 20) << "the ring and stem";
}

}  // namespace
