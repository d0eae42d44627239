#include "updater/KXUpdateCard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPointingDevice>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "platform/Appearance.h"
#include "platform/Defaults.h"
#include "platform/Fonts.h"
#include "platform/Workspace.h"
#include "updater/KXUpdate.h"

// ---- ink and finger --------------------------------------------------------------------------

namespace KXUpdateInk {
bool dark() { return platform::Appearance::shared().dark(); }
QColor secondary(bool isDark) {
  QColor c = isDark ? QColor(255, 255, 255) : QColor(0, 0, 0);
  c.setAlphaF(isDark ? 0.68f : 0.66f);
  return c;
}
}  // namespace KXUpdateInk

namespace KXUpdateFinger {
namespace {
bool gFinger = false;

bool fingerDevice(const QInputDevice* d) {
  if (!d) return false;
  const auto type = d->type();
  return type == QInputDevice::DeviceType::TouchScreen || type == QInputDevice::DeviceType::Stylus ||
         type == QInputDevice::DeviceType::Airbrush;
}

class Watch : public QObject {
 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    switch (e->type()) {
      case QEvent::TouchBegin:
      case QEvent::TabletPress: gFinger = true; break;
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton)
          gFinger = fingerDevice(m->device()) || m->source() == Qt::MouseEventSynthesizedBySystem ||
                    m->source() == Qt::MouseEventSynthesizedByQt;
        break;
      }
      default: break;
    }
    return QObject::eventFilter(o, e);
  }
};
QPointer<Watch> gWatch;
}  // namespace

void watch() {
  if (gWatch || !QCoreApplication::instance()) return;
  gWatch = new Watch;
  gWatch->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(gWatch);
}
bool lastPressWasFinger() { return gFinger; }
void notePress(bool finger) { gFinger = finger; }
}  // namespace KXUpdateFinger

namespace {

QColor primaryText(const QWidget* w) { return w->palette().color(QPalette::WindowText); }

QRectF capsule(const QRect& r) { return QRectF(r).adjusted(0.5, 7.5, -0.5, -7.5); }

// The application's icon, drawn when painted at the scale of the screen or picture it lands
// on: an image taken once at 1x would be stretched on a 2x screen.
class IconView : public QWidget {
 public:
  IconView(QIcon icon, int side, QWidget* parent) : QWidget(parent), icon_(std::move(icon)) {
    setFixedSize(side, side);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The painter's own scale counts too: a 2x picture drawn of a 1x window.
    const qreal scale = std::max(devicePixelRatioF(), std::abs(p.deviceTransform().m11()));
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(rect(), icon_.pixmap(size(), scale));
  }

 private:
  QIcon icon_;
};
}  // namespace

// ---- buttons -------------------------------------------------------------------------------------

KXUpdatePrimaryButton::KXUpdatePrimaryButton(const QString& text, std::function<QColor()> fill, QWidget* parent)
    : QPushButton(text, parent), fill_(std::move(fill)) {
  setFont(platform::Fonts::system(13, QFont::DemiBold));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

QSize KXUpdatePrimaryButton::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text()) + 36, fm.height() + 14 + 14};
}

double KXUpdatePrimaryButton::contrastOfWhiteOn(const QColor& c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const QColor s = c.toRgb();
  const double l = 0.2126 * lin(s.redF()) + 0.7152 * lin(s.greenF()) + 0.0722 * lin(s.blueF());
  return 1.05 / (l + 0.05);
}

QColor KXUpdatePrimaryButton::legible(const QColor& fill) {
  if (!fill.isValid()) return fill;
  QColor c = fill.toRgb();
  for (int step = 0; step < 40 && contrastOfWhiteOn(c) < 4.6; ++step)
    c = QColor::fromRgbF(c.redF() * 0.96f, c.greenF() * 0.96f, c.blueF() * 0.96f, c.alphaF());
  return c;
}

void KXUpdatePrimaryButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = capsule(rect());
  QColor fill = legible(fill_ ? fill_() : palette().color(QPalette::Highlight));
  if (isDown()) fill.setAlphaF(fill.alphaF() * 0.8f);
  QPainterPath path;
  path.addRoundedRect(r, r.height() / 2, r.height() / 2);
  p.fillPath(path, fill);
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawPath(path);
  }
  p.setPen(Qt::white);
  p.setFont(font());
  p.drawText(r, Qt::AlignCenter, text());
}

KXUpdateSecondaryButton::KXUpdateSecondaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFont(platform::Fonts::system(13));
  setCursor(Qt::PointingHandCursor);
}

QSize KXUpdateSecondaryButton::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text()) + 32, fm.height() + 14 + 14};
}

void KXUpdateSecondaryButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = capsule(rect());
  QColor fill = primaryText(this);
  fill.setAlphaF(isDown() ? 0.16f : 0.09f);
  QPainterPath path;
  path.addRoundedRect(r, r.height() / 2, r.height() / 2);
  p.fillPath(path, fill);
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawPath(path);
  }
  p.setPen(primaryText(this));
  p.setFont(font());
  p.drawText(r, Qt::AlignCenter, text());
}

// ---- the card ------------------------------------------------------------------------------------

namespace {
// What the engine knows of the build waiting to be installed.
struct PendingMeta {
  std::optional<QString> notes;
  std::optional<QUrl> notesURL;
  bool critical = false;
};

PendingMeta pendingMeta() {
  KXUpdate::Engine& e = KXUpdate::engine();
  QMutexLocker lock(&e.stateLock);
  return {e.state.pendingMetaNotes, e.state.pendingMetaNotesURL, e.state.pendingMetaCritical};
}
}  // namespace

KXUpdateCardView::KXUpdateCardView(const QString& appName, const QString& version, std::function<QColor()> accent,
                                   const QIcon& icon, std::function<void()> onLater, std::function<void()> onUpdateNow,
                                   const std::optional<QUrl>& fallbackNotesURL, QWidget* parent)
    : QWidget(parent) {
  const PendingMeta meta = pendingMeta();
  setFixedWidth(kWidth);
  const int inner = kWidth - 64;
  const QColor secondary = KXUpdateInk::secondary(KXUpdateInk::dark());
  auto* column = new QVBoxLayout(this);
  column->setSpacing(14);
  column->setContentsMargins(32, 28, 32, 17);
  column->setSizeConstraint(QLayout::SetFixedSize);

  if (!icon.isNull()) {
    auto* image = new IconView(icon, 64, this);
    image->setObjectName(QStringLiteral("appIcon"));
    column->addWidget(image, 0, Qt::AlignHCenter);
  }
  addTitle(column, appName, version, inner);

  // The notes and the row under them sit together: no gap between.
  auto* under = new QVBoxLayout;
  under->setSpacing(0);
  column->addLayout(under);
  addNotes(under, meta.notes, meta.notesURL ? meta.notesURL : fallbackNotesURL, inner, secondary);
  addSilentRow(under, inner, secondary);
  addButtons(under, meta.critical, std::move(accent), std::move(onLater), std::move(onUpdateNow));
}

void KXUpdateCardView::addTitle(QVBoxLayout* column, const QString& appName, const QString& version, int inner) {
  // The version and the notes come from the update feed: shown as the text they are, never as
  // markup that could restyle the card or load a file.
  auto* title = new QLabel(appName + " " + version + " is ready", this);
  title->setTextFormat(Qt::PlainText);
  title->setFont(platform::Fonts::system(20, QFont::DemiBold));
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  title->setFixedWidth(inner);
  column->addWidget(title);
}

void KXUpdateCardView::addNotes(QVBoxLayout* under, const std::optional<QString>& notes,
                                const std::optional<QUrl>& notesURL, int inner, const QColor& secondary) {
  notes_ = new QLabel(
      notes.value_or(QStringLiteral("Downloaded and verified in the background. One quick relaunch finishes it.")),
      this);
  notes_->setTextFormat(Qt::PlainText);
  notes_->setFont(platform::Fonts::system(12.5));
  notes_->setAlignment(Qt::AlignCenter);
  notes_->setWordWrap(true);
  notes_->setFixedWidth(inner);
  QPalette np = notes_->palette();
  np.setColor(QPalette::WindowText, secondary);
  notes_->setPalette(np);
  under->addWidget(notes_);

  linkURL_ = notesURL;
  if (linkURL_) {
    link_ = new QPushButton(QStringLiteral("See what's new"), this);
    link_->setFlat(true);
    link_->setFont(platform::Fonts::system(12));
    link_->setMinimumHeight(44);
    link_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 12px; color: palette(link); }"));
    link_->setCursor(Qt::PointingHandCursor);
    const QUrl url = *linkURL_;
    connect(link_, &QPushButton::clicked, this, [url] { platform::Workspace::open(url); });
    under->addWidget(link_, 0, Qt::AlignHCenter);
  }
}

void KXUpdateCardView::addSilentRow(QVBoxLayout* under, int inner, const QColor& secondary) {
  row_ = new QWidget(this);
  row_->setMinimumHeight(44);
  row_->setFixedWidth(inner);
  auto* rowLayout = new QHBoxLayout(row_);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  // The box's own label cannot wrap, and at the card's width the sentence would be cut: the
  // text sits in a wrapping label that acts as the box's label.
  const QString silentText = QStringLiteral("From now on, update silently even while I'm working");
  silent_ = new QCheckBox(row_);
  silent_->setAccessibleName(silentText);
  silent_->setChecked(KXUpdate::Prefs::silentWhenActive.coerced());
  silentLabel_ = new QLabel(silentText, row_);
  silentLabel_->setFont(platform::Fonts::system(11.5));
  silentLabel_->setWordWrap(true);
  QPalette sp = silentLabel_->palette();
  sp.setColor(QPalette::WindowText, secondary);
  silentLabel_->setPalette(sp);
  silentLabel_->installEventFilter(this);
  rowLayout->setSpacing(6);
  rowLayout->addStretch();
  rowLayout->addWidget(silent_, 0, Qt::AlignVCenter);
  rowLayout->addWidget(silentLabel_, 1, Qt::AlignVCenter);
  rowLayout->addStretch();
  row_->installEventFilter(this);
  silent_->installEventFilter(this);
  // Only a change the person makes is stored, never the first value.
  connect(silent_, &QCheckBox::toggled, this, [](bool on) {
    KXUpdate::Prefs::silentWhenActive.set(on);
    KXUpdate::onPolicyChange();
  });
  under->addWidget(row_);
}

void KXUpdateCardView::addButtons(QVBoxLayout* under, bool critical, std::function<QColor()> accent,
                                  std::function<void()> onLater, std::function<void()> onUpdateNow) {
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch();
  if (!critical) {
    later_ = new KXUpdateSecondaryButton(QStringLiteral("Later"), this);
    connect(later_, &QPushButton::clicked, this, [onLater = std::move(onLater)] {
      if (onLater) onLater();
    });
    buttons->addWidget(later_);
  }
  update_ = new KXUpdatePrimaryButton(QStringLiteral("Update Now"), std::move(accent), this);
  update_->setDefault(true);
  connect(update_, &QPushButton::clicked, this, [onUpdateNow = std::move(onUpdateNow)] {
    if (onUpdateNow) onUpdateNow();
  });
  buttons->addWidget(update_);
  buttons->addStretch();
  under->addLayout(buttons);
}

bool KXUpdateCardView::eventFilter(QObject* watched, QEvent* event) {
  // The label is the box's: a click on it toggles, with a mouse or a finger.
  if (watched == silentLabel_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    silent_->toggle();
    return true;
  }
  // A finger's tap anywhere on the row toggles the box; a mouse click there does nothing.
  if (watched == row_ && event->type() == QEvent::MouseButtonRelease && KXUpdateFinger::lastPressWasFinger() &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    silent_->toggle();
    return true;
  }
  // A style rings a box's text when it has the focus, and this box has none of its own: the row
  // draws the ring round the box itself.
  if (watched == silent_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) row_->update();
  if (watched == row_ && event->type() == QEvent::Paint && silent_->hasFocus()) {
    QPainter p(row_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(row_->palette().color(QPalette::Highlight), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(silent_->geometry()).adjusted(-2.5, -2.5, 2.5, 2.5), 4, 4);
  }
  return QWidget::eventFilter(watched, event);
}

// ---- the panel -----------------------------------------------------------------------------------

KXUpdateCardPanel::KXUpdateCardPanel(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle(QString());
  setAttribute(Qt::WA_DeleteOnClose, false);
  // The application's quit arrives first as an event to the application object.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool KXUpdateCardPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && !quitting_) {
    // A quit closes every window and gives up at the first that refuses. A quit that another
    // window refused leaves the flag set for this turn only.
    quitting_ = true;
    QTimer::singleShot(0, this, [this] { quitting_ = false; });
  }
  return QDialog::eventFilter(watched, event);
}

void KXUpdateCardPanel::reject() {
  if (onDismiss) {
    std::exchange(onDismiss, nullptr)();
    return;
  }
  QDialog::reject();
}

void KXUpdateCardPanel::closeEvent(QCloseEvent* event) {
  if (quitting_) {
    // Not the person turning the card away: it simply goes with the application.
    onDismiss = nullptr;
    QDialog::closeEvent(event);
    event->accept();
    return;
  }
  if (onDismiss) {
    event->ignore();
    std::exchange(onDismiss, nullptr)();
    return;
  }
  QDialog::closeEvent(event);
}
