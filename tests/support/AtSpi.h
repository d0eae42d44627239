#pragma once
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/Spin.h"

// An application as a screen reader meets it: over the accessibility bus of the session
// (at-spi2-core's bus launcher and registry), through the AT-SPI interfaces alone.
namespace atspi {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

struct Node {
  QString service, path;
  bool operator==(const Node&) const = default;
};

class AtSpi {
 public:
  explicit AtSpi(QDBusConnection bus) : bus_(std::move(bus)) {}

  QDBusMessage call(const Node& n, const char* interface, const char* method, const QVariantList& args = {}) const {
    QDBusMessage m = QDBusMessage::createMethodCall(n.service, n.path, interface, method);
    m.setArguments(args);
    // The application answers on its main thread, which a loaded sanitizer run can hold for
    // seconds while a page is built: a short limit read as "no name" or "no action".
    return bus_.call(m, QDBus::Block, kPatienceMs);
  }

  std::vector<Node> children(const Node& n) const {
    std::vector<Node> out;
    const QDBusMessage r = call(n, kAccessible, "GetChildren");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString service;
      QDBusObjectPath path;
      arg.beginStructure();
      arg >> service >> path;
      arg.endStructure();
      out.push_back({service, path.path()});
    }
    arg.endArray();
    return out;
  }

  QString name(const Node& n) const {
    const QDBusMessage r = call(n, "org.freedesktop.DBus.Properties", "Get", {QString(kAccessible), QString("Name")});
    return r.arguments().isEmpty() ? QString() : r.arguments().at(0).value<QDBusVariant>().variant().toString();
  }

  QString description(const Node& n) const {
    const QDBusMessage r =
        call(n, "org.freedesktop.DBus.Properties", "Get", {QString(kAccessible), QString("Description")});
    return r.arguments().isEmpty() ? QString() : r.arguments().at(0).value<QDBusVariant>().variant().toString();
  }

  QString roleName(const Node& n) const {
    const QDBusMessage r = call(n, kAccessible, "GetRoleName");
    return r.arguments().isEmpty() ? QString() : r.arguments().at(0).toString();
  }

  // The AT-SPI state set: two words of bits.
  bool hasState(const Node& n, int bit) const {
    const QDBusMessage r = call(n, kAccessible, "GetState");
    if (r.arguments().isEmpty()) return false;
    QList<uint> words;
    r.arguments().at(0).value<QDBusArgument>() >> words;
    return words.size() == 2 && (words[bit / 32] >> (bit % 32)) & 1u;
  }

  QStringList actions(const Node& n) const {
    QStringList out;
    const QDBusMessage r = call(n, "org.a11y.atspi.Action", "GetActions");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString actionName, description, keys;
      arg.beginStructure();
      arg >> actionName >> description >> keys;
      arg.endStructure();
      out << actionName;
    }
    arg.endArray();
    return out;
  }

  bool doAction(const Node& n, int index) const {
    const QDBusMessage r = call(n, "org.a11y.atspi.Action", "DoAction", {index});
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().at(0).toBool();
  }

  // Runs the action of that name, as a screen reader's command does.
  bool act(const Node& n, const QString& action) const {
    const int index = int(actions(n).indexOf(action));
    return index >= 0 && doAction(n, index);
  }

  // Gives the element the keyboard focus within its window, as a screen reader's command does.
  bool grabFocus(const Node& n) const {
    const QDBusMessage r = call(n, "org.a11y.atspi.Component", "GrabFocus");
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().at(0).toBool();
  }

  // How many characters a text element holds; -1 when it answers none.
  int characterCount(const Node& n) const {
    const QDBusMessage r =
        call(n, "org.freedesktop.DBus.Properties", "Get", {QString("org.a11y.atspi.Text"), QString("CharacterCount")});
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty()
               ? r.arguments().at(0).value<QDBusVariant>().variant().toInt()
               : -1;
  }

  // Replaces an editable text's contents, as a screen reader's typing command does.
  bool setText(const Node& n, const QString& text) const {
    const QDBusMessage r = call(n, "org.a11y.atspi.EditableText", "SetTextContents", {text});
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().at(0).toBool();
  }

  // The application the registry lists for this process id.
  std::optional<Node> application(qint64 pid) const {
    for (const Node& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      const QDBusReply<uint> owner = bus_.interface()->servicePid(app.service);
      if (owner.isValid() && owner.value() == pid) return app;
    }
    return std::nullopt;
  }

  // The first element under root (root included) that `wanted` accepts, breadth first.
  std::optional<Node> find(const Node& root, const std::function<bool(const Node&)>& wanted) const {
    std::vector<Node> queue{root};
    for (size_t i = 0; i < queue.size() && i < 3000; ++i) {
      const Node& n = queue[i];
      if (wanted(n)) return n;
      for (const Node& c : children(n)) queue.push_back(c);
    }
    return std::nullopt;
  }

  // The first element under root with this role and name, breadth first.
  std::optional<Node> find(const Node& root, const QStringList& roles, const QString& wanted) const {
    return find(root, [&](const Node& n) { return name(n) == wanted && roles.contains(roleName(n)); });
  }

  // Asks the registry to have applications send this kind of event ("object:state-changed:showing").
  bool listenFor(const QString& event) const {
    QDBusMessage m = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                    "org.a11y.atspi.Registry", "RegisterEvent");
    m << event << QStringList() << QString();
    return bus_.call(m, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
  }

  QDBusConnection& bus() { return bus_; }

 private:
  QDBusConnection bus_;
};

// AT-SPI's state bits (AtspiStateType).
constexpr int kChecked = 4, kFocused = 12, kSelected = 23, kShowing = 25;
const QStringList kButtonRoles{"push button", "toggle button", "radio button"};

// The accessibility bus's address: asked of the session bus, which starts the bus launcher on
// demand; where the session does not know the launcher, this run starts it itself.
inline QString busAddress(std::unique_ptr<QProcess>& launcher) {
  auto ask = [] {
    QDBusMessage m = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() ? r.arguments().at(0).toString()
                                                                              : QString();
  };
  QString address = ask();
  if (!address.isEmpty() || !QFileInfo(kLauncher).isExecutable()) return address;
  launcher = std::make_unique<QProcess>();
  launcher->start(kLauncher, {});
  spinUntil([&] { return !(address = ask()).isEmpty(); });
  return address;
}

}  // namespace atspi
