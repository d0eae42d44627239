/*
 * Draws and runs a two-way switch for the presence choice, with a title above and an optional
 * caption below. The picker paints everything and handles the mouse and the keys; its two child
 * segments paint nothing, but hold the focus and stand as radio buttons for a screen reader. A
 * click, a key or a reader's press ends in choose(), which sets the choice on AppPresence. Its
 * signal then brings changed(), which repaints, moves the focus and announces the caption. The
 * picker keeps no copy of the choice, so it also follows changes made elsewhere.
 */
#include "system/AppPresencePicker.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QWindow>
#include <cmath>
#include <vector>

#include "platform/Announcement.h"
#include "platform/Defaults.h"
#include "platform/Fonts.h"
#include "platform/WindowManager.h"

namespace {
constexpr int kSpacing = 8, kPad = 3, kGap = 2, kSegmentPadV = 6, kTrackRadius = 9, kSegmentRadius = 7;

QFont titleFont() { return platform::Fonts::system(13, QFont::DemiBold); }
QFont segmentFont(bool selected) { return platform::Fonts::system(12, selected ? QFont::DemiBold : QFont::Normal); }
QFont captionFont() { return platform::Fonts::system(11); }

// Measured in the heavier font of the selected segment whichever segment is meant, so the track
// keeps its height as the choice moves.
int segmentHeight() {
  const QFontMetrics fm(segmentFont(true));
  return fm.height() + 2 * kSegmentPadV;
}

void fillRounded(QPainter& p, const QRectF& r, qreal radius, const QColor& c) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  p.fillPath(path, c);
}

// One segment: a child of the picker over the part of the track it paints, which holds the
// keyboard focus while the choice is its own. The picker takes the pointer and the keys.
class PresenceSegment : public QWidget {
 public:
  PresenceSegment(AppPresencePicker* picker, int index) : QWidget(picker), picker_(picker), index_(index) {
    // Presses fall through to the picker, which finds the segment from the position itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  AppPresencePicker* picker() const { return picker_; }
  int index() const { return index_; }

 protected:
  // The picker draws the focus ring around its track.
  void focusInEvent(QFocusEvent* e) override {
    QWidget::focusInEvent(e);
    picker_->update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    QWidget::focusOutEvent(e);
    picker_->update();
  }

 private:
  AppPresencePicker* picker_;
  int index_;
};

// One segment as a screen reader sees it: one of two radio buttons, pressed to choose it.
class SegmentAccessible : public QAccessibleWidget {
 public:
  explicit SegmentAccessible(PresenceSegment* segment) : QAccessibleWidget(segment, QAccessible::RadioButton) {}
  PresenceSegment* segment() const { return static_cast<PresenceSegment*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name) return {};
    return PresenceChoices::title(PresenceChoices::all[segment()->index()]);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Either segment can be chosen and then holds the focus; only the chosen one is a Tab stop.
    s.focusable = true;
    s.checkable = true;
    s.checked = segment()->picker()->selected(segment()->index());
    s.selectable = true;
    s.selected = s.checked;
    return s;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) segment()->picker()->choose(segment()->index());
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// The picker is one group named by its title that holds the two segments.
class PickerAccessible : public QAccessibleWidget {
 public:
  explicit PickerAccessible(AppPresencePicker* picker) : QAccessibleWidget(picker, QAccessible::Grouping) {}
  AppPresencePicker* picker() const { return static_cast<AppPresencePicker*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return picker()->label();
    if (t == QAccessible::Description) return picker()->caption();
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return int(segments().size()); }
  QAccessibleInterface* child(int i) const override {
    const std::vector<PresenceSegment*> all = segments();
    return i >= 0 && i < int(all.size()) ? QAccessible::queryAccessibleInterface(all[size_t(i)]) : nullptr;
  }
  // Compares the widgets behind the interfaces, not the interface pointers.
  int indexOfChild(const QAccessibleInterface* c) const override {
    const std::vector<PresenceSegment*> all = segments();
    for (size_t i = 0; i < all.size(); ++i)
      if (c && c->object() == all[i]) return int(i);
    return -1;
  }
  // The point comes in screen coordinates and is mapped to the picker first. The title, the
  // caption, the padding and the gap belong to no segment and give null.
  QAccessibleInterface* childAt(int x, int y) const override {
    const int i = picker()->segmentAt(picker()->mapFromGlobal(QPoint(x, y)));
    return i < 0 ? nullptr : child(i);
  }

 private:
  // Places each segment by its own index, not by its order among the children, then drops empty
  // places. With only the first segment made, the count is therefore 1.
  std::vector<PresenceSegment*> segments() const {
    std::vector<PresenceSegment*> out(2, nullptr);
    for (QObject* o : picker()->children())
      if (auto* s = dynamic_cast<PresenceSegment*>(o); s && s->index() >= 0 && s->index() < 2)
        out[size_t(s->index())] = s;
    std::erase(out, nullptr);
    return out;
  }
};

QAccessibleInterface* pickerFactory(const QString& className, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  if (className == QLatin1String("AppPresencePicker"))
    return new PickerAccessible(static_cast<AppPresencePicker*>(object));
  // PresenceSegment has no Q_OBJECT, so Qt asks for it under the class name QWidget and only the
  // cast can tell it from other widgets. Null for the rest lets Qt go on to its other factories.
  if (auto* segment = dynamic_cast<PresenceSegment*>(object)) return new SegmentAccessible(segment);
  return nullptr;
}
}  // namespace

// PresenceContrast ---------------------------------------------------------------------------

double PresenceContrast::luminance(double r, double g, double b) {
  // Takes channels from 0 to 1. The weights below add up to 1, so black gives 0 and white gives 1.
  auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

QColor PresenceContrast::labelOn(const QColor& accent) {
  if (!accent.isValid()) return Qt::white;
  const QColor c = accent.toRgb();
  const double l = luminance(c.redF(), c.greenF(), c.blueF());
  auto ratio = [](double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); };
  // Picks the label colour with the higher contrast. At a luminance of 0.2, black gives 0.25 /
  // 0.05 = 5 and white 1.05 / 0.25 = 4.2, so the label is black; at 0.1 it is 3 against 7, so
  // white. A tie goes to white.
  return ratio(l, 0) > ratio(l, 1) ? QColor(Qt::black) : QColor(Qt::white);
}

// AppPresencePicker --------------------------------------------------------------------------

AppPresencePicker::AppPresencePicker(AppPresence& presence, QString label, Colors colors, bool showsCaption,
                                     QWidget* parent)
    : QWidget(parent), presence_(presence), label_(std::move(label)), colors_(colors), showsCaption_(showsCaption) {
  // The static initialiser runs once in the process, so further pickers do not install the factory
  // again.
  static const bool factory = [] {
    QAccessible::installFactory(&pickerFactory);
    return true;
  }();
  Q_UNUSED(factory);
  setFocusPolicy(Qt::StrongFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName(label_);
  for (int i = 0; i < 2; ++i) segments_[size_t(i)] = new PresenceSegment(this, i);
  // Needs both segments to exist, as it sets the focus policy of each.
  focusOnChosen();
  // The picker follows the choice wherever it changes (the Show In menu too).
  connect(&presence_, &AppPresence::appPresenceChanged, this, &AppPresencePicker::changed);
}

void AppPresencePicker::setColors(const Colors& colors) {
  // Colours change no size, so a repaint is enough and no new layout is asked for.
  colors_ = colors;
  update();
}

QColor AppPresencePicker::selectedText() const {
  // A label colour that was given wins over the one worked out from the accent.
  return colors_.selectedLabel ? *colors_.selectedLabel : PresenceContrast::labelOn(colors_.accent);
}

QString AppPresencePicker::caption() const {
  // Without a tray host the tray choice acts as taskbar only, and says so. Where the window
  // manager does not minimise, a closed window leaves the screen and only a new start brings it back.
  if (presence_.effectiveChoice() == PresenceChoice::dockOnly && !platform::WindowManager::minimizes())
    return presence_.appName() + " keeps running all the time, with no tray item. Starting " + presence_.appName() +
           " again brings its window back.";
  // Has to come after the case above, which is the narrower one of the same condition.
  if (presence_.effectiveChoice() == PresenceChoice::dockOnly)
    return presence_.appName() + " stays in the taskbar and Alt+Tab all the time, with no tray item.";
  return presence_.appName() +
         " lives in the tray. It shows in the taskbar and Alt+Tab while one of its windows is open.";
}

bool AppPresencePicker::selected(int i) const {
  // Compares with the user's choice, not the effective one: without a tray host the tray segment
  // stays marked while the caption describes taskbar only.
  return i >= 0 && i < 2 && presence_.choice() == PresenceChoices::all[i];
}

void AppPresencePicker::step(int delta) {
  // C++ keeps the sign in a remainder, so 2 is added before the second one: from 0 a step of -1
  // gives -1, then (-1 + 2) % 2 = 1. With two choices either arrow leads to the other one.
  const int raw = ((PresenceChoices::rawValue(presence_.choice()) + delta) % 2 + 2) % 2;
  choose(raw);
}

void AppPresencePicker::choose(int i) {
  if (i < 0 || i > 1) return;
  // The person picked it: a settings file that cannot be read gives way to it.
  const platform::Defaults::UsersChange mine;
  // Picking the choice already held ends inside set() without a signal, so changed() does not run.
  presence_.set(PresenceChoices::all[i]);
}

void AppPresencePicker::changed() {
  updateGeometry();  // the caption's length changes with the choice
  update();
  if (QAccessible::isActive()) {
    QAccessibleEvent e(this, QAccessible::SelectionWithin);
    QAccessible::updateAccessibility(&e);
  }
  // Only a focused picker announces its caption; a change made while the focus is elsewhere goes
  // unannounced.
  const bool focused = hasFocus();
  focusOnChosen();
  // A reader hears the choice as the focus comes to it, and then what it means: the caption,
  // which Qt's bridge says nothing of as it changes.
  if (focused) platform::Announcement::post(this, caption());
}

void AppPresencePicker::focusOnChosen() {
  QWidget* chosen = nullptr;
  for (int i = 0; i < 2; ++i) {
    QWidget* s = segments_[size_t(i)];
    s->setFocusPolicy(selected(i) ? Qt::TabFocus : Qt::NoFocus);
    if (selected(i)) chosen = s;
  }
  if (!chosen) return;
  // hasFocus() asks the focus proxy, which is still the old segment here, so it is read before the
  // proxy changes. setFocusProxy() does not move the focus from one segment to the other; without
  // the explicit setFocus() it would stay on the one left behind.
  const bool focused = hasFocus();
  setFocusProxy(chosen);
  if (focused && !chosen->hasFocus()) chosen->setFocus(Qt::OtherFocusReason);
}

// Painting, hit testing, the segments' geometry and the caption's place all follow from this
// rectangle, so they move together.
QRect AppPresencePicker::trackRect() const {
  const int top = QFontMetrics(titleFont()).height() + kSpacing;
  return QRect(0, top, width(), segmentHeight() + 2 * kPad);
}

QRect AppPresencePicker::segmentRect(int i) const {
  const QRect track = trackRect().adjusted(kPad, kPad, -kPad, -kPad);
  const int w = (track.width() - kGap) / 2;
  // The second segment takes what is left, so an odd width loses no pixel. A picker 321 wide has
  // 315 inside the padding: w is (315 - 2) / 2 = 156, and the segments are 156 and 157 wide.
  return QRect(track.left() + i * (w + kGap), track.top(), i == 0 ? w : track.width() - w - kGap, track.height());
}

int AppPresencePicker::segmentAt(const QPoint& p) const {
  for (int i = 0; i < 2; ++i)
    if (segmentRect(i).contains(p)) return i;
  return -1;
}

int AppPresencePicker::captionHeight(int width) const {
  if (!showsCaption_) return 0;
  const QFontMetrics fm(captionFont());
  // The height of 10000 only leaves room for wrapped lines. The width is at least 1, so a picker
  // without a size yet can still be measured.
  return fm.boundingRect(QRect(0, 0, std::max(width, 1), 10000), Qt::TextWordWrap, caption()).height();
}

QRect AppPresencePicker::captionRect() const {
  const QRect track = trackRect();
  // QRect::bottom() is the last row inside the track, so 1 is added to reach the first row below
  // it.
  return QRect(0, track.bottom() + 1 + kSpacing, width(), captionHeight(width()));
}

// Has to add up to what trackRect() and captionRect() lay out, but for the width asked about, as
// the caption wraps differently at each width.
int AppPresencePicker::heightForWidth(int w) const {
  int h = QFontMetrics(titleFont()).height() + kSpacing + segmentHeight() + 2 * kPad;
  if (showsCaption_) h += kSpacing + captionHeight(w);
  return h;
}

QSize AppPresencePicker::sizeHint() const {
  const int w = 320;
  return {w, heightForWidth(w)};
}

QSize AppPresencePicker::minimumSizeHint() const {
  // Both segment titles on one line, side by side.
  const QFontMetrics fm(segmentFont(true));
  int widest = 0;
  for (PresenceChoice c : PresenceChoices::all)
    widest = std::max(widest, fm.horizontalAdvance(PresenceChoices::title(c)));
  // With a widest title of 70 this gives 2 * 86 + 2 + 6 = 180. Each segment is then 86 wide, and
  // painting elides only beyond 86 - 8 = 78, so both titles show whole.
  const int w = 2 * (widest + 16) + kGap + 2 * kPad;
  return {w, heightForWidth(w)};
}

void AppPresencePicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(titleFont());
  p.setPen(colors_.primary);
  const int titleH = QFontMetrics(titleFont()).height();
  p.drawText(QRect(0, 0, width(), titleH), Qt::AlignLeft | Qt::AlignVCenter, label_);

  const QRect track = trackRect();
  fillRounded(p, track, kTrackRadius, colors_.ground);
  // True while the chosen segment holds the focus, since it is the focus proxy; the segments'
  // focus events ask for this repaint.
  if (hasFocus()) {
    QPen ring(colors_.accent, 2);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    // A pen 2 wide straddles its path, so an inset of 1 keeps the ring inside the track.
    p.drawRoundedRect(QRectF(track).adjusted(1, 1, -1, -1), kTrackRadius, kTrackRadius);
  }
  for (int i = 0; i < 2; ++i) {
    const QRect r = segmentRect(i);
    const bool on = selected(i);
    if (on) fillRounded(p, r, kSegmentRadius, colors_.accent);
    p.setFont(segmentFont(on));
    p.setPen(on ? selectedText() : colors_.primary);
    const QString title =
        QFontMetrics(segmentFont(on))
            .elidedText(PresenceChoices::title(PresenceChoices::all[i]), Qt::ElideRight, r.width() - 8);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, title);
  }
  if (showsCaption_) {
    p.setFont(captionFont());
    p.setPen(colors_.captionColor);
    p.drawText(captionRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, caption());
  }
}

void AppPresencePicker::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // The press only remembers its segment, or -1 outside both. The release chooses when it lands on
  // the same one, so dragging off before letting go cancels the click.
  pressed_ = segmentAt(e->position().toPoint());
  e->accept();
}

void AppPresencePicker::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  const int at = segmentAt(e->position().toPoint());
  if (at >= 0 && at == pressed_) choose(at);
  pressed_ = -1;
  e->accept();
}

// The focus sits on a child segment, which leaves its keys unhandled, so Qt passes them up to this
// parent.
void AppPresencePicker::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Left || e->key() == Qt::Key_Right) {
    step(e->key() == Qt::Key_Left ? -1 : 1);
    e->accept();
    return;
  }
  // Space and Return act as on every other control: of two choices, the other one.
  const int k = e->key();
  // Enter on the keypad carries the keypad modifier, which is therefore let through. With Ctrl,
  // Shift or Alt the key goes to the base class.
  if ((k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter) && !(e->modifiers() & ~Qt::KeypadModifier)) {
    // A held key would flip the choice back and forth, so its repeats are accepted but do nothing.
    if (!e->isAutoRepeat()) step(1);
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void AppPresencePicker::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // No layout places the segments. A reader takes their bounds from this geometry, so it must
  // match the rectangles that are painted and hit tested.
  for (int i = 0; i < 2; ++i) segments_[size_t(i)]->setGeometry(segmentRect(i));
}
