#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QLabel>

#include "core/AppModel.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/PackagesView.h"

namespace {

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

QString describe(const QWidget* w) {
  QString d = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) d += QLatin1Char('#') + w->objectName();
  if (auto* l = qobject_cast<const QLabel*>(w)) d += QStringLiteral(" \"") + l->text().left(40) + QLatin1Char('"');
  if (auto* p = qobject_cast<const Pill*>(w)) d += QStringLiteral(" \"") + p->title() + QLatin1Char('"');
  return d;
}

QString rect(const QRect& r) { return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

// The scroll area whose viewport shows w, when w is the area's scrolled body.
const QAbstractScrollArea* scrolledBy(const QWidget* w) {
  const QWidget* viewport = w->parentWidget();
  auto* area = viewport ? qobject_cast<const QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
  return area && area->viewport() == viewport ? area : nullptr;
}

// Everything on show that its container cuts: a child standing out of its parent (a scrolled
// body may only run past the bottom, never the sides), or laid out smaller than it needs to
// show its content (a text narrower than its words, a wrapped text shorter than its lines).
QStringList clipped(const QWidget* root) {
  QStringList out;
  for (const QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->isWindow()) continue;
    const QWidget* parent = w->parentWidget();
    const QRect g = w->geometry();
    if (scrolledBy(w)) {
      if (g.left() < 0 || g.right() > parent->width() - 1)
        out << describe(w) + QStringLiteral(" is wider than its scroller ") + rect(g) + QStringLiteral(" in ") +
                   rect(parent->rect());
    } else if (!parent->rect().contains(g)) {
      out << describe(w) + QStringLiteral(" stands out of ") + describe(parent) + QLatin1Char(' ') + rect(g) +
                 QStringLiteral(" in ") + rect(parent->rect());
    }
    const QSize need = w->minimumSizeHint();
    if (need.isValid() && w->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored &&
        (w->width() < need.width() || w->height() < need.height()))
      out << describe(w) + QStringLiteral(" is squeezed to ") + rect(g) + QStringLiteral(", needs %1x%2")
                                                                         .arg(need.width())
                                                                         .arg(need.height());
    if (w->hasHeightForWidth() && w->height() < w->heightForWidth(w->width()))
      out << describe(w) + QStringLiteral(" cuts its lines: ") + rect(g) +
                 QStringLiteral(", needs height %1").arg(w->heightForWidth(w->width()));
  }
  return out;
}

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
    const QStringList problems = clipped(&view);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    if (!dir.isEmpty()) {
      QDir().mkpath(dir);
      view.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
      // The whole detail, down to the pills below the fold.
      if (packages) packages->detail()->widget()->grab().save(dir + QLatin1Char('/') + name + QStringLiteral("-detail.png"));
    }
  }
}

// The alert's type line: one line whose runs give way from the end, always showing where it was cut.
TEST(NarrowWindows, ARunLineIsCutFromItsEnd) {
  const QFont font = Fonts::system(11);
  const QFontMetrics fm(font);
  RunLine line({{"Price", Color::aSecondary}, {"\u00B7 Paused", Color::aGold}, {"\u00B7 The page timed out", Color::aError}},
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
