#include "platform/Appearance.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/DesktopSettings.h"
#include "platform/linux/Xcb.h"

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

// One string setting out of an _XSETTINGS_SETTINGS value (the XSETTINGS wire format: byte
// order, serial, count, then each setting's type, name and value, padded to four bytes).
std::optional<QByteArray> xsettingsString(const QByteArray& data, const QByteArray& wanted) {
  if (data.size() < 12) return std::nullopt;
  const bool msb = data[0] == 1;
  auto card = [&](qsizetype at, int bytes) -> std::optional<quint32> {
    if (at < 0 || at + bytes > data.size()) return std::nullopt;
    quint32 v = 0;
    for (int i = 0; i < bytes; ++i) {
      const quint32 b = uchar(data[at + (msb ? i : bytes - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  };
  auto padded = [](qsizetype n) { return (n + 3) & ~qsizetype(3); };
  const auto count = card(8, 4);
  if (!count) return std::nullopt;
  qsizetype at = 12;
  for (quint32 i = 0; i < *count; ++i) {
    const auto type = card(at, 1);
    const auto nameLength = card(at + 2, 2);
    if (!type || !nameLength) return std::nullopt;
    const QByteArray name = data.mid(at + 4, *nameLength);
    at += 4 + padded(*nameLength) + 4;
    switch (*type) {
      case 0: at += 4; break;
      case 1: {
        const auto length = card(at, 4);
        if (!length || at + 4 + qsizetype(*length) > data.size()) return std::nullopt;
        if (name == wanted) return data.mid(at + 4, *length);
        at += 4 + padded(*length);
        break;
      }
      case 2: at += 8; break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Follows the X settings manager: a change of its settings, and a manager that takes over.
class XSettingsWatch : public QObject, public QAbstractNativeEventFilter {
 public:
  XSettingsWatch(xcb_connection_t* c, Appearance* a)
      : QObject(a),
        c_(c),
        appearance_(a),
        // A manager that starts later says so to the root's structure listeners.
        manager_(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                 "_XSETTINGS_S" + QByteArray::number(xcb::screenNumber()), XCB_EVENT_MASK_PROPERTY_CHANGE) {
    settings_ = xcb::internAtom(c, "_XSETTINGS_SETTINGS");
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~XSettingsWatch() override {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }

  // Dark when the theme's name says so; a name that does not leaves it to the palette, which a
  // Qt theme of the user's own may have made dark. Also watches the manager's window for the
  // next change.
  std::optional<bool> read() {
    manager_.lookUp();
    const xcb_window_t owner = manager_.owner();
    if (owner == XCB_WINDOW_NONE || settings_ == XCB_ATOM_NONE) return std::nullopt;
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, owner, settings_, settings_, 0, 1 << 20), nullptr),
        &std::free);
    if (!r || r->format != 8) return std::nullopt;
    const QByteArray data(static_cast<const char*>(xcb_get_property_value(r.get())),
                          xcb_get_property_value_length(r.get()));
    const std::optional<QByteArray> theme = xsettingsString(data, "Net/ThemeName");
    if (!theme || theme->isEmpty()) return std::nullopt;
    if (theme->toLower().endsWith("-dark")) return true;
    return std::nullopt;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    if ((e->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
      const auto* p = static_cast<const xcb_property_notify_event_t*>(message);
      if (p->window == manager_.owner() && p->atom == settings_) changed();
    } else if (manager_.concerns(e)) {
      changed();
    }
    return false;
  }

 private:
  // Read once the event is handled, not inside Qt's dispatch of it.
  void changed() {
    QMetaObject::invokeMethod(
        appearance_, [a = appearance_] { a->rereadXSettings(); }, Qt::QueuedConnection);
  }
  xcb_connection_t* c_;
  Appearance* appearance_;
  xcb::SelectionOwner manager_;
  xcb_atom_t settings_ = XCB_ATOM_NONE;
};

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
  if (settingsDark_) return *settingsDark_;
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
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) recompute();
  // The desktop's theme changed under the installed palette: every window hears of it, once
  // is enough to read it again.
  else if (event->type() == QEvent::ThemeChange && own_ && watched->isWindowType()) rereadDesktopPalette();
  return false;
}

void Appearance::rereadXSettings() {
  if (auto* w = static_cast<XSettingsWatch*>(xsettingsWatch_)) settingsDark_ = w->read();
  recompute();
}

void Appearance::watch() {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  if (!xsettingsWatch_)
    if (xcb_connection_t* c = xcb::toolkitConnection()) {
      xsettingsWatch_ = new XSettingsWatch(c, this);
      rereadXSettings();
    }
  if (watching_) return;
  watching_ = DesktopSettings::observe(QString::fromLatin1(kNamespace), QString::fromLatin1(kKey), this, feeding(this));
  if (watching_) refresh();
}

void Appearance::refresh() {
  DesktopSettings::read(QString::fromLatin1(kNamespace), QString::fromLatin1(kKey), this, feeding(this));
}

}  // namespace platform
