#include "platform/Appearance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <functional>

#include "platform/DesktopSettings.h"

namespace platform {

namespace {
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Feeds each color-scheme the portal reports, read or changed, to the appearance.
std::function<void(const QVariant&)> feeding(Appearance* a) {
  return [a](const QVariant& value) {
    bool ok = false;
    const uint v = value.toUInt(&ok);
    if (ok) a->setPortalScheme(v);
  };
}

}  // namespace

Appearance& Appearance::shared() {
  static Appearance* a = new Appearance();
  return *a;
}

Appearance::Appearance() {
  last_ = dark();
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool Appearance::paletteIsDark() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
  return window.lightnessF() < text.lightnessF();
}

bool Appearance::dark() const {
  if (override_) return *override_;
  if (portal_ == Scheme::PreferDark) return true;
  if (portal_ == Scheme::PreferLight) return false;
  return own_ ? desktopDark_ : paletteIsDark();
}

void Appearance::installPalette(const QPalette& palette) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (!own_) desktopDark_ = paletteIsDark();
  own_ = palette;
  installing_ = true;
  QGuiApplication::setPalette(palette);
  installing_ = false;
}

void Appearance::rereadDesktopPalette() {
  installing_ = true;
  // A palette that sets no role resolves to the desktop's own.
  QPalette none;
  none.setResolveMask(0);
  QGuiApplication::setPalette(none);
  desktopDark_ = paletteIsDark();
  QGuiApplication::setPalette(*own_);
  installing_ = false;
  recompute();
}

void Appearance::setOverride(std::optional<bool> dark) {
  override_ = dark;
  recompute();
}

void Appearance::setPortalScheme(uint value) {
  portal_ = value <= 2 ? Scheme(value) : Scheme::NoPreference;
  recompute();
}

void Appearance::recompute() {
  const bool now = dark();
  if (now == last_) return;
  last_ = now;
  emit changed(now);
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  if (installing_) return false;
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    recompute();
  // The desktop's theme changed under the installed palette: every window hears of it, once
  // is enough to read it again.
  else if (event->type() == QEvent::ThemeChange && own_ && watched->isWindowType())
    rereadDesktopPalette();
  return false;
}

void Appearance::watch() {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  if (watching_) return;
  watching_ = DesktopSettings::observe(QString::fromLatin1(kNamespace), QString::fromLatin1(kKey), this, feeding(this));
  if (watching_) refresh();
}

void Appearance::refresh() {
  DesktopSettings::read(QString::fromLatin1(kNamespace), QString::fromLatin1(kKey), this, feeding(this));
}

}  // namespace platform
