#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QLabel>

#include "UiKit.h"
#include "core/AppModel.h"
#include "support/Clipped.h"
#include "system/TouchDensity.h"
#include "ui/AlertsView.h"
#include "ui/Containers.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/PackagesView.h"
#include "ui/TodayView.h"

namespace {

using uikit::settle;

// Every page of the demo account, from the smallest window up: nothing on show is cut by its
// card, its row or its page. The PNGs go to TIDEWICK_SHOT_DIR when it is set.
TEST(NarrowWindows, NothingIsClippedFromTheMinimumSizeUp) {
  struct Case {
    TidewickSection section;
    QSize size;
    bool finger;
  };
  std::vector<Case> cases;
  for (TidewickSection section : {TidewickSection::today, TidewickSection::packages, TidewickSection::alerts})
    for (QSize size : {QSize(820, 520), QSize(900, 600), QSize(1000, 660)})
      for (bool finger : {false, true}) cases.push_back({section, size, finger});
  struct FingerOff {
    ~FingerOff() { TouchDensity::shared().setFinger(false); }
  } fingerOff;
  AppModel demo(true);
  ASSERT_FALSE(demo.packages().isEmpty());
  ASSERT_FALSE(demo.alerts().isEmpty());
  const QString dir = qEnvironmentVariable("TIDEWICK_SHOT_DIR");
  for (const Case& c : cases) {
    const QString name = QStringLiteral("%1-%2x%3%4")
                             .arg(TidewickSections::rawValue(c.section))
                             .arg(c.size.width())
                             .arg(c.size.height())
                             .arg(c.finger ? QStringLiteral("-finger") : QString());
    SCOPED_TRACE(name.toStdString());
    TouchDensity::shared().setFinger(c.finger);
    MainView view(demo, c.section);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(c.size);
    view.show();
    settle();
    auto* packages = qobject_cast<PackagesView*>(view.pageView());
    if (packages) {
      // A chosen package, not only the first one shown by default.
      ASSERT_GE(packages->rows().size(), 2u);
      packages->rows()[1]->click();
      settle();
      ASSERT_TRUE(packages->detail());
      EXPECT_EQ(packages->detail()->package().id, demo.packages()[1].id);
    }
    ASSERT_TRUE(view.pageView());
    EXPECT_EQ(view.size(), c.size);
    for (const PackageLine* line : view.findChildren<PackageLine*>())
      if (line->isVisibleTo(&view)) {
        EXPECT_GE(line->title()->width(), PackageLine::kMinTitleWidth) << line->title()->text().toStdString();
      }
    if (auto* alerts = qobject_cast<AlertsView*>(view.pageView())) {
      // The names keep their room; the times move under them rather than squeeze them.
      int rows = 0;
      for (const QWidget* open : alerts->findChildren<QWidget*>(QStringLiteral("open"))) {
        if (!open->isVisibleTo(alerts)) continue;
        ++rows;
        EXPECT_GE(open->width(), AlertsView::kMinNameWidth);
        const QWidget* times = open->findChild<QWidget*>(QStringLiteral("times"));
        ASSERT_TRUE(times);
        EXPECT_EQ(times->isVisibleTo(alerts), alerts->timesUnderNames());
      }
      EXPECT_EQ(rows, demo.alerts().size());
      if (c.size.width() >= 1000 && !c.finger) {
        EXPECT_FALSE(alerts->timesUnderNames()) << "room for every column";
      }
    }
    const QStringList problems = clipping::clipped(&view);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    if (!dir.isEmpty()) {
      QDir().mkpath(dir);
      view.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
      // The whole detail, down to the pills below the fold.
      if (packages)
        packages->detail()->widget()->grab().save(dir + QLatin1Char('/') + name + QStringLiteral("-detail.png"));
    }
  }
}

// The alert's type line: one line whose runs give way from the end, always showing where it was cut.
TEST(NarrowWindows, ARunLineIsCutFromItsEnd) {
  const QFont font = Fonts::system(11);
  const QFontMetrics fm(font);
  RunLine line(
      {{"Price", Color::aSecondary}, {"\u00B7 Paused", Color::aGold}, {"\u00B7 The page timed out", Color::aError}},
      font, 6);
  const int type = fm.horizontalAdvance("Price"), paused = fm.horizontalAdvance("\u00B7 Paused");
  const int whole = type + 6 + paused + 6 + fm.horizontalAdvance("\u00B7 The page timed out");
  const int ellipsis = fm.horizontalAdvance("\u2026");
  EXPECT_EQ(line.sizeHint().width(), whole);
  EXPECT_LT(line.minimumSizeHint().width(), type);
  auto texts = [&](int width) {
    QStringList t;
    int end = 0;
    for (const auto& p : line.pieces(width)) {
      t << p.text;
      EXPECT_GE(p.x, end) << "pieces overlap";
      end = p.x + fm.horizontalAdvance(p.text);
    }
    EXPECT_LE(end, width) << "drawn past the edge at " << width;
    return t;
  };
  EXPECT_EQ(texts(whole), QStringList({"Price", "\u00B7 Paused", "\u00B7 The page timed out"}));
  const QStringList cutError = texts(whole - 20);
  ASSERT_EQ(cutError.size(), 3);
  EXPECT_TRUE(cutError[2].endsWith(QChar(0x2026))) << cutError[2].toStdString();
  // No room for any of the error: the ellipsis follows the status.
  EXPECT_EQ(texts(type + 6 + paused + ellipsis), QStringList({"Price", "\u00B7 Paused", "\u2026"}));
  const QStringList cutStatus = texts(type + 6 + paused - 4);
  ASSERT_EQ(cutStatus.size(), 2);
  EXPECT_TRUE(cutStatus[1].endsWith(QChar(0x2026)));
  const QStringList cutType = texts(type - 4);
  ASSERT_EQ(cutType.size(), 1);
  EXPECT_TRUE(cutType[0].endsWith(QChar(0x2026)));
  // Read as one text by a screen reader.
  EXPECT_EQ(line.text(), "Price \u00B7 Paused \u00B7 The page timed out");
}

}  // namespace
