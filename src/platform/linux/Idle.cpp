/*
 * Reports how long the user has been idle and whether something holds the session awake. idleMs()
 * asks two D-Bus services in turn and then the X server, taking the first usable answer.
 * readInhibitors() collects two readings and heldAwake() judges them, with a missing reading kept
 * apart from a "no". The bus calls block the caller, each for up to kTimeoutMs.
 */
#include "platform/Idle.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMutex>

// Xlib's macros (Bool, Status, ...) come after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform::Idle {

namespace {
constexpr int kTimeoutMs = 500;

std::optional<QVariant> call(const QDBusConnection& bus, const char* service, const char* path, const char* iface,
                             const char* method, const QVariantList& args = {}) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                  QString::fromLatin1(iface), QString::fromLatin1(method));
  m.setArguments(args);
  const QDBusMessage reply = bus.call(m, QDBus::Block, kTimeoutMs);
  // An error, a timeout and an empty reply all end as nullopt, so a caller simply goes on to its
  // next source.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first();
}

// The X server's own count, on a display connection that only this reader uses.
std::optional<qint64> xIdle() {
  // The lock is held through the whole query, so threads take turns on the one display connection.
  static QMutex mutex;
  static Display* display = nullptr;
  static bool tried = false;
  QMutexLocker lock(&mutex);
  if (!tried) {
    // Set before the attempt, so a failed opening is not repeated on later calls.
    tried = true;
    if (qEnvironmentVariableIsSet("DISPLAY")) display = XOpenDisplay(nullptr);
    int event = 0, error = 0;
    if (display && !XScreenSaverQueryExtension(display, &event, &error)) {
      XCloseDisplay(display);
      // Null from here on marks the X server as unusable for the life of the process.
      display = nullptr;
    }
  }
  if (!display) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<qint64> out;
  // A failed query returns zero and leaves the result empty; the info block is freed either way.
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) out = qint64(info->idle);
  XFree(info);
  return out;
}
}  // namespace

std::optional<qint64> idleMs() {
  const QDBusConnection session = QDBusConnection::sessionBus();
  if (auto v = call(session, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                    "org.gnome.Mutter.IdleMonitor", "GetIdletime")) {
    bool ok = false;
    const qint64 ms = v->toLongLong(&ok);
    // A reply that does not convert to a number falls through to the next source.
    if (ok) return ms;
  }
  if (auto v = call(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                    "org.freedesktop.ScreenSaver", "GetSessionIdleTime")) {
    bool ok = false;
    const qint64 ms = v->toLongLong(&ok);
    if (ok) return ms;
  }
  return xIdle();
}

Inhibitors readInhibitors() {
  Inhibitors r;
  if (auto v = call(QDBusConnection::systemBus(), "org.freedesktop.login1", "/org/freedesktop/login1",
                    "org.freedesktop.DBus.Properties", "Get",
                    {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("BlockInhibited")})) {
    // Properties.Get wraps the value in a variant. The string is a colon-separated list and is
    // compared by whole words: "shutdown:idle" holds idle, "sleep" does not.
    const QString what = v->value<QDBusVariant>().variant().toString();
    r.logindIdle = what.split(u':', Qt::SkipEmptyParts).contains(QLatin1String("idle"));
  }
  // The cast makes the argument an unsigned D-Bus integer; a plain int would be sent as another
  // type.
  if (auto v = call(QDBusConnection::sessionBus(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                    "org.gnome.SessionManager", "IsInhibited", {QVariant::fromValue(uint(8))}))
    r.sessionManager = v->toBool();
  return r;
}

bool heldAwake(const Inhibitors& readings) {
  if (readings.logindIdle.value_or(false) || readings.sessionManager.value_or(false)) return true;
  // Nothing could be read: the display may well be held, so the longer in-use window applies.
  return !readings.logindIdle && !readings.sessionManager;
}

}  // namespace platform::Idle
