/*
 * Implements the shared controls and the focus, touch and menu helpers that pages build on. A
 * click or key press on a button ends in QuietButton::click(), which runs the stored action; Pill,
 * HoverRow and Chip add only their sizes and painting. Sizes depend on TouchDensity's finger mode,
 * and onFinger makes a widget lay itself out again when that changes. Several helpers work through
 * one event filter or update handler for the whole application, installed at first use, so they
 * see events of widgets they do not own. FocusKeeper and ContentSwap act in both constructor and
 * destructor, so their lifetime must enclose the rebuilding of the content.
 */
#include "ui/Controls.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QStyle>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>
#include <utility>

#include "core/Note.h"
#include "platform/Announcement.h"
#include "platform/Appearance.h"
#include "system/TouchDensity.h"
#include "ui/Fonts.h"

namespace {
// Used for both the least height and, in most controls here, the least width of a target.
constexpr int kTarget = TouchDensity::kTarget;

// Relayouts a widget whenever finger mode starts or ends.
template <typename F>
void onFinger(QWidget* w, F f) {
  // The widget is the context object, so the connection ends with it and the captured pointer is
  // not used after its deletion. f runs first, so that margins or minimum sizes it changes already
  // count when updateGeometry() makes the layout ask for new size hints.
  QObject::connect(&TouchDensity::shared(), &TouchDensity::fingerChanged, w, [w, f] {
    f();
    w->updateGeometry();
    w->update();
  });
}
QFont pillFont() { return Fonts::system(12, QFont::Medium); }
}  // namespace

bool fingerMode() { return TouchDensity::shared().finger(); }

// Grows a size but never shrinks it. With a target of 44 and minWidth 44, content of 30 by 24
// becomes 44 by 44, and content of 100 by 24 becomes 100 by 44. With the default minWidth of 0 the
// width stays as it is.
QSize fingerTarget(QSize content, int minWidth) {
  if (!fingerMode()) return content;
  return {std::max(content.width(), minWidth), std::max(content.height(), kTarget)};
}

// QuietButton ---------------------------------------------------------------------------------

QuietButton::QuietButton(std::function<void()> action, QWidget* label, QWidget* parent)
    : QWidget(parent), action_(std::move(action)) {
  followAppearance();
  // Without an action the button must not be a Tab stop. setAction() repeats this choice, so the
  // policy follows the action whenever it is replaced.
  setFocusPolicy(action_ ? Qt::TabFocus : Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  if (label) {
    auto* l = stack::h(this, 0);
    l->addWidget(label);
  }
}

void QuietButton::setAction(std::function<void()> action) {
  action_ = std::move(action);
  setFocusPolicy(action_ ? Qt::TabFocus : Qt::NoFocus);
}

// The base call dispatches to the subclass's paintEvent first, so the ring lies above the button's
// own painting. Subclasses only override the three focusRing functions to shape it. Child widgets
// are painted afterwards and would cover a ring that ran beneath them.
bool QuietButton::event(QEvent* e) {
  const bool done = QWidget::event(e);
  // Drawn over whatever the control paints, still inside the paint event.
  if (e->type() == QEvent::Paint && hasFocus()) {
    QPainter p(this);
    paint::focusRing(p, focusRingRect(), focusRingRadius(), focusRingOnFill());
  }
  return done;
}

void QuietButton::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  const bool press = k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Select;
  // The keypad modifier is masked out because the keypad's Enter carries it. With another modifier
  // held, as in Ctrl+Return, the base class gets the event and leaves it to the parent.
  if (!press || !action_ || (e->modifiers() & ~Qt::KeypadModifier)) {
    QWidget::keyPressEvent(e);
    return;
  }
  // Repeats are accepted too, though they do nothing, so that a held key does not fall through to
  // a parent widget.
  e->accept();
  // Holding the key acts once.
  if (!e->isAutoRepeat()) click();
}

void QuietButton::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  update();
}

void QuietButton::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  update();
}

namespace {
// Holds the button whose action is running. A QPointer turns null by itself if that action deletes
// the button, so pressing() does not return a dangling pointer.
QPointer<QuietButton>& pressingNow() {
  static QPointer<QuietButton> pressed;
  return pressed;
}
}  // namespace

QWidget* QuietButton::pressing() { return pressingNow(); }

// Every way of pressing the button meets here. The signal goes out before the action runs. The
// button then takes the pressing slot and keeps the previous holder in a local, so a click made
// from inside another button's action hands the slot back to the outer button afterwards. No
// member is touched once run() has returned, since the button may be gone by then.
void QuietButton::click() {
  if (!action_) return;
  auto run = action_;  // the action may replace or delete this button
  emit clicked();
  const QPointer<QuietButton> outer = std::exchange(pressingNow(), this);
  run();
  pressingNow() = outer;
}

void QuietButton::enterEvent(QEnterEvent*) {
  hover_ = true;
  hoverChanged();
}
void QuietButton::leaveEvent(QEvent*) {
  hover_ = false;
  hoverChanged();
}
void QuietButton::mousePressEvent(QMouseEvent* e) {
  // An ignored press travels on to the parent, so a button without an action does not block a
  // clickable row or panel around it.
  if (e->button() != Qt::LeftButton || !action_) {
    e->ignore();
    return;
  }
  pressed_ = true;
  e->accept();
}
void QuietButton::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_) {
    e->ignore();
    return;
  }
  // Cleared before click(), because the action may delete the button. A release outside the
  // rectangle clears it as well, which is how a user backs out of a press.
  pressed_ = false;
  if (rect().contains(e->position().toPoint())) click();
}

// Pill -----------------------------------------------------------------------------------------

Pill::Pill(const QString& title, bool filled, std::function<void()> action, QWidget* parent)
    : QuietButton(std::move(action), nullptr, parent), title_(title), filled_(filled) {
  // Stored on the widget because contentSize() measures with font() and paintEvent() draws with
  // it; the two must agree or the title would not fit its capsule.
  setFont(pillFont());
  applyName();
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // No extra work is needed on a mode change: sizeHint() reads the mode afresh, and onFinger asks
  // for the new layout and repaint.
  onFinger(this, [] {});
}

void Pill::setTitle(const QString& t) {
  if (t == title_) return;
  title_ = t;
  // The accessible name is built from the title, so it has to be renewed before anyone hears of
  // the change through titleChanged.
  applyName();
  updateGeometry();
  update();
  emit titleChanged(t);
}

void Pill::setSubject(const QString& subject) {
  subject_ = subject;
  applyName();
}

void Pill::applyName() { setAccessibleName(subject_.isEmpty() ? title_ : title_ + QStringLiteral(": ") + subject_); }

// The size of the drawn capsule, not of the touch target. A title 60 wide in a font 15 high gives
// 80 by 23 normally and 88 by 33 in finger mode; sizeHint() then raises the latter to 88 by 44.
QSize Pill::contentSize() const {
  const QFontMetrics fm(font());
  const bool f = fingerMode();
  const int ph = f ? 14 : 10, pv = f ? 9 : 4;
  return {fm.horizontalAdvance(title_) + 2 * ph, fm.height() + 2 * pv};
}

QSize Pill::sizeHint() const { return fingerTarget(contentSize(), kTarget); }

// Centres the capsule in the actual widget size. A capsule 33 high in a widget 44 high starts at
// 5.5, which is why the rectangle is in floating point.
QRectF Pill::capsule() const {
  const QSize c = contentSize();
  return QRectF((width() - c.width()) / 2.0, (height() - c.height()) / 2.0, c.width(), c.height());
}

QColor Pill::background() const {
  if (filled_) return paint::withOpacity(Color::aGoldFill, hovered() ? 0.9 : 1.0);
  return hovered() ? QColor(Color::aWash) : QColor(Qt::transparent);
}

// A filled pill gets opacity 0, so paintEvent() can stroke the border in both styles without a
// branch.
QColor Pill::border() const { return paint::withOpacity(Color::aGoldFill, filled_ ? 0.0 : 0.55); }

void Pill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF r = capsule();
  paint::fill(p, r, 8, background());
  paint::strokeInside(p, r, 8, border());
  p.setPen(filled_ ? QColor(Color::aOnGold) : QColor(Color::aGold));
  p.setFont(font());
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, title_);
}

// HoverRow -------------------------------------------------------------------------------------

HoverRow::HoverRow(std::function<void()> action, Qt::Alignment vertical, QWidget* leading, QWidget* trailing,
                   QWidget* parent)
    : QuietButton(std::move(action), nullptr, parent) {
  // The parts align with each other as asked; together they are centred in the row's height.
  auto* content = new QWidget;
  // The inner widget lets the two parts align with each other by `vertical`, while the outer
  // layout centres the pair as one. The leading part has stretch 1 and takes the spare width,
  // which pushes the trailing part to the right edge.
  auto* l = stack::h(content, 8);
  if (leading) l->addWidget(leading, 1, vertical);
  if (trailing) l->addWidget(trailing, 0, vertical);
  stack::h(this, 0, {8, 0, 8, 0})->addWidget(content, 1, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  onFinger(this, [] {});
}

// Rows without an action keep the low minimum even in finger mode, since there is nothing on them
// to tap.
int HoverRow::minimumRowHeight() const { return fingerMode() && hasAction() ? kTarget : 26; }

// Starts from what the layout needs and only raises it. Outside finger mode content 20 high gives
// a row of 26, and content 30 high stays at 30. minimumSizeHint() applies the same floor.
QSize HoverRow::sizeHint() const {
  QSize s = QuietButton::sizeHint();
  s.setHeight(std::max(s.height(), minimumRowHeight()));
  return s;
}

QSize HoverRow::minimumSizeHint() const {
  QSize s = QuietButton::minimumSizeHint();
  s.setHeight(std::max(s.height(), minimumRowHeight()));
  return s;
}

void HoverRow::paintEvent(QPaintEvent*) {
  if (!highlighted()) return;
  QPainter p(this);
  paint::fill(p, rect(), 7, Color::aWash);
  paint::strokeInside(p, rect(), 7, Color::aHairline);
}

// Chips ----------------------------------------------------------------------------------------

Chip::Chip(const QString& title, std::function<void()> action, QWidget* parent)
    : QuietButton(std::move(action), nullptr, parent), title_(title) {
  setAccessibleName(title_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  onFinger(this, [] {});
}

void Chip::setSelected(bool on) {
  // Leaving early when nothing changed matters for ChipBar::sync(), which calls this on every
  // chip. Moving the selection from one chip to another then notifies for those two alone.
  if (on == selected_) return;
  selected_ = on;
  updateGeometry();
  update();
  // Comes after selected_ is stored, so that accessibleToggled() already answers with the new
  // state.
  toggledChanged(this);
}

QSize Chip::contentSize() const {
  // Width follows the semibold face so the bar does not shift when the selection moves.
  const QFontMetrics fm(Fonts::system(12, QFont::DemiBold));
  // Adds 11 on each side and 5 above and below. A title 40 wide in a font 15 high gives 62 by 25,
  // painted with a corner radius of 12.5.
  return {fm.horizontalAdvance(title_) + 22, fm.height() + 10};
}

QSize Chip::sizeHint() const { return fingerTarget(contentSize(), kTarget); }

// paintEvent() fills this same rectangle, so the ring follows the visible chip and not the larger
// touch target around it.
QRectF Chip::focusRingRect() const {
  const QSize c = contentSize();
  return QRectF((width() - c.width()) / 2.0, (height() - c.height()) / 2.0, c.width(), c.height());
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF r = focusRingRect();
  paint::fill(p, r, r.height() / 2, selected_ ? QColor(Color::aGoldFill) : QColor(Color::aWash));
  p.setFont(Fonts::system(12, selected_ ? QFont::DemiBold : QFont::Normal));
  p.setPen(selected_ ? QColor(Color::aOnGold) : QColor(Color::aText));
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, title_);
}

// Builds one chip for each option in the same order, so chips_[i] belongs to options_[i]; sync()
// relies on that pairing. `set` must be callable and must leave the bar alive, because sync() runs
// on it right after.
ChipBar::ChipBar(Options options, std::function<QString()> get, std::function<void(const QString&)> set,
                 QWidget* parent)
    : QWidget(parent), options_(std::move(options)), get_(std::move(get)), set_(std::move(set)) {
  auto* l = stack::h(this, 6);
  for (const auto& [value, title] : options_) {
    auto* chip = new Chip(title, [this, v = value] {
      // The bar does not mark the chip itself. It writes the value and then reads the selection
      // back, so the chips show what the owner kept, even if it refused the new value.
      set_(v);
      sync();
    });
    l->addWidget(chip, 0, Qt::AlignVCenter);
    chips_.push_back(chip);
  }
  sync();
}

// Selects by comparing values, not positions. A current value that matches no option leaves every
// chip unselected.
void ChipBar::sync() {
  const QString current = get_ ? get_() : QString();
  for (size_t i = 0; i < chips_.size(); ++i) chips_[i]->setSelected(options_[i].first == current);
}

// FieldBox -------------------------------------------------------------------------------------

namespace {

// Whoever received the events before the masking came in; none means the platform's bridge.
QAccessible::UpdateHandler afterMasking = nullptr;

// Declared ahead because deliver() and maskSecrets() refer to each other.
void maskSecrets(QAccessibleEvent* e);

void deliver(QAccessibleEvent* e) {
  if (afterMasking) return afterMasking(e);
  // The bridge is reached only through the way in the masking stands on, so it steps aside
  // for this one event.
  QAccessible::installUpdateHandler(nullptr);
  // With maskSecrets still installed, this call would hand the event straight back to it and
  // recurse without end.
  QAccessible::updateAccessibility(e);
  QAccessible::installUpdateHandler(maskSecrets);
}

// Called for accessibility updates from the whole application; those not raised for a SecretField
// pass through unchanged. For the three text changes it builds a new event with masked text of the
// same length, so offsets stay true: three characters inserted at position 2 go out as three mask
// characters at position 2. The replacements live on the stack, which suffices because they are
// delivered before the function returns.
void maskSecrets(QAccessibleEvent* e) {
  auto* field = qobject_cast<SecretField*>(e->object());
  if (!field) return deliver(e);
  const QChar mask(field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, field));
  auto masked = [&](const QString& text) { return QString(text.size(), mask); };
  switch (e->type()) {
    case QAccessible::TextInserted: {
      const auto* t = static_cast<QAccessibleTextInsertEvent*>(e);
      QAccessibleTextInsertEvent m(field, t->changePosition(), masked(t->textInserted()));
      // The event's constructor works out a cursor position of its own, so the one from the
      // original event is copied over it. The other two cases do the same.
      m.setCursorPosition(t->cursorPosition());
      return deliver(&m);
    }
    case QAccessible::TextRemoved: {
      const auto* t = static_cast<QAccessibleTextRemoveEvent*>(e);
      QAccessibleTextRemoveEvent m(field, t->changePosition(), masked(t->textRemoved()));
      m.setCursorPosition(t->cursorPosition());
      return deliver(&m);
    }
    case QAccessible::TextUpdated: {
      const auto* t = static_cast<QAccessibleTextUpdateEvent*>(e);
      QAccessibleTextUpdateEvent m(field, t->changePosition(), masked(t->textRemoved()), masked(t->textInserted()));
      m.setCursorPosition(t->cursorPosition());
      return deliver(&m);
    }
    default: return deliver(e);
  }
}

}  // namespace

SecretField::SecretField(QWidget* parent) : QLineEdit(parent) {
  // The static makes the installation happen once, with the first field. A second one would get
  // maskSecrets back as the previous handler, and deliver() would then call it in an endless loop.
  static const bool installed = [] {
    afterMasking = QAccessible::installUpdateHandler(maskSecrets);
    return true;
  }();
  (void)installed;
  setEchoMode(QLineEdit::Password);
  setDragEnabled(false);
  // With this policy QLineEdit's own menu does not open, and the request is left to the parent
  // widget.
  setContextMenuPolicy(Qt::NoContextMenu);
}

FieldBox::FieldBox(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  followAppearance();
  auto* l = stack::h(this, 0);
  l->addWidget(content, 1, Qt::AlignVCenter);
  styleField(content);
  // Must follow the creation of the layout, since applyFinger() sets the margins through layout().
  applyFinger();
  onFinger(this, [this] { applyFinger(); });
  // The field's focus is the box's ring.
  content->installEventFilter(this);
}

// Only watches: the base returns false, so the field still handles its focus event. update()
// merely schedules the repaint, and paintEvent() asks hasFocus() when it runs.
bool FieldBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  return QWidget::eventFilter(watched, event);
}

// The margins do most of the growing and the minimum height covers the rest. A field 18 high makes
// a box of 32 normally and of 44 in finger mode.
void FieldBox::applyFinger() {
  const bool f = fingerMode();
  layout()->setContentsMargins(10, f ? 13 : 7, 10, f ? 13 : 7);
  setMinimumHeight(f ? kTarget : 0);
}

void FieldBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint::fill(p, rect(), 8, Color::aCard);
  paint::strokeInside(p, rect(), 8, paint::withOpacity(Color::aGoldFill, 0.45));
  if (content_->hasFocus()) paint::focusRing(p, rect(), 8);
}

// RequestNote ----------------------------------------------------------------------------------

RequestNote::RequestNote(Pill* pill, QString idleTitle, QString busyTitle, std::function<void()> clearField,
                         QWidget* parent)
    : Text(QString(), Fonts::system(11), Color::aSecondary, parent),
      pill_(pill),
      idle_(std::move(idleTitle)),
      busy_(std::move(busyTitle)),
      clear_(std::move(clearField)) {
  setWrap(true);
  setVisible(false);
}

void RequestNote::setWorking(bool on) {
  working_ = on;
  // The pill is held by a QPointer, since a page may delete it before this note.
  if (pill_) pill_->setTitle(on ? busy_ : idle_);
}

// The busy state is set before the coroutine starts, so a second send during the request stops at
// the check above. QCoro tasks start at once and run on after the returned task is dropped, so
// nothing has to be kept here.
void RequestNote::send(const QString& text, Request request) {
  if (working_) return;
  setWorking(true);
  run(text, std::move(request));
}

// Both parameters are taken by value so that they live in the coroutine's frame. If request is
// itself a coroutine lambda, its captures stay alive there until it has finished.
QCoro::Task<> RequestNote::run(QString text, Request request) {
  QPointer<RequestNote> self(this);
  const std::optional<QString> note = co_await request(text);
  if (!self) co_return;  // the page was replaced while the request ran
  // note() keeps the reply as it came, while the label below shows the parsed text. Work ends
  // before the outcome is looked at, so the pill gets its idle title back in every case.
  note_ = note;
  setWorking(false);
  if (!note) {
    hide();
    co_return;
  }
  const Note shown = Note::parse(*note);
  // clear_ may be empty, for a note with no field to clear.
  if (!shown.isError() && clear_) clear_();
  setText(shown.text);
  setColor(shown.isError() ? Color::aError : Color::aSecondary);
  show();
  // The note appears where the eye is; the focus stays in the field.
  platform::Announcement::post(this, shown.text);
}

QWidget* firstTabStop(QWidget* within) {
  // Walks Qt's focus chain, a ring through all widgets of the window, so coming back to `within`
  // ends the search. Visibility is judged relative to `within`, so a control counts even while
  // something around `within` is hidden. `within` itself is not a candidate.
  if (!within) return nullptr;
  for (QWidget* w = within->nextInFocusChain(); w && w != within; w = w->nextInFocusChain())
    if (within->isAncestorOf(w) && w->isVisibleTo(within) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
      return w;
  return nullptr;
}

namespace {
// Walks nested layouts depth first and gathers Tab stops as it meets them. A widget that sits in
// no layout is not found, whatever its place on screen.
struct TabStops {
  bool comingToo;
  std::vector<QWidget*> out;

  // A hidden widget without the explicit mark has just not been shown yet by its layout, and
  // counts when comingToo is set. One that was hidden by a call to hide() or setVisible(false)
  // carries the mark and stays out.
  bool shows(const QWidget* w) const {
    return w->isVisible() || (comingToo && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)));
  }
  // Spacers are neither widget nor layout and fall through.
  void collect(QLayout* l) {
    for (int i = 0; i < l->count(); ++i) {
      QLayoutItem* item = l->itemAt(i);
      if (QWidget* w = item->widget()) collect(w);
      else if (QLayout* inner = item->layout()) collect(inner);
    }
  }
  // A widget that does not show takes everything inside it out of the walk. One that does is
  // listed before its own contents.
  void collect(QWidget* w) {
    if (!shows(w)) return;
    if (w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) out.push_back(w);
    if (QLayout* l = w->layout()) collect(l);
  }
};
}  // namespace

// Looks only inside root, which is not listed itself; a null root or one without a layout gives an
// empty list.
std::vector<QWidget*> tabStopsInLayoutOrder(QWidget* root, bool comingToo) {
  TabStops stops{comingToo, {}};
  if (root && root->layout()) stops.collect(root->layout());
  return stops.out;
}

bool holdsFocus(const QWidget* w) {
  const QWidget* f = QApplication::focusWidget();
  return w && f && (f == w || w->isAncestorOf(f));
}

void styleField(QWidget* field) {
  field->setFont(Fonts::system(13));
  field->setAttribute(Qt::WA_MacShowFocusRect, false);
  field->setStyleSheet(QStringLiteral("background: transparent; border: none; padding: 0;"));
  // A palette stores the colours as they were when set, so they must be written again each time
  // the appearance changes. The field is the connection's context, which ends the updates when it
  // is deleted.
  auto apply = [field] {
    QPalette pal = field->palette();
    pal.setColor(QPalette::Text, Color::aText);
    pal.setColor(QPalette::PlaceholderText, Color::aMeta);
    pal.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(pal);
  };
  apply();
  QObject::connect(&platform::Appearance::shared(), &platform::Appearance::changed, field, apply);
}

// GrowingField ---------------------------------------------------------------------------------

GrowingField::GrowingField(const QString& placeholder, int maxLines, QWidget* parent)
    : QPlainTextEdit(parent), maxLines_(maxLines) {
  setPlaceholderText(placeholder);
  // Tab moves to the next control instead of typing a tab character, so keyboard users are not
  // caught in the field.
  setTabChangesFocus(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  document()->setDocumentMargin(0);
  // The fixed vertical policy gives the field exactly its size hint, so asking for a new layout at
  // each change of text is what makes it grow and shrink.
  connect(this, &QPlainTextEdit::textChanged, this, [this] { updateGeometry(); });
}

// Counts the lines as wrapped on screen, taking a paragraph not yet laid out as one. With a line
// spacing of 16, a paragraph wrapped onto two lines plus a short one makes 3 lines and a height of
// 50. Six lines with a maximum of 4 give 66, and the rest scrolls. maxLines must be at least 1, or
// the clamp has no valid range.
QSize GrowingField::sizeHint() const {
  const QFontMetrics fm(font());
  int lines = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
    lines += b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineCount() : 1;
  lines = std::clamp(lines, 1, maxLines_);
  return {200, lines * fm.lineSpacing() + 2};
}

void GrowingField::keyPressEvent(QKeyEvent* e) {
  // Only Shift makes Return break the line; with other modifiers it still submits. The key is not
  // passed on, so no line break enters the text.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !(e->modifiers() & Qt::ShiftModifier)) {
    emit submitted();
    return;
  }
  QPlainTextEdit::keyPressEvent(e);
}

// SectionHeader --------------------------------------------------------------------------------

SectionHeader::SectionHeader(const QString& title, QWidget* accessory, QWidget* parent) : QWidget(parent) {
  QFont f = Fonts::header();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
  title_ = new Text(title.toUpper(), f, Color::aGold);
  auto* l = stack::h(this, 6);
  l->addWidget(title_, 0, Qt::AlignBottom);
  // Keeps a gap before the accessory even when the stretch after it has shrunk to nothing.
  l->addSpacing(8);
  l->addStretch(1);
  if (accessory) l->addWidget(accessory, 0, Qt::AlignBottom);
}

// Finger ring ----------------------------------------------------------------------------------

namespace {
// Watches the application's mouse events for taps that land near a small control but not on it. A
// press there is swallowed and remembered, and the release in the same ring runs the action. The
// widget that would otherwise have got these events does not see them.
class RingFilter : public QObject {
 public:
  struct Entry {
    QPointer<QWidget> target;
    std::function<void()> action;
  };
  static RingFilter& shared() {
    static RingFilter* r = [] {
      auto* f = new RingFilter();
      qApp->installEventFilter(f);
      return f;
    }();
    return *r;
  }
  std::vector<Entry> entries;
  QPointer<QWidget> pressed;

  // Where rings overlap, the one registered first wins. Entries whose control is deleted or not
  // visible are skipped.
  Entry* hit(const QPointF& global) {
    for (auto& e : entries) {
      if (!e.target || !e.target->isVisible()) continue;
      const QRect ring = fingerRingRect(e.target);
      if (ring.contains(e.target->mapFromGlobal(global).toPoint())) return &e;
    }
    return nullptr;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* ev) override {
    if (!fingerMode() || (ev->type() != QEvent::MouseButtonPress && ev->type() != QEvent::MouseButtonRelease))
      return false;
    // Window objects receive mouse events as well; only the widget's event is judged, so a tap is
    // not handled twice.
    if (!o->isWidgetType()) return false;
    auto* me = static_cast<QMouseEvent*>(ev);
    if (me->button() != Qt::LeftButton) return false;
    Entry* e = hit(me->globalPosition());
    if (!e) return false;
    // A press on the control itself is the control's own.
    if (e->target->rect().contains(e->target->mapFromGlobal(me->globalPosition()).toPoint())) return false;
    if (ev->type() == QEvent::MouseButtonPress) {
      pressed = e->target;
      return true;
    }
    if (pressed == e->target) {
      pressed = nullptr;
      // Copied because the action may register another ring, which can move the entries and leave
      // `e` dangling.
      auto run = e->action;
      run();
      return true;
    }
    return false;
  }
};
}  // namespace

// Centres the larger rectangle on the control, so its origin may be negative. With a target of 44,
// a control of 20 by 20 gets (-12, -12, 44, 44), and one of 100 by 20 gets (0, -12, 100, 44).
QRect fingerRingRect(const QWidget* target) {
  if (!fingerMode() || !target) return {};
  const int w = std::max(target->width(), kTarget), h = std::max(target->height(), kTarget);
  return QRect((target->width() - w) / 2, (target->height() - h) / 2, w, h);
}

void fingerRing(QWidget* target, std::function<void()> action) {
  auto& f = RingFilter::shared();
  // Entries of deleted controls are dropped at each registration, so the list does not grow as
  // pages are rebuilt.
  std::erase_if(f.entries, [](const RingFilter::Entry& e) { return !e.target; });
  f.entries.push_back({target, std::move(action)});
}

namespace {
// A menu that opens takes the window system's focus from the window it opened over, and gives it
// back as it closes. Qt tells assistive technology of each as an activation change of that window,
// which all along stays the active one: a reader hears the window activated again and Orca says
// "Tidewick frame." after the menu's first item, or after Escape, with its focus taken off the
// menu or the control. Both changes are dropped there; a window left for another meanwhile is
// activated as always.
class PopupFocusFilter : public QObject {
 public:
  static void install() {
    static PopupFocusFilter* f = [] {
      auto* filter = new PopupFocusFilter;
      qApp->installEventFilter(filter);
      return filter;
    }();
    (void)f;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Looks at window objects alone; focus events sent to widgets pass untouched.
    if ((e->type() != QEvent::FocusOut && e->type() != QEvent::FocusIn) || !o->isWindowType()) return false;
    auto* window = static_cast<QWindow*>(o);
    if (e->type() == QEvent::FocusOut) {
      const QWindow* to = QGuiApplication::focusWindow();
      const bool toPopup =
          to && to != window && (to->flags() & Qt::WindowType_Mask) == Qt::Popup && QApplication::activePopupWidget();
      if (toPopup) left_ = window;
      return toPopup;
    }
    // The popup's own arrival comes between the two changes of the window beneath it. It must pass
    // without clearing left_, or the way back would not be recognised.
    if ((window->flags() & Qt::WindowType_Mask) == Qt::Popup) return false;
    const bool back =
        left_ == window && QApplication::activeWindow() && QApplication::activeWindow()->windowHandle() == window;
    // Cleared whichever window arrives, so one opening of a menu hides at most one return. If the
    // user went to another window instead, that window's event passes and the memory is gone.
    left_ = nullptr;
    return back;
  }

 private:
  QPointer<QWindow> left_;
};
}  // namespace

QMenu* popupMenu(QWidget* from, const QPoint& global, const std::vector<MenuItem>& items, QObject* context,
                 bool byKey) {
  PopupFocusFilter::install();
  // popupMenuByKey calls back here without byKey, so the detour is taken once.
  if (byKey) return popupMenuByKey(from, items, context);
  auto* menu = new QMenu(from->window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const MenuItem& item : items) {
    QAction* action = menu->addAction(item.title);
    // The item's function is copied into the connection, so `items` need not outlive this call.
    // The connection ends with the context, or with the action itself when there is none.
    QObject::connect(action, &QAction::triggered, context ? context : action, [run = item.run] { run(); });
  }
  // popup() returns at once, unlike exec(). The returned pointer is good only until the menu
  // closes and deletes itself.
  menu->popup(global);
  return menu;
}

QMenu* popupMenuByKey(QWidget* from, const std::vector<MenuItem>& items, QObject* context) {
  // The key's event carries the pointer's place, which may be anywhere: the menu opens under the
  // control the key was pressed on.
  QMenu* menu = popupMenu(from, from->mapToGlobal(QPoint(0, from->height())), items, context);
  // Opened with no item current, a menu tells a reader nothing until the first arrow.
  if (!menu->actions().isEmpty()) menu->setActiveAction(menu->actions().constFirst());
  return menu;
}

bool contextMenuKey(QWidget* w, QKeyEvent* e) {
  // Shift must be the only modifier apart from the keypad's, so Ctrl+Shift+F10 is left alone.
  if (e->key() != Qt::Key_F10 || (e->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier) return false;
  e->accept();
  // A held key is used up without asking for a second menu.
  if (e->isAutoRepeat()) return true;
  const QPoint at(0, w->height());
  // Marked as coming from the keyboard, so the widget's handler can tell it from a right click.
  // sendEvent() delivers it before returning, so it may live on the stack.
  QContextMenuEvent ask(QContextMenuEvent::Keyboard, at, w->mapToGlobal(at), e->modifiers());
  QCoreApplication::sendEvent(w, &ask);
  return true;
}

namespace {
// Serves fingerTap in the way RingFilter serves fingerRing, but goes by the widget that received
// the event, not by distance from the control.
class TapFilter : public QObject {
 public:
  struct Entry {
    QPointer<QWidget> target;
    std::function<void()> action;
  };
  static TapFilter& shared() {
    static TapFilter* t = [] {
      auto* f = new TapFilter();
      qApp->installEventFilter(f);
      return f;
    }();
    return *t;
  }
  std::vector<Entry> entries;
  QPointer<QWidget> pressed;

 protected:
  bool eventFilter(QObject* o, QEvent* ev) override {
    if (ev->type() != QEvent::MouseButtonPress && ev->type() != QEvent::MouseButtonRelease) return false;
    if (!o->isWidgetType()) return false;
    auto* me = static_cast<QMouseEvent*>(ev);
    if (me->button() != Qt::LeftButton) return false;
    auto* w = static_cast<QWidget*>(o);
    const Entry* e = owner(w);
    if (!e) return false;
    if (ev->type() == QEvent::MouseButtonPress) {
      // The mode is checked at the press alone. A tap begun in finger mode is thus finished even
      // if the mode ends before the finger lifts.
      if (!fingerMode()) return false;
      pressed = e->target;
      return true;
    }
    if (pressed != e->target) return false;
    pressed = nullptr;
    const bool inside = e->target->rect().contains(e->target->mapFromGlobal(me->globalPosition()).toPoint());
    if (inside) {
      auto run = e->action;
      run();
    }
    // A release outside is used up as well, because its press was taken from the widget below.
    return true;
  }

 private:
  // The tap target that holds w, unless w is a control of its own inside it.
  const Entry* owner(QWidget* w) const {
    for (const Entry& e : entries) {
      if (!e.target || (w != e.target && !e.target->isAncestorOf(w))) continue;
      // Climbs from the touched widget to the target. In a row holding a label and a Pill, a touch
      // on the label belongs to the row, while one on the Pill ends the search and stays with the
      // Pill. A touch on the target itself skips the climb, so the target may be a button.
      for (QWidget* p = w; p && p != e.target; p = p->parentWidget())
        if (p->inherits("QAbstractButton") || p->inherits("QuietButton") || p->focusPolicy() != Qt::NoFocus)
          return nullptr;
      return &e;
    }
    return nullptr;
  }
};
}  // namespace

void fingerTap(QWidget* target, std::function<void()> action) {
  auto& f = TapFilter::shared();
  std::erase_if(f.entries, [](const TapFilter::Entry& e) { return !e.target; });
  f.entries.push_back({target, std::move(action)});
}

// FocusKeeper ----------------------------------------------------------------------------------

namespace {
QString focusName(QWidget* w) {
  QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
  return i ? i->text(QAccessible::Name) : QString();
}
}  // namespace

// Uses the same test as firstTabStop but gathers every match. n counts the widgets walked, not
// those found, and ends the loop should the chain not lead back to the block.
std::vector<QWidget*> FocusKeeper::controls(QWidget* block) {
  std::vector<QWidget*> out;
  if (!block) return out;
  int n = 0;
  for (QWidget* w = block->nextInFocusChain(); w && w != block && n < 20000; w = w->nextInFocusChain(), ++n) {
    if (block->isAncestorOf(w) && w->isVisibleTo(block) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
      out.push_back(w);
  }
  return out;
}

// Records the focused control, its name and its place in Tab order. index_ stays at -1 when the
// focus is outside the block, on the block itself or on something Tab does not reach, and the
// destructor then does nothing.
FocusKeeper::FocusKeeper(QWidget* block) : block_(block) {
  QWidget* f = QApplication::focusWidget();
  if (!block || !f || !block->isAncestorOf(f)) return;
  const auto list = controls(block);
  const auto at = std::find(list.begin(), list.end(), f);
  if (at == list.end()) return;
  had_ = f;
  name_ = focusName(f);
  index_ = int(at - list.begin());
}

FocusKeeper::~FocusKeeper() {
  if (index_ < 0 || !block_) return;
  // New controls show once the event loop turns; look for them then.
  QPointer<QWidget> after = QApplication::focusWidget();
  // The lambda copies what it needs because the keeper is gone when it runs. The block is the
  // timer's context, so nothing runs if it is deleted first.
  QTimer::singleShot(0, block_.data(), [block = block_, had = had_, after, name = name_, index = index_] {
    // Setting focus in a window the user is not in would change where they land on returning.
    if (!block || !block->window()->isActiveWindow()) return;
    // The control kept its place, or the user moved on meanwhile.
    if (QApplication::focusWidget() != after.data()) return;
    if (had && had->isVisible() && after == had) return;
    const auto list = controls(block);
    if (list.empty()) return;
    QWidget* next = nullptr;
    // An unnamed control cannot be matched this way and falls back to its place.
    for (QWidget* w : list)
      if (!name.isEmpty() && focusName(w) == name) next = w;
    // The place is capped at the end of the list: index 4 with three controls left picks the last,
    // at 2.
    if (!next) next = list[size_t(std::min<int>(index, int(list.size()) - 1))];
    next->setFocus(Qt::OtherFocusReason);
  });
}

// ContentSwap ----------------------------------------------------------------------------------

namespace {
// Shows what a layout was given and has not yet shown, down from `w`.
void showPending(QWidget* w) {
  // Parents are shown before their children, since a child is not visible until its parent is. A
  // widget hidden on purpose ends the descent, and its contents are left as they are.
  if (w->isHidden()) {
    if (w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return;
    w->show();
  }
  for (QObject* c : w->children())
    if (c->isWidgetType() && !static_cast<QWidget*>(c)->isWindow()) showPending(static_cast<QWidget*>(c));
}
}  // namespace

ContentSwap::ContentSwap(QWidget* block) : block_(block) {
  QWidget* f = QApplication::focusWidget();
  hadFocus_ = block && f && (f == block || block->isAncestorOf(f));
  if (hadFocus_) had_ = f;
}

// place() has to come before this, while the old widgets still show. Deletion waits for the event
// loop, so a button whose action made the swap can finish its click.
ContentSwap::~ContentSwap() {
  for (const QPointer<QWidget>& w : old_) {
    if (!w) continue;
    w->hide();
    w->deleteLater();
  }
}

// From here on the swap disposes of the widget, hiding and deleting it in the destructor.
void ContentSwap::retire(QWidget* old) {
  if (old) old_.emplace_back(old);
}

void ContentSwap::retireAll(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deleting a layout item does not delete its widget, so the widget is handed to retire(). An
    // inner layout is itself the item being deleted and must be emptied first.
    if (QWidget* w = item->widget()) retire(w);
    else if (QLayout* inner = item->layout()) retireAll(inner);
    delete item;
  }
}

// True for anything inside a retired widget as well, since it goes along with it.
bool ContentSwap::retired(const QWidget* w) const {
  return std::any_of(old_.begin(), old_.end(),
                     [w](const QPointer<QWidget>& o) { return o && (o == w || o->isAncestorOf(w)); });
}

void ContentSwap::place(QWidget* fresh, QWidget* target) {
  if (fresh) {
    // A layout shows what it is given only once its own widget is on show.
    for (QWidget* p = fresh->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
      if (!p->isVisible()) return;
    showPending(fresh);
  }
  // New content is shown whether or not the focus was here; what follows only moves a focus that
  // the block already had.
  if (!hadFocus_ || !block_) return;
  auto usable = [this](QWidget* w) { return w && !retired(w) && w->isEnabled() && w->isVisible(); };
  QWidget* next = nullptr;
  if (target) {
    showPending(target);
    // Still tested after being shown, because a target hidden on purpose or disabled cannot take
    // the focus and the next choice applies.
    if (usable(target)) next = target;
  }
  if (!next && usable(had_) && block_->isAncestorOf(had_)) next = had_;
  if (!next && fresh)
    for (QWidget* w : tabStopsInLayoutOrder(fresh))
      if (usable(w)) {
        next = w;
        break;
      }
  // Skipped when the control has the focus already.
  if (next && next != QApplication::focusWidget()) next->setFocus(Qt::OtherFocusReason);
}

void ContentSwap::focusNow(QWidget* w) {
  if (!w) return;
  std::vector<QWidget*> chain;
  for (QWidget* p = w; p && !p->isWindow(); p = p->parentWidget()) chain.push_back(p);
  // Goes from the outermost parent inwards, so that each widget is shown within one already on
  // show. Those hidden on purpose are left hidden.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if ((*it)->isHidden() && !(*it)->testAttribute(Qt::WA_WState_ExplicitShowHide)) (*it)->show();
  w->setFocus(Qt::OtherFocusReason);
}

// Returns a row without a parent; the layout it is added to adopts it, and the row adopts the two
// widgets it was given.
QWidget* filterRow(QWidget* chips, QWidget* count) {
  auto* row = new QWidget;
  auto* l = stack::h(row, 8);
  l->addWidget(chips, 0, Qt::AlignVCenter);
  l->addStretch(1);
  l->addWidget(count, 0, Qt::AlignVCenter);
  return row;
}
