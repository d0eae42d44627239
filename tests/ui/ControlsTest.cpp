#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <cmath>

#include "platform/Appearance.h"
#include "platform/TextLines.h"
#include "support/KeyWalk.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"
#include "ui/StatusGlyph.h"
#include "ui/Switch.h"
#include "ui/Symbols.h"
#include "ui/checks/GlyphChecks.h"

namespace {

struct FingerOff {
  ~FingerOff() { TouchDensity::shared().setFinger(false); }
};

void hover(QWidget* w, bool in) {
  if (in) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  }
}

// Each control that does something is a Tab stop with a ring, acts once on Space, Return or
// Enter (holding the key acts once), and a click leaves the focus where it was.
TEST(Controls, TheKeyboardReachesAndPressesEveryControl) {
  struct Case {
    const char* name;
    std::function<QWidget*(std::function<void()>)> make;  // null action: a control that does nothing
    bool takesFocus;
  };
  auto label = [] { return new Text("Kettle", Fonts::row(), Color::aText); };
  const Case cases[] = {
      {"pill", [](auto a) { return new Pill("Refresh", false, a); }, true},
      {"filled pill", [](auto a) { return new Pill("Create", true, a); }, true},
      {"row with an action", [&](auto a) { return new HoverRow(a, Qt::AlignVCenter, label(), nullptr); }, true},
      {"row without one", [&](auto) { return new HoverRow({}, Qt::AlignVCenter, label(), nullptr); }, false},
      {"chip", [](auto a) { return new Chip("Paused", a); }, true},
      {"quiet button", [&](auto a) { return new QuietButton(a, label()); }, true},
      {"switch",
       [](auto a) {
         auto* s = new Switch;
         s->setAccessibleName("Sounds");
         QObject::connect(s, &Switch::toggled, s, [a] { a(); });
         return s;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* field = new QLineEdit(&window);
    field->setAccessibleName("Field");
    int hits = 0;
    QWidget* control = c.make([&hits] { ++hits; });
    control->setParent(&window);
    auto* l = new QVBoxLayout(&window);
    l->addWidget(field);
    l->addWidget(control);
    ASSERT_TRUE(keywalk::activate(&window));
    field->setFocus();
    keywalk::settle();

    // A click acts and leaves the focus in the field.
    QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    hover(control, false);
    EXPECT_EQ(QApplication::focusWidget(), field);
    const int clicked = hits;
    const QImage unfocused = control->grab().toImage();

    QWidget* next = keywalk::tab(&window);
    if (!c.takesFocus) {
      EXPECT_EQ(next, field) << "Tab passes a control that does nothing";
      continue;
    }
    EXPECT_EQ(clicked, 1);
    ASSERT_EQ(next, control) << "Tab reaches it";
    EXPECT_NE(control->grab().toImage(), unfocused) << "a ring shows while it has the focus";
    int expected = hits;
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
      keywalk::press(key);
      EXPECT_EQ(hits, ++expected) << "key " << key;
    }
    // Held down: the repeats do nothing more.
    QTest::keyPress(control, Qt::Key_Space);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
    QApplication::sendEvent(control, &repeat);
    QTest::keyRelease(control, Qt::Key_Space);
    EXPECT_EQ(hits, ++expected) << "the press acts, its repeat does not";
    // A key with a modifier is the window's, not the control's.
    QTest::keyClick(control, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(hits, expected);
    const QImage focused = control->grab().toImage();
    keywalk::tab(&window);
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_NE(control->grab().toImage(), focused) << "the ring goes with the focus";
  }
}

// Each control's fitted height with the pointer and with a finger.
// A text field's box shows the focus ring while the field has the focus: the caret alone is a
// thin line a sighted keyboard user loses. Only the box's edge is compared, where the caret never is.
// Wrapped text breaks between words, inside a word only when it is wider than the line, at the
// text's own line breaks; under a line limit the last line shown takes the rest, cut short.
TEST(Controls, WrappedTextBreaksBetweenWordsAndEndsWithAnEllipsisAtItsLimit) {
  const QFont font = Fonts::system(13);
  const int width = QFontMetrics(font).horizontalAdvance("Parcel arrives") + 2;
  struct Case {
    QString text;
    int most;
    QStringList lines;
  };
  const Case cases[] = {
      {"Parcel arrives today", 0, {"Parcel arrives", "today"}},
      {"Parcel\n\ntoday", 0, {"Parcel", "", "today"}},
      {"Parcel arrives today", 2, {"Parcel arrives", "today"}},
      {"Parcel arrives today at the door", 2, {"Parcel arrives"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const QStringList lines = platform::TextLines::wrap(c.text, font, width, c.most);
    if (c.most && c.text.size() > 20) {
      ASSERT_EQ(lines.size(), c.most);
      EXPECT_EQ(lines.first(), c.lines.first());
      EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(lines.last()), width);
    } else {
      EXPECT_EQ(lines, c.lines);
    }
  }
  // A word wider than the line is broken inside, and every piece fits.
  const QStringList pieces = platform::TextLines::wrap(QString(60, QChar('w')), font, width);
  EXPECT_GT(pieces.size(), 1);
  EXPECT_EQ(pieces.join(QString()), QString(60, QChar('w')));
  for (const QString& piece : pieces) EXPECT_LE(QFontMetrics(font).horizontalAdvance(piece), width);
}

TEST(Controls, ATextFieldsBoxShowsTheFocusRing) {
  QWidget window;
  auto* l = stack::v(&window, 8, stack::pad(12));
  auto* field = new QLineEdit;
  auto* box = new FieldBox(field);
  l->addWidget(box);
  auto* other = new Pill("Other", false, [] {});
  l->addWidget(other);
  ASSERT_TRUE(keywalk::activate(&window));
  auto edge = [box] { return box->grab().toImage().copy(0, 0, box->width(), 3); };
  other->setFocus();
  keywalk::settle();
  const QImage idle = edge();
  field->setFocus();
  keywalk::settle();
  EXPECT_NE(edge(), idle) << "no ring while the field has the focus";
  other->setFocus();
  keywalk::settle();
  EXPECT_EQ(edge(), idle) << "the ring stayed after the focus left";
}

TEST(Controls, FingerModeHeights) {
  FingerOff restore;
  struct Case {
    const char* name;
    std::function<QWidget*()> make;
    bool grows;
  };
  const std::vector<Case> cases = {
      {"pill", [] { return new Pill("Go", false, [] {}); }, true},
      {"chip", [] { return new Chip("All", [] {}); }, true},
      {"row with action", [] { return new HoverRow([] {}, Qt::AlignVCenter, new QWidget, nullptr); }, true},
      {"row without action", [] { return new HoverRow({}, Qt::AlignVCenter, new QWidget, nullptr); }, false},
      {"field box", [] { return new FieldBox(new QLineEdit); }, true},
  };
  for (const auto& c : cases) {
    TouchDensity::shared().setFinger(false);
    std::unique_ptr<QWidget> w(c.make());
    w->adjustSize();
    const int pointer = w->height();
    TouchDensity::shared().setFinger(true);
    w->adjustSize();
    const int finger = w->height();
    EXPECT_LT(pointer, 44) << c.name;
    if (c.grows) EXPECT_GE(finger, 44) << c.name;
    else EXPECT_EQ(finger, pointer) << c.name;
  }
  // A short pill is a 44 by 44 target with its padding grown, its capsule still centred.
  std::unique_ptr<Pill> pill(new Pill("Go", false, [] {}));
  pill->adjustSize();
  EXPECT_GE(pill->width(), 44);
  EXPECT_GE(pill->height(), 44);
  EXPECT_EQ(pill->capsule().center(), QRectF(pill->rect()).center());
  // The row without an action keeps its 26-point minimum in finger mode; with one it grows.
  HoverRow quiet({}, Qt::AlignVCenter, nullptr, nullptr), live([] {}, Qt::AlignVCenter, nullptr, nullptr);
  EXPECT_EQ(quiet.minimumRowHeight(), 26);
  EXPECT_EQ(live.minimumRowHeight(), 44);
  // Parts aligned to each other's tops are still centred, as one, in the taller finger row.
  auto* small = new QWidget;
  small->setFixedSize(20, 10);
  HoverRow topAligned([] {}, Qt::AlignTop, small, nullptr);
  topAligned.setAttribute(Qt::WA_DontShowOnScreen);
  topAligned.show();
  topAligned.adjustSize();
  QApplication::processEvents();
  EXPECT_EQ(topAligned.height(), 44);
  EXPECT_EQ(small->mapTo(&topAligned, small->rect().center()).y(), topAligned.rect().center().y());
}

TEST(Controls, PillFillAndBorderFollowHover) {
  platform::Appearance::shared().setOverride(false);
  Pill filled("Add", true, [] {}), outline("Refresh", false, [] {});
  EXPECT_EQ(filled.border().alpha(), 0);
  EXPECT_EQ(filled.background(), Ink::goldFill.light.color());
  hover(&filled, true);
  EXPECT_NEAR(filled.background().alphaF(), 0.9, 0.01);
  EXPECT_NEAR(outline.border().alphaF(), 0.55, 0.01);
  EXPECT_EQ(outline.background().alpha(), 0);
  hover(&outline, true);
  EXPECT_EQ(outline.background(), QColor(Color::aWash));
  hover(&outline, false);
  EXPECT_EQ(outline.background().alpha(), 0);

  HoverRow quiet({}, Qt::AlignVCenter, nullptr, nullptr), live([] {}, Qt::AlignVCenter, nullptr, nullptr);
  hover(&quiet, true);
  hover(&live, true);
  EXPECT_FALSE(quiet.highlighted());
  EXPECT_TRUE(live.highlighted());
  platform::Appearance::shared().setOverride(std::nullopt);
}

TEST(Controls, ChipBarShowsAndWritesTheOwnersSelection) {
  QString selection = "nothing";
  int writes = 0;
  ChipBar bar(
      {{"active", "On the way"}, {"delivered", "Delivered"}, {"all", "All"}}, [&] { return selection; },
      [&](const QString& v) {
        selection = v;
        ++writes;
      });
  for (auto* c : bar.chips()) EXPECT_FALSE(c->selected());
  bar.chips()[1]->click();
  EXPECT_EQ(selection, "delivered");
  EXPECT_TRUE(bar.chips()[1]->selected());
  EXPECT_FALSE(bar.chips()[0]->selected());
  bar.chips()[1]->click();
  EXPECT_EQ(writes, 2);
}

TEST(Controls, SectionHeaderIsCapitalisedAndSpaced) {
  SectionHeader h("Fired alerts");
  EXPECT_EQ(h.titleLabel()->text(), "FIRED ALERTS");
  EXPECT_NEAR(h.titleLabel()->font().letterSpacing(), 1.6, 0.01);
  EXPECT_EQ(h.titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(Fonts::header().pixelSize(), 11);
  EXPECT_EQ(Fonts::row().pixelSize(), 13);
}

TEST(Controls, FingerRingAnswersBesideASmallControlOnlyWithAFinger) {
  FingerOff restore;
  QWidget window;
  window.resize(200, 200);
  int runs = 0;
  auto* link = new QuietButton([&] { ++runs; }, new Text("All alerts", Fonts::system(11), Color::aGold), &window);
  link->setGeometry(80, 90, 60, 14);
  fingerRing(link, [&] { ++runs; });
  window.show();
  const QPoint below = link->geometry().center() + QPoint(0, 12);
  QTest::mouseClick(&window, Qt::LeftButton, {}, below);
  EXPECT_EQ(runs, 0);
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
  EXPECT_EQ(runs, 1);
  TouchDensity::shared().setFinger(true);
  QTest::mouseClick(&window, Qt::LeftButton, {}, below);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(link->size(), QSize(60, 14));  // the ring never changes the control
}

TEST(Controls, FingerTapMakesTheWholeRowAnswerOnlyWithAFinger) {
  FingerOff restore;
  QWidget window;
  window.resize(300, 100);
  auto* row = new QWidget(&window);
  row->setGeometry(0, 0, 300, 60);
  auto* label = new QLabel("Package", row);
  label->setGeometry(10, 20, 80, 20);
  auto* button = new QPushButton("Open", row);
  button->setGeometry(200, 15, 80, 30);
  int taps = 0, presses = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++presses; });
  fingerTap(row, [&] { ++taps; });
  window.show();
  QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(150, 50));
  EXPECT_EQ(taps, 0);
  TouchDensity::shared().setFinger(true);
  QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(150, 50));
  EXPECT_EQ(taps, 2);
  // A control inside the row keeps its own tap.
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(taps, 2);
  // Lifting outside the row cancels the tap.
  QTest::mousePress(label, Qt::LeftButton, {}, label->rect().center());
  QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(10, 200));
  EXPECT_EQ(taps, 2);
}

TEST(Glyph, BothStatesDrawAndDiffer) {
  EXPECT_TRUE(StatusGlyph::selftest().isEmpty()) << StatusGlyph::selftest().join("; ").toStdString();
  auto count = [](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) != 0;
    return n;
  };
  const QImage idle = StatusGlyph::render(false, {34, 36}, Qt::black);
  const QImage news = StatusGlyph::render(true, {34, 36}, Qt::black);
  EXPECT_GT(count(idle), 59);
  EXPECT_GT(count(news), count(idle));
  // Only the dot differs: outside its news-size disc the two images agree.
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 34; ++x) {
      const double dx = x + 0.5 - 13.75, dy = y + 0.5 - 18.0;
      if (dx * dx + dy * dy > 7.0 * 7.0) {
        ASSERT_EQ(idle.pixel(x, y), news.pixel(x, y)) << x << "," << y;
      }
    }
  const QIcon icon = StatusGlyph::image(true);
  EXPECT_EQ(icon.availableSizes().size(), 2);
  EXPECT_EQ(StatusGlyph::description(false), "Tidewick");
  EXPECT_EQ(StatusGlyph::description(true), "Tidewick, something new");
  // Ink reads on its panel.
  EXPECT_GT(Ink::contrast(RGB{0.1, 0.1, 0.1}, Ink::text.dark), 4.5);
  EXPECT_EQ(StatusGlyph::ink(true), Ink::text.dark.color());
}

// A symbol is as wide and high as a glyph of its point size, to the nearest whole pixel, down as
// well as up: the largest size below a half (0.49999999999999994) plus a half is 1.0 in doubles.
TEST(Glyph, ASymbolIsItsPointSizeRoundedToWholePixels) {
  struct Case {
    double points;
    int side;
  };
  const Case cases[] = {{13, 16}, {11, 14}, {9, 11}, {0.4, 1}, {0.39999999999999997, 0}};
  for (const auto& c : cases) {
    SymbolView view(QStringLiteral("plus"), c.points, Color::aGold);
    EXPECT_EQ(view.size(), QSize(c.side, c.side)) << c.points * 1.25 << " pixels";
  }
}

TEST(Glyph, TheTrayGlyphAsDrawnReadsOnDarkAndLightBarsWhateverTheAppearance) {
  // The bars of the panels users meet: xfce4-panel dark and light, waybar's default.
  auto luminance = [](QRgb c) {
    auto lin = [](int v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
  };
  const std::optional<bool> before = platform::Appearance::shared().override();
  for (bool dark : {false, true}) {
    platform::Appearance::shared().setOverride(dark);
    for (bool news : {false, true}) {
      const QImage img = StatusGlyph::barImage(news, {22, 22});
      ASSERT_FALSE(img.isNull());
      for (QRgb bar :
           {qRgb(0x1f, 0x1f, 0x21), qRgb(0x35, 0x35, 0x35), qRgb(0xf0, 0xf0, 0xed), qRgb(0x2b, 0x30, 0x3b)}) {
        // Composited on the bar, at least twenty of the glyph's pixels stand out three to one.
        QImage on(img.size(), QImage::Format_ARGB32_Premultiplied);
        on.fill(bar);
        QPainter(&on).drawImage(0, 0, img);
        int standing = 0;
        for (int y = 0; y < on.height(); ++y)
          for (int x = 0; x < on.width(); ++x) {
            const double a = luminance(on.pixel(x, y)), b = luminance(bar);
            standing += (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05) >= 3.0;
          }
        EXPECT_GE(standing, 20) << "news " << news << " dark " << dark << " on " << QColor(bar).name().toStdString();
      }
    }
  }
  platform::Appearance::shared().setOverride(before);
  EXPECT_EQ(StatusGlyph::iconName(false), "com.quorvane.tidewick-symbolic");
  EXPECT_EQ(StatusGlyph::iconName(true), "com.quorvane.tidewick-news-symbolic");
}

}  // namespace

namespace {
// A switch of appearance needs no rebuild: the next paint resolves every token again.
TEST(Controls, ViewsFollowTheAppearanceWithoutRebuild) {
  auto& look = platform::Appearance::shared();
  QWidget host;
  auto* l = new QVBoxLayout(&host);
  auto* card = new Card;
  auto* text = new Text("Arriving today", Fonts::row(), Color::aText);
  card->add(text);
  l->addWidget(card);
  host.resize(200, 80);
  look.setOverride(false);
  const QImage light = card->grab().toImage();
  look.setOverride(true);
  const QImage dark = card->grab().toImage();
  const QPoint inside(card->width() - 6, card->height() / 2);
  EXPECT_EQ(light.pixelColor(inside).rgb(), Ink::card.light.color().rgb());
  EXPECT_EQ(dark.pixelColor(inside).rgb(), Ink::card.dark.color().rgb());
  EXPECT_EQ(text->palette().color(QPalette::WindowText), Ink::text.dark.color());
  look.setOverride(std::nullopt);
}
}  // namespace
