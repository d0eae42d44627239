#pragma once
#include <qcoro/qcorotask.h>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ui/Accessible.h"
#include "ui/Kit.h"

class QKeyEvent;
class QMenu;

// The shared controls. On Linux the keyboard and a screen reader reach a control only through
// focus, so every control that does something takes Tab focus (never a click's: a click keeps
// the focus where the typing is), shows a focus ring and acts on Space and Return. The ones a
// user touches grow to 44-point targets while a finger is in use (TouchDensity).

// A button with no chrome of its own: a click on it (press and release inside), or Space or
// Return while it has the focus, runs the action. Screen readers meet it as a button named by
// the texts it shows; without an action it is a plain group that the focus passes by.
class QuietButton : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  explicit QuietButton(std::function<void()> action = {}, QWidget* label = nullptr, QWidget* parent = nullptr);
  void setAction(std::function<void()> action);
  bool hasAction() const { return bool(action_); }
  bool hovered() const { return hover_; }
  // Runs the action as a click would.
  void click();
  // The button whose action runs now, by key, pointer or a screen reader's press; null outside
  // one. What the action fails at is said beside it: a pointer's press leaves the focus elsewhere.
  static QWidget* pressing();

  QAccessible::Role accessibleRole() const override {
    return hasAction() ? QAccessible::Button : QAccessible::Grouping;
  }
  // A group's texts speak for themselves.
  QString accessibleLabel() const override { return hasAction() ? shownTexts(this) : QString(); }
  bool accessiblePressable() const override { return hasAction(); }
  void accessiblePress() override { click(); }

  // Where the focus ring is drawn while the button has the focus, and whether that shape is
  // filled with the accent (the ring then takes the colour drawn on the accent).
  virtual QRectF focusRingRect() const { return rect(); }
  virtual qreal focusRingRadius() const { return 7; }
  virtual bool focusRingOnFill() const { return false; }

 signals:
  void clicked();

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  virtual void hoverChanged() { update(); }

 private:
  std::function<void()> action_;
  bool hover_ = false;
  bool pressed_ = false;
};

// Whether finger mode is on now.
bool fingerMode();
// The size a target takes: its content, grown to 44 high (and minWidth wide) in finger mode.
QSize fingerTarget(QSize content, int minWidth = 0);

// The rounded button of every window.
class Pill : public QuietButton {
  Q_OBJECT
 public:
  Pill(const QString& title, bool filled, std::function<void()> action, QWidget* parent = nullptr);
  void setTitle(const QString& t);
  QString title() const { return title_; }
  bool filled() const { return filled_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QString accessibleLabel() const override { return title_; }
  // A pill repeated on many rows is named after what it acts on ("Check now: Sample alert").
  void setSubject(const QString& subject);
  QString subject() const { return subject_; }
  // The drawn capsule, centred in the (possibly larger) target.
  QRectF capsule() const;
  QRectF focusRingRect() const override { return capsule(); }
  qreal focusRingRadius() const override { return 8; }
  bool focusRingOnFill() const override { return filled_; }
  // What the background and border are filled with now (for checks).
  QColor background() const;
  QColor border() const;

 signals:
  void titleChanged(const QString& title);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSize contentSize() const;
  void applyName();
  QString title_;
  QString subject_;
  bool filled_;
};

// A full-width row that highlights under the pointer only when it does something.
class HoverRow : public QuietButton {
  Q_OBJECT
 public:
  HoverRow(std::function<void()> action, Qt::Alignment vertical, QWidget* leading, QWidget* trailing,
           QWidget* parent = nullptr);
  int minimumRowHeight() const;
  bool highlighted() const { return hovered() && hasAction(); }
  // Never lower than the content, so a page short of room scrolls instead of cutting its rows.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// One chip of a ChipBar.
class Chip : public QuietButton {
  Q_OBJECT
 public:
  Chip(const QString& title, std::function<void()> action, QWidget* parent = nullptr);
  void setSelected(bool on);
  bool selected() const { return selected_; }
  QString title() const { return title_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QString accessibleLabel() const override { return title_; }
  std::optional<bool> accessibleToggled() const override { return selected_; }
  QRectF focusRingRect() const override;
  qreal focusRingRadius() const override { return focusRingRect().height() / 2; }
  bool focusRingOnFill() const override { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSize contentSize() const;
  QString title_;
  bool selected_ = false;
};

// One of a few values; the caller owns the selection (get/set), the bar only shows and writes it.
class ChipBar : public QWidget {
  Q_OBJECT
 public:
  using Options = std::vector<std::pair<QString, QString>>;  // value, title
  ChipBar(Options options, std::function<QString()> get, std::function<void(const QString&)> set,
          QWidget* parent = nullptr);
  // Re-reads the selection (call when the owner changed it).
  void sync();
  const std::vector<Chip*>& chips() const { return chips_; }

 private:
  Options options_;
  std::function<QString()> get_;
  std::function<void(const QString&)> set_;
  std::vector<Chip*> chips_;
};

// The framed box around a one-line text field; it shows the focus ring while the field has
// the focus.
class FieldBox : public QWidget {
  Q_OBJECT
 public:
  explicit FieldBox(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyFinger();
  QWidget* content_;
};

// A masked one-line field for a secret. Its text never reaches assistive technology: not by
// reading the field, and not in the events that tell of a change, which Qt fills with the clear
// text; those go out with one mask character for each character, as the field shows them.
// Masked text cannot be copied or dragged out.
class SecretField : public QLineEdit {
  Q_OBJECT
 public:
  explicit SecretField(QWidget* parent = nullptr);
};

// A text field that grows with its text from one line up to maxLines; Return submits,
// Shift+Return breaks the line.
class GrowingField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit GrowingField(const QString& placeholder, int maxLines = 4, QWidget* parent = nullptr);
  QString text() const { return toPlainText(); }
  void setText(const QString& t) { setPlainText(t); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void submitted();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  int maxLines_;
};

// The note under a text bar and the one request behind it. While a request runs the pill shows
// its busy title and further sends are ignored (the pill stays enabled). The reply's note
// replaces the last one: a leading "!" marks an error, shown without it in the error colour with
// the typed text kept; any other note shows whole and empties the field; no note at all clears
// the old one and keeps the text.
class RequestNote : public Text {
  Q_OBJECT
 public:
  using Request = std::function<QCoro::Task<std::optional<QString>>(QString)>;
  RequestNote(Pill* pill, QString idleTitle, QString busyTitle, std::function<void()> clearField,
              QWidget* parent = nullptr);
  bool working() const { return working_; }
  const std::optional<QString>& note() const { return note_; }
  // Sends text through request unless one is already running.
  void send(const QString& text, Request request);

 private:
  QCoro::Task<> run(QString text, Request request);
  void setWorking(bool on);
  QPointer<Pill> pill_;
  QString idle_, busy_;
  std::function<void()> clear_;
  bool working_ = false;
  std::optional<QString> note_;
};

// The first control inside `within` that Tab stops at, in the window's focus order; none: null.
QWidget* firstTabStop(QWidget* within);
// The controls inside `root` that Tab stops at, in the order its layouts place them: top to
// bottom in a column, left to right in a row. Rebuilt parts come in their places, not at the end.
// `comingToo` counts controls a layout was just given, which it shows on the next turn.
std::vector<QWidget*> tabStopsInLayoutOrder(QWidget* root, bool comingToo = false);
// Whether the keyboard focus is inside `w` (or on it).
bool holdsFocus(const QWidget* w);

// Makes a plain one-line or growing field look right inside a FieldBox.
void styleField(QWidget* field);

// The heading of a card or block: the title in capitals, letter-spaced, in gold; then the
// accessory at the trailing edge.
class SectionHeader : public QWidget {
  Q_OBJECT
 public:
  explicit SectionHeader(const QString& title, QWidget* accessory = nullptr, QWidget* parent = nullptr);
  Text* titleLabel() const { return title_; }

 private:
  Text* title_;
};

// In finger mode, an invisible target of at least 44 by 44 centred on a small control answers a
// tap with the action; it never changes the control's own size or layout. Outside finger mode
// it does nothing.
void fingerRing(QWidget* target, std::function<void()> action);
// The rectangle, in the target's own coordinates, that the ring answers in now (empty when off).
QRect fingerRingRect(const QWidget* target);
// In finger mode the whole rectangle of `target`, its children included, answers a tap with the
// action; controls inside it keep their own taps. Outside finger mode it does nothing.
void fingerTap(QWidget* target, std::function<void()> action);

// Keeps the keyboard focus in a block whose controls are rebuilt (a refresh, a row's own
// action): made before the old controls go, it hands the focus, once the new ones are on show,
// to the control of the same name, else to the one at the same place in Tab order. Without it
// the focus would leave with the control that had it, and a keyboard user would start over.
class FocusKeeper {
 public:
  explicit FocusKeeper(QWidget* block);
  ~FocusKeeper();
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;
  // The block's controls that Tab reaches now, in Tab order.
  static std::vector<QWidget*> controls(QWidget* block);

 private:
  QPointer<QWidget> block_;
  QPointer<QWidget> had_;
  QString name_;
  int index_ = -1;
};

// Swaps what a block shows and keeps the keyboard focus in it. Made before the old content is
// taken out, it notes whether the focus is inside. The old widgets it retires go only once the
// focus has moved on: hidden first, they would hand it to the window's next control, which a
// reader would announce. place() shows the new content at once (a layout shows what it is given
// only on the next turn, and a reader ignores a focus on what is not yet showing) and, when the
// block held the focus, gives it to the target, else to the control that had it while that one
// stays on show, else to the first control Tab meets in the new content.
class ContentSwap {
 public:
  explicit ContentSwap(QWidget* block);
  ~ContentSwap();
  ContentSwap(const ContentSwap&) = delete;
  ContentSwap& operator=(const ContentSwap&) = delete;
  bool hadFocus() const { return hadFocus_; }
  // The control that had the focus when the swap began; null when it was not in the block.
  QWidget* had() const { return had_; }
  void retire(QWidget* old);
  // Takes every item out of `layout`: its widgets retire, its inner layouts are emptied.
  void retireAll(QLayout* layout);
  void place(QWidget* fresh, QWidget* target = nullptr);
  // Gives `w` the focus now, first showing it and what holds it where a layout has not yet.
  static void focusNow(QWidget* w);

 private:
  bool retired(const QWidget* w) const;
  QPointer<QWidget> block_;
  QPointer<QWidget> had_;
  bool hadFocus_ = false;
  std::vector<QPointer<QWidget>> old_;
};

// One item of a context menu: its title and what it does.
struct MenuItem {
  QString title;
  std::function<void()> run;
};
// Opens a context menu at a screen point without an event loop of its own. The menu belongs to
// the window of `from`, not to `from`, and deletes itself once closed, so the row that opened it
// may be rebuilt or deleted while it is open. Items must act through what they captured (ids,
// the model), never through the row; with a context they do nothing once it has gone.
QMenu* popupMenu(QWidget* from, const QPoint& global, const std::vector<MenuItem>& items, QObject* context = nullptr,
                 bool byKey = false);
// Shows the context menu a key asked of `from` (the Menu key, or Shift+F10, which Qt leaves to the
// widget): at the widget, with its first item current, so a reader hears it at once.
QMenu* popupMenuByKey(QWidget* from, const std::vector<MenuItem>& items, QObject* context = nullptr);
// Shift+F10, the desktop's other key for a context menu: asks `w` for its menu as the Menu key
// does. True when the key was that one.
bool contextMenuKey(QWidget* w, QKeyEvent* e);

// A page's filter row: the chips on the left, the count on the right, both centred.
QWidget* filterRow(QWidget* chips, QWidget* count);
